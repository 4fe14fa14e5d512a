// The line as the kernel holds it (see link_kernel_line.h).
#include "link_kernel_line.h"

#ifdef __linux__

// The kernel's terminal ABI, on its own: <asm/termbits.h> defines its own
// struct termios and cannot meet <termios.h> in one file. The kernel's
// headers are right on every architecture (armhf's 32-bit fields included);
// a copy of the structures would be right only where someone checked.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>
#include <linux/serial_core.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The system call itself: <sys/ioctl.h> would bring the C library's terminal
// definitions back, and C libraries differ in how they declare ioctl (its
// request an int or an unsigned long), so no declaration of our own fits
// them all. A bare system call, async-signal-safe like ioctl.
static int kernel_ioctl(int fd, unsigned long request, void *argument) {
    return (int)syscall(SYS_ioctl, fd, request, argument);
}

// "/sys/dev/char/MAJOR:MINOR" of a character device.
static bool sysfs_device_dir(const struct stat &status, char *dir, size_t size) {
    if (!S_ISCHR(status.st_mode)) {
        return false;
    }
    snprintf(dir, size, "/sys/dev/char/%u:%u", (unsigned)major(status.st_rdev),
             (unsigned)minor(status.st_rdev));
    return true;
}

// The last part of the path a sysfs link points at, "" when there is none.
static void link_target_name(const char *link, char *name, size_t size) {
    char target[256];
    ssize_t length = readlink(link, target, sizeof target - 1);
    name[0] = '\0';
    if (length <= 0) {
        return;
    }
    target[length] = '\0';
    const char *slash = strrchr(target, '/');
    const char *last = slash != NULL ? slash + 1 : target;
    size_t length_kept = strlen(last) < size ? strlen(last) : size - 1;
    memcpy(name, last, length_kept); // a longer name matches none we look for
    name[length_kept] = '\0';
}

int link_line_device_class(const char *path) {
    struct stat status;
    char dir[64];
    if (stat(path, &status) != 0 || !sysfs_device_dir(status, dir, sizeof dir)) {
        return -1;
    }
    char link[96];
    snprintf(link, sizeof link, "%s/subsystem", dir);
    char device_class[64];
    link_target_name(link, device_class, sizeof device_class);
    if (device_class[0] == '\0') {
        return -1;
    }
    return strcmp(device_class, "tty") == 0 ? 1 : 0;
}

#ifdef TCGETS2

int link_line_set_other_rate(int fd, unsigned long long rate) {
    struct termios2 line;
    memset(&line, 0, sizeof line);
    if (kernel_ioctl(fd, TCGETS2, &line) != 0) {
        return -1;
    }
    // CIBAUD at 0: the input rate follows the output rate.
    line.c_cflag = (line.c_cflag & ~(tcflag_t)(CBAUD | CIBAUD)) | BOTHER;
    line.c_ispeed = (speed_t)rate;
    line.c_ospeed = (speed_t)rate;
    if (kernel_ioctl(fd, TCSETS2, &line) != 0) {
        return -1;
    }
    return link_rate_close_enough(link_line_rate(fd), rate) ? 0 : -1;
}

unsigned long link_line_rate(int fd) {
    struct termios2 line;
    memset(&line, 0, sizeof line);
    if (kernel_ioctl(fd, TCGETS2, &line) != 0) {
        return 0;
    }
    return line.c_ospeed;
}

#else

// The architectures whose plain termios carries the rate have no termios2;
// there a rate outside the Bnnn table is refused.
int link_line_set_other_rate(int, unsigned long long) {
    return -1;
}

unsigned long link_line_rate(int) {
    return 0;
}

#endif

// Which UARTs divide their clock by a whole number, told from what the
// kernel shows of them:
// - TIOCGSERIAL's type is a plain 8250, 16450, 16550 or 16550A. The 16C950
//   (its own sampling clock and prescaler), the 16650/16750/16850 family
//   (prescalers), the Exar XR17D15x/XR17V35x (fractional divisors) and the
//   other types are left out.
// - The port is the serial core's (it has the uartclk attribute): USB serial
//   drivers answer TIOCGSERIAL too, some with a 16550 type and a made-up
//   baud_base.
// - Its device is driven by the generic 8250 drivers of a PC's own ports:
//   "serial8250" (the legacy port table) or "serial" (PNP/ACPI and the
//   generic PCI boards). UARTs with drivers of their own report a 16550A
//   type too but divide otherwise: the DesignWare 8250 ("dw-apb-uart") has
//   a fractional divisor or retunes its clock, Intel's LPSS and MID UARTs
//   retune theirs, and Exar, OMAP or MediaTek ports set their own divisors.
// - No old-style speed tricks or magic multiplier, which make rates that the
//   plain divisor does not tell.
// Any other port is taken at the rate it reads back: a false refusal of a
// good rate stops a station, a missed one only shows as a failed board.
static unsigned long integer_divisor_base(int fd) {
    struct serial_struct info;
    memset(&info, 0, sizeof info);
    if (kernel_ioctl(fd, TIOCGSERIAL, &info) != 0 || info.baud_base <= 0) {
        return 0;
    }
    if (info.type != PORT_8250 && info.type != PORT_16450 && info.type != PORT_16550 &&
        info.type != PORT_16550A) {
        return 0;
    }
    if ((info.flags & (ASYNC_SPD_MASK | ASYNC_MAGIC_MULTIPLIER)) != 0) {
        return 0;
    }
    struct stat status;
    char dir[64];
    if (fstat(fd, &status) != 0 || !sysfs_device_dir(status, dir, sizeof dir)) {
        return 0;
    }
    char attribute[96];
    snprintf(attribute, sizeof attribute, "%s/uartclk", dir);
    struct stat attribute_status;
    if (stat(attribute, &attribute_status) != 0) {
        return 0;
    }
    char link[96];
    snprintf(link, sizeof link, "%s/device/driver", dir);
    char driver[64];
    link_target_name(link, driver, sizeof driver);
    if (strcmp(driver, "serial8250") != 0 && strcmp(driver, "serial") != 0) {
        return 0;
    }
    return (unsigned long)info.baud_base;
}

bool link_line_divisor_makes(int fd, unsigned long long rate) {
    const unsigned long base = integer_divisor_base(fd);
    return base == 0 || link_rate_close_enough(link_uart_divided_rate(base, rate), rate);
}

#else // other POSIX systems: BSD termios carries the rate as a number

#include <termios.h>

int link_line_device_class(const char *) {
    return -1;
}

int link_line_set_other_rate(int fd, unsigned long long rate) {
    struct termios line;
    if (tcgetattr(fd, &line) != 0 || cfsetispeed(&line, (speed_t)rate) != 0 ||
        cfsetospeed(&line, (speed_t)rate) != 0 || tcsetattr(fd, TCSANOW, &line) != 0) {
        return -1;
    }
    return link_rate_close_enough(link_line_rate(fd), rate) ? 0 : -1;
}

unsigned long link_line_rate(int fd) {
    struct termios line;
    return tcgetattr(fd, &line) == 0 ? (unsigned long)cfgetospeed(&line) : 0;
}

bool link_line_divisor_makes(int, unsigned long long) {
    return true;
}

#endif
