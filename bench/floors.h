// The floors: how long the programs' own pauses and time-outs make the
// operator wait, and nothing else. Every measured figure is held against one
// of these; whatever lies above it is our overhead.
//
// Each floor is a list of terms, so that the table can show where it comes
// from. The read time-outs come from link.h; the pause and the counts of
// exchanges are those of the test cycles. `baud` is the line speed for the
// bytes' time on the wire; 0 stands for a pseudo-terminal, which does not
// pace its bytes at all.
#ifndef BENCH_FLOORS_H
#define BENCH_FLOORS_H

#include "boardsim.h"
#include "link.h"

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

// Every pause of the programs is one 1 ms sleep: the adapter's turnaround
// between a request and its read, wait_key's pause before each poll, the
// traffic loop's pause per pass and the pause before a new test cycle.
constexpr double PAUSE_MS = 1.0;
// A UART frame: start bit, 8 data bits, stop bit.
constexpr int BITS_PER_BYTE = 10;
constexpr double STATION_BAUD = 115200.0;
constexpr double PTY_BAUD = 0.0;
// Attempts that adapter_enter_bitbang makes before it gives up.
constexpr int BITBANG_ATTEMPTS = 26;
constexpr int BITBANG_REPLY_LENGTH = 5;
// The traffic pattern "TEST".
constexpr int TRAFFIC_LENGTH = 4;
// tiltcheck's drain read after leaving SPI mode asks for this many bytes.
constexpr int DRAIN_LENGTH = 256;

constexpr double read_total_ms(int n) {
    return (double)LINK_READ_PER_BYTE_MS * n + LINK_READ_CONSTANT_MS;
}

constexpr double line_ms(int bytes, double baud) {
    return baud <= 0 ? 0.0 : bytes * BITS_PER_BYTE * 1000.0 / baud;
}

struct FloorTerm {
    std::string what;
    double ms;
};

struct Floor {
    std::vector<FloorTerm> terms;
    double total_ms() const {
        double total = 0;
        for (const FloorTerm &term : terms) {
            total += term.ms;
        }
        return total;
    }
};

// One request and its reply in a tiltcheck cycle.
struct Exchange {
    const char *what;
    int sent;     // bytes to the adapter
    int answered; // bytes of the adapter's full reply
};

// A good cycle with an adapter that answers every request at once.
inline const std::vector<Exchange> &good_cycle_exchanges() {
    static const std::vector<Exchange> exchanges = {
        {"bitbang 00 -> BBIO1", 1, 5},
        {"mode 01 -> SPI1", 1, 4},
        {"power on 49 -> 01", 1, 1},
        {"power, pins 8A -> 01", 1, 1},
        {"CS high 03 -> 01", 1, 1},
        {"CS low 02 -> 01", 1, 1},
        {"transfer 11 1A FF -> 01 00 1D", 3, 3},
        {"CS high 03 -> 01", 1, 1},
        {"leave SPI 00 -> BBIO1", 1, 5},
    };
    return exchanges;
}

// Key at the next-board prompt to the next "Or hit ESC key..." line. Each
// exchange pauses 1 ms after its write and then reads the full reply; the
// request and the reply cross the line meanwhile, so an exchange lasts the
// longer of the two. The drain read then waits for the end of the adapter's
// answer (`drain`). The reset byte has left the UART before close returns.
inline Floor cycle_floor(double baud, const FloorTerm &drain) {
    Floor floor;
    floor.terms.push_back({"wait_key pause before its poll", PAUSE_MS});
    for (const Exchange &exchange : good_cycle_exchanges()) {
        floor.terms.push_back(
            {std::string(exchange.what) + ": pause, or the line if longer",
             std::max(PAUSE_MS, line_ms(exchange.sent + exchange.answered, baud))});
    }
    floor.terms.push_back(drain);
    floor.terms.push_back({"reset 0F on the line before close", line_ms(1, baud)});
    floor.terms.push_back({"pause before the new test", PAUSE_MS});
    return floor;
}

// Our link ends the drain once the answer has stopped for the inter-byte
// time-out.
inline Floor good_cycle_floor(double baud) {
    return cycle_floor(baud,
                       {"drain: inter-byte time-out after BBIO1", (double)LINK_READ_INTERVAL_MS});
}

// The same cycle on an adapter that wakes as a real one: the reset at the
// end of the cycle before put it back into its ordinary mode, where only the
// 20th zero in a row is answered. Each zero before it costs the pause and
// the whole time-out of a 5-byte read.
inline Floor real_adapter_cycle_floor(double baud) {
    Floor floor = good_cycle_floor(baud);
    const int unanswered = boardsim::REAL_ADAPTER_ZEROS - 1;
    const std::vector<FloorTerm> wake = {
        {std::to_string(unanswered) + " unanswered 00: pause (or the 00 on the line)",
         unanswered * std::max(PAUSE_MS, line_ms(1, baud))},
        {std::to_string(unanswered) + " unanswered 00: total time-out of a 5-byte read",
         unanswered * read_total_ms(BITBANG_REPLY_LENGTH)},
    };
    floor.terms.insert(floor.terms.begin() + 1, wake.begin(), wake.end());
    return floor;
}

// The same cycle as a pyserial script runs it: pyserial ends a read at its
// total time-out or at the count, and the inter-byte time-out only shapes
// each read() inside it, so the drain lasts the whole 10 * 256 + 100 ms.
inline Floor pyserial_cycle_floor(double baud) {
    return cycle_floor(baud,
                       {"drain: total time-out of a 256-byte read", read_total_ms(DRAIN_LENGTH)});
}

// The key at the first prompt to the exit: each attempt sends one zero,
// pauses, and waits out the whole time-out of a 5-byte read.
inline Floor silent_adapter_floor(double baud) {
    Floor floor;
    floor.terms.push_back({"wait_key pause before its poll", PAUSE_MS});
    floor.terms.push_back({std::to_string(BITBANG_ATTEMPTS) + " x pause (or the 00 on the line)",
                           BITBANG_ATTEMPTS * std::max(PAUSE_MS, line_ms(1, baud))});
    floor.terms.push_back({std::to_string(BITBANG_ATTEMPTS) + " x total time-out of a 5-byte read",
                           BITBANG_ATTEMPTS * read_total_ms(BITBANG_REPLY_LENGTH)});
    return floor;
}

// One pass of the traffic loop: "TEST" goes out and comes back through the
// jumper, the read returns, then the pause. On a UART the last echoed byte
// lands as the last byte leaves, so the round trip is the line time plus the
// device's own turnaround; a pty does not pace its bytes, and there the
// round trip is what a write and a read of the echo take through the link
// (`pty_round_trip_ms`, measured: the kernel's and the simulator's wake-ups).
inline Floor traffic_pass_floor(double baud, double turnaround_ms, double pty_round_trip_ms) {
    Floor floor;
    floor.terms.push_back({"pause per pass", PAUSE_MS});
    floor.terms.push_back(
        {"TEST out and back: line + device turnaround, or the pty's",
         baud <= 0 ? pty_round_trip_ms : line_ms(TRAFFIC_LENGTH, baud) + turnaround_ms});
    return floor;
}

// The read rules on which the link figure is checked.
constexpr double NOTHING_COMING_RULE_MS = read_total_ms(1);            // 110 ms
constexpr double AFTER_LATEST_RULE_MS = (double)LINK_READ_INTERVAL_MS; // 100 ms
constexpr double ALL_COME_RULE_MS = 0.0;                               // at once

} // namespace bench

#endif
