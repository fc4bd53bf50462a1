#pragma once

#include <optional>

// The gateway takes no options but these two, which print and end it: --help (-h) and
// --version. Other arguments are left alone, as ever.
namespace CommandLine {

// The exit code when an argument asked for help or the version (printed on standard output).
std::optional<int> handle(int argc, char* argv[]);

} // namespace CommandLine
