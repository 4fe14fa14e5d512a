// On its own, because the kernel's terminal header clashes with <termios.h>.
#include "kernel_speed.h"

#ifdef __linux__
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/syscall.h>
#include <unistd.h>

// The system call itself: C libraries declare ioctl differently, and their
// <sys/ioctl.h> would bring their terminal definitions back.
unsigned kernel_output_speed(int fd) {
    struct termios2 line {};
    if (syscall(SYS_ioctl, fd, TCGETS2, &line) != 0) {
        return 0;
    }
    return line.c_ospeed;
}
#else
unsigned kernel_output_speed(int) {
    return 0;
}
#endif
