// Faults at the test station, against the simulated boards, where a case
// needs more control than the end-to-end case files give: a second program
// holding the port, the port path replaced between cycles, standard input
// ending at a prompt (timed, and the child's CPU time taken), terminating
// signals with a real terminal on standard input, and an adapter whose
// answer bytes come 80 ms apart.
#include "boardsim.h"
#include "faults_support.h"
#include "pty.h"
#include "terminal_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using faults::Program;
using testsupport::ChildProcess;
using testsupport::Clock;

namespace {

const auto LIMIT = 20000ms;
const std::string JOB_SHELL = JOB_SHELL_PATH;

const char PAUSE_PROMPT[] = " Press any key to continue...";
const char NEXT_BOARD_PROMPT[] = " Or hit ESC key to stop and end the test.";
const char FIRST_PROMPT[] = " Press Esc to exit, any other key to start the self-test ";

std::unique_ptr<boardsim::Board> good_board(const Program &program) {
    if (program.tilt) {
        return boardsim::Board::adapter({});
    }
    return boardsim::Board::loopback({});
}

// Bytes of one complete cycle with a good board; the loopback testers'
// traffic runs for as many passes as the key takes, so only its start is
// fixed.
std::vector<uint8_t> one_cycle(const Program &program) {
    if (program.tilt) {
        return {0x00, 0x01, 0x49, 0x8A, 0x03, 0x02, 0x11, 0x1A, 0xFF, 0x03, 0x00, 0x0F};
    }
    return {'T', 'T', 'E', 'S', 'T'};
}

// Runs the first cycle through to the next-board prompt.
void complete_first_cycle(const Program &program, ChildProcess &child) {
    child.write_keys("x");
    if (program.tilt) {
        ASSERT_TRUE(child.wait_for_output(PAUSE_PROMPT, LIMIT)) << child.out();
        child.write_keys("k");
    } else {
        child.write_keys("t"); // ends the traffic after its first pass
    }
    ASSERT_TRUE(child.wait_for_output(NEXT_BOARD_PROMPT, LIMIT)) << child.out();
}

// A parameterised test with a scratch folder of its own, removed afterwards.
template <class Param>
class WithScratchDir : public testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/faults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count++;
    }
    return count;
}

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string opening_line(const Program &program, const std::string &port) {
    return program.tilt ? " Opening Quarlin on " + port + " at 115200bps...\n"
                        : " Opening " + port + " at 115200bps...\n";
}

// A port that cannot be had ends the run at the opening line: the open
// error on standard error, exit status 255, nothing after it.
void expect_refused_at_open(const Program &program, ChildProcess &child, const std::string &port,
                            size_t opening_lines) {
    testsupport::ExitStatus status = child.finish(LIMIT);
    ASSERT_FALSE(status.timed_out) << child.out();
    ASSERT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.code, 255);
    EXPECT_EQ(child.err(), faults::OPEN_ERROR);
    EXPECT_TRUE(ends_with(child.out(), opening_line(program, port))) << child.out();
    EXPECT_EQ(count_of(child.out(), opening_line(program, port)), opening_lines);
}

