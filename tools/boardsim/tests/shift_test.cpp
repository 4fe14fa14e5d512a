// A shift of boards on one port: each board in turn, the next one in place
// where the tester's cycle ends, and nowhere else.
#include "boardsim.h"
#include "host_port.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

namespace boardsim_test {
namespace {

using boardsim::AdapterOptions;
using boardsim::Board;
using boardsim::LoopbackOptions;

AdapterOptions adapter_board(bool chip, uint8_t who_am_i) {
    AdapterOptions options;
    options.chip_present = chip;
    options.who_am_i = who_am_i;
    return options;
}

// One tiltcheck cycle on the port, with bytes in it that look like the
// reset but are not the end of a cycle: 0x0F in ordinary mode (terminal
// input) and 0x0F clocked out as SPI data. Gives the register's byte.
uint8_t tiltcheck_cycle(const std::string &path) {
    HostPort port(path);
    EXPECT_EQ(port.exchange({0x0F}, 0), Bytes{});
    EXPECT_EQ(port.exchange({0x00}, 5), bytes_of("BBIO1"));
    EXPECT_EQ(port.exchange({0x01}, 4), bytes_of("SPI1"));
    for (uint8_t command : {0x49, 0x8A, 0x03, 0x02}) {
        EXPECT_EQ(port.exchange({command}, 1), Bytes{0x01});
    }
    EXPECT_EQ(port.exchange({0x10, 0x0F}, 2).size(), 2u);
    EXPECT_EQ(port.exchange({0x03}, 1), Bytes{0x01});
    EXPECT_EQ(port.exchange({0x02}, 1), Bytes{0x01});
    const Bytes reply = port.exchange({0x11, 0x1A, 0xFF}, 3);
    EXPECT_EQ(port.exchange({0x03}, 1), Bytes{0x01});
    EXPECT_EQ(port.exchange({0x00}, 5), bytes_of("BBIO1"));
    EXPECT_EQ(port.exchange({0x0F}, 0), Bytes{});
    return reply.size() == 3 ? reply[2] : 0;
}

TEST(Shift, AdapterTakesTheNextBoardAfterTheTestersReset) {
    auto board = Board::adapter_shift(
        {adapter_board(true, 0x1D), adapter_board(false, 0x1D), adapter_board(true, 0x1C)});
    std::mutex mutex;
    std::vector<size_t> notices;
    board->set_board_notice([&](size_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(index);
    });
    EXPECT_EQ(board->board_index(), 0u);
    // The last board stays in place after its cycle.
    const std::vector<std::pair<uint8_t, size_t>> cycles = {
        {0x1D, 1}, {0xFF, 2}, {0x1C, 2}, {0x1C, 2}};
    for (size_t i = 0; i < cycles.size(); ++i) {
        EXPECT_EQ(tiltcheck_cycle(board->port_path()), cycles[i].first) << "cycle " << i + 1;
        EXPECT_EQ(board->board_index(), cycles[i].second) << "after cycle " << i + 1;
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(notices, (std::vector<size_t>{1, 2}));
}

LoopbackOptions loopback_board(bool jumper, int t_becomes, long unplug_after = -1) {
    LoopbackOptions options;
    options.jumper = jumper;
    options.t_becomes = t_becomes;
    options.unplug_after = unplug_after;
    return options;
}

// A loopback tester's cycle opens the port and sets the line up; a set-up
// at the simulator's own mark (50 bit/s), or an open without one, is the
// same cycle going on.
TEST(Shift, LoopbackTakesTheNextBoardWhenTheLineIsSetUpAgain) {
    auto board = Board::loopback_shift(
        {loopback_board(true, -1), loopback_board(true, 0x74), loopback_board(false, -1)});
    struct Session {
        HostPort::SetUp set_up;
        Bytes probe_answer; // to "T", then "TEST" comes back the same way
        size_t board;
    };
    const Bytes bad_test = {0x74, 'E', 'S', 0x74};
    const std::vector<Session> sessions = {
        {HostPort::SetUp::at_115200, bytes_of("T"), 0},
        {HostPort::SetUp::at_115200, {0x74}, 1},
        {HostPort::SetUp::none, {0x74}, 1},
        {HostPort::SetUp::at_50, {0x74}, 1},
        {HostPort::SetUp::at_115200, {}, 2},
        {HostPort::SetUp::at_115200, {}, 2},
    };
    for (size_t i = 0; i < sessions.size(); ++i) {
        const Session &session = sessions[i];
        HostPort port(board->port_path(), session.set_up);
        EXPECT_EQ(port.exchange(bytes_of("T"), session.probe_answer.size()), session.probe_answer)
            << "session " << i + 1;
        const Bytes traffic = session.board == 0   ? bytes_of("TEST")
                              : session.board == 1 ? bad_test
                                                   : Bytes{};
        EXPECT_EQ(port.exchange(bytes_of("TEST"), traffic.size()), traffic) << "session " << i + 1;
        EXPECT_EQ(board->board_index(), session.board) << "session " << i + 1;
    }
}

// Each board is pulled out at its own count of bytes, counted from its
// own first byte; the port is then gone for the rest of the shift.
TEST(Shift, ABoardPulledOutEndsTheShift) {
    auto board = Board::loopback_shift({loopback_board(true, -1), loopback_board(true, -1, 2)});
    {
        HostPort port(board->port_path());
        EXPECT_EQ(port.exchange(bytes_of("TESTT"), 5), bytes_of("TESTT"));
    }
    HostPort port(board->port_path());
    EXPECT_EQ(port.exchange(bytes_of("T"), 1), bytes_of("T"));
    EXPECT_FALSE(board->unplugged());
    ASSERT_TRUE(port.send(bytes_of("E")));
    EXPECT_TRUE(board->wait_unplugged(answer_deadline));
    EXPECT_EQ(write(port.fd(), "T", 1), -1);
    EXPECT_EQ(errno, EIO);
}

} // namespace
} // namespace boardsim_test
