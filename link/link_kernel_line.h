// What the POSIX binding of the serial link needs to know of the line that
// plain POSIX does not tell, behind one small interface so that the binding
// itself stays plain POSIX. On Linux it is the kernel's own terminal
// interface, kept apart because the kernel's header clashes with the C
// library's <termios.h>: rates that have no Bnnn constant (termios2 with
// BOTHER), the tty class in sysfs, and the clock of a UART whose whole-number
// divisor decides the rate the line really runs at. Elsewhere the rate is a
// number in termios and nothing more is known.
//
//   link_line_device_class(path)  -> 1 when the character device at `path`
//                                    belongs to the tty class, 0 when it
//                                    belongs to another, -1 when the system
//                                    does not tell (no sysfs, a pty)
//   link_line_set_other_rate(fd, rate)
//                                 -> 0 once the driver holds a rate within
//                                    2 % of `rate` for output and input,
//                                    every other setting kept; -1 when it
//                                    refused or keeps another
//   link_line_rate(fd)            -> the output rate the driver holds, 0 when
//                                    it does not tell; async-signal-safe
//   link_line_divisor_makes(fd, rate)
//                                 -> false only for a UART known to divide
//                                    its clock by a whole number whose nearest
//                                    divisor misses `rate` by more than 2 %
//                                    (such a UART reads back the rate asked,
//                                    not the one it runs at)
//
//   link_uart_divided_rate(base, rate) -> what the whole-number divisor
//                                    nearest to base / rate gives (at least
//                                    1), 0 when base or rate is 0
//   link_rate_close_enough(actual, wanted)
//                                 -> whether a UART at `actual` still frames
//                                    every byte sent at `wanted`
#ifndef LINK_KERNEL_LINE_H
#define LINK_KERNEL_LINE_H

int link_line_device_class(const char *path);
int link_line_set_other_rate(int fd, unsigned long long rate);
unsigned long link_line_rate(int fd);
bool link_line_divisor_makes(int fd, unsigned long long rate);

// A receiver samples each bit in its middle; by the stop bit of a 10-bit
// frame it may be off by about 5 %, shared between both ends: 2 % each.
enum { LINK_RATE_TOLERANCE_PERCENT = 2 };

inline bool link_rate_close_enough(unsigned long long actual, unsigned long long wanted) {
    unsigned long long difference = actual > wanted ? actual - wanted : wanted - actual;
    return difference * 100 <= wanted * LINK_RATE_TOLERANCE_PERCENT;
}

// Above the base the nearest divisor is 1, which gives the base itself: the
// 2 % rule then decides, as for any other rate.
inline unsigned long long link_uart_divided_rate(unsigned long long base, unsigned long long rate) {
    if (base == 0 || rate == 0) {
        return 0;
    }
    unsigned long long divisor = (base + rate / 2) / rate;
    return base / (divisor > 0 ? divisor : 1);
}

#endif
