#include "summary.h"

#include <algorithm>
#include <cmath>

namespace boardreport {

int64_t Histogram::percentile(double percent) const {
    if (total == 0) {
        return -1;
    }
    const uint64_t rank = std::max<uint64_t>(
        1, static_cast<uint64_t>(std::ceil(percent / 100.0 * static_cast<double>(total) - 1e-9)));
    uint64_t seen = 0;
    for (const auto &entry : counts) {
        seen += entry.second;
        if (seen >= rank) {
            return entry.first;
        }
    }
    return counts.rbegin()->first;
}

namespace {

// FNV-1a, 64 bits, over both strings with a separator no field holds.
uint64_t board_key(const std::string &usb_id, const std::string &serial) {
    uint64_t hash = 14695981039346656037ULL;
    auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    };
    for (unsigned char byte : usb_id) {
        mix(byte);
    }
    mix('\n');
    for (unsigned char byte : serial) {
        mix(byte);
    }
    return hash == 0 ? 1 : hash;
}

} // namespace

// False when the key was there already. The table stays at most half full.
bool SummaryBuilder::insert_board(uint64_t key) {
    if ((boards_count_ + 1) * 2 > boards_seen_.size()) {
        std::vector<uint64_t> old(std::max<size_t>(1024, boards_seen_.size() * 2), 0);
        old.swap(boards_seen_);
        boards_count_ = 0;
        for (uint64_t kept : old) {
            if (kept != 0) {
                insert_board(kept);
            }
        }
    }
    const size_t mask = boards_seen_.size() - 1;
    for (size_t slot = (key ^ (key >> 29)) & mask;; slot = (slot + 1) & mask) {
        if (boards_seen_[slot] == key) {
            return false;
        }
        if (boards_seen_[slot] == 0) {
            boards_seen_[slot] = key;
            boards_count_++;
            return true;
        }
    }
}

bool Filter::accepts(const Record &record) const {
    if (has_from && (from.has_offset ? record.utc_seconds : record.local_seconds) < from.seconds) {
        return false;
    }
    if (has_to && (to.has_offset ? record.utc_seconds : record.local_seconds) >=
                      to.seconds + to.span_seconds) {
        return false;
    }
    return (program.empty() || record.program == program) &&
           (station.empty() || record.host == station) && (lot.empty() || record.lot == lot);
}

bool serials_name_boards(const std::string &program) {
    return program.compare(0, 9, "loopcheck") == 0;
}

double GroupFigures::yield() const {
    return passed + failed == 0 ? -1 : static_cast<double>(passed) / (passed + failed);
}

double GroupFigures::first_pass_yield() const {
    return first_passed + first_failed == 0
               ? -1
               : static_cast<double>(first_passed) / (first_passed + first_failed);
}

double GroupFigures::boards_per_hour() const {
    return in_use_seconds <= 0 ? -1 : (passed + failed) * 3600.0 / in_use_seconds;
}

SummaryBuilder::SummaryBuilder(const Options &options) : options_(options) {
    summary_.by = options.by;
    summary_.gap_seconds = options.gap_seconds;
}

