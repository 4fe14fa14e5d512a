// The port a record names is the one the tester's getopt takes.
#include "boardlog.h"

#include <gtest/gtest.h>

namespace {

struct CommandLineCase {
    std::vector<std::string> argv;
    std::string program;
    std::string port;
};

void PrintTo(const CommandLineCase &c, std::ostream *os) {
    for (const std::string &word : c.argv) {
        *os << word << ' ';
    }
}

class DescribeTester : public testing::TestWithParam<CommandLineCase> {};

TEST_P(DescribeTester, FindsProgramAndPortAsGetoptWould) {
    boardlog::TesterCall call = boardlog::describe_tester(GetParam().argv);
    EXPECT_EQ(call.program, GetParam().program);
    EXPECT_EQ(call.port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, DescribeTester,
    testing::Values(
        CommandLineCase{{"tiltcheck", "-p", "/dev/ttyUSB0"}, "tiltcheck", "/dev/ttyUSB0"},
        CommandLineCase{{"/usr/bin/tiltcheck", "-pCOM3"}, "tiltcheck", "COM3"},
        CommandLineCase{{"Z:\\bin\\TILTCHECK.EXE", "-p", "COM4"}, "TILTCHECK", "COM4"},
        // -s takes the next word, whatever it looks like.
        CommandLineCase{{"tiltcheck", "-s", "-p", "COM1"}, "tiltcheck", ""},
        CommandLineCase{{"tiltcheck", "-ms9600", "-p", "COM1"}, "tiltcheck", "COM1"},
        CommandLineCase{{"tiltcheck", "-mp", "COM2"}, "tiltcheck", "COM2"},
        // An unknown letter is skipped; the rest of its word is read on.
        CommandLineCase{{"tiltcheck", "-xp", "COM5"}, "tiltcheck", "COM5"},
        // -d is not tiltcheck's: getopt skips it, and its argument ends the options.
        CommandLineCase{{"tiltcheck", "-d", "COM1", "-p", "COM2"}, "tiltcheck", ""},
        CommandLineCase{
            {"loopcheck-ft2232", "-d", "COM7", "-s", "9600"}, "loopcheck-ft2232", "COM7"},
        CommandLineCase{{"loopcheck-mcp2200", "-p", "-d", "COM8"}, "loopcheck-mcp2200", "COM8"},
        CommandLineCase{{"loopcheck-mcp2200", "-p", "COM1", "-d", "COM8"}, "loopcheck-mcp2200", ""},
        // The options end at the first other word, and at "--".
        CommandLineCase{{"loopcheck-mcp2200", "COM1", "-d", "COM9"}, "loopcheck-mcp2200", ""},
        CommandLineCase{{"tiltcheck", "--", "-p", "COM1"}, "tiltcheck", ""},
        CommandLineCase{{"tiltcheck", "-", "-p", "COM1"}, "tiltcheck", ""},
        // The option without its argument.
        CommandLineCase{{"tiltcheck", "-p"}, "tiltcheck", ""},
        // Given twice, the tester stops before a cycle; the first is named.
        CommandLineCase{{"tiltcheck", "-p", "COM1", "-p", "COM2"}, "tiltcheck", "COM1"},
        // A tester under another name: either port option.
        CommandLineCase{{"./station-test", "-d", "COM6"}, "station-test", "COM6"},
        CommandLineCase{{"./station-test", "-p", "COM6"}, "station-test", "COM6"}));

} // namespace
