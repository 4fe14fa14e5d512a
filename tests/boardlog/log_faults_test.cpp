// A log that cannot take a write, and a log that another station shares:
// a FIFO whose reader stops, a sync that hangs (the log faults shim,
// log_faults_shim.cpp, preloaded into boardlog), and a short write while
// another station appends. The operator's screen, keys and signals never
// wait for the log; the tally names the boards that are not in it; a
// take-back never cuts away another station's record. Linux only: the
// faults are made on the Linux side.
#include "faults_support.h"
#include "station.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using station::Step;

namespace {

using station::ESC;
using station::FIRST_PROMPT;
using station::NEXT_BOARD;

const char HEADER[] = "time,host,program,port,board,result,detail,duration_ms,usb_id,usb_serial,"
                      "usb_manufacturer,usb_product,usb_path,lot,operator,board_serial\r\n";

using station::boards_then_esc;
using station::file_text;
using station::write_file;

// The command run with the log faults shim preloaded and its variables set.
std::vector<std::string> with_shim(const std::vector<std::string> &command,
                                   const std::vector<std::string> &variables) {
    // A sanitized build's runtime then comes second in the libraries.
    const char *asan_options = getenv("ASAN_OPTIONS");
    std::vector<std::string> shimmed = {
        "/usr/bin/env", std::string("LD_PRELOAD=") + LOG_FAULTS_SHIM,
        "ASAN_OPTIONS=" + std::string(asan_options != nullptr ? asan_options : "") +
            ":verify_asan_link_order=0"};
    shimmed.insert(shimmed.end(), variables.begin(), variables.end());
    shimmed.insert(shimmed.end(), command.begin(), command.end());
    return shimmed;
}

// The boards that the tally names as not in the log: "board 5",
// "boards 1, 2", "boards 3-6, 9".
std::set<int> named_boards(const std::string &tally) {
    std::set<int> boards;
    std::smatch found;
    if (!std::regex_search(tally, found, std::regex(R"(: boards? ([0-9, -]+)\))"))) {
        return boards;
    }
    std::stringstream list(found[1].str());
    std::string item;
    while (std::getline(list, item, ',')) {
        const size_t dash = item.find('-');
        const int first = std::stoi(item);
        const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
        for (int board = first; board <= last; board++) {
            boards.insert(board);
        }
    }
    return boards;
}

size_t count(const std::string &text, const std::string &part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        found++;
    }
    return found;
}

// A FIFO whose reader has stopped reading, under a tester that prints
// cycle after cycle: every cycle reaches the screen, SIGTERM ends boardlog
// at once after its bounded wait, and the tally names exactly the boards
// whose records never went into the FIFO (the queue's overflow among them).
TEST(BlockedLog, FifoThatIsNotReadHoldsUpNeitherScreenNorSignals) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "a FIFO is made on the Linux side";
    }
    const station::fs::path fifo = station.scratch() / "log.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader is there (boardlog refuses a FIFO without one) and never
    // reads while boardlog runs.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int cycles = 2000;
    // A loopback tester's opening line and pass line, cycle after cycle,
    // with its port as the second argument (-d PORT COUNT).
    const station::fs::path tester = station.scratch() / "loopcheck-burst";
    write_file(tester, R"(#!/bin/sh
i=1
while [ $i -le "$3" ]; do
  printf ' Opening %s at 115200bps...\n%s\n' "$2" \
    ' Self test PASSED!!! RX (D1) and TX (D2) LEDs should be ON'
  i=$((i + 1))
done
echo ' all cycles printed'
exec sleep 300
)");
    station::fs::permissions(tester, station::fs::perms::owner_all);

    testsupport::ChildProcess boardlog(station.boardlog({"-o", fifo.string(), tester.string(), "-d",
                                                         "/dev/ttyBURST", std::to_string(cycles)}),
                                       station.launcher().environment());
    ASSERT_TRUE(boardlog.wait_for_output(" all cycles printed", station::LIMIT))
        << "the screen stopped at " << count(boardlog.out(), "PASSED") << " cycles";
    EXPECT_EQ(count(boardlog.out(), "PASSED"), static_cast<size_t>(cycles));
    const auto terminated = std::chrono::steady_clock::now();
    kill(boardlog.pid(), SIGTERM);
    const testsupport::ExitStatus status = boardlog.finish(station::LIMIT);
    const auto took = std::chrono::steady_clock::now() - terminated;
    ASSERT_FALSE(status.timed_out) << "SIGTERM did not end boardlog\n" << boardlog.err();
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, SIGTERM);
    // The wait for the log is 2 s; the rest is slack for a busy machine.
    EXPECT_LT(took, 15s);

    const std::string err = boardlog.err();
    EXPECT_EQ(count(err, "cannot write to the log"), 1U) << err;
    const std::string tally = "2000 boards tested, 2000 passed, 0 failed, 0 station errors (";
    ASSERT_NE(err.find(tally), std::string::npos) << err;
    const std::set<int> named = named_boards(err);

    // What went into the FIFO: whole records, none of them named.
    std::string taken;
    char buffer[65536];
    for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) {
        taken.append(buffer, static_cast<size_t>(got));
    }
    close(reader);
    const station::fs::path copy = station.scratch() / "taken.csv";
    write_file(copy, taken);
    const station::Csv csv = station::read_csv(copy);
    EXPECT_TRUE(csv.crlf_everywhere);
    std::set<int> written;
    for (const std::vector<std::string> &row : csv.rows) {
        ASSERT_EQ(row.size(), station::FIELDS);
        written.insert(std::stoi(row[4]));
    }
    EXPECT_FALSE(written.empty());
    EXPECT_NE(err.find("(" + std::to_string(named.size()) + " not in " + fifo.string() + ": "),
              std::string::npos)
        << err;
    for (int board = 1; board <= cycles; board++) {
        EXPECT_NE(written.count(board), named.count(board)) << "board " << board;
    }
}

