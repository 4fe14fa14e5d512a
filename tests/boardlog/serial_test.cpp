// boardlog --ask-serial: the board's serial asked for at each start prompt,
// on boardlog's own line; the keys as a scanner or an operator types them,
// a refused line asked for again, Esc ending the run, and each serial in
// its cycle's record.
#include "faults_support.h"
#include "pty.h"
#include "serial_prompt.h"
#include "station.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using station::ESC;
using station::FIRST_PROMPT;
using station::NEXT_BOARD;
using station::PAUSE;
const char ASKED[] = "boardlog: board serial: ";
const size_t SERIAL_COLUMN = 15;

// ---- The prompt alone, fed keys -------------------------------------------

struct KeysCase {
    std::string name;
    bool echo;                       // keys from a terminal
    std::vector<std::string> chunks; // as the relay reads them
    std::string to_tester;
    std::vector<std::string> serials;
    std::string screen_has; // "" for nothing to look for
};

void PrintTo(const KeysCase &c, std::ostream *os) {
    *os << c.name;
}

class Keys : public testing::TestWithParam<KeysCase> {};

TEST_P(Keys, GiveTheSerialAndTheTestersKeys) {
    const KeysCase &c = GetParam();
    std::vector<std::string> serials;
    boardlog::SerialPrompt prompt(c.echo, [&](const std::string &s) { serials.push_back(s); });
    prompt.at_start_prompt();
    std::string to_tester;
    std::string screen;
    for (const std::string &chunk : c.chunks) {
        to_tester += prompt.keys(chunk.data(), chunk.size(), screen);
    }
    EXPECT_EQ(to_tester, c.to_tester);
    EXPECT_EQ(serials, c.serials);
    EXPECT_NE(screen.find(c.screen_has), std::string::npos) << screen;
}

INSTANTIATE_TEST_SUITE_P(
    Typed, Keys,
    testing::Values(
        KeysCase{"scanner", true, {"SN-0042\r"}, "\r", {"SN-0042"}, "SN-0042\n"},
        KeysCase{"key_by_key_then_typed_ahead", true, {"A", "B", "\r", " x"}, "\r x", {"AB"}, ""},
        // CR LF from a pipe is one Enter; the LF starts nothing.
        KeysCase{"crlf_from_a_pipe", false, {"P7\r", "\n", " "}, "\r ", {"P7"}, ""},
        KeysCase{"backspace_takes_back_a_whole_character",
                 true,
                 {"M\xc3\xbc", "\x7f", "u\x08", "x\r"},
                 "\r",
                 {"Mx"},
                 "\b \b"},
        KeysCase{"arrow_keys_are_no_serial", true, {"Q\x1b[D", "\x1bOA1\r"}, "\r", {"Q1"}, ""},
        KeysCase{"esc_ends_the_run", true, {"AB", "\x1b"}, "\x1b", {}, ""},
        KeysCase{"ctrl_c_goes_to_the_tester", true, {"A\x03"}, "\x03", {}, ""},
        KeysCase{"empty_line_asked_again", true, {"\r", "Z\r"}, "\r", {"Z"}, "no serial read"},
        KeysCase{"too_long_asked_again",
                 false,
                 {std::string(65, '7') + "\n", "ok\n"},
                 "\n",
                 {"ok"},
                 "longer than a serial"},
        KeysCase{"longest_taken",
                 false,
                 {std::string(64, '7') + "\n"},
                 "\n",
                 {std::string(64, '7')},
                 ""},
        KeysCase{"control_byte_asked_again",
                 false,
                 {"a\tb\n", "a\x01\n", "ab\n"},
                 "\n",
                 {"ab"},
                 "control byte"}),
    [](const testing::TestParamInfo<KeysCase> &info) { return info.param.name; });

// ---- boardlog on the operator's terminal ----------------------------------

