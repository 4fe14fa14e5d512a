// POSIX log file of boardlog (the contract is in log_file.h).
#include "log_file.h"

#include <cerrno>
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
};

LogFile::LogFile() : handle_(std::make_unique<Handle>()) {}

LogFile::~LogFile() {
    if (handle_->fd >= 0) {
        close(handle_->fd);
    }
}

bool LogFile::open(const std::string &path, std::string &why) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        why = open_failure(path, errno);
        return false;
    }
    handle_->fd = fd;
    return true;
}

bool LogFile::write_header_if_empty(const std::string &header, std::string &why) {
    int fd = handle_->fd;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat info = {};
    bool written = true;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
        written = append(header, why);
    }
    flock(fd, LOCK_UN);
    return written;
}

bool LogFile::append(const std::string &text, std::string &why) {
    if (!write_all(handle_->fd, text.data(), text.size())) {
        why = strerror(errno);
        return false;
    }
    // A device or a pipe cannot be synced, and need not be.
    if (fsync(handle_->fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
        why = strerror(errno);
        return false;
    }
    return true;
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
