// The read and write time-out rule, as plain arithmetic.
#include "link_timeouts.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// The cases below are written in milliseconds and multiplied by this, because the link functions
// take and return nanoseconds.
constexpr int64_t ms = LINK_NS_PER_MS;
constexpr int64_t start = 5000 * ms; // any monotonic reading

// Times are nanoseconds counted from `start`. `remaining` goes below zero once a limit has passed,
// so a late call shows by how much it is late.
struct ReadCase {
    const char *what;
    int n;
    int received;
    int64_t latest_after_start;
    int64_t now_after_start;
    int64_t remaining;
};

// A read of n bytes has 100 ms plus 10 ms a byte in total and, once a byte has come, 100 ms from
// the latest one; the nearer end counts. For 20 bytes with the latest at 150 ms, the total ends at
// 300 ms and the interval at 250 ms, so 50 ms remain at 200 ms.
const ReadCase read_cases[] = {
    {"one byte, nothing yet, at once", 1, 0, 0, 0, 110 * ms},
    {"four bytes, nothing yet, 1 ms before the cap", 4, 0, 0, 139 * ms, 1 * ms},
    {"nothing yet: only the total runs", 4, 0, 0, 130 * ms, 10 * ms},
    {"interval ends before the total", 4, 2, 10 * ms, 10 * ms, 100 * ms},
    {"total ends before the interval", 4, 2, 60 * ms, 60 * ms, 80 * ms},
    {"interval counted from the latest byte", 20, 3, 150 * ms, 200 * ms, 50 * ms},
    {"interval over", 4, 1, 5 * ms, 106 * ms, -1 * ms},
    {"total over", 4, 0, 0, 141 * ms, -1 * ms},
    {"all bytes in", 4, 4, 3 * ms, 3 * ms, 0},
    {"large read does not overflow", 1000000, 0, 0, 0, 10000100 * ms},
};

TEST(LinkTimeouts, ReadRemaining) {
    for (const ReadCase &c : read_cases) {
        EXPECT_EQ(link_read_remaining_ns(start, start + c.latest_after_start, c.received, c.n,
                                         start + c.now_after_start),
                  c.remaining)
            << c.what;
    }
}

// Both directions follow the same sum: 256 bytes give 100 + 256 * 10 = 2660 ms.
TEST(LinkTimeouts, Totals) {
    EXPECT_EQ(link_read_total_ns(1), 110 * ms);
    EXPECT_EQ(link_read_total_ns(3), 130 * ms);
    EXPECT_EQ(link_read_total_ns(5), 150 * ms);
    EXPECT_EQ(link_write_total_ns(1), 110 * ms);
    EXPECT_EQ(link_write_total_ns(256), 2660 * ms);
}

// Two 512-byte pieces on the line (5120 bits each) and 100 ms.
TEST(LinkTimeouts, StandstillFollowsTheRate) {
    // Rate 0 cannot be a divisor, so it has a rule of its own: 512 bytes at 10 ms make 5120 ms a
    // piece, 10340 ms with both pieces and the fixed part.
    const std::pair<unsigned long, int64_t> standstills[] = {
        {115200, 100 * ms + 2 * (5120 * 1000000000LL / 115200)}, // about 189 ms
        {9600, 100 * ms + 2 * 533333333},                        // about 1.17 s
        {4000000, 100 * ms + 2 * 1280000},
        {0, 100 * ms + 2 * 5120 * ms}, // rate not known: 10 ms a byte
    };
    for (const auto &[rate, expected] : standstills) {
        EXPECT_EQ(link_standstill_ns(rate), expected) << rate;
    }
}

// The caller's timer after a close that took `elapsed`: as if the close had
// not run. Microseconds.
struct TimerCase {
    const char *what;
    int64_t value, interval, elapsed;
    int64_t left;
    bool fired;
};

// A repeating timer keeps its beat: first at 100000 and then every 100000, it rings at 100000,
// 200000 and 300000, so 50000 is left after 350000. A ring due exactly at the end counts as fired,
// and the repeating timer then gets its whole interval, since a value of 0 means not armed.
const TimerCase timer_cases[] = {
    {"not armed", 0, 0, 5000, 0, false},
    {"not armed, an interval set", 0, 10000, 5000, 0, false},
    {"one-shot still running", 900000, 0, 350000, 550000, false},
    {"one-shot rang during the close", 300000, 0, 350000, 0, true},
    {"one-shot due at the very end", 350000, 0, 350000, 0, true},
    {"repeating, no ring due", 900000, 1000000, 350000, 550000, false},
    {"repeating, rang once", 100000, 1000000, 350000, 750000, true},
    {"repeating, rang several times", 100000, 100000, 350000, 50000, true},
    {"repeating, due again at the very end", 100000, 125000, 350000, 125000, true},
};

TEST(LinkTimeouts, TimerStandsAsIfTheCloseHadNotRun) {
    for (const TimerCase &c : timer_cases) {
        const LinkTimerAfter after = link_timer_after(c.value, c.interval, c.elapsed);
        EXPECT_EQ(after.value_us, c.left) << c.what;
        EXPECT_EQ(after.fired, c.fired) << c.what;
    }
}

} // namespace
