// The summary's figures against the hand-counted logs (hand_counted_logs.h
// shows the counting), through the reader and the merge as the program
// uses them.
#include "hand_counted_logs.h"
#include "summary.h"

#include <gtest/gtest.h>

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

const std::string STATION_1 = std::string(handcounted::NEW_HEADER) + handcounted::STATION_1;
const std::string STATION_2 = std::string(handcounted::NEW_HEADER) + handcounted::STATION_2;

TEST(Summary, HandCountedLogs) {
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
    const std::string moved = std::string(handcounted::NEW_HEADER) +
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
