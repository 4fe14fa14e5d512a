// The log file: boardlog's part that opens the station's log and appends to
// it. It knows nothing of testers: it is given whole lines.
//
// Bindings: log_file_posix.cpp and boardlog_win32.cpp.
#ifndef BOARDLOG_LOG_FILE_H
#define BOARDLOG_LOG_FILE_H

#include <memory>
#include <string>

namespace boardlog {

// The log file, open for appending.
class LogFile {
  public:
    LogFile();
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // Opens path for appending, creating it when missing; false with why (a
    // phrase for the operator: "it is a folder", "the folder X does not
    // exist", ...) when it cannot.
    bool open(const std::string &path, std::string &why);
    // Appends header when the file is an empty regular file, under a lock
    // so that two boardlogs starting on one new file write it once.
    bool write_header_if_empty(const std::string &header, std::string &why);
    // Appends text in one write and syncs it to the disk.
    bool append(const std::string &text, std::string &why);

    struct Handle;

  private:
    std::unique_ptr<Handle> handle_;
};

std::string host_name();
// Now, in local time: 2026-12-21T14:05:09+01:00.
std::string local_time_text();

} // namespace boardlog

#endif
