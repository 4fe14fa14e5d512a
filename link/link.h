// Serial link: the only road from a program to the board under test.
//
// The link opens a serial port by the name the operator typed, sets a raw
// 8N1 line with no flow control and DTR/RTS off, moves bytes both ways with
// bounded waits, and closes the port again. It keeps no record per port: all
// that belongs to an open port lives behind its handle, except that the
// binding remembers which port is open (the programs hold at most one), so
// that the way out at exit and on a signal can bound its close too. Apart
// from the write-error text of link_write it prints nothing. It also
// declares the process-wide modem_mode flag, which none of its own
// operations reads.
//
// Read time-outs (ms): a read of n bytes ends at n bytes, or 100 ms after the
// latest byte once one has come, or 10 * n + 100 ms after it began. Writes
// of n bytes may take 10 * n + 100 ms. Bytes that arrive while no read waits
// are kept for later reads on the same open port.
//
//   link_open(name)            -> handle (> 0), or -1; prints nothing
//   link_configure(port, spd)  -> 0, or -1 when the speed text is not a
//                                 decimal rate or the port refuses the rate
//                                 (the raw 8N1 line then still goes on, at
//                                 the rate the port had) or the line; DTR
//                                 and RTS are dropped and the time-outs
//                                 hold either way
//   link_read(port, buf, n)    -> 1..n bytes stored at buf[0..], rest of buf
//                                 untouched; -1 when nothing came, n <= 0 or
//                                 the read failed; never 0
//   link_write(port, data, n)  -> count sent (0..n) or -1; whenever that is
//                                 not n, writes the write-error text to
//                                 standard error once
//   link_close(port)           -> 0, whatever the platform answers; output
//                                 still queued in the driver gets as long
//                                 as a write of it may take, then what is
//                                 left is discarded, so that a device that
//                                 stopped taking data cannot hold the close
//   link_discard_pending_output()
//                              -> for a terminating-signal handler that then
//                                 ends the process (async-signal-safe): the
//                                 port that is open, if any, is let go at
//                                 once, its queued output discarded; on
//                                 POSIX it is closed too, exclusive use
//                                 given up, bounded as link_close is; on
//                                 Windows, where it runs beside the
//                                 program's thread, no transfer returns to
//                                 its caller after it
//
// The port that is open is also closed that way when the program exits
// with it still open. On POSIX the close is bounded whatever signal mask
// the program inherited, and gives up exclusive use (TIOCNXCL) on every
// way out, since a pty keeps it after its last close.
//
// Calling order for one port: open, configure, reads and writes, close.
#ifndef LINK_H
#define LINK_H

// The platform's handle value for an open port (positive), or -1.
typedef int LinkHandle;

// 1 switches the adapter protocol into its diagnostic mode (-m).
extern int modem_mode;

// Holds the device path whenever a name needs the platform's prefix: at
// most 31 characters and a terminating zero. Only link_open writes it.
enum { LINK_DEVICE_PATH_SIZE = 32 };
extern char link_device_path[LINK_DEVICE_PATH_SIZE];

// Written by link_write on a failed or short write, byte for byte. Each
// deliverable links exactly one of link/write_error_*.cpp, which defines it.
extern const char link_write_error_text[];
extern const int link_write_error_length;

// Read and write time-outs, in milliseconds.
enum {
    LINK_READ_INTERVAL_MS = 100,
    LINK_READ_PER_BYTE_MS = 10,
    LINK_READ_CONSTANT_MS = 100,
    LINK_WRITE_PER_BYTE_MS = 10,
    LINK_WRITE_CONSTANT_MS = 100
};

LinkHandle link_open(const char *name);
int link_configure(LinkHandle port, const char *speed);
int link_read(LinkHandle port, unsigned char *buffer, int n);
int link_write(LinkHandle port, const unsigned char *data, int n);
int link_close(LinkHandle port);
void link_discard_pending_output(void);

#endif
