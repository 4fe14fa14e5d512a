// The Windows tiltcheck at a real console: Wine's console on a terminal
// (a tmux pane), keys typed into that terminal, the screen read back, a
// simulated good board on a COM port of the test prefix.
//
// Wine's console reads the terminal only once some program of the console
// has made a line read (ReadConsole, ReadFile on the console); until then
// the terminal stays in line mode with echo, and a program that only looks
// for keys (_kbhit, _getch) never gets one. So the program is started the
// way an operator starts it, from a Command Prompt (wine cmd), whose own
// line read turns the terminal into Wine's key input.
//
// The keys: a character that is byte 0xE0 in the console's code page (one
// key, not the start of a pair) at the first prompt, an arrow at the
// first-cycle pause (one key, 0xE0), Esc at the next-board prompt (as
// ESC ESC, see below).
// Exactly one cycle runs and tiltcheck ends with 0.
//
// Exits 77, with the reason, where tmux is not installed.
#include "boardsim.h"
#include "child_process.h"
#include "wine_launcher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const int SKIP_STATUS = 77;
const auto STEP_LIMIT = 60s;
// cmd starting in a new Wine session and a cycle on a loaded machine take
// seconds; the screen is read back this often while waiting.
const auto SCREEN_POLL = 50ms;

const char FIRST_PROMPT[] = "Press Esc to exit, any other key to start the self-test";
const char FIRST_PAUSE[] = "Press any key to continue...";
const char NEXT_BOARD[] = "Or hit ESC key to stop and end the test.";
const char PASS[] = "**** PASS! *****";
const char BYE[] = "(Bye for now!)";
// Alpha: byte 0xE0 in code page 437, Wine's console code page in a C or
// English locale.
const char CHARACTER_E0[] = "\xCE\xB1";

std::string find_program(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        end = end == std::string::npos ? dirs.size() : end;
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return "";
}

std::string shell_quoted(const std::string &word) {
    std::string text = "'";
    for (char c : word) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count++;
    }
    return count;
}

// A tmux server of the test's own (its own socket, no configuration file)
// with one pane running the given shell command.
class TmuxSession {
  public:
    TmuxSession(std::string tmux, const fs::path &folder, const std::string &command)
        : tmux_(std::move(tmux)), socket_((folder / "tmux.socket").string()) {
        run({"new-session", "-d", "-x", "132", "-y", "50", command});
        run({"set-option", "-g", "history-limit", "10000"});
    }
    ~TmuxSession() {
        run({"kill-server"});
    }
    TmuxSession(const TmuxSession &) = delete;
    TmuxSession &operator=(const TmuxSession &) = delete;

