/*
 * Turns the CSV text of station logs into records and merges several logs into one sequence by
 * time. LogReader::next drives the reading of one log: read_raw splits the buffered input into
 * fields, a header line sets the layout, and convert checks the fields and fills the caller's
 * Record. A line that fails is told to the problem sink and passed over, while a first line that
 * is no header ends the log. MergedLogs holds one record per reader and hands out the earliest
 * through a heap.
 */
#include "log_reader.h"

#include "station_log.h"

#include <algorithm>
#include <cstdio>

namespace boardreport {

namespace {

using station_log::MAX_RECORD_BYTES;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // March counts as month 0 here, and (153 * m + 2) / 5 gives the days before month m: 0 for
    // March, 31 for April, 306 for January.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days. 719468 moves day 0 to 1970-01-01: that date has era 4
    // and day_of_era 135080, and 4 * 146097 + 135080 is 719468.
    return era * 146097 + day_of_era - 719468;
}

int days_in_month(int64_t year, int64_t month) {
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// Reads exactly `width` digits at text[at].
bool digits(const std::string &text, size_t at, size_t width, int64_t &value) {
    if (at + width > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = at; i < at + width; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The pieces both time forms share. Returns the position after what it read.
struct TimeParts {
    int64_t seconds = 0; // wall clock as if UTC
    int64_t offset = 0;
    bool has_offset = false;
    int64_t span = 1;
};

// With need_all the text must have the T, the seconds and an offset; without it a bound may stop
// after the date or the minutes, may use a space for the T and may lack an offset. span becomes
// the length of the last unit given: 86400, 60 or 1 seconds.
bool parse_time_parts(const std::string &text, bool need_all, TimeParts &parts) {
    int64_t year, month, day, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day)) {
        return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return false;
    }
    size_t at = 10;
    parts.span = 86400;
    if (at < text.size() && (text[at] == 'T' || (!need_all && text[at] == ' '))) {
        if (!digits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, minute)) {
            return false;
        }
        at += 6;
        parts.span = 60;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, second)) {
                return false;
            }
            at += 3;
            parts.span = 1;
            if (at < text.size() && text[at] == '.') {
                size_t end = at + 1;
                // At most nine digits of a fraction are passed over, and their value is dropped. A
                // tenth digit stays unread and makes the text fail further down.
                while (end < text.size() && end - at <= 9 && text[end] >= '0' && text[end] <= '9') {
                    end++;
                }
                if (end == at + 1) {
                    return false;
                }
                at = end;
            }
        } else if (need_all) {
            return false;
        }
        // Second 60 is let through for a leap second; it counts as the first second of the next
        // minute.
        if (hour > 23 || minute > 59 || second > 60) {
            return false;
        }
    } else if (need_all) {
        return false;
    }
    if (at < text.size() && text[at] == 'Z') {
        parts.has_offset = true;
        at++;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int64_t offset_hours, offset_minutes;
        if (!digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() ||
            text[at + 3] != ':' || !digits(text, at + 4, 2, offset_minutes) || offset_hours > 23 ||
            offset_minutes > 59) {
            return false;
        }
        // East of UTC is positive: +02:00 gives 7200 and -05:30 gives -19800. The sign is read
        // before at moves past the offset.
        parts.offset = (offset_hours * 3600 + offset_minutes * 60) * (text[at] == '-' ? -1 : 1);
        parts.has_offset = true;
        at += 6;
    } else if (need_all) {
        return false;
    }
    if (at != text.size()) {
        return false;
    }
    parts.seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

// The digit limit keeps the value far from overflow, and since digits takes no sign, a negative
// number fails too.
bool parse_count(const std::string &text, size_t max_digits, int64_t &value) {
    if (text.empty() || text.size() > max_digits) {
        return false;
    }
    return digits(text, 0, text.size(), value);
}

// boardlog puts a quote before a field that a spreadsheet would take for a
// formula.
void strip_formula_guard(std::string &field) {
    if (station_log::without_formula_guard(field).size() != field.size()) {
        field.erase(0, 1);
    }
}

// The layout a line's fields spell as a header, or none.
size_t header_columns(const std::vector<std::string> &fields, size_t count) {
    std::vector<std::string_view> views(fields.begin(), fields.begin() + count);
    return station_log::header_columns(views.data(), count);
}

} // namespace

