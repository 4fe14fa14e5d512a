// POSIX: standard descriptors that a program was started without. A closed
// standard descriptor is the next number that open() hands out, so whatever
// the program opens next (a tester's serial port, boardlog's log) would take
// its place and get the program's texts, or be read as its keys. Shared by
// the console binding and boardlog, which starts before any console does.
//
//   console_fill_closed_standard_descriptors()
//                 -> each of 0, 1 and 2 that is closed is /dev/null from
//                    then on (standard input then reads as ended); inherited
//                    across exec, as standard descriptors are
#ifndef CONSOLE_DESCRIPTORS_H
#define CONSOLE_DESCRIPTORS_H

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

inline void console_fill_closed_standard_descriptors(void) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor, which is fd: the ones below are open.
        int null_device = open("/dev/null", O_RDWR); // NOLINT(android-cloexec-open)
        if (null_device >= 0 && null_device != fd) {
            dup2(null_device, fd);
            close(null_device);
        }
    }
}

#endif
