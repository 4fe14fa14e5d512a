// The station log's format: what boardlog writes and boardreport reads, in
// one place. It knows the columns and the headers of every version of the
// log, the three results and how a record's detail decides between them,
// and how a field's text is written so that a spreadsheet shows it as text
// and a line end never falls inside a record. It does no I/O.
//
//   COLUMN_NAMES, column index names       the columns of the current log
//   header_line(columns)                   a header of that many columns, with CR LF
//   header_columns(fields, count)          which header a line's fields are, 0 for none
//   outcome_word(outcome)                  "PASS", "FAIL" or "ERROR"
//   outcome_from_word(word, outcome)       the inverse; false for another word
//   outcome_of(passed, detail)             a cycle's outcome from its verdict and detail
//   append_escaped_byte(text, byte)        "\x1b" for the byte: the one spelling
//   encode_field(text)                     a field as written: guarded, escaped, quoted
//   without_formula_guard(field)           the field less the guard encode_field put on it
#ifndef STATION_LOG_STATION_LOG_H
#define STATION_LOG_STATION_LOG_H

#include <cstddef>
#include <string>
#include <string_view>

namespace station_log {

// ---- Columns and headers --------------------------------------------------

// The columns of the log, in order. Each version of the log added columns
// at the end, so a header is known by its number of columns.
enum Column : size_t {
    TIME,
    HOST,
    PROGRAM,
    PORT,
    BOARD,
    RESULT,
    DETAIL,
    DURATION_MS,
    USB_ID,
    USB_SERIAL,
    USB_MANUFACTURER,
    USB_PRODUCT,
    USB_PATH,
    LOT,
    OPERATOR,
    BOARD_SERIAL,
    COLUMNS // the current log's number of columns
};

extern const char *const COLUMN_NAMES[COLUMNS];

// Logs written before the identity, lot and operator columns.
const size_t OLD_COLUMNS = DURATION_MS + 1;
// Logs written before the board's scanned serial.
const size_t UNSCANNED_COLUMNS = OPERATOR + 1;

// The header of a log with the first `columns` columns, with its CR LF.
std::string header_line(size_t columns = COLUMNS);

// The number of columns of the header that fields[0 .. count) spell (the
// current one or an older one), or 0 when they are no header.
size_t header_columns(const std::string_view *fields, size_t count);

// A record never needs more bytes than this, line end not counted; a reader
// gives up a longer line rather than hold it.
const size_t MAX_RECORD_BYTES = size_t{64} * 1024;

// ---- Results --------------------------------------------------------------

// The board passed, the board failed, or the station could not judge it.
enum class Outcome { pass, fail, error };

const char *outcome_word(Outcome outcome);
bool outcome_from_word(std::string_view word, Outcome &outcome);

// A cycle's outcome from the tester's verdict and the record's detail word.
// A detail that says the station could not judge the board (the port did
// not open or was lost, the adapter refused a mode or stopped answering,
// the tester ended without a verdict) is an error whatever the verdict.
// Also how a log written before the ERROR result is read.
Outcome outcome_of(bool passed, std::string_view detail);

// ---- Field text -----------------------------------------------------------

// A byte that is never written raw: a control byte, or DEL.
inline bool is_escaped_byte(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

// Appends a byte as \x and two lower-case hex digits.
void append_escaped_byte(std::string &text, unsigned char byte);

// One field as the log holds it: a leading =, +, - or @ gets a ' before it
// (a spreadsheet would take it for a formula), a control byte is written
// \x1b and the like (so no line end is ever inside a record), and the field
// is quoted when it holds a comma or a quote.
std::string encode_field(std::string_view text);

// A field as read (unquoted) less the ' that encode_field put before a
// leading =, +, - or @. Escaped bytes stay as written.
std::string_view without_formula_guard(std::string_view field);

} // namespace station_log

#endif
