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
// tested (judged) 10: PASS 6 (1 3 6 8 10 11), FAIL 4 (2 4 7 9); ERROR 2 (5 12)
// cycle pass rate 6 / (6 + 4) = 60.0%
// boards 7 (S1-S7); first pass S1 S3 S5 S7, first fail S2 S4 S6: 4 / 7 = 57.1%
// last judged test passed: S1 S2 S3 S5 S7 (S4 and S6 last failed): 5 / 7 = 71.4%
// retests 2 (6 and 9); S8 had only a station error: 1 board dead on arrival
// cycle times of PASS and FAIL, sorted: 2000 2000 2000 2100 2100 2200 2300
//   2400 2500 2600; median: rank ceil(0.5 * 10) = 5 -> 2100 ms; 95%: rank
//   ceil(0.95 * 10) = 10 -> 2600 ms
// in use: 08:00:08 (1's start, 2 s before its end) to 08:01:40 = 92 s, and
//   09:00:00 to 09:00:05 = 5 s: 97 s; 10 cycles / 97 s = 371.1 per hour, 7
//   boards / 97 s = 259.8 per hour (with a gap of 60 min one session, 08:00:08
//   to 09:00:05 = 3597 s: 10.0 cycles per hour)

// logs/st2.csv: station st2, accelerometer boards behind adapter Q1, lot L2, UTC. The
// adapter's serial number names no board: no first pass, no retests.
//
//   1  07:30:00Z  PASS   0X1D            1300
//   2  07:30:05Z  FAIL   0XFFFFFFFF      1400
//   3  07:30:10Z  ERROR  no binary mode    50
//   4  07:30:15Z  FAIL   0XFFFFFFFF      1500
//
// tested 3: PASS 1, FAIL 2; ERROR 1, pass rate 1 / 3 = 33.3%; median rank
// ceil(1.5) = 2 -> 1400 ms, 95% rank ceil(2.85) = 3 -> 1500 ms; in use
// 07:29:58.7 to 07:30:15 = 16.3 s: 3 / 16.3 s = 662.6 per hour.
//
// Both logs together, failures: loopcheck-ft2232 74: 3 of 6 = 50.0%
// (cumulative 50.0%), tiltcheck 0XFFFFFFFF: 2 = 33.3% (83.3%),
// loopcheck-ft2232 0: 1 = 16.7% (100.0%). Station errors: 3, one of each
// kind (33.3%), in the order of their words. All: tested 13, PASS 7, FAIL 6,
// pass rate 7 / 13 = 53.8%; 13 / (97 s + 16.3 s) = 413.1 cycles per hour; no
// median or 95% for all, which would mix the two programs' cycles.
#include "log_reader.h"
#include "log_scan.h"
#include "reduction.h"
#include "render.h"
#include "station_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace boardreport;

