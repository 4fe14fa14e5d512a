// The log file: boardlog's part that opens the station's log and appends
// whole records to it. It knows nothing of testers: it is given lines.
//
// What it promises:
// - Opening never blocks: a FIFO without a reader is refused (with a reader
//   it is a log like any other), and the header lock is waited for at most
//   HEADER_LOCK_WAIT_MS; after that the header is checked without it.
// - A log that already holds records must start with the header it is
//   given; any other first line is refused, so that a spreadsheet never
//   gets rows of two shapes.
// - Every record goes to the file that has the log's name when it is
//   written: a log removed or renamed mid-run gets a successor, with its
//   header. A record that cannot reach that file is reported as not written.
// - A record lands whole or not at all: a short write is taken back. A log
//   whose last line has no line end gets one before the next record.
// - A refused run leaves nothing behind: discard() removes a file that this
//   run created and that holds no more than its header.
//
// Bindings: log_file_posix.cpp and boardlog_win32.cpp (where a log held open
// cannot be removed or renamed by others, so it is never reopened).
#ifndef BOARDLOG_LOG_FILE_H
#define BOARDLOG_LOG_FILE_H

#include <memory>
#include <string>

namespace boardlog {

const int HEADER_LOCK_WAIT_MS = 2000;

class LogFile {
  public:
    LogFile();
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // What open() found, for the operator.
    struct Opening {
        std::string why;        // why the log cannot be used: "it is a folder", ...
        std::string first_line; // a log's other first line, when that is why
        std::string warning;    // what went on that the operator should know
    };
    // Opens path for appending, creating it with header (with its line end)
    // when missing or empty; false when it cannot be used.
    bool open(const std::string &path, const std::string &header, Opening &opening);
    // Appends one record whole, synced to the disk, or nothing of it.
    bool append(const std::string &record, std::string &why);
    // Removes the file again if this run created it and it holds no record.
    void discard();

    struct Handle;

  private:
    std::unique_ptr<Handle> handle_;
};

std::string host_name();
// Now, in local time: 2026-12-21T14:05:09+01:00.
std::string local_time_text();

} // namespace boardlog

#endif
