// What the Linux binding of the serial link needs from the kernel's own
// terminal interface, kept apart because the kernel's header clashes with the
// C library's <termios.h>: rates that have no Bnnn constant (termios2 with
// BOTHER), and the clock of a PC-style UART, whose integer divisor decides
// the rate the line really runs at.
//
//   link_kernel_set_rate(fd, rate) -> 0 once the driver has taken `rate` bits
//                                     per second for output and input, every
//                                     other setting kept; -1 when it refused
//                                     or the architecture has no termios2
//   link_kernel_rate(fd)           -> the output rate the driver holds, 0 when
//                                     it does not tell
//   link_kernel_uart_base(fd)      -> the clock of an 8250-family UART
//                                     divided by 16 (its baud_base), 0 for
//                                     any other device (USB serial, pty)
//
//   link_uart_divided_rate(base, rate) -> what the divisor nearest to
//                                     base / rate gives, 0 for a rate above
//                                     base, which the UART cannot make
//   link_rate_close_enough(actual, wanted)
//                                  -> whether a UART at `actual` still frames
//                                     every byte sent at `wanted`
#ifndef LINK_KERNEL_LINE_H
#define LINK_KERNEL_LINE_H

int link_kernel_set_rate(int fd, unsigned long rate);
unsigned long link_kernel_rate(int fd);
unsigned long link_kernel_uart_base(int fd);

// A receiver samples each bit in its middle; by the stop bit of a 10-bit
// frame it may be off by about 5 %, shared between both ends: 2 % each.
enum { LINK_RATE_TOLERANCE_PERCENT = 2 };

inline bool link_rate_close_enough(unsigned long long actual, unsigned long long wanted) {
    unsigned long long difference = actual > wanted ? actual - wanted : wanted - actual;
    return difference * 100 <= wanted * LINK_RATE_TOLERANCE_PERCENT;
}

inline unsigned long long link_uart_divided_rate(unsigned long long base, unsigned long long rate) {
    if (base == 0 || rate == 0 || rate > base) {
        return 0;
    }
    return base / ((base + rate / 2) / rate);
}

#endif