class AskSerial : public testing::Test {
  protected:
    void SetUp() override {
        if (station_.under_wine()) {
            GTEST_SKIP() << "the operator's terminal here is a Linux pty";
        }
        log_ = station_.scratch() / "station.csv";
    }
    // boardlog --ask-serial with its keys from a terminal; both of its
    // streams in one pipe, as they meet on the operator's screen.
    std::unique_ptr<testsupport::ChildProcess> start(const station::Tester &tester) {
        std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
        for (const std::string &word : station_.logged(tester, log_, {"--ask-serial"})) {
            command.push_back(word);
        }
        return faults::start(command, terminal_.slave_fd());
    }
    void type(const std::string &keys) {
        ASSERT_EQ(write(terminal_.master(), keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
    }
    void wait(testsupport::ChildProcess &program, const std::string &text, int occurrence = 1) {
        ASSERT_TRUE(program.wait_for_output(text, station::LIMIT, occurrence))
            << "never saw '" << text << "' (" << occurrence << ")\n"
            << program.out();
    }

    station::Station station_;
    boardsim::Pty terminal_;
    station::fs::path log_;
};

// Two boards: the first scanned at once; at the second a scan too long and
// one with a control byte are refused, and a typed serial is corrected
// with backspace; then Esc at the third prompt.
TEST_F(AskSerial, EachSerialLandsInItsRecordAndBadLinesAreAskedAgain) {
    station_.play({"/bin/true"}, {station::good_adapter()}, {}); // plugs a board in
    auto program = start(station::tiltcheck());
    wait(*program, FIRST_PROMPT);
    wait(*program, ASKED);
    type("SN-0001\r");
    wait(*program, PAUSE);
    type(" ");
    wait(*program, NEXT_BOARD);
    wait(*program, ASKED, 2);
    type(std::string(70, 'A') + "\r");
    wait(*program, "longer than a serial");
    wait(*program, ASKED, 3);
    type("SN\x01"
         "2\r");
    wait(*program, "control byte");
    wait(*program, ASKED, 4);
    type("=B2,\"xy\x7f\"\r");
    wait(*program, NEXT_BOARD, 2);
    wait(*program, ASKED, 5);
    type(ESC);
    const testsupport::ExitStatus status = program->finish(station::LIMIT);
    ASSERT_TRUE(status.exited) << program->out();
    EXPECT_EQ(status.code, 0) << program->out();

    const std::string screen = program->out();
    // boardlog's prompt starts a line of its own: no tester text before it.
    for (size_t at = screen.find(ASKED); at != std::string::npos; at = screen.find(ASKED, at + 1)) {
        EXPECT_EQ(screen[at - 1], '\n') << screen.substr(at > 80 ? at - 80 : 0, 120);
    }
    EXPECT_EQ(screen.find("\x01"), std::string::npos) << "a control byte echoed raw";
    const station::Csv csv = station::read_csv(log_);
    ASSERT_EQ(csv.rows.size(), 3U) << screen;
    EXPECT_EQ(csv.rows[0], station::header_fields());
    ASSERT_EQ(csv.rows[1].size(), station::FIELDS);
    EXPECT_EQ(csv.rows[1][5], "PASS");
    EXPECT_EQ(csv.rows[1][SERIAL_COLUMN], "SN-0001");
    ASSERT_EQ(csv.rows[2].size(), station::FIELDS);
    EXPECT_EQ(csv.rows[2][SERIAL_COLUMN], "'=B2,\"x\"") << "the formula guard";
}

TEST_F(AskSerial, EscAtTheSerialPromptEndsTheRun) {
    station_.play({"/bin/true"}, {station::good_loopback()}, {});
    auto program = start(station::mcp2200());
    wait(*program, ASKED);
    type("LB-1");
    wait(*program, "LB-1");
    type(ESC);
    const testsupport::ExitStatus status = program->finish(station::LIMIT);
    ASSERT_TRUE(status.exited) << program->out();
    EXPECT_EQ(status.code, 255) << program->out();
    EXPECT_NE(program->out().find(" Esc key hit, stopping..."), std::string::npos)
        << program->out();
    EXPECT_NE(program->out().find(station::tally(0, 0, 0)), std::string::npos);
    EXPECT_EQ(station::read_csv(log_).rows.size(), 1U);
}

// Keys from a pipe, CR LF line ends: the LF of the serial's Enter must not
// reach the tester, where it would end the traffic of its cycle unseen.
TEST(AskSerialFromPipe, LoopbackBoardsGetTheirSerials) {
    station::Station station;
    const station::fs::path log = station.scratch() / "station.csv";
    const station::Tester &tester = station::mcp2200();
    const std::vector<station::Step> steps = {
        station::wait(ASKED),    station::keys("LB-1\r\n"), station::wait(tester.pass_text),
        station::wait(PAUSE),    station::keys(" "),        station::wait(NEXT_BOARD),
        station::wait(ASKED, 2), station::keys("LB-2\r\n"), station::wait(tester.pass_text, 2),
        station::wait(PAUSE, 2), station::keys(" "),        station::wait(NEXT_BOARD, 2),
        station::wait(ASKED, 3), station::keys(ESC),
    };
    std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    for (const std::string &word : station.logged(tester, log, {"--ask-serial"})) {
        command.push_back(word);
    }
    const station::Outcome outcome = station.play(command, {station::good_loopback()}, steps);
    ASSERT_TRUE(outcome.status.exited) << outcome.out;
    const station::Csv csv = station::read_csv(log);
    ASSERT_EQ(csv.rows.size(), 3U) << outcome.out;
    EXPECT_EQ(csv.rows[1][SERIAL_COLUMN], "LB-1");
    EXPECT_EQ(csv.rows[2][SERIAL_COLUMN], "LB-2");
}

} // namespace

namespace {

// With plug to test as well, the serial comes first and the board's test
// starts once both the serial is in and the board is there: a board
// plugged before its serial is scanned waits for the scan.
TEST(AskSerialOnPlug, TheTestWaitsForTheSerialAndTheBoard) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "plug to test runs on the Linux build";
    }
    const station::fs::path log = station.scratch() / "station.csv";
    const station::Tester &tester = station::mcp2200();
    const std::vector<station::Step> steps = {
        station::wait(ASKED),    station::keys("LB-1\n"),      station::wait(PAUSE),
        station::unplug(),       station::wait(NEXT_BOARD),    station::plug(1),
        station::wait(ASKED, 2), station::keys("LB-2\n"),      station::wait(PAUSE, 2),
        station::unplug(),       station::wait(NEXT_BOARD, 2), station::wait(ASKED, 3),
        station::keys(ESC),
    };
    std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    for (const std::string &word : station.logged(tester, log, {"--ask-serial", "--on-plug"})) {
        command.push_back(word);
    }
    const station::Outcome outcome =
        station.play(command, {station::good_loopback(), station::good_loopback()}, steps);
    ASSERT_TRUE(outcome.status.exited) << outcome.out;
    EXPECT_EQ(outcome.status.code, 255) << outcome.out;
    const station::Csv csv = station::read_csv(log);
    ASSERT_EQ(csv.rows.size(), 3U) << outcome.out;
    EXPECT_EQ(csv.rows[1][SERIAL_COLUMN], "LB-1");
    EXPECT_EQ(csv.rows[2][SERIAL_COLUMN], "LB-2") << outcome.out;
    // Board 2 was there first, yet its test began only after its serial.
    const size_t next_board = outcome.out.find(NEXT_BOARD);
    EXPECT_LT(outcome.out.find(ASKED, next_board), outcome.out.find(" Opening ", next_board))
        << outcome.out;
}

} // namespace
