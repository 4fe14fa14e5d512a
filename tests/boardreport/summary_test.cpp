// The summary's figures against two hand-counted logs (logs/st1.csv and
// logs/st2.csv; the program's tests use them too), through the reader and
// the merge as the program uses them. The counting:
//
// logs/st1.csv:
// Station st1, FT2232 boards, lot L1, local time +01:00 (07:00Z is 08:00).
//
//   #  time      result  detail      ms    serial
//   1  08:00:10  PASS    echo        2000  S1   first test: pass
//   2  08:00:20  FAIL    74          2100  S2   first test: fail
//   3  08:00:30  PASS    echo        2200  S3   first test: pass
//   4  08:00:40  FAIL    0           2300  S4   first test: fail
//   5  08:00:50  ERROR   port lost    100  S5   a station error judges nothing
//   6  08:01:00  PASS    echo        2000  S2   retest
//   7  08:01:10  FAIL    74          2500  S6   first test: fail
//   8  08:01:20  PASS    echo        2400  S5   S5's first judged test: pass
//   9  08:01:30  FAIL    74          2600  S4   retest
//  10  08:01:40  PASS    echo        2100  -    no serial: in yield, not first pass
//      (58 min without a board: the gap of 10 min cuts it out)
//  11  09:00:02  PASS    echo        2000  S7   first test: pass
//  12  09:00:05  ERROR   no verdict  3000  S8   never judged: not a board
//
// tested 12; PASS 6 (1 3 6 8 10 11), FAIL 4 (2 4 7 9), ERROR 2 (5 12)
// yield 6 / (6 + 4) = 60.0%
// boards 7 (S1-S7); first pass S1 S3 S5 S7, first fail S2 S4 S6: 4 / 7 = 57.1%
// retests 2 (6 and 9)
// cycle times of PASS and FAIL, sorted: 2000 2000 2000 2100 2100 2200 2300
//   2400 2500 2600; median: rank ceil(0.5 * 10) = 5 -> 2100 ms; 95%: rank
//   ceil(0.95 * 10) = 10 -> 2600 ms
// in use: 08:00:08 (1's start, 2 s before its end) to 08:01:40 = 92 s, and
//   09:00:00 to 09:00:05 = 5 s: 97 s; 10 judged boards / 97 s = 371.1 per hour
//   (with a gap of 60 min one session, 08:00:08 to 09:00:05 = 3597 s: 10.0)

// logs/st2.csv: station st2, accelerometer boards behind adapter Q1, lot L2, UTC. The
// adapter's serial number names no board: no first pass, no retests.
//
//   1  07:30:00Z  PASS   0X1D            1300
//   2  07:30:05Z  FAIL   0XFFFFFFFF      1400
//   3  07:30:10Z  ERROR  no binary mode    50
//   4  07:30:15Z  FAIL   0XFFFFFFFF      1500
//
// tested 4, PASS 1, FAIL 2, ERROR 1, yield 1 / 3 = 33.3%; median rank
// ceil(1.5) = 2 -> 1400 ms, 95% rank ceil(2.85) = 3 -> 1500 ms; in use
// 07:29:58.7 to 07:30:15 = 16.3 s: 3 / 16.3 s = 662.6 per hour.
//
// Both logs together, failures: loopcheck-ft2232 74: 3 of 6 = 50.0%
// (cumulative 50.0%), tiltcheck 0XFFFFFFFF: 2 = 33.3% (83.3%),
// loopcheck-ft2232 0: 1 = 16.7% (100.0%). Station errors: 3, one of each
// kind (33.3%), in the order of their words. All: PASS 7, FAIL 6, yield
// 7 / 13 = 53.8%; 13 cycle times, median rank 7 -> 2100 ms, 95% rank
// ceil(12.35) = 13 -> 2600 ms; 13 / (97 s + 16.3 s) = 413.1 per hour.
#include "summary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace boardreport;

Summary summarise(const Options &options, const std::vector<std::string> &logs) {
    std::vector<std::unique_ptr<LogReader>> readers;
    for (const std::string &log : logs) {
        readers.push_back(std::make_unique<LogReader>(
            std::make_unique<std::istringstream>(log), "log",
            [](const Problem &problem) { ADD_FAILURE() << problem.what; }));
    }
    MergedLogs merged(std::move(readers));
    SummaryBuilder builder(options);
    while (const Record *record = merged.next()) {
        builder.add(*record);
    }
    return builder.finish();
}

