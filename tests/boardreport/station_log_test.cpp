// boardreport on logs that boardlog wrote at a simulated station: an
// FT2232 run with a board without its jumper, a good one, one that echoes
// the wrong byte, and the port gone for the fourth cycle; a tiltcheck run
// with scanned serials, one scanned twice.
#include "station.h"

#include <gtest/gtest.h>

namespace {

const char FIRST_PROMPT[] = " Press Esc to exit, any other key to start the self-test ";
const char PAUSE[] = " Press any key to continue...";
const char NEXT_BOARD[] = " Or hit ESC key to stop and end the test.";

station::BoardSetup loopback_with(const std::function<void(boardsim::LoopbackOptions &)> &fault) {
    station::BoardSetup setup = station::good_loopback();
    fault(setup.loopback_options);
    return setup;
}

TEST(StationLog, ReportOfARunThatBoardlogRecorded) {
    station::Station station;
    const station::fs::path log = station.scratch() / "station.csv";
    const station::Outcome run = station.play(
        station.logged(station::ft2232(), log, {"-l", "WO-7"}),
        {loopback_with([](boardsim::LoopbackOptions &o) { o.jumper = false; }),
         station::good_loopback(),
         loopback_with([](boardsim::LoopbackOptions &o) { o.t_becomes = 0x74; })},
        {station::wait(FIRST_PROMPT), station::keys(" "), station::wait(PAUSE, 1),
         station::keys(" "), station::wait(NEXT_BOARD, 1), station::plug(1), station::keys(" "),
         station::wait(PAUSE, 2), station::keys(" "), station::wait(NEXT_BOARD, 2),
         station::plug(2), station::keys(" "), station::wait(PAUSE, 3), station::keys(" "),
         station::wait(NEXT_BOARD, 3), station::unplug(), station::keys(" ")});
    ASSERT_FALSE(run.status.timed_out) << run.out;

    testsupport::ChildProcess report({BOARDREPORT_PROGRAM, "--lot", "WO-7", log.string()});
    report.close_stdin();
    const testsupport::ExitStatus status = report.finish(station::LIMIT);
    ASSERT_TRUE(status.exited && status.code == 0) << report.err();
    EXPECT_EQ(report.err(), "");
    const std::string out = report.out();
    // FAIL 0 (no jumper), PASS, FAIL 74, ERROR port lost: 3 judged cycles
    // and a station error beside them, a pass rate of 1 in 3; no serial
    // numbers on a pty, so no boards and no first pass.
    for (const char *part :
         {"boardreport: 1 log, 4 records from ",
          "\nloopcheck-ft2232       3     1     2      1       -           -      -      33.3%     "
          "   "
          "-         -",
          "\nFailures by detail (FAIL: 2)\n",
          "\nloopcheck-ft2232  0           1  50.0%       50.0%\n",
          "\nloopcheck-ft2232  74          1  50.0%      100.0%\n",
          "\nStation errors by kind (ERROR: 1)\n", "\nport lost      1  100.0%\n"}) {
        EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    }
}

// A tiltcheck station that scans serials: three cycles, the third
// scanned with the second's label again at once. The report counts two
// boards, one retest-free, and warns of the double scan.
TEST(StationLog, ScannedTiltcheckBoardsAndADoubleScan) {
    station::Station station;
    const station::fs::path log = station.scratch() / "station.csv";
    const char ASKED[] = "boardlog: board serial: ";
    std::vector<station::Step> steps = {station::wait(ASKED), station::keys("T-1\n"),
                                        station::wait(PAUSE), station::keys(" ")};
    for (int board = 2; board <= 3; board++) {
        steps.push_back(station::wait(NEXT_BOARD, board - 1));
        steps.push_back(station::wait(ASKED, board));
        steps.push_back(station::keys("T-2\n"));
    }
    steps.push_back(station::wait(NEXT_BOARD, 3));
    steps.push_back(station::wait(ASKED, 4));
    steps.push_back(station::keys("\x1b"));
    std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    for (const std::string &word : station.logged(station::tiltcheck(), log, {"--ask-serial"})) {
        command.push_back(word);
    }
    const station::Outcome run = station.play(command, {station::good_adapter()}, steps);
    ASSERT_FALSE(run.status.timed_out) << run.out;
    ASSERT_EQ(station::read_csv(log).rows.size(), 4u) << run.out;

    testsupport::ChildProcess report({BOARDREPORT_PROGRAM, log.string()});
    report.close_stdin();
    const testsupport::ExitStatus status = report.finish(station::LIMIT);
    ASSERT_TRUE(status.exited && status.code == 0) << report.err();
    EXPECT_NE(report.err().find("boardreport: warning: serial T-2 scanned twice in a row at "),
              std::string::npos)
        << report.err();
    EXPECT_NE(report.err().find("a double scan, not a retest"), std::string::npos);
    // tested 3, 3 PASS, no ERROR; 2 boards, both first passed; no retests.
    EXPECT_NE(report.out().find(
                  "\ntiltcheck       3     3     0      0       2      100.0%  100.0%     100.0%"
                  "        0  "),
              std::string::npos)
        << report.out();
}

} // namespace
