// POSIX binding of the log (the interface is log_file_binding.h, the rules
// are log_file.cpp's): a descriptor opened for appending, flock for the
// lock, and a pthread for the writer.
#include "log_file.h"
#include "log_file_binding.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardlog {

struct RawLog {
    int fd = -1;
    bool regular = false;
};

namespace {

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

RawLog *raw_open(const std::string &path, RawOpened &opened, std::string &why) {
    // Past a file size limit a write is to fail like a full disk's, not end
    // the run (the relay gives the tester the default back).
    signal(SIGXFSZ, SIG_IGN);
    struct stat info = {};
    const bool exists = stat(path.c_str(), &info) == 0;
    // A FIFO without a reader refuses a non-blocking open (ENXIO) rather
    // than waiting for one; other special files open as they are.
    const int flags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    opened = RawOpened::existing;
    if (!exists) {
        fd = ::open(path.c_str(), flags | O_RDWR | O_CREAT | O_EXCL, 0666);
        opened = fd >= 0 ? RawOpened::created : RawOpened::existing;
    }
    if (fd < 0 && (exists || errno == EEXIST)) {
        fd = ::open(path.c_str(), flags | (exists && !S_ISREG(info.st_mode) ? O_WRONLY : O_RDWR));
    }
    if (fd < 0) {
        why = errno == ENXIO && exists && S_ISFIFO(info.st_mode)
                  ? "it is a FIFO that no program reads"
                  : open_failure(path, errno);
        opened = RawOpened::failed;
        return nullptr;
    }
    // Blocking writes from here: a record is written whole or fails.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fstat(fd, &info) != 0) {
        why = strerror(errno);
        close(fd);
        if (opened == RawOpened::created) {
            unlink(path.c_str());
        }
        opened = RawOpened::failed;
        return nullptr;
    }
    RawLog *log = new RawLog;
    log->fd = fd;
    log->regular = S_ISREG(info.st_mode);
    return log;
}

void raw_close(RawLog *log) {
    close(log->fd);
    delete log;
}

bool raw_on_disk(const RawLog &log) {
    return log.regular;
}

RawLock raw_try_lock(RawLog &log) {
    for (;;) {
        if (flock(log.fd, LOCK_EX | LOCK_NB) == 0) {
            return RawLock::taken;
        }
        if (errno != EINTR) {
            return errno == EWOULDBLOCK ? RawLock::held : RawLock::unavailable;
        }
    }
}

void raw_unlock(RawLog &log) {
    flock(log.fd, LOCK_UN);
}

long long raw_size(const RawLog &log) {
    struct stat info = {};
    return fstat(log.fd, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

size_t raw_read_at(const RawLog &log, long long offset, char *bytes, size_t count) {
    const ssize_t got = pread(log.fd, bytes, count, static_cast<off_t>(offset));
    return got > 0 ? static_cast<size_t>(got) : 0;
}

bool raw_append(RawLog &log, const char *bytes, size_t count, size_t &put, std::string &why) {
    put = 0;
    while (put < count) {
        const ssize_t wrote = write(log.fd, bytes + put, count - put);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            why = wrote < 0 ? strerror(errno) : "the file takes no more";
            return false;
        }
        put += static_cast<size_t>(wrote);
    }
    return true;
}

void raw_cut_back(RawLog &log, long long size) {
    (void)!ftruncate(log.fd, static_cast<off_t>(size));
}

bool raw_sync(const RawLog &log, std::string &why) {
    // A device or a pipe cannot be synced, and need not be.
    if (fsync(log.fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
        why = strerror(errno);
        return false;
    }
    return true;
}

bool raw_still_named(const RawLog &log, const std::string &path) {
    struct stat named = {};
    struct stat open_file = {};
    return stat(path.c_str(), &named) == 0 && fstat(log.fd, &open_file) == 0 &&
           named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

void raw_remove(const std::string &path) {
    unlink(path.c_str());
}

void raw_pause_ms(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// ---- The writer's thread -----------------------------------------------

struct WriterSync::Native {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t woken;
};

WriterSync::WriterSync() : native_(std::make_unique<Native>()) {
    // Timed waits on the monotonic clock: a clock set back must not
    // lengthen boardlog's wait for its log.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&native_->woken, &attributes);
    pthread_condattr_destroy(&attributes);
}

WriterSync::~WriterSync() {
    pthread_cond_destroy(&native_->woken);
    pthread_mutex_destroy(&native_->mutex);
}

void WriterSync::lock() {
    pthread_mutex_lock(&native_->mutex);
}

void WriterSync::unlock() {
    pthread_mutex_unlock(&native_->mutex);
}

void WriterSync::wake() {
    pthread_cond_broadcast(&native_->woken);
}

void WriterSync::wait(int timeout_ms) {
    if (timeout_ms < 0) {
        pthread_cond_wait(&native_->woken, &native_->mutex);
        return;
    }
    timespec until = {};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&native_->woken, &native_->mutex, &until);
}

namespace {

struct ThreadStart {
    void (*run)(void *);
    void *context;
};

void *thread_main(void *start_pointer) {
    const ThreadStart start = *static_cast<ThreadStart *>(start_pointer);
    delete static_cast<ThreadStart *>(start_pointer);
    start.run(start.context);
    return nullptr;
}

} // namespace

bool start_writer_thread(void (*run)(void *context), void *context, std::string &why) {
    // The thread is born with every signal blocked but a fault's, so that
    // the relay's thread takes them all (and a fault still restores the
    // terminal on its way out).
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        sigdelset(&all, fault);
    }
    pthread_sigmask(SIG_SETMASK, &all, &before);
    auto *start = new ThreadStart{run, context};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, thread_main, start);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0) {
        delete start;
        why = strerror(error);
        return false;
    }
    return true;
}

// ---- Labels of a record ------------------------------------------------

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
