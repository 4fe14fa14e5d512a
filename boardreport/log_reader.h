// Reading station logs: the CSV that boardlog writes, turned into typed
// records one at a time, never held whole. A bad line is handed to the
// caller with its file and line and then skipped; nothing in a file can make
// the reader hold more than one record's bytes or read past the file's end.
#ifndef BOARDREPORT_LOG_READER_H
#define BOARDREPORT_LOG_READER_H

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace boardreport {

enum class Result { pass, fail, error };

// One board cycle as a log records it. Text fields are as boardlog wrote
// them, less the quote it puts before a leading = + - @.
struct Record {
    std::string time;          // local ISO 8601 with offset, as written
    int64_t utc_seconds = 0;   // the instant
    int64_t local_seconds = 0; // the station's wall clock, counted as if UTC
    std::string host, program, port;
    long board = 0;
    Result result = Result::fail;
    std::string detail;
    int64_t duration_ms = 0;
    // Empty in logs with the old header.
    std::string usb_id, usb_serial, usb_manufacturer, usb_product, usb_path, lot, operator_name;
};

// "2026-12-21T14:05:09+01:00" (fractions of a second and "Z" allowed).
struct Moment {
    int64_t utc_seconds = 0;
    int64_t local_seconds = 0;
};
bool parse_log_time(const std::string &text, Moment &moment);

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or a full time, a space allowed for the T,
// the offset optional. Without an offset it means the stations' wall clock.
// span_seconds is the length of the unit given last (a day, a minute, a
// second), so that "--to 2026-12-21" takes in the whole day.
struct TimeBound {
    int64_t seconds = 0;
    bool has_offset = false;
    int64_t span_seconds = 1;
};
bool parse_time_bound(const std::string &text, TimeBound &bound);

// The civil date and time of a count of seconds (local_seconds above).
std::string civil_text(int64_t seconds, bool with_hour);

struct Problem {
    std::string file;
    long line = 0; // 0: the file as a whole
    std::string what;
};
using ProblemSink = std::function<void(const Problem &)>;

// One log. The first line must be one of boardlog's two headers; a header
// line further down (logs joined with cat) switches to its layout.
class LogReader {
  public:
    // chunk_bytes: how much is read from the stream at a time.
    LogReader(std::unique_ptr<std::istream> input, std::string name, ProblemSink on_problem,
              size_t chunk_bytes = size_t{1} << 20);
    // The next good record; false at the end of the file (or at its first
    // line when that is not a header).
    bool next(Record &record);
    const std::string &name() const {
        return name_;
    }
    long malformed() const {
        return malformed_;
    }
    bool refused() const {
        return refused_;
    }
    bool out_of_order() const {
        return out_of_order_;
    }

  private:
    enum class Layout { none, old_header, new_header };
    enum class Raw { record, bad_quote, too_long, end };
    Raw read_raw(long &first_line);
    bool fill();
    bool convert(Record &record, std::string &why) const;
    void complain(long line, const std::string &what);

    std::unique_ptr<std::istream> input_;
    std::string name_;
    ProblemSink on_problem_;
    std::vector<char> buffer_;
    size_t position_ = 0, filled_ = 0;
    bool at_end_ = false;
    long line_ = 1;
    std::vector<std::string> fields_;
    size_t used_fields_ = 0;
    Layout layout_ = Layout::none;
    bool first_record_ = true;
    bool refused_ = false;
    bool out_of_order_ = false;
    int64_t last_utc_ = INT64_MIN;
    long last_line_ = 0;
    long malformed_ = 0;
};

// Logs read together in time order: each file is read as it comes and the
// record with the earliest time among the files' next records goes first
// (the earlier file on a tie). A file whose own times go backwards is
// reported once; its records still come in its own order.
class MergedLogs {
  public:
    explicit MergedLogs(std::vector<std::unique_ptr<LogReader>> readers);
    // The next record, valid until the next call; null at the end.
    const Record *next();

  private:
    std::vector<std::unique_ptr<LogReader>> readers_;
    std::vector<Record> heads_;
    std::vector<size_t> heap_; // reader indexes, earliest head on top
    bool started_ = false;
    bool pending_ = false; // the heap's top was handed out and must move on
    bool earlier(size_t a, size_t b) const;
};

} // namespace boardreport

#endif