std::string program_names(const testing::TestParamInfo<Program> &info) {
    std::string name = info.param.deliverable;
    for (char &c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

// ---- The board pulled out during a cycle -----------------------------------

// The board goes at a chosen byte of the cycle (the byte reaches it, no
// answer leaves it). The cycle still runs to its prompt: reads get nothing,
// every later write reports the link's text, and the next cycle's open
// fails with the open error and 255. The port name is a symlink that goes
// with the board, as udev's names do: a bare /dev/pts/N could be handed to
// another test's pty in the meantime and the next open would find a
// stranger's board.
struct PulledOutCase {
    std::string name;
    Program program;
    long unplug_after;
    std::vector<uint8_t> wire;
    std::string errors; // standard error before the open error
};

const char INTO_SPI[] = " Configuring Quarlin ....\n Going into Binary Bitbang mode..\n Entering "
                        "binary mode... ..ok\n Going into SPI mode..\n Switching to SPI mode.. "
                        "..ok\n Power on...\n Enabling  power, normal pin outputs..\n CS High : "
                        "0x03....\n CS Low : 0x02....\n Sending  0x1A....\n";
const char TILT_NEXT_BOARD[] = "\n Connect another MMA7455L breakout board to the quarlin \n  and "
                               "press any key to start the self-test again \n Or hit ESC key to "
                               "stop and end the test.\n";
const char LOOP_NEXT_BOARD[] = "\n Connect another and press any key to start the self-test again "
                               "\n Or hit ESC key to stop and end the test.\n";

std::string expected_pulled_out_output(const PulledOutCase &c, const std::string &port) {
    const Program &p = c.program;
    std::string text = faults::banner(p) + faults::first_prompt(p, port, "115200") +
                       faults::cycle_start(p, port, "115200");
    if (!p.tilt) {
        // Gone at the probe: no echo, no pass message.
        return text + " Starting self-test...\n Press any key to continue...\n" + LOOP_NEXT_BOARD +
               "\n--------------------- Starting a new Self "
               "Test-------------------------\n" +
               p.connect + "\n Opening " + port + " at 115200bps...\n";
    }
    text += INTO_SPI;
    if (c.unplug_after <= 7) {
        text += " FAIL! Got No Reply\n Self test status with MMA7455L breakout board: !!!! "
                "FAILED! !!!! \n\n CS High : 0x03....\n ERROR: Quarlin replied with 0x0 "
                "instead of 0x01 \n";
    } else {
        text += " Got reply:  0X1D  \n\n Self test status with MMA7455L breakout board: **** "
                "PASS! *****\n\n CS High : 0x03....\n";
    }
    return text + " Exiting SPI mode/reseting Quarlin..\n Press any key to continue...\n" +
           TILT_NEXT_BOARD +
           "\n--------------------- Starting a new Test-------------------------\n" +
           " Opening Quarlin on " + port + " at 115200bps...\n";
}

void PrintTo(const PulledOutCase &c, std::ostream *os) {
    *os << c.program.deliverable << ", " << c.name;
}

class PulledOut : public WithScratchDir<PulledOutCase> {};

TEST_P(PulledOut, CycleEndsAndNextOpenFails) {
    const PulledOutCase &c = GetParam();
    std::unique_ptr<boardsim::Board> board;
    if (c.program.tilt) {
        boardsim::AdapterOptions options;
        options.unplug_after = c.unplug_after;
        board = boardsim::Board::adapter(options);
    } else {
        boardsim::LoopbackOptions options;
        options.unplug_after = c.unplug_after;
        board = boardsim::Board::loopback(options);
    }
    const std::string link = dir_ + "/station-port";
    ASSERT_EQ(symlink(board->port_path().c_str(), link.c_str()), 0);
    board->set_unplug_notice([link] { unlink(link.c_str()); });

    auto child = faults::start({faults::program_path(c.program), c.program.port_option, link});
    child->write_keys("x");
    ASSERT_TRUE(child->wait_for_output(PAUSE_PROMPT, LIMIT)) << child->out();
    if (!c.program.tilt) {
        std::this_thread::sleep_for(300ms); // a few traffic passes on the dead port
    }
    child->write_keys(c.program.tilt ? "k" : "t");
    ASSERT_TRUE(child->wait_for_output(NEXT_BOARD_PROMPT, LIMIT)) << child->out();
    ASSERT_TRUE(board->wait_unplugged(LIMIT));
    ASSERT_TRUE(faults::eventually([&] { return access(link.c_str(), F_OK) != 0; }, LIMIT));
    child->write_keys("n");

    testsupport::ExitStatus status = child->finish(LIMIT);
    ASSERT_FALSE(status.timed_out);
    ASSERT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.code, 255);
    EXPECT_EQ(child->out(), expected_pulled_out_output(c, link));
    EXPECT_EQ(board->received_bytes(), c.wire);
    if (c.program.tilt) {
        EXPECT_EQ(child->err(), c.errors + faults::OPEN_ERROR);
    } else {
        // The probe's failure, then each traffic pass's failed write.
        const std::regex expected(std::regex_replace(c.errors, std::regex("[()]"), "\\$&") +
                                  "( Error sending data\\n)+ Error opening serial port\\n");
        EXPECT_TRUE(std::regex_match(child->err(), expected)) << child->err();
    }
}

const std::string SEND_ERROR = "Error sending data";

const std::vector<PulledOutCase> pulled_out_cases = {
    // Gone at the transfer command: no reply; CS high, the 0x00 that leaves
    // SPI mode and the reset byte fail their writes.
    {"during_the_transfer",
     faults::tiltcheck(),
     7,
     {0x00, 0x01, 0x49, 0x8A, 0x03, 0x02, 0x11},
     SEND_ERROR + SEND_ERROR + SEND_ERROR},
    // Gone at the 0x00 that leaves SPI mode: the verdict stands, the drain
    // gets nothing, only the reset byte fails.
    {"during_the_drain",
     faults::tiltcheck(),
     11,
     {0x00, 0x01, 0x49, 0x8A, 0x03, 0x02, 0x11, 0x1A, 0xFF, 0x03, 0x00},
     SEND_ERROR},
    // Gone at the probe: the untouched buffer shows 0.
    {"during_the_echo_test",
     faults::mcp2200(),
     1,
     {'T'},
     " Error: bad reply (0), failed self test\n "},
};

INSTANTIATE_TEST_SUITE_P(Station, PulledOut, testing::ValuesIn(pulled_out_cases),
                         [](const auto &info) {
                             return program_names({info.param.program, 0}) + "_" + info.param.name;
                         });

// ---- The port held by another program ------------------------------------

// Another program on the station has the port: it took an flock (as we
// do), or made the terminal exclusive (TIOCEXCL, which root's open passes,
// so the program must look for it). Either way the program reports the open
// error and ends with 255, at the first cycle or a later one; nothing
// reaches the board.
enum class Holder { flock_lock, exclusive_terminal };

struct HeldCase {
    Program program;
    Holder holder;
    bool later_cycle;
};

void PrintTo(const HeldCase &c, std::ostream *os) {
    *os << c.program.deliverable << (c.holder == Holder::flock_lock ? ", flock" : ", TIOCEXCL")
        << (c.later_cycle ? ", later cycle" : ", at start");
}

class PortHeld : public testing::TestWithParam<HeldCase> {};

TEST_P(PortHeld, OpenFailsCleanly) {
    const HeldCase &c = GetParam();
    if (c.holder == Holder::exclusive_terminal) {
        // Root's open passes TIOCEXCL: only TIOCGEXCL shows the holder.
        std::string lacking = faults::emulator_lacks("TIOCGEXCL");
        if (!lacking.empty()) {
            GTEST_SKIP() << lacking << "; the real-driver suite's guest checks exclusivity";
        }
    }
    auto board = good_board(c.program);
    const std::string port = board->port_path();
    int holder = -1;
    auto take_port = [&] {
        holder = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holder, 0) << strerror(errno);
        if (c.holder == Holder::flock_lock) {
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0) << strerror(errno);
        } else {
            ASSERT_EQ(ioctl(holder, TIOCEXCL), 0) << strerror(errno);
        }
    };
    if (!c.later_cycle) {
        take_port();
    }
    auto child = faults::start({faults::program_path(c.program), c.program.port_option, port});
    if (c.later_cycle) {
        complete_first_cycle(c.program, *child);
        take_port();
        child->write_keys("n");
    } else {
        child->write_keys("x");
    }
    expect_refused_at_open(c.program, *child, port, c.later_cycle ? 2 : 1);
    std::vector<uint8_t> wire = board->received_bytes();
    if (c.later_cycle) {
        // The program has ended, but the board may not have read its last
        // bytes yet: a marker sent behind them through the holder's
        // descriptor arrives after all of them.
        const uint8_t marker = 0xA5;
        ASSERT_EQ(write(holder, &marker, 1), 1) << strerror(errno);
        ASSERT_TRUE(faults::eventually(
            [&] {
                wire = board->received_bytes();
                return !wire.empty() && wire.back() == marker;
            },
            LIMIT));
        wire.pop_back();
        std::vector<uint8_t> cycle = one_cycle(c.program);
        ASSERT_GE(wire.size(), cycle.size());
        EXPECT_TRUE(std::equal(cycle.begin(), cycle.end(), wire.begin()));
        if (c.program.tilt) {
            EXPECT_EQ(wire.size(), cycle.size()) << "bytes after the refused open";
        }
    } else {
        EXPECT_TRUE(wire.empty());
    }
    if (holder >= 0) {
        ioctl(holder, TIOCNXCL);
        close(holder);
    }
}

