// The reduction from records to a Summary, in any order and in parts: a
// Reduction takes records one at a time (add), takes in another Reduction
// of other records (merge), and gives the Summary (finish). Reading a log
// whole, cut in chunks read by several threads, or its files in any order
// gives the same Summary, to the byte.
//
// Memory grows with the distinct boards, rows, stations, sessions and
// periods, never with the records: each board keeps only its first and
// last judged test, each station its sessions as merged intervals, each
// row its cycle times as a histogram. The one exception is the cycles with
// a scanned serial, kept to the end: a double scan is known only once a
// socket's scans are in time order.
#ifndef BOARDREPORT_REDUCTION_H
#define BOARDREPORT_REDUCTION_H

#include "log_reader.h"
#include "summary.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace boardreport {

bool filter_accepts(const Filter &filter, const Record &record);

class Reduction {
  public:
    explicit Reduction(const Options &options);
    void add(const Record &record);
    void merge(Reduction &other); // other is left empty
    // Merges all the others, on up to `threads` threads; they are left empty.
    void merge(const std::vector<Reduction *> &others, unsigned threads);
    // The figures; summary holds what the reading found (files, malformed
    // lines), the rest is filled here.
    Summary finish(Summary summary);

    uint64_t records() const {
        return records_;
    }

  private:
    static const uint32_t NONE = UINT32_MAX;

    // Cycle times: a flat count per millisecond up to a bound, a map above.
    struct Cycles {
        std::vector<uint64_t> small;
        std::map<int64_t, uint64_t> large;
        void add(int64_t ms, uint64_t count = 1);
        void merge(const Cycles &other);
        void into(Histogram &histogram) const;
    };
    // A station's time in use: disjoint intervals [start, end] in ms, more
    // than the gap apart, keyed by start.
    using Sessions = std::map<int64_t, int64_t>;
    struct Group {
        std::string key; // the row's fields, each with its length before it
        std::string program, station, port, lot, operator_name;
        bool tracks_boards = false;
        uint64_t passed = 0, failed = 0, errors = 0;
        uint64_t judged_with_serial = 0, judged_without_serial = 0;
        Cycles cycles;
        std::unordered_map<std::string, Sessions> sessions; // per host and port
        std::map<std::string, uint64_t, std::less<>> failures, errors_by_detail;
    };
    struct Counts {
        uint64_t passed = 0, failed = 0, boards = 0, first_passed = 0;
    };
    // A program at a station (host): its periods, for the p-charts.
    struct Station {
        std::string key, program, host;
        bool scanned = false;            // a record with a scanned serial: its boards are known
        std::map<int64_t, Counts> hours; // by hour on the station's clock
    };
    // One of a board's tests. group and station are NONE for a test outside
    // the filter. local_offset: the station's clock less the instant, in
    // seconds.
    struct Test {
        int64_t ms = 0;
        int32_t local_offset = 0;
        uint32_t group = NONE, station = NONE;
        bool passed = false;
    };
    // A year of a line is millions of boards: kept small.
    struct Board {
        Test first;          // the first judged test, or the first error while none
        int64_t last_ms = 0; // the last judged test inside the filter
        bool judged = false, errored = false, last_set = false, last_passed = false;
    };
    struct BoardEntry {
        uint64_t key_at = 0; // in board_keys_
        uint32_t key_size = 0;
        Board board;
    };
    // A cycle with a scanned serial, kept per socket (host and port) until
    // the end, where double scans are told from retests and the rest are
    // taken as the board's tests.
    struct Scan {
        Test test;
        bool judged = false;
        std::string serial;
        bool operator<(const Scan &other) const {
            return std::tie(test.ms, serial, judged, test.passed, test.group, test.station) <
                   std::tie(other.test.ms, other.serial, other.judged, other.test.passed,
                            other.test.group, other.test.station);
        }
    };

    Group &group_of(const Record &record, uint32_t &index);
    uint32_t station_of(const Record &record);
    void add_board(const Record &record, bool inside, uint32_t group);
    void take_scans(Summary &summary);
    void merge_scans(Reduction &other, const std::vector<uint32_t> &group_map,
                     const std::vector<uint32_t> &station_map);
    void take_span(int64_t ms, const std::string_view &time);
    std::vector<uint32_t> merge_stations(Reduction &other);
    std::vector<uint32_t> merge_groups(Reduction &other);
    void merge_group(Group &into, const Group &from) const;
    void count_boards(std::vector<GroupFigures> &rows);
    void fill_rows(Summary &summary, std::vector<GroupFigures> &rows) const;
    std::map<int64_t, size_t> make_periods(Summary &summary) const;
    void fill_periods(Summary &summary) const;
    Board &board_of(std::string_view usb_id, std::string_view serial);
    void merge_shard(size_t shard, const Reduction &other, const std::vector<uint32_t> &group_map,
                     const std::vector<uint32_t> &station_map);
    bool first_before(const Test &test, bool judged, const Test &other, bool other_judged) const;
    void take_test(Board &board, const Test &test, bool judged) const;
    static void take_last(Board &board, int64_t ms, bool passed);
    static void add_session(Sessions &sessions, int64_t start, int64_t end, int64_t gap);

    Options options_;
    uint64_t records_ = 0, filtered_out_ = 0;
    int64_t first_ms_ = 0, last_ms_ = 0;
    std::string first_time_, last_time_;
    std::set<std::string, std::less<>> hosts_;

    std::vector<std::unique_ptr<Group>> groups_;
    std::unordered_map<std::string, uint32_t> group_index_;
    std::vector<std::unique_ptr<Station>> stations_;
    std::unordered_map<std::string, uint32_t> station_index_;

    // The boards in shards by their hash's top bits, so that Reductions
    // merge shard by shard on several threads at once. Each shard is open
    // addressing, at most half full: a slot holds the hash's high half
    // beside the entry's index + 1 (0 a free slot), so that a probe mostly
    // reads only the slot.
    struct Shard {
        std::vector<BoardEntry> entries;
        std::vector<uint64_t> slots;
        std::string keys;
        void grow();
        Board &find(std::string_view key, uint64_t hash);
    };
    static const int SHARD_BITS = 6;
    std::vector<Shard> shards_;
    std::unordered_map<std::string, std::vector<Scan>> scans_; // per host and port
    void count_shard(const Shard &shard, std::vector<GroupFigures> &rows);

    // Consecutive records mostly share their row, station and session.
    std::string last_key_fields_[5];
    uint32_t last_group_ = NONE, last_station_ = NONE;
    Sessions *last_sessions_ = nullptr;
    std::string key_scratch_;
};

} // namespace boardreport

#endif
