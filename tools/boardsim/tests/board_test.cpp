// What every simulated board shares: the port survives reopening, it can be
// pulled out, the wire is recorded with time stamps, and answers are quick.
#include "boardsim.h"
#include "host_port.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace boardsim_test {
namespace {

using boardsim::AdapterOptions;
using boardsim::Board;
using boardsim::LoopbackOptions;
using Clock = std::chrono::steady_clock;

// The port is closed and opened again each test cycle; the adapter, which
// stays powered, carries its mode over.
TEST(Board, StateGoesOnAcrossReopen) {
    auto board = Board::adapter({});
    {
        HostPort port(board->port_path());
        EXPECT_EQ(port.exchange({0x00}, 5), bytes_of("BBIO1"));
    }
    {
        HostPort port(board->port_path());
        EXPECT_EQ(port.exchange({0x01}, 4), bytes_of("SPI1"));
    }
    HostPort port(board->port_path());
    EXPECT_EQ(port.exchange({0x49}, 1), Bytes{0x01});
    EXPECT_FALSE(board->unplugged());
}

// Pty numbers are reused at once by other tests running in parallel, so the
// path itself proves nothing: what counts is that the node behind the
// program's descriptor has left /dev/pts, so no new open can reach it.
void expect_gone(HostPort &port) {
    uint8_t byte = 0;
    EXPECT_EQ(write(port.fd(), "T", 1), -1);
    EXPECT_EQ(errno, EIO);
    // A hung-up terminal reads as end of file.
    EXPECT_LE(read(port.fd(), &byte, 1), 0);
    struct stat node {};
    ASSERT_EQ(fstat(port.fd(), &node), 0);
    EXPECT_EQ(node.st_nlink, 0u);
}

TEST(Board, UnplugNowClosesBothSides) {
    auto board = Board::loopback({});
    HostPort port(board->port_path());
    EXPECT_EQ(port.exchange(bytes_of("T"), 1), bytes_of("T"));
    board->unplug();
    EXPECT_TRUE(board->unplugged());
    expect_gone(port);
    board->unplug(); // a second pull changes nothing
    EXPECT_TRUE(board->unplugged());
}

TEST(Board, UnplugAfterCountsReceivedBytes) {
    LoopbackOptions options;
    options.unplug_after = 5;
    auto board = Board::loopback(options);
    HostPort port(board->port_path());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(port.exchange(bytes_of("T"), 1), bytes_of("T")) << "byte " << i;
    }
    ASSERT_TRUE(port.send(bytes_of("T")));
    ASSERT_TRUE(board->wait_unplugged(answer_deadline));
    EXPECT_EQ(board->received_bytes(), bytes_of("TTTTT"));
    EXPECT_EQ(board->sent_bytes(), bytes_of("TTTT")); // the last one is not answered
    expect_gone(port);
}

TEST(Board, AdapterUnplugsToo) {
    AdapterOptions options;
    options.unplug_after = 2;
    auto board = Board::adapter(options);
    HostPort port(board->port_path());
    EXPECT_EQ(port.exchange({0x00}, 5), bytes_of("BBIO1"));
    ASSERT_TRUE(port.send({0x01}));
    EXPECT_TRUE(board->wait_unplugged(answer_deadline));
    EXPECT_EQ(board->sent_bytes(), bytes_of("BBIO1"));
    expect_gone(port);
}

TEST(Board, UnplugAfterZeroIsGoneFromTheStart) {
    LoopbackOptions options;
    options.unplug_after = 0;
    auto board = Board::loopback(options);
    EXPECT_TRUE(board->unplugged());
    EXPECT_TRUE(board->wait_unplugged(milliseconds(0)));
    board->unplug();
    EXPECT_TRUE(board->received().empty());
}

