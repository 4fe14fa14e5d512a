/*
 * Runs a command against simulated boards and hands back its output, exit status and wall time,
 * with helpers to build the command lines and read what a run leaves behind. A Station owns a
 * scratch folder, and in it one port path that stands for the socket a board is plugged into. A
 * test builds a command with bare() or logged() and a list of steps, and play() works through them
 * in order, typing keys, waiting for text and moving the port path between boards. The free
 * functions beside it build steps, look into /proc, and parse the log back into rows.
 */
#include "station.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace station {

const Tester &tiltcheck() {
    static const Tester tester{"tiltcheck", "-p",
                               " Self test status with MMA7455L breakout board: **** PASS! *****"};
    return tester;
}

const Tester &mcp2200() {
    static const Tester tester{"loopcheck-mcp2200", "-d",
                               " Self test PASSED!!! RX (D1) and TX (D2) LEDs should be ON"};
    return tester;
}

const Tester &ft2232() {
    static const Tester tester{"loopcheck-ft2232", "-d",
                               " Self test PASSED!!! RX, TX and POWER LEDs should be ON"};
    return tester;
}

BoardSetup good_adapter() {
    BoardSetup setup;
    setup.adapter = true;
    setup.adapter_options.zeros_to_binary = 1; // a fast cycle
    return setup;
}

BoardSetup good_loopback() {
    BoardSetup setup;
    setup.adapter = false;
    return setup;
}

// Goes by the port option alone: "-p" gets an adapter board, and any other option a loopback one.
BoardSetup for_tester(const Tester &tester) {
    return tester.port_option == "-p" ? good_adapter() : good_loopback();
}

Step keys(const std::string &typed) {
    return {Step::keys, typed};
}
Step wait(const std::string &text, int occurrence) {
    return {Step::wait, text, occurrence};
}
Step wait_error(const std::string &text) {
    return {Step::wait_error, text, 1};
}
Step plug(int board) {
    return {Step::plug, "", board};
}
Step unplug() {
    return {Step::unplug, "", 0};
}
Step end_of_input() {
    return {Step::end_of_input, "", 0};
}

Step call(std::function<void()> action) {
    return {Step::call, "", 0, std::move(action)};
}

// mkdtemp fills in the X's of the pattern in place, so each Station has a folder of its own. The
// port path is only a name until plug_in() makes it, and port_ is that name as the launcher has
// programs see it.
Station::Station() : launcher_(e2e::make_launcher()) {
    std::string pattern = (fs::temp_directory_path() / "boardlog-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("no scratch folder");
    }
    scratch_ = pattern;
    socket_ = scratch_ / "port";
    port_ = launcher_->port_name(socket_.string());
}

Station::~Station() {
    // Left to member destruction, the boards would go only after the folder had been removed. The
    // error code keeps a failed removal from throwing out of the destructor.
    boards_.clear();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
}

// Under Wine, /tmp/a becomes Z:\tmp\a; elsewhere the path is unchanged.
std::string Station::program_path(const fs::path &path) const {
    if (!under_wine()) {
        return path.string();
    }
    // Wine's drive Z: is the Unix root.
    std::string text = "Z:" + path.string();
    for (char &c : text) {
        c = c == '/' ? '\\' : c;
    }
    return text;
}

std::vector<std::string> Station::tester_args(const Tester &tester) const {
    std::vector<std::string> args = {tester.port_option, port_};
    args.insert(args.end(), tester.more_args.begin(), tester.more_args.end());
    return args;
}

std::vector<std::string> Station::bare(const Tester &tester) const {
    // The word "sh" becomes $0, so "$@" is exactly the command that follows. Standard error joins
    // standard output in one stream, and exec puts the command in the shell's place, so the exit
    // status and process id are the command's own.
    std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    for (const std::string &word : launcher_->command(tester.deliverable, tester_args(tester))) {
        command.push_back(word);
    }
    return command;
}

