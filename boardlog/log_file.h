// The log file: boardlog's part that opens the station's log and appends
// whole records to it. It knows nothing of testers: it is given lines.
//
// What it promises:
// - Opening never blocks: a FIFO without a reader is refused (with a reader
//   it is a log like any other), and the log's lock is waited for at most
//   LOCK_WAIT_MS; after that the header is checked without it.
// - A log that already holds records must start with the header it is
//   given; any other first line is refused, so that a spreadsheet never
//   gets rows of two shapes.
// - Every record goes to the file that has the log's name when it is
//   written: a log removed or renamed mid-run gets a successor, with its
//   header. A record that cannot reach that file is reported as not written.
// - A record lands whole or not at all. It is appended under the log's lock,
//   which every boardlog on the file takes for its header and its records
//   (waited for at most LOCK_WAIT_MS, once: a lock another program keeps is
//   not waited for again), so that no other boardlog's record comes between
//   a short write and its take-back. A part that went in is cut off again
//   only while it is the last thing in the file; a part that something else
//   wrote after stays, and is ended by the next record's line end: another
//   program's record is never cut away. A log whose last line has no line
//   end gets one before the next record.
// - A refused run leaves nothing behind: discard() removes a file that this
//   run created and that holds no more than its header.
//
// These rules are log_file.cpp's, the same on every platform; the bindings
// (log_file_posix.cpp, log_file_win32.cpp) do the raw calls for them
// (log_file_binding.h). On Windows a log held open cannot be removed or
// renamed by others, so it is never reopened.
//
// Appending may block for as long as the file's system takes (a FIFO nobody
// reads, a disk whose sync hangs): boardlog appends from a thread of its
// own (record_writer.h), never from the relay.
#ifndef BOARDLOG_LOG_FILE_H
#define BOARDLOG_LOG_FILE_H

#include <memory>
#include <string>

namespace boardlog {

const int LOCK_WAIT_MS = 2000;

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
    // A file on a disk: records are best appended many at once (one write,
    // one sync). A pipe or a device takes one record per append, so that
    // each is one write (whole, on a pipe, up to the system's atomic size).
    bool on_disk() const;
    // Appends records (whole lines, each with its line end) in one write,
    // synced to the disk, or nothing of them. `warning`, when not empty, is
    // for the operator (the lock not taken), once per run.
    bool append(const std::string &records, std::string &why, std::string &warning);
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
