// A test station for boardlog: simulated boards on one port name that the
// test re-plugs between cycles, the testers run bare or under boardlog
// (natively, or the Windows build under Wine, picked by E2E_LAUNCHER), and
// the records read back from the log.
#ifndef BOARDLOG_TESTS_STATION_H
#define BOARDLOG_TESTS_STATION_H

#include "boardsim.h"
#include "child_process.h"
#include "launcher.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace station {

namespace fs = std::filesystem;

struct Tester {
    std::string deliverable;                 // "tiltcheck", "loopcheck-mcp2200", ...
    std::string port_option;                 // "-p" or "-d"
    std::string pass_text;                   // the verdict line of a good board
    std::vector<std::string> more_args = {}; // after the port
};
const Tester &tiltcheck();
const Tester &mcp2200();
const Tester &ft2232();

// One simulated board, as plugged in at the station.
struct BoardSetup {
    bool adapter = true;
    boardsim::AdapterOptions adapter_options;
    boardsim::LoopbackOptions loopback_options;
};
BoardSetup good_adapter();
BoardSetup good_loopback();
BoardSetup for_tester(const Tester &tester); // a good board for it

// What the operator does, in order. A wait is for standard output (a
// wait_error for standard error); a call is whatever else happens at the
// station meanwhile (the log rotated, ...).
struct Step {
    enum Kind { keys, wait, wait_error, plug, unplug, end_of_input, call } kind;
    std::string text; // the keys, or the text to wait for
    int number = 1;   // which occurrence of the text; which board to plug
    std::function<void()> action = {};
};
Step keys(const std::string &typed);
Step wait(const std::string &text, int occurrence = 1);
Step wait_error(const std::string &text);
Step plug(int board);
Step unplug();
Step end_of_input();
Step call(std::function<void()> action);

struct Outcome {
    std::string out;
    std::string err;
    testsupport::ExitStatus status;
    std::chrono::milliseconds wall_time{0};
};

const std::chrono::milliseconds LIMIT{30000};

// The testers' prompts, which a station waits for before it types, and Esc.
inline constexpr char FIRST_PROMPT[] = " Press Esc to exit, any other key to start the self-test ";
inline constexpr char PAUSE[] = " Press any key to continue...";
inline constexpr char NEXT_BOARD[] = " Or hit ESC key to stop and end the test.";
inline constexpr char ESC[] = "\x1b";

// A scratch folder, a fixed port name and the launcher of this run.
class Station {
  public:
    Station();
    ~Station();
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    e2e::Launcher &launcher() {
        return *launcher_;
    }
    bool under_wine() const {
        return launcher_->name() == "wine";
    }
    const fs::path &scratch() const {
        return scratch_;
    }
    // The port name the operator types: the same for every board.
    const std::string &port() const {
        return port_;
    }
    // A path as the program under test names it (Z:\... under Wine).
    std::string program_path(const fs::path &path) const;

    // The tester's command line: its port option and the port.
    std::vector<std::string> tester_args(const Tester &tester) const;
    // The tester alone, both of its streams in one pipe, as one console.
    std::vector<std::string> bare(const Tester &tester) const;
    // The tester under boardlog, logging to log (and extra boardlog words).
    std::vector<std::string> logged(const Tester &tester, const fs::path &log,
                                    const std::vector<std::string> &extra_args = {}) const;
    std::vector<std::string> boardlog(const std::vector<std::string> &args) const;

    // Plays the boards and the steps against the command; board 0 is
    // plugged in at the start. Each run gets fresh boards.
    // closed_fds (0, 1, 2) are closed for the command, as "2>&-" does.
    Outcome play(const std::vector<std::string> &command, const std::vector<BoardSetup> &boards,
                 const std::vector<Step> &steps, int stdin_fd = -1,
                 const std::vector<int> &closed_fds = {});
    // The boards of the latest play, e.g. to see what they received.
    const std::vector<std::unique_ptr<boardsim::Board>> &boards() const {
        return boards_;
    }

  private:
    void plug_in(const boardsim::Board &board);
    void pull_out();

    std::unique_ptr<e2e::Launcher> launcher_;
    fs::path scratch_;
    fs::path socket_; // the link that the port name leads to
    std::string port_;
    std::vector<std::unique_ptr<boardsim::Board>> boards_;
};

// The log's header, field by field, and a record's number of fields.
const std::vector<std::string> &header_fields();
const size_t FIELDS = 16;
// What boardlog says at the end, without its line end.
std::string tally(int passed, int failed, int station_errors);

// Processes as /proc shows them: the children, the command name, and the
// state letter ('T' stopped, 'Z' ended but not yet reaped; '?' gone).
std::vector<pid_t> children_of(pid_t parent);
std::string command_name(pid_t pid);
char process_state(pid_t pid);

// The log as rows of fields (RFC 4180), and whether every record ended in
// CR LF; throws on a malformed file.
struct Csv {
    std::vector<std::vector<std::string>> rows;
    bool crlf_everywhere = true;
};
Csv read_csv(const fs::path &path);

// A file's bytes, and a file made of bytes.
std::string file_text(const fs::path &path);
void write_file(const fs::path &path, const std::string &text);

// tiltcheck on a good board: the start and the key at the first cycle's
// pause, then n boards, the last ended with Esc.
std::vector<Step> boards_then_esc(int boards);

} // namespace station

#endif
