// Faults of a log's file system for boardlog's tests, preloaded into the
// program (LD_PRELOAD). Each acts only on descriptors open on the file its
// variable names, so the tester and boardlog's other descriptors are left
// alone:
//
//   BOARDLOG_SHIM_FSYNC_PATH=FILE   fsync on FILE hangs, as on a mount whose
//                                   server is gone (never returns)
//   BOARDLOG_SHIM_SPLIT_PATH=FILE   the first record written to FILE goes in
//                                   part way, and the rest fails for want of
//                                   room (ENOSPC). While the part is in,
//   BOARDLOG_SHIM_OTHER_RECORD=TEXT is appended to FILE by another process
//                                   that keeps the log's lock rule: it takes
//                                   the lock first, waiting while another
//                                   holds it, as a second station would.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using WriteCall = ssize_t (*)(int, const void *, size_t);
using SyncCall = int (*)(int);

// What a short write lets in: less than any record, more than nothing.
const size_t SPLIT_PART = 16;

WriteCall real_write() {
    static const auto call = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
    return call;
}

bool is_file(int fd, const char *variable) {
    const char *path = getenv(variable);
    struct stat named = {};
    struct stat open_file = {};
    return path != nullptr && stat(path, &named) == 0 && fstat(fd, &open_file) == 0 &&
           named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

// The other station: a grandchild (nobody need wait for it) that says at
// once whether it got the lock, and appends once it has it.
void other_station_appends(const char *path, const char *record) {
    const WriteCall write_out = real_write();
    int answer[2];
    if (pipe(answer) != 0) {
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        if (fork() != 0) {
            _exit(0);
        }
        // Nothing of boardlog's: its screen and pipes must not stay open.
        for (int fd = 0; fd < 1024; fd++) {
            if (fd != answer[1]) {
                close(fd);
            }
        }
        const int log = open(path, O_WRONLY | O_APPEND);
        const bool at_once = flock(log, LOCK_EX | LOCK_NB) == 0;
        const char said = at_once ? 'A' : 'W';
        (void)!write_out(answer[1], &said, 1);
        if (at_once || flock(log, LOCK_EX) == 0) {
            (void)!write_out(log, record, strlen(record));
            flock(log, LOCK_UN);
        }
        _exit(0);
    }
    close(answer[1]);
    if (child > 0) {
        waitpid(child, nullptr, 0);
        char said = 0;
        (void)!read(answer[0], &said, 1);
    }
    close(answer[0]);
}

} // namespace

extern "C" ssize_t write(int fd, const void *bytes, size_t count) {
    static bool split = false;
    static int failing_fd = -1;
    if (fd == failing_fd) {
        failing_fd = -1;
        errno = ENOSPC;
        return -1;
    }
    const char *text = static_cast<const char *>(bytes);
    if (!split && count > SPLIT_PART && strncmp(text, "time,", 5) != 0 &&
        is_file(fd, "BOARDLOG_SHIM_SPLIT_PATH")) {
        split = true;
        const ssize_t put = real_write()(fd, bytes, SPLIT_PART);
        const char *record = getenv("BOARDLOG_SHIM_OTHER_RECORD");
        if (record != nullptr) {
            other_station_appends(getenv("BOARDLOG_SHIM_SPLIT_PATH"), record);
        }
        failing_fd = fd;
        return put;
    }
    return real_write()(fd, bytes, count);
}

extern "C" int fsync(int fd) {
    if (is_file(fd, "BOARDLOG_SHIM_FSYNC_PATH")) {
        for (;;) {
            sleep(3600);
        }
    }
    static const auto real_fsync = reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, "fsync"));
    return real_fsync(fd);
}
