// What the POSIX binding's two files share: link_posix.cpp (opening, line
// settings, transfers) and link_posix_release.cpp (letting a port go, which
// a signal handler does too). Not part of the link's interface.
//
//   link_posix_monotonic_ns()  -> the monotonic clock, in nanoseconds;
//                                 async-signal-safe
//   link_posix_remember_open_port(fd)
//                              -> fd is the port that is open, for the exit
//                                 handler and the signal hook; called with
//                                 every signal blocked, so that no signal
//                                 comes between exclusive use and this
//   link_posix_release_at_exit()
//                              -> the exit handler (for atexit, which
//                                 link_open calls: atexit itself is not
//                                 async-signal-safe): the port that is open,
//                                 if any, let go as link_close does
#ifndef LINK_POSIX_RELEASE_H
#define LINK_POSIX_RELEASE_H

#include <stdint.h>
#include <time.h>

inline int64_t link_posix_monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

void link_posix_remember_open_port(int fd);
void link_posix_release_at_exit(void);

#endif
