// A program that ends with its port still open: tiltcheck in modem mode stops
// after its first bitbang attempt and exits without closing the port. The
// test plays a device that has stopped reading, on the master side of a pty.
#include "child_process.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// Writes into the pty through the simulator's own descriptor of the slave,
// as output the port already holds, up to `limit` bytes or until it takes no
// more; returns the count.
size_t queue_output(const boardsim::Pty &pty, size_t limit) {
    const int flags = fcntl(pty.slave_fd(), F_GETFL);
    fcntl(pty.slave_fd(), F_SETFL, flags | O_NONBLOCK);
    size_t queued = 0;
    const unsigned char byte = 'f';
    while (queued < limit && write(pty.slave_fd(), &byte, 1) == 1) {
        queued++;
    }
    fcntl(pty.slave_fd(), F_SETFL, flags);
    return queued;
}

// What the device side reads once the program is gone, up to `want` bytes
// or until none has come for 5 s.
Bytes read_master(int master, size_t want) {
    Bytes got;
    pollfd watch{master, POLLIN, 0};
    while (got.size() < want && poll(&watch, 1, 5000) == 1 && (watch.revents & POLLIN)) {
        unsigned char chunk[4096];
        ssize_t n = read(master, chunk, std::min(sizeof chunk, want - got.size()));
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

struct ExitCase {
    const char *what;
    size_t queued_before; // bytes the device has not read when the program starts
    bool attempt_taken;   // whether the port surely takes the bitbang attempt
};

// A pty hands its master 4 KB at a time and holds about 20 KB in all.
const ExitCase exit_cases[] = {
    {"device reads after the exit, past the first 4 KB", 9000, true},
    {"device takes nothing more", 1 << 20, false},
};

TEST(LinkAtExit, ProgramEndingWithThePortOpenEndsPromptlyAndKeepsWhatWasTaken) {
    for (const ExitCase &c : exit_cases) {
        boardsim::Pty pty;
        const size_t queued = queue_output(pty, c.queued_before);
        ASSERT_GT(queued, 4096u) << c.what;
        testsupport::ChildProcess program({TILTCHECK_PATH, "-m", "-p", pty.slave_path()});
        ASSERT_TRUE(program.wait_for_output("start the self-test", std::chrono::seconds(10)))
            << c.what << "\n"
            << program.out();
        const auto key_at = Clock::now();
        program.write_keys("x");
        const testsupport::ExitStatus status = program.finish(std::chrono::seconds(20));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - key_at).count();
        ASSERT_FALSE(status.timed_out) << c.what;
        EXPECT_TRUE(status.exited) << c.what;
        EXPECT_EQ(status.code, 255) << c.what;
        EXPECT_NE(program.out().find("cannot switch to binary bitbang mode"), std::string::npos)
            << c.what << "\n"
            << program.out();
        // One attempt (write 110 ms, read 150 ms) and the exit. A pty reports
        // nothing queued and its close never waits, so this bound catches
        // only a wait of the program's own at exit (one for the queue to
        // drain or for the write time-out of the bytes held). The kernel's
        // 30 s closing wait shows only on real drivers: the real-driver
        // suite's close-bounded and signal-exit scenarios (tests/drivers).
        EXPECT_LT(ms, 5000.0) << c.what;

        // Everything queued comes out, then the attempt where the port still
        // took it (a full pty may also make room for it while the program
        // starts).
        const Bytes received = read_master(pty.master(), queued);
        EXPECT_EQ(received.size(), queued) << c.what << ": output the device takes is kept";
        EXPECT_TRUE(received == Bytes(queued, 'f')) << c.what;
        if (c.attempt_taken) {
            EXPECT_EQ(read_master(pty.master(), 1), Bytes({0x00})) << c.what << ": the last byte";
        }
    }
}

} // namespace
