// Time-out arithmetic of the serial link, kept apart from any platform so
// that the rule stands in one place and can be checked on its own.
//
// A read of n bytes ends at n bytes, or LINK_READ_INTERVAL_MS after the
// latest byte once one has come, or LINK_READ_PER_BYTE_MS * n +
// LINK_READ_CONSTANT_MS after it began, whichever comes first. A write of n
// bytes may take LINK_WRITE_PER_BYTE_MS * n + LINK_WRITE_CONSTANT_MS.
// Times are monotonic clock readings in nanoseconds.
//
//   link_read_total_ns(n)     -> the longest a read of n bytes may last
//   link_read_remaining_ns(start, latest, received, n, now)
//                             -> how long the read may still wait; <= 0 when
//                                it is over
//   link_write_total_ns(n)    -> the longest a write of n bytes may last
//   link_standstill_ns(rate)  -> how long output queued in a driver may stand
//                                still before the device counts as stopped,
//                                at `rate` bits per second (0: not known)
//   link_timer_after(value, interval, elapsed)
//                             -> a timer that had `value` left (0: not armed)
//                                and repeats every `interval` (0: once), as
//                                it stands `elapsed` later: what it has left
//                                (0: no longer armed) and whether it rang
//                                meanwhile; microseconds
#ifndef LINK_TIMEOUTS_H
#define LINK_TIMEOUTS_H

#include <stdint.h>

#include "link.h"

enum { LINK_NS_PER_MS = 1000000 };

inline int64_t link_read_total_ns(int n) {
    return ((int64_t)LINK_READ_PER_BYTE_MS * n + LINK_READ_CONSTANT_MS) * LINK_NS_PER_MS;
}

inline int64_t link_write_total_ns(int n) {
    return ((int64_t)LINK_WRITE_PER_BYTE_MS * n + LINK_WRITE_CONSTANT_MS) * LINK_NS_PER_MS;
}

// A driver hands its device at most one USB transfer at a time (512 bytes on
// a high-speed bulk endpoint), so a device that takes data at all empties
// that much from the queue within its time on the line; twice that, plus the
// write constant, is a standstill. 8N1 is 10 bits a byte; at a rate not
// known the link's own 10 ms a byte stands in.
enum { LINK_DRIVER_PIECE_BYTES = 512, LINK_BITS_PER_BYTE = 10 };

inline int64_t link_standstill_ns(unsigned long rate) {
    const int64_t piece_bits = (int64_t)LINK_DRIVER_PIECE_BYTES * LINK_BITS_PER_BYTE;
    const int64_t piece_ns =
        rate > 0 ? piece_bits * 1000000000 / (int64_t)rate
                 : (int64_t)LINK_DRIVER_PIECE_BYTES * LINK_WRITE_PER_BYTE_MS * LINK_NS_PER_MS;
    return 2 * piece_ns + (int64_t)LINK_WRITE_CONSTANT_MS * LINK_NS_PER_MS;
}

// latest_ns only counts once received > 0; before the first byte only the
// total limit runs.
inline int64_t link_read_remaining_ns(int64_t start_ns, int64_t latest_ns, int received, int n,
                                      int64_t now_ns) {
    if (received >= n) {
        return 0;
    }
    int64_t deadline = start_ns + link_read_total_ns(n);
    if (received > 0) {
        int64_t interval_end = latest_ns + (int64_t)LINK_READ_INTERVAL_MS * LINK_NS_PER_MS;
        if (interval_end < deadline) {
            deadline = interval_end;
        }
    }
    return deadline - now_ns;
}

struct LinkTimerAfter {
    int64_t value_us;
    bool fired;
};

inline LinkTimerAfter link_timer_after(int64_t value_us, int64_t interval_us, int64_t elapsed_us) {
    LinkTimerAfter after = {0, false};
    if (value_us <= 0) {
        return after;
    }
    if (elapsed_us < value_us) {
        after.value_us = value_us - elapsed_us;
        return after;
    }
    after.fired = true;
    if (interval_us > 0) {
        // The ring falls due at value, value + interval, ...: the next one
        // after `elapsed`, never one that is due now (0 would disarm it).
        after.value_us = interval_us - (elapsed_us - value_us) % interval_us;
    }
    return after;
}

#endif
