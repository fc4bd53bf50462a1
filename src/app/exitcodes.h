#pragma once

// Exit codes of the gateway process, for service managers and scripts.
namespace ExitCode {

// A TOVIRA_* setting could not be used; the critical line before it names the variable.
constexpr int BadSetting = 2;
// An address to listen on could not be had (the port is taken, most likely): the WebSocket
// server's, or the metrics endpoint's.
constexpr int CannotListen = 3;

} // namespace ExitCode
