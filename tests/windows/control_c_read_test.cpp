// Ctrl-C while a tester's thread waits in a read of the port, under Wine:
// control_c_read_probe.exe in a console of its own (its standard input a
// pty), its port a second pty linked to a COM port of the test prefix.
//
// The link's discard cancels the read; a read that then came back to the
// tester would fail like a board that never answered, and the tester would
// report a bad reply for a board that was never judged (boardlog records
// that as FAIL). The process must end by the Ctrl-C alone.
#include "child_process.h"
#include "pty.h"
#include "wine_launcher.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const auto PROBE_LIMIT = 60s;
// Windows ends a process on Ctrl-C with STATUS_CONTROL_C_EXIT
// (0xC000013A); Wine hands its low byte on as the exit status.
const int CONTROL_C_EXIT_STATUS = 0x3A;

TEST(ControlCDuringARead, TheCancelledReadNeverReachesTheTester) {
    auto launcher = e2e::make_wine_launcher(WINDOWS_TEST_PROGRAM_DIR);
    boardsim::Pty terminal;
    boardsim::Pty board;
    const std::string port = launcher->port_name("/proc/" + std::to_string(getpid()) + "/fd/" +
                                                 std::to_string(board.slave_fd()));
    testsupport::ChildProcess probe(launcher->command("control_c_read_probe", {port}),
                                    launcher->environment(), terminal.slave_fd());
    testsupport::ExitStatus status = probe.finish(PROBE_LIMIT);
    const std::string out = testsupport::normalise_line_ends(probe.out());
    ASSERT_FALSE(status.timed_out) << out << probe.err();
    EXPECT_NE(out.find("cancel came"), std::string::npos)
        << "the Ctrl-C did not reach the link's discard during the read\n"
        << out << probe.err();
    EXPECT_EQ(out.find("read returned"), std::string::npos)
        << "the tester's thread went on with the cancelled read\n"
        << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out << probe.err();
    EXPECT_TRUE(status.exited && status.code == CONTROL_C_EXIT_STATUS)
        << "exited " << status.exited << " code " << status.code << " signal " << status.signal;
}

} // namespace
