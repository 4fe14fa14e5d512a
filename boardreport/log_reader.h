// Reading station logs: the CSV that boardlog writes, a line at a time.
// boardlog never writes a raw line end inside a field (a control byte is
// written \xNN), so a line end always ends a record: a damaged line loses
// only itself, and a log can be cut at any line end and its parts read at
// once. Fields are views into the bytes read; only what the report reads
// is converted.
#ifndef BOARDREPORT_LOG_READER_H
#define BOARDREPORT_LOG_READER_H

#include "log_time.h"
#include "station_log.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace boardreport {

enum class Result { pass, fail, error };

// One board cycle as a log records it. Text fields are as boardlog wrote
// them (escaped bytes stay \xNN), less the quote it puts before a leading
// = + - @. Views into the line: valid until the next line is read.
struct Record {
    std::string_view time;     // local ISO 8601 with offset, as written
    int64_t utc_ms = 0;        // the instant
    int64_t local_seconds = 0; // the station's wall clock, counted as if UTC
    std::string_view host, program, port, detail;
    long board = 0;
    Result result = Result::fail;
    int64_t duration_ms = 0;
    // Empty in logs with the oldest header.
    std::string_view usb_id, usb_serial, lot, operator_name;
    // Scanned or typed at the station (boardlog --ask-serial); empty in logs
    // with an older header.
    std::string_view board_serial;
};

// What one line of a log is.
enum class LineKind { record, header, blank, malformed };

// Splits and converts lines. A line is given without its line end (LF, or
// CR LF); the first line of a file may start with a byte order mark.
class LineParser {
  public:
    // record is filled for LineKind::record; why says what is wrong with a
    // malformed line; header_columns is the header's number of columns.
    LineKind parse(std::string_view line, Record &record, std::string &why);
    size_t header_columns() const {
        return header_columns_;
    }

  private:
    bool split(std::string_view line, std::string &why);
    std::string_view fields_[station_log::COLUMNS];
    std::string unquoted_[station_log::COLUMNS]; // fields that held a doubled quote
    size_t count_ = 0;
    size_t header_columns_ = 0;
};

} // namespace boardreport

#endif
