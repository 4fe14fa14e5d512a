// The console layer as the programs meet it: keys from a pipe or a file, and
// keys from a real terminal (a pty), whose settings must come back whole.
#include "child_process.h"
#include "pty.h"
#include "terminal_job.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Clock;
using testsupport::in_key_mode;
using testsupport::TerminalJob;

namespace {

const std::string PROBE = CONSOLE_PROBE;
const std::string JOB_SHELL = JOB_SHELL_PATH;
const auto LIMIT = 20000ms;

std::vector<std::string> probe(int keys) {
    return {PROBE, std::to_string(keys)};
}

TEST(ConsoleFromPipe, EachByteIsOneKeyAndTheEndOfInputIsEsc) {
    ChildProcess child(probe(5));
    child.write_keys("a\x1b[A");
    child.close_stdin();
    auto status = child.finish(5000ms);
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    // No escape-sequence folding on a pipe: ESC, '[' and 'A' are three keys.
    EXPECT_EQ(child.out(), "waiting\nkey 97\nwaiting\nkey 27\nwaiting\nkey 91\nwaiting\nkey "
                           "65\nwaiting\nkey 27\n");
}

TEST(ConsoleFromPipe, EndOfInputEndsEveryWaitAtOnceWithoutSpinning) {
    ChildProcess child(probe(200));
    child.close_stdin();
    auto status = child.finish(5000ms);
    ASSERT_TRUE(status.exited);
    std::string out = child.out();
    size_t escs = 0;
    for (size_t at = 0; (at = out.find("key 27\n", at)) != std::string::npos; at++) {
        escs++;
    }
    EXPECT_EQ(escs, 200u);
}

TEST(ConsoleFromPipe, WaitsForTheKey) {
    ChildProcess child(probe(1));
    ASSERT_TRUE(child.wait_for_output("waiting\n", 5000ms));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(child.out(), "waiting\n") << "returned without a key";
    child.write_keys("q");
    auto status = child.finish(5000ms);
    EXPECT_EQ(child.out(), "waiting\nkey 113\n");
    EXPECT_EQ(status.code, 0);
}

// The probe on a pty, as an operator's terminal: the test holds the master.
class ConsoleOnTerminal : public testing::Test {
  protected:
    void SetUp() override {
        // An ordinary cooked terminal, as a shell leaves it.
        termios cooked{};
        ASSERT_EQ(tcgetattr(slave(), &cooked), 0);
        cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN | ECHOE | ECHOK;
        cooked.c_iflag |= ICRNL;
        cooked.c_oflag |= OPOST | ONLCR;
        cooked.c_cc[VINTR] = 0x03;
        cooked.c_cc[VSUSP] = 0x1a;
        ASSERT_EQ(tcsetattr(slave(), TCSANOW, &cooked), 0);
        ASSERT_EQ(tcgetattr(slave(), &before_), 0);
    }
    int slave() {
        return pty_.slave_fd();
    }
    void type(const std::string &keys) {
        ASSERT_EQ(write(pty_.master(), keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
    }
    std::string echoed() {
        std::string text;
        char buffer[256];
        pollfd master = {pty_.master(), POLLIN, 0};
        while (poll(&master, 1, 50) > 0) {
            ssize_t got = read(pty_.master(), buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }
    // The probe has prepared the terminal and sits in its wait.
    bool keys_taken() {
        return testsupport::eventually([&] { return in_key_mode(slave()); }, LIMIT);
    }
    void expect_settings_restored() {
        termios after{};
        ASSERT_EQ(tcgetattr(slave(), &after), 0);
        EXPECT_EQ(after.c_iflag, before_.c_iflag);
        EXPECT_EQ(after.c_oflag, before_.c_oflag);
        EXPECT_EQ(after.c_cflag, before_.c_cflag);
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        EXPECT_EQ(memcmp(after.c_cc, before_.c_cc, sizeof after.c_cc), 0);
    }

    // A stopped job of a one-key probe brought back with fg: it takes the
    // keys again, reads one, exits, and leaves the settings as they were.
    void fg_gives_one_key(TerminalJob &job) {
        ASSERT_EQ(job.tell("fg"), "fg");
        ASSERT_TRUE(keys_taken()) << "no key mode after fg";
        job.type("k");
        EXPECT_EQ(job.tell("wait"), "exited 0");
        EXPECT_TRUE(job.shows("key 107\n", LIMIT)) << job.screen();
        expect_settings_restored();
    }

    // A process's state as /proc shows it (R, S, T...), or '?'.
    static char state_of(pid_t pid) {
        std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat_file, line) || line.rfind(')') == std::string::npos ||
            line.rfind(')') + 2 >= line.size()) {
            return '?';
        }
        return line[line.rfind(')') + 2];
    }

    boardsim::Pty pty_;
    termios before_{};
};

TEST_F(ConsoleOnTerminal, KeysAreUnechoedAndAnEscapeSequenceIsOneKey) {
    ChildProcess child(probe(3), {}, slave());
    ASSERT_TRUE(child.wait_for_output("waiting\n", 5000ms));
    ASSERT_TRUE(keys_taken());
    echoed();
    type("\x1b[A"); // an arrow key
    ASSERT_TRUE(child.wait_for_output("waiting\n", 5000ms, 2));
    type("x");
    ASSERT_TRUE(child.wait_for_output("waiting\n", 5000ms, 3));
    type("\x1b"); // a lone Esc
    auto status = child.finish(5000ms);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(child.out(), "waiting\nkey 224\nwaiting\nkey 120\nwaiting\nkey 27\n");
    EXPECT_EQ(echoed(), "") << "keys were echoed";
    expect_settings_restored();
}

TEST_F(ConsoleOnTerminal, SettingsComeBackAfterEachTerminatingSignal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        ChildProcess child(probe(1), {}, slave());
        ASSERT_TRUE(child.wait_for_output("waiting\n", 5000ms));
        ASSERT_TRUE(keys_taken());
        kill(child.pid(), sig);
        auto status = child.finish(5000ms);
        EXPECT_FALSE(status.exited);
        EXPECT_EQ(status.signal, sig);
        expect_settings_restored();
    }
}

// At exit the console gives the operator's settings back; a SIGCONT after
// that (the shell's fg or bg just then) must not take the key mode again.
// The probe raises it from an exit handler that runs after the console's,
// which puts the signal into that window on every run.
TEST_F(ConsoleOnTerminal, ASigcontAfterTheExitRestoreLeavesTheSettingsBack) {
    ChildProcess child({PROBE, "1", "--continued-at-exit"}, {}, slave());
    ASSERT_TRUE(child.wait_for_output("waiting\n", LIMIT));
    ASSERT_TRUE(keys_taken());
    type("q");
    auto status = child.finish(LIMIT);
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(child.out(), "waiting\nkey 113\n");
    expect_settings_restored();
}

// ---- Every key of the common terminals is one key ---------------------------

struct TerminalKey {
    const char *terminal_and_key;
    const char *sends;
};

// What xterm, the Linux console, rxvt and screen/tmux send for keys without
// a character: CSI and SS3 forms, with parameters and modifiers.
const TerminalKey TERMINAL_KEYS[] = {
    {"xterm Up", "\x1b[A"},
    {"xterm Up, application cursor mode", "\x1bOA"},
    {"xterm Ctrl-Up", "\x1b[1;5A"},
    {"xterm Home", "\x1b[H"},
    {"xterm Alt-Home", "\x1b[1;3H"},
    {"xterm Insert", "\x1b[2~"},
    {"xterm F1", "\x1bOP"},
    {"xterm Shift-F1", "\x1b[1;2P"},
    {"old xterm Shift-F1", "\x1bO2P"},
    {"xterm F5", "\x1b[15~"},
    {"xterm Ctrl-F5", "\x1b[15;5~"},
    {"xterm F12", "\x1b[24~"},
    {"xterm Shift-Tab", "\x1b[Z"},
    {"xterm keypad Enter, application mode", "\x1bOM"},
    {"xterm Ctrl-Enter, modifyOtherKeys", "\x1b[27;5;13~"},
    {"Linux console F1", "\x1b[[A"},
    {"Linux console F2", "\x1b[[B"},
    {"Linux console F3", "\x1b[[C"},
    {"Linux console F4", "\x1b[[D"},
    {"Linux console F5", "\x1b[[E"},
    {"Linux console F6", "\x1b[17~"},
    {"Linux console Home", "\x1b[1~"},
    {"Linux console keypad 5", "\x1b[G"},
    {"rxvt F1", "\x1b[11~"},
    {"rxvt Shift-Insert", "\x1b[2$"},
    {"rxvt Ctrl-Insert", "\x1b[2^"},
    {"rxvt Ctrl-Shift-Insert", "\x1b[2@"},
    {"rxvt Shift-Home", "\x1b[7$"},
    {"rxvt Ctrl-F1", "\x1b[11^"},
    {"rxvt Ctrl-Shift-F1", "\x1b[23@"},
    {"rxvt Shift-F3", "\x1b[25~"},
    {"rxvt Shift-Up", "\x1b[a"},
    {"rxvt Ctrl-Up", "\x1bOa"},
    {"rxvt Meta-Up", "\x1b\x1b[A"},
    {"rxvt Meta-F1", "\x1b\x1b[11~"},
    {"screen/tmux Home", "\x1b[1~"},
    {"screen/tmux End", "\x1b[4~"},
    {"tmux Ctrl-Right", "\x1b[1;5C"},
    {"tmux Shift-F12", "\x1b[24;2~"},
};

// Each key is typed with an 'x' right behind it, as fast typing sends them:
// the key is one key that is not Esc, and the 'x' is the next one, neither
// swallowed into the sequence nor preceded by a stray byte of it.
TEST_F(ConsoleOnTerminal, EveryKeyOfTheCommonTerminalsIsOneKey) {
    // One key more, which ends the probe.
    ChildProcess child(probe(2 * static_cast<int>(std::size(TERMINAL_KEYS)) + 1), {}, slave());
    ASSERT_TRUE(child.wait_for_output("waiting\n", LIMIT));
    ASSERT_TRUE(keys_taken());
    std::string expected = "waiting\n";
    int waits = 1;
    for (const TerminalKey &key : TERMINAL_KEYS) {
        SCOPED_TRACE(key.terminal_and_key);
        type(std::string(key.sends) + "x");
        waits += 2;
        expected += "key 224\nwaiting\nkey 120\nwaiting\n";
        ASSERT_TRUE(child.wait_for_output("waiting\n", LIMIT, waits)) << child.out();
        ASSERT_EQ(child.out(), expected);
    }
    type("q");
    auto status = child.finish(LIMIT);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(child.out(), expected + "key 113\n");
    expect_settings_restored();
}

// Alt with a key sends ESC and the key: Esc, then that key, as two keys.
TEST_F(ConsoleOnTerminal, AnEscBeforeAKeyThatStartsNoSequenceIsEscThenTheKey) {
    ChildProcess child(probe(4), {}, slave());
    ASSERT_TRUE(child.wait_for_output("waiting\n", LIMIT));
    ASSERT_TRUE(keys_taken());
    type("\x1bx");
    ASSERT_TRUE(child.wait_for_output("waiting\n", LIMIT, 3));
    type("\x1b\x1bq");
    auto status = child.finish(LIMIT);
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(child.out(), "waiting\nkey 27\nwaiting\nkey 120\nwaiting\nkey 27\nwaiting\nkey 27\n");
}

// ---- Escape sequences that arrive in pieces ---------------------------------

// The rest of an arrow key comes 50 ms behind its ESC, as over ssh or a
// serial console: still one key that is not Esc. The split is measured; one
// that the machine stretched to near the console's wait proves nothing and
// is tried again.
TEST_F(ConsoleOnTerminal, AnArrowKeySplitBy50MsIsOneKey) {
    const auto split = 50ms;
    const auto no_result = 90ms;
    int measured = 0;
    for (int attempt = 0; attempt < 5 && measured == 0; attempt++) {
        ChildProcess child(probe(2), {}, slave());
        ASSERT_TRUE(child.wait_for_output("waiting\n", LIMIT));
        ASSERT_TRUE(keys_taken());
        auto before = Clock::now();
        type("\x1b");
        std::this_thread::sleep_for(split);
        type("[A");
        auto taken = Clock::now() - before;
        ASSERT_TRUE(child.wait_for_output("waiting\n", LIMIT, 2)) << child.out();
        type("x");
        auto status = child.finish(LIMIT);
        ASSERT_TRUE(status.exited);
        if (taken >= no_result) {
            continue;
        }
        measured++;
        EXPECT_EQ(child.out(), "waiting\nkey 224\nwaiting\nkey 120\n")
            << "split by " << std::chrono::duration_cast<std::chrono::milliseconds>(taken).count()
            << " ms";
    }
    if (measured == 0) {
        GTEST_SKIP() << "the machine stretched every 50 ms split to 90 ms or more";
    }
    expect_settings_restored();
}

// A lone Esc is Esc once the wait for a sequence is over: not before it
// (whatever the machine's load), and promptly. A key after that is a key of
// its own, and so is a second Esc right behind the first.
TEST_F(ConsoleOnTerminal, ALoneEscEndsAfterTheWaitAndWhatFollowsIsItsOwnKey) {
    ChildProcess child(probe(4), {}, slave());
    ASSERT_TRUE(child.wait_for_output("waiting\n", LIMIT));
    ASSERT_TRUE(keys_taken());
    auto typed = Clock::now();
    type("\x1b");
    ASSERT_TRUE(child.wait_for_output("key 27\n", LIMIT));
    auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
        *child.output_time("key 27\n") - typed);
    RecordProperty("lone_esc_ms", static_cast<int>(taken.count()));
    EXPECT_GE(taken, 95ms) << "Esc taken before a split sequence could have come";
    EXPECT_LT(taken, 1000ms) << "Esc waits too long for a sequence";