// 1970-01-01T02:00:00+02:00 gives local_seconds 7200 and utc_seconds 0.
bool parse_log_time(const std::string &text, Moment &moment) {
    TimeParts parts;
    if (!parse_time_parts(text, true, parts)) {
        return false;
    }
    moment.local_seconds = parts.seconds;
    moment.utc_seconds = parts.seconds - parts.offset;
    return true;
}

// Without an offset in the text, seconds stays wall clock time counted as if UTC; has_offset tells
// the caller which of a record's two times to compare it with.
bool parse_time_bound(const std::string &text, TimeBound &bound) {
    TimeParts parts;
    if (!parse_time_parts(text, false, parts)) {
        return false;
    }
    bound.seconds = parts.seconds - parts.offset;
    bound.has_offset = parts.has_offset;
    bound.span_seconds = parts.span;
    return true;
}

std::string civil_text(int64_t seconds, bool with_hour) {
    // The inverse of days_from_civil.
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    // The day was rounded down, so the hour is never negative: second -1 is day -1, hour 23,
    // written 1969-12-31 23:00.
    const int64_t hour = (seconds - days * 86400) / 3600;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    // The corrections take out the leap days met so far, so that dividing by 365 does not run into
    // the next year too soon: day_of_era 135080 gives (135080 - 92 + 3 - 0) / 365 = 369.
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t mp = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2);
    char text[96];
    if (with_hour) {
        std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:00",
                      static_cast<long long>(year), static_cast<long long>(month),
                      static_cast<long long>(day), static_cast<long long>(hour));
    } else {
        std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                      static_cast<long long>(month), static_cast<long long>(day));
    }
    return text;
}

// A chunk of zero bytes would make fill read nothing and take that for the end, so the buffer has
// at least one byte.
LogReader::LogReader(std::unique_ptr<std::istream> input, std::string name, ProblemSink on_problem,
                     size_t chunk_bytes)
    : input_(std::move(input)), name_(std::move(name)), on_problem_(std::move(on_problem)),
      buffer_(std::max<size_t>(1, chunk_bytes)) {}

void LogReader::complain(long line, const std::string &what) {
    if (on_problem_) {
        on_problem_(Problem{name_, line, what});
    }
}

// Replaces the whole buffer, so it may be called only when position_ has reached filled_. A short
// last chunk is still used; the call after it gets nothing and sets at_end_, after which the
// stream is not read again.
bool LogReader::fill() {
    if (at_end_) {
        return false;
    }
    input_->read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    filled_ = static_cast<size_t>(input_->gcount());
    position_ = 0;
    if (filled_ == 0) {
        at_end_ = true;
        return false;
    }
    return true;
}

