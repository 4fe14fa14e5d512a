// boardlog run as a station runs it, against simulated boards: the
// operator's transcript with and without it, the records, the log that
// cannot be opened or written, two boardlogs on one log. Natively, and the
// Windows build under Wine (E2E_LAUNCHER=wine).
#include "station.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using station::Step;

namespace {

using station::ESC;
using station::FIRST_PROMPT;
using station::NEXT_BOARD;
using station::PAUSE;

// One record as the test expects it: board number, result, detail.
struct Expected {
    int board;
    std::string result;
    std::string detail;
};

struct RunCase {
    std::string name;
    station::Tester tester;
    std::vector<station::BoardSetup> boards;
    std::vector<Step> steps;
    int status; // as a shell sees it
    std::vector<Expected> records;
};

// GoogleTest finds this by argument-dependent lookup and shows it for a failing case instead of
// the raw bytes of the struct.
void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.tester.deliverable << ": " << c.name;
}

std::string case_name(const testing::TestParamInfo<RunCase> &info) {
    std::string name = info.param.tester.deliverable + "_" + info.param.name;
    for (char &c : name) {
        // GoogleTest takes only letters, digits and underscores in a test name, so
        // loopcheck-mcp2200 becomes loopcheck_mcp2200. The cast matters because isalnum is
        // undefined for a negative char other than EOF.
        c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// A good board with one fault.
station::BoardSetup adapter_with(const std::function<void(boardsim::AdapterOptions &)> &fault) {
    station::BoardSetup setup = station::good_adapter();
    fault(setup.adapter_options);
    return setup;
}

station::BoardSetup loopback_with(const std::function<void(boardsim::LoopbackOptions &)> &fault) {
    station::BoardSetup setup = station::good_loopback();
    fault(setup.loopback_options);
    return setup;
}

std::vector<RunCase> run_cases() {
    std::vector<RunCase> cases;
    // Each plug comes after the next-board prompt and before the key, so the swap happens while
    // the tester waits and the new board meets the next cycle. tiltcheck pauses after its first
    // verdict only, hence the single wait for PAUSE. Unplugging before board 4 ends the program
    // with 255, and the lost port still gets a record, as an ERROR and not a FAIL.
    cases.push_back(
        {"good_failing_unplugged",
         station::tiltcheck(),
         {station::good_adapter(),
          adapter_with([](boardsim::AdapterOptions &o) { o.chip_present = false; }),
          adapter_with([](boardsim::AdapterOptions &o) { o.who_am_i = 0x1C; })},
         {station::wait(FIRST_PROMPT), station::keys(" "), station::wait(PAUSE), station::keys(" "),
          station::wait(NEXT_BOARD, 1), station::plug(1), station::keys(" "),
          station::wait(NEXT_BOARD, 2), station::plug(2), station::keys(" "),
          station::wait(NEXT_BOARD, 3), station::unplug(), station::keys(" ")},
         255,
         {{1, "PASS", "0X1D"},
          {2, "FAIL", "0XFFFFFFFF"},
          {3, "FAIL", "0X1C"},
          {4, "ERROR", "port lost"}}});
    // Nothing is plugged between the cycles, so the same simulated board is recorded as 1 and 2:
    // the number counts cycles. Esc at the next-board prompt gives status 0, while Esc at the
    // first prompt, in the next case, gives 255.
    cases.push_back({"two_good_then_esc",
                     station::tiltcheck(),
                     {station::good_adapter()},
                     {station::wait(FIRST_PROMPT), station::keys(" "), station::wait(PAUSE),
                      station::keys(" "), station::wait(NEXT_BOARD, 1), station::keys(" "),
                      station::wait(NEXT_BOARD, 2), station::keys(ESC)},
                     0,
                     {{1, "PASS", "0X1D"}, {2, "PASS", "0X1D"}}});
    // Words that a Windows command line must quote, shown by the tester as
    // given; a tester stopped at its first prompt tests no board.
    station::Tester quoted_speed = station::tiltcheck();
    // The blank, the inner quotes and the closing backslash each need care when arguments are
    // joined into one command line. Esc at the first prompt then leaves a log with its header
    // alone.
    quoted_speed.more_args = {"-s", "96 00 \"fast\" \\"};
    cases.push_back({"quoted_speed_text",
                     quoted_speed,
                     {station::good_adapter()},
                     {station::wait(FIRST_PROMPT), station::keys(ESC)},
                     255,
                     {}});
    // Both loopcheck variants run the same script. Their traffic goes on until a key is pressed,
    // so each tested board takes two keys and has its own wait for PAUSE, unlike tiltcheck.
    for (const station::Tester &tester : {station::mcp2200(), station::ft2232()}) {
        cases.push_back({"failing_good_bad_line_unplugged",
                         tester,
                         {loopback_with([](boardsim::LoopbackOptions &o) { o.jumper = false; }),
                          station::good_loopback(),
                          loopback_with([](boardsim::LoopbackOptions &o) { o.t_becomes = 0x74; })},
                         {station::wait(FIRST_PROMPT), station::keys(" "), station::wait(PAUSE, 1),
                          station::keys(" "), station::wait(NEXT_BOARD, 1), station::plug(1),
                          station::keys(" "), station::wait(PAUSE, 2), station::keys(" "),
                          station::wait(NEXT_BOARD, 2), station::plug(2), station::keys(" "),
                          station::wait(PAUSE, 3), station::keys(" "), station::wait(NEXT_BOARD, 3),
                          station::unplug(), station::keys(" ")},
                         255,
                         // No echo yet in this run: the byte shown is the
                         // tester's buffer as it started, 0.
                         {{1, "FAIL", "0"},
                          {2, "PASS", "echo"},
                          {3, "FAIL", "74"},
                          {4, "ERROR", "port lost"}}});
        // The end of the keys reaches the tester, which reads it as Esc.
        cases.push_back({"end_of_input",
                         tester,
                         {station::good_loopback()},
                         {station::wait(FIRST_PROMPT), station::keys(" "), station::wait(PAUSE),
                          station::keys(" "), station::wait(NEXT_BOARD), station::end_of_input()},
                         255,
                         {{1, "PASS", "echo"}}});
    }
    return cases;
}

class Run : public testing::TestWithParam<RunCase> {};

// Plays the same boards and steps twice, once with the tester alone and once under boardlog, and
// compares the two transcripts before it looks at the log. Both runs use one Station, since the
// port name is echoed in the transcript and has to be the same.
TEST_P(Run, TranscriptUnchangedAndOneRecordPerBoard) {
    const RunCase &c = GetParam();
    station::Station station;
    station::Outcome bare = station.play(station.bare(c.tester), c.boards, c.steps);
    ASSERT_FALSE(bare.status.timed_out) << bare.out;

    const station::fs::path log = station.scratch() / "station.csv";
    station::Outcome logged = station.play(station.logged(c.tester, log), c.boards, c.steps);
    ASSERT_FALSE(logged.status.timed_out) << logged.out;

    // Byte for byte, line ends included.
    EXPECT_EQ(logged.out, bare.out);
    ASSERT_TRUE(logged.status.exited) << "signal " << logged.status.signal;
    // boardlog has to hand on the tester's own exit status, 255 included.
    EXPECT_EQ(logged.status.code, c.status);
    EXPECT_EQ(bare.status.code, c.status) << "signal " << bare.status.signal;

    station::Csv csv = station::read_csv(log);
    EXPECT_TRUE(csv.crlf_everywhere);
    // One row more than the records, for the header. It has to be an ASSERT, because the loop
    // below indexes the rows by the expected records.
    ASSERT_EQ(csv.rows.size(), c.records.size() + 1) << logged.err;
    EXPECT_EQ(csv.rows[0], station::header_fields());
    // Zeroed, and filled to one byte less than its size, so the name is terminated even if
    // gethostname cuts it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::regex iso_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
    int passed = 0;
    int errors = 0;
    for (size_t i = 0; i < c.records.size(); i++) {
        const std::vector<std::string> &row = csv.rows[i + 1];
        const Expected &expected = c.records[i];
        SCOPED_TRACE("record " + std::to_string(i + 1));
        ASSERT_EQ(row.size(), station::FIELDS);
        EXPECT_TRUE(std::regex_match(row[0], iso_time)) << row[0];
        // Case is ignored because host names are not case-sensitive, and Windows may report its
        // own in capitals.
        EXPECT_TRUE(strcasecmp(row[1].c_str(), host) == 0) << row[1] << " vs " << host;
        EXPECT_EQ(row[2], c.tester.deliverable);
        EXPECT_EQ(row[3], station.port());
        EXPECT_EQ(row[4], std::to_string(expected.board));
        EXPECT_EQ(row[5], expected.result);
        EXPECT_EQ(row[6], expected.detail);
        long duration = std::stol(row[7]);
        // The cycle lies inside the run, so the run's wall time is an upper bound that needs no
        // guess about the machine's speed.
        EXPECT_GE(duration, 0);
        EXPECT_LE(duration, logged.wall_time.count());
        // Neither given: empty, as a board that is not on USB has no identity.
        for (size_t column = 8; column < station::FIELDS; column++) {
            EXPECT_EQ(row[column], "") << station::header_fields()[column];
        }
        passed += expected.result == "PASS";
        errors += expected.result == "ERROR";
    }
    // What is neither PASS nor ERROR is a FAIL: the first tiltcheck case has 4 records, 1 passed
    // and 1 error, which leaves 2 failed.
    const int failed = static_cast<int>(c.records.size()) - passed - errors;
    // The tally is all boardlog says of its own; its lines end as the
    // platform's text mode ends them.
    EXPECT_EQ(station.launcher().normalise(logged.err),
              station::tally(passed, failed, errors) + "\n");
}

// case_name puts the tester in front of the case's name, because the two loopcheck variants have
// cases of the same name and test names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Boards, Run, testing::ValuesIn(run_cases()), case_name);

// One board whose cycle ends in a fixed word, or takes its time.
struct DetailCase {
    std::string name;
    station::Tester tester;
    std::vector<station::BoardSetup> boards; // none: no port at all
    // Sent in one go after the first prompt, so it has to hold a key for each prompt the run
    // reaches from there.
    std::string keys;
    int status;
    std::string result;
    std::string detail;
    long min_duration_ms = 0;
};

void PrintTo(const DetailCase &c, std::ostream *os) {
    *os << c.tester.deliverable << ": " << c.name;
}

std::vector<DetailCase> detail_cases() {
    // The three faults stop the cycle at successive stages: the switch to binary mode, the switch
    // to SPI and the register read.
    auto silent = adapter_with([](boardsim::AdapterOptions &o) { o.silent = true; });
    auto bad_spi = adapter_with([](boardsim::AdapterOptions &o) { o.spi_reply = "SPI2"; });
    auto no_reply = adapter_with([](boardsim::AdapterOptions &o) { o.transfer_reply_limit = 0; });
    // 16 answer bytes come before the verdict: BBIO1, SPI1, four acks, and
    // the transfer's ack and two bytes. At 10 ms apart the slowest reply,
    // BBIO1, is whole 100 ms before its read's total time-out: a busy
    // machine may hold the adapter back that long without failing the board.
    auto slow = adapter_with([](boardsim::AdapterOptions &o) { o.gap_ms = 10; });
    // One key starts the cycle, one answers the pause after the verdict, and Esc ends the run at
    // the next-board prompt with status 0. The cases with a single key end on their own with 255.
    const std::string first_cycle_then_esc = std::string("  ") + ESC;
    // chip_silent is an ERROR and not a FAIL, since "no reply" is among the details that
    // outcome_of puts down to the station. slow_adapter has to last at least 16 * 10 = 160 ms,
    // which shows that the duration covers the adapter's replies.
    return {
        {"adapter_silent", station::tiltcheck(), {silent}, " ", 255, "ERROR", "no binary mode"},
        {"adapter_refuses_spi", station::tiltcheck(), {bad_spi}, " ", 255, "ERROR", "no SPI mode"},
        {"chip_silent",
         station::tiltcheck(),
         {no_reply},
         first_cycle_then_esc,
         0,
         "ERROR",
         "no reply"},
        {"no_adapter", station::tiltcheck(), {}, " ", 255, "ERROR", "no port"},
        {"no_board", station::mcp2200(), {}, " ", 255, "ERROR", "no port"},
        {"slow_adapter",
         station::tiltcheck(),
         {slow},
         first_cycle_then_esc,
         0,
         "PASS",
         "0X1D",
         16 * 10},
    };
}

class Detail : public testing::TestWithParam<DetailCase> {};

TEST_P(Detail, RecordedWithItsWord) {
    const DetailCase &c = GetParam();
    station::Station station;
    const station::fs::path log = station.scratch() / "station.csv";
    station::Outcome logged = station.play(station.logged(c.tester, log), c.boards,
                                           {station::wait(FIRST_PROMPT), station::keys(c.keys)});
    ASSERT_FALSE(logged.status.timed_out) << logged.out;
    ASSERT_TRUE(logged.status.exited);
    EXPECT_EQ(logged.status.code, c.status);
    station::Csv csv = station::read_csv(log);
    // The header and one record: a cycle that ends the program early is still written, and only
    // once.
    ASSERT_EQ(csv.rows.size(), 2U) << logged.out << logged.err;
    const std::vector<std::string> &row = csv.rows[1];
    ASSERT_EQ(row.size(), station::FIELDS);
    EXPECT_EQ(row[4], "1");
    EXPECT_EQ(row[5], c.result);
    EXPECT_EQ(row[6], c.detail);
    EXPECT_GE(std::stol(row[7]), c.min_duration_ms);
    EXPECT_LE(std::stol(row[7]), logged.wall_time.count());
}

INSTANTIATE_TEST_SUITE_P(Words, Detail, testing::ValuesIn(detail_cases()),
                         [](const testing::TestParamInfo<DetailCase> &info) {
                             return info.param.name;
                         });

// Refused before the tester starts: nothing reaches the board or the
// screen, exit status 2, and a message that says why.
struct RefusalCase {
    std::string name;
    std::string log;     // relative to the scratch folder; "." is the folder
    bool with_program;   // a tester on the command line at all
    std::string program; // "" for the real tester
    std::string message;
    std::vector<std::string> wrapper = {}; // words in front of the tester
};

void PrintTo(const RefusalCase &c, std::ostream *os) {
    *os << c.name;
}

class Refusal : public testing::TestWithParam<RefusalCase> {};

// A good board is connected and a key is ready, so a tester started by mistake would have
// something to print and to send; that gives the checks for empty output and no received bytes
// their meaning.
TEST_P(Refusal, ExitTwoWithoutStartingTheTester) {
    const RefusalCase &c = GetParam();
    station::Station station;
    const station::fs::path log = station.scratch() / c.log;
    std::vector<std::string> args = {"-o", station.program_path(log)};
    // The wrapper's words go between boardlog's options and the tester, so the nice case reads -o,
    // the log, nice, -n, 5, the tester, -p and the port.
    if (c.with_program) {
        args.insert(args.end(), c.wrapper.begin(), c.wrapper.end());
        args.push_back(c.program.empty()
                           ? station.launcher().program_name(station::tiltcheck().deliverable)
                           : station.program_path(station.scratch() / c.program));
        args.push_back("-p");
        args.push_back(station.port());
    }
    station::Outcome outcome =
        station.play(station.boardlog(args), {station::good_adapter()}, {station::keys(" ")});
    ASSERT_TRUE(outcome.status.exited);
    EXPECT_EQ(outcome.status.code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_TRUE(station.boards()[0]->received_bytes().empty());
    if (c.log != ".") {
        EXPECT_FALSE(station::fs::exists(log)) << "a log was left behind";
    }
}

// Each message is searched for as a part of standard error, so a row holds only words that do not
// depend on the machine. The env row uses a full path and an assignment, and the message must
// still name plain env.
INSTANTIATE_TEST_SUITE_P(
    BadSetUp, Refusal,
    testing::Values(RefusalCase{"log_is_a_folder", ".", true, "", "for appending: it is a folder"},
                    RefusalCase{"log_folder_missing", "missing/station.csv", true, "",
                                "for appending: the folder "},
                    RefusalCase{"no_program", "station.csv", false, "", "no program to run"},
                    RefusalCase{"program_missing", "station.csv", true, "no-such-tester",
                                "cannot start "},
                    // A program that runs the tester hides it from the records.
                    RefusalCase{"nice_in_front",
                                "station.csv",
                                true,
                                "",
                                "put nice in front of boardlog instead",
                                {"nice", "-n", "5"}},
                    RefusalCase{"env_in_front",
                                "station.csv",
                                true,
                                "",
                                "put env in front of boardlog instead",
                                {"/usr/bin/env", "A=B"}},
                    RefusalCase{"stdbuf_in_front",
                                "station.csv",
                                true,
                                "",
                                "put stdbuf in front of boardlog instead",
                                {"stdbuf", "-o0"}},
                    RefusalCase{"taskset_in_front",
                                "station.csv",
                                true,
                                "",
                                "put taskset in front of boardlog instead",
                                {"taskset", "1"}}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

TEST(CommandLine, VersionAndHelp) {
    station::Station station;
    for (const std::string word : {"--version", "--help"}) {
        SCOPED_TRACE(word);
        station::Outcome outcome = station.play(station.boardlog({word}), {}, {});
        ASSERT_TRUE(outcome.status.exited);
        EXPECT_EQ(outcome.status.code, 0);
        EXPECT_EQ(outcome.err, "");
        const std::string out = testsupport::normalise_line_ends(outcome.out);
        if (word == "--version") {
            // BOARDCHECK_VERSION has to be a string literal, since it is joined to its neighbours
            // at compile time.
            EXPECT_EQ(out, "boardlog " BOARDCHECK_VERSION "\n");
        } else {
            // rfind with position 0 can only match at the start, so this tests for a prefix.
            EXPECT_EQ(out.rfind("usage: boardlog ", 0), 0U) << out;
        }
    }
}

// The scratch folder's path is known only at run time, so this message cannot stand in the table
// above. The suite names do not clash, as the table's tests are registered under BadSetUp/Refusal.
TEST(Refusal, MissingFolderIsNamed) {
    station::Station station;
    const station::fs::path log = station.scratch() / "missing" / "station.csv";
    station::Outcome outcome = station.play(station.logged(station::tiltcheck(), log),
                                            {station::good_adapter()}, {station::keys(" ")});
    EXPECT_EQ(outcome.status.code, 2);
    EXPECT_NE(
        outcome.err.find(station.program_path(station.scratch() / "missing") + " does not exist"),
        std::string::npos)
        << outcome.err;
}

// As a station types it: the tester by its bare name, found on the PATH
// (Linux) or beside boardlog.exe, where the zip puts both (Windows).
TEST(ByName, TesterFoundAsTheSystemWouldFindIt) {
    station::Station station;
    const station::fs::path log = station.scratch() / "station.csv";
    const std::vector<std::string> args = {"-o", station.program_path(log), "tiltcheck", "-p",
                                           station.port()};
    std::vector<std::string> command = station.boardlog(args);
    // The PATH is set by an env in front of boardlog, not in front of the tester, which would be
    // refused as in the cases above. Under Wine nothing is added, as the tester lies beside
    // boardlog.exe.
    if (!station.under_wine()) {
        const char *path = getenv("PATH");
        const std::string bin =
            station::fs::path(station.launcher().program_name("tiltcheck")).parent_path();
        // The tester's own folder comes first, so another tiltcheck on the PATH is not taken
        // instead. getenv gives null for an unset PATH, which must not be joined to a string and
        // so counts as empty.
        command.insert(command.begin(),
                       {"/usr/bin/env", "PATH=" + bin + ":" + (path != nullptr ? path : "")});
    }
    station::Outcome outcome =
        station.play(command, {station::good_adapter()},
                     {station::wait(FIRST_PROMPT), station::keys(std::string("  ") + ESC)});
    ASSERT_TRUE(outcome.status.exited);
    EXPECT_EQ(outcome.status.code, 0) << outcome.err;
    station::Csv csv = station::read_csv(log);
    ASSERT_EQ(csv.rows.size(), 2U);
    EXPECT_EQ(csv.rows[1][2], "tiltcheck");
    EXPECT_EQ(csv.rows[1][5], "PASS");
}

size_t count(const std::string &text, const std::string &part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        found++;
    }
    return found;
}

// /dev/full opens like a file but fails each write for lack of space, so the failure comes only
// when boardlog writes. Three keys and Esc make two boards: start, pause, next board, Esc. The
// message appears once for the two lost records, the closing line counts both, and the status is
// still 0.
TEST(FullDisk, ReportedOnceAndTheRunGoesOn) {
    station::Station station;
    const std::string two_boards = std::string("   ") + ESC;
    station::Outcome outcome =
        station.play(station.logged(station::tiltcheck(), "/dev/full"), {station::good_adapter()},
                     {station::wait(FIRST_PROMPT), station::keys(two_boards)});
    ASSERT_TRUE(outcome.status.exited);
    EXPECT_EQ(outcome.status.code, 0) << outcome.err;
    EXPECT_EQ(count(outcome.out, station::tiltcheck().pass_text), 2U) << outcome.out;
    EXPECT_EQ(count(outcome.err, "cannot write to the log"), 1U) << outcome.err;
    EXPECT_NE(outcome.err.find("2 boards tested, 2 passed, 0 failed, 0 station errors (2 not in "),
              std::string::npos)
        << outcome.err;
}

// Two stations share one log, at the same time and then one after the
// other: one header, every record whole, nothing lost.
TEST(SharedLog, SecondBoardlogAppends) {
    // Two Stations, so that each run has a port and a board of its own; only the log is shared, in
    // the first one's scratch folder.
    station::Station first, second;
    const station::fs::path log = first.scratch() / "line.csv";
    // tiltcheck: start, first-cycle pause, next board, Esc; loopcheck ends
    // each board's traffic with a key of its own.
    const std::vector<Step> two_boards = {station::wait(FIRST_PROMPT),
                                          station::keys(std::string("   ") + ESC)};
    // Four keys and Esc: start, end of traffic, next board, end of traffic, Esc.
    const std::vector<Step> two_loopback_boards = {station::wait(FIRST_PROMPT),
                                                   station::keys(std::string("    ") + ESC)};
    station::Outcome first_run, second_run;
    // second_run is written by this thread, so it may be read only after the join below.
    std::thread other([&] {
        second_run = second.play(second.logged(station::mcp2200(), log), {station::good_loopback()},
                                 two_loopback_boards);
    });
    first_run =
        first.play(first.logged(station::tiltcheck(), log), {station::good_adapter()}, two_boards);
    other.join();
    // Esc at the next-board prompt ends tiltcheck with 0 and loopcheck with 255, so both are the
    // expected ends here.
    EXPECT_EQ(first_run.status.code, 0) << first_run.err;
    EXPECT_EQ(second_run.status.code, 255) << second_run.err;

    // Starts when the other two are done, so it meets a log that is already filled and must add
    // its records without a second header.
    station::Outcome third =
        first.play(first.logged(station::tiltcheck(), log), {station::good_adapter()}, two_boards);
    EXPECT_EQ(third.status.code, 0);

    station::Csv csv = station::read_csv(log);
    EXPECT_TRUE(csv.crlf_everywhere);
    // One header and two records from each of the three runs: 1 + 3 * 2 = 7.
    ASSERT_EQ(csv.rows.size(), 7U);
    EXPECT_EQ(csv.rows[0][0], "time");
    // The order in which the simultaneous runs write is not fixed, so the records are counted by
    // program: two runs of tiltcheck give 4, the one of loopcheck gives 2.
    std::map<std::string, int> boards_per_program;
    for (size_t i = 1; i < csv.rows.size(); i++) {
        ASSERT_EQ(csv.rows[i].size(), station::FIELDS);
        EXPECT_EQ(csv.rows[i][5], "PASS");
        boards_per_program[csv.rows[i][2]]++;
    }
    EXPECT_EQ(boards_per_program["tiltcheck"], 4);
    EXPECT_EQ(boards_per_program["loopcheck-mcp2200"], 2);
}

} // namespace