std::vector<HeldCase> held_cases() {
    std::vector<HeldCase> cases;
    for (const Program &program : {faults::tiltcheck(), faults::mcp2200()}) {
        for (Holder holder : {Holder::flock_lock, Holder::exclusive_terminal}) {
            for (bool later : {false, true}) {
                cases.push_back({program, holder, later});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Station, PortHeld, testing::ValuesIn(held_cases()), [](const auto &info) {
    const HeldCase &c = info.param;
    return program_names({c.program, 0}) +
           (c.holder == Holder::flock_lock ? "_flock" : "_exclusive") +
           (c.later_cycle ? "_later_cycle" : "_at_start");
});

// ---- The port path replaced -------------------------------------------------

// The operator's port name is a symlink (as udev names a USB adapter), and
// between cycles it comes to point at something that is not a terminal: a
// regular file, a directory, a character device of another kind, a FIFO.
// The open refuses it before opening (nothing is written, no time stamp
// moves) and the run ends with the open error and 255.
enum class Target { regular_file, directory, null_device, fifo };

struct ReplacedCase {
    Program program;
    Target target;
    bool later_cycle;
};

struct Snapshot {
    std::string content;
    struct stat status {};
};

Snapshot snapshot(const std::string &path, bool with_content) {
    Snapshot shot;
    stat(path.c_str(), &shot.status);
    if (with_content) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        shot.content = bytes.str();
    }
    return shot;
}

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void PrintTo(const ReplacedCase &c, std::ostream *os) {
    *os << c.program.deliverable << ", target " << static_cast<int>(c.target)
        << (c.later_cycle ? ", later cycle" : ", at start");
}

class PortReplaced : public WithScratchDir<ReplacedCase> {};

TEST_P(PortReplaced, RefusedAndLeftUntouched) {
    const ReplacedCase &c = GetParam();
    auto board = good_board(c.program);
    const std::string link = dir_ + "/station-port";

    std::string target;
    bool has_content = false;
    int fifo_reader = -1;
    switch (c.target) {
    case Target::regular_file: {
        target = dir_ + "/calibration.dat";
        std::ofstream file(target, std::ios::binary);
        file << std::string("offsets 12 -7 3\n\x00\x01\xfe\xff", 20);
        file.close();
        // An old time stamp, so that any touch would show.
        timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
        has_content = true;
        break;
    }
    case Target::directory:
        target = dir_ + "/folder";
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        break;
    case Target::null_device:
        target = "/dev/null";
        break;
    case Target::fifo:
        target = dir_ + "/fifo";
        ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
        fifo_reader = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo_reader, 0);
        break;
    }
    const Snapshot before = snapshot(target, has_content);

    auto point_link_at = [&](const std::string &to) {
        std::string fresh = link + ".new";
        ASSERT_EQ(symlink(to.c_str(), fresh.c_str()), 0) << strerror(errno);
        ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0) << strerror(errno);
    };
    point_link_at(c.later_cycle ? board->port_path() : target);

    auto child = faults::start({faults::program_path(c.program), c.program.port_option, link});
    if (c.later_cycle) {
        complete_first_cycle(c.program, *child);
        point_link_at(target);
        child->write_keys("n");
    } else {
        child->write_keys("x");
    }
    expect_refused_at_open(c.program, *child, link, c.later_cycle ? 2 : 1);

    const Snapshot after = snapshot(target, has_content);
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(after.status.st_mode, before.status.st_mode);
    if (c.target != Target::null_device) { // anyone may write /dev/null
        EXPECT_EQ(after.status.st_size, before.status.st_size);
        EXPECT_TRUE(same_time(after.status.st_mtim, before.status.st_mtim)) << "mtime moved";
        EXPECT_TRUE(same_time(after.status.st_ctim, before.status.st_ctim)) << "ctime moved";
    }
    if (fifo_reader >= 0) {
        char byte;
        EXPECT_EQ(read(fifo_reader, &byte, 1), 0) << "the FIFO got bytes or an opener";
        close(fifo_reader);
    }
}

