// What a report says, reduced from the records: counts, histograms and one
// entry per distinct board, group, station and period, never the records
// themselves. The renderers read a Summary and nothing else.
//
// The reduction does not depend on the order of the records: a Reduction
// takes records in any order, and two Reductions of parts of the logs merge
// into the Reduction of the whole (see reduction.h). Every figure below is
// defined so that this holds; boardreport(1) gives the same definitions with
// a worked example.
#ifndef BOARDREPORT_SUMMARY_H
#define BOARDREPORT_SUMMARY_H

#include "log_time.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace boardreport {

// Cycle times in whole milliseconds: exact percentiles in memory bounded by
// the number of distinct values.
struct Histogram {
    std::map<int64_t, uint64_t> counts;
    uint64_t total = 0;
    void add(int64_t ms, uint64_t count = 1) {
        counts[ms] += count;
        total += count;
    }
    // Nearest rank: the smallest time that at least `percent` per cent of
    // the cycles do not exceed. -1 when empty.
    int64_t percentile(double percent) const;
};

// What a row of the report is: a program, or a program at each station,
// station and port, lot or operator.
enum class GroupBy { program, station, port, lot, operator_name };
const char *group_by_word(GroupBy grouping); // "program", "station", "port", "lot", "operator"

struct Filter {
    bool has_from = false, has_to = false;
    TimeBound from, to;                               // from inclusive, to with its whole unit
    std::string from_text, to_text;                   // as given, for the report's heading
    std::string program, station, lot, operator_name; // empty: any
};

struct Options {
    GroupBy by = GroupBy::program;
    Filter filter;
    int64_t gap_seconds = 600; // a longer pause between cycles ends a session
};

// A program's serial numbers name the boards, not an adapter they share.
bool serials_name_boards(std::string_view program);

// One row. Counts are of the records inside the filter, except where a
// board's history is needed: a board's first judged test is its earliest
// PASS or FAIL in all the logs read, filter or not.
struct GroupFigures {
    // The row's key: program always; station (host), port, lot or operator
    // when grouped by them, empty otherwise. The "all" row has program "all".
    std::string program, station, port, lot, operator_name;

    // Cycles. tested = passed + failed: judged cycles. errors = cycles the
    // station could not judge (ERROR), shown beside tested, never in it.
    uint64_t tested = 0, passed = 0, failed = 0, errors = 0;

    // Boards, only where serial numbers name boards (tracks_boards).
    bool tracks_boards = false;
    // Boards whose first judged test (in all the logs) is inside the filter
    // and in this row.
    uint64_t boards = 0;
    // Of those, the boards whose first judged test passed or failed.
    uint64_t first_passed = 0, first_failed = 0;
    // Of those, the boards whose last judged test inside the filter passed.
    uint64_t final_passed = 0;
    // Judged cycles in this row, with a serial, that are not a board's first
    // judged test: a cycle inside the filter of a board first tested outside
    // it (an earlier day, another row) is a retest.
    uint64_t retests = 0;
    // Boards with no judged test in all the logs, only station errors (dead
    // on arrival: "no port", "port lost"), counted where their first error
    // is, when it is inside the filter.
    uint64_t error_only_boards = 0;
    // Judged cycles without a serial: in the cycle counts, not in boards.
    uint64_t judged_without_serial = 0;

    // Time in use: per station (host and port), the judged and error cycles
    // as intervals from start (end less duration) to end, merged where the
    // pause between them is at most the gap; the sum of the merged
    // intervals' lengths. Independent of the order of the lines.
    double in_use_seconds = 0;

    // Judged cycle times. Only a row of one program has them: the "all" row
    // of several programs has none (total 0), since no percentile mixes
    // programs.
    Histogram cycle;

    // Derived; negative when there is nothing to divide by.
    double cycle_pass_rate() const;  // passed / tested
    double first_pass_yield() const; // first_passed / boards
    double final_yield() const;      // final_passed / boards
    double boards_per_hour() const;  // boards / in use hours (tracks_boards only)
    double cycles_per_hour() const;  // tested / in use hours
};

struct DetailCount {
    std::string program; // empty for the station errors, which are any program's
    std::string detail;
    uint64_t count = 0;
    double share = 0, cumulative = 0;
};

