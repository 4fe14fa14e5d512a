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
// through one bounded release, safe in a signal handler, which has a file of
// its own: link_posix_release.cpp.
#include "link.h"
#include "link_kernel_line.h"
#include "link_posix_name.h"
#include "link_posix_release.h"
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
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int modem_mode = 0;
char link_device_path[LINK_DEVICE_PATH_SIZE];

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

static void remember_open_port(int fd) {
    static bool exit_handler_set = false;
    if (!exit_handler_set) {
        exit_handler_set = atexit(link_posix_release_at_exit) == 0;
    }
    link_posix_remember_open_port(fd);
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
    const int64_t start = link_posix_monotonic_ns();
    int64_t latest = start;
    int received = 0;
    bool woken_readable = false;
    while (received < n) {
        ssize_t got = read(port, buffer + received, (size_t)(n - received));
        if (got > 0) {
            received += (int)got;
            latest = link_posix_monotonic_ns();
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
        int64_t remaining =
            link_read_remaining_ns(start, latest, received, n, link_posix_monotonic_ns());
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
    const int64_t deadline = link_posix_monotonic_ns() + link_write_total_ns(n);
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
        int64_t remaining = deadline - link_posix_monotonic_ns();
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
