// On its own, because the kernel's terminal header clashes with <termios.h>.
#include "kernel_speed.h"

#ifdef __linux__
#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

unsigned kernel_output_speed(int fd) {
    struct termios2 line {};
    if (ioctl(fd, TCGETS2, &line) != 0) {
        return 0;
    }
    return line.c_ospeed;
}
#else
unsigned kernel_output_speed(int) {
    return 0;
}
#endif
