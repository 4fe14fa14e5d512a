// The simulated USB-to-UART board with its TX and RX joined.
#include "boardsim.h"
#include "host_port.h"

#include <functional>
#include <gtest/gtest.h>

namespace boardsim_test {
namespace {

using boardsim::Board;
using boardsim::LoopbackOptions;

// The size of answer is also the count the test waits for, so an empty answer means silence is
// expected.
struct Echo {
    Bytes request;
    Bytes answer;
};

// The echoes of one case run in order on the same board and port, so a later answer may depend on
// bytes sent earlier.
struct LoopbackCase {
    const char *name;
    std::function<void(LoopbackOptions &)> options;
    std::vector<Echo> echoes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoopbackCase.
void PrintTo(const LoopbackCase &c, std::ostream *out) {
    *out << c.name;
}

Bytes every_byte_value() {
    Bytes all;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int value = 0; value < 256; ++value) {
        all.push_back(static_cast<uint8_t>(value));
    }
    return all;
}

// The echo limit counts across exchanges: with 5, the probe uses 1 and the first "TEST" 4, so the
// next two requests get nothing. With 3, the first "TEST" is cut to "TES".
std::vector<LoopbackCase> loopback_cases() {
    const Bytes probe = bytes_of("T"), traffic = bytes_of("TEST");
    return {
        {"jumper_echoes_everything_unchanged",
         [](LoopbackOptions &) {},
         {{probe, probe}, {traffic, traffic}, {every_byte_value(), every_byte_value()}}},
        {"no_jumper_is_silent",
         [](LoopbackOptions &o) { o.jumper = false; },
         {{probe, {}}, {traffic, {}}}},
        {"t_becomes_0x74",
         [](LoopbackOptions &o) { o.t_becomes = 0x74; },
         {{probe, {0x74}}, {traffic, bytes_of("tESt")}}},
        {"t_becomes_0xd4",
         [](LoopbackOptions &o) { o.t_becomes = 0xD4; },
         {{probe, {0xD4}}, {traffic, {0xD4, 'E', 'S', 0xD4}}}},
        {"echo_stops_after_the_probe_and_one_group",
         [](LoopbackOptions &o) { o.echo_limit = 5; },
         {{probe, probe}, {traffic, traffic}, {traffic, {}}, {probe, {}}}},
        {"echo_stops_within_a_group",
         [](LoopbackOptions &o) { o.echo_limit = 3; },
         {{traffic, bytes_of("TES")}, {traffic, {}}}},
    };
}

class Loopback : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(Loopback, EchoesAsWired) {
    LoopbackOptions options;
    GetParam().options(options);
    auto board = Board::loopback(options);
    // Declared after the board, so the port closes before the board is destroyed.
    HostPort port(board->port_path());
    for (size_t i = 0; i < GetParam().echoes.size(); ++i) {
        const Echo &echo = GetParam().echoes[i];
        EXPECT_EQ(port.exchange(echo.request, echo.answer.size()), echo.answer) << "echo " << i;
    }
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Options, Loopback, ::testing::ValuesIn(loopback_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Loopback, DelayHoldsEachByteBack) {
    LoopbackOptions options;
    options.delay_ms = 50;
    auto board = Board::loopback(options);
    HostPort port(board->port_path());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.exchange(bytes_of("TEST"), 4), bytes_of("TEST"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
    const auto received = board->received();
    const auto sent = board->sent();
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < sent.size(); ++i) {
        // The elapsed time above also includes the quiet window, so the delay is checked here for
        // each byte by its own pair of times.
        EXPECT_GE(sent[i].at - received[i].at, milliseconds(50)) << "byte " << i;
    }
}

} // namespace
} // namespace boardsim_test