std::vector<ReplacedCase> replaced_cases() {
    std::vector<ReplacedCase> cases;
    for (const Program &program : {faults::tiltcheck(), faults::mcp2200()}) {
        for (Target target :
             {Target::regular_file, Target::directory, Target::null_device, Target::fifo}) {
            for (bool later : {false, true}) {
                cases.push_back({program, target, later});
            }
        }
    }
    return cases;
}

std::string replaced_name(const testing::TestParamInfo<ReplacedCase> &info) {
    const ReplacedCase &c = info.param;
    const char *targets[] = {"_regular_file", "_directory", "_null_device", "_fifo"};
    return program_names({c.program, 0}) + targets[static_cast<int>(c.target)] +
           (c.later_cycle ? "_later_cycle" : "_at_start");
}

INSTANTIATE_TEST_SUITE_P(Station, PortReplaced, testing::ValuesIn(replaced_cases()), replaced_name);

// ---- Standard input ending --------------------------------------------------

// The end of input reads as Esc wherever a key is awaited: the first prompt
// ends the run with 255, the first-cycle pause and the traffic loop only end
// their wait (the next-board prompt then meets the end of input too), the
// next-board prompt ends tiltcheck with 0 and the loopback testers with
// 255. It happens at once, and the program does not spin on the closed
// input.
struct EndOfInputCase {
    Program program;
    std::string stage;
    std::string keys;    // typed before the input ends
    std::string reached; // standard output shows the program waiting there
    int status;
};

void PrintTo(const EndOfInputCase &c, std::ostream *os) {
    *os << c.program.deliverable << " at " << c.stage;
}

class EndOfInput : public testing::TestWithParam<EndOfInputCase> {};

TEST_P(EndOfInput, EndsAsEscWithinMilliseconds) {
    const EndOfInputCase &c = GetParam();
    auto startup_cpu = faults::startup_cpu_time(c.program);
    auto board = good_board(c.program);
    auto cpu_before = faults::children_cpu_time();
    auto child =
        faults::start({faults::program_path(c.program), c.program.port_option, board->port_path()});
    auto started = Clock::now();
    child->write_keys(c.keys);
    ASSERT_TRUE(child->wait_for_output(c.reached, LIMIT)) << child->out();
    std::this_thread::sleep_for(300ms); // well into the wait
    auto closed = Clock::now();
    child->close_stdin();
    ASSERT_TRUE(faults::eventually([&] { return !child->running(); }, LIMIT));
    auto ended = Clock::now();
    testsupport::ExitStatus status = child->finish(LIMIT);
    auto cpu = faults::children_cpu_time() - cpu_before;

    ASSERT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.code, c.status);
    EXPECT_TRUE(ends_with(child->out(), faults::BYE)) << child->out();
    EXPECT_EQ(child->err(), "");
    auto after_eof = std::chrono::duration_cast<std::chrono::milliseconds>(ended - closed);
    auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started);
    auto cpu_ms = std::chrono::duration_cast<std::chrono::milliseconds>(cpu - startup_cpu);
    // Typically a few milliseconds; the bound leaves room for a busy machine
    // and the sanitizers.
    EXPECT_LT(after_eof, 1000ms);
    // The program waits in 1 ms pauses and takes a few milliseconds of CPU;
    // a spin would take most of its life (300 ms of it in the wait alone).
    // The CPU of a bare start is not the wait's: it is taken off.
    EXPECT_LT(cpu_ms.count(), lifetime.count() / 4 + 50)
        << "CPU " << cpu_ms.count() << " ms over a life of " << lifetime.count() << " ms";
    RecordProperty("ms_after_end_of_input", static_cast<int>(after_eof.count()));
    RecordProperty("cpu_ms", static_cast<int>(cpu_ms.count()));
    printf("%s at %s: ended %lld ms after the end of input, CPU %lld ms in %lld ms\n",
           c.program.deliverable.c_str(), c.stage.c_str(), (long long)after_eof.count(),
           (long long)cpu_ms.count(), (long long)lifetime.count());
}

const std::vector<EndOfInputCase> end_of_input_cases = {
    {faults::tiltcheck(), "first_prompt", "", FIRST_PROMPT, 255},
    {faults::tiltcheck(), "first_cycle_pause", "x", PAUSE_PROMPT, 0},
    {faults::tiltcheck(), "next_board_prompt", "xk", NEXT_BOARD_PROMPT, 0},
    {faults::mcp2200(), "first_prompt", "", FIRST_PROMPT, 255},
    {faults::mcp2200(), "traffic_loop", "x", PAUSE_PROMPT, 255},
    {faults::mcp2200(), "next_board_prompt", "xt", NEXT_BOARD_PROMPT, 255},
    {faults::ft2232(), "traffic_loop", "x", PAUSE_PROMPT, 255},
};

INSTANTIATE_TEST_SUITE_P(Station, EndOfInput, testing::ValuesIn(end_of_input_cases),
                         [](const auto &info) {
                             return program_names({info.param.program, 0}) + "_" + info.param.stage;
                         });

// ---- Terminating signals with a terminal on standard input -----------------

// The operator's terminal is switched to unechoed single keys while a
// program runs. Whatever ends it, SIGINT (also typed as Ctrl-C), SIGTERM or
// SIGHUP, at a prompt or in the middle of a cycle, the terminal gets every
// setting back as it was, and the program dies by that signal so that the
// shell sees how it ended.
struct SignalStage {
    Program program;
    std::string name;
    bool silent_adapter; // tiltcheck: a cycle that stays in the bitbang tries
    std::string keys;    // typed once the terminal is set up
    std::string reached; // standard output shows the stage
    std::chrono::milliseconds settle;
};