void SummaryBuilder::add(const Record &record) {
    if (!options_.filter.accepts(record)) {
        summary_.filtered_out++;
        return;
    }
    if (summary_.records == 0 || record.utc_seconds < first_utc_) {
        first_utc_ = record.utc_seconds;
        summary_.first_time = record.time;
    }
    if (summary_.records == 0 || record.utc_seconds >= last_utc_) {
        last_utc_ = record.utc_seconds;
        summary_.last_time = record.time;
    }
    summary_.records++;

    if (!last_group_ || record.program != last_program_ || record.host != last_host_ ||
        record.port != last_port_) {
        std::string key = record.program;
        if (options_.by != GroupBy::program) {
            key += '\n' + record.host;
        }
        if (options_.by == GroupBy::port) {
            key += '\n' + record.port;
        }
        last_group_ = &groups_[key];
        last_session_ = &last_group_->sessions[record.host + '\n' + record.port];
        last_program_ = record.program;
        last_host_ = record.host;
        last_port_ = record.port;
    }
    GroupState &group = *last_group_;
    GroupFigures &figures = group.figures;
    if (figures.tested == 0) {
        figures.program = record.program;
        figures.station = options_.by != GroupBy::program ? record.host : "";
        figures.port = options_.by == GroupBy::port ? record.port : "";
        figures.tracks_boards = serials_name_boards(record.program);
    }
    figures.tested++;
    const bool judged = record.result != Result::error;
    if (record.result == Result::pass) {
        figures.passed++;
    } else if (record.result == Result::fail) {
        figures.failed++;
        failures_[{record.program, record.detail}]++;
    } else {
        figures.errors++;
        errors_[record.detail]++;
    }
    if (judged) {
        figures.cycle.add(record.duration_ms);
        const int64_t hour = record.local_seconds / 3600 - (record.local_seconds < 0);
        if (!last_period_ || hour != last_hour_) {
            last_period_ = &hours_[hour];
            last_hour_ = hour;
        }
        (record.result == Result::pass ? last_period_->passed : last_period_->failed)++;
    }
    // A board's first judged test decides its first pass; a station error
    // says nothing about the board.
    if (judged && figures.tracks_boards) {
        if (record.usb_serial.empty()) {
            figures.judged_without_serial++;
        } else {
            if (insert_board(board_key(record.usb_id, record.usb_serial))) {
                figures.boards++;
                (record.result == Result::pass ? figures.first_passed : figures.first_failed)++;
            } else {
                figures.retests++;
            }
        }
    }
    // The station is in use from a cycle's start to its end; a pause longer
    // than the gap between one cycle's end and the next one's start is cut out.
    const int64_t end_ms = record.utc_seconds * 1000;
    const int64_t start_ms = end_ms - record.duration_ms;
    Session &session = *last_session_;
    if (!session.open) {
        session = Session{start_ms, end_ms, true};
    } else if (start_ms - session.last_ms > options_.gap_seconds * 1000) {
        figures.in_use_seconds += (session.last_ms - session.start_ms) / 1000.0;
        session = Session{start_ms, end_ms, true};
    } else {
        session.start_ms = std::min(session.start_ms, start_ms);
        session.last_ms = std::max(session.last_ms, end_ms);
    }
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
    into.retests += from.retests;
    into.judged_without_serial += from.judged_without_serial;
    into.in_use_seconds += from.in_use_seconds;
    for (const auto &entry : from.cycle.counts) {
        into.cycle.counts[entry.first] += entry.second;
    }
    into.cycle.total += from.cycle.total;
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
        row.share = static_cast<double>(row.count) / total;
        row.cumulative = static_cast<double>(running) / total;
    }
    return rows;
}

DetailCount failure_row(const std::pair<std::string, std::string> &key, uint64_t count) {
    return DetailCount{key.first, key.second, count, 0, 0};
}

DetailCount error_row(const std::string &key, uint64_t count) {
    return DetailCount{"", key, count, 0, 0};
}

} // namespace

Summary SummaryBuilder::finish() {
    summary_.all.program = "all";
    for (auto &entry : groups_) {
        GroupState &group = entry.second;
        for (auto &session : group.sessions) {
            group.figures.in_use_seconds +=
                (session.second.last_ms - session.second.start_ms) / 1000.0;
        }
        group.sessions.clear();
        add_figures(summary_.all, group.figures);
        summary_.groups.push_back(std::move(group.figures));
    }
    groups_.clear();
    summary_.failures = pareto(failures_, failure_row);
    summary_.station_errors = pareto(errors_, error_row);
    // Hours for a span of up to two days, days beyond.
    if (!hours_.empty()) {
        summary_.periods_are_days = hours_.rbegin()->first - hours_.begin()->first >= 48;
        std::map<int64_t, Period> periods;
        for (const auto &entry : hours_) {
            const int64_t key = summary_.periods_are_days
                                    ? entry.first / 24 - (entry.first < 0 && entry.first % 24)
                                    : entry.first;
            Period &period = periods[key];
            period.passed += entry.second.passed;
            period.failed += entry.second.failed;
        }
        for (auto &entry : periods) {
            entry.second.label =
                civil_text(entry.first * (summary_.periods_are_days ? 86400 : 3600),
                           !summary_.periods_are_days);
            summary_.periods.push_back(entry.second);
        }
    }
    return std::move(summary_);
}

} // namespace boardreport
