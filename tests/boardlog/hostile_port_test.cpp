// Port names that hold the testers' own phrases, as a station could be
// given them: a link of that name to the simulated board, the testers as
// processes under boardlog. The transcript is the tester's, and the records
// are the boards' verdicts, never what the echoed name says. Linux only:
// a Windows port name is COMn and cannot hold such text.
#include "station.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace {

using station::ESC;
using station::FIRST_PROMPT;
using station::NEXT_BOARD;

struct HostileCase {
    std::string name;
    station::Tester tester;
    std::string link_name; // a file name in the scratch folder
    station::BoardSetup board;
    std::string result; // of each of the two boards tested
    std::string detail;
};

void PrintTo(const HostileCase &c, std::ostream *os) {
    *os << c.tester.deliverable << ": " << c.name;
}

station::BoardSetup loopback_without_jumper() {
    station::BoardSetup setup = station::good_loopback();
    setup.loopback_options.jumper = false;
    return setup;
}

class HostilePort : public testing::TestWithParam<HostileCase> {};

// The log writes a control byte as \xNN, so that a record stays printable.
std::string shown_in_the_log(const std::string &text) {
    std::string shown;
    for (char character : text) {
        if (static_cast<unsigned char>(character) < 0x20) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(character));
            shown += escape;
        } else {
            shown += character;
        }
    }
    return shown;
}

TEST_P(HostilePort, RecordsTheBoardsVerdict) {
    const HostileCase &c = GetParam();
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "a Windows port name cannot hold a line end or these phrases";
    }
    const station::fs::path link = station.scratch() / c.link_name;
    station::fs::create_symlink(station.port(), link);
    const std::vector<std::string> tester_args = {c.tester.port_option, link.string()};
    const std::vector<std::string> bare_command =
        station.launcher().command(c.tester.deliverable, tester_args);
    std::vector<std::string> bare = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    bare.insert(bare.end(), bare_command.begin(), bare_command.end());
    const station::fs::path log = station.scratch() / "station.csv";
    std::vector<std::string> logged_args = {"-o", log.string(),
                                            station.launcher().program_name(c.tester.deliverable)};
    logged_args.insert(logged_args.end(), tester_args.begin(), tester_args.end());

    // Two boards, then Esc: loopcheck takes a key to end each board's
    // traffic, tiltcheck one for its first cycle's pause.
    const bool tilt = c.tester.port_option == "-p";
    const std::vector<station::Step> steps = {
        station::wait(FIRST_PROMPT),  station::keys("  "),
        station::wait(NEXT_BOARD, 1), station::keys(tilt ? " " : "  "),
        station::wait(NEXT_BOARD, 2), station::keys(ESC)};
    station::Outcome alone = station.play(bare, {c.board}, steps);
    ASSERT_FALSE(alone.status.timed_out) << alone.out;
    station::Outcome logged = station.play(station.boardlog(logged_args), {c.board}, steps);
    ASSERT_FALSE(logged.status.timed_out) << logged.out;
    EXPECT_EQ(logged.out, alone.out);
    ASSERT_NE(logged.out.find(link.string()), std::string::npos) << "the name is echoed";

    station::Csv csv = station::read_csv(log);
    ASSERT_EQ(csv.rows.size(), 3U) << logged.out << logged.err;
    for (size_t board = 1; board <= 2; board++) {
        SCOPED_TRACE("board " + std::to_string(board));
        const std::vector<std::string> &row = csv.rows[board];
        ASSERT_EQ(row.size(), station::FIELDS);
        EXPECT_EQ(row[3], shown_in_the_log(link.string()));
        EXPECT_EQ(row[4], std::to_string(board));
        EXPECT_EQ(row[5], c.result);
        EXPECT_EQ(row[6], c.detail);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostilePort,
    testing::Values(
        HostileCase{"mcp2200_pass_line_in_the_name", station::mcp2200(),
                    "a bps...\n Self test PASSED!!! x", loopback_without_jumper(), "FAIL", "0"},
        HostileCase{"ft2232_pass_line_in_the_name", station::ft2232(),
                    "a bps...\n Self test PASSED!!! RX, TX and POWER LEDs should be ON",
                    loopback_without_jumper(), "FAIL", "0"},
        HostileCase{"tiltcheck_open_error_in_the_name", station::tiltcheck(),
                    "x Error opening serial port", station::good_adapter(), "PASS", "0X1D"},
        HostileCase{"mcp2200_open_error_in_the_name", station::mcp2200(),
                    "x Error opening serial port", station::good_loopback(), "PASS", "echo"},
        HostileCase{"tiltcheck_verdict_in_the_name", station::tiltcheck(),
                    "q bps...\n Got reply:  0X1D \n Self test status with MMA7455L breakout "
                    "board: **** PASS! *****",
                    [] {
                        station::BoardSetup setup = station::good_adapter();
                        setup.adapter_options.chip_present = false;
                        return setup;
                    }(),
                    "FAIL", "0XFFFFFFFF"}),
    [](const testing::TestParamInfo<HostileCase> &info) { return info.param.name; });

} // namespace
