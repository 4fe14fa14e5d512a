// POSIX log file of boardlog (the contract is in log_file.h).
#include "log_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardlog {

namespace {

bool write_all(int fd, const char *bytes, size_t count) {
    while (count > 0) {
        ssize_t put = write(fd, bytes, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

std::string folder_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string open_failure(const std::string &path, int error) {
    struct stat info = {};
    if (error == EISDIR) {
        return "it is a folder";
    }
    if (error == ENOENT && stat(folder_of(path).c_str(), &info) != 0 && errno == ENOENT) {
        return "the folder " + folder_of(path) + " does not exist";
    }
    if (error == ENOTDIR) {
        return "a part of its path is not a folder";
    }
    return strerror(error);
}
} // namespace

struct LogFile::Handle {
    int fd = -1;
    std::string path;
    std::string header;
    bool regular = false; // a file on a disk, which can be renamed and truncated
    bool created = false; // by this run
    bool lock_warned = false;
};

namespace {

// Waits for the log's lock at most HEADER_LOCK_WAIT_MS; false when another
// program held it all that time.
bool lock_within_bound(int fd) {
    const int step_ms = 10;
    for (int waited = 0;; waited += step_ms) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= HEADER_LOCK_WAIT_MS) {
            return false;
        }
        usleep(step_ms * 1000);
    }
}

// The file's first line without its line end, at most a header's worth.
std::string first_line(int fd) {
    char text[512];
    ssize_t got = pread(fd, text, sizeof text, 0);
    std::string line(text, got > 0 ? static_cast<size_t>(got) : 0);
    return line.substr(0, line.find_first_of("\r\n"));
}

bool ends_with_line_end(int fd, off_t size) {
    char last = '\n';
    return size == 0 || (pread(fd, &last, 1, size - 1) == 1 && last == '\n');
}

// Writes text at the end whole; a part that went in is cut off again, so
// that the file ends as before.
bool append_whole(int fd, bool regular, const std::string &text, std::string &why) {
    struct stat before = {};
    if (regular && fstat(fd, &before) != 0) {
        why = strerror(errno);
        return false;
    }
    std::string record = text;
    if (regular && !ends_with_line_end(fd, before.st_size)) {
        record = "\r\n" + record;
    }
    if (write_all(fd, record.data(), record.size())) {
        return true;
    }
    why = strerror(errno);
    struct stat after = {};
    // Only what this write put there: another program's record stays.
    if (regular && fstat(fd, &after) == 0 && after.st_size > before.st_size &&
        after.st_size < before.st_size + static_cast<off_t>(record.size())) {
        (void)!ftruncate(fd, before.st_size);
    }
    return false;
}

// Opens the log at path and makes sure it starts with the header.
int open_log(LogFile::Handle &log, LogFile::Opening &opening) {
    struct stat info = {};
    const bool exists = stat(log.path.c_str(), &info) == 0;
    // A FIFO without a reader refuses a non-blocking open (ENXIO) rather
    // than waiting for one; other special files open as they are.
    int flags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    log.created = false;
    if (!exists) {
        fd = ::open(log.path.c_str(), flags | O_RDWR | O_CREAT | O_EXCL, 0666);
        log.created = fd >= 0;
    }
    if (fd < 0 && (exists || errno == EEXIST)) {
        fd = ::open(log.path.c_str(),
                    flags | (exists && !S_ISREG(info.st_mode) ? O_WRONLY : O_RDWR));
    }
    if (fd < 0) {
        opening.why = errno == ENXIO && exists && S_ISFIFO(info.st_mode)
                          ? "it is a FIFO that no program reads"
                          : open_failure(log.path, errno);
        return -1;
    }
    // Blocking writes from here: a record is written whole or fails.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fstat(fd, &info) != 0) {
        opening.why = strerror(errno);
        close(fd);
        return -1;
    }
    log.regular = S_ISREG(info.st_mode);
    if (!log.regular) {
        return fd;
    }
    const bool locked = lock_within_bound(fd);
    if (!locked && !log.lock_warned) {
        log.lock_warned = true;
        opening.warning = "another program holds the lock of " + log.path + " for more than " +
                          std::to_string(HEADER_LOCK_WAIT_MS / 1000) +
                          " s; its header is checked without the lock";
    }
    bool good = true;
    if (fstat(fd, &info) == 0 && info.st_size == 0) {
        good = append_whole(fd, true, log.header, opening.why);
    } else {
        const std::string line = first_line(fd);
        if (line + "\r\n" != log.header) {
            opening.first_line = line;
            opening.why = "it does not start with this boardlog's header";
            good = false;
        }
    }
    if (locked) {
        flock(fd, LOCK_UN);
    }
    if (!good) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the log's name still leads to the file that is open.
bool still_named(const LogFile::Handle &log) {
    struct stat named = {};
    struct stat open_file = {};
    return stat(log.path.c_str(), &named) == 0 && fstat(log.fd, &open_file) == 0 &&
           named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

} // namespace

LogFile::LogFile() : handle_(std::make_unique<Handle>()) {}

LogFile::~LogFile() {
    if (handle_->fd >= 0) {
        close(handle_->fd);
    }
}

bool LogFile::open(const std::string &path, const std::string &header, Opening &opening) {
    // Past a file size limit a write is to fail like a full disk's, not end
    // the run (the relay gives the tester the default back).
    signal(SIGXFSZ, SIG_IGN);
    handle_->path = path;
    handle_->header = header;
    handle_->fd = open_log(*handle_, opening);
    if (handle_->fd < 0 && handle_->created) {
        unlink(path.c_str());
    }
    return handle_->fd >= 0;
}

bool LogFile::append(const std::string &record, std::string &why) {
    Handle &log = *handle_;
    if (log.regular && (log.fd < 0 || !still_named(log))) {
        // Rotated away: the next record starts the log's successor.
        if (log.fd >= 0) {
            close(log.fd);
        }
        Opening opening;
        log.fd = open_log(log, opening);
        if (log.fd < 0) {
            why = opening.why + (opening.first_line.empty() ? "" : " (" + opening.first_line + ")");
            return false;
        }
    }
    if (!append_whole(log.fd, log.regular, record, why)) {
        return false;
    }
    // A device or a pipe cannot be synced, and need not be.
    if (fsync(log.fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
        why = strerror(errno);
        return false;
    }
    return true;
}

void LogFile::discard() {
    Handle &log = *handle_;
    struct stat info = {};
    if (log.created && log.fd >= 0 && still_named(log) && fstat(log.fd, &info) == 0 &&
        info.st_size <= static_cast<off_t>(log.header.size())) {
        unlink(log.path.c_str());
    }
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

std::string local_time_text() {
    time_t now = time(nullptr);
    tm local = {};
    localtime_r(&now, &local);
    char text[64];
    size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    snprintf(text + length, sizeof text - length, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
    return text;
}

} // namespace boardlog