TEST(Board, RecordsBothDirectionsWithTimes) {
    auto board = Board::loopback({});
    std::vector<std::pair<bool, uint8_t>> traced;
    std::mutex traced_mutex;
    board->set_trace([&](bool from_host, uint8_t value) {
        std::lock_guard<std::mutex> lock(traced_mutex);
        traced.emplace_back(from_host, value);
    });
    HostPort port(board->port_path());
    const auto before = Clock::now();
    EXPECT_EQ(port.exchange(bytes_of("TE"), 2), bytes_of("TE"));
    EXPECT_EQ(port.exchange(bytes_of("ST"), 2), bytes_of("ST"));
    const auto after = Clock::now();

    const auto received = board->received();
    const auto sent = board->sent();
    ASSERT_EQ(received.size(), 4u);
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(received[i].value, bytes_of("TEST")[i]);
        EXPECT_EQ(sent[i].value, bytes_of("TEST")[i]);
        EXPECT_GE(received[i].at, before);
        EXPECT_LE(received[i].at, sent[i].at);
        EXPECT_LE(sent[i].at, after);
        if (i > 0) {
            EXPECT_LE(received[i - 1].at, received[i].at);
        }
    }
    // The second pair was sent after the first came back.
    EXPECT_GT(received[2].at, sent[1].at);

    std::lock_guard<std::mutex> lock(traced_mutex);
    const std::vector<std::pair<bool, uint8_t>> expected = {{true, 'T'},  {true, 'E'}, {false, 'T'},
                                                            {false, 'E'}, {true, 'S'}, {true, 'T'},
                                                            {false, 'S'}, {false, 'T'}};
    EXPECT_EQ(traced, expected);
}

TEST(Board, RecordingCanBeTurnedOff) {
    auto board = Board::loopback({});
    board->set_recording(false);
    HostPort port(board->port_path());
    EXPECT_EQ(port.exchange(bytes_of("TEST"), 4), bytes_of("TEST"));
    EXPECT_TRUE(board->received().empty());
    EXPECT_TRUE(board->sent().empty());
}

// The benchmark compares the programs against protocol floors, so the board
// itself must answer in far less than a millisecond. Checked on the median,
// with a wide bound, as the machines are shared.
TEST(Board, AnswersWithoutDelay) {
    auto board = Board::loopback({});
    HostPort port(board->port_path());
    std::vector<Clock::duration> trips;
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        ASSERT_TRUE(port.send({0x54}));
        ASSERT_EQ(port.read_up_to(1, answer_deadline), Bytes{0x54});
        trips.push_back(Clock::now() - start);
    }
    std::nth_element(trips.begin(), trips.begin() + 100, trips.end());
    const auto median = std::chrono::duration_cast<std::chrono::microseconds>(trips[100]);
    RecordProperty("median_round_trip_us", static_cast<int>(median.count()));
    EXPECT_LT(median, milliseconds(5));
}

// A host that writes without reading must not stall the board: it keeps
// taking bytes, so the host's writes never block for good.
TEST(Board, HostThatNeverReadsDoesNotStallTheBoard) {
    auto board = Board::loopback({});
    HostPort port(board->port_path());
    const Bytes block(1024, 0x55);
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(port.send(block));
    }
    const auto deadline = Clock::now() + milliseconds(5000);
    while (board->received().size() < 64 * 1024 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(board->received().size(), 64u * 1024);
    // And it still answers once the host reads again: behind whatever echo
    // of the blocks it had yet to send when the host flushed, the 'T'.
    tcflush(port.fd(), TCIFLUSH);
    ASSERT_TRUE(port.send(bytes_of("T")));
    Bytes got;
    while (got.empty() || got.back() == 0x55) {
        const Bytes more = port.read_up_to(1, answer_deadline);
        if (more.empty()) {
            break;
        }
        got.push_back(more.back());
    }
    ASSERT_FALSE(got.empty()) << "no answer";
    EXPECT_EQ(got.back(), 'T');
}

} // namespace
} // namespace boardsim_test
