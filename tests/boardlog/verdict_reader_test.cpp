// The reader fed with what a tester prints: the records it makes, with
// operator-supplied words that hold the testers' own phrases, with the
// write error that shares the reply's line, and the identity looked up at
// each opening. The streams are written out here as the testers print
// them, not built from the shared texts, so that a text that drifts on one
// side only shows.
#include "boardlog.h"

#include <gtest/gtest.h>

namespace {

const char TILT_PASS[] = " Self test status with MMA7455L breakout board: **** PASS! *****\n\n";
const char TILT_FAIL[] = " Self test status with MMA7455L breakout board: !!!! FAILED! !!!! \n\n";
const char LOOP_PASS[] = " Self test PASSED!!! RX (D1) and TX (D2) LEDs should be ON\n";

std::string parameters(const std::string &port, const std::string &speed = "115200") {
    return "\n Parameters used: Device = " + port + ",  Speed = " + speed +
           "\n\n Press Esc to exit, any other key to start the self-test \n\n";
}

std::string tilt_cycle(const std::string &port, const std::string &reply_line,
                       const std::string &verdict) {
    return " Opening Quarlin on " + port +
           " at 115200bps...\n Configuring Quarlin ....\n Going into Binary Bitbang mode..\n"
           " Entering binary mode... ..ok\n Going into SPI mode..\n Switching to SPI mode.. ..ok\n"
           " Power on...\n Sending  0x1A....\n" +
           reply_line + verdict + " CS High : 0x03....\n";
}

std::string loop_cycle(const std::string &port, const std::string &verdict,
                       const std::string &speed = "115200", const std::string &errors = "") {
    return " Opening " + port + " at " + speed + "bps...\n" + errors + " Starting self-test...\n" +
           verdict + " Press any key to continue...\n";
}

const std::string LOOP_BAD = " Error: bad reply (0), failed self test\n ";
const std::string NEXT = "\n Connect another and press any key to start the self-test again \n"
                         " Or hit ESC key to stop and end the test.\n";

struct Record {
    int board;
    bool passed;
    std::string detail;
    bool operator==(const Record &other) const {
        return board == other.board && passed == other.passed && detail == other.detail;
    }
};

void PrintTo(const Record &record, std::ostream *os) {
    *os << record.board << (record.passed ? " PASS " : " FAIL ") << '"' << record.detail << '"';
}

struct StreamCase {
    std::string name;
    std::vector<std::string> argv;
    std::string stream; // with LF line ends
    std::vector<Record> records;
};

void PrintTo(const StreamCase &c, std::ostream *os) {
    *os << c.name;
}

std::string crlf(const std::string &text) {
    std::string converted;
    for (char c : text) {
        converted += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return converted;
}

std::vector<Record> read_records(const StreamCase &c, const std::string &stream, size_t chunk) {
    std::vector<Record> records;
    boardlog::VerdictReader reader(
        boardlog::describe_tester(c.argv),
        [&](const boardlog::BoardRecord &r) {
            records.push_back({r.board, r.passed, r.detail});
        },
        [](const std::string &) { return boardlog::PortIdentity{}; });
    const auto now = boardlog::Clock::now();
    for (size_t at = 0; at < stream.size(); at += chunk) {
        reader.feed(stream.data() + at, std::min(chunk, stream.size() - at), now);
    }
    reader.finish(now);
    return records;
}

class Stream : public testing::TestWithParam<StreamCase> {};

// Whole, byte by byte (every echo text split at every byte) and with the
// Windows build's CR LF line ends.
TEST_P(Stream, RecordsOnlyWhatTheTesterSaid) {
    const StreamCase &c = GetParam();
    EXPECT_EQ(read_records(c, c.stream, c.stream.size()), c.records) << "whole";
    EXPECT_EQ(read_records(c, c.stream, 1), c.records) << "byte by byte";
    EXPECT_EQ(read_records(c, crlf(c.stream), 7), c.records) << "CR LF";
}

const std::string FAKE_PASS_PORT = "a bps...\n Self test PASSED!!! x";
const std::string OPEN_ERROR_PORT = "COM3 Error opening serial port";
const std::string FAKE_VERDICT_PORT =
    "p at 1bps...\n Got reply:  0X1D \n Self test status with MMA7455L breakout board: "
    "**** PASS! *****\n";

INSTANTIATE_TEST_SUITE_P(
    Texts, Stream,
    testing::Values(
        // The write error has no line end; the reply follows on its line.
        StreamCase{"write_error_before_the_reply",
                   {"tiltcheck", "-p", "COM3"},
                   parameters("COM3") +
                       tilt_cycle("COM3", "Error sending data Got reply:  0X1D  \n\n", TILT_PASS) +
                       tilt_cycle("COM3", "Error sending data Got reply:  0X1C  \n\n", TILT_FAIL),
                   {{1, true, "0X1D"}, {2, false, "0X1C"}}},
        StreamCase{"port_name_with_a_pass_line",
                   {"loopcheck-mcp2200", "-d", FAKE_PASS_PORT},
                   parameters(FAKE_PASS_PORT) + loop_cycle(FAKE_PASS_PORT, LOOP_BAD) + NEXT +
                       loop_cycle(FAKE_PASS_PORT, LOOP_PASS),
                   {{1, false, "0"}, {2, true, "echo"}}},
        StreamCase{"port_name_with_the_open_error",
                   {"tiltcheck", "-p", OPEN_ERROR_PORT},
                   parameters(OPEN_ERROR_PORT) +
                       tilt_cycle(OPEN_ERROR_PORT, " Got reply:  0X1D  \n\n", TILT_PASS) +
                       " Opening Quarlin on " + OPEN_ERROR_PORT +
                       " at 115200bps...\n Error opening serial port\n",
                   {{1, true, "0X1D"}, {2, false, "port lost"}}},
        // The tester's whole reply and verdict inside the port name: the
        // board's real verdict, a failure, stands.
        StreamCase{"port_name_with_a_reply_and_verdict",
                   {"tiltcheck", "-p", FAKE_VERDICT_PORT, "-s", "1"},
                   parameters(FAKE_VERDICT_PORT, "1") + " Opening Quarlin on " + FAKE_VERDICT_PORT +
                       " at 1bps...\n Got reply:  0XFFFFFFFF  \n\n" + TILT_FAIL,
                   {{1, false, "0XFFFFFFFF"}}},
        // A speed text the link refuses is echoed in the opening and again
        // in the refusal on standard error.
        StreamCase{"speed_text_with_a_pass_line",
                   {"loopcheck-ft2232", "-s",
                    "9\n Self test PASSED!!! RX, TX and POWER LEDs should "
                    "be ON\n",
                    "-d", "COM4"},
                   parameters("COM4", "9\n Self test PASSED!!! RX, TX and POWER LEDs should be "
                                      "ON\n") +
                       loop_cycle("COM4", LOOP_BAD,
                                  "9\n Self test PASSED!!! RX, TX and POWER LEDs should be ON\n",
                                  " Error configuring serial port at 9\n Self test PASSED!!! RX, "
                                  "TX and POWER LEDs should be ON\nbps\n"),
                   {{1, false, "0"}}},
        // What looks like an opening but is not the port's is no cycle.
        StreamCase{"another_ports_opening",
                   {"loopcheck-mcp2200", "-d", "COM4"},
                   parameters("COM4") + " Opening COM5 at 115200bps...\n" + LOOP_PASS,
                   {}},
        StreamCase{"ended_in_a_cycle",
                   {"loopcheck-mcp2200", "-d", "COM4"},
                   parameters("COM4") + loop_cycle("COM4", LOOP_PASS) + NEXT +
                       " Opening COM4 at 115200bps...\n Starting self-test...\n",
                   {{1, true, "echo"}, {2, false, "no verdict"}}},
        // The stream ends inside what might have been an opening line.
        StreamCase{"ended_inside_an_echo",
                   {"loopcheck-mcp2200", "-d", "COM4"},
                   parameters("COM4") + loop_cycle("COM4", LOOP_PASS) + " Opening COM",
                   {{1, true, "echo"}}}),
    [](const testing::TestParamInfo<StreamCase> &info) { return info.param.name; });

// A record is made as soon as its verdict line is complete: nothing that
// might start an echo text holds the line back until more output comes.
TEST(VerdictReaderTiming, RecordAtTheVerdictsLineEnd) {
    for (const std::string &verdict : {std::string(LOOP_PASS), LOOP_BAD}) {
        std::vector<boardlog::BoardRecord> records;
        boardlog::VerdictReader reader(
            boardlog::describe_tester({"loopcheck-mcp2200", "-d", "COM4"}),
            [&](const boardlog::BoardRecord &r) { records.push_back(r); },
            [](const std::string &) { return boardlog::PortIdentity{}; });
        const std::string stream = parameters("COM4") + " Opening COM4 at 115200bps...\n" +
                                   " Starting self-test...\n" + verdict;
        reader.feed(stream.data(), stream.size(), boardlog::Clock::now());
        EXPECT_EQ(records.size(), 1U) << verdict;
    }
}

TEST(DescribeTesterSpeed, TheSpeedTextTheTesterShows) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"tiltcheck", "-s", "9600", "-p", "COM1"}, "9600"},
        {{"tiltcheck", "-ms4800", "-pCOM1"}, "4800"},
        {{"loopcheck-ft2232", "-d", "COM1"}, "115200"},
        {{"loopcheck-ft2232", "-d", "-s", "COM1"}, "115200"},
        {{"loopcheck-ft2232", "-s", "", "-d", "COM1"}, ""},
        {{"tiltcheck", "-s", "1", "-s", "2", "-p", "COM1"}, "1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(boardlog::describe_tester(c.first).speed, c.second) << c.first[1];
    }
}