    type("x");
    ASSERT_TRUE(child.wait_for_output("key 120\n", LIMIT));
    type("\x1b\x1b");
    auto status = child.finish(LIMIT);
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(child.out(), "waiting\nkey 27\nwaiting\nkey 120\nwaiting\nkey 27\nwaiting\nkey 27\n");
    expect_settings_restored();
}

// ---- A broken pipe on standard output ---------------------------------------

// `probe | head -c 8` with the terminal on standard input: the reader has
// gone when the next key's line is written. The program dies by SIGPIPE and
// the terminal has its settings back.
TEST_F(ConsoleOnTerminal, ABrokenPipeGivesTheSettingsBackAndKillsBySigpipe) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string keys = "2";
    std::vector<char *> argv = {const_cast<char *>(PROBE.c_str()), keys.data(), nullptr};
    const int terminal = slave();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid();
        ioctl(terminal, TIOCSCTTY, 0);
        dup2(terminal, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string head(8, '\0');
    size_t got = 0;
    while (got < head.size()) {
        ssize_t n = read(out[0], &head[got], head.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(head, "waiting\n");
    ASSERT_TRUE(keys_taken());
    close(out[0]);
    type("a");
    int status = 0;
    bool ended =
        testsupport::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, LIMIT);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "still running with its output gone";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    expect_settings_restored();
}

// ---- Ctrl-Z, fg and bg, as an interactive shell runs a job -----------------

// Ctrl-Z at a prompt: the job stops with SIGTSTP and the shell finds the
// operator's settings; fg brings the key mode back, and the first key counts
// once, without Enter and without echo.
TEST_F(ConsoleOnTerminal, CtrlZGivesTheSettingsBackAndFgTakesKeysAgain) {
    TerminalJob job(JOB_SHELL, pty_.slave_path(), pty_.master(), probe(2));
    ASSERT_EQ(job.tell("start"), "started");
    ASSERT_TRUE(job.shows("waiting\n", LIMIT));
    ASSERT_TRUE(keys_taken());

    job.type("\x1a");
    ASSERT_EQ(job.tell("wait"), "stopped " + std::to_string(SIGTSTP));
    expect_settings_restored();

    ASSERT_EQ(job.tell("fg"), "fg");
    ASSERT_TRUE(keys_taken()) << "no key mode after fg";
    job.type("k");
    ASSERT_TRUE(job.shows("waiting\n", LIMIT, 2)) << job.screen();
    job.type("\x1b");
    EXPECT_EQ(job.tell("wait"), "exited 0");
    EXPECT_EQ(job.screen(), "waiting\nkey 107\nwaiting\nkey 27\n");
    expect_settings_restored();
}

// A job continued in the background, or started there, has no keys to read:
// it stops (SIGTTOU) without touching the terminal, and stays stopped until
// fg, which gives it its keys.
TEST_F(ConsoleOnTerminal, InTheBackgroundTheJobStopsUntilFg) {
    for (bool stopped_first : {true, false}) {
        SCOPED_TRACE(stopped_first ? "Ctrl-Z, then bg" : "started in the background");
        TerminalJob job(JOB_SHELL, pty_.slave_path(), pty_.master(), probe(1));
        if (stopped_first) {
            ASSERT_EQ(job.tell("start"), "started");
            ASSERT_TRUE(keys_taken());
            job.type("\x1a");
            ASSERT_EQ(job.tell("wait"), "stopped " + std::to_string(SIGTSTP));
            ASSERT_EQ(job.tell("bg"), "bg");
        } else {
            ASSERT_EQ(job.tell("start-bg"), "started");
        }
        ASSERT_EQ(job.tell("wait"), "stopped " + std::to_string(SIGTTOU));
        expect_settings_restored();

        ASSERT_NO_FATAL_FAILURE(fg_gives_one_key(job));
    }
}

// A job continued in the background stops as a whole, as the terminal
// stops a background job that would change its settings: a program in the
// job with the tester (a tee that its output goes through, say; here a
// partner process in its group) stops with it, so the shell sees the job
// stopped rather than running.
TEST_F(ConsoleOnTerminal, ContinuedInTheBackgroundTheWholeJobStops) {
    TerminalJob job(JOB_SHELL, pty_.slave_path(), pty_.master(), {PROBE, "1", "--partner"});
    ASSERT_EQ(job.tell("start"), "started");
    ASSERT_TRUE(job.shows("waiting\n", LIMIT));
    ASSERT_TRUE(keys_taken());
    const std::string screen = job.screen();
    const size_t at = screen.find("partner ");
    ASSERT_NE(at, std::string::npos) << screen;
    const pid_t partner = std::stoi(screen.substr(at + 8));
    job.type("\x1a");
    ASSERT_EQ(job.tell("wait"), "stopped " + std::to_string(SIGTSTP));
    ASSERT_TRUE(testsupport::eventually([&] { return state_of(partner) == 'T'; }, LIMIT));
    ASSERT_EQ(job.tell("bg"), "bg");
    ASSERT_EQ(job.tell("wait"), "stopped " + std::to_string(SIGTTOU));
    EXPECT_TRUE(testsupport::eventually([&] { return state_of(partner) == 'T'; }, LIMIT))
        << "the job's other process goes on running: " << state_of(partner);
    expect_settings_restored();

    ASSERT_NO_FATAL_FAILURE(fg_gives_one_key(job));
}

} // namespace