    void type(const std::string &text) {
        run({"send-keys", "-l", text});
    }
    // Keys by their tmux names, sent in one piece.
    void press(const std::vector<std::string> &keys) {
        std::vector<std::string> args = {"send-keys"};
        args.insert(args.end(), keys.begin(), keys.end());
        run(args);
    }
    // Wine's console has begun to read the terminal once it has taken it out
    // of line mode; keys typed before that would be echoed and held as a
    // line by the terminal.
    bool wait_for_key_input() {
        const std::string tty = run({"display-message", "-p", "#{pane_tty}"});
        const int fd = open(tty.substr(0, tty.find('\n')).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        bool keys = false;
        const auto deadline = testsupport::Clock::now() + STEP_LIMIT;
        while (!keys && testsupport::Clock::now() < deadline) {
            termios mode{};
            keys = tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
            if (!keys) {
                std::this_thread::sleep_for(SCREEN_POLL);
            }
        }
        close(fd);
        return keys;
    }
    // The whole pane, scrolled-off lines included, wrapped lines joined.
    std::string screen() {
        return run({"capture-pane", "-p", "-J", "-S", "-"});
    }
    // Until the screen shows `text` `occurrences` times.
    bool wait_for(const std::string &text, size_t occurrences = 1) {
        const auto deadline = testsupport::Clock::now() + STEP_LIMIT;
        while (testsupport::Clock::now() < deadline) {
            if (count_of(screen(), text) >= occurrences) {
                return true;
            }
            std::this_thread::sleep_for(SCREEN_POLL);
        }
        return false;
    }

  private:
    std::string run(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {tmux_, "-f", "/dev/null", "-S", socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::ChildProcess tmux(argv);
        tmux.close_stdin();
        tmux.finish(STEP_LIMIT);
        return tmux.out();
    }

    std::string tmux_;
    std::string socket_;
};

std::string tmux_program;

TEST(ConsoleSession, PassCycleWithKeysTypedAtTheConsole) {
    auto launcher = e2e::make_wine_launcher();
    auto board = boardsim::Board::adapter(boardsim::AdapterOptions{});
    const std::string port = launcher->port_name(board->held_port_path());

    char folder_template[] = "/tmp/boardcheck-console.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const fs::path folder = folder_template;
    struct RemoveFolder {
        fs::path path;
        ~RemoveFolder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove_folder{folder};

    // The prefix's wine server is already running (the wine fixture).
    std::string command = "exec env -u DISPLAY -u WAYLAND_DISPLAY LANG=C.UTF-8";
    for (const auto &[name, value] : launcher->environment()) {
        if (name != "DISPLAY") {
            command += " " + name + "=" + shell_quoted(value);
        }
    }
    command += " " + shell_quoted(launcher->command("tiltcheck", {})[0]) + " cmd";
    {
        TmuxSession session(tmux_program, folder, command);
        ASSERT_TRUE(session.wait_for(">")) << "no Command Prompt:\n" << session.screen();
        ASSERT_TRUE(session.wait_for_key_input()) << "the terminal stayed in line mode";

        session.type(launcher->program_name("tiltcheck") + " -p " + port);
        session.press({"Enter"});
        ASSERT_TRUE(session.wait_for(FIRST_PROMPT)) << session.screen();
        session.type(CHARACTER_E0);
        ASSERT_TRUE(session.wait_for(FIRST_PAUSE)) << session.screen();
        session.press({"Up"});
        ASSERT_TRUE(session.wait_for(NEXT_BOARD)) << session.screen();
        // Wine's console holds a lone ESC byte from the terminal as the Alt
        // prefix of the next key, with no time-out; ESC ESC is Alt+Esc, a key
        // with the character 27.
        session.press({"Escape", "Escape"});
        ASSERT_TRUE(session.wait_for(BYE)) << session.screen();

        session.type("echo status=%ERRORLEVEL%");
        session.press({"Enter"});
        ASSERT_TRUE(session.wait_for("status=0")) << "tiltcheck did not end with 0:\n"
                                                  << session.screen();
        const std::string screen = session.screen();
        EXPECT_EQ(count_of(screen, PASS), 1u) << screen;
        EXPECT_EQ(count_of(screen, FIRST_PROMPT), 1u) << screen;
        session.type("exit");
        session.press({"Enter"});
    }

    // One cycle, as the board saw it: the reset byte last.
    const std::vector<uint8_t> one_cycle = {0x00, 0x01, 0x49, 0x8A, 0x03, 0x02,
                                            0x11, 0x1A, 0xFF, 0x03, 0x00, 0x0F};
    const auto deadline = testsupport::Clock::now() + STEP_LIMIT;
    while (board->received_bytes().size() < one_cycle.size() &&
           testsupport::Clock::now() < deadline) {
        std::this_thread::sleep_for(SCREEN_POLL);
    }
    EXPECT_EQ(board->received_bytes(), one_cycle);
}

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    tmux_program = find_program("tmux");
    if (tmux_program.empty()) {
        printf("SKIPPED: tmux is not installed (Debian package tmux)\n");
        return SKIP_STATUS;
    }
    return RUN_ALL_TESTS();
}
