/*
 * Builds and recognises the pieces of a log line: its header, its outcome word and its fields. The
 * reading side works from the same data as the writing side: header_columns compares with the
 * COLUMN_NAMES that header_line joins, and outcome_from_word tries the words outcome_word returns,
 * so the two directions cannot drift apart. Apart from constant tables there is no shared state,
 * and the calls may come in any order.
 */
#include "station_log.h"

namespace station_log {

namespace {

// The details that are the station's fault, not the board's. A working
// adapter clocks a byte back for every byte of an SPI transfer, whatever
// the board does, so "no reply" means the adapter itself went quiet.
const char *const STATION_FAULTS[] = {
    "no port", "port lost", "no binary mode", "no SPI mode", "no verdict", "no reply",
};

// The first characters that make a spreadsheet read a cell as a formula.
const std::string_view FORMULA_STARTS = "=+-@";

// The header versions, oldest first.
const size_t HEADER_VERSIONS[] = {OLD_COLUMNS, UNSCANNED_COLUMNS, COLUMNS};

} // namespace

const char *const COLUMN_NAMES[COLUMNS] = {
    "time",     "host",       "program",          "port",
    "board",    "result",     "detail",           "duration_ms",
    "usb_id",   "usb_serial", "usb_manufacturer", "usb_product",
    "usb_path", "lot",        "operator",         "board_serial",
};

std::string header_line(size_t columns) {
    std::string line;
    for (size_t column = 0; column < columns && column < COLUMNS; column++) {
        line += column == 0 ? "" : ",";
        line += COLUMN_NAMES[column];
    }
    return line + "\r\n";
}

size_t header_columns(const std::string_view *fields, size_t count) {
    for (size_t columns : HEADER_VERSIONS) {
        // The count picks the version first, so fields is read only below count; a line with
        // another number of fields ends at 0 without a name being compared.
        if (count != columns) {
            continue;
        }
        size_t column = 0;
        while (column < columns && fields[column] == COLUMN_NAMES[column]) {
            column++;
        }
        if (column == columns) {
            return columns;
        }
    }
    return 0;
}

const char *outcome_word(Outcome outcome) {
    switch (outcome) {
    case Outcome::pass:
        return "PASS";
    case Outcome::fail:
        return "FAIL";
    case Outcome::error:
        // error shares the return below the switch, which also gives a value outside the enum a
        // word.
        break;
    }
    return "ERROR";
}

bool outcome_from_word(std::string_view word, Outcome &outcome) {
    for (Outcome candidate : {Outcome::pass, Outcome::fail, Outcome::error}) {
        if (word == outcome_word(candidate)) {
            outcome = candidate;
            return true;
        }
    }
    return false;
}

Outcome outcome_of(bool passed, std::string_view detail) {
    // The detail is tried before the verdict, so outcome_of(true, "port lost") is an error.
    for (const char *fault : STATION_FAULTS) {
        if (detail == fault) {
            return Outcome::error;
        }
    }
    return passed ? Outcome::pass : Outcome::fail;
}

void append_escaped_byte(std::string &text, unsigned char byte) {
    static const char hex[] = "0123456789abcdef";
    text += "\\x";
    text += hex[byte >> 4];
    text += hex[byte & 0xf];
}

std::string encode_field(std::string_view text) {
    std::string shown;
    // The guard looks at the raw first character and quoting comes last: =a,"b" turns into '=a,"b"
    // and is then written "'=a,""b""".
    if (!text.empty() && FORMULA_STARTS.find(text[0]) != std::string_view::npos) {
        shown += '\'';
    }
    for (char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (is_escaped_byte(byte)) {
            append_escaped_byte(shown, byte);
        } else {
            shown += character;
        }
    }
    if (shown.find_first_of(",\"") == std::string::npos) {
        return shown;
    }
    std::string quoted = "\"";
    for (char character : shown) {
        quoted += character;
        if (character == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string_view without_formula_guard(std::string_view field) {
    // Two characters are needed before field[1] may be read, so a lone ' stays as it is.
    if (field.size() >= 2 && field[0] == '\'' &&
        FORMULA_STARTS.find(field[1]) != std::string_view::npos) {
        field.remove_prefix(1);
    }
    return field;
}

} // namespace station_log
