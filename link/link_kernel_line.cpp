// The kernel's terminal ABI, on its own: <asm/termbits.h> defines its own
// struct termios and cannot meet <termios.h> in one file. The kernel's header
// is right on every architecture; a copy of the structure would be right only
// where someone checked.
#include "link_kernel_line.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>
#include <linux/serial_core.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

// <sys/ioctl.h> would bring the C library's terminal definitions back.
extern "C" int ioctl(int fd, unsigned long request, ...);

#ifdef TCGETS2

int link_kernel_set_rate(int fd, unsigned long rate) {
    struct termios2 line;
    memset(&line, 0, sizeof line);
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return -1;
    }
    // CIBAUD at 0: the input rate follows the output rate.
    line.c_cflag = (line.c_cflag & ~(tcflag_t)(CBAUD | CIBAUD)) | BOTHER;
    line.c_ispeed = (speed_t)rate;
    line.c_ospeed = (speed_t)rate;
    return ioctl(fd, TCSETS2, &line) == 0 ? 0 : -1;
}

unsigned long link_kernel_rate(int fd) {
    struct termios2 line;
    memset(&line, 0, sizeof line);
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return 0;
    }
    return line.c_ospeed;
}

#else

// The architectures whose plain termios carries the rate have no termios2;
// there a rate outside the Bnnn table is refused.
int link_kernel_set_rate(int, unsigned long) {
    return -1;
}

unsigned long link_kernel_rate(int) {
    return 0;
}

#endif

// The serial core gives each of its ports a uartclk attribute; USB serial
// drivers answer TIOCGSERIAL too, some with a 16550 type and a made-up
// baud_base, so the attribute is what tells a UART of the PC's own.
static bool is_serial_core_port(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        return false;
    }
    char attribute[64];
    snprintf(attribute, sizeof attribute, "/sys/dev/char/%u:%u/uartclk",
             (unsigned)major(status.st_rdev), (unsigned)minor(status.st_rdev));
    struct stat attribute_status;
    return stat(attribute, &attribute_status) == 0;
}

unsigned long link_kernel_uart_base(int fd) {
    struct serial_struct info;
    memset(&info, 0, sizeof info);
    if (ioctl(fd, TIOCGSERIAL, &info) != 0 || info.baud_base <= 0) {
        return 0;
    }
    if (info.type < PORT_8250 || info.type > PORT_16550A_FSL64 || info.type == PORT_8250_CIR) {
        return 0;
    }
    // Old-style speed tricks and magic divisors make rates that the plain
    // divisor does not tell.
    if ((info.flags & (ASYNC_SPD_MASK | ASYNC_MAGIC_MULTIPLIER)) != 0) {
        return 0;
    }
    return is_serial_core_port(fd) ? (unsigned long)info.baud_base : 0;
}
