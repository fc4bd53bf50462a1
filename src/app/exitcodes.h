#pragma once

// Exit codes of the gateway process, for service managers and scripts.
namespace ExitCode {

// A TOVIRA_* setting could not be used; the critical line before it names the variable.
constexpr int BadSetting = 2;
// The WebSocket server could not listen (the port is taken, most likely).
constexpr int CannotListen = 3;

} // namespace ExitCode