struct SignalCase {
    SignalStage stage;
    int sig; // 0: Ctrl-C typed on the terminal
};

// An operator's terminal as a shell leaves it: line editing, echo, signal
// keys, CR to NL in and NL to CR NL out.
void operator_settings(int terminal, termios &cooked) {
    ASSERT_EQ(tcgetattr(terminal, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN | ECHOE | ECHOK;
    cooked.c_iflag |= ICRNL;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_cc[VINTR] = 0x03;
}

void PrintTo(const SignalCase &c, std::ostream *os) {
    *os << c.stage.program.deliverable << " at " << c.stage.name << ", signal " << c.sig;
}

class SignalOnTerminal : public testing::TestWithParam<SignalCase> {
  protected:
    void SetUp() override {
        termios cooked{};
        ASSERT_NO_FATAL_FAILURE(operator_settings(pty_.slave_fd(), cooked));
        cooked.c_cc[VTIME] = 3; // unused in canonical mode; the program sets 0
        ASSERT_EQ(tcsetattr(pty_.slave_fd(), TCSANOW, &cooked), 0);
        ASSERT_EQ(tcgetattr(pty_.slave_fd(), &before_), 0);
    }
    void type(const std::string &keys) {
        ASSERT_EQ(write(pty_.master(), keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
    }
    bool in_key_mode() {
        termios now{};
        return tcgetattr(pty_.slave_fd(), &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == 0;
    }

    boardsim::Pty pty_;
    termios before_{};
};

TEST_P(SignalOnTerminal, SettingsRestoredAndSignalShown) {
    const SignalCase &c = GetParam();
    const SignalStage &stage = c.stage;
    std::unique_ptr<boardsim::Board> board;
    if (stage.program.tilt) {
        boardsim::AdapterOptions options;
        options.silent = stage.silent_adapter;
        board = boardsim::Board::adapter(options);
    } else {
        board = boardsim::Board::loopback({});
    }
    auto child = faults::start(
        {faults::program_path(stage.program), stage.program.port_option, board->port_path()},
        pty_.slave_fd());
    ASSERT_TRUE(child->wait_for_output(FIRST_PROMPT, LIMIT)) << child->out();
    // Keys only once the terminal is in key mode: typed into a cooked line
    // they would wait for a line end. The change must happen, or the check
    // below could not fail.
    ASSERT_TRUE(faults::eventually([&] { return in_key_mode(); }, 5000ms))
        << "the program never set up the terminal";
    for (char key : stage.keys) {
        type(std::string(1, key));
        if (stage.program.tilt && key == 'x' && stage.keys.size() > 1) {
            ASSERT_TRUE(child->wait_for_output(PAUSE_PROMPT, LIMIT)) << child->out();
        }
    }
    ASSERT_TRUE(child->wait_for_output(stage.reached, LIMIT)) << child->out();
    std::this_thread::sleep_for(stage.settle);
    ASSERT_TRUE(child->running()) << child->out();
    ASSERT_TRUE(in_key_mode());

    int expected = c.sig == 0 ? SIGINT : c.sig;
    if (c.sig == 0) {
        type("\x03");
    } else {
        kill(child->pid(), c.sig);
    }
    testsupport::ExitStatus status = child->finish(LIMIT);
    ASSERT_FALSE(status.timed_out);
    EXPECT_FALSE(status.exited) << "exit status " << status.code;
    EXPECT_EQ(status.signal, expected) << strsignal(status.signal);
    termios after{};
    ASSERT_EQ(tcgetattr(pty_.slave_fd(), &after), 0);
    EXPECT_EQ(faults::termios_difference(before_, after), "");
}

std::vector<SignalCase> signal_cases() {
    const std::vector<SignalStage> stages = {
        {faults::tiltcheck(), "first_prompt", false, "", FIRST_PROMPT, 50ms},
        {faults::tiltcheck(), "bitbang_tries", true, "x", " Going into Binary Bitbang mode..",
         300ms},
        {faults::tiltcheck(), "first_cycle_pause", false, "x", PAUSE_PROMPT, 50ms},
        {faults::tiltcheck(), "next_board_prompt", false, "xk", NEXT_BOARD_PROMPT, 50ms},
        {faults::mcp2200(), "first_prompt", false, "", FIRST_PROMPT, 50ms},
        {faults::mcp2200(), "echo_test", false, "x", " Starting self-test...", 0ms},
        {faults::mcp2200(), "traffic_loop", false, "x", PAUSE_PROMPT, 100ms},
        {faults::mcp2200(), "next_board_prompt", false, "xt", NEXT_BOARD_PROMPT, 50ms},
    };
    std::vector<SignalCase> cases;
    for (const SignalStage &stage : stages) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, 0}) {
            cases.push_back({stage, sig});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Station, SignalOnTerminal, testing::ValuesIn(signal_cases()), [](const auto &info) {
        const SignalCase &c = info.param;
        std::string sig = c.sig == SIGINT    ? "SIGINT"
                          : c.sig == SIGTERM ? "SIGTERM"
                          : c.sig == SIGHUP  ? "SIGHUP"
                                             : "typed_ctrl_c";
        return program_names({c.stage.program, 0}) + "_" + c.stage.name + "_" + sig;
    });

// ---- An adapter answering slowly -------------------------------------------

// tiltcheck against an adapter whose answer bytes come gap_ms apart, run
// until it gives up on binary mode: every one of its 26 zeros went out, and
// tries 21 to 26 reported the counts in `counts`.
struct SlowAdapterRun {
    std::unique_ptr<boardsim::Board> board;
    std::unique_ptr<ChildProcess> child;
    std::vector<int> counts;
};

void run_slow_adapter(int gap_ms, SlowAdapterRun &run) {
    const Program &program = faults::tiltcheck();
    boardsim::AdapterOptions options;
    options.gap_ms = gap_ms;
    run.board = boardsim::Board::adapter(options);
    const std::string port = run.board->port_path();
    run.child = faults::start({faults::program_path(program), "-p", port});
    run.child->write_keys("x");
    testsupport::ExitStatus status = run.child->finish(LIMIT);
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.code, 255);
    EXPECT_EQ(run.child->out(),
              faults::banner(program) + faults::first_prompt(program, port, "115200") +
                  faults::cycle_start(program, port, "115200") +
                  " Configuring Quarlin ....\n Going into Binary Bitbang mode..\n Entering "
                  "binary mode... Quarlin:Too many tries in serial read! -exiting \n - chip "
                  "not detected, or not readable/writable\n \nQuarlin cannot switch to "
                  "binary bitbang mode :( \n");
    ASSERT_TRUE(
        faults::eventually([&] { return run.board->received_bytes().size() >= 26; }, LIMIT));
    EXPECT_EQ(run.board->received_bytes(), std::vector<uint8_t>(26, 0x00));

    const std::regex line(" Quarlin did not respond correctly :\\( (-?[0-9]+) \\n");
    const std::string err = run.child->err();
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
         ++it) {
        run.counts.push_back(std::stoi((*it)[1].str()));
    }
    ASSERT_EQ(run.counts.size(), 6u) << err;
}

// Each answer byte comes 80 ms after the one before, inside the 100 ms that
// end a read after its latest byte, and the answers to successive zeros
// queue up behind each other. What ends every 5-byte read is then its total
// time-out, 10 * 5 + 100 = 150 ms: in that time one or two bytes come (two
// when the first lands within the window's first 70 ms), never five. Every
// read stores at the start of the reply, so positions 2 to 4 stay zero and
// "BBIO1" can never line up: all 26 tries fail, tries 21 to 26 report a
// count of 1 or 2, and no read is cut short, so the tries take at least
// 26 * 150 ms.
//
// A try's read gets what arrives between the end of the read before and its
// own end, which the zeros' arrival times show: about 150 ms. Only where
// every such span stays under 160 ms, and the adapter kept its 80 ms (it
// sends on a schedule, so one held back sends two bytes at once), can two
// bytes be all that a read gets. A run where the busy machine broke either
// says nothing about the counts beyond "less than five" and is run again;
// the pace itself is checked in every run: most spans keep near it, else
// the reads last longer than their total time-out.
TEST(SlowAdapter, EightyMillisecondGapsLoseEveryTryByTheTotalTimeOut) {
    bool counts_checked = false;
    for (int attempt = 1; attempt <= 3 && !counts_checked; attempt++) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        SlowAdapterRun run;
        ASSERT_NO_FATAL_FAILURE(run_slow_adapter(80, run));

        auto tries_began = run.child->output_time(" Going into Binary Bitbang mode..");
        auto tries_ended = run.child->output_time("Too many tries");
        ASSERT_TRUE(tries_began && tries_ended);
        auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(*tries_ended - *tries_began);
        EXPECT_GE(took, 26 * 150ms - 100ms) << "a read ended before its total time-out";

        // Each try's span: from its zero to the next one's (the last: to the
        // program's giving up).
        const std::vector<boardsim::WireByte> zeros = run.board->received();
        ASSERT_EQ(zeros.size(), 26u);
        std::vector<std::chrono::milliseconds> spans;
        for (size_t i = 0; i < zeros.size(); i++) {
            auto next = i + 1 < zeros.size() ? zeros[i + 1].at : *tries_ended;
            spans.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - zeros[i].at));
        }
        std::vector<std::chrono::milliseconds> sorted = spans;
        std::sort(sorted.begin(), sorted.end());
        // Loose enough for a busy machine's late wake-ups (the median was
        // 160 ms at a load of 45 on 15 cores); a total time-out 30 ms too
        // long puts every span past 180 ms.
        EXPECT_LT(sorted[sorted.size() / 4].count(), 170) << "the tries' lower quartile span, ms";
        EXPECT_LT(sorted[sorted.size() / 2].count(), 200) << "the tries' median span, ms";
        bool kept_pace = sorted.back() < 160ms;
        const std::vector<boardsim::WireByte> answers = run.board->sent();
        for (size_t i = 1; i < answers.size(); i++) {
            kept_pace = kept_pace && answers[i].at - answers[i - 1].at >= 75ms;
        }

        for (int count : run.counts) {
            EXPECT_GE(count, 1) << run.child->err();
            EXPECT_LE(count, kept_pace ? 2 : 4) << run.child->err();
        }
        counts_checked = kept_pace;
    }
    if (!counts_checked) {
        GTEST_SKIP() << "in every run the machine held a try or the adapter back: the counts "
                        "of 1 or 2 went unchecked";
    }
}

