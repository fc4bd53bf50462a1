#pragma once

// Exit codes of the gateway process, for service managers and scripts.
namespace ExitCode {

// The WebSocket server could not listen (the port is taken, most likely).
constexpr int CannotListen = 3;

} // namespace ExitCode
