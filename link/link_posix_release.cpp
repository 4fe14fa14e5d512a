// The POSIX link's release: the one way a port is let go, from link_close,
// from the exit handler, and from a terminating signal's handler through
// link_discard_pending_output. A bounded wait for the output (or none, on a
// signal), the rest discarded, exclusive use given up, and a close that the
// kernel's closing wait cannot hold.
//
// Every function in this file is async-signal-safe, and calls only what is:
// tcflush, nanosleep, clock_gettime, close, sigaction, sigprocmask,
// sigpending, raise, the sigset_t calls and memset from POSIX's list;
// ioctl and setitimer, which POSIX leaves off it but which are bare system
// calls in the C libraries (they take no lock and touch no memory of their
// own); link_line_rate (an ioctl) and the arithmetic of link_timeouts.h.
// errno comes back as the interrupted code left it. Anything else (stdio,
// the heap, atexit, a lock) belongs in link_posix.cpp.
#include "link_posix_release.h"

#include "link.h"
#include "link_kernel_line.h"
#include "link_timeouts.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// The port that is open (the programs hold at most one), for the way out at
// exit and on a terminating signal; -1 when none is.
static volatile sig_atomic_t open_port = -1;

void link_posix_remember_open_port(int fd) {
    open_port = fd;
}

// What is queued, discarded at once; returns what the driver still reports
// queued (cdc_acm cannot take back transfers its device has not taken).
static int discard_pending_output(int port) {
    int pending = 0;
    if (ioctl(port, TIOCOUTQ, &pending) != 0 || pending <= 0) {
        return 0;
    }
    tcflush(port, TCOFLUSH);
    if (ioctl(port, TIOCOUTQ, &pending) != 0) {
        return 0;
    }
    return pending;
}

// Closing a terminal waits for its pending output, up to the port's closing
// wait (30 s by default on Linux), also when the device has stopped taking
// data. So the link waits itself: while the queue goes down, for as long as
// a write of what it first held may take, but no longer once it has stood
// still for a standstill; then it discards what is left. Returns what is
// still queued after that. A queue that reports empty is never flushed: a
// pty reports 0 while up to 16 KB still wait in it, and a flush would drop
// them, the adapter's reset byte among them. Some drivers overcount (cdc_acm
// reports whole transfer buffers), which only the standstill bounds.
static int drain_pending_output(int port) {
    int pending = 0;
    if (ioctl(port, TIOCOUTQ, &pending) != 0 || pending <= 0) {
        return 0;
    }
    const int64_t start = link_posix_monotonic_ns();
    const int64_t deadline = start + link_write_total_ns(pending);
    const int64_t standstill = link_standstill_ns(link_line_rate(port));
    int64_t last_change = start;
    const struct timespec pause = {0, LINK_NS_PER_MS};
    for (;;) {
        const int64_t now = link_posix_monotonic_ns();
        if (pending <= 0 || now >= deadline || now - last_change >= standstill) {
            break;
        }
        nanosleep(&pause, NULL);
        int before = pending;
        if (ioctl(port, TIOCOUTQ, &pending) != 0) {
            return 0; // gone: the kernel has nothing left to wait for
        }
        if (pending != before) {
            last_change = link_posix_monotonic_ns();
        }
    }
    return pending > 0 ? discard_pending_output(port) : 0;
}

static void end_the_closing_wait(int) {}

static int64_t microseconds_of(const struct timeval &time) {
    return (int64_t)time.tv_sec * 1000000 + time.tv_usec;
}

static struct timeval timeval_of(int64_t microseconds) {
    struct timeval time;
    time.tv_sec = (time_t)(microseconds / 1000000);
    time.tv_usec = (suseconds_t)(microseconds % 1000000);
    return time;
}

// Lets through a SIGALRM that is pending, to the ring's handler: called with
// every signal blocked, and leaves them so.
static void take_pending_ring(const sigset_t *all_but_the_ring, const sigset_t *everything) {
    sigprocmask(SIG_SETMASK, all_but_the_ring, NULL);
    sigprocmask(SIG_SETMASK, everything, NULL);
}