// Each record carries the identity looked up at its own opening line, for
// the port the tester was given.
TEST(VerdictReaderIdentity, LookedUpAtEachOpening) {
    std::vector<std::string> asked;
    std::vector<boardlog::BoardRecord> records;
    boardlog::VerdictReader reader(
        boardlog::describe_tester({"loopcheck-ft2232", "-d", "/dev/serial/by-path/x"}),
        [&](const boardlog::BoardRecord &r) { records.push_back(r); },
        [&](const std::string &port) {
            asked.push_back(port);
            boardlog::PortIdentity identity;
            identity.serial = "board" + std::to_string(asked.size());
            return identity;
        });
    const auto now = boardlog::Clock::now();
    const std::string port = "/dev/serial/by-path/x";
    const std::string before = parameters(port) + " Opening " + port + " at 115200bps...\n";
    reader.feed(before.data(), before.size(), now);
    EXPECT_EQ(asked.size(), 1U) << "looked up when the opening line is complete";
    const std::string rest = std::string(" Starting self-test...\n") + LOOP_PASS + NEXT +
                             loop_cycle(port, LOOP_BAD) + NEXT;
    reader.feed(rest.data(), rest.size(), now);
    reader.finish(now);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].identity.serial, "board1");
    EXPECT_EQ(records[1].identity.serial, "board2");
    EXPECT_EQ(asked, (std::vector<std::string>{port, port}));
}

} // namespace