std::string read_log_file(const std::string &name) {
    std::ifstream file(std::string(BOARDREPORT_LOGS_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

const std::string STATION_1 = read_log_file("st1.csv");
const std::string STATION_2 = read_log_file("st2.csv");
const std::string NEW_HEADER = STATION_1.substr(0, STATION_1.find('\n') + 1);

// The logs' lines, each to the Reduction as the reader gives them.
void reduce_lines(Reduction &reduction, const std::string &log) {
    LineParser parser;
    Record record;
    std::string why;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end;
        std::string line = log.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const LineKind kind = parser.parse(line, record, why);
        EXPECT_NE(kind, LineKind::malformed) << why;
        if (kind == LineKind::record) {
            reduction.add(record);
        }
        start = end + 1;
    }
}

Summary summarise(const Options &options, const std::vector<std::string> &logs) {
    Reduction reduction(options);
    for (const std::string &log : logs) {
        reduce_lines(reduction, log);
    }
    return reduction.finish(Summary{});
}

TEST(Summary, HandCountedLogs) {
    ASSERT_EQ(STATION_1.compare(0, 5, "time,"), 0) << "no logs in " << BOARDREPORT_LOGS_DIR;
    const Summary summary = summarise(Options{}, {STATION_1, STATION_2});
    ASSERT_EQ(summary.groups.size(), 2u);
    const GroupFigures &loop = summary.groups[0];
    EXPECT_EQ(loop.program, "loopcheck-ft2232");
    EXPECT_EQ(loop.tested, 10u);
    EXPECT_EQ(loop.passed, 6u);
    EXPECT_EQ(loop.failed, 4u);
    EXPECT_EQ(loop.errors, 2u);
    EXPECT_DOUBLE_EQ(loop.cycle_pass_rate(), 0.6);
    EXPECT_EQ(loop.boards, 7u);
    EXPECT_EQ(loop.first_passed, 4u);
    EXPECT_EQ(loop.first_failed, 3u);
    EXPECT_DOUBLE_EQ(loop.first_pass_yield(), 4.0 / 7);
    EXPECT_EQ(loop.final_passed, 5u);
    EXPECT_DOUBLE_EQ(loop.final_yield(), 5.0 / 7);
    EXPECT_EQ(loop.error_only_boards, 1u);
    EXPECT_EQ(loop.retests, 2u);
    EXPECT_EQ(loop.judged_without_serial, 1u);
    EXPECT_EQ(loop.cycle.percentile(50), 2100);
    EXPECT_EQ(loop.cycle.percentile(95), 2600);
    EXPECT_DOUBLE_EQ(loop.in_use_seconds, 97);
    EXPECT_NEAR(loop.cycles_per_hour(), 371.134, 0.001);
    EXPECT_NEAR(loop.boards_per_hour(), 259.794, 0.001);

    const GroupFigures &tilt = summary.groups[1];
    EXPECT_EQ(tilt.program, "tiltcheck");
    EXPECT_EQ(tilt.tested, 3u);
    EXPECT_EQ(tilt.passed, 1u);
    EXPECT_EQ(tilt.failed, 2u);
    EXPECT_EQ(tilt.errors, 1u);
    EXPECT_FALSE(tilt.tracks_boards);
    EXPECT_EQ(tilt.boards, 0u);
    EXPECT_LT(tilt.first_pass_yield(), 0);
    EXPECT_EQ(tilt.cycle.percentile(50), 1400);
    EXPECT_EQ(tilt.cycle.percentile(95), 1500);
    EXPECT_NEAR(tilt.in_use_seconds, 16.3, 1e-9);

    EXPECT_EQ(summary.all.tested, 13u);
    EXPECT_EQ(summary.all.errors, 3u);
    EXPECT_EQ(summary.all.cycle.total, 0u); // no percentile across programs
    ASSERT_EQ(summary.cycles.size(), 2u);
    EXPECT_EQ(summary.cycles[1].program, "tiltcheck");
    EXPECT_EQ(summary.cycles[1].cycle.percentile(50), 1400);
    EXPECT_EQ(summary.stations, (std::vector<std::string>{"st1", "st2"}));
    EXPECT_EQ(summary.programs, (std::vector<std::string>{"loopcheck-ft2232", "tiltcheck"}));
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
    EXPECT_NEAR(summary.groups[0].cycles_per_hour(), 10.008, 0.001);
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
        {"operator", [](Filter &f) { f.operator_name = "ann"; }, 12},
        {"operator nobody is", [](Filter &f) { f.operator_name = "eve"; }, 0},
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

TEST(Summary, ByLotAndByOperator) {
    Options options;
    options.by = GroupBy::lot;
    const Summary by_lot = summarise(options, {STATION_1, STATION_2});
    ASSERT_EQ(by_lot.groups.size(), 2u);
    EXPECT_EQ(by_lot.groups[0].lot, "L1");
    EXPECT_EQ(by_lot.groups[0].tested, 10u);
    EXPECT_EQ(by_lot.groups[1].lot, "L2");
    options.by = GroupBy::operator_name;
    const Summary by_operator = summarise(options, {STATION_1});
    ASSERT_EQ(by_operator.groups.size(), 1u);
    EXPECT_EQ(by_operator.groups[0].operator_name, "ann");
    EXPECT_EQ(by_operator.groups[0].boards, 7u);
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

Record cycle_record(const std::string &time, const std::string &program, const std::string &host,
                    const std::string &port, Result result, int64_t ms, const std::string &usb_id,
                    const std::string &serial) {
    static std::vector<std::unique_ptr<std::string>> kept; // the views' text
    auto keep = [](const std::string &text) {
        kept.push_back(std::make_unique<std::string>(text));
        return std::string_view(*kept.back());
    };
    Record record;
    Moment moment;
    EXPECT_TRUE(parse_log_time(time, moment)) << time;
    record.time = keep(time);
    record.utc_ms = moment.utc_ms;
    record.local_seconds = moment.local_seconds;
    record.program = keep(program);
    record.host = keep(host);
    record.port = keep(port);
    record.result = result;
    record.detail = keep(result == Result::pass ? "echo" : "74");
    record.duration_ms = ms;
    record.usb_id = keep(usb_id);
    record.usb_serial = keep(serial);
    return record;
}

// Rows and boards are told apart by their fields, not by a text the fields
// make together or a hash of it.
TEST(Summary, KeysCompareTheFieldsThemselves) {
    const std::string at = "2026-12-21T08:00:00Z";
    Options options;
    options.by = GroupBy::station;
    Reduction reduction(options);
    reduction.add(cycle_record(at, "x", "a\nb", "P", Result::pass, 10, "0403:6010", "S1"));
    reduction.add(cycle_record(at, "x\na", "b", "P", Result::pass, 10, "0403:6010", "S1"));
    reduction.add(cycle_record(at, "loopcheck-ft2232", "st", "P", Result::pass, 10, "a\nb", "c"));
    reduction.add(cycle_record(at, "loopcheck-ft2232", "st", "P", Result::pass, 10, "a", "b\nc"));
    const Summary summary = reduction.finish(Summary{});
    ASSERT_EQ(summary.groups.size(), 3u);
    EXPECT_EQ(summary.groups[0].boards, 2u);
    EXPECT_EQ(summary.groups[0].retests, 0u);
}

// The same cycles in time order and sorted by serial number give the same
// time in use: per station, sessions are intervals that merge.
TEST(Summary, TimeInUseDoesNotDependOnTheOrderOfLines) {
    std::vector<Record> records;
    for (int i = 0; i < 120; i++) {
        // Two bursts an hour apart, serials interleaved across them.
        const int second = i < 60 ? i * 30 : 3600 + 1800 + (i - 60) * 30;
        char time[40];
        std::snprintf(time, sizeof time, "2026-12-21T%02d:%02d:%02dZ", 8 + second / 3600,
                      second / 60 % 60, second % 60);
        records.push_back(cycle_record(time, "loopcheck-ft2232", "st1", "P", Result::pass, 20000,
                                       "id", "S" + std::to_string((i * 37) % 120 + 1000)));
    }
    auto in_use = [](const std::vector<Record> &order) {
        Reduction reduction(Options{});
        for (const Record &record : order) {
            reduction.add(record);
        }
        return reduction.finish(Summary{}).all.in_use_seconds;
    };
    const double in_time_order = in_use(records);
    EXPECT_DOUBLE_EQ(in_time_order, 2 * (59 * 30 + 20));
    std::vector<Record> by_serial = records;
    std::sort(by_serial.begin(), by_serial.end(),
              [](const Record &a, const Record &b) { return a.usb_serial < b.usb_serial; });
    EXPECT_DOUBLE_EQ(in_use(by_serial), in_time_order);
    std::reverse(by_serial.begin(), by_serial.end());
    EXPECT_DOUBLE_EQ(in_use(by_serial), in_time_order);
}

// A board that failed yesterday and passes today is a retest in today's
// report; its first test, outside the filter, makes no board of it there.
TEST(Summary, FiltersKeepEachBoardsHistory) {
    const std::vector<Record> records = {
        cycle_record("2026-12-20T16:00:00Z", "loopcheck-ft2232", "st1", "P", Result::fail, 100,
                     "id", "S1"),
        cycle_record("2026-12-21T08:00:00Z", "loopcheck-ft2232", "st1", "P", Result::pass, 100,
                     "id", "S1"),
        cycle_record("2026-12-21T08:01:00Z", "loopcheck-ft2232", "st1", "P", Result::fail, 100,
                     "id", "S2"),
        cycle_record("2026-12-21T08:02:00Z", "loopcheck-ft2232", "st1", "P", Result::pass, 100,
                     "id", "S2"),
        cycle_record("2026-12-21T08:03:00Z", "loopcheck-ft2232", "st1", "P", Result::pass, 100,
                     "id", "S3"),
    };
    Options today;
    today.filter.has_from = parse_time_bound("2026-12-21T00:00Z", today.filter.from);
    // In any order.
    for (bool reversed : {false, true}) {
        Reduction reduction(today);
        for (size_t i = 0; i < records.size(); i++) {
            reduction.add(records[reversed ? records.size() - 1 - i : i]);
        }
        const Summary summary = reduction.finish(Summary{});
        const GroupFigures &row = summary.all;
        EXPECT_EQ(row.tested, 4u);
        EXPECT_EQ(row.boards, 2u); // S2 and S3
        EXPECT_EQ(row.first_passed, 1u);
        EXPECT_EQ(row.final_passed, 2u);
        EXPECT_EQ(row.retests, 2u); // S1 today, S2's second test
        EXPECT_EQ(summary.filtered_out, 1u);
    }
    // Unfiltered, S1 is a board whose first test failed.
    Reduction whole{Options{}};
    for (const Record &record : records) {
        whole.add(record);
    }
    const Summary summary = whole.finish(Summary{});
    EXPECT_EQ(summary.all.boards, 3u);
    EXPECT_EQ(summary.all.first_passed, 1u);
    EXPECT_EQ(summary.all.final_passed, 3u);
    EXPECT_EQ(summary.all.retests, 2u);
}

// Hours up to a span of 47 hours, days from 48 on; the periods without
// production are gaps the series counts; the first-pass
// yield per period is a p-chart with limits for each period's boards.
TEST(Summary, PeriodsAndTheControlChart) {
    auto reduce = [](const std::vector<std::string> &times) {
        Reduction reduction(Options{});
        int serial = 0;
        for (const std::string &time : times) {
            reduction.add(cycle_record(time, "loopcheck-ft2232", "st1", "P", Result::pass, 100,
                                       "id", "S" + std::to_string(serial++)));
        }
        return reduction.finish(Summary{});
    };
    const Summary hours = reduce({"2026-12-21T00:30:00Z", "2026-12-22T23:30:00Z"});
    EXPECT_FALSE(hours.periods_are_days);
    ASSERT_EQ(hours.periods.size(), 2u);
    EXPECT_EQ(hours.periods[1].label, "2026-12-22 23:00");
    EXPECT_EQ(hours.periods[1].empty_before, 46);
    const Summary days = reduce({"2026-12-21T00:30:00Z", "2026-12-23T00:30:00Z"});
    EXPECT_TRUE(days.periods_are_days);
    ASSERT_EQ(days.periods.size(), 2u);
    EXPECT_EQ(days.periods[1].label, "2026-12-23");
    EXPECT_EQ(days.periods[1].empty_before, 1);
    const Summary before_1970 = reduce({"1969-12-31T19:00:00-05:00"});
    ASSERT_EQ(before_1970.periods.size(), 1u);
    EXPECT_EQ(before_1970.periods[0].label, "1969-12-31 19:00");

    // Ten hours of 100 boards at 95 % first pass, one hour at 70 % at st2.
    Reduction reduction(Options{});
    int serial = 0;
    for (int hour = 0; hour < 10; hour++) {
        for (int board = 0; board < 100; board++) {
            char time[40];
            std::snprintf(time, sizeof time, "2026-12-21T%02d:%02d:00Z", 6 + hour, board % 60);
            const bool bad_hour = hour == 8;
            const std::string host = bad_hour || board % 2 ? "st2" : "st1";
            const bool passes = bad_hour ? board < 70 : board % 20 != 0;
            reduction.add(cycle_record(time, "loopcheck-ft2232", host, "P",
                                       passes ? Result::pass : Result::fail, 100, "id",
                                       "S" + std::to_string(serial++)));
        }
    }
    const Summary summary = reduction.finish(Summary{});
    ASSERT_EQ(summary.control_charts.size(), 1u);
    const ControlChart &chart = summary.control_charts[0];
    EXPECT_FALSE(chart.by_cycles);
    EXPECT_DOUBLE_EQ(chart.centre, (9 * 95 + 70) / 1000.0);
    ASSERT_EQ(chart.points.size(), 10u);
    const ControlPoint &bad = chart.points[8];
    EXPECT_EQ(bad.sample, 100u);
    EXPECT_DOUBLE_EQ(bad.value, 0.7);
    const double sigma = std::sqrt(chart.centre * (1 - chart.centre) / 100);
    EXPECT_NEAR(bad.lower, chart.centre - 3 * sigma, 1e-12);
    EXPECT_TRUE(bad.below);
    EXPECT_FALSE(chart.points[0].below || chart.points[0].above);
    ASSERT_EQ(summary.out_of_control.size(), 2u);
    EXPECT_EQ(summary.out_of_control[0].period, "2026-12-21 14:00-15:00");
    EXPECT_EQ(summary.out_of_control[0].station, "");
    EXPECT_EQ(summary.out_of_control[1].station, "st2");
    EXPECT_TRUE(summary.out_of_control[1].below);
}

// JSON numbers read back as the same doubles.
TEST(Summary, JsonCarriesFullPrecision) {
    Summary summary;
    summary.all.program = "all";
    summary.all.passed = 2000000;
    summary.all.failed = 1;
    summary.all.tested = 2000001;
    std::ostringstream json;
    render_json(summary, json);
    const std::string text = json.str();
    const size_t at = text.find("\"cycle_pass_rate\": ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str() + at + 19, nullptr), 2000000.0 / 2000001);
}

// A day of several stations and programs, with retests and a few damaged
// lines, in several files.
std::vector<std::string> generated_logs() {
    std::vector<std::string> logs;
    uint64_t state = 12345;
    auto random = [&state](uint64_t below) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % below;
    };
    const char *const programs[] = {"loopcheck-ft2232", "tiltcheck", "loopcheck-mcp2200"};
    for (int station = 0; station < 6; station++) {
        for (int part = 0; part < 3; part++) {
            std::string log = NEW_HEADER;
            const char *program = programs[station % 3];
            for (int i = 0; i < 400; i++) {
                const int second = part * 20000 + i * 45 + static_cast<int>(random(20));
                char time[40];
                std::snprintf(time, sizeof time, "2026-12-%02dT%02d:%02d:%02d+01:00",
                              21 + second / 86400, second / 3600 % 24, second / 60 % 60,
                              second % 60);
                const uint64_t roll = random(100);
                const char *result = roll < 90 ? "PASS" : roll < 98 ? "FAIL" : "ERROR";
                const char *detail = roll < 90 ? "echo" : roll < 98 ? "74" : "port lost";
                log += std::string(time) + ",st" + std::to_string(station) + "," + program + ",P" +
                       std::to_string(random(2)) + "," + std::to_string(i) + "," + result + "," +
                       detail + "," + std::to_string(900 + random(300)) + ",0403:6010,S" +
                       std::to_string(random(900)) + ",F,B,1-1,L" + std::to_string(random(3)) +
                       ",op" + std::to_string(random(2)) + "\r\n";
                if (random(200) == 0) {
                    log += "2026-12-21T08:00:00+01:00,st1,\"torn\r\n";
                }
            }
            // Boards tested twice in the same second, at two stations: the
            // order of those tests cannot depend on which is read first.
            for (int tie = 0; station < 2 && part == 0 && tie < 50; tie++) {
                log += "2026-12-22T06:00:" + std::to_string(10 + tie % 50) + "+01:00,st" +
                       std::to_string(station) + ",loopcheck-ft2232,P0,1," +
                       (station == 0 ? "FAIL,74" : "PASS,echo") + ",1000,0403:6010,T" +
                       std::to_string(tie) + ",F,B,1-1,L0,op0\r\n";
            }
            logs.push_back(log);
        }
    }
    return logs;
}

// However the logs are cut and however many threads read them, the report
// is the same to the byte.
// A station that scans each board's serial (boardlog --ask-serial): the
// accelerometer boards behind adapter Q1 are told apart by their scans.
// Station st3, UTC:
//
//   #  time      result  detail      ms    scanned
//   1  10:00:00  PASS    0X1D        1300  A1   first test: pass
//   2  10:00:30  FAIL    0XFFFFFFFF  1400  A2   first test: fail
//   3  10:01:00  PASS    0X1D        1300  A2   retest
//   4  10:01:03  FAIL    0XFFFFFFFF  1400  A2   3 s after A2's retest, next at the
//                                               socket: a double scan, not A2's test
//   5  10:01:30  FAIL    0XFFFFFFFF  1500  A3   first test: fail
//   6  10:02:00  ERROR   no binary mode  50  A4  dead on arrival
//   7  10:02:30  FAIL    0XFFFFFFFF  1400  A3   retest, 60 s after A3's first
//
// tested 6 (PASS 1 3, FAIL 2 4 5 7), ERROR 1; boards 3 (A1-A3): first pass
// A1, 1 / 3; last test passed: A1, A2 (#3; #4 is no test of it), 2 / 3;
// retests 2 (3 7); the double scan is a cycle without a known board.
const char SCANNED_LOG[] =
    "2026-12-21T10:00:00+00:00,st3,tiltcheck,/dev/ttyUSB0,1,PASS,0X1D,1300,0403:6014,Q1,,,,,,A1\r\n"
    "2026-12-21T10:00:30+00:00,st3,tiltcheck,/dev/ttyUSB0,2,FAIL,0XFFFFFFFF,1400,0403:6014,Q1,,,,,,"
    "A2\r\n"
    "2026-12-21T10:01:00+00:00,st3,tiltcheck,/dev/ttyUSB0,3,PASS,0X1D,1300,0403:6014,Q1,,,,,,A2\r\n"
    "2026-12-21T10:01:03+00:00,st3,tiltcheck,/dev/ttyUSB0,4,FAIL,0XFFFFFFFF,1400,0403:6014,Q1,,,,,,"
    "A2\r\n"
    "2026-12-21T10:01:30+00:00,st3,tiltcheck,/dev/ttyUSB0,5,FAIL,0XFFFFFFFF,1500,0403:6014,Q1,,,,,,"
    "A3\r\n"
    // The same serial at once after a failure: the board is tested again, a
    // retest, not a double scan.
    "2026-12-21T10:01:33+00:00,st3,tiltcheck,/dev/ttyUSB0,6,PASS,0X1D,1300,0403:6014,Q1,,,,,,A3\r\n"
    "2026-12-21T10:02:00+00:00,st3,tiltcheck,/dev/ttyUSB0,6,ERROR,no binary "
    "mode,50,0403:6014,Q1,,,,"
    ",,A4\r\n"
    "2026-12-21T10:02:30+00:00,st3,tiltcheck,/dev/ttyUSB0,7,FAIL,0XFFFFFFFF,1400,0403:6014,Q1,,,,,,"
    "A3\r\n";

TEST(Summary, ScannedSerialsNameBoardsAndADoubleScanIsNoRetest) {
    const std::string log = station_log::header_line() + SCANNED_LOG;
    // Whole, and cut in two Reductions line by line, merged.
    Reduction whole(Options{});
    reduce_lines(whole, log);
    Reduction odd(Options{}), even(Options{});
    std::istringstream lines(log);
    std::string line;
    for (int number = 0; std::getline(lines, line); number++) {
        reduce_lines(number % 2 == 0 ? even : odd, line + "\n");
    }
    even.merge(odd);
    for (Reduction *reduction : {&whole, &even}) {
        const Summary summary = reduction->finish(Summary{});
        ASSERT_EQ(summary.groups.size(), 1u);
        const GroupFigures &tilt = summary.groups[0];
        EXPECT_TRUE(tilt.tracks_boards);
        EXPECT_EQ(tilt.tested, 7u);
        EXPECT_EQ(tilt.errors, 1u);
        EXPECT_EQ(tilt.boards, 3u);
        EXPECT_EQ(tilt.first_passed, 1u);
        EXPECT_EQ(tilt.final_passed, 2u);
        EXPECT_EQ(tilt.retests, 3u);
        EXPECT_EQ(tilt.error_only_boards, 1u);
        EXPECT_EQ(tilt.judged_without_serial, 1u);
        ASSERT_EQ(summary.double_scans.size(), 1u);
        EXPECT_EQ(summary.double_scans[0].serial, "A2");
        EXPECT_EQ(summary.double_scans[0].station, "st3");
        EXPECT_EQ(summary.double_scans[0].port, "/dev/ttyUSB0");
        EXPECT_EQ(summary.double_scans[0].at, "2026-12-21 10:01:03");
        EXPECT_EQ(summary.double_scans[0].ms_apart, 3000);
        ASSERT_EQ(summary.control_charts.size(), 1u);
        EXPECT_FALSE(summary.control_charts[0].by_cycles) << "a chart of first-pass yield";
    }
}

TEST(Summary, SameReportHoweverTheLogsAreReadInParts) {
    const char *tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp ? tmp : "/tmp") + "/boardreport-parts-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    std::vector<std::string> names;
    std::string joined;
    for (const std::string &log : generated_logs()) {
        names.push_back(folder + "/" + std::to_string(names.size()) + ".csv");
        std::ofstream(names.back(), std::ios::binary) << log;
        joined += log;
    }
    names.push_back(folder + "/joined.csv");
    std::ofstream(names.back(), std::ios::binary) << joined;
    for (GroupBy by : {GroupBy::program, GroupBy::port, GroupBy::operator_name}) {
        Options options;
        options.by = by;
        auto report = [&](const std::vector<std::string> &files, unsigned threads,
                          uint64_t part_bytes) {
            ScanOptions scan;
            scan.threads = threads;
            scan.part_bytes = part_bytes;
            Summary summary = scan_logs(files, options, scan, nullptr);
            summary.files.clear(); // the names differ; the figures may not
            summary.out_of_order_files.clear();
            std::ostringstream text;
            render_text(summary, text);
            render_json(summary, text);
            return text.str();
        };
        const std::vector<std::string> parts(names.begin(), names.end() - 1);
        const std::string one_thread = report(parts, 1, uint64_t{1} << 30);
        EXPECT_NE(one_thread.find("\"records\": 7300"), std::string::npos) << one_thread;
        for (unsigned threads : {1u, 3u, 8u}) {
            for (uint64_t part_bytes : {uint64_t{1} << 30, uint64_t{5000}, uint64_t{777}}) {
                EXPECT_EQ(report(parts, threads, part_bytes), one_thread)
                    << threads << " threads, parts of " << part_bytes;
                EXPECT_EQ(report({names.back()}, threads, part_bytes), one_thread)
                    << "joined, " << threads << " threads, parts of " << part_bytes;
            }
        }
    }
    for (const std::string &name : names) {
        unlink(name.c_str());
    }
    rmdir(folder.c_str());
}

} // namespace
