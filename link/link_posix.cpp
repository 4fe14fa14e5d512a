// POSIX binding of the serial link (Linux first, macOS too). Plain POSIX:
// what only the kernel tells of a line is behind link_kernel_line.h.
//
// The handle is the file descriptor of the terminal device, opened
// non-blocking: every wait is a poll against a deadline on the monotonic
// clock, so the link's own time-outs hold whatever VMIN/VTIME or the driver
// would do. Exclusive use is an flock (which holds even between root
// processes) plus TIOCEXCL (which keeps out other users' programs).
//
// Every way out (link_close, the exit handler, the signal hook) goes
// through one bounded release, safe in a signal handler: a bounded wait for
// the output, the rest discarded, exclusive use given up, and a close that
// the kernel's closing wait cannot hold.
#include "link.h"
#include "link_kernel_line.h"
#include "link_posix_name.h"
#include "link_speed.h"
#include "link_timeouts.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int modem_mode = 0;
char link_device_path[LINK_DEVICE_PATH_SIZE];

// The port that is open (the programs hold at most one), for the way out at
// exit and on a terminating signal; -1 when none is.
static volatile sig_atomic_t open_port = -1;

struct LinkStandardSpeed {
    unsigned long long rate;
    speed_t code;
};

static const LinkStandardSpeed standard_speeds[] = {
    {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B7200
    {7200, B7200},
#endif
#ifdef B14400
    {14400, B14400},
#endif
#ifdef B28800
    {28800, B28800},
#endif
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B76800
    {76800, B76800},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

static int64_t monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

// ---- Opening -------------------------------------------------------------

// Decided before the open, because opening some devices acts on them (a
// watchdog arms itself): only character devices of the tty class get opened.
// Pseudo-terminals and systems that do not tell the class: the check after
// the open decides.
static bool may_be_terminal(const char *path) {
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISCHR(status.st_mode)) {
        return false;
    }
    return link_line_device_class(path) != 0;
}

static bool is_terminal(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && isatty(fd);
}

// fd 0 is only handed out when standard input was closed; a handle must be
// positive.
static int above_zero(int fd) {
    if (fd > 0) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

static bool take_exclusive(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
#ifdef TIOCGEXCL
    // Root passes TIOCEXCL: refuse a port that a program without our lock
    // has already made exclusive.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        return false;
    }
#endif
    return ioctl(fd, TIOCEXCL) == 0;
}

static void release(int port, bool wait_for_output);

// A program that ends with the port open (an adapter that never reached
// bitbang or SPI mode) would otherwise wait out the closing wait in exit.
static void close_open_port_at_exit(void) {
    const int port = open_port;
    if (port > 0) {
        release(port, true);
    }
}

static void remember_open_port(int fd) {
    static bool exit_handler_set = false;
    if (!exit_handler_set) {
        exit_handler_set = atexit(close_open_port_at_exit) == 0;
    }
    open_port = fd;
}

LinkHandle link_open(const char *name) {
    const char *path = link_posix_device_path(name);
    if (!may_be_terminal(path)) {
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (!is_terminal(fd)) {
        close(fd);
        return -1;
    }
    fd = above_zero(fd);
    if (fd < 0) {
        return -1;
    }
    // No signal between TIOCEXCL and remembering the port, or the signal
    // path would not know to give exclusive use up.
    sigset_t everything;
    sigset_t before;
    sigfillset(&everything);
    sigprocmask(SIG_BLOCK, &everything, &before);
    const bool taken = take_exclusive(fd);
    if (taken) {
        remember_open_port(fd);
    }
    sigprocmask(SIG_SETMASK, &before, NULL);
    if (!taken) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- Line settings -------------------------------------------------------

static bool standard_speed_code(unsigned long long rate, speed_t *code) {
    for (const LinkStandardSpeed &speed : standard_speeds) {
        if (speed.rate == rate) {
            *code = speed.code;
            return true;
        }
    }
    return false;
}

// Every flag that matters is given: 8 data bits, no parity, one stop bit,
// receiver on, modem status ignored, no flow control of either kind, no
// translation, no echo, no signals, and reads that never block in the
// driver (our poll does the waiting). The rate stays what the port has, so
// that a speed that is refused still leaves this line behind; a rate of 0
// hangs the line up, so a port left there gets 9600, the usual default. Only
// c_line and the control characters other than VMIN/VTIME carry over.
static void make_raw_8n1(struct termios *line) {
#if defined(CBAUD) && defined(CIBAUD)
    const tcflag_t rate_bits = line->c_cflag & (CBAUD | CIBAUD);
#endif
    line->c_iflag = 0;
    line->c_oflag = 0;
    line->c_cflag = CS8 | CREAD | CLOCAL;
#if defined(CBAUD) && defined(CIBAUD)
    line->c_cflag |= rate_bits; // elsewhere the rate lives outside c_cflag
#endif
    line->c_lflag = 0;
    line->c_cc[VMIN] = 0;
    line->c_cc[VTIME] = 0;
    if (cfgetospeed(line) == B0) {
        cfsetospeed(line, B9600);
        cfsetispeed(line, B9600);
    }
}

// Drivers take an unsupported rate without an error and keep another, so
// what counts is the rate read back.
static int apply_standard_speed(int port, struct termios line, speed_t code) {
    if (cfsetispeed(&line, code) != 0 || cfsetospeed(&line, code) != 0) {
        return -1;
    }
    if (tcsetattr(port, TCSANOW, &line) != 0) {
        return -1;
    }
    struct termios applied;
    if (tcgetattr(port, &applied) != 0 || cfgetospeed(&applied) != code) {
        return -1;
    }
    return 0;
}

// A PC's UART divides its clock by a whole number and reads back the rate
// that was asked, not the one it runs at (12345 runs at 12800 on a 115200
// base), so its divisor decides too. Other devices do their own rounding,
// which the read-back shows.
static int apply_rate(int port, const struct termios *line, unsigned long long rate) {
    speed_t code = 0;
    int applied = standard_speed_code(rate, &code) ? apply_standard_speed(port, *line, code)
                                                   : link_line_set_other_rate(port, rate);
    if (applied != 0) {
        return -1;
    }
    return link_line_divisor_makes(port, rate) ? 0 : -1;
}

// A board must not be reset or held by the adapter's handshake lines. A
// device without modem lines (a pty) answers ENOTTY or EINVAL.
static int drop_dtr_rts(int port) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(port, TIOCMBIC, &lines) == 0 || errno == ENOTTY || errno == EINVAL) {
        return 0;
    }
    return -1;
}

// The raw line goes on first, at the rate the port has: a newly plugged
// USB port starts with canonical input and echo, and with a refused rate it
// would otherwise send the adapter's replies straight back to it as
// commands. The handshake lines are dropped whatever became of the rate.
// The read and write time-outs are the link's own deadlines, so there is
// nothing more for the port to accept or refuse.
int link_configure(LinkHandle port, const char *speed) {
    unsigned long long rate = 0;
    const bool readable = link_parse_speed(speed, (speed_t) ~(speed_t)0, &rate);
    int result = -1;
    struct termios line;
    if (tcgetattr(port, &line) == 0) {
        make_raw_8n1(&line);
        const int raw = tcsetattr(port, TCSANOW, &line);
        if (readable) {
            result = apply_rate(port, &line, rate);
        }
        if (raw != 0) {
            result = -1;
        }
    }
    if (drop_dtr_rts(port) != 0) {
        result = -1;
    }
    return result;
}

// ---- Transfers -----------------------------------------------------------

// Waits for events on the port for at most wait_ns. Returns the events seen,
// 0 when the time ran out or a signal came (the caller works out what is
// left of its deadline), or -1 when the wait itself failed. The wait never
// ends before wait_ns: the nanoseconds are given as they are where the
// platform takes them, else rounded up to whole milliseconds.
#if defined(__linux__) && defined(__USE_TIME_BITS64) && defined(__USE_FORTIFY_LEVEL) &&            \
    __USE_FORTIFY_LEVEL > 0
// glibc 2.36's fortified ppoll calls the 32-bit-time ppoll even where time_t
// is 64 bits (armhf), which reads the seconds' high word as the nanoseconds
// and turns a 5 ms wait into none at all: the 64-bit entry by its own name.
extern "C" int __ppoll64(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
#define poll_until __ppoll64
#else
#define poll_until ppoll
#endif

static int wait_for(int port, short events, int64_t wait_ns) {
    struct pollfd watch;
    watch.fd = port;
    watch.events = events;
    watch.revents = 0;
#ifdef __linux__
    struct timespec limit;
    limit.tv_sec = (time_t)(wait_ns / 1000000000);
    limit.tv_nsec = (long)(wait_ns % 1000000000);
    int ready = poll_until(&watch, 1, &limit, NULL);
#else
    int64_t wait_ms = (wait_ns + LINK_NS_PER_MS - 1) / LINK_NS_PER_MS;
    int ready = poll(&watch, 1, wait_ms > INT_MAX ? INT_MAX : (int)wait_ms);
#endif
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    return ready == 0 ? 0 : watch.revents;
}

// With VMIN = VTIME = 0 a read of an empty line gives 0, the same as end of
// file, so a device that has gone shows in poll: hang-up or error, or
// readiness followed by a read that finds nothing.
int link_read(LinkHandle port, unsigned char *buffer, int n) {
    if (n <= 0) {
        return -1;
    }
    const int64_t start = monotonic_ns();
    int64_t latest = start;
    int received = 0;
    bool woken_readable = false;
    while (received < n) {
        ssize_t got = read(port, buffer + received, (size_t)(n - received));
        if (got > 0) {
            received += (int)got;
            latest = monotonic_ns();
            woken_readable = false;
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            break; // EIO: unplugged adapter, or a pty whose other side closed
        }
        if (woken_readable) {
            break; // readable yet empty: end of file
        }
        int64_t remaining = link_read_remaining_ns(start, latest, received, n, monotonic_ns());
        if (remaining <= 0) {
            break;
        }
        int events = wait_for(port, POLLIN, remaining);
        if (events < 0) {
            break;
        }
        if (events & POLLIN) {
            woken_readable = true;
        } else if (events & (POLLHUP | POLLERR | POLLNVAL)) {
            break;
        }
    }
    return received > 0 ? received : -1;
}

// Returns the count sent by the deadline, or -1 when the port failed before
// any byte went out.
static int send_by_deadline(int port, const unsigned char *data, int n) {
    const int64_t deadline = monotonic_ns() + link_write_total_ns(n);
    int sent = 0;
    while (sent < n) {
        ssize_t put = write(port, data + sent, (size_t)(n - sent));
        if (put > 0) {
            sent += (int)put;
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return sent > 0 ? sent : -1;
        }
        int64_t remaining = deadline - monotonic_ns();
        if (remaining <= 0) {
            return sent;
        }
        int events = wait_for(port, POLLOUT, remaining);
        if (events < 0 || (!(events & POLLOUT) && (events & (POLLHUP | POLLERR | POLLNVAL)))) {
            return sent > 0 ? sent : -1;
        }
    }
    return sent;
}

// A negative count is a failed write (and -1 may equal it, so it is
// reported on its own).
int link_write(LinkHandle port, const unsigned char *data, int n) {
    if (n == 0) {
        return 0;
    }
    int sent = n > 0 ? send_by_deadline(port, data, n) : -1;
    if (n < 0 || sent != n) {
        fwrite(link_write_error_text, 1, (size_t)link_write_error_length, stderr);
    }
    return sent;
}

// ---- Closing -------------------------------------------------------------
//
// Everything from here on is async-signal-safe, for the signal hook: ioctl,
// tcflush, nanosleep, clock_gettime, close and the signal calls, and
// setitimer, which POSIX leaves off its list but which is a bare system call
// in the C libraries (it takes no lock and touches no memory of its own).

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
    const int64_t start = monotonic_ns();
    const int64_t deadline = start + link_write_total_ns(pending);
    const int64_t standstill = link_standstill_ns(link_line_rate(port));
    int64_t last_change = start;
    const struct timespec pause = {0, LINK_NS_PER_MS};
    for (;;) {
        const int64_t now = monotonic_ns();
        if (pending <= 0 || now >= deadline || now - last_change >= standstill) {
            break;
        }
        nanosleep(&pause, NULL);
        int before = pending;
        if (ioctl(port, TIOCOUTQ, &pending) != 0) {
            return 0; // gone: the kernel has nothing left to wait for
        }
        if (pending != before) {
            last_change = monotonic_ns();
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
    const int64_t started = monotonic_ns();
    setitimer(ITIMER_REAL, &every_10_ms, &previous_timer);

    sigprocmask(SIG_SETMASK, &all_but_the_ring, NULL);
    close(port);
    sigprocmask(SIG_SETMASK, &everything, NULL);

    struct itimerval stopped;
    memset(&stopped, 0, sizeof stopped);
    setitimer(ITIMER_REAL, &stopped, NULL);
    const int64_t elapsed_us = (monotonic_ns() - started) / 1000;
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
