// A log line into fields and a Record: memchr for the commas and quotes,
// fields as views into the line, numbers converted only where read.
#include "log_reader.h"

#include <cstring>

namespace boardreport {

namespace {

using station_log::COLUMNS;

// A count of at most max_digits digits.
bool parse_count(std::string_view text, size_t max_digits, int64_t &value) {
    if (text.empty() || text.size() > max_digits) {
        return false;
    }
    value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') {
            return false;
        }
        value = value * 10 + (digit - '0');
    }
    return true;
}

std::string quoted_text(std::string_view field) {
    return "'" + std::string(field) + "'";
}

} // namespace

// RFC 4180 within one line: a quoted field may hold commas and doubled
// quotes; a quote anywhere else, or a quote left open at the line's end (a
// record torn mid-write), makes the line malformed.
bool LineParser::split(std::string_view line, std::string &why) {
    count_ = 0;
    const char *at = line.data();
    const char *const end = at + line.size();
    size_t fields = 0;
    const bool has_quote = std::memchr(at, '"', line.size()) != nullptr;
    for (;;) {
        std::string_view field;
        if (has_quote && at < end && *at == '"') {
            std::string *copy = fields < COLUMNS ? &unquoted_[fields] : nullptr;
            const char *start = at + 1;
            bool doubled = false;
            for (;;) {
                const auto *quote = static_cast<const char *>(
                    std::memchr(start, '"', static_cast<size_t>(end - start)));
                if (quote == nullptr) {
                    why = "a quote left open (a record cut short)";
                    return false;
                }
                if (quote + 1 < end && quote[1] == '"') {
                    if (copy != nullptr) {
                        if (!doubled) {
                            copy->clear();
                        }
                        copy->append(start, quote + 1); // one quote of the two
                    }
                    doubled = true;
                    start = quote + 2;
                    continue;
                }
                if (doubled) {
                    if (copy != nullptr) {
                        copy->append(start, quote);
                        field = *copy;
                    }
                } else {
                    field = std::string_view(at + 1, static_cast<size_t>(quote - at - 1));
                }
                at = quote + 1;
                break;
            }
            if (at < end && *at != ',') {
                why = "a quote out of place";
                return false;
            }
        } else {
            const auto *comma =
                static_cast<const char *>(std::memchr(at, ',', static_cast<size_t>(end - at)));
            const char *field_end = comma ? comma : end;
            field = std::string_view(at, static_cast<size_t>(field_end - at));
            if (has_quote && field.find('"') != std::string_view::npos) {
                why = "a quote out of place";
                return false;
            }
            at = field_end;
        }
        if (fields < COLUMNS) {
            fields_[fields] = field;
        }
        fields++;
        if (at == end) {
            break;
        }
        at++; // the comma
    }
    count_ = fields;
    return true;
}

LineKind LineParser::parse(std::string_view line, Record &record, std::string &why) {
    header_columns_ = 0;
    if (line.empty()) {
        why = "a blank line";
        return LineKind::blank;
    }
    if (!split(line, why)) {
        return LineKind::malformed;
    }
    if (fields_[0].size() >= 3 && fields_[0].compare(0, 3, "\xEF\xBB\xBF") == 0 &&
        count_ <= COLUMNS) {
        // A spreadsheet's byte order mark: only a header may have one.
        std::string_view fields[COLUMNS];
        for (size_t i = 0; i < count_; i++) {
            fields[i] = fields_[i];
        }
        fields[0].remove_prefix(3);
        header_columns_ = station_log::header_columns(fields, count_);
        if (header_columns_ != 0) {
            return LineKind::header;
        }
    }
    if (count_ != COLUMNS && count_ != station_log::UNSCANNED_COLUMNS &&
        count_ != station_log::OLD_COLUMNS) {
        why = std::to_string(count_) + " fields, not " + std::to_string(station_log::OLD_COLUMNS) +
              ", " + std::to_string(station_log::UNSCANNED_COLUMNS) + " or " +
              std::to_string(COLUMNS);
        return LineKind::malformed;
    }
    if (fields_[0] == station_log::COLUMN_NAMES[0]) {
        header_columns_ = station_log::header_columns(fields_, count_);
        if (header_columns_ != 0) {
            return LineKind::header;
        }
    }
    Moment moment;
    if (!parse_log_time(fields_[station_log::TIME], moment)) {
        why = "time " + quoted_text(fields_[0]) + " is not ISO 8601 with an offset";
        return LineKind::malformed;
    }
    int64_t board = 0, duration = 0;
    if (!parse_count(fields_[station_log::BOARD], 9, board)) {
        why = "board " + quoted_text(fields_[station_log::BOARD]) + " is not a count";
        return LineKind::malformed;
    }
    if (!parse_count(fields_[station_log::DURATION_MS], 12, duration)) {
        why = "duration_ms " + quoted_text(fields_[station_log::DURATION_MS]) +
              " is not a count of milliseconds";
        return LineKind::malformed;
    }
    station_log::Outcome outcome;
    if (!station_log::outcome_from_word(fields_[station_log::RESULT], outcome)) {
        why = "result " + quoted_text(fields_[station_log::RESULT]) + " is not PASS, FAIL or ERROR";
        return LineKind::malformed;
    }
    using station_log::without_formula_guard;
    record.time = fields_[station_log::TIME];
    record.utc_ms = moment.utc_ms;
    record.local_seconds = moment.local_seconds;
    record.host = without_formula_guard(fields_[station_log::HOST]);
    record.program = without_formula_guard(fields_[station_log::PROGRAM]);
    record.port = without_formula_guard(fields_[station_log::PORT]);
    record.board = static_cast<long>(board);
    record.detail = without_formula_guard(fields_[station_log::DETAIL]);
    record.duration_ms = duration;
    if (count_ == station_log::OLD_COLUMNS && outcome != station_log::Outcome::error) {
        // Logs from before the ERROR result: the detail tells a station fault.
        outcome = station_log::outcome_of(outcome == station_log::Outcome::pass, record.detail);
    }
    record.result = outcome == station_log::Outcome::pass   ? Result::pass
                    : outcome == station_log::Outcome::fail ? Result::fail
                                                            : Result::error;
    if (count_ >= station_log::UNSCANNED_COLUMNS) {
        record.usb_id = without_formula_guard(fields_[station_log::USB_ID]);
        record.usb_serial = without_formula_guard(fields_[station_log::USB_SERIAL]);
        record.lot = without_formula_guard(fields_[station_log::LOT]);
        record.operator_name = without_formula_guard(fields_[station_log::OPERATOR]);
    } else {
        record.usb_id = record.usb_serial = record.lot = record.operator_name = {};
    }
    record.board_serial = count_ == COLUMNS
                              ? without_formula_guard(fields_[station_log::BOARD_SERIAL])
                              : std::string_view();
    return LineKind::record;
}

} // namespace boardreport
