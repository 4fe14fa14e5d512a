// Hostile command lines, table-driven, for every deliverable: port names and
// speed texts of 100 kB, format directives, control characters, bytes that
// are not ASCII, empty words, and speeds that are not a plain decimal rate.
// The programs show every text verbatim, never crash, and refuse a speed
// they cannot read in link_configure without touching the line (reported
// on standard error, and the cycle goes on).
#include "boardsim.h"
#include "faults_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using faults::Program;

namespace {

const auto LIMIT = 20000ms;
const std::string DEFAULT_SPEED = "115200";

struct Word {
    std::string name; // for the test's name
    std::string text;
};

std::string printable(const std::string &name) {
    std::string result = name;
    for (char &c : result) {
        if (!isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return result;
}

// ---- Port names ------------------------------------------------------------

// None of these names is a terminal: each run shows the name verbatim in the
// parameters and the opening line, then the open error, exit status 255.
const std::vector<Word> hostile_port_names = {
    {"long_name", std::string(100000, 'A')},
    {"long_path", "/" + std::string(99999, 'p')},
    {"format_directives", "%s%n%x%p%99999d"},
    {"control_characters", std::string("\x01\x02\t\n\x1b[31m\x7f", 10)},
    {"not_ascii", "\xc3\xa9\xff\xfe\x80"},
    {"empty", ""},
    {"option_lookalike", "-s"},
};

struct PortCase {
    Program program;
    Word port;
    std::string speed; // "" means -s is not given
};

void PrintTo(const PortCase &c, std::ostream *os) {
    *os << c.program.deliverable << ", port " << c.port.name;
}

class HostilePortName : public testing::TestWithParam<PortCase> {};

TEST_P(HostilePortName, ShownVerbatimAndRefused) {
    const PortCase &c = GetParam();
    std::vector<std::string> argv = {faults::program_path(c.program), c.program.port_option,
                                     c.port.text};
    std::string speed = DEFAULT_SPEED;
    if (!c.speed.empty()) {
        argv.insert(argv.end(), {"-s", c.speed});
        speed = c.speed;
    }
    auto child = faults::start(argv);
    child->write_keys("x");
    testsupport::ExitStatus status = child->finish(LIMIT);
    ASSERT_FALSE(status.timed_out);
    ASSERT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.code, 255);
    EXPECT_TRUE(child->out() == faults::banner(c.program) +
                                    faults::first_prompt(c.program, c.port.text, speed) +
                                    faults::cycle_start(c.program, c.port.text, speed))
        << "standard output differs (" << child->out().size() << " bytes)";
    EXPECT_EQ(child->err(), faults::OPEN_ERROR);
}

std::vector<PortCase> port_cases() {
    std::vector<PortCase> cases;
    for (const Program &program : faults::programs()) {
        for (const Word &port : hostile_port_names) {
            cases.push_back({program, port, ""});
        }
        // Both words long at once.
        cases.push_back(
            {program, {"long_name_and_speed", std::string(100000, 'B')}, std::string(100000, '7')});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, HostilePortName, testing::ValuesIn(port_cases()),
                         [](const auto &info) {
                             return printable(info.param.program.deliverable + "_" +
                                              info.param.port.name);
                         });

// ---- Speed texts -----------------------------------------------------------

// Not a plain decimal rate that a speed type holds: link_configure refuses
// the rate, yet still puts the raw 8N1 line on at the rate the port had (a
// cooked line would echo the board's replies back to it). The programs then
// print " Error configuring serial port at <speed>bps\n" on standard error
// and run the cycle at that rate (a pty, which carries bytes at any rate, so
// the board passes).
const std::vector<Word> refused_speeds = {
    {"zero", "0"},
    {"minus_one", "-1"},
    {"above_32_bits", "4294967297"},
    {"above_64_bits", "18446744073709551617"},
    {"trailing_letters", "115200abc"},
    {"leading_blank", " 115200"},
    {"hexadecimal", "0x1C200"},
    {"empty", ""},
    {"format_directives", "%s%n%x"},
    {"control_characters", "\x01\x1b[2J\x7f"},
    {"not_ascii", "\xc3\xa9\xff"},
    {"long_digits", std::string(100000, '9')},
};

struct SpeedCase {
    Program program;
    Word speed;
    bool refused;
};

void PrintTo(const SpeedCase &c, std::ostream *os) {
    *os << c.program.deliverable << ", speed " << c.speed.name;
}

class SpeedText : public testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedText, RefusedAtTheRateTheLineHad) {
    const SpeedCase &c = GetParam();
    auto board = c.program.tilt ? boardsim::Board::adapter({}) : boardsim::Board::loopback({});
    const std::string port = board->port_path();

    // Settings that configuring changes: 4800 baud and VTIME 7 (raw
    // otherwise, so that the cycle works at the rate the line keeps).
    int line = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(line, 0) << strerror(errno);
    termios settings{};
    ASSERT_EQ(tcgetattr(line, &settings), 0);
    cfmakeraw(&settings);
    cfsetispeed(&settings, B4800);
    cfsetospeed(&settings, B4800);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 7;
    ASSERT_EQ(tcsetattr(line, TCSANOW, &settings), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(line, &before), 0);

    auto child = faults::start(
        {faults::program_path(c.program), c.program.port_option, port, "-s", c.speed.text});
    child->write_keys(c.program.tilt ? "xk\x1b" : "xt\x1b");
    testsupport::ExitStatus status = child->finish(LIMIT);
    ASSERT_FALSE(status.timed_out);
    ASSERT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.code, c.program.tilt ? 0 : 255);

    const std::string out = child->out();
    EXPECT_EQ(out.rfind(faults::banner(c.program) +
                            faults::first_prompt(c.program, port, c.speed.text) +
                            faults::cycle_start(c.program, port, c.speed.text),
                        0),
              0u)
        << "the speed text is not shown verbatim";
    const std::string verdict =
        c.program.tilt ? " Self test status with MMA7455L breakout board: **** PASS! *****\n"
                       : c.program.pass + "\n";
    EXPECT_NE(out.find(verdict), std::string::npos) << "the cycle did not go on";
    EXPECT_EQ(out.substr(out.size() - strlen(faults::BYE)), faults::BYE);

    termios after{};
    ASSERT_EQ(tcgetattr(line, &after), 0);
    close(line);
    if (c.refused) {
        EXPECT_EQ(child->err(), " Error configuring serial port at " + c.speed.text + "bps\n");
        EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B4800)) << "the rate was changed";
        EXPECT_EQ(after.c_cc[VMIN], 0) << "the line was left as it was";
        EXPECT_EQ(after.c_cc[VTIME], 0) << "the line was left as it was";
    } else {
        // The control: a rate that configures changes the line, so the
        // comparison above can see a change.
        EXPECT_EQ(child->err(), "");
        EXPECT_NE(faults::termios_difference(before, after), "");
        EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    }
}

std::vector<SpeedCase> speed_cases() {
    std::vector<SpeedCase> cases;
    for (const Program &program : faults::programs()) {
        for (const Word &speed : refused_speeds) {
            cases.push_back({program, speed, true});
        }
        cases.push_back({program, {"plain_9600", "9600"}, false});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, SpeedText, testing::ValuesIn(speed_cases()),
                         [](const auto &info) {
                             return printable(info.param.program.deliverable + "_" +
                                              info.param.speed.name);
                         });

} // namespace