std::string read_log_file(const std::string &name) {
    std::ifstream file(std::string(BOARDREPORT_LOGS_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

const std::string STATION_1 = read_log_file("st1.csv");
const std::string STATION_2 = read_log_file("st2.csv");
const std::string NEW_HEADER = STATION_1.substr(0, STATION_1.find('\n') + 1);

TEST(Summary, HandCountedLogs) {
    ASSERT_EQ(STATION_1.compare(0, 5, "time,"), 0) << "no logs in " << BOARDREPORT_LOGS_DIR;
    const Summary summary = summarise(Options{}, {STATION_1, STATION_2});
    ASSERT_EQ(summary.groups.size(), 2u);
    const GroupFigures &loop = summary.groups[0];
    EXPECT_EQ(loop.program, "loopcheck-ft2232");
    EXPECT_EQ(loop.tested, 12u);
    EXPECT_EQ(loop.passed, 6u);
    EXPECT_EQ(loop.failed, 4u);
    EXPECT_EQ(loop.errors, 2u);
    EXPECT_DOUBLE_EQ(loop.yield(), 0.6);
    EXPECT_EQ(loop.boards, 7u);
    EXPECT_EQ(loop.first_passed, 4u);
    EXPECT_EQ(loop.first_failed, 3u);
    EXPECT_DOUBLE_EQ(loop.first_pass_yield(), 4.0 / 7);
    EXPECT_EQ(loop.retests, 2u);
    EXPECT_EQ(loop.judged_without_serial, 1u);
    EXPECT_EQ(loop.cycle.percentile(50), 2100);
    EXPECT_EQ(loop.cycle.percentile(95), 2600);
    EXPECT_DOUBLE_EQ(loop.in_use_seconds, 97);
    EXPECT_NEAR(loop.boards_per_hour(), 371.134, 0.001);

    const GroupFigures &tilt = summary.groups[1];
    EXPECT_EQ(tilt.program, "tiltcheck");
    EXPECT_EQ(tilt.tested, 4u);
    EXPECT_EQ(tilt.passed, 1u);
    EXPECT_EQ(tilt.failed, 2u);
    EXPECT_EQ(tilt.errors, 1u);
    EXPECT_FALSE(tilt.tracks_boards);
    EXPECT_EQ(tilt.boards, 0u);
    EXPECT_LT(tilt.first_pass_yield(), 0);
    EXPECT_EQ(tilt.cycle.percentile(50), 1400);
    EXPECT_EQ(tilt.cycle.percentile(95), 1500);
    EXPECT_NEAR(tilt.in_use_seconds, 16.3, 1e-9);

    EXPECT_EQ(summary.all.tested, 16u);
    EXPECT_EQ(summary.first_time, "2026-12-21T08:00:10+01:00");
    EXPECT_EQ(summary.last_time, "2026-12-21T09:00:05+01:00");

    ASSERT_EQ(summary.failures.size(), 3u);
    const struct {
        const char *program, *detail;
        uint64_t count;
        double share, cumulative;
    } pareto[] = {{"loopcheck-ft2232", "74", 3, 0.5, 0.5},
                  {"tiltcheck", "0XFFFFFFFF", 2, 2.0 / 6, 5.0 / 6},
                  {"loopcheck-ft2232", "0", 1, 1.0 / 6, 1}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(summary.failures[i].program, pareto[i].program) << i;
        EXPECT_EQ(summary.failures[i].detail, pareto[i].detail) << i;
        EXPECT_EQ(summary.failures[i].count, pareto[i].count) << i;
        EXPECT_DOUBLE_EQ(summary.failures[i].share, pareto[i].share) << i;
        EXPECT_DOUBLE_EQ(summary.failures[i].cumulative, pareto[i].cumulative) << i;
    }
    ASSERT_EQ(summary.station_errors.size(), 3u);
    EXPECT_EQ(summary.station_errors[0].detail, "no binary mode");
    EXPECT_EQ(summary.station_errors[2].detail, "port lost");
    EXPECT_DOUBLE_EQ(summary.station_errors[2].share, 1.0 / 3);

    // Hours on each station's own clock: 07:00 (st2 in UTC), 08:00, 09:00.
    ASSERT_EQ(summary.periods.size(), 3u);
    EXPECT_FALSE(summary.periods_are_days);
    EXPECT_EQ(summary.periods[0].label, "2026-12-21 07:00");
    EXPECT_EQ(summary.periods[0].passed, 1u);
    EXPECT_EQ(summary.periods[0].failed, 2u);
    EXPECT_EQ(summary.periods[1].passed, 5u);
    EXPECT_EQ(summary.periods[1].failed, 4u);
    EXPECT_EQ(summary.periods[2].passed, 1u);
}

TEST(Summary, ALongerGapJoinsTheSessions) {
    Options options;
    options.gap_seconds = 3600;
    const Summary summary = summarise(options, {STATION_1});
    EXPECT_DOUBLE_EQ(summary.groups[0].in_use_seconds, 3597);
    EXPECT_NEAR(summary.groups[0].boards_per_hour(), 10.008, 0.001);
}

// Which records each filter keeps, counted from the logs' tables.
TEST(Summary, FiltersKeepTheirRecords) {
    const struct {
        const char *name;
        void (*set)(Filter &);
        uint64_t kept;
    } cases[] = {
        {"program", [](Filter &f) { f.program = "tiltcheck"; }, 4},
        {"station", [](Filter &f) { f.station = "st1"; }, 12},
        {"lot", [](Filter &f) { f.lot = "L2"; }, 4},
        {"lot nobody has", [](Filter &f) { f.lot = "L9"; }, 0},
        // On the stations' clock: st1's 6 to 12; st2's 07:30 is before.
        {"from, wall clock",
         [](Filter &f) { f.has_from = parse_time_bound("2026-12-21T08:01", f.from); }, 7},
        // Up to 08:00:59 on the stations' clock: st1's 1 to 5 and all of st2.
        {"to a minute, wall clock",
         [](Filter &f) { f.has_to = parse_time_bound("2026-12-21T08:00", f.to); }, 9},
        // An instant: st1's 11 and 12 (08:00Z) and st2's 3 and 4.
        {"from an instant",
         [](Filter &f) { f.has_from = parse_time_bound("2026-12-21T07:30:10Z", f.from); }, 4},
        {"to a day", [](Filter &f) { f.has_to = parse_time_bound("2026-12-21", f.to); }, 16},
        {"to the day before", [](Filter &f) { f.has_to = parse_time_bound("2026-12-20", f.to); },
         0},
    };
    for (const auto &c : cases) {
        Options options;
        c.set(options.filter);
        const Summary summary = summarise(options, {STATION_1, STATION_2});
        EXPECT_EQ(summary.records, c.kept) << c.name;
        EXPECT_EQ(summary.records + summary.filtered_out, 16u) << c.name;
    }
}

TEST(Summary, ByPortSplitsTheStationsAndABoardIsFirstTestedOnce) {
    // The same board (S2) failed at st1's port P, then passes at st1's port
    // Q: its retest counts at Q, and Q has no board of its own.
    const std::string moved = NEW_HEADER +
                              "2026-12-21T10:00:00+01:00,st1,loopcheck-ft2232,Q,1,PASS,echo,2000,"
                              "0403:6010,S2,F,B,1-2,L1,ann\r\n";
    Options options;
    options.by = GroupBy::port;
    const Summary summary = summarise(options, {STATION_1, STATION_2, moved});
    ASSERT_EQ(summary.groups.size(), 3u);
    EXPECT_EQ(summary.groups[0].port, "P");
    EXPECT_EQ(summary.groups[1].port, "Q");
    EXPECT_EQ(summary.groups[1].boards, 0u);
    EXPECT_EQ(summary.groups[1].retests, 1u);
    EXPECT_EQ(summary.groups[2].station, "st2");
    EXPECT_EQ(summary.all.boards, 7u);
    EXPECT_EQ(summary.all.retests, 3u);
}

// Histogram percentiles by nearest rank, on a few shapes.
TEST(Summary, PercentilesByNearestRank) {
    const struct {
        std::vector<int64_t> values;
        int64_t median, p95;
    } cases[] = {
        {{}, -1, -1},
        {{7}, 7, 7},
        {{1, 2, 3, 4}, 2, 4}, // ranks 2 and 4
        {{5, 1, 3}, 3, 5},    // ranks 2 and 3
        {std::vector<int64_t>(19, 10), 10, 10},
    };
    for (const auto &c : cases) {
        Histogram histogram;
        for (int64_t value : c.values) {
            histogram.add(value);
        }
        EXPECT_EQ(histogram.percentile(50), c.median);
        EXPECT_EQ(histogram.percentile(95), c.p95);
    }
    // 100 values 1..100: the 95th is 95, the median 50.
    Histogram hundred;
    for (int64_t value = 100; value >= 1; value--) {
        hundred.add(value);
    }
    EXPECT_EQ(hundred.percentile(50), 50);
    EXPECT_EQ(hundred.percentile(95), 95);
}

} // namespace
