#pragma once

// Process exit codes of tovira-client; scripts rely on them, keep them stable.
namespace ExitCode {
enum : int {
    Ok = 0,
    Failure = 1,     // anything not covered below (e.g. an output file that cannot be written, or a
                     // gateway without JSON mode for a command that needs it)
    Usage = 2,       // bad arguments, unknown subcommand, bad hex
    Unreachable = 3, // gateway not reachable, or the connection was lost
    BadFile = 4,     // configuration file unreadable, not JSON, or not a valid configuration
    Timeout = 5,     // the gateway did not answer (or reach the awaited state) in time
    NotOpen = 6,     // the gateway refused because no radio is open, a radio did not settle with a
                     // configuration, or a frame failed to go out
};
}
