/*
 * Finds out what a log name refers to and reads its bytes, with "-" standing for standard input.
 * identify_log tells a regular file from a stream and builds a key for recognising the same file
 * under another name. LogInput must be opened before it is read; its stream flag then decides
 * between reading at a given offset and taking whatever comes next. Failures come back as a reason
 * text.
 */
#include "log_input.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <stdlib.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace boardreport {

namespace {

std::string system_reason(int error) {
    return std::strerror(error);
}

} // namespace

LogIdentity identify_log(const std::string &name) {
    LogIdentity identity;
    struct stat status {};
    if (name == "-") {
        if (fstat(0, &status) != 0) {
            identity.reason = system_reason(errno);
            return identity;
        }
    } else if (stat(name.c_str(), &status) != 0) {
        identity.reason = system_reason(errno);
        return identity;
    }
    if (S_ISDIR(status.st_mode)) {
        identity.reason = system_reason(EISDIR);
        identity.directory = true;
        return identity;
    }
    identity.ok = true;
    // A pipe, FIFO, terminal or device counts as a stream and gets size 0, as st_size does not
    // tell how much it will deliver. Standard input redirected from a regular file is no stream
    // and keeps its size.
    identity.stream = !S_ISREG(status.st_mode);
    identity.size = identity.stream ? 0 : static_cast<uint64_t>(status.st_size);
#ifdef _WIN32
    // No inode numbers: the full path, without regard to case.
    char full[4096];
    if (name != "-" && _fullpath(full, name.c_str(), sizeof full) != nullptr) {
        identity.same = full;
        // Only ASCII letters are folded: C:/Logs/A.csv becomes c:\logs\a.csv.
        for (char &c : identity.same) {
            c = c == '/' ? '\\' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    } else {
        identity.same = name;
    }
#else
    // An inode number is unique only within its device, so the key needs both. Symbolic and hard
    // links to one file give the same key.
    identity.same = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
#endif
    return identity;
}

// Descriptor 0 belongs to the process and is left open.
LogInput::~LogInput() {
    if (owned_ && fd_ >= 0) {
        close(fd_);
    }
}

bool LogInput::open(const std::string &name, bool stream, std::string &reason) {
    stream_ = stream;
    if (name == "-") {
        fd_ = 0;
        owned_ = false;
        return true;
    }
#ifdef _WIN32
    fd_ = ::_open(name.c_str(), _O_RDONLY | _O_BINARY);
#else
    // A FIFO opens at once without a writer; reads then wait with a bound.
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | (stream ? O_NONBLOCK : 0));
#endif
    if (fd_ < 0) {
        reason = system_reason(errno);
        return false;
    }
    // Set before the directory test, so that the destructor closes the descriptor when that test
    // fails.
    owned_ = true;
    struct stat status {};
    if (fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
        reason = system_reason(EISDIR);
        return false;
    }
    return true;
}

// Returns the number of bytes read, 0 at the end, or -1 with a reason. A count below size is no
// sign of the end.
long LogInput::read(char *into, size_t size, uint64_t offset, int wait_ms, std::string &reason) {
#ifdef _WIN32
    (void)wait_ms;
    if (!stream_ && _lseeki64(fd_, static_cast<long long>(offset), SEEK_SET) < 0) {
        reason = system_reason(errno);
        return -1;
    }
    // _read returns an int, so a request is capped at 1 GiB to keep the count in range.
    const int got = ::_read(fd_, into, static_cast<unsigned>(size > (1u << 30) ? 1u << 30 : size));
    if (got < 0) {
        reason = system_reason(errno);
    }
    return got;
#else
    // Standard input stays as the caller set it (blocking): it is read
    // only once poll says there is something. A FIFO the program opened is
    // non-blocking: a read tells its end (no writer) from a silence.
    bool wait_first = stream_ && !owned_;
    for (;;) {
        if (wait_first) {
            pollfd wait{fd_, POLLIN, 0};
            const int ready = ::poll(&wait, 1, wait_ms);
            if (ready == 0) {
                reason = "nothing to read for " + std::to_string(wait_ms / 1000) + " s";
                return -1;
            }
            // A signal during the wait is no failure; the poll starts again with the full wait_ms.
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                reason = system_reason(errno);
                return -1;
            }
        }
        // pread takes its own offset and leaves the descriptor's position alone. A stream cannot
        // be positioned, so offset is ignored there.
        const ssize_t got = stream_ ? ::read(fd_, into, size)
                                    : ::pread(fd_, into, size, static_cast<off_t>(offset));
        if (got >= 0) {
            return static_cast<long>(got);
        }
        if (errno == EINTR) {
            continue;
        }
        // The FIFO has a writer but no data yet. From here on each attempt polls first, which
        // bounds the silence instead of spinning on read.
        if (stream_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_first = true;
            continue;
        }
        reason = system_reason(errno);
        return -1;
    }
#endif
}

} // namespace boardreport
