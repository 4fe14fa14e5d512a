// boardlog on an operator's terminal (Linux only): the tester on a pty of
// its own, the operator's settings back on every way out, keys and signals
// through to the tester, Ctrl-Z and the window size.
#include "faults_support.h"
#include "pty.h"
#include "station.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <regex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using station::children_of;
using station::command_name;
using station::process_state;

using station::FIRST_PROMPT;
using station::NEXT_BOARD;
using station::PAUSE;
const char BYE[] = " (Bye for now!)";
const char BITBANG[] = " Going into Binary Bitbang mode..";

// The operator's terminal: a pty in the settings a login gives it, and
// everything that reaches it, as it reaches it.
class OperatorTerminal {
  public:
    OperatorTerminal() {
        termios cooked{};
        if (tcgetattr(pty_.slave_fd(), &cooked) != 0 || pipe(wake_) != 0) {
            throw std::runtime_error("no terminal");
        }
        cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN | ECHOE | ECHOK;
        cooked.c_iflag |= ICRNL | IXON;
        cooked.c_oflag |= OPOST | ONLCR;
        cooked.c_cc[VINTR] = 0x03;
        cooked.c_cc[VSUSP] = 0x1A;
        tcsetattr(pty_.slave_fd(), TCSANOW, &cooked);
        reader_ = std::thread([this] { read_screen(); });
    }
    ~OperatorTerminal() {
        (void)!write(wake_[1], "", 1);
        reader_.join();
        close(wake_[0]);
        close(wake_[1]);
    }
    OperatorTerminal(const OperatorTerminal &) = delete;
    OperatorTerminal &operator=(const OperatorTerminal &) = delete;

    int slave() const {
        return pty_.slave_fd();
    }
    termios settings() const {
        termios now{};
        tcgetattr(pty_.slave_fd(), &now);
        return now;
    }
    void type(const std::string &keys) {
        ASSERT_EQ(write(pty_.master(), keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
    }
    bool wait_for(const std::string &text, int occurrence = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, station::LIMIT, [&] {
            size_t at = 0;
            for (int i = 0; i < occurrence; i++, at++) {
                at = screen_.find(text, at);
                if (at == std::string::npos) {
                    return false;
                }
            }
            return true;
        });
    }
    std::string screen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return screen_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        screen_.clear();
    }
    void resize(unsigned short rows, unsigned short columns) {
        winsize size{};
        size.ws_row = rows;
        size.ws_col = columns;
        ioctl(pty_.master(), TIOCSWINSZ, &size);
    }