// fsync on the log never returns, as on a hung mount: every cycle goes on
// at the operator's pace, and boardlog ends after its bounded wait, naming
// the records it could not confirm.
TEST(BlockedLog, SyncThatHangsHoldsUpNoCycleAndNotTheEnd) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "the shim is preloaded on the Linux side";
    }
    const station::fs::path log = station.scratch() / "station.csv";
    write_file(log, HEADER);
    const std::vector<std::string> command = with_shim(
        station.logged(station::tiltcheck(), log), {"BOARDLOG_SHIM_FSYNC_PATH=" + log.string()});
    const int boards = 5;
    station::Outcome outcome =
        station.play(command, {station::good_adapter()}, boards_then_esc(boards));
    ASSERT_FALSE(outcome.status.timed_out) << "boardlog waited for the log\n" << outcome.err;
    EXPECT_TRUE(outcome.status.exited);
    EXPECT_EQ(outcome.status.code, 0) << outcome.err;
    EXPECT_NE(outcome.err.find(station::tally(boards, 0, 0) + " (5 not in " + log.string() +
                               ": boards 1-5)\n"),
              std::string::npos)
        << outcome.err;
}

// One record goes in part way and the rest fails for want of room, while a
// second station appends its record under the log's lock: the part is
// taken back, the other station's record stays whole, and this run's next
// record lands as a row of its own.
TEST(SharedLog, TakeBackNeverCutsAwayAnotherStationsRecord) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "the shim is preloaded on the Linux side";
    }
    const station::fs::path log = station.scratch() / "line.csv";
    write_file(log, HEADER);
    const std::string other =
        "2026-12-20T09:00:00+01:00,st2,loopcheck-mcp2200,/dev/ttyUSB1,1,PASS,echo,840,,,,,,,,\r\n";
    // A long lot makes this run's record longer than the part and the other
    // record together, as a take-back by size alone would have it.
    const std::string lot(200, 'L');
    const std::vector<std::string> command = with_shim(
        station.logged(station::tiltcheck(), log, {"-l", lot}),
        {"BOARDLOG_SHIM_SPLIT_PATH=" + log.string(), "BOARDLOG_SHIM_OTHER_RECORD=" + other});
    // Board 2 only once board 1's write is over, so that they are two
    // appends, not one.
    const std::vector<Step> steps = {station::wait(FIRST_PROMPT),
                                     station::keys("  "),
                                     station::wait(NEXT_BOARD, 1),
                                     station::wait_error("cannot write to the log"),
                                     station::keys(" "),
                                     station::wait(NEXT_BOARD, 2),
                                     station::keys(ESC)};
    station::Outcome outcome = station.play(command, {station::good_adapter()}, steps);
    EXPECT_EQ(outcome.status.code, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("No space left on device"), std::string::npos) << outcome.err;
    EXPECT_NE(
        outcome.err.find(station::tally(2, 0, 0) + " (1 not in " + log.string() + ": board 1)\n"),
        std::string::npos)
        << outcome.err;

    // The other station appends as soon as it has the lock, on a line of
    // its own.
    ASSERT_TRUE(faults::eventually(
        [&] { return file_text(log).find("\n" + other) != std::string::npos; }, station::LIMIT))
        << "the other station's record is not whole on a line of its own:\n"
        << file_text(log);
    const std::string text = file_text(log);
    const station::Csv csv = station::read_csv(log);
    EXPECT_TRUE(csv.crlf_everywhere) << text;
    ASSERT_EQ(csv.rows.size(), 3U) << text;
    EXPECT_EQ(csv.rows[0], station::header_fields());
    std::set<std::string> boards_by_host;
    for (size_t i = 1; i < csv.rows.size(); i++) {
        ASSERT_EQ(csv.rows[i].size(), station::FIELDS) << text;
        boards_by_host.insert(csv.rows[i][1] + " " + csv.rows[i][4]);
    }
    EXPECT_EQ(boards_by_host.count("st2 1"), 1U) << text;
    EXPECT_EQ(count(text, lot), 1U) << "this run's board 2 alone, no part of board 1\n" << text;
    EXPECT_EQ(text.find(HEADER), 0U);
}

} // namespace
