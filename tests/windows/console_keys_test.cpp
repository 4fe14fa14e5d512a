// The Win32 console binding under Wine: console_keys_probe.exe runs each
// scenario in a console of its own (Wine gives one to a program whose
// standard input is a terminal, here a pty), putting input events into the
// queue as a keyboard, a mouse or a window would.
#include "child_process.h"
#include "pty.h"
#include "wine_launcher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

const auto PROBE_LIMIT = 60s;
class ConsoleKeys : public testing::TestWithParam<std::string> {};

TEST_P(ConsoleKeys, Scenario) {
    const std::string &scenario = GetParam();
    auto launcher = e2e::make_wine_launcher(WINDOWS_TEST_PROGRAM_DIR);
    boardsim::Pty terminal;
    testsupport::ChildProcess probe(launcher->command("console_keys_probe", {scenario}),
                                    launcher->environment(), terminal.slave_fd());
    testsupport::ExitStatus status = probe.finish(PROBE_LIMIT);
    ASSERT_FALSE(status.timed_out) << probe.out() << probe.err();
    ASSERT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.code, 0) << probe.out() << probe.err();
    EXPECT_NE(probe.out().find("PASS " + scenario), std::string::npos)
        << probe.out() << probe.err();
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleKeys,
                         testing::Values("arrow_is_one_key", "character_e0_is_one_key",
                                         "only_keys_count", "prompt_waits_past_events",
                                         "key_test_sees_only_keys",
                                         "keys_that_make_no_key_are_passed_over",
                                         "keys_without_a_character_are_one_key_each"),
                         [](const testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

// The same keystrokes to a tester on the console and, through boardlog, to
// a tester on a pipe: the same keys reach both (the Menu key, Clear and the
// volume keys none, F1 and the arrows one each, the character 0xE0 one).
TEST(ConsoleKeysUnderBoardlog, BoardlogPassesOnExactlyTheKeysTheTesterTakes) {
    auto launcher = e2e::make_wine_launcher(WINDOWS_TEST_PROGRAM_DIR);
    const std::string boardlog = e2e::make_wine_launcher()->program_name("boardlog");
    boardsim::Pty terminal;
    testsupport::ChildProcess probe(
        launcher->command("console_keys_probe",
                          {"boardlog_passes_the_keys_the_tester_takes", boardlog}),
        launcher->environment(), terminal.slave_fd());
    testsupport::ExitStatus status = probe.finish(PROBE_LIMIT);
    ASSERT_FALSE(status.timed_out) << probe.out() << probe.err();
    const std::string out = testsupport::normalise_line_ends(probe.out());
    ASSERT_EQ(status.code, 0) << out << probe.err();
    const std::string keys = " 224 97 224 98 224 99 224 100 224 101 224 224 113\n";
    EXPECT_NE(out.find("alone:" + keys), std::string::npos) << out;
    EXPECT_NE(out.find("under boardlog:" + keys), std::string::npos) << out;
}

// Ctrl-C: the hook that the link sets runs, then the console's handler ends
// the process with the code Windows gives for Ctrl-C, STATUS_CONTROL_C_EXIT
// (0xC000013A, of which Wine hands on the low byte; Wine's own handler would
// give 0), before the probe gives up waiting for it.
TEST(ConsoleControl, CtrlCRunsTheSignalHook) {
    auto launcher = e2e::make_wine_launcher(WINDOWS_TEST_PROGRAM_DIR);
    boardsim::Pty terminal;
    testsupport::ChildProcess probe(
        launcher->command("console_keys_probe", {"control_c_runs_the_hook"}),
        launcher->environment(), terminal.slave_fd());
    testsupport::ExitStatus status = probe.finish(PROBE_LIMIT);
    ASSERT_FALSE(status.timed_out) << probe.out() << probe.err();
    EXPECT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.code, 0x3A);
    EXPECT_NE(probe.out().find("hook ran"), std::string::npos) << probe.out() << probe.err();
    EXPECT_EQ(probe.out().find("FAIL"), std::string::npos) << probe.out() << probe.err();
}

} // namespace