// A driver that cannot discard what its device has not taken (cdc_acm keeps
// its transfers queued) still makes the close wait the closing wait. That
// wait gives way to a signal, and the close then goes on to release the
// port: a timer rings until the close is over, in case it rings before the
// close waits. The ring is let through whatever mask the process has (one
// inherited across exec may block SIGALRM), and the caller's SIGALRM comes
// back as it would stand had the close not run: its action, a signal that
// was pending, the timer's phase, and a ring the timer owed meanwhile.
// Called with every signal blocked.
static void close_without_the_closing_wait(int port) {
    sigset_t everything;
    sigfillset(&everything);
    sigset_t all_but_the_ring = everything;
    sigdelset(&all_but_the_ring, SIGALRM);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGALRM) == 1;

    struct sigaction ring;
    memset(&ring, 0, sizeof ring);
    ring.sa_handler = end_the_closing_wait; // no SA_RESTART
    sigfillset(&ring.sa_mask);
    struct sigaction previous_action;
    sigaction(SIGALRM, &ring, &previous_action);
    struct itimerval every_10_ms;
    every_10_ms.it_interval.tv_sec = 0;
    every_10_ms.it_interval.tv_usec = 10000;
    every_10_ms.it_value = every_10_ms.it_interval;
    struct itimerval previous_timer;
    const int64_t started = link_posix_monotonic_ns();
    setitimer(ITIMER_REAL, &every_10_ms, &previous_timer);

    sigprocmask(SIG_SETMASK, &all_but_the_ring, NULL);
    close(port);
    sigprocmask(SIG_SETMASK, &everything, NULL);

    struct itimerval stopped;
    memset(&stopped, 0, sizeof stopped);
    setitimer(ITIMER_REAL, &stopped, NULL);
    const int64_t elapsed_us = (link_posix_monotonic_ns() - started) / 1000;
    take_pending_ring(&all_but_the_ring, &everything);
    sigaction(SIGALRM, &previous_action, NULL);

    const LinkTimerAfter after =
        link_timer_after(microseconds_of(previous_timer.it_value),
                         microseconds_of(previous_timer.it_interval), elapsed_us);
    if (after.value_us > 0) {
        struct itimerval restored;
        restored.it_interval = previous_timer.it_interval;
        restored.it_value = timeval_of(after.value_us);
        setitimer(ITIMER_REAL, &restored, NULL);
    }
    if (was_pending || after.fired) {
        raise(SIGALRM); // pending until the caller's mask lets it through
    }
}

// The one way a port is let go: after a bounded wait for its output, or at
// once (a signal: the operator wants out). TIOCNXCL: another holder of the tty (a
// getty, a monitor) must not be left locked out by our exclusivity, nor the
// next run on a pty, which keeps the flag after its last close. The port is
// forgotten before it is closed, so that a signal never acts on a
// descriptor that has been given out again; no signal comes between the
// two, and none while the close runs, so a signal handler that ends the
// process never leaves the close to the kernel's closing wait.
static void release(int port, bool wait_for_output) {
    const int saved_errno = errno;
    const int stuck = wait_for_output ? drain_pending_output(port) : discard_pending_output(port);
    sigset_t everything;
    sigset_t before;
    sigfillset(&everything);
    sigprocmask(SIG_BLOCK, &everything, &before);
    ioctl(port, TIOCNXCL);
    if (open_port == port) {
        open_port = -1;
    }
    if (stuck > 0) {
        close_without_the_closing_wait(port);
    } else {
        close(port);
    }
    sigprocmask(SIG_SETMASK, &before, NULL);
    errno = saved_errno;
}

// A program that ends with the port open (an adapter that never reached
// bitbang or SPI mode) would otherwise wait out the closing wait in exit.
void link_posix_release_at_exit(void) {
    const int port = open_port;
    if (port > 0) {
        release(port, true);
    }
}

int link_close(LinkHandle port) {
    if (port > 0) {
        release(port, true);
    }
    return 0;
}

// For a handler that ends the process: a handler that returned would leave
// the interrupted code with a descriptor closed under it.
void link_discard_pending_output(void) {
    const int port = open_port;
    if (port > 0) {
        release(port, false);
    }
}
