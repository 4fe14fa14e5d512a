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

// The command's adapter before any preset or option: one that wakes as a
// real adapter does, so that the demo and a station check see a station's
// cycle; --zeros 1 gives the instant adapter.
inline AdapterOptions command_adapter() {
    AdapterOptions adapter;
    adapter.zeros_to_binary = REAL_ADAPTER_ZEROS;
    return adapter;
}

struct CliOptions {
    BoardKind kind = BoardKind::adapter;
    AdapterOptions adapter = command_adapter(); // used when kind is adapter
    LoopbackOptions loopback;                   // used when kind is loopback
    std::string preset;                         // --board NAME, empty when not given
    std::string link_path;                      // --link PATH, empty when not given
    bool trace = false;                         // --trace
    // --boards NAME,NAME...: the shift's presets in order, and each board's
    // options (the preset, then the other options); empty without --boards.
    // adapter and loopback above are then the first board's.
    std::vector<std::string> boards;
    std::vector<AdapterOptions> adapter_boards;
    std::vector<LoopbackOptions> loopback_boards;
    // --plug: each board is plugged in (the link appears), pulled out after
    // the probe and plug_traffic bytes of traffic (the link goes), and the
    // next plugged in plug_gap_ms later.
    bool plug = false;
    long plug_traffic = 400;
    int plug_gap_ms = 500;
};

struct CliParse {
    enum class Outcome { run, help, error };
    Outcome outcome = Outcome::error;
    CliOptions options;
    std::string error;
};

// A --board preset is applied first, whatever its place on the line; the
// other options then override it in the order given. With --boards, each
// board of the shift is made so from its own preset.
CliParse parse_cli(const std::vector<std::string> &words);
std::string cli_help();

} // namespace boardsim

#endif
