// The boardsim command line: which board to play, with which faults, and
// what to do around it (a symlink to the port, a byte trace). Parsing lives
// here rather than in main() so that it is tested like the rest.
//
//   parse_cli(words after the program name) -> run, help, or error with a
//   one-line text (no program name, no line end); never prints, never exits.
//   cli_help() -> the full --help text, presets included.
#ifndef BOARDSIM_BOARDSIM_CLI_H
#define BOARDSIM_BOARDSIM_CLI_H

#include "boardsim.h"

#include <string>
#include <vector>

namespace boardsim {

enum class BoardKind { adapter, loopback };

struct CliOptions {
    BoardKind kind = BoardKind::adapter;
    AdapterOptions adapter;   // used when kind is adapter
    LoopbackOptions loopback; // used when kind is loopback
    std::string preset;       // --board NAME, empty when not given
    std::string link_path;    // --link PATH, empty when not given
    bool trace = false;       // --trace
};

struct CliParse {
    enum class Outcome { run, help, error };
    Outcome outcome = Outcome::error;
    CliOptions options;
    std::string error;
};

// A --board preset is applied first, whatever its place on the line; the
// other options then override it in the order given.
CliParse parse_cli(const std::vector<std::string> &words);
std::string cli_help();

} // namespace boardsim

#endif