// ---- An adapter answering 140 ms apart -------------------------------------

// Each answer byte comes 140 ms after the one before: 40 ms past the 100 ms
// that end a read after its latest byte, and well inside a 5-byte read's
// 150 ms total. Every read then gets exactly one byte and ends 100 ms after
// it; the next byte comes 40 ms after that, early in the next try's read,
// so the tries lock onto the adapter's pace, one zero every 140 ms or so.
// Only the first position of the reply is ever written and "BBIO1" never
// lines up: tries 21 to 26 report a count of 1.
//
// A try held back by the busy machine for 40 ms or more finds the next byte
// waiting, and one held back longer may take two; so may a read after an
// adapter that was held back (it sends on a schedule). Such a run shows in
// the spans between the zeros or in the adapter's own gaps, says nothing
// about the counts beyond "less than five", and is run again.
TEST(SlowAdapter, HundredFortyMillisecondGapsGiveEveryReadOneByte) {
    bool counts_checked = false;
    for (int attempt = 1; attempt <= 3 && !counts_checked; attempt++) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        SlowAdapterRun run;
        ASSERT_NO_FATAL_FAILURE(run_slow_adapter(140, run));

        // The first try waits out a whole gap for its byte; from the second
        // on, the tries keep the adapter's pace.
        const std::vector<boardsim::WireByte> zeros = run.board->received();
        bool kept_pace = true;
        for (size_t i = 2; kept_pace && i < zeros.size(); i++) {
            kept_pace = zeros[i].at - zeros[i - 1].at < 170ms;
        }
        const std::vector<boardsim::WireByte> answers = run.board->sent();
        for (size_t i = 1; kept_pace && i < answers.size(); i++) {
            const auto gap = answers[i].at - answers[i - 1].at;
            kept_pace = gap >= 135ms && gap < 160ms;
        }

        for (int count : run.counts) {
            if (kept_pace) {
                EXPECT_EQ(count, 1) << run.child->err();
            } else {
                EXPECT_GE(count, -1) << run.child->err();
                EXPECT_LT(count, 5) << run.child->err();
            }
        }
        counts_checked = kept_pace;
    }
    if (!counts_checked) {
        GTEST_SKIP() << "in every run the machine held a try or the adapter back: the count of "
                        "1 went unchecked";
    }
}

