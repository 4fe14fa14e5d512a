// A log line into fields and a Record: memchr for the commas and quotes,
// fields as views into the line, numbers converted only where read.
#include "log_reader.h"

#include <cstring>

namespace boardreport {

namespace {

using station_log::COLUMNS;

// A count of at most max_digits digits.
bool parse_count(std::string_view text, size_t max_digits, int64_t &value) {
    // The length test comes before the loop and bounds the result, so the multiplication cannot
    // overflow: 9 digits give at most 999999999, 12 digits stay far inside an int64_t. An empty
    // text is refused here, because the loop would pass it as 0.
    if (text.empty() || text.size() > max_digits) {
        return false;
    }
    value = 0;
    for (char digit : text) {
        // Signs, spaces and decimal points fail here too, so a negative number never gets through.
        // On failure value may hold the digits read so far and must not be used.
        if (digit < '0' || digit > '9') {
            return false;
        }
        value = value * 10 + (digit - '0');
    }
    return true;
}

std::string quoted_text(std::string_view field) {
    std::string text = "'";
    text.append(field.data(), field.size());
    return text += "'";
}

// A quoted field at `from` (its opening quote), moving `from` past its
// closing quote. A doubled quote is unquoted into `copy` (null: the field
// is not kept).
bool quoted_field(const char *&from, const char *end, std::string *copy, std::string_view &field,
                  std::string &why) {
    const char *start = from + 1;
    bool doubled = false;
    for (;;) {
        // For the field "a""b" the first quote found follows a and has a twin: a and one quote go
        // into copy and the search resumes at b. The next quote stands alone and closes the field,
        // which leaves a"b. With nothing left to search, memchr gets length 0 and the quote counts
        // as left open.
        const auto *quote =
            static_cast<const char *>(std::memchr(start, '"', static_cast<size_t>(end - start)));
        if (quote == nullptr) {
            why = "a quote left open (a record cut short)";
            return false;
        }
        if (quote + 1 < end && quote[1] == '"') {
            if (copy != nullptr) {
                // The copy may hold text from an earlier line. It is cleared at the first doubled
                // quote only, since later ones in the same field append to it.
                if (!doubled) {
                    copy->clear();
                }
                copy->append(start, quote + 1); // one quote of the two
            }
            doubled = true;
            start = quote + 2;
            continue;
        }
        if (!doubled) {
            // Without a doubled quote the field is a view straight into the line and nothing is
            // copied. Otherwise it views copy, so it holds only until that string is written
            // again.
            field = std::string_view(from + 1, static_cast<size_t>(quote - from - 1));
        } else if (copy != nullptr) {
            copy->append(start, quote);
            field = *copy;
        }
        from = quote + 1;
        // Only a comma or the line's end may follow the closing quote. split() relies on this: it
        // steps over one character after each field without looking at it.
        if (from < end && *from != ',') {
            why = "a quote out of place";
            return false;
        }
        return true;
    }
}

} // namespace

// RFC 4180 within one line: a quoted field may hold commas and doubled
// quotes; a quote anywhere else, or a quote left open at the line's end (a
// record torn mid-write), makes the line malformed.
bool LineParser::split(std::string_view line, std::string &why) {
    // The count stays 0 if the split fails. Entries of fields_ from count_ on are not cleared and
    // may be left from an earlier line, so check count_ before reading one.
    count_ = 0;
    const char *from = line.data();
    const char *const end = from + line.size();
    size_t fields = 0;
    // One search over the whole line lets a line without quotes, the plain case, skip the quote
    // test on each field.
    const bool has_quote = std::memchr(from, '"', line.size()) != nullptr;
    for (;;) {
        std::string_view field;
        if (has_quote && from < end && *from == '"') {
            // Fields beyond COLUMNS have no slot to be unquoted into, but they are still walked so
            // that their quotes are checked and the count is right.
            if (!quoted_field(from, end, fields < COLUMNS ? &unquoted_[fields] : nullptr, field,
                              why)) {
                return false;
            }
        } else {
            const auto *comma =
                static_cast<const char *>(std::memchr(from, ',', static_cast<size_t>(end - from)));
            const char *field_end = comma != nullptr ? comma : end;
            field = std::string_view(from, static_cast<size_t>(field_end - from));
            if (has_quote && field.find('"') != std::string_view::npos) {
                why = "a quote out of place";
                return false;
            }
            from = field_end;
        }
        // Surplus fields are counted but not stored: the array is not overrun, and the message in
        // parse() can give the real number.
        if (fields < COLUMNS) {
            fields_[fields] = field;
        }
        fields++;
        // The end is tested before the comma is stepped over, so a trailing comma yields a last,
        // empty field: "a," moves from to the end, goes round once more and counts 2 fields.
        if (from == end) {
            break;
        }
        from++; // the comma
    }
    count_ = fields;
    return true;
}

// Sorts a line into blank, malformed, header or record. The record is written only after the last
// check that can refuse the line, so any other outcome leaves it as it was. header_columns_ is
// nonzero only after a header.
LineKind LineParser::parse(std::string_view line, Record &record, std::string &why) {
    header_columns_ = 0;
    if (line.empty()) {
        why = "a blank line";
        return LineKind::blank;
    }
    if (!split(line, why)) {
        return LineKind::malformed;
    }
    // The limit on count_ keeps the loop below inside both arrays, as split() may count more
    // fields than it stores.
    if (fields_[0].size() >= 3 && fields_[0].compare(0, 3, "\xEF\xBB\xBF") == 0 &&
        count_ <= COLUMNS) {
        // A spreadsheet's byte order mark: only a header may have one.
        std::string_view fields[COLUMNS];
        for (size_t i = 0; i < count_; i++) {
            fields[i] = fields_[i];
        }
        // The mark is cut from a copy of the views. A line that turns out not to be a header goes
        // on to the checks below with the mark still in its first field.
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
    // Comparing the first field alone spares ordinary records the full header check.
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
    int64_t board = 0;
    int64_t duration = 0;
    // Nine digits also fit a 32-bit long, so the cast into record.board below loses nothing.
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
    // This must come after record.detail is set, as the detail decides the outcome. A row that
    // already says ERROR keeps it.
    if (count_ == station_log::OLD_COLUMNS && outcome != station_log::Outcome::error) {
        // Logs from before the ERROR result: the detail tells a station fault.
        outcome = station_log::outcome_of(outcome == station_log::Outcome::pass, record.detail);
    }
    record.result = outcome == station_log::Outcome::pass   ? Result::pass
                    : outcome == station_log::Outcome::fail ? Result::fail
                                                            : Result::error;
    // count_ is one of three widths by now. A narrower row empties these four fields explicitly,
    // because the caller's record may still hold the values of an earlier line.
    if (count_ >= station_log::UNSCANNED_COLUMNS) {
        record.usb_id = without_formula_guard(fields_[station_log::USB_ID]);
        record.usb_serial = without_formula_guard(fields_[station_log::USB_SERIAL]);
        record.lot = without_formula_guard(fields_[station_log::LOT]);
        record.operator_name = without_formula_guard(fields_[station_log::OPERATOR]);
    } else {
        record.usb_id = record.usb_serial = record.lot = record.operator_name = {};
    }
    // Only a row of full width has a board serial; for both older widths it is empty.
    record.board_serial = count_ == COLUMNS
                              ? without_formula_guard(fields_[station_log::BOARD_SERIAL])
                              : std::string_view();
    return LineKind::record;
}

} // namespace boardreport