std::vector<std::string> Station::boardlog(const std::vector<std::string> &args) const {
    return launcher_->command("boardlog", args);
}

std::vector<std::string> Station::logged(const Tester &tester, const fs::path &log,
                                         const std::vector<std::string> &extra_args) const {
    // The order matters: boardlog's own options come first, then the tester's program, then the
    // tester's arguments. The tester is given by program_name(), as only boardlog itself is
    // started through the launcher's command().
    std::vector<std::string> args = {"-o", program_path(log)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back(launcher_->program_name(tester.deliverable));
    for (const std::string &word : tester_args(tester)) {
        args.push_back(word);
    }
    return boardlog(args);
}

void Station::plug_in(const boardsim::Board &board) {
    // The link is made under a second name and renamed over the port path, so a program polling
    // that path sees the old board or the new one, never a gap. A staged link left from before is
    // removed first, since create_symlink fails on an existing name.
    fs::path staged = socket_.string() + ".new";
    std::error_code ignored;
    fs::remove(staged, ignored);
    fs::create_symlink(board.held_port_path(), staged);
    fs::rename(staged, socket_);
}

// Only the link goes; the board stays in boards_ and can be plugged in again by its number. With
// nothing plugged in, this does nothing.
void Station::pull_out() {
    std::error_code ignored;
    fs::remove(socket_, ignored);
}

Outcome Station::play(const std::vector<std::string> &command,
                      const std::vector<BoardSetup> &boards, const std::vector<Step> &steps,
                      int stdin_fd, const std::vector<int> &closed_fds) {
    // The boards of an earlier call end here, not when that call returns, so a board plugged in by
    // one play() is still there for a program started after it. The first board is plugged in
    // before the program starts.
    boards_.clear();
    for (const BoardSetup &setup : boards) {
        boards_.push_back(setup.adapter ? boardsim::Board::adapter(setup.adapter_options)
                                        : boardsim::Board::loopback(setup.loopback_options));
    }
    pull_out();
    if (!boards_.empty()) {
        plug_in(*boards_[0]);
    }
    auto started = std::chrono::steady_clock::now();
    testsupport::ChildProcess program(command, launcher_->environment(), stdin_fd, closed_fds);
    // Each wait and the final finish() get this limit afresh; it does not bound the run as a
    // whole.
    const auto limit = LIMIT + std::chrono::milliseconds(launcher_->slack_ms());
    for (const Step &step : steps) {
        switch (step.kind) {
        case Step::keys:
            program.write_keys(step.text);
            break;
        case Step::wait:
            if (!program.wait_for_output(step.text, limit, step.number)) {
                throw std::runtime_error("never saw '" + step.text + "' (" +
                                         std::to_string(step.number) + ")\nstdout:\n" +
                                         program.out() + "\nstderr:\n" + program.err());
            }
            break;
        case Step::wait_error: {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (program.err().find(step.text) == std::string::npos) {
                if (std::chrono::steady_clock::now() > deadline) {
                    throw std::runtime_error("never saw '" + step.text + "' on standard error\n" +
                                             program.err());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            break;
        }
        case Step::plug:
            // The number counts from 0 in the boards given to play(); at() throws if there is no
            // such board.
            plug_in(*boards_.at(static_cast<size_t>(step.number)));
            break;
        case Step::unplug:
            pull_out();
            break;
        case Step::end_of_input:
            program.close_stdin();
            break;
        case Step::call:
            // Runs on the caller's thread, so no later step starts until the action returns, while
            // the program runs on.
            step.action();
            break;
        }
    }
    Outcome outcome;
    outcome.status = program.finish(limit);
    outcome.wall_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    outcome.out = program.out();
    outcome.err = program.err();
    return outcome;
}

namespace {

// A file of /proc as text, "" once the process has gone (reading the file
// of a process that ends meanwhile fails, which the stream throws for).
std::string proc_text(pid_t pid, const std::string &name) {
    try {
        std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    } catch (const std::exception &) {
        return "";
    }
}

} // namespace

// Linux keeps this list per thread, so it holds the children started by the main thread. It is
// empty for a process that has gone.
std::vector<pid_t> children_of(pid_t parent) {
    std::istringstream file(proc_text(parent, "task/" + std::to_string(parent) + "/children"));
    std::vector<pid_t> children;
    pid_t child;
    while (file >> child) {
        children.push_back(child);
    }
    return children;
}

// Linux cuts this name to 15 characters: loopcheck-mcp2200 reads as loopcheck-mcp22.
std::string command_name(pid_t pid) {
    const std::string name = proc_text(pid, "comm");
    return name.substr(0, name.find('\n'));
}

char process_state(pid_t pid) {
    const std::string stat = proc_text(pid, "stat");
    // The name stands in parentheses and may itself hold ")" or spaces, so the last ")" is sought;
    // the state letter comes one space after it. A process that has gone gives '?', while one
    // ended but not yet reaped still has a state, 'Z'.
    size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

const std::vector<std::string> &header_fields() {
    // In column order: tests index rows by these positions, such as 5 for result and 15 for
    // board_serial.
    static const std::vector<std::string> fields = {
        "time",     "host",       "program",          "port",
        "board",    "result",     "detail",           "duration_ms",
        "usb_id",   "usb_serial", "usb_manufacturer", "usb_product",
        "usb_path", "lot",        "operator",         "board_serial"};
    return fields;
}

// Station errors are not counted as boards tested, and only a count of 1 is singular: tally(1, 0,
// 0) gives "boardlog: 1 board tested, 1 passed, 0 failed, 0 station errors". There is no line end;
// callers add it.
std::string tally(int passed, int failed, int station_errors) {
    const int tested = passed + failed;
    return "boardlog: " + std::to_string(tested) + (tested == 1 ? " board" : " boards") +
           " tested, " + std::to_string(passed) + " passed, " + std::to_string(failed) +
           " failed, " + std::to_string(station_errors) +
           (station_errors == 1 ? " station error" : " station errors");
}

// A file that cannot be opened gives "", the same as an empty one.
std::string file_text(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void write_file(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<Step> boards_then_esc(int boards) {
    // For 2 boards: two spaces at the first prompt, one space at the first next-board prompt, Esc
    // at the second. Esc is sent only from the loop, so 0 boards would leave the run without it.
    std::vector<Step> steps = {wait(FIRST_PROMPT), keys("  ")};
    for (int i = 1; i <= boards; i++) {
        steps.push_back(wait(NEXT_BOARD, i));
        steps.push_back(keys(i < boards ? " " : ESC));
    }
    return steps;
}

Csv read_csv(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::stringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    Csv csv;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool row_started = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        row_started = true;
        if (quoted) {
            // A doubled quote inside a quoted field is one quote, so "a""b" reads as a"b; the
            // second is skipped lest it close the field. Commas and line ends in quotes are plain
            // text.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                i++;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && field.empty()) {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\r' || c == '\n') {
            // Only CR LF counts as a proper line end. A lone CR or LF still ends the record but
            // clears crlf_everywhere.
            if (c == '\n' || i + 1 >= text.size() || text[i + 1] != '\n') {
                csv.crlf_everywhere = false;
            } else {
                i++;
            }
            row.push_back(field);
            field.clear();
            csv.rows.push_back(row);
            row.clear();
            // Any further character sets this again, so a file that ends with a line end gains no
            // empty last row.
            row_started = false;
        } else {
            field += c;
        }
    }
    if (quoted) {
        throw std::runtime_error(path.string() + " ends inside a quoted field");
    }
    if (row_started) {
        csv.crlf_everywhere = false; // the last record lacks its line end
        row.push_back(field);
        csv.rows.push_back(row);
    }
    return csv;
}

} // namespace station