// ---- Ctrl-Z and fg, as an interactive shell runs the program as a job ------

// At a prompt or in the middle of a cycle, Ctrl-Z stops the job with the
// operator's settings back on the terminal (the shell finds them so); fg
// gives the program its keys again, and the run goes on to its end with
// single unechoed keys. A cycle stopped in its exchange may fail its board,
// but the run neither hangs nor crashes, and a later cycle is whole.
struct StopStage {
    Program program;
    std::string name;
    bool silent_adapter;
    std::string keys;    // typed once the terminal is set up
    std::string reached; // the terminal shows the stage
    // After fg: each key, and what the terminal shows after it.
    std::vector<std::pair<std::string, std::string>> then;
    int exit_code;
    size_t good_cycles; // tiltcheck: whole cycles the adapter must have had
};

void PrintTo(const StopStage &c, std::ostream *os) {
    *os << c.program.deliverable << " at " << c.name;
}

const char TILT_PASS[] = "**** PASS! *****";

class StoppedOnTerminal : public testing::TestWithParam<StopStage> {
  protected:
    void SetUp() override {
        termios cooked{};
        ASSERT_NO_FATAL_FAILURE(operator_settings(pty_.slave_fd(), cooked));
        cooked.c_cc[VSUSP] = 0x1a;
        ASSERT_EQ(tcsetattr(pty_.slave_fd(), TCSANOW, &cooked), 0);
        ASSERT_EQ(tcgetattr(pty_.slave_fd(), &before_), 0);
    }
    bool keys_taken() {
        return testsupport::eventually([&] { return testsupport::in_key_mode(pty_.slave_fd()); },
                                       LIMIT);
    }
    std::string settings_difference() {
        termios now{};
        tcgetattr(pty_.slave_fd(), &now);
        return faults::termios_difference(before_, now);
    }

    boardsim::Pty pty_;
    termios before_{};
};

TEST_P(StoppedOnTerminal, CtrlZAndFgKeepTheKeysWhole) {
    const StopStage &c = GetParam();
    std::unique_ptr<boardsim::Board> board;
    if (c.program.tilt) {
        boardsim::AdapterOptions options;
        options.silent = c.silent_adapter;
        board = boardsim::Board::adapter(options);
    } else {
        board = boardsim::Board::loopback({});
    }
    testsupport::TerminalJob job(
        JOB_SHELL, pty_.slave_path(), pty_.master(),
        {faults::program_path(c.program), c.program.port_option, board->port_path()});
    ASSERT_EQ(job.tell("start"), "started");
    ASSERT_TRUE(job.shows(FIRST_PROMPT, LIMIT)) << job.screen();
    ASSERT_TRUE(keys_taken()) << "the program never set up the terminal";
    for (char key : c.keys) {
        job.type(std::string(1, key));
        if (c.program.tilt && key == 'x' && c.keys.size() > 1) {
            ASSERT_TRUE(job.shows(PAUSE_PROMPT, LIMIT)) << job.screen();
        }
    }
    ASSERT_TRUE(job.shows(c.reached, LIMIT)) << job.screen();

    job.type("\x1a");
    ASSERT_EQ(job.tell("wait"), "stopped " + std::to_string(SIGTSTP)) << job.screen();
    EXPECT_EQ(settings_difference(), "");
    ASSERT_EQ(job.tell("fg"), "fg");
    ASSERT_TRUE(keys_taken()) << "no key mode after fg";

    std::map<std::string, int> seen;
    for (const auto &[key, shown] : c.then) {
        job.type(key);
        if (!shown.empty()) {
            ASSERT_TRUE(job.shows(shown, LIMIT, ++seen[shown] + (shown == c.reached)))
                << job.screen();
        }
    }
    EXPECT_EQ(job.tell("wait"), "exited " + std::to_string(c.exit_code)) << job.screen();
    EXPECT_EQ(settings_difference(), "");
    if (c.good_cycles > 0) {
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < c.good_cycles; i++) {
            std::vector<uint8_t> cycle = one_cycle(c.program);
            expected.insert(expected.end(), cycle.begin(), cycle.end());
        }
        ASSERT_TRUE(faults::eventually(
            [&] { return board->received_bytes().size() >= expected.size(); }, LIMIT));
        EXPECT_EQ(board->received_bytes(), expected);
        EXPECT_EQ(count_of(job.screen(), TILT_PASS), c.good_cycles);
    }
}

