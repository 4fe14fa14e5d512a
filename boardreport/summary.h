// What a report says, reduced from the records as they stream past: counts,
// histograms and one entry per distinct board and group, never the records
// themselves. The renderers read a Summary and nothing else.
#ifndef BOARDREPORT_SUMMARY_H
#define BOARDREPORT_SUMMARY_H

#include "log_reader.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace boardreport {

// Cycle times in whole milliseconds: exact percentiles in memory bounded by
// the number of distinct values.
struct Histogram {
    std::map<int64_t, uint64_t> counts;
    uint64_t total = 0;
    void add(int64_t ms) {
        counts[ms]++;
        total++;
    }
    // Nearest rank: the smallest time that at least `percent` per cent of
    // the cycles do not exceed. -1 when empty.
    int64_t percentile(double percent) const;
};

enum class GroupBy { program, station, port };

struct Filter {
    bool has_from = false, has_to = false;
    TimeBound from, to;                // from inclusive, to with its whole unit
    std::string program, station, lot; // empty: any
    bool accepts(const Record &record) const;
};

struct Options {
    GroupBy by = GroupBy::program;
    Filter filter;
    int64_t gap_seconds = 600; // a longer pause between cycles ends a session
};

// A program's serial numbers name the boards, not an adapter they share.
bool serials_name_boards(const std::string &program);

struct GroupFigures {
    std::string program, station, port; // station and port only when grouped by them
    uint64_t tested = 0, passed = 0, failed = 0, errors = 0;
    bool tracks_boards = false; // serial numbers name boards here
    uint64_t boards = 0;        // distinct boards with a judged test
    uint64_t first_passed = 0, first_failed = 0, retests = 0;
    uint64_t judged_without_serial = 0;
    double in_use_seconds = 0;
    Histogram cycle; // PASS and FAIL cycles
    // Derived; negative when there is nothing to divide by.
    double yield() const;
    double first_pass_yield() const;
    double boards_per_hour() const;
};

struct DetailCount {
    std::string program; // empty for the station errors, which are any program's
    std::string detail;
    uint64_t count = 0;
    double share = 0, cumulative = 0;
};

struct Period {
    std::string label; // "2026-12-21" or "2026-12-21 14:00", the stations' clock
    uint64_t passed = 0, failed = 0;
};

struct Summary {
    std::vector<std::string> files;
    uint64_t records = 0, malformed = 0, filtered_out = 0;
    std::vector<std::string> out_of_order_files, refused_files;
    std::string first_time, last_time;
    GroupBy by = GroupBy::program;
    int64_t gap_seconds = 0;
    std::vector<GroupFigures> groups;
    GroupFigures all;                        // every group together
    std::vector<DetailCount> failures;       // largest first
    std::vector<DetailCount> station_errors; // largest first
    bool periods_are_days = false;
    std::vector<Period> periods;
};

class SummaryBuilder {
  public:
    explicit SummaryBuilder(const Options &options);
    void add(const Record &record);
    Summary finish();
    Summary &header() {
        return summary_;
    }

  private:
    struct Session {
        int64_t start_ms = 0, last_ms = 0;
        bool open = false;
    };
    struct GroupState {
        GroupFigures figures;
        std::unordered_map<std::string, Session> sessions; // per host and port
    };
    Options options_;
    Summary summary_;
    std::map<std::string, GroupState> groups_;
    // A board is its USB ID and serial number, kept as a 64-bit hash: a
    // year's boards in tens of megabytes (a false match is about one in
    // ten million for a million boards).
    std::vector<uint64_t> boards_seen_; // open addressing; 0 is a free slot
    size_t boards_count_ = 0;
    bool insert_board(uint64_t key);
    std::map<std::pair<std::string, std::string>, uint64_t> failures_;
    std::map<std::string, uint64_t> errors_;
    std::map<int64_t, Period> hours_;
    // Consecutive records mostly share their group, session and hour.
    std::string last_program_, last_host_, last_port_;
    GroupState *last_group_ = nullptr;
    Session *last_session_ = nullptr;
    int64_t last_hour_ = 0;
    Period *last_period_ = nullptr;
    int64_t first_utc_ = 0, last_utc_ = 0;
};

} // namespace boardreport

#endif