  private:
    void read_screen() {
        for (;;) {
            pollfd fds[2] = {{pty_.master(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || fds[1].revents) {
                return;
            }
            char buffer[4096];
            ssize_t got = read(pty_.master(), buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            screen_.append(buffer, static_cast<size_t>(got));
            changed_.notify_all();
        }
    }

    boardsim::Pty pty_;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string screen_;
    std::thread reader_;
};

// The tester itself: pid, or the child of the boardlog that pid is.
pid_t tester_of(pid_t pid) {
    if (command_name(pid) != "boardlog") {
        return pid;
    }
    std::vector<pid_t> children = children_of(pid);
    return children.empty() ? -1 : children[0];
}

// The terminal the tester reads its keys from.
int open_tester_terminal(pid_t pid) {
    pid_t tester = tester_of(pid);
    if (tester < 0) {
        return -1;
    }
    return open(("/proc/" + std::to_string(tester) + "/fd/0").c_str(),
                O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// The tester reads keys one at a time: typing now cannot echo.
bool tester_in_key_mode(pid_t pid) {
    int fd = open_tester_terminal(pid);
    termios settings{};
    bool ready =
        fd >= 0 && tcgetattr(fd, &settings) == 0 && (settings.c_lflag & (ICANON | ECHO)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ready;
}

class OnTerminal : public testing::Test {
  protected:
    void SetUp() override {
        if (station_.under_wine()) {
            GTEST_SKIP()
                << "a pty of its own is the Linux binding; Windows runs the tester on pipes";
        }
        before_ = terminal_.settings();
        log_ = station_.scratch() / "station.csv";
    }
    std::string path(const std::string &deliverable) {
        return station_.launcher().program_name(deliverable);
    }
    // The tester alone, or under boardlog, with its output on the terminal
    // (boardlog's own tally goes to the test's pipe).
    std::unique_ptr<testsupport::ChildProcess> start(const station::Tester &tester,
                                                     const std::string &port, bool logged) {
        std::vector<std::string> command = {
            "/bin/sh", "-c", logged ? "exec \"$@\" >/dev/tty" : "exec \"$@\" >/dev/tty 2>&1", "sh"};
        if (logged) {
            command.insert(command.end(), {path("boardlog"), "-o", log_.string()});
        }
        command.insert(command.end(), {path(tester.deliverable), tester.port_option, port});
        return faults::start(command, terminal_.slave());
    }
    bool reaches_key_mode(const testsupport::ChildProcess &program) {
        return faults::eventually([&] { return tester_in_key_mode(program.pid()); },
                                  station::LIMIT);
    }
    std::vector<std::vector<std::string>> records() {
        return station::read_csv(log_).rows;
    }

    station::Station station_;
    OperatorTerminal terminal_;
    termios before_{};
    station::fs::path log_;
};

// Arrow at the first prompt (a key, not Esc), a key at the pause, Esc.
TEST_F(OnTerminal, SameBytesReachTheTerminalAndItsSettingsComeBack) {
    for (const station::Tester &tester : {station::tiltcheck(), station::mcp2200()}) {
        SCOPED_TRACE(tester.deliverable);
        std::string screens[2];
        for (bool logged : {false, true}) {
            auto board = tester.port_option == "-p"
                             ? boardsim::Board::adapter(station::good_adapter().adapter_options)
                             : boardsim::Board::loopback({});
            terminal_.clear();
            auto program = start(tester, board->held_port_path(), logged);
            ASSERT_TRUE(terminal_.wait_for(FIRST_PROMPT)) << terminal_.screen();
            ASSERT_TRUE(reaches_key_mode(*program));
            terminal_.type("\x1b[A");
            ASSERT_TRUE(terminal_.wait_for(PAUSE)) << terminal_.screen();
            terminal_.type(" ");
            ASSERT_TRUE(terminal_.wait_for(NEXT_BOARD)) << terminal_.screen();
            terminal_.type("\x1b");
            ASSERT_TRUE(terminal_.wait_for(BYE)) << terminal_.screen();
            testsupport::ExitStatus status = program->finish(station::LIMIT);
            ASSERT_TRUE(status.exited);
            EXPECT_EQ(status.code, tester.port_option == "-p" ? 0 : 255);
            EXPECT_EQ(faults::termios_difference(before_, terminal_.settings()), "");
            screens[logged] = terminal_.screen();
            if (logged) {
                EXPECT_EQ(program->err(), station::tally(1, 0, 0) + "\n");
            }
        }
        EXPECT_EQ(screens[1], screens[0]);
    }
    ASSERT_EQ(records().size(), 3U);
}

// Ctrl-C reaches the tester as on a bare terminal, and a signal for
// boardlog goes on to it: boardlog records the unfinished cycle and dies by
// the same signal, the terminal put back.
TEST_F(OnTerminal, SignalsEndBothAndTheCycleIsRecorded) {
    boardsim::AdapterOptions silent = station::good_adapter().adapter_options;
    silent.silent = true;
    for (int sig : {0, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig == 0 ? "Ctrl-C typed" : strsignal(sig));
        station::fs::remove(log_);
        auto board = boardsim::Board::adapter(silent);
        auto program = start(station::tiltcheck(), board->held_port_path(), true);
        ASSERT_TRUE(terminal_.wait_for(FIRST_PROMPT));
        ASSERT_TRUE(reaches_key_mode(*program));
        terminal_.clear();
        terminal_.type(" ");
        ASSERT_TRUE(terminal_.wait_for(BITBANG)) << terminal_.screen();
        if (sig == 0) {
            terminal_.type("\x03");
        } else {
            kill(program->pid(), sig);
        }
        testsupport::ExitStatus status = program->finish(station::LIMIT);
        ASSERT_FALSE(status.timed_out);
        EXPECT_FALSE(status.exited);
        EXPECT_EQ(status.signal, sig == 0 ? SIGINT : sig);
        EXPECT_EQ(faults::termios_difference(before_, terminal_.settings()), "");
        auto rows = records();
        ASSERT_EQ(rows.size(), 2U);
        EXPECT_EQ(rows[1][5], "ERROR");
        EXPECT_EQ(rows[1][6], "no verdict");
        EXPECT_EQ(program->err(), station::tally(0, 0, 1) + "\n");
    }
}

// With boardlog's standard error on the terminal too, its tally starts a
// line of its own: after a tester cut short by Ctrl-C in the middle of a
// line, and right after a tester's last line end.
TEST_F(OnTerminal, TallyStartsALineOfItsOwn) {
    boardsim::AdapterOptions silent = station::good_adapter().adapter_options;
    silent.silent = true;
    for (bool cut_short : {true, false}) {
        SCOPED_TRACE(cut_short ? "Ctrl-C in a cycle" : "Esc at the first prompt");
        auto board = boardsim::Board::adapter(silent);
        terminal_.clear();
        auto program =
            faults::start({"/bin/sh", "-c", "exec \"$@\" >/dev/tty 2>&1", "sh", path("boardlog"),
                           "-o", log_.string(), path("tiltcheck"), "-p", board->held_port_path()},
                          terminal_.slave());
        ASSERT_TRUE(terminal_.wait_for(FIRST_PROMPT)) << terminal_.screen();
        ASSERT_TRUE(reaches_key_mode(*program));
        if (cut_short) {
            terminal_.type(" ");
            ASSERT_TRUE(terminal_.wait_for(BITBANG)) << terminal_.screen();
            terminal_.type("\x03");
        } else {
            terminal_.type("\x1b");
        }
        const std::string tally = cut_short ? station::tally(0, 0, 1) : station::tally(0, 0, 0);
        ASSERT_TRUE(terminal_.wait_for(tally)) << terminal_.screen();
        program->finish(station::LIMIT);
        const std::string screen = testsupport::normalise_line_ends(terminal_.screen());
        const size_t at = screen.find(tally);
        ASSERT_GT(at, 1U);
        EXPECT_EQ(screen[at - 1], '\n') << screen;
        EXPECT_NE(screen[at - 2], '\n') << "a blank line before the tally:\n" << screen;
    }
}

// The tester's terminal has the operator's size, and follows it.
TEST_F(OnTerminal, WindowSizeIsPassedOnAndKeptInStep) {
    terminal_.resize(30, 100);
    auto board = boardsim::Board::adapter(station::good_adapter().adapter_options);
    auto program = start(station::tiltcheck(), board->held_port_path(), true);
    ASSERT_TRUE(terminal_.wait_for(FIRST_PROMPT));
    using Size = std::pair<unsigned short, unsigned short>;
    auto tester_size = [&] {
        winsize size{};
        int fd = open_tester_terminal(program->pid());
        if (fd >= 0) {
            ioctl(fd, TIOCGWINSZ, &size);
            close(fd);
        }
        return Size(size.ws_row, size.ws_col);
    };
    EXPECT_EQ(tester_size(), Size(30, 100));
    terminal_.resize(42, 132);
    EXPECT_TRUE(faults::eventually([&] { return tester_size() == Size(42, 132); }, station::LIMIT));
    terminal_.type("\x1b");
    EXPECT_TRUE(program->finish(station::LIMIT).exited);
}

// Ctrl-Z stops boardlog and the tester and gives the shell its terminal
// back; fg brings both back with the keys raw again. A job-control shell
// plays the operator's; it waits for the test's word to run fg.
TEST_F(OnTerminal, CtrlZStopsBothAndFgBringsThemBack) {
    const station::fs::path go = station_.scratch() / "go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    auto board = boardsim::Board::adapter(station::good_adapter().adapter_options);
    // The shell's job control works on the terminal its standard error is.
    auto program = faults::start(
        {"/bin/sh", "-c", "exec \"$@\" 2>/dev/tty", "sh", "/usr/bin/env", "GO=" + go.string(),
         "/bin/bash", "-m", "-c", "\"$@\" >/dev/tty; read -r word <\"$GO\"; fg", "bash",
         path("boardlog"), "-o", log_.string(), path("tiltcheck"), "-p", board->held_port_path()},
        terminal_.slave());
    ASSERT_TRUE(terminal_.wait_for(FIRST_PROMPT)) << terminal_.screen() << program->err();
    auto shell_children = [&] { return children_of(program->pid()); };
    ASSERT_TRUE(faults::eventually([&] { return !shell_children().empty(); }, station::LIMIT));
    const pid_t boardlog = shell_children()[0];
    ASSERT_EQ(command_name(boardlog), "boardlog");
    ASSERT_TRUE(faults::eventually([&] { return tester_in_key_mode(boardlog); }, station::LIMIT));
    const pid_t tester = tester_of(boardlog);

    terminal_.type("\x1a");
    ASSERT_TRUE(faults::eventually(
        [&] { return process_state(boardlog) == 'T' && process_state(tester) == 'T'; },
        station::LIMIT))
        << "boardlog " << process_state(boardlog) << ", tester " << process_state(tester);
    EXPECT_EQ(faults::termios_difference(before_, terminal_.settings()), "");

    std::ofstream(go) << "fg\n";
    ASSERT_TRUE(faults::eventually(
        [&] {
            return process_state(tester) != 'T' && (terminal_.settings().c_lflag & ICANON) == 0;
        },
        station::LIMIT));
    terminal_.type(" ");
    ASSERT_TRUE(terminal_.wait_for(PAUSE)) << terminal_.screen();
    terminal_.type(" ");
    ASSERT_TRUE(terminal_.wait_for(NEXT_BOARD)) << terminal_.screen();
    terminal_.type("\x1b");
    testsupport::ExitStatus status = program->finish(station::LIMIT);
    ASSERT_TRUE(status.exited) << program->err();
    EXPECT_EQ(status.code, 0) << program->err();
    EXPECT_EQ(faults::termios_difference(before_, terminal_.settings()), "");
    auto rows = records();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[1][5], "PASS");
}

// What a console that draws with cursor moves shows: "\x1b[3C" as three
// blanks, erasing and cursor hiding left out.
std::string visible(const std::string &screen) {
    static const std::regex hide_show_erase(R"(\x1b\[\?25[hl]|\x1b\[K)");
    static const std::regex forward(R"(\x1b\[(\d+)C)");
    std::string text = std::regex_replace(screen, hide_show_erase, "");
    std::string shown;
    std::smatch move;
    while (std::regex_search(text, move, forward)) {
        shown += move.prefix().str() + std::string(std::stoul(move[1].str()), ' ');
        text = move.suffix().str();
    }
    return shown + text;
}

// The Windows build on a console (Wine's, on a Unix terminal): an arrow is
// one key that is not Esc, and starts the test. The console draws the
// screen its own way, so only the keys' effect on the run is compared.
// Wine's console gives no key for a lone Esc or for Ctrl-Z (to the testers
// alone neither), so the board is pulled out to end the run.
TEST(WindowsConsole, KeysReachTheTesterAsItTakesThem) {
    station::Station station;
    if (!station.under_wine()) {
        GTEST_SKIP() << "the Windows console binding";
    }
    OperatorTerminal terminal;
    auto board = boardsim::Board::adapter(station::good_adapter().adapter_options);
    const station::fs::path log = station.scratch() / "console.csv";
    std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" >/dev/tty 2>&1", "sh"};
    for (const std::string &word :
         station.boardlog({"-o", station.program_path(log),
                           station.launcher().program_name(station::tiltcheck().deliverable), "-p",
                           station.launcher().port_name(board->held_port_path())})) {
        command.push_back(word);
    }
    testsupport::ChildProcess program(command, station.launcher().environment(), terminal.slave());
    ASSERT_TRUE(faults::eventually(
        [&] {
            // The console drops trailing blanks.
            return visible(terminal.screen()).find(" Press Esc to exit") != std::string::npos;
        },
        station::LIMIT))
        << visible(terminal.screen());
    terminal.type("\x1b[A");
    ASSERT_TRUE(
        faults::eventually([&] { return !board->received_bytes().empty(); }, station::LIMIT));
    terminal.type(" ");
    ASSERT_TRUE(faults::eventually(
        [&] { return visible(terminal.screen()).find(NEXT_BOARD) != std::string::npos; },
        station::LIMIT))
        << visible(terminal.screen());
    board->unplug();
    terminal.type(" ");
    testsupport::ExitStatus status =
        program.finish(station::LIMIT + std::chrono::milliseconds(station.launcher().slack_ms()));
    ASSERT_TRUE(status.exited) << visible(terminal.screen());
    EXPECT_EQ(status.code, 255) << visible(terminal.screen());
    auto rows = station::read_csv(log).rows;
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[1][5], "PASS");
    EXPECT_EQ(rows[2][6], "port lost");
}

// Without a terminal: a signal for boardlog goes on to the tester, and
// boardlog ends as the tester did, after recording the cycle.
TEST(Signals, TerminateReachesTheTesterAndEndsBoth) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "POSIX signals";
    }
    boardsim::AdapterOptions silent = station::good_adapter().adapter_options;
    silent.silent = true;
    auto board = boardsim::Board::adapter(silent);
    const station::fs::path log = station.scratch() / "station.csv";
    auto program = faults::start({station.launcher().program_name("boardlog"), "-o", log.string(),
                                  station.launcher().program_name("tiltcheck"), "-p",
                                  board->held_port_path()});
    program->write_keys(" ");
    ASSERT_TRUE(program->wait_for_output(BITBANG, station::LIMIT)) << program->out();
    kill(program->pid(), SIGTERM);
    testsupport::ExitStatus status = program->finish(station::LIMIT);
    ASSERT_FALSE(status.timed_out);
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, SIGTERM);
    auto rows = station::read_csv(log).rows;
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[1][6], "no verdict");
}

