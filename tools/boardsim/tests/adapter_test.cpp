// The simulated Quarlin adapter and accelerometer, driven over the pty as a
// station program drives them.
#include "boardsim.h"
#include "host_port.h"

#include <functional>
#include <gtest/gtest.h>

namespace boardsim_test {
namespace {

using boardsim::AdapterOptions;
using boardsim::Board;

// The answer is the exact byte sequence expected; an empty one means the adapter must stay quiet.
struct Step {
    Bytes request;
    Bytes answer;
};

Bytes text(const char *value) {
    return bytes_of(value);
}

// One test cycle of the accelerometer station, with a good board's answers.
std::vector<Step> good_cycle() {
    // In the transfer step 0x11 announces two bytes and is itself answered 0x01. 0x1A has bit 7
    // clear, so it is a read, and 0x1A >> 1 gives register 0x0D; 0x00 comes back while the address
    // is taken, then the 0xFF filler clocks out 0x1D. SPI mode has to be left before the reset,
    // because there 0x0F is only another setting answered with 0x01.
    return {
        {{0x00}, text("BBIO1")},                  // into binary mode
        {{0x01}, text("SPI1")},                   // into SPI mode
        {{0x49}, {0x01}},                         // power on (and CS high)
        {{0x8A}, {0x01}},                         // SPI pin outputs
        {{0x03}, {0x01}},                         // CS high
        {{0x02}, {0x01}},                         // CS low
        {{0x11, 0x1A, 0xFF}, {0x01, 0x00, 0x1D}}, // read register 0x0D
        {{0x03}, {0x01}},                         // CS high
        {{0x00}, text("BBIO1")},                  // out of SPI mode
        {{0x0F}, {}},                             // reset: nothing comes back
    };
}

void run_steps(HostPort &port, const std::vector<Step> &steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        // The expectation does not stop the run, so later steps are still tried after a mismatch
        // and the index tells which failed first.
        EXPECT_EQ(port.exchange(steps[i].request, steps[i].answer.size()), steps[i].answer)
            << "step " << i;
    }
}

// The second cycle works on the same board because the closing reset brings it back to ordinary
// mode with a zero count of 0. Comparing the whole recordings also catches a surplus byte that no
// single step asked for.
TEST(Adapter, GoodCycleTwiceAndTheWireIsRecorded) {
    auto board = Board::adapter({});
    HostPort port(board->port_path());
    Bytes requests, answers;
    for (int cycle = 0; cycle < 2; ++cycle) {
        run_steps(port, good_cycle());
        for (const Step &step : good_cycle()) {
            requests.insert(requests.end(), step.request.begin(), step.request.end());
            answers.insert(answers.end(), step.answer.begin(), step.answer.end());
        }
    }
    EXPECT_EQ(board->received_bytes(), requests);
    EXPECT_EQ(board->sent_bytes(), answers);
}

// Each fault changes some answers of the same good cycle; the rest stay.
struct FaultCase {
    // Also serves as the test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    // Alters default options before the board is made.
    std::function<void(AdapterOptions &)> fault;
    // Edits the steps of good_cycle() to what the altered board should answer.
    std::function<void(std::vector<Step> &)> answers;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the parameter.
void PrintTo(const FaultCase &c, std::ostream *out) {
    *out << c.name;
}

// Positions in good_cycle(): adding or removing a step there means adjusting these and
// command_steps.
constexpr size_t bbio_step = 0, spi_step = 1, transfer_step = 6, leave_step = 8;
// The steps whose single answer byte comes from command_ack: power, pin outputs and the three chip
// select changes. The transfer's leading 0x01 is fixed and does not follow that option.
const size_t command_steps[] = {2, 3, 4, 5, 7};

std::vector<FaultCase> fault_cases() {
    return {
        {"silent", [](AdapterOptions &o) { o.silent = true; },
         [](std::vector<Step> &s) {
             for (Step &step : s) {
                 step.answer.clear();
             }
         }},
        {"wrong_bbio", [](AdapterOptions &o) { o.wrong_bbio = true; },
         [](std::vector<Step> &s) {
             // Both zeros of the cycle enter binary mode, one from ordinary and one from SPI mode,
             // so both replies change.
             s[bbio_step].answer = text("BBIO2");
             s[leave_step].answer = text("BBIO2");
         }},
        {"spi_reply_short", [](AdapterOptions &o) { o.spi_reply = "SP"; },
         [](std::vector<Step> &s) { s[spi_step].answer = text("SP"); }},
        {"spi_reply_wrong", [](AdapterOptions &o) { o.spi_reply = "SPI2"; },
         [](std::vector<Step> &s) { s[spi_step].answer = text("SPI2"); }},
        {"no_chip", [](AdapterOptions &o) { o.chip_present = false; },
         [](std::vector<Step> &s) {
             // The adapter still acknowledges the transfer itself; only the two bytes clocked
             // through the missing chip float to 0xFF.
             s[transfer_step].answer = {0x01, 0xFF, 0xFF};
         }},
        {"who_am_i_9d", [](AdapterOptions &o) { o.who_am_i = 0x9D; },
         [](std::vector<Step> &s) {
             // The option fills register 0x0D, the one this cycle reads; register 0x0F holds 0x55
             // regardless.
             s[transfer_step].answer = {0x01, 0x00, 0x9D};
         }},
        {"transfer_reply_0", [](AdapterOptions &o) { o.transfer_reply_limit = 0; },
         [](std::vector<Step> &s) { s[transfer_step].answer = {}; }},
        {"transfer_reply_1", [](AdapterOptions &o) { o.transfer_reply_limit = 1; },
         [](std::vector<Step> &s) { s[transfer_step].answer = {0x01}; }},
        {"transfer_reply_2", [](AdapterOptions &o) { o.transfer_reply_limit = 2; },
         [](std::vector<Step> &s) {
             // The limit counts the leading 0x01 too: 0 withholds even that, 1 leaves it alone,
             // and 2 adds the 0x00 of the address byte but drops the register value.
             s[transfer_step].answer = {0x01, 0x00};
         }},
        {"command_nak", [](AdapterOptions &o) { o.command_ack = 0x80; },
         [](std::vector<Step> &s) {
             for (size_t i : command_steps) {
                 s[i].answer = {0x80};
             }
         }},
        {"command_silent", [](AdapterOptions &o) { o.command_ack = -1; },
         [](std::vector<Step> &s) {
             // A negative command_ack sends nothing, yet the commands still take effect, so the
             // transfer reads the register as usual.
             for (size_t i : command_steps) {
                 s[i].answer = {};
             }
         }},
    };
}

class AdapterFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AdapterFault, ChangesOnlyItsAnswers) {
    AdapterOptions options;
    GetParam().fault(options);
    // Steps the case leaves unedited must still match, so a fault that spills into other answers
    // fails here.
    std::vector<Step> steps = good_cycle();
    GetParam().answers(steps);
    auto board = Board::adapter(options);
    HostPort port(board->port_path());
    run_steps(port, steps);
}

INSTANTIATE_TEST_SUITE_P(Faults, AdapterFault, ::testing::ValuesIn(fault_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Sequences off the good path: the mode machine and the SPI bus.
struct SequenceCase {
    const char *name;
    AdapterOptions options;
    std::vector<Step> steps;
};

void PrintTo(const SequenceCase &c, std::ostream *out) {
    *out << c.name;
}

// The model treats a count below 1 as 1.
AdapterOptions zeros(int count) {
    AdapterOptions options;
    options.zeros_to_binary = count;
    return options;
}

// A single zero is enough only with default options, so a case that raises the zero count has to
// spell out its own way in.
const Step into_spi[] = {{{0x00}, text("BBIO1")}, {{0x01}, text("SPI1")}};

// Takes the steps by value and puts the two entry steps in front. The case then starts with the
// chip unpowered and unselected.
std::vector<Step> in_spi(std::vector<Step> steps) {
    steps.insert(steps.begin(), std::begin(into_spi), std::end(into_spi));
    return steps;
}

std::vector<SequenceCase> sequence_cases() {
    // Register numbers come from the address byte: 0xAC has bit 7 set, a write, and (0xAC >> 1) &
    // 0x3F is 0x16; 0x2C reads the same register. 0x48 differs from 0x49 only in bit 0, which
    // selects the chip in the same command that powers it. A transfer's end does not end the
    // transaction, so 0x10 with one more byte goes on reading until chip select changes. Within a
    // transfer the announced count decides, which is why a zero there does not leave SPI mode.
    return {
        {"third_zero_in_a_row_enters_binary_other_bytes_break_the_run",
         zeros(3),
         {{{0x00}, {}},
          {{0x00}, {}},
          {{0x55}, {}},
          {{0x00}, {}},
          {{0x01}, {}},
          {{0x00}, {}},
          {{0x00}, {}},
          {{0x00}, text("BBIO1")},
          {{0x00}, text("BBIO1")}}},
        {"reset_starts_the_zero_count_again",
         zeros(2),
         {{{0x00}, {}},
          {{0x00}, text("BBIO1")},
          {{0x0F}, {}},
          {{0x00}, {}},
          {{0x01}, {}},
          {{0x00}, {}},
          {{0x00}, text("BBIO1")},
          {{0x01}, text("SPI1")}}},
        {"binary_mode_ignores_unknown_bytes",
         {},
         {{{0x00}, text("BBIO1")}, {{0x07}, {}}, {{0x49}, {}}, {{0x01}, text("SPI1")}}},
        {"unselected_chip_reads_ff",
         {},
         in_spi({{{0x49}, {0x01}}, {{0x11, 0x1A, 0xFF}, {0x01, 0xFF, 0xFF}}})},
        {"unpowered_chip_reads_ff",
         {},
         in_spi({{{0x02}, {0x01}}, {{0x11, 0x1A, 0xFF}, {0x01, 0xFF, 0xFF}}})},
        {"cs_bit_of_power_command_selects_when_clear",
         {},
         in_spi({{{0x48}, {0x01}}, {{0x11, 0x1A, 0xFF}, {0x01, 0x00, 0x1D}}})},
        {"transaction_goes_on_until_cs_rises",
         {},
         in_spi({{{0x49}, {0x01}},
                 {{0x02}, {0x01}},
                 {{0x11, 0x1A, 0xFF}, {0x01, 0x00, 0x1D}},
                 {{0x10, 0xFF}, {0x01, 0x1D}}, // same register, no new address
                 {{0x03}, {0x01}},
                 {{0x02}, {0x01}},
                 {{0x10, 0x1E}, {0x01, 0x00}}, // a new address byte: register 0x0F
                 {{0x10, 0xFF}, {0x01, 0x55}}})},
        {"long_transfer_repeats_the_register",
         {},
         in_spi({{{0x49}, {0x01}},
                 {{0x02}, {0x01}},
                 {{0x13, 0x1A, 0xFF, 0xFF, 0xFF}, {0x01, 0x00, 0x1D, 0x1D, 0x1D}}})},
        {"register_write_then_read_back",
         {},
         in_spi({{{0x49}, {0x01}},
                 {{0x02}, {0x01}},
                 {{0x11, 0xAC, 0x05}, {0x01, 0x00, 0x00}}, // write 0x05 to register 0x16
                 {{0x03}, {0x01}},
                 {{0x02}, {0x01}},
                 {{0x11, 0x2C, 0xFF}, {0x01, 0x00, 0x05}}})},
        {"zeros_inside_a_transfer_are_data",
         {},
         in_spi({{{0x49}, {0x01}},
                 {{0x02}, {0x01}},
                 {{0x11, 0x00, 0x00}, {0x01, 0x00, 0x00}},
                 {{0x03}, {0x01}}})}, // still in SPI mode
        {"spi_mode_acknowledges_other_settings_and_repeats_its_version",
         {},
         in_spi({{{0x63}, {0x01}}, {{0x01}, text("SPI1")}, {{0x0F}, {0x01}}})},
        {"leaving_spi_mode_switches_the_board_off",
         {},
         in_spi({{{0x49}, {0x01}},
                 {{0x00}, text("BBIO1")},
                 {{0x01}, text("SPI1")},
                 {{0x02}, {0x01}},
                 {{0x11, 0x1A, 0xFF}, {0x01, 0xFF, 0xFF}}})},
    };
}

class AdapterSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(AdapterSequence, AnswersEachStep) {
    // A new board for each case, so no mode, register or zero count carries over from another.
    auto board = Board::adapter(GetParam().options);
    HostPort port(board->port_path());
    run_steps(port, GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(Sequences, AdapterSequence, ::testing::ValuesIn(sequence_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The station's own loop: one zero per attempt, up to five bytes read back.
TEST(Adapter, TwentyZerosAsTheStationSendsThem) {
    auto board = Board::adapter(zeros(20));
    HostPort port(board->port_path());
    int answered_at = 0;
    // Stops at the first full answer. The bound lies beyond 20 so that a late answer is reported
    // by its attempt number, while no answer at all leaves 0.
    for (int attempt = 1; attempt <= 26 && answered_at == 0; ++attempt) {
        ASSERT_TRUE(port.send({0x00}));
        // The first 19 attempts should bring nothing, so they wait only briefly, 19 times 50 ms or
        // under a second together; from the 20th on the long limit allows for a busy machine.
        if (port.read_up_to(5, milliseconds(attempt < 20 ? 50 : 2000)) == text("BBIO1")) {
            answered_at = attempt;
        }
    }
    EXPECT_EQ(answered_at, 20);
}

TEST(Adapter, GapPacesEveryAnswerByte) {
    AdapterOptions options;
    options.gap_ms = 20;
    auto board = Board::adapter(options);
    HostPort port(board->port_path());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.exchange({0x00}, 5), text("BBIO1"));
    // The gap precedes the first byte as well, so five bytes at 20 ms take at least 100 ms. Only
    // lower bounds are checked, since load can stretch the time but not shorten it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
    const auto received = board->received();
    const auto sent = board->sent();
    // These sizes must hold before the loop and received[0] index into the recordings.
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 0; i < sent.size(); ++i) {
        // Measured from the arrival of the request: byte 0 no earlier than 20 ms, byte 4 no
        // earlier than 100 ms. This catches a burst after one long pause, which the total time
        // alone would let through.
        EXPECT_GE(sent[i].at - received[0].at, milliseconds(20 * (i + 1))) << "byte " << i;
    }
}

} // namespace
} // namespace boardsim_test