// One hour or day on the stations' clocks (local time counted as if UTC,
// hours by floor division so that an hour before 1970 is its own).
struct Period {
    std::string label; // "2026-12-21" or "2026-12-21 14:00"
    int64_t start = 0; // its first second, on the stations' clock
    // Periods without production between the one before and this one: a
    // gap the chart shows (a weekend, a station clock left in 1970).
    int64_t empty_before = 0;
    uint64_t passed = 0, failed = 0; // judged cycles in it
    // Boards whose first judged test falls in it, and those that passed it.
    uint64_t boards = 0, first_passed = 0;
    bool production() const {
        return passed + failed > 0;
    }
};

// A p-chart of first-pass yield for one program: a point per period of the
// series (Summary::periods; sample 0 where the program made nothing), the centre
// line, and 3-sigma limits for each point's own number of boards.
// Programs whose serials name no board are charted on the cycle pass rate
// (by_cycles): PASS over judged cycles of the period.
struct ControlPoint {
    size_t period = 0;           // index into Summary::periods
    uint64_t sample = 0;         // boards (or judged cycles) in the period; 0: no point
    uint64_t good = 0;           // of them, first passes (or PASS cycles)
    double value = -1;           // good / sample, -1 without a sample
    double lower = 0, upper = 1; // centre -+ 3 sqrt(centre (1 - centre) / sample), in [0, 1]
    bool below = false, above = false;
};
struct ControlChart {
    std::string program;
    bool by_cycles = false;
    double centre = -1; // good / sample over all periods, -1 without any
    std::vector<ControlPoint> points;
};
// A point outside its limits, for the listing: "14:00-15:00 at station st2:
// first-pass yield 71 % below the lower limit 88 %". station is empty when
// the point is the program's whole line in that period.
struct OutOfControl {
    std::string program, station;
    std::string period; // "2026-12-21 14:00-15:00" or "2026-12-21"
    bool by_cycles = false;
    double value = 0, limit = 0;
    bool below = true; // else above the upper limit
};

// Cycle times of one program, for its own small chart.
struct ProgramCycles {
    std::string program;
    Histogram cycle;
};

// A serial that comes again in the next scanned cycle at the same socket
// within DOUBLE_SCAN_SECONDS: the scanner read one label twice, or the
// board before's label was scanned again. That cycle's board is unknown:
// it is in the cycle counts, and no test (nor retest) of the serial's board.
const int64_t DOUBLE_SCAN_SECONDS = 10;
struct DoubleScan {
    std::string serial, station, port;
    std::string at;       // the second cycle's time on the station's clock
    int64_t ms_apart = 0; // from the cycle before
};

struct Summary {
    // The logs read, as named, once each, in the order given.
    std::vector<std::string> files;
    // Logs that could not be read, with the system's reason: the figures
    // cover none of their records.
    struct Unread {
        std::string file, reason; // reason: "Permission denied", "Is a directory"
        bool opened = false;      // it opened, then a read failed
    };
    std::vector<Unread> unread_files;
    // A log named again (another spelling, a link, an overlapping glob):
    // read once, under its first name.
    struct Repeat {
        std::string file, same_as;
    };
    std::vector<Repeat> repeated_files;
    std::vector<std::string> refused_files;      // not a station log
    std::vector<std::string> out_of_order_files; // times go backwards (said, not a fault)

    uint64_t records = 0;          // good records inside the filter
    uint64_t malformed = 0;        // lines skipped
    uint64_t filtered_out = 0;     // good records outside the filter
    bool nothing_matched() const { // a filter was given and left no record
        return records == 0 && filtered_out > 0;
    }

    // What the report covers: the first and last record's times as written,
    // the stations (hosts) and programs of the records inside the filter,
    // sorted, and every filter given.
    std::string first_time, last_time;
    std::vector<std::string> stations, programs;
    Filter filter;
    GroupBy by = GroupBy::program;
    int64_t gap_seconds = 0;

    std::vector<GroupFigures> groups;        // in the order of their keys
    GroupFigures all;                        // every group together
    std::vector<DetailCount> failures;       // largest first
    std::vector<DetailCount> station_errors; // largest first
    std::vector<ProgramCycles> cycles;       // per program, in name order

    // Hours when the judged cycles span less than 48 hours from the first
    // hour to the last, days otherwise. The periods with production, in
    // time order, each saying how many empty periods come before it (gaps).
    bool periods_are_days = false;
    std::vector<Period> periods;
    std::vector<ControlChart> control_charts; // per program, in name order
    std::vector<OutOfControl> out_of_control; // in time order
    std::vector<DoubleScan> double_scans;     // by station and port, then time
};

} // namespace boardreport

#endif
