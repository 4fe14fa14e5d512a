/*
 * Reduces test records to counts and board histories, and turns those into a Summary. add takes
 * one record: it applies the filter, finds the record's row and station, and updates counts, cycle
 * times, times in use and the board's history. merge folds other Reductions into this one and
 * renumbers their rows and stations, since tests refer to them by index. finish comes last and
 * once, because it changes the counts it reads: scanned serials are settled first, then boards are
 * put in rows and hours, then rows and charts are filled.
 */
#include "reduction.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#ifndef _WIN32
#include <thread>
#endif

namespace boardreport {

namespace {

// Cycle times below this many milliseconds are counted in a flat array.
const int64_t FLAT_MS = 65536;

// A field of a key, its length before it: keys of different fields never
// run together ("x" + "a,b" is not "x,a" + "b").
void append_key(std::string &key, std::string_view field) {
    const auto size = static_cast<uint32_t>(field.size());
    char length[4];
    std::memcpy(length, &size, sizeof length);
    key.append(length, sizeof length);
    key.append(field.data(), field.size());
}

// The part-th field of a key that append_key made.
std::string key_part(const std::string &key, size_t part) {
    // Steps over whole fields until part reaches 0. With the key of "st1" and "2", part 1 skips 4
    // + 3 bytes, reads the length 1 at byte 7 and returns the byte at 11. The key must have that
    // many fields, as its end is not looked for.
    size_t at_byte = 0;
    for (;;) {
        uint32_t size = 0;
        std::memcpy(&size, key.data() + at_byte, sizeof size);
        at_byte += sizeof size;
        if (part-- == 0) {
            return key.substr(at_byte, size);
        }
        at_byte += size;
    }
}

// "2026-12-21 14:05:09" on the station's clock.
std::string clock_text(int64_t local_seconds) {
    const int64_t in_day = local_seconds - floor_div(local_seconds, 86400) * 86400;
    char time[16];
    std::snprintf(time, sizeof time, " %02d:%02d:%02d", static_cast<int>(in_day / 3600),
                  static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
    return civil_text(local_seconds, false) + time;
}

// All 64 bits count: board_of takes the shard from the top bits, and Shard::find the slot from the
// low ones and a tag from the upper 32. merge_shard must get the same value for the same key as
// board_of did.
uint64_t hash_bytes(std::string_view bytes) {
    // FNV-1a, then mixed: only a slot's choice, the key itself is compared.
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    hash ^= hash >> 31;
    hash *= 0x9e3779b97f4a7c15ULL;
    return hash ^ (hash >> 29);
}

int64_t hour_of(int64_t local_seconds) {
    return floor_div(local_seconds, 3600);
}

} // namespace

bool filter_accepts(const Filter &filter, const Record &record) {
    // A bound with an offset is an instant and is compared with the record's UTC second; one
    // without is compared with the station's clock. So a plain 14:00 means 14:00 local time at
    // stations in different zones.
    if (filter.has_from && (filter.from.has_offset ? floor_div(record.utc_ms, 1000)
                                                   : record.local_seconds) < filter.from.seconds) {
        return false;
    }
    // The end is exclusive after adding the span: to 14:05 has a span of 60, so 14:05:59 is in and
    // 14:06:00 is out.
    if (filter.has_to &&
        (filter.to.has_offset ? floor_div(record.utc_ms, 1000) : record.local_seconds) >=
            filter.to.seconds + filter.to.span_seconds) {
        return false;
    }
    return (filter.program.empty() || record.program == filter.program) &&
           (filter.station.empty() || record.host == filter.station) &&
           (filter.lot.empty() || record.lot == filter.lot) &&
           (filter.operator_name.empty() || record.operator_name == filter.operator_name);
}

// Durations from 0 to FLAT_MS - 1 index the array small; longer ones, and negative ones that could
// not be an index, are counted in large.
void Reduction::Cycles::add(int64_t ms, uint64_t count) {
    if (ms >= 0 && ms < FLAT_MS) {
        const auto index = static_cast<size_t>(ms);
        if (index >= small.size()) {
            // Doubling avoids a resize for every slightly longer cycle, but stops at FLAT_MS: with
            // 1000 entries, index 1200 gives max(1201, 2000) = 2000.
            small.resize(std::max<size_t>(index + 1, std::min<size_t>(FLAT_MS, small.size() * 2)));
        }
        small[index] += count;
    } else {
        large[ms] += count;
    }
}

void Reduction::Cycles::merge(const Cycles &other) {
    if (other.small.size() > small.size()) {
        small.resize(other.small.size());
    }
    for (size_t i = 0; i < other.small.size(); i++) {
        small[i] += other.small[i];
    }
    for (const auto &entry : other.large) {
        large[entry.first] += entry.second;
    }
}

void Reduction::Cycles::into(Histogram &histogram) const {
    for (size_t i = 0; i < small.size(); i++) {
        if (small[i] != 0) {
            histogram.add(static_cast<int64_t>(i), small[i]);
        }
    }
    for (const auto &entry : large) {
        histogram.add(entry.first, entry.second);
    }
}

Reduction::Reduction(const Options &options)
    : options_(options), shards_(size_t{1} << SHARD_BITS) {}

// Merges [start, end] into the intervals, joining every interval that lies
// within the gap of it. Ends grow with starts, so those are neighbours.
void Reduction::add_session(Sessions &sessions, int64_t start, int64_t end, int64_t gap) {
    // With a gap of 300, [0, 60] followed by [200, 230] takes this path, as 200 is not past 360,
    // and becomes [0, 230]. The max keeps the longer end when the new interval lies inside the
    // last.
    if (!sessions.empty()) {
        auto last = std::prev(sessions.end());
        if (start >= last->first && start <= last->second + gap) {
            last->second = std::max(last->second, end); // the common case: the next cycle
            return;
        }
    }
    // upper_bound gives the first interval that starts after start; the one before it joins too if
    // it ends within the gap of start.
    auto next = sessions.upper_bound(start);
    if (next != sessions.begin() && std::prev(next)->second + gap >= start) {
        next = std::prev(next);
    }
    int64_t first = start;
    int64_t last = end;
    // Comparing with end and not the growing last is enough: kept intervals lie more than the gap
    // apart, so one that reaches past end cannot touch its successor. With gap 10 and [0, 20] and
    // [50, 60] kept, adding [25, 45] takes in both and leaves [0, 60].
    while (next != sessions.end() && next->first <= end + gap) {
        first = std::min(first, next->first);
        last = std::max(last, next->second);
        next = sessions.erase(next);
    }
    sessions.emplace(first, last);
}

// The station (program and host) of a record, made when new.
uint32_t Reduction::station_of(const Record &record) {
    // The index returned is the station's place in stations_; Test::station and last_station_ hold
    // it, so stations are appended and not reordered.
    std::string key;
    append_key(key, record.program);
    append_key(key, record.host);
    auto station = station_index_.find(key);
    if (station == station_index_.end()) {
        auto made = std::make_unique<Station>();
        made->key = key;
        made->program = std::string(record.program);
        made->host = std::string(record.host);
        station = station_index_.emplace(key, static_cast<uint32_t>(stations_.size())).first;
        stations_.push_back(std::move(made));
    }
    return station->second;
}

// Returns the record's row and, as a side effect, sets last_sessions_ and last_station_ to its
// socket and station, which add and add_board read afterwards. index receives the row's place in
// groups_.
Reduction::Group &Reduction::group_of(const Record &record, uint32_t &index) {
    const std::string_view fields[5] = {record.program, record.host, record.port, record.lot,
                                        record.operator_name};
    // All five fields are compared, also those the rows are not grouped by: a new host or port
    // under the same lot needs other sessions or another station. When all match, the two cached
    // values are still right.
    if (last_group_ != NONE) {
        bool same = true;
        for (size_t i = 0; i < 5 && same; i++) {
            same = last_key_fields_[i] == fields[i];
        }
        if (same) {
            index = last_group_;
            return *groups_[index];
        }
    }
    // The row's own fields: the program, and what it is grouped by.
    const GroupBy grouping = options_.by;
    // In the order of fields above. Grouped by port, a row keeps program, host and port; grouped
    // by lot, it keeps program and lot and its other columns are empty.
    const bool keeps[5] = {true, grouping == GroupBy::station || grouping == GroupBy::port,
                           grouping == GroupBy::port, grouping == GroupBy::lot,
                           grouping == GroupBy::operator_name};
    std::string &key = key_scratch_;
    key.clear();
    for (size_t i = 0; i < 5; i++) {
        append_key(key, keeps[i] ? fields[i] : std::string_view());
    }
    auto found = group_index_.find(key);
    if (found == group_index_.end()) {
        auto group = std::make_unique<Group>();
        group->key = key;
        std::string *const own[5] = {&group->program, &group->station, &group->port, &group->lot,
                                     &group->operator_name};
        for (size_t i = 0; i < 5; i++) {
            own[i]->assign(keeps[i] ? fields[i] : std::string_view());
        }
        group->tracks_boards = serials_name_boards(group->program);
        found = group_index_.emplace(key, static_cast<uint32_t>(groups_.size())).first;
        groups_.push_back(std::move(group));
    }
    for (size_t i = 0; i < 5; i++) {
        last_key_fields_[i].assign(fields[i].data(), fields[i].size());
    }
    index = last_group_ = found->second;
    Group &group = *groups_[index];
    // key is reused for the socket once the row's key has been stored. Sessions are kept by host
    // and port under any grouping, so two sockets working on one lot at once count as two times in
    // use.
    key.clear();
    append_key(key, record.host);
    append_key(key, record.port);
    last_sessions_ = &group.sessions[key];
    last_station_ = station_of(record);
    return group;
}

// Rebuilds the slot table at twice the size, at least 64. The size stays a power of two, so that
// hash & mask can pick a slot; entries and keys stay where they are.
void Reduction::Shard::grow() {
    std::vector<uint64_t> grown(std::max<size_t>(64, slots.size() * 2), 0);
    const size_t mask = grown.size() - 1;
    // The entries and their keys in order: the memory is read straight on.
    for (size_t i = 0; i < entries.size(); i++) {
        const BoardEntry &entry = entries[i];
        const uint64_t hash =
            hash_bytes(std::string_view(keys.data() + entry.key_at, entry.key_size));
        size_t slot = hash & mask;
        while (grown[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        // A slot holds the hash's upper 32 bits and the entry's index plus one, so that 0 can mean
        // an empty slot: entry 4 is kept as 5 in the lower half.
        grown[slot] = (hash & ~uint64_t{0xFFFFFFFFU}) | (i + 1);
    }
    slots.swap(grown);
}

// Finds the board of a key or makes it, stepping from the hash's slot to the next until the key or
// an empty slot turns up. hash must be hash_bytes of the key, as grow computes it anew from the
// stored bytes. Callers use the reference before they call find again.
Reduction::Board &Reduction::Shard::find(std::string_view key, uint64_t hash) {
    // Keeps the table at most half full, so the loop below meets an empty slot. 64 slots hold 32
    // boards; the next call grows them to 128, and the first call of all turns 0 into 64.
    if ((entries.size() + 1) * 2 > slots.size()) {
        grow();
    }
    const size_t mask = slots.size() - 1;
    const uint64_t tag = hash & ~uint64_t{0xFFFFFFFFU};
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint64_t kept = slots[slot];
        if (kept == 0) {
            BoardEntry made;
            made.key_at = keys.size();
            made.key_size = static_cast<uint32_t>(key.size());
            keys.append(key.data(), key.size());
            entries.push_back(made);
            slots[slot] = tag | entries.size();
            return entries.back().board;
        }
        // A different tag proves a different key without reading the key's bytes.
        if ((kept & ~uint64_t{0xFFFFFFFFU}) != tag) {
            continue;
        }
        BoardEntry &candidate = entries[(kept & 0xFFFFFFFFU) - 1];
        if (candidate.key_size == key.size() &&
            keys.compare(candidate.key_at, key.size(), key.data(), key.size()) == 0) {
            return candidate.board;
        }
    }
}

// The hash's top SHARD_BITS bits name the shard. A board thus lies in the same shard in every
// Reduction, which lets merge treat the shards apart.
Reduction::Board &Reduction::board_of(std::string_view usb_id, std::string_view serial) {
    std::string &key = key_scratch_;
    key.clear();
    append_key(key, usb_id);
    append_key(key, serial);
    const uint64_t hash = hash_bytes(key);
    return shards_[hash >> (64 - SHARD_BITS)].find(key, hash);
}

// The order of a board's tests, whatever order they are read in: by time;
// at the same millisecond a judged test before an error, a FAIL before a
// PASS (a board retested within the millisecond failed first), a test
// inside the filter before one outside it, then by row and station key.
bool Reduction::first_before(const Test &test, bool judged, const Test &other,
                             bool other_judged) const {
    // A judged test goes before an error whatever their times, so once a board has been judged its
    // first test is a judged one.
    if (judged != other_judged) {
        return judged;
    }
    if (test.ms != other.ms) {
        return test.ms < other.ms;
    }
    if (test.passed != other.passed) {
        return !test.passed;
    }
    if ((test.group == NONE) != (other.group == NONE)) {
        return test.group != NONE;
    }
    // Keys are compared and not indexes, because an index depends on the order in which rows were
    // met.
    if (test.group != NONE && test.group != other.group) {
        return groups_[test.group]->key < groups_[other.group]->key;
    }
    if (test.station != NONE && other.station != NONE && test.station != other.station) {
        return stations_[test.station]->key < stations_[other.station]->key;
    }
    return test.local_offset < other.local_offset;
}

// board.first is a judged test exactly when board.judged is set, so that flag stands for it in the
// comparison, and the flags change afterwards. An error at 100, a FAIL at 200 and a PASS at 300
// leave the FAIL as first, in whatever order they come.
void Reduction::take_test(Board &board, const Test &test, bool judged) const {
    const bool had = board.judged || board.errored;
    if (!had || first_before(test, judged, board.first, board.judged)) {
        board.first = test;
    }
    board.judged = board.judged || judged;
    board.errored = board.errored || !judged;
}

// The last judged test inside the filter: at the same millisecond a PASS
// after a FAIL.
void Reduction::take_last(Board &board, int64_t ms, bool passed) {
    // At equal times a PASS overwrites and a FAIL does not, so the result does not depend on
    // reading order.
    if (!board.last_set || ms > board.last_ms || (ms == board.last_ms && passed)) {
        board.last_ms = ms;
        board.last_passed = passed;
        board.last_set = true;
    }
}

namespace {

void count_detail(std::map<std::string, uint64_t, std::less<>> &counts, std::string_view detail) {
    auto found = counts.find(detail);
    if (found == counts.end()) {
        counts.emplace(std::string(detail), 1);
    } else {
        found->second++;
    }
}

} // namespace

// A board's history is read whatever the filter: its first judged test
// may be outside it. A board is its scanned serial where the record has one
// (a key no USB ID can spell: an empty first part), else its device's USB
// ID and serial number; a scanned cycle is kept for the end, where double
// scans are known.
void Reduction::add_board(const Record &record, bool inside, uint32_t group) {
    const bool judged = record.result != Result::error;
    Test test;
    test.ms = record.utc_ms;
    // Seconds the station's clock is ahead of UTC, 3600 for +01:00. floor_div drops the
    // milliseconds the same way before and after 1970; count_shard and take_scans add the offset
    // back to get local time.
    test.local_offset = static_cast<int32_t>(record.local_seconds - floor_div(record.utc_ms, 1000));
    test.group = group;
    // For a record outside the filter group_of has not run, and last_station_ still names an
    // earlier record's station.
    test.station = inside ? last_station_ : NONE;
    test.passed = record.result == Result::pass;
    // Held back under its socket, host and port, because a double scan shows only beside the cycle
    // before it in time, and the parts of a log may be read in any order.
    if (!record.board_serial.empty()) {
        std::string socket;
        append_key(socket, record.host);
        append_key(socket, record.port);
        scans_[socket].push_back(Scan{test, judged, std::string(record.board_serial)});
        return;
    }
    Board &board = board_of(record.usb_id, record.usb_serial);
    take_test(board, test, judged);
    if (inside && judged) {
        take_last(board, record.utc_ms, test.passed);
    }
}

// records_ == 0 marks a span not yet set, so callers raise records_ after this call. The text
// breaks ties at one millisecond, so the result is the same in whatever order records come.
void Reduction::take_span(int64_t ms, const std::string_view &time) {
    if (records_ == 0 || ms < first_ms_ || (ms == first_ms_ && time < first_time_)) {
        first_ms_ = ms;
        first_time_.assign(time.data(), time.size());
    }
    if (records_ == 0 || ms > last_ms_ || (ms == last_ms_ && time > last_time_)) {
        last_ms_ = ms;
        last_time_.assign(time.data(), time.size());
    }
}

// Board histories take every identified record, the counts further down those inside the filter.
// group_of must run before add_board, which reads the last_station_ it sets.
void Reduction::add(const Record &record) {
    const bool inside = filter_accepts(options_.filter, record);
    Group *group = nullptr;
    uint32_t group_index = NONE;
    if (inside) {
        group = &group_of(record, group_index);
    }
    const bool identified = !record.board_serial.empty() ||
                            (!record.usb_serial.empty() && serials_name_boards(record.program));
    if (identified) {
        add_board(record, inside, group_index);
    }
    if (group == nullptr) {
        filtered_out_++;
        return;
    }
    take_span(record.utc_ms, record.time);
    records_++;
    if (hosts_.find(record.host) == hosts_.end()) {
        hosts_.insert(std::string(record.host)); // a set of views would not outlive the line
    }
    if (!record.board_serial.empty()) {
        group->tracks_boards = true;
        stations_[last_station_]->scanned = true;
    }
    if (record.result == Result::error) {
        group->errors++;
        count_detail(group->errors_by_detail, record.detail);
    } else {
        const bool passed = record.result == Result::pass;
        if (passed) {
            group->passed++;
        } else {
            group->failed++;
            count_detail(group->failures, record.detail);
        }
        group->cycles.add(record.duration_ms);
        Counts &hour = stations_[last_station_]->hours[hour_of(record.local_seconds)];
        (passed ? hour.passed : hour.failed)++;
        (identified ? group->judged_with_serial : group->judged_without_serial)++;
    }
    // The record's time is the end of its cycle: one of 45000 ms stamped 100000 covers 55000 to
    // 100000. Errors count as time in use too, though they add no cycle time.
    add_session(*last_sessions_, record.utc_ms - record.duration_ms, record.utc_ms,
                options_.gap_seconds * 1000);
}

// Returns, for each station index of other, the index of the same station here; merge_shard and
// merge_scans translate tests with it. A station new to this Reduction is moved over whole, which
// leaves other fit only for the reset at the end of merge.
std::vector<uint32_t> Reduction::merge_stations(Reduction &other) {
    std::vector<uint32_t> map(other.stations_.size());
    for (size_t i = 0; i < other.stations_.size(); i++) {
        const Station &from = *other.stations_[i];
        auto found = station_index_.find(from.key);
        if (found == station_index_.end()) {
            found = station_index_.emplace(from.key, static_cast<uint32_t>(stations_.size())).first;
            stations_.push_back(std::move(other.stations_[i]));
        } else {
            Station &into = *stations_[found->second];
            into.scanned = into.scanned || from.scanned;
            for (const auto &hour : from.hours) {
                Counts &counts = into.hours[hour.first];
                counts.passed += hour.second.passed;
                counts.failed += hour.second.failed;
            }
        }
        map[i] = found->second;
    }
    return map;
}

// Both rows have the same key, so the naming fields need no merging. The sessions go through
// add_session one by one, which joins a stretch of use that was split between two parts.
void Reduction::merge_group(Group &into, const Group &from) const {
    into.tracks_boards = into.tracks_boards || from.tracks_boards;
    into.passed += from.passed;
    into.failed += from.failed;
    into.errors += from.errors;
    into.judged_with_serial += from.judged_with_serial;
    into.judged_without_serial += from.judged_without_serial;
    into.cycles.merge(from.cycles);
    for (const auto &entry : from.failures) {
        into.failures[entry.first] += entry.second;
    }
    for (const auto &entry : from.errors_by_detail) {
        into.errors_by_detail[entry.first] += entry.second;
    }
    for (const auto &station : from.sessions) {
        Sessions &sessions = into.sessions[station.first];
        for (const auto &interval : station.second) {
            add_session(sessions, interval.first, interval.second, options_.gap_seconds * 1000);
        }
    }
}

std::vector<uint32_t> Reduction::merge_groups(Reduction &other) {
    std::vector<uint32_t> map(other.groups_.size());
    for (size_t i = 0; i < other.groups_.size(); i++) {
        const Group &from = *other.groups_[i];
        auto found = group_index_.find(from.key);
        if (found == group_index_.end()) {
            found = group_index_.emplace(from.key, static_cast<uint32_t>(groups_.size())).first;
            groups_.push_back(std::move(other.groups_[i]));
        } else {
            merge_group(*groups_[found->second], from);
        }
        map[i] = found->second;
    }
    return map;
}

// Runs on several threads at once. It writes to this one shard and otherwise reads; the comparison
// in take_test looks at the keys in groups_ and stations_, so those must be complete before the
// threads start.
void Reduction::merge_shard(size_t shard, const Reduction &other,
                            const std::vector<uint32_t> &group_map,
                            const std::vector<uint32_t> &station_map) {
    const Shard &from = other.shards_[shard];
    Shard &into = shards_[shard];
    for (const BoardEntry &entry : from.entries) {
        const std::string_view key(from.keys.data() + entry.key_at, entry.key_size);
        Board &board = into.find(key, hash_bytes(key));
        Test test = entry.board.first;
        test.group = test.group == NONE ? NONE : group_map[test.group];
        test.station = test.station == NONE ? NONE : station_map[test.station];
        // The first judged test; or, while there is none, the first error.
        take_test(board, test, entry.board.judged);
        // take_test raises one of the two flags; a board that was both judged and errored needs
        // the other raised here.
        board.errored = board.errored || entry.board.errored;
        if (entry.board.last_set) {
            take_last(board, entry.board.last_ms, entry.board.last_passed);
        }
    }
}

void Reduction::merge_scans(Reduction &other, const std::vector<uint32_t> &group_map,
                            const std::vector<uint32_t> &station_map) {
    for (auto &socket : other.scans_) {
        std::vector<Scan> &into = scans_[socket.first];
        for (Scan &scan : socket.second) {
            Test &test = scan.test;
            test.group = test.group == NONE ? NONE : group_map[test.group];
            test.station = test.station == NONE ? NONE : station_map[test.station];
            into.push_back(std::move(scan));
        }
    }
}

void Reduction::merge(Reduction &other) {
    merge({&other}, 1);
}

void Reduction::merge(const std::vector<Reduction *> &others, unsigned threads) {
    // Rows and stations first, one Reduction after the other (few of them);
    // then the boards, each shard on its own, the shards shared out among
    // the threads.
    std::vector<std::vector<uint32_t>> station_maps;
    std::vector<std::vector<uint32_t>> group_maps;
    for (Reduction *other : others) {
        station_maps.push_back(merge_stations(*other));
        group_maps.push_back(merge_groups(*other));
    }
    std::atomic<size_t> next_shard{0};
    auto work = [&]() {
        // The atomic counter hands each shard number to one thread, so the shards need no lock.
        for (size_t shard = next_shard++; shard < shards_.size(); shard = next_shard++) {
            for (size_t i = 0; i < others.size(); i++) {
                merge_shard(shard, *others[i], group_maps[i], station_maps[i]);
            }
        }
    };
#ifdef _WIN32
    (void)threads;
    work();
#else
    std::vector<std::thread> running;
    // Starts at 1, as the calling thread works too; with threads 0 or 1 it does everything itself.
    for (unsigned i = 1; i < threads; i++) {
        running.emplace_back(work);
    }
    work();
    // The workers read the others' shards, so they must end before the others are reset below.
    for (std::thread &thread : running) {
        thread.join();
    }
#endif
    for (size_t i = 0; i < others.size(); i++) {
        merge_scans(*others[i], group_maps[i], station_maps[i]);
    }
    for (Reduction *other : others) {
        // An empty span is copied whole: with records_ still 0, two take_span calls would each set
        // both ends, and the second would put the other's last time into first_ms_.
        if (other->records_ > 0 && records_ == 0) {
            first_ms_ = other->first_ms_;
            first_time_ = other->first_time_;
            last_ms_ = other->last_ms_;
            last_time_ = other->last_time_;
        } else if (other->records_ > 0) {
            take_span(other->first_ms_, other->first_time_);
            take_span(other->last_ms_, other->last_time_);
        }
        records_ += other->records_;
        filtered_out_ += other->filtered_out_;
        hosts_.insert(other->hosts_.begin(), other->hosts_.end());
        // Our cached row is still ours; other's were moved or merged.
        *other = Reduction(options_);
    }
}

namespace {

// The cycle histogram is not summed here; fill_rows sets it for the total when there is one
// program.
void add_figures(GroupFigures &into, const GroupFigures &from) {
    into.tested += from.tested;
    into.passed += from.passed;
    into.failed += from.failed;
    into.errors += from.errors;
    into.tracks_boards = into.tracks_boards || from.tracks_boards;
    into.boards += from.boards;
    into.first_passed += from.first_passed;
    into.first_failed += from.first_failed;
    into.final_passed += from.final_passed;
    into.retests += from.retests;
    into.error_only_boards += from.error_only_boards;
    into.judged_without_serial += from.judged_without_serial;
    into.in_use_seconds += from.in_use_seconds;
}

// Counts 6, 3 and 1 give shares 0.6, 0.3 and 0.1 and cumulative shares 0.6, 0.9 and 1. With no
// counts there are no rows, and nothing is divided by the total of 0.
template <typename Key>
std::vector<DetailCount> pareto(const std::map<Key, uint64_t> &counts,
                                DetailCount (*make)(const Key &, uint64_t)) {
    std::vector<DetailCount> rows;
    uint64_t total = 0;
    for (const auto &entry : counts) {
        rows.push_back(make(entry.first, entry.second));
        total += entry.second;
    }
    // Largest first; ties in the order of program and detail.
    std::stable_sort(
        rows.begin(), rows.end(),
        [](const DetailCount &left, const DetailCount &right) { return left.count > right.count; });
    uint64_t running = 0;
    for (DetailCount &row : rows) {
        running += row.count;
        row.share = static_cast<double>(row.count) / static_cast<double>(total);
        row.cumulative = static_cast<double>(running) / static_cast<double>(total);
    }
    return rows;
}

DetailCount failure_row(const std::pair<std::string, std::string> &key, uint64_t count) {
    return DetailCount{key.first, key.second, count, 0, 0};
}

DetailCount error_row(const std::string &key, uint64_t count) {
    return DetailCount{"", key, count, 0, 0};
}

using PeriodCounts = std::vector<std::pair<uint64_t, uint64_t>>; // good, sample per period

// Pools the counts and does not average the periods' rates: 9 of 10 and 50 of 100 give 59 / 110,
// about 0.54, not 0.7. -1 means no sample, and control_points then sets no limits.
double centre_of(const PeriodCounts &counts) {
    uint64_t good = 0;
    uint64_t sample = 0;
    for (const auto &count : counts) {
        good += count.first;
        sample += count.second;
    }
    return sample == 0 ? -1 : static_cast<double>(good) / static_cast<double>(sample);
}

// A chart's points from its periods' counts, with limits about `centre`.
std::vector<ControlPoint> control_points(const PeriodCounts &counts, double centre) {
    std::vector<ControlPoint> points;
    for (size_t i = 0; i < counts.size(); i++) {
        ControlPoint point;
        point.period = i;
        point.good = counts[i].first;
        point.sample = counts[i].second;
        // A period without a sample still gets a point, so that points[i] stays period i, but no
        // limits and no mark.
        if (point.sample > 0 && centre >= 0) {
            const auto sample = static_cast<double>(point.sample);
            point.value = static_cast<double>(point.good) / sample;
            // The standard deviation of a proportion, which shrinks as the sample grows: a centre
            // of 0.9 with 100 samples gives 0.03 and limits 0.81 and 0.99; with 25 it gives 0.06,
            // so 0.72 and, cut off, 1.
            const double sigma = std::sqrt(centre * (1 - centre) / sample);
            point.lower = std::max(0.0, centre - 3 * sigma);
            point.upper = std::min(1.0, centre + 3 * sigma);
            point.below = point.value < point.lower;
            point.above = point.value > point.upper;
        }
        points.push_back(point);
    }
    return points;
}

std::string period_text(const Period &period, bool days) {
    if (days) {
        return period.label;
    }
    // An hour's label ends in its start, and substr(11) cuts the date off the end: "2026-12-21
    // 14:00-15:00".
    return period.label + "-" + civil_text(period.start + 3600, true).substr(11);
}

void list_out_of_control(const std::vector<ControlPoint> &points, const ControlChart &chart,
                         const std::string &station, const Summary &summary,
                         std::vector<OutOfControl> &found) {
    for (const ControlPoint &point : points) {
        if (point.below || point.above) {
            OutOfControl out;
            out.program = chart.program;
            out.station = station;
            out.period = period_text(summary.periods[point.period], summary.periods_are_days);
            out.by_cycles = chart.by_cycles;
            out.value = point.value;
            out.below = point.below;
            out.limit = point.below ? point.lower : point.upper;
            found.push_back(out);
        }
    }
}

// Per program: its periods' counts, as a whole and per station.
struct ProgramPeriods {
    bool by_cycles = true;
    PeriodCounts whole;
    std::map<std::string, PeriodCounts> stations;
};

// A station's points are built for the list of periods out of control and then dropped; the chart
// keeps the program's own. Limits still follow the station's own sample sizes, so a small sample
// gets wider ones.
void control_charts(Summary &summary, const std::map<std::string, ProgramPeriods> &programs) {
    for (const auto &entry : programs) {
        ControlChart chart;
        chart.program = entry.first;
        chart.by_cycles = entry.second.by_cycles;
        chart.centre = centre_of(entry.second.whole);
        chart.points = control_points(entry.second.whole, chart.centre);
        list_out_of_control(chart.points, chart, "", summary, summary.out_of_control);
        // With a single station its points would repeat the program's, and a period out of control
        // would be listed twice.
        if (entry.second.stations.size() > 1) {
            // Each station against its program's centre line.
            for (const auto &station : entry.second.stations) {
                list_out_of_control(control_points(station.second, chart.centre), chart,
                                    station.first, summary, summary.out_of_control);
            }
        }
        summary.control_charts.push_back(std::move(chart));
    }
    // Labels are of fixed width, year first, so text order is time order. Within a period the
    // stable sort keeps a program as a whole before its stations.
    std::stable_sort(summary.out_of_control.begin(), summary.out_of_control.end(),
                     [](const OutOfControl &left, const OutOfControl &right) {
                         return left.period < right.period;
                     });
}

} // namespace

// Each board in the row and period of its first judged test.
void Reduction::count_boards(std::vector<GroupFigures> &rows) {
    // rows still has the order of groups_ here, since a test's group is used as the index;
    // fill_rows sorts the rows later.
    for (const Shard &shard : shards_) {
        count_shard(shard, rows);
    }
}

void Reduction::count_shard(const Shard &shard, std::vector<GroupFigures> &rows) {
    for (const BoardEntry &entry : shard.entries) {
        const Board &board = entry.board;
        // A board whose first test lies outside the filter is in no row's boards. Its judged
        // cycles inside count as retests, because fill_rows subtracts boards from judged cycles.
        if (board.first.group == NONE) {
            continue;
        }
        GroupFigures &row = rows[board.first.group];
        if (!board.judged) {
            row.error_only_boards++;
            continue;
        }
        row.boards++;
        (board.first.passed ? row.first_passed : row.first_failed)++;
        row.final_passed += board.last_set && board.last_passed ? 1 : 0;
        // Back to the station's clock, to land in the hour where add counted the same test.
        const int64_t local_seconds = floor_div(board.first.ms, 1000) + board.first.local_offset;
        Counts &hour = stations_[board.first.station]->hours[hour_of(local_seconds)];
        hour.boards++;
        hour.first_passed += board.first.passed ? 1 : 0;
    }
}

void Reduction::fill_rows(Summary &summary, std::vector<GroupFigures> &rows) const {
    std::map<std::string, Histogram> cycles_by_program;
    std::map<std::pair<std::string, std::string>, uint64_t> failures;
    std::map<std::string, uint64_t> errors;
    for (size_t i = 0; i < groups_.size(); i++) {
        const Group &group = *groups_[i];
        GroupFigures &row = rows[i];
        row.program = group.program;
        row.station = group.station;
        row.port = group.port;
        row.lot = group.lot;
        row.operator_name = group.operator_name;
        row.tracks_boards = group.tracks_boards;
        row.passed = group.passed;
        row.failed = group.failed;
        row.tested = group.passed + group.failed;
        row.errors = group.errors;
        row.judged_without_serial = group.judged_without_serial;
        // Judged cycles with a known board less the first ones: 10 cycles of 8 boards first tested
        // here are 2 retests. It cannot go below 0, as a board counted in a row had its first
        // judged cycle there.
        row.retests = group.judged_with_serial - row.boards;
        int64_t in_use_ms = 0;
        for (const auto &station : group.sessions) {
            for (const auto &interval : station.second) {
                in_use_ms += interval.second - interval.first;
            }
        }
        row.in_use_seconds = static_cast<double>(in_use_ms) / 1000.0;
        group.cycles.into(row.cycle);
        // operator[] makes the entry even when the row has no judged cycle, so a program with
        // errors alone is still listed.
        group.cycles.into(cycles_by_program[group.program]);
        for (const auto &entry : group.failures) {
            failures[{group.program, entry.first}] += entry.second;
        }
        for (const auto &entry : group.errors_by_detail) {
            errors[entry.first] += entry.second;
        }
    }
    std::sort(rows.begin(), rows.end(), [](const GroupFigures &left, const GroupFigures &right) {
        return std::tie(left.program, left.station, left.port, left.lot, left.operator_name) <
               std::tie(right.program, right.station, right.port, right.lot, right.operator_name);
    });
    summary.all = GroupFigures();
    summary.all.program = "all";
    for (const GroupFigures &row : rows) {
        add_figures(summary.all, row);
    }
    summary.groups = std::move(rows);
    for (auto &entry : cycles_by_program) {
        summary.programs.push_back(entry.first);
        summary.cycles.push_back(ProgramCycles{entry.first, std::move(entry.second)});
    }
    if (summary.cycles.size() == 1) {
        summary.all.cycle = summary.cycles[0].cycle;
    }
    summary.failures = pareto(failures, failure_row);
    summary.station_errors = pareto(errors, error_row);
}

// The periods with production, hours for a span of less than 48 hours and
// days otherwise; their indexes by period number.
std::map<int64_t, size_t> Reduction::make_periods(Summary &summary) const {
    std::map<int64_t, size_t> period_index;
    // These stay crossed when there is no judged cycle at all, which the test below turns into no
    // periods.
    int64_t first_hour = INT64_MAX;
    int64_t last_hour = INT64_MIN;
    for (const auto &station : stations_) {
        for (const auto &hour : station->hours) {
            if (hour.second.passed + hour.second.failed > 0) {
                first_hour = std::min(first_hour, hour.first);
                last_hour = std::max(last_hour, hour.first);
            }
        }
    }
    if (first_hour > last_hour) {
        return period_index;
    }
    // Hours 100 to 147 differ by 47 and stay hours; 100 to 148 turns to days.
    const bool days = last_hour - first_hour >= 48;
    summary.periods_are_days = days;
    const int64_t unit = days ? 24 : 1;
    for (const auto &station : stations_) {
        for (const auto &hour : station->hours) {
            if (hour.second.passed + hour.second.failed > 0) {
                period_index.emplace(floor_div(hour.first, unit), 0);
            }
        }
    }
    int64_t previous = 0;
    for (auto &entry : period_index) {
        Period period;
        period.start = entry.first * unit * 3600;
        period.label = civil_text(period.start, !days);
        // The days or hours skipped since the period before: days 10 and 13 give 2, and the first
        // period gets 0.
        period.empty_before = summary.periods.empty() ? 0 : entry.first - previous - 1;
        previous = entry.first;
        entry.second = summary.periods.size();
        summary.periods.push_back(period);
    }
    return period_index;
}

// The p-charts over the periods.
void Reduction::fill_periods(Summary &summary) const {
    const std::map<int64_t, size_t> period_index = make_periods(summary);
    if (period_index.empty()) {
        return;
    }
    const int64_t unit = summary.periods_are_days ? 24 : 1;
    std::map<std::string, ProgramPeriods> programs;
    for (const auto &station : stations_) {
        ProgramPeriods &program = programs[station->program];
        // A program whose boards are known at some station: its chart is of
        // first-pass yield.
        program.by_cycles =
            program.by_cycles && !serials_name_boards(station->program) && !station->scanned;
        program.whole.resize(summary.periods.size());
        PeriodCounts &own = program.stations[station->host];
        own.resize(summary.periods.size());
        for (const auto &hour : station->hours) {
            const Counts &counts = hour.second;
            if (counts.passed + counts.failed == 0) {
                continue; // boards are first tested in judged cycles
            }
            // at() finds it, since make_periods entered the period of every hour with judged
            // cycles.
            const size_t index = period_index.at(floor_div(hour.first, unit));
            Period &period = summary.periods[index];
            period.passed += counts.passed;
            period.failed += counts.failed;
            period.boards += counts.boards;
            period.first_passed += counts.first_passed;
            const uint64_t good = program.by_cycles ? counts.passed : counts.first_passed;
            const uint64_t sample =
                program.by_cycles ? counts.passed + counts.failed : counts.boards;
            program.whole[index].first += good;
            program.whole[index].second += sample;
            own[index].first += good;
            own[index].second += sample;
        }
    }
    control_charts(summary, programs);
}

// At each socket, in time order, a serial that comes again in the next
// scanned cycle within DOUBLE_SCAN_SECONDS, after a cycle that passed, is
// taken for the scanner read twice (or the label of the board before
// scanned again): a board that has just passed is not tested again at
// once, while one that has just failed or met a station fault is, and
// that is a retest. A double scan's board is unknown. It stays in the cycle counts, is no test of
// the board, and is listed. Every other scanned cycle is a test of its board.
void Reduction::take_scans(Summary &summary) {
    // Sorted by key so that the double scans are listed in a fixed order however the scans were
    // gathered. Keys are unique, so the pointers are never compared.
    std::vector<std::pair<std::string, std::vector<Scan> *>> sockets;
    for (auto &socket : scans_) {
        sockets.emplace_back(socket.first, &socket.second);
    }
    std::sort(sockets.begin(), sockets.end());
    for (auto &socket : sockets) {
        std::vector<Scan> &scans = *socket.second;
        std::sort(scans.begin(), scans.end());
        for (size_t i = 0; i < scans.size(); i++) {
            const Scan &scan = scans[i];
            const int64_t apart = i > 0 ? scan.test.ms - scans[i - 1].test.ms : 0;
            // The cycle before may itself have been a double scan; a run of passes with one serial
            // is therefore measured from each to the next, not from the first.
            if (i > 0 && scans[i - 1].serial == scan.serial && scans[i - 1].judged &&
                scans[i - 1].test.passed && apart <= DOUBLE_SCAN_SECONDS * 1000) {
                // A double scan outside the filter is not listed, but is still no test of the
                // board.
                if (scan.test.group != NONE) {
                    DoubleScan twice;
                    twice.serial = scan.serial;
                    twice.station = key_part(socket.first, 0);
                    twice.port = key_part(socket.first, 1);
                    twice.ms_apart = apart;
                    twice.at = clock_text(floor_div(scan.test.ms, 1000) + scan.test.local_offset);
                    summary.double_scans.push_back(twice);
                    // add counted this cycle with a serial. Moving it to the other count keeps the
                    // judged total and stops it from becoming a retest; an error was in neither
                    // count.
                    if (scan.judged) {
                        Group &group = *groups_[scan.test.group];
                        group.judged_with_serial--;
                        group.judged_without_serial++;
                    }
                }
                continue;
            }
            Board &board = board_of("", scan.serial);
            take_test(board, scan.test, scan.judged);
            if (scan.test.group != NONE && scan.judged) {
                take_last(board, scan.test.ms, scan.test.passed);
            }
        }
    }
}

// Fills in the Summary it is given. take_scans must come first, as it makes the scanned boards and
// corrects the serial counts; count_boards then gives fill_rows the boards it needs for retests
// and fill_periods the boards of each hour. Running it twice would count boards twice in those
// hours.
Summary Reduction::finish(Summary summary) {
    summary.records = records_;
    summary.filtered_out = filtered_out_;
    summary.filter = options_.filter;
    summary.by = options_.by;
    summary.gap_seconds = options_.gap_seconds;
    if (records_ > 0) {
        summary.first_time = first_time_;
        summary.last_time = last_time_;
    }
    summary.stations.assign(hosts_.begin(), hosts_.end());
    take_scans(summary);
    std::vector<GroupFigures> rows(groups_.size());
    count_boards(rows);
    fill_rows(summary, rows);
    fill_periods(summary);
    return summary;
}

} // namespace boardreport