const std::string ESC = "\x1b";

const std::vector<StopStage> stop_stages = {
    {faults::tiltcheck(), "first_prompt", false, "", FIRST_PROMPT, {{ESC, ""}}, 255, 0},
    // Stopped in the middle of its tries: the cycle fails, the run ends.
    {faults::tiltcheck(),
     "bitbang_tries",
     true,
     "x",
     " Going into Binary Bitbang mode..",
     {},
     255,
     0},
    {faults::tiltcheck(),
     "first_cycle_pause",
     false,
     "x",
     PAUSE_PROMPT,
     {{"k", NEXT_BOARD_PROMPT}, {"n", NEXT_BOARD_PROMPT}, {ESC, ""}},
     0,
     2},
    {faults::tiltcheck(),
     "next_board_prompt",
     false,
     "xk",
     NEXT_BOARD_PROMPT,
     {{"n", NEXT_BOARD_PROMPT}, {ESC, ""}},
     0,
     2},
    {faults::mcp2200(), "first_prompt", false, "", FIRST_PROMPT, {{ESC, ""}}, 255, 0},
    {faults::mcp2200(),
     "traffic_loop",
     false,
     "x",
     PAUSE_PROMPT,
     {{"t", NEXT_BOARD_PROMPT}, {"n", PAUSE_PROMPT}, {"t", NEXT_BOARD_PROMPT}, {ESC, ""}},
     255,
     0},
    {faults::mcp2200(),
     "next_board_prompt",
     false,
     "xt",
     NEXT_BOARD_PROMPT,
     {{"n", PAUSE_PROMPT}, {"t", NEXT_BOARD_PROMPT}, {ESC, ""}},
     255,
     0},
};

INSTANTIATE_TEST_SUITE_P(Station, StoppedOnTerminal, testing::ValuesIn(stop_stages),
                         [](const auto &info) {
                             return program_names({info.param.program, 0}) + "_" + info.param.name;
                         });

// ---- Closed standard descriptors -------------------------------------------

// Started with standard output or standard error closed ("2>&-"), the
// program would get the port as that descriptor and send its own texts to
// the board; nothing but the test's bytes may reach it. With standard input
// closed, the first prompt reads the end of input: Esc.
struct ClosedCase {
    std::string name;
    Program program;
    bool jumper;
    int closed;
    std::string keys;
    std::vector<uint8_t> wire;
};

void PrintTo(const ClosedCase &c, std::ostream *os) {
    *os << c.program.deliverable << ", " << c.name;
}

class ClosedDescriptor : public testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptor, NothingButTheTestReachesTheBoard) {
    const ClosedCase &c = GetParam();
    std::unique_ptr<boardsim::Board> board;
    if (c.program.tilt) {
        board = boardsim::Board::adapter({});
    } else {
        boardsim::LoopbackOptions options;
        options.jumper = c.jumper;
        board = boardsim::Board::loopback(options);
    }
    std::unique_ptr<ChildProcess> child;
    {
        std::lock_guard<std::mutex> hold(faults::spawn_lock());
        child = std::make_unique<ChildProcess>(
            std::vector<std::string>{faults::program_path(c.program), c.program.port_option,
                                     board->port_path()},
            std::map<std::string, std::string>{}, -1, std::vector<int>{c.closed});
    }
    // Keys are read in order, one at each prompt and traffic check: a key
    // that starts the cycle, (tiltcheck) one for its pause or (loopcheck)
    // one that ends the traffic after its first pass, and Esc.
    child->write_keys(c.keys);
    testsupport::ExitStatus status = child->finish(LIMIT);
    ASSERT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.code, c.program.tilt && c.closed != 0 ? 0 : 255);
    if (c.closed != 1) {
        EXPECT_TRUE(ends_with(child->out(), faults::BYE)) << child->out();
    }
    // Everything the program wrote is in the pty before it ended; once the
    // board has as many bytes as it should, any text of the program's would
    // be among them.
    ASSERT_TRUE(
        faults::eventually([&] { return board->received_bytes().size() >= c.wire.size(); }, LIMIT));
    std::vector<uint8_t> got = board->received_bytes();
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(c.wire.begin(), c.wire.end()));
}

const std::vector<ClosedCase> closed_cases = {
    // The bad-reply text goes to standard error, after the port is open.
    {"stderr_closed_no_jumper", faults::mcp2200(), false, 2, "xt\x1b", {'T', 'T', 'E', 'S', 'T'}},
    {"stdout_closed", faults::mcp2200(), true, 1, "xt\x1b", {'T', 'T', 'E', 'S', 'T'}},
    {"stdout_closed", faults::tiltcheck(), true, 1, "xk\x1b", one_cycle(faults::tiltcheck())},
    {"stdin_closed", faults::mcp2200(), true, 0, "", {}},
    {"stdin_closed", faults::tiltcheck(), true, 0, "", {}},
};

INSTANTIATE_TEST_SUITE_P(Station, ClosedDescriptor, testing::ValuesIn(closed_cases),
                         [](const auto &info) {
                             return program_names({info.param.program, 0}) + "_" + info.param.name;
                         });

} // namespace
