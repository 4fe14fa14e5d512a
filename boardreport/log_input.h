// A log's bytes: a regular file read at any offset (so that threads read
// its parts at once), or a stream (standard input, a FIFO, a device) read
// from start to end, never waited on without end.
#ifndef BOARDREPORT_LOG_INPUT_H
#define BOARDREPORT_LOG_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace boardreport {

// What a name given as a log is, before it is read.
struct LogIdentity {
    bool ok = false;
    std::string reason; // why not, in the system's words
    bool directory = false;
    bool stream = false;
    uint64_t size = 0; // of a regular file
    std::string same;  // equal for two names of the same file
};
// "-" is standard input.
LogIdentity identify_log(const std::string &name);

class LogInput {
  public:
    LogInput() = default;
    LogInput(const LogInput &) = delete;
    LogInput &operator=(const LogInput &) = delete;
    ~LogInput();
    // False with the system's reason.
    bool open(const std::string &name, bool stream, std::string &reason);
    // Up to `size` bytes at `offset` of a regular file, or the next bytes
    // of a stream. 0 at the end; -1 with the reason on an error, or when a
    // stream gives nothing for wait_ms.
    long read(char *into, size_t size, uint64_t offset, int wait_ms, std::string &reason);

  private:
    int fd_ = -1;
    bool stream_ = false;
    bool owned_ = false;
};

} // namespace boardreport

#endif
