// How close link_read comes to its time-outs on a pty: prints the median,
// least and greatest error over a number of runs (default 15) of
//   - a one-byte read with nothing coming (ends at 110 ms), and
//   - a four-byte read with two bytes coming 20 ms in (ends 100 ms later).
#include "link.h"
#include "pty.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes its own copy of the errors because it sorts them. The list must not be empty: front(),
// back() and the middle element are read unchecked. With 15 runs the median is element 7; an even
// count takes the upper of the two middle values, element 2 of 4.
void report(const char *what, std::vector<double> errors) {
    std::sort(errors.begin(), errors.end());
    std::printf("%-40s median %+.3f ms  least %+.3f ms  greatest %+.3f ms  (%zu runs)\n", what,
                errors[errors.size() / 2], errors.front(), errors.back(), errors.size());
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    // atoi gives 0 for text that does not start with a number, so that ends here too, and report()
    // gets at least one error.
    if (runs < 1) {
        std::fprintf(stderr, "usage: link_read_timing [runs]\n");
        return 2;
    }
    boardsim::Pty pty;
    LinkHandle port = link_open(pty.slave_path().c_str());
    if (port < 0 || link_configure(port, "115200") != 0) {
        std::fprintf(stderr, "cannot open %s\n", pty.slave_path().c_str());
        return 1;
    }

    std::vector<double> nothing_errors;
    for (int run = 0; run < runs; run++) {
        unsigned char buffer[1];
        auto start = Clock::now();
        int got = link_read(port, buffer, 1);
        double elapsed = ms_between(start, Clock::now());
        if (got != -1) {
            std::fprintf(stderr, "unexpected read of %d\n", got);
        }
        // Positive means the read ended late. An unexpected result is only printed; its time still
        // counts in the figures.
        nothing_errors.push_back(elapsed - 110.0);
    }
    report("1 byte, nothing coming (110 ms):", nothing_errors);

    std::vector<double> partial_errors;
    for (int run = 0; run < runs; run++) {
        unsigned char buffer[4];
        Clock::time_point sent_at;
        auto start = Clock::now();
        std::thread device([&] {
            // Counted from start, so the time taken to create the thread does not shift the 20 ms.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20));
            const unsigned char two[2] = {'o', 'k'};
            sent_at = Clock::now();
            if (write(pty.master(), two, 2) != 2) {
                std::fprintf(stderr, "device write failed\n");
            }
        });
        int got = link_read(port, buffer, 4);
        auto end = Clock::now();
        // Joined after end is taken, so the join is not timed, and before sent_at is read, which
        // the thread writes without a lock.
        device.join();
        if (got != 2) {
            std::fprintf(stderr, "unexpected read of %d\n", got);
        }
        // Bytes sent at 20.1 ms and a read ending at 120.4 ms give +0.3 ms.
        partial_errors.push_back(ms_between(sent_at, end) - 100.0);
    }
    report("4 bytes, 2 coming at 20 ms (+100 ms):", partial_errors);

    link_close(port);
    return 0;
}
