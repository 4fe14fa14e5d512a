// boardsim: a simulated board on a pseudo-terminal, for the demo and for an
// operator who wants to check a station without hardware.
#include "boardsim.h"
#include "boardsim_cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

void print_trace(bool from_host, uint8_t value) {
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
    if (lstat(link_path.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            std::fprintf(stderr, "boardsim: %s exists and is not a symlink; not replacing it\n",
                         link_path.c_str());
            return false;
        }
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
    const ssize_t length = readlink(link_path.c_str(), points_to, sizeof points_to - 1);
    if (length < 0) {
        return;
    }
    points_to[length] = '\0';
    if (target == points_to) {
        unlink(link_path.c_str());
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
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::unique_ptr<boardsim::Board> board;
    try {
        board = options.kind == boardsim::BoardKind::adapter
                    ? boardsim::Board::adapter(options.adapter)
                    : boardsim::Board::loopback(options.loopback);
    } catch (const std::system_error &error) {
        std::fprintf(stderr, "boardsim: cannot make a pseudo-terminal: %s\n", error.what());
        return 1;
    }
    board->set_recording(false); // a demo may run for hours
    if (options.trace) {
        board->set_trace(print_trace);
    }
    const std::string path = board->port_path();
    board->set_unplug_notice(
        [path] { std::fprintf(stderr, "boardsim: board pulled out, %s is gone\n", path.c_str()); });
    if (board->unplugged()) {
        std::fprintf(stderr, "boardsim: board pulled out from the start\n");
    }

    if (!options.link_path.empty() && !make_link(options.link_path, path)) {
        return 1;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (!options.link_path.empty()) {
        remove_link(options.link_path, path);
    }
    return 0;
}
