// boardsim: a simulated board, or a shift of boards, on a pseudo-terminal, for
// the demos and for an operator who wants to check a station without hardware.
#include "boardsim.h"
#include "boardsim_cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

void print_trace(bool from_host, uint8_t value) {
    // Printable ASCII only, 0x20 to 0x7E: a control byte such as 0x0F shows as "0F" alone and
    // cannot upset the terminal.
    const bool printable = value >= 0x20 && value < 0x7F;
    if (printable) {
        std::fprintf(stderr, "%s %02X '%c'\n", from_host ? "<-" : "->", value, value);
    } else {
        std::fprintf(stderr, "%s %02X\n", from_host ? "<-" : "->", value);
    }
}

// An old symlink is replaced; anything else at the path is left alone.
bool make_link(const std::string &link_path, const std::string &target) {
    struct stat info {};
    // lstat looks at the link itself, where stat would follow it. A link left over from an earlier
    // run, whose port no longer exists, is thus still found and replaced.
    if (lstat(link_path.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            std::fprintf(stderr, "boardsim: %s exists and is not a symlink; not replacing it\n",
                         link_path.c_str());
            return false;
        }
        // symlink() does not overwrite and fails when the path exists, so the old link has to go
        // first.
        unlink(link_path.c_str());
    }
    if (symlink(target.c_str(), link_path.c_str()) != 0) {
        std::fprintf(stderr, "boardsim: cannot make the link %s: %s\n", link_path.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Only our own link goes: someone may have pointed the path elsewhere since.
void remove_link(const std::string &link_path, const std::string &target) {
    char points_to[4096];
    // readlink adds no terminator, so one byte of the buffer is kept back for the one written
    // below. A negative length means the path is gone or no longer a symlink, and then there is
    // nothing of ours to remove.
    const ssize_t length = readlink(link_path.c_str(), points_to, sizeof points_to - 1);
    if (length < 0) {
        return;
    }
    points_to[length] = '\0';
    if (target == points_to) {
        unlink(link_path.c_str());
    }
}

// What the notices call the Nth board of the shift: "board 2 of 4, no-chip".
std::string board_name(const boardsim::CliOptions &options, size_t index, size_t count) {
    std::string name = "board " + std::to_string(index + 1) + " of " + std::to_string(count);
    // The list of names is filled only with --boards; otherwise the single preset is used, which
    // may be empty and then leaves just the number. The index counts from 0 and the printed number
    // from 1.
    const std::string preset = options.boards.empty() ? options.preset : options.boards[index];
    return preset.empty() ? name : name + ", " + preset;
}

// The per-board lists are empty without --boards, so the choice between a single board and a shift
// has to be made before they are used.
std::unique_ptr<boardsim::Board> make_board(const boardsim::CliOptions &options) {
    using boardsim::Board;
    if (options.boards.empty()) {
        return options.kind == boardsim::BoardKind::adapter ? Board::adapter(options.adapter)
                                                            : Board::loopback(options.loopback);
    }
    return options.kind == boardsim::BoardKind::adapter
               ? Board::adapter_shift(options.adapter_boards)
               : Board::loopback_shift(options.loopback_boards);
}

// --plug: one board after another, each on a pty of its own behind the
// link, each pulled out by its own unplug_after (the parser set it). The
// board's thread tells the main thread of the pull with SIGUSR1, which
// sigwait takes with the stop signals.
int play_plugged(const boardsim::CliOptions &options, const sigset_t &signals) {
    std::vector<boardsim::LoopbackOptions> boards = options.loopback_boards;
    // Without --boards the single board is played as a shift of one, through the same loop.
    if (boards.empty()) {
        boards.push_back(options.loopback);
    }
    const pid_t self = getpid();
    for (size_t i = 0; i < boards.size(); ++i) {
        if (i > 0 && options.plug_gap_ms > 0) {
            // timespec wants seconds and nanoseconds apart: 2500 ms becomes 2 s and 500000000 ns.
            const timespec gap{options.plug_gap_ms / 1000, (options.plug_gap_ms % 1000) * 1000000L};
            // Waits out the pause but still hears a stop signal. Returning directly is enough,
            // since the last board's link was removed when it was pulled out.
            const int number = sigtimedwait(&signals, nullptr, &gap);
            if (number == SIGINT || number == SIGTERM) {
                return 0;
            }
        }
        std::unique_ptr<boardsim::Board> board;
        try {
            board = boardsim::Board::loopback(boards[i]);
        } catch (const std::system_error &error) {
            std::fprintf(stderr, "boardsim: cannot make a pseudo-terminal: %s\n", error.what());
            return 1;
        }
        board->set_recording(false);
        if (options.trace) {
            board->set_trace(print_trace);
        }
        // Set before the link is made, so that the notice is in place by the time a tester can
        // find the port through the link.
        board->set_unplug_notice([self] { kill(self, SIGUSR1); });
        const std::string path = board->port_path();
        if (!make_link(options.link_path, path)) {
            return 1;
        }
        const std::string name = board_name(options, i, boards.size());
        std::fprintf(stderr, "boardsim: %s plugged in: %s is %s\n", name.c_str(),
                     options.link_path.c_str(), path.c_str());
        // The link's path stays the same for the whole shift while the port behind it changes, so
        // it is printed once. The flush matters when standard output is a pipe, where the line
        // would otherwise sit in the buffer.
        if (i == 0) {
            std::printf("%s\n", options.link_path.c_str());
            std::fflush(stdout);
        }
        int number = 0;
        sigwait(&signals, &number);
        // The link has to go on a pull and on a stop alike, so it is removed before the signal is
        // looked at.
        remove_link(options.link_path, path);
        if (number != SIGUSR1) {
            return 0;
        }
        board.reset();
        std::fprintf(stderr, "boardsim: %s pulled out: %s is gone\n", name.c_str(),
                     options.link_path.c_str());
    }
    std::fprintf(stderr, "boardsim: the shift is over: %zu boards\n", boards.size());
    // The process stays after the last board until it is told to stop; a further SIGUSR1 does not
    // end it.
    for (;;) {
        int number = 0;
        sigwait(&signals, &number);
        if (number != SIGUSR1) {
            return 0;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    const boardsim::CliParse parsed = boardsim::parse_cli(words);
    if (parsed.outcome == boardsim::CliParse::Outcome::help) {
        std::fputs(boardsim::cli_help().c_str(), stdout);
        return 0;
    }
    if (parsed.outcome == boardsim::CliParse::Outcome::error) {
        std::fprintf(stderr, "boardsim: %s\nTry 'boardsim --help'.\n", parsed.error.c_str());
        return 2;
    }
    const boardsim::CliOptions &options = parsed.options;

    // Blocked before the board's thread exists, so that only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // The default action of SIGUSR1 ends the process. Blocked, it stays pending until sigwait
    // takes it, even if the board is pulled out before the main thread is waiting.
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    if (options.plug) {
        return play_plugged(options, stop_signals);
    }

    std::unique_ptr<boardsim::Board> board;
    try {
        board = make_board(options);
    } catch (const std::system_error &error) {
        std::fprintf(stderr, "boardsim: cannot make a pseudo-terminal: %s\n", error.what());
        return 1;
    }
    board->set_recording(false); // a demo may run for hours
    if (options.trace) {
        board->set_trace(print_trace);
    }
    const std::string path = board->port_path();
    // The path is captured by value because it is declared after the board and so is destroyed
    // before it; a reference could dangle while the board still runs.
    board->set_unplug_notice(
        [path] { std::fprintf(stderr, "boardsim: board pulled out, %s is gone\n", path.c_str()); });
    if (!options.boards.empty()) {
        const size_t count = options.boards.size();
        std::fprintf(stderr, "boardsim: %s in place\n", board_name(options, 0, count).c_str());
        // A reference is enough for the options: they belong to the parse result, which is
        // declared before the board and outlives it.
        board->set_board_notice([&options, count](size_t index) {
            std::fprintf(stderr, "boardsim: %s in place\n",
                         board_name(options, index, count).c_str());
        });
    }
    if (board->unplugged()) {
        std::fprintf(stderr, "boardsim: board pulled out from the start\n");
    }

    // Made before the path is printed, so that a script waiting for that line finds the link
    // ready.
    if (!options.link_path.empty() && !make_link(options.link_path, path)) {
        return 1;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);

    // Starts as SIGUSR1 only to enter the loop. That signal means nothing in this mode and is
    // waited past; SIGINT or SIGTERM ends the loop.
    int signal_number = SIGUSR1;
    while (signal_number == SIGUSR1) {
        sigwait(&stop_signals, &signal_number);
    }
    if (!options.link_path.empty()) {
        remove_link(options.link_path, path);
    }
    return 0;
}
