// The server's command line: ServerArgs, the parser and the help and error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tidewire/common/result.hpp"

namespace tidewire {

struct ServerArgs {
    std::string socket;  // the socket URL exactly as typed; empty with check_allow
    std::uint8_t log_level = 2;
    std::optional<std::uint32_t> permission;
    std::optional<std::string> allow;  // the access policy file
    // Set: check this policy file, print its rules and exit instead of
    // serving; no other field is set then.
    std::optional<std::string> check_allow;
};

// What ends the process instead of serving: status 0 with the help text or
// the version ("tidewire 0.1.0") for standard output, or status 2 with an error message for standard error.
struct ArgsExit {
    int status;
    std::string text;
};

// Parses `args` (args[0] is argv[0]). `colour` styles the help or error text
// with ANSI codes.
[[nodiscard]] Result<ServerArgs, ArgsExit> parse_command_line(std::span<const std::string> args, bool colour);

// Parses the process's command line; on help or an error writes the text to
// its stream (coloured when that stream is a terminal that wants colour) and
// exits with the status.
[[nodiscard]] ServerArgs parse_args(int argc, char** argv);

}  // namespace tidewire