// Plug to test on the operator's terminal: the station's keys wait until
// the tester reads keys one by one, so that none is echoed or held for a
// line end, and the screen is the one an operator's keys give.
TEST_F(OnTerminal, StationKeysLeaveTheScreenAsTheOperatorsWould) {
    const station::fs::path socket = station_.scratch() / "socket";
    std::string screens[2];
    for (bool on_plug : {false, true}) {
        SCOPED_TRACE(on_plug ? "--on-plug" : "keys typed");
        auto board = boardsim::Board::loopback({});
        station::fs::create_symlink(board->held_port_path(), socket);
        terminal_.clear();
        std::vector<std::string> command = {
            "/bin/sh", "-c", "exec \"$@\" >/dev/tty", "sh", path("boardlog"), "-o", log_.string()};
        if (on_plug) {
            command.emplace_back("--on-plug");
        }
        command.insert(command.end(), {path("loopcheck-mcp2200"), "-d", socket.string()});
        auto program = faults::start(command, terminal_.slave());
        ASSERT_TRUE(terminal_.wait_for(FIRST_PROMPT)) << terminal_.screen();
        if (!on_plug) {
            ASSERT_TRUE(reaches_key_mode(*program));
            terminal_.type(" ");
        }
        ASSERT_TRUE(terminal_.wait_for(PAUSE)) << terminal_.screen();
        if (on_plug) {
            station::fs::remove(socket);
        } else {
            terminal_.type(" ");
        }
        ASSERT_TRUE(terminal_.wait_for(NEXT_BOARD)) << terminal_.screen();
        terminal_.type("\x1b");
        ASSERT_TRUE(terminal_.wait_for(BYE)) << terminal_.screen();
        testsupport::ExitStatus status = program->finish(station::LIMIT);
        EXPECT_EQ(status.code, 255);
        EXPECT_EQ(faults::termios_difference(before_, terminal_.settings()), "");
        screens[on_plug] = terminal_.screen();
        station::fs::remove(socket);
    }
    EXPECT_EQ(screens[1], screens[0]);
}

} // namespace
