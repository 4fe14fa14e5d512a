// A tester killed in the middle of its cycle, with the board's port open,
// against the simulator on a pty. A real USB port forgets its exclusive use
// (TIOCEXCL) at its last close; a pty keeps it while its other side is open,
// so every later run on that port would be refused until the simulator
// restarts. Whatever signal ends the tester, or boardlog killed outright
// (the tester then dies of SIGHUP from its lost terminal), the port must be
// free again: TIOCGEXCL reads 0 and the next run tests the board.
#include "boardsim.h"
#include "faults_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const auto LIMIT = 20000ms;
const char FIRST_PROMPT[] = "any other key to start the self-test";
const char PAUSE_PROMPT[] = "Press any key to continue...";

// 1 when the pty is held for exclusive use, 0 when not, -1 when that cannot
// be told. Root passes the exclusivity and asks; anyone else is refused.
int exclusive(const std::string &port) {
    int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == EBUSY ? 1 : -1;
    }
    int flag = -1;
    if (ioctl(fd, TIOCGEXCL, &flag) != 0) {
        flag = -1;
    }
    close(fd);
    return flag;
}

// The next operator's run: the board is tested, not refused.
void next_run_tests_the_board(const boardsim::Board &board) {
    auto next = faults::start({faults::program_path(faults::mcp2200()),
                               faults::mcp2200().port_option, board.port_path()});
    ASSERT_TRUE(next->wait_for_output(FIRST_PROMPT, LIMIT)) << next->out();
    next->write_keys("x");
    EXPECT_TRUE(next->wait_for_output(PAUSE_PROMPT, LIMIT))
        << next->out() << "\nstderr: " << next->err();
    EXPECT_EQ(next->err().find(faults::OPEN_ERROR), std::string::npos) << next->err();
    next->close_stdin();
    next->finish(LIMIT);
}

std::string signal_name(int sig) {
    return sigabbrev_np(sig) != nullptr ? std::string("SIG") + sigabbrev_np(sig) : "?";
}

class ExclusiveUse : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // SIGQUIT dumps no core into the build folder.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
    }
};

// loopcheck in its traffic loop (the port open, output going), ended by each
// terminating signal the console handles.
TEST_F(ExclusiveUse, GivenUpWhenASignalEndsTheTesterMidCycle) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(signal_name(sig));
        auto board = boardsim::Board::loopback({});
        auto tester = faults::start({faults::program_path(faults::mcp2200()),
                                     faults::mcp2200().port_option, board->port_path()});
        ASSERT_TRUE(tester->wait_for_output(FIRST_PROMPT, LIMIT)) << tester->out();
        tester->write_keys("x");
        ASSERT_TRUE(tester->wait_for_output(PAUSE_PROMPT, LIMIT)) << tester->out();
        // The check below must be able to fail: the port is exclusive now.
        ASSERT_EQ(exclusive(board->port_path()), 1);
        kill(tester->pid(), sig);
        const testsupport::ExitStatus status = tester->finish(LIMIT);
        ASSERT_FALSE(status.timed_out);
        EXPECT_FALSE(status.exited) << "exit status " << status.code;
        EXPECT_EQ(status.signal, sig);
        EXPECT_EQ(exclusive(board->port_path()), 0);
        next_run_tests_the_board(*board);
    }
}

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    std::vector<pid_t> children;
    pid_t child = 0;
    while (list >> child) {
        children.push_back(child);
    }
    return children;
}

// boardlog killed with SIGKILL while tiltcheck is in its bitbang tries: its
// pty goes, the tester gets SIGHUP and must give the port up as it dies. The
// orphaned tester comes to this process (a subreaper) to be waited for.
TEST_F(ExclusiveUse, GivenUpWhenBoardlogIsKilledMidCycle) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    boardsim::AdapterOptions silent;
    silent.silent = true;
    auto board = boardsim::Board::adapter(silent);
    const std::string log =
        testing::TempDir() + "exclusive_release_" + std::to_string(getpid()) + ".csv";
    const std::string bin = getenv("FAULTS_BIN_DIR") != nullptr ? getenv("FAULTS_BIN_DIR") : ".";
    auto boardlog =
        faults::start({bin + "/boardlog", "-o", log, faults::program_path(faults::tiltcheck()),
                       faults::tiltcheck().port_option, board->port_path()});
    ASSERT_TRUE(boardlog->wait_for_output(FIRST_PROMPT, LIMIT)) << boardlog->out();
    boardlog->write_keys("x");
    ASSERT_TRUE(boardlog->wait_for_output(" Going into Binary Bitbang mode..", LIMIT))
        << boardlog->out();
    ASSERT_TRUE(faults::eventually([&] { return exclusive(board->port_path()) == 1; }, 5000ms));
    const std::vector<pid_t> testers = children_of(boardlog->pid());
    ASSERT_EQ(testers.size(), 1u);
    kill(boardlog->pid(), SIGKILL);
    EXPECT_EQ(boardlog->finish(LIMIT).signal, SIGKILL);
    int status = 0;
    pid_t ended = -1;
    ASSERT_TRUE(faults::eventually(
        [&] {
            ended = waitpid(testers[0], &status, WNOHANG);
            return ended != 0;
        },
        LIMIT));
    ASSERT_EQ(ended, testers[0]) << strerror(errno);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;
    EXPECT_EQ(exclusive(board->port_path()), 0);
    next_run_tests_the_board(*board);
    unlink(log.c_str());
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