// One CSV record (RFC 4180: quoted fields may hold commas, doubled quotes
// and line ends) into the first used_fields_ of fields_; none for a blank
// line.
LogReader::Raw LogReader::read_raw(long &first_line) {
    enum class State { field_start, plain, quoted, after_quote };
    State state = State::field_start;
    size_t bytes = 0;
    bool bad_quote = false;
    first_line = line_;
    used_fields_ = 0;
    // fields_ only grows here; its strings are cleared and used again, so entries from
    // used_fields_ on may hold text of earlier records.
    auto next_field = [&]() {
        if (used_fields_ == fields_.size()) {
            fields_.emplace_back();
        }
        fields_[used_fields_++].clear();
        state = State::field_start;
    };
    auto finish = [&]() {
        std::string &last = fields_[used_fields_ - 1];
        // In an unquoted field the CR of a CRLF has been stored as text by now and is taken off
        // here; a CR in the middle of a field stays.
        if (state == State::plain && !last.empty() && last.back() == '\r') {
            last.pop_back();
        }
        // A lone "" is a record with one empty field, not a blank line, and the state tells the
        // two apart.
        if (used_fields_ == 1 && last.empty() && state != State::after_quote) {
            used_fields_ = 0; // a blank line
        }
        return bad_quote ? Raw::bad_quote : Raw::record;
    };
    for (;;) {
        if (position_ == filled_ && !fill()) {
            // The input may stop without a line end: bytes already read then make a last record,
            // and a quote still open makes it a bad one.
            if (bytes == 0) {
                return Raw::end;
            }
            if (state == State::quoted) {
                bad_quote = true;
            }
            return finish();
        }
        if (bytes == 0) {
            next_field();
        }
        if (state == State::plain || state == State::field_start) {
            // The bulk of a log: plain text up to the next byte that matters.
            size_t end = position_;
            // A run may bring bytes to MAX_RECORD_BYTES + 1 at most, so the subtraction cannot
            // wrap; the next single byte then trips the limit below.
            const size_t limit = std::min(filled_, position_ + (MAX_RECORD_BYTES + 1 - bytes));
            while (end < limit && buffer_[end] != ',' && buffer_[end] != '\n' &&
                   buffer_[end] != '"' && buffer_[end] != '\r') {
                end++;
            }
            if (end > position_) {
                fields_[used_fields_ - 1].append(&buffer_[position_], end - position_);
                bytes += end - position_;
                position_ = end;
                state = State::plain;
                continue;
            }
        }
        const char c = buffer_[position_++];
        bytes++;
        if (c == '\n') {
            line_++;
        }
        // bytes counts separators, quotes and the line end as well as the text of the fields.
        if (bytes > MAX_RECORD_BYTES) {
            // Start afresh after the end of this line, whatever its quotes.
            char skipped = c;
            while (skipped != '\n' && (position_ < filled_ || fill())) {
                skipped = buffer_[position_++];
                if (skipped == '\n') {
                    line_++;
                }
            }
            return Raw::too_long;
        }
        switch (state) {
        case State::quoted:
            if (c == '"') {
                state = State::after_quote;
            } else {
                fields_[used_fields_ - 1].push_back(c);
            }
            continue;
        case State::after_quote:
            if (c == '"') {
                fields_[used_fields_ - 1].push_back('"');
                state = State::quoted;
                continue;
            }
            if (c == '\r' || c == ',' || c == '\n') {
                break;
            }
            // For a record such as "ab"c the fault is noted, but reading goes on as plain text so
            // that the next line end ends the record.
            bad_quote = true;
            state = State::plain;
            break;
        case State::field_start:
            if (c == '"') {
                state = State::quoted;
                continue;
            }
            break;
        case State::plain:
            break;
        }
        if (c == ',') {
            next_field();
        } else if (c == '\n') {
            return finish();
        } else if (c == '\r' && state == State::after_quote) {
            // the CR of a CRLF after a quoted field
        } else {
            if (c == '"' || state == State::after_quote) {
                bad_quote = true;
            }
            fields_[used_fields_ - 1].push_back(c);
            state = State::plain;
        }
    }
}

// Everything that can fail is tested before the first write to record, so a line that is refused
// leaves it as it was.
bool LogReader::convert(Record &record, std::string &why) const {
    const size_t expected =
        layout_ == Layout::new_header ? station_log::COLUMNS : station_log::OLD_COLUMNS;
    if (used_fields_ != expected) {
        why = std::to_string(used_fields_) + " fields, not " + std::to_string(expected);
        return false;
    }
    Moment moment;
    if (!parse_log_time(fields_[0], moment)) {
        why = "time '" + fields_[0] + "' is not ISO 8601 with an offset";
        return false;
    }
    int64_t board, duration;
    // Nine digits fit a long even where that has 32 bits, which the cast below relies on.
    if (!parse_count(fields_[4], 9, board)) {
        why = "board '" + fields_[4] + "' is not a count";
        return false;
    }
    if (!parse_count(fields_[7], 12, duration)) {
        why = "duration_ms '" + fields_[7] + "' is not a count of milliseconds";
        return false;
    }
    const std::string &result = fields_[5];
    station_log::Outcome outcome;
    if (!station_log::outcome_from_word(result, outcome)) {
        why = "result '" + result + "' is not PASS, FAIL or ERROR";
        return false;
    }
    record.time = fields_[0];
    record.utc_seconds = moment.utc_seconds;
    record.local_seconds = moment.local_seconds;
    record.host = fields_[1];
    record.program = fields_[2];
    record.port = fields_[3];
    record.board = static_cast<long>(board);
    record.detail = fields_[6];
    record.duration_ms = duration;
    std::string *const text_fields[] = {&record.host, &record.program, &record.port,
                                        &record.detail};
    for (std::string *field : text_fields) {
        strip_formula_guard(*field);
    }
    if (layout_ == Layout::old_header && outcome != station_log::Outcome::error) {
        // Logs from before the ERROR result: the detail tells a station fault.
        outcome = station_log::outcome_of(outcome == station_log::Outcome::pass, record.detail);
    }
    record.result = outcome == station_log::Outcome::pass   ? Result::pass
                    : outcome == station_log::Outcome::fail ? Result::fail
                                                            : Result::error;
    // The order is that of the columns after the first OLD_COLUMNS, since entry i is filled from
    // column OLD_COLUMNS + i.
    std::string *const identity[] = {
        &record.usb_id,   &record.usb_serial, &record.usb_manufacturer, &record.usb_product,
        &record.usb_path, &record.lot,        &record.operator_name};
    for (size_t i = 0; i < sizeof identity / sizeof identity[0]; i++) {
        if (layout_ == Layout::new_header) {
            *identity[i] = fields_[station_log::OLD_COLUMNS + i];
            strip_formula_guard(*identity[i]);
        } else {
            // The caller may hand in the same Record again, as MergedLogs does, so values from an
            // earlier record must not remain.
            identity[i]->clear();
        }
    }
    return true;
}

