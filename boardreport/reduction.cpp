#include "reduction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>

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
    size_t at = 0;
    for (;;) {
        uint32_t size = 0;
        std::memcpy(&size, key.data() + at, sizeof size);
        at += sizeof size;
        if (part-- == 0) {
            return key.substr(at, size);
        }
        at += size;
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
    if (filter.has_from && (filter.from.has_offset ? floor_div(record.utc_ms, 1000)
                                                   : record.local_seconds) < filter.from.seconds) {
        return false;
    }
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

void Reduction::Cycles::add(int64_t ms, uint64_t count) {
    if (ms >= 0 && ms < FLAT_MS) {
        const auto at = static_cast<size_t>(ms);
        if (at >= small.size()) {
            small.resize(std::max<size_t>(at + 1, std::min<size_t>(FLAT_MS, small.size() * 2)));
        }
        small[at] += count;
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

Reduction::Reduction(const Options &options) : options_(options) {}

// Merges [start, end] into the intervals, joining every interval that lies
// within the gap of it. Ends grow with starts, so those are neighbours.
void Reduction::add_session(Sessions &sessions, int64_t start, int64_t end, int64_t gap) {
    if (!sessions.empty()) {
        auto last = std::prev(sessions.end());
        if (start >= last->first && start <= last->second + gap) {
            last->second = std::max(last->second, end); // the common case: the next cycle
            return;
        }
    }
    auto at = sessions.upper_bound(start);
    if (at != sessions.begin() && std::prev(at)->second + gap >= start) {
        at = std::prev(at);
    }
    int64_t first = start, last = end;
    while (at != sessions.end() && at->first <= end + gap) {
        first = std::min(first, at->first);
        last = std::max(last, at->second);
        at = sessions.erase(at);
    }
    sessions.emplace(first, last);
}

Reduction::Group &Reduction::group_of(const Record &record, uint32_t &index) {
    const std::string_view fields[5] = {record.program, record.host, record.port, record.lot,
                                        record.operator_name};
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
    const GroupBy by = options_.by;
    std::string &key = key_scratch_;
    key.clear();
    append_key(key, record.program);
    append_key(key, by == GroupBy::station || by == GroupBy::port ? record.host : "");
    append_key(key, by == GroupBy::port ? record.port : "");
    append_key(key, by == GroupBy::lot ? record.lot : "");
    append_key(key, by == GroupBy::operator_name ? record.operator_name : "");
    auto found = group_index_.find(key);
    if (found == group_index_.end()) {
        auto group = std::make_unique<Group>();
        group->key = key;
        group->program = std::string(record.program);
        group->station = by == GroupBy::station || by == GroupBy::port ? record.host : "";
        group->port = by == GroupBy::port ? record.port : "";
        group->lot = by == GroupBy::lot ? record.lot : "";
        group->operator_name = by == GroupBy::operator_name ? record.operator_name : "";
        group->tracks_boards = serials_name_boards(group->program);
        found = group_index_.emplace(key, static_cast<uint32_t>(groups_.size())).first;
        groups_.push_back(std::move(group));
    }
    for (size_t i = 0; i < 5; i++) {
        last_key_fields_[i].assign(fields[i].data(), fields[i].size());
    }
    index = last_group_ = found->second;
    Group &group = *groups_[index];
    key.clear();
    append_key(key, record.host);
    append_key(key, record.port);
    last_sessions_ = &group.sessions[key];
    std::string station_key;
    append_key(station_key, record.program);
    append_key(station_key, record.host);
    auto station = station_index_.find(station_key);
    if (station == station_index_.end()) {
        auto made = std::make_unique<Station>();
        made->key = station_key;
        made->program = std::string(record.program);
        made->host = std::string(record.host);
        station =
            station_index_.emplace(station_key, static_cast<uint32_t>(stations_.size())).first;
        stations_.push_back(std::move(made));
    }
    last_station_ = station->second;
    return group;
}

void Reduction::grow_boards() {
    std::vector<uint64_t> slots(std::max<size_t>(1024, board_slots_.size() * 2), 0);
    const size_t mask = slots.size() - 1;
    // The entries and their keys in order: the memory is read straight on.
    for (size_t i = 0; i < boards_.size(); i++) {
        const BoardEntry &entry = boards_[i];
        const uint64_t hash =
            hash_bytes(std::string_view(board_keys_.data() + entry.key_at, entry.key_size));
        size_t slot = hash & mask;
        while (slots[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        slots[slot] = (hash & ~uint64_t{0xffffffffu}) | (i + 1);
    }
    board_slots_.swap(slots);
}

Reduction::Board &Reduction::board_of_key(std::string_view key, uint64_t hash) {
    if ((boards_.size() + 1) * 2 > board_slots_.size()) {
        grow_boards();
    }
    const size_t mask = board_slots_.size() - 1;
    const uint64_t tag = hash & ~uint64_t{0xffffffffu};
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint64_t kept = board_slots_[slot];
        if (kept == 0) {
            BoardEntry made;
            made.key_at = board_keys_.size();
            made.key_size = static_cast<uint32_t>(key.size());
            board_keys_.append(key.data(), key.size());
            boards_.push_back(made);
            board_slots_[slot] = tag | boards_.size();
            last_board_ = static_cast<uint32_t>(boards_.size() - 1);
            return boards_.back().board;
        }
        if ((kept & ~uint64_t{0xffffffffu}) != tag) {
            continue;
        }
        BoardEntry &candidate = boards_[(kept & 0xffffffffu) - 1];
        if (candidate.key_size == key.size() &&
            board_keys_.compare(candidate.key_at, key.size(), key.data(), key.size()) == 0) {
            last_board_ = static_cast<uint32_t>((kept & 0xffffffffu) - 1);
            return candidate.board;
        }
    }
}

Reduction::Board &Reduction::board_of(std::string_view usb_id, std::string_view serial) {
    std::string &key = key_scratch_;
    key.clear();
    append_key(key, usb_id);
    append_key(key, serial);
    return board_of_key(key, hash_bytes(key));
}

// Which board a record is of: its scanned serial where it has one (under a
// key no USB ID can spell: an empty first part), else, for a program whose
// boards are USB devices, the device's ID and serial number; else none.
Reduction::Board *Reduction::board_of_record(const Record &record, uint32_t &index) {
    if (!record.board_serial.empty()) {
        Board &board = board_of("", record.board_serial);
        index = last_board_;
        return &board;
    }
    if (!record.usb_serial.empty() && serials_name_boards(record.program)) {
        return &board_of(record.usb_id, record.usb_serial);
    }
    return nullptr;
}

// The order of a board's tests, whatever order they are read in: by time;
// at the same millisecond a judged test before an error, a FAIL before a
// PASS (a board retested within the millisecond failed first), a test
// inside the filter before one outside it, then by row and station key.
bool Reduction::first_before(const Test &a, bool a_judged, const Test &b, bool b_judged) const {
    if (a_judged != b_judged) {
        return a_judged;
    }
    if (a.ms != b.ms) {
        return a.ms < b.ms;
    }
    if (a.passed != b.passed) {
        return !a.passed;
    }
    if ((a.group == NONE) != (b.group == NONE)) {
        return a.group != NONE;
    }
    if (a.group != NONE && a.group != b.group) {
        return groups_[a.group]->key < groups_[b.group]->key;
    }
    if (a.station != NONE && b.station != NONE && a.station != b.station) {
        return stations_[a.station]->key < stations_[b.station]->key;
    }
    return a.local_offset < b.local_offset;
}

void Reduction::take_test(Board &board, const Test &test, bool judged) {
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
    if (!board.last_set || ms > board.last_ms || (ms == board.last_ms && passed)) {
        board.last_ms = ms;
        board.last_passed = passed;
        board.last_set = true;
    }
}

void Reduction::add(const Record &record) {
    const bool inside = filter_accepts(options_.filter, record);
    const bool judged = record.result != Result::error;
    Group *group = nullptr;
    uint32_t group_index = NONE;
    if (inside) {
        group = &group_of(record, group_index);
    }
    // A board's history is read whatever the filter: its first judged test
    // may be outside it.
    uint32_t board_index = NONE;
    Board *identified = board_of_record(record, board_index);
    if (identified != nullptr) {
        Board &board = *identified;
        Test test;
        test.ms = record.utc_ms;
        test.local_offset =
            static_cast<int32_t>(record.local_seconds - floor_div(record.utc_ms, 1000));
        test.group = group_index;
        test.station = inside ? last_station_ : NONE;
        test.passed = record.result == Result::pass;
        if (!record.board_serial.empty()) {
            // Taken at the end, once double scans are known.
            std::string socket;
            append_key(socket, record.host);
            append_key(socket, record.port);
            scans_[socket].push_back(Scan{test, board_index, judged});
        } else {
            take_test(board, test, judged);
            if (inside && judged) {
                take_last(board, record.utc_ms, test.passed);
            }
        }
    }
    if (!inside) {
        filtered_out_++;
        return;
    }
    if (records_ == 0 || record.utc_ms < first_ms_ ||
        (record.utc_ms == first_ms_ && record.time < first_time_)) {
        first_ms_ = record.utc_ms;
        first_time_.assign(record.time.data(), record.time.size());
    }
    if (records_ == 0 || record.utc_ms > last_ms_ ||
        (record.utc_ms == last_ms_ && record.time > last_time_)) {
        last_ms_ = record.utc_ms;
        last_time_.assign(record.time.data(), record.time.size());
    }
    records_++;
    if (hosts_.find(record.host) == hosts_.end()) {
        hosts_.emplace(record.host);
    }
    Station &station = *stations_[last_station_];
    if (record.result == Result::pass) {
        group->passed++;
    } else if (record.result == Result::fail) {
        group->failed++;
        auto found = group->failures.find(record.detail);
        if (found == group->failures.end()) {
            group->failures.emplace(std::string(record.detail), 1);
        } else {
            found->second++;
        }
    } else {
        group->errors++;
        auto found = group->errors_by_detail.find(record.detail);
        if (found == group->errors_by_detail.end()) {
            group->errors_by_detail.emplace(std::string(record.detail), 1);
        } else {
            found->second++;
        }
    }
    if (!record.board_serial.empty()) {
        group->tracks_boards = true;
        station.scanned = true;
    }
    if (judged) {
        group->cycles.add(record.duration_ms);
        Counts &hour = station.hours[hour_of(record.local_seconds)];
        (record.result == Result::pass ? hour.passed : hour.failed)++;
        (identified == nullptr ? group->judged_without_serial : group->judged_with_serial)++;
    }
    add_session(*last_sessions_, record.utc_ms - record.duration_ms, record.utc_ms,
                options_.gap_seconds * 1000);
}

void Reduction::merge(Reduction &other) {
    std::vector<uint32_t> group_map(other.groups_.size()), station_map(other.stations_.size());
    for (size_t i = 0; i < other.stations_.size(); i++) {
        Station &from = *other.stations_[i];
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
        station_map[i] = found->second;
    }
    for (size_t i = 0; i < other.groups_.size(); i++) {
        Group &from = *other.groups_[i];
        auto found = group_index_.find(from.key);
        if (found == group_index_.end()) {
            found = group_index_.emplace(from.key, static_cast<uint32_t>(groups_.size())).first;
            groups_.push_back(std::move(other.groups_[i]));
        } else {
            Group &into = *groups_[found->second];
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
                    add_session(sessions, interval.first, interval.second,
                                options_.gap_seconds * 1000);
                }
            }
        }
        group_map[i] = found->second;
    }
    std::vector<uint32_t> board_map(other.boards_.size());
    for (size_t i = 0; i < other.boards_.size(); i++) {
        const BoardEntry &entry = other.boards_[i];
        const std::string_view key(other.board_keys_.data() + entry.key_at, entry.key_size);
        Board &board = board_of_key(key, hash_bytes(key));
        board_map[i] = last_board_;
        Test test = entry.board.first;
        test.group = test.group == NONE ? NONE : group_map[test.group];
        test.station = test.station == NONE ? NONE : station_map[test.station];
        if (entry.board.judged) {
            take_test(board, test, true);
        }
        if (entry.board.errored) {
            // Only whether the board had an error and, while it has no
            // judged test, its first one matter.
            if (!entry.board.judged) {
                take_test(board, test, false);
            } else {
                board.errored = true;
            }
        }
        if (entry.board.last_set) {
            take_last(board, entry.board.last_ms, entry.board.last_passed);
        }
    }
    if (other.records_ > 0) {
        if (records_ == 0 || other.first_ms_ < first_ms_ ||
            (other.first_ms_ == first_ms_ && other.first_time_ < first_time_)) {
            first_ms_ = other.first_ms_;
            first_time_ = other.first_time_;
        }
        if (records_ == 0 || other.last_ms_ > last_ms_ ||
            (other.last_ms_ == last_ms_ && other.last_time_ > last_time_)) {
            last_ms_ = other.last_ms_;
            last_time_ = other.last_time_;
        }
    }
    for (auto &socket : other.scans_) {
        std::vector<Scan> &into = scans_[socket.first];
        for (Scan scan : socket.second) {
            scan.board = board_map[scan.board];
            scan.test.group = scan.test.group == NONE ? NONE : group_map[scan.test.group];
            scan.test.station = scan.test.station == NONE ? NONE : station_map[scan.test.station];
            into.push_back(scan);
        }
    }
    records_ += other.records_;
    filtered_out_ += other.filtered_out_;
    hosts_.insert(other.hosts_.begin(), other.hosts_.end());
    // Our cached row is still ours; other's were moved or merged.
    other = Reduction(options_);
}

namespace {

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
    std::stable_sort(rows.begin(), rows.end(),
                     [](const DetailCount &a, const DetailCount &b) { return a.count > b.count; });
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

// Fills a chart's points from its periods' counts (good of sample).
void control_points(ControlChart &chart, const std::vector<std::pair<uint64_t, uint64_t>> &counts) {
    uint64_t good = 0, sample = 0;
    for (const auto &count : counts) {
        good += count.first;
        sample += count.second;
    }
    chart.centre = sample == 0 ? -1 : static_cast<double>(good) / static_cast<double>(sample);
    for (size_t i = 0; i < counts.size(); i++) {
        ControlPoint point;
        point.period = i;
        point.good = counts[i].first;
        point.sample = counts[i].second;
        if (point.sample > 0 && chart.centre >= 0) {
            const double n = static_cast<double>(point.sample);
            point.value = static_cast<double>(point.good) / n;
            const double sigma = std::sqrt(chart.centre * (1 - chart.centre) / n);
            point.lower = std::max(0.0, chart.centre - 3 * sigma);
            point.upper = std::min(1.0, chart.centre + 3 * sigma);
            point.below = point.value < point.lower;
            point.above = point.value > point.upper;
        }
        chart.points.push_back(point);
    }
}

std::string period_text(const Period &period, bool days) {
    if (days) {
        return period.label;
    }
    return period.label + "-" + civil_text(period.start + 3600, true).substr(11);
}

} // namespace

// At each socket, in time order, a serial that comes again in the next
// scanned cycle within DOUBLE_SCAN_SECONDS is taken for the scanner read
// twice (or the label of the board before scanned again): that cycle's
// board is unknown. It stays in the cycle counts, is no test of the
// board, and is listed. Every other scanned cycle is a test of its board.
void Reduction::take_scans(Summary &summary) {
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
            Board &board = boards_[scan.board].board;
            if (i > 0 && scans[i - 1].board == scan.board &&
                scan.test.ms - scans[i - 1].test.ms <= DOUBLE_SCAN_SECONDS * 1000) {
                if (scan.test.group != NONE) {
                    const BoardEntry &entry = boards_[scan.board];
                    DoubleScan twice;
                    // The key is an empty part, then the serial.
                    twice.serial = key_part(board_keys_.substr(entry.key_at, entry.key_size), 1);
                    twice.station = key_part(socket.first, 0);
                    twice.port = key_part(socket.first, 1);
                    twice.ms_apart = scan.test.ms - scans[i - 1].test.ms;
                    twice.at = clock_text(floor_div(scan.test.ms, 1000) + scan.test.local_offset);
                    summary.double_scans.push_back(twice);
                    if (scan.judged) {
                        Group &group = *groups_[scan.test.group];
                        group.judged_with_serial--;
                        group.judged_without_serial++;
                    }
                }
                continue;
            }
            take_test(board, scan.test, scan.judged);
            if (scan.test.group != NONE && scan.judged) {
                take_last(board, scan.test.ms, scan.test.passed);
            }
        }
    }
}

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

    // Each board in the row and period of its first judged test.
    std::vector<GroupFigures> figures(groups_.size());
    for (const BoardEntry &entry : boards_) {
        const Board &board = entry.board;
        if (board.first.group == NONE) {
            continue;
        }
        GroupFigures &row = figures[board.first.group];
        if (!board.judged) {
            row.error_only_boards++;
            continue;
        }
        row.boards++;
        (board.first.passed ? row.first_passed : row.first_failed)++;
        row.final_passed += board.last_set && board.last_passed ? 1 : 0;
        const int64_t local_seconds = floor_div(board.first.ms, 1000) + board.first.local_offset;
        Counts &hour = stations_[board.first.station]->hours[hour_of(local_seconds)];
        hour.boards++;
        hour.first_passed += board.first.passed ? 1 : 0;
    }

    std::map<std::string, Histogram> cycles_by_program;
    std::map<std::pair<std::string, std::string>, uint64_t> failures;
    std::map<std::string, uint64_t> errors;
    for (size_t i = 0; i < groups_.size(); i++) {
        const Group &group = *groups_[i];
        GroupFigures &row = figures[i];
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
        row.retests = group.judged_with_serial - row.boards;
        int64_t in_use_ms = 0;
        for (const auto &station : group.sessions) {
            for (const auto &interval : station.second) {
                in_use_ms += interval.second - interval.first;
            }
        }
        row.in_use_seconds = static_cast<double>(in_use_ms) / 1000.0;
        group.cycles.into(row.cycle);
        group.cycles.into(cycles_by_program[group.program]);
        for (const auto &entry : group.failures) {
            failures[{group.program, entry.first}] += entry.second;
        }
        for (const auto &entry : group.errors_by_detail) {
            errors[entry.first] += entry.second;
        }
    }
    std::sort(figures.begin(), figures.end(), [](const GroupFigures &a, const GroupFigures &b) {
        return std::tie(a.program, a.station, a.port, a.lot, a.operator_name) <
               std::tie(b.program, b.station, b.port, b.lot, b.operator_name);
    });
    summary.all = GroupFigures();
    summary.all.program = "all";
    for (GroupFigures &row : figures) {
        add_figures(summary.all, row);
    }
    summary.groups = std::move(figures);
    for (auto &entry : cycles_by_program) {
        summary.programs.push_back(entry.first);
        summary.cycles.push_back(ProgramCycles{entry.first, std::move(entry.second)});
    }
    if (summary.cycles.size() == 1) {
        summary.all.cycle = summary.cycles[0].cycle;
    }
    summary.failures = pareto(failures, failure_row);
    summary.station_errors = pareto(errors, error_row);

    // The periods: hours for a span of less than 48 hours, days otherwise,
    // as one series with the empty periods in it.
    bool any = false;
    int64_t first_hour = 0, last_hour = 0;
    for (const auto &station : stations_) {
        for (const auto &hour : station->hours) {
            if (hour.second.passed + hour.second.failed == 0) {
                continue;
            }
            first_hour = any ? std::min(first_hour, hour.first) : hour.first;
            last_hour = any ? std::max(last_hour, hour.first) : hour.first;
            any = true;
        }
    }
    summary.periods.clear();
    summary.control_charts.clear();
    summary.out_of_control.clear();
    if (!any) {
        return summary;
    }
    const bool days = last_hour - first_hour >= 48;
    summary.periods_are_days = days;
    const int64_t unit = days ? 24 : 1;
    std::map<int64_t, size_t> period_index; // the periods with production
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
        period.empty_before = summary.periods.empty() ? 0 : entry.first - previous - 1;
        previous = entry.first;
        entry.second = summary.periods.size();
        summary.periods.push_back(period);
    }
    auto period_of = [&](int64_t hour) { return period_index.at(floor_div(hour, unit)); };
    // Per program: its periods' counts, as a whole and per station.
    struct ProgramPeriods {
        bool by_cycles = true;
        std::vector<std::pair<uint64_t, uint64_t>> whole;
        std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> stations;
    };
    std::map<std::string, ProgramPeriods> programs;
    for (const auto &station : stations_) {
        ProgramPeriods &program = programs[station->program];
        // A program whose boards are known at some station: its chart is of
        // first-pass yield.
        program.by_cycles =
            program.by_cycles && !serials_name_boards(station->program) && !station->scanned;
        program.whole.resize(summary.periods.size());
        auto &own = program.stations[station->host];
        own.resize(summary.periods.size());
        for (const auto &hour : station->hours) {
            const Counts &counts = hour.second;
            if (counts.passed + counts.failed == 0) {
                continue; // boards are first tested in judged cycles
            }
            const size_t at = period_of(hour.first);
            Period &period = summary.periods[at];
            period.passed += counts.passed;
            period.failed += counts.failed;
            period.boards += counts.boards;
            period.first_passed += counts.first_passed;
            const uint64_t good = program.by_cycles ? counts.passed : counts.first_passed;
            const uint64_t sample =
                program.by_cycles ? counts.passed + counts.failed : counts.boards;
            program.whole[at].first += good;
            program.whole[at].second += sample;
            own[at].first += good;
            own[at].second += sample;
        }
    }
    for (auto &entry : programs) {
        ControlChart chart;
        chart.program = entry.first;
        chart.by_cycles = entry.second.by_cycles;
        control_points(chart, entry.second.whole);
        std::vector<OutOfControl> found;
        auto list = [&](const ControlChart &points, const std::string &station) {
            for (const ControlPoint &point : points.points) {
                if (point.below || point.above) {
                    OutOfControl out;
                    out.program = chart.program;
                    out.station = station;
                    out.period = period_text(summary.periods[point.period], days);
                    out.by_cycles = chart.by_cycles;
                    out.value = point.value;
                    out.below = point.below;
                    out.limit = point.below ? point.lower : point.upper;
                    found.push_back(out);
                }
            }
        };
        list(chart, "");
        if (entry.second.stations.size() > 1) {
            // Each station against its program's centre line.
            for (const auto &station : entry.second.stations) {
                ControlChart own;
                control_points(own, station.second);
                ControlChart against = chart;
                against.points.clear();
                for (ControlPoint point : own.points) {
                    if (point.sample > 0 && chart.centre >= 0) {
                        const double n = static_cast<double>(point.sample);
                        const double sigma = std::sqrt(chart.centre * (1 - chart.centre) / n);
                        point.lower = std::max(0.0, chart.centre - 3 * sigma);
                        point.upper = std::min(1.0, chart.centre + 3 * sigma);
                        point.below = point.value < point.lower;
                        point.above = point.value > point.upper;
                    }
                    against.points.push_back(point);
                }
                list(against, station.first);
            }
        }
        std::stable_sort(
            found.begin(), found.end(),
            [](const OutOfControl &a, const OutOfControl &b) { return a.period < b.period; });
        summary.out_of_control.insert(summary.out_of_control.end(), found.begin(), found.end());
        summary.control_charts.push_back(std::move(chart));
    }
    std::stable_sort(
        summary.out_of_control.begin(), summary.out_of_control.end(),
        [](const OutOfControl &a, const OutOfControl &b) { return a.period < b.period; });
    return summary;
}

} // namespace boardreport