// Loops until there is a good record, the input ends or the log is refused. refused_ stays set, so
// later calls return false at once. An input with no bytes ends without a complaint.
bool LogReader::next(Record &record) {
    while (!refused_) {
        long line = 0;
        const Raw raw = read_raw(line);
        if (raw == Raw::end) {
            return false;
        }
        if (first_record_ && used_fields_ > 0 && fields_[0].compare(0, 3, "\xEF\xBB\xBF") == 0) {
            fields_[0].erase(0, 3); // a spreadsheet's byte order mark
        }
        // A header may come again further on, as in logs joined end to end, and may switch the
        // layout for the records after it.
        const size_t header = header_columns(fields_, used_fields_);
        if (raw == Raw::record && header != 0) {
            layout_ = header == station_log::COLUMNS ? Layout::new_header : Layout::old_header;
            first_record_ = false;
            continue;
        }
        if (first_record_) {
            complain(line, "not a station log: the first line is not a boardlog header");
            refused_ = true;
            return false;
        }
        std::string why;
        if (raw == Raw::too_long) {
            why = "a record longer than " + std::to_string(MAX_RECORD_BYTES) + " bytes";
        } else if (raw == Raw::bad_quote) {
            why = "a quote out of place";
        } else if (used_fields_ == 0) {
            why = "a blank line";
        } else if (convert(record, why)) {
            // Told once per log. With records at 10:00, 09:00 and 09:30 the complaint names the
            // line of the 10:00 record, and last_utc_ stays at 10:00, but each of the three is
            // returned.
            if (record.utc_seconds < last_utc_ && !out_of_order_) {
                out_of_order_ = true;
                complain(line, "earlier than line " + std::to_string(last_line_) +
                                   ": this log is not in time order; its records are "
                                   "taken as they come");
            }
            if (record.utc_seconds >= last_utc_) {
                last_utc_ = record.utc_seconds;
                last_line_ = line;
            }
            return true;
        }
        malformed_++;
        complain(line, "skipped: " + why);
    }
    return false;
}

// heads_ takes its size from the member readers_, as the parameter has been moved from by then;
// readers_ must therefore be declared before heads_.
MergedLogs::MergedLogs(std::vector<std::unique_ptr<LogReader>> readers)
    : readers_(std::move(readers)), heads_(readers_.size()) {}

// "Earlier" for a max-heap of std algorithms: a is below b when a's head
// comes later.
bool MergedLogs::earlier(size_t a, size_t b) const {
    if (heads_[a].utc_seconds != heads_[b].utc_seconds) {
        return heads_[a].utc_seconds > heads_[b].utc_seconds;
    }
    // At equal times the log with the lower index comes first, which keeps the merged order the
    // same from run to run.
    return a > b;
}

// The pointer is into heads_ and is good until the next call, which may read a new record into
// that slot. The result is in time order only as far as each log is.
const Record *MergedLogs::next() {
    auto order = [this](size_t a, size_t b) { return earlier(a, b); };
    if (!started_) {
        started_ = true;
        for (size_t i = 0; i < readers_.size(); i++) {
            if (readers_[i]->next(heads_[i])) {
                heap_.push_back(i);
            }
        }
        std::make_heap(heap_.begin(), heap_.end(), order);
    } else if (pending_) {
        // The record handed out last time is replaced only now. Its slot leaves the heap before
        // the read, because the heap's order rests on heads_ and would break if a head changed in
        // place.
        std::pop_heap(heap_.begin(), heap_.end(), order);
        const size_t source = heap_.back();
        if (readers_[source]->next(heads_[source])) {
            std::push_heap(heap_.begin(), heap_.end(), order);
        } else {
            heap_.pop_back();
        }
    }
    pending_ = !heap_.empty();
    return heap_.empty() ? nullptr : &heads_[heap_.front()];
}

} // namespace boardreport
