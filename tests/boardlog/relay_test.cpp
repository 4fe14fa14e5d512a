// boardlog's relay on Linux, as processes: the signals it was started with,
// a process that the tester leaves behind, a standard input shared with
// another reader, and a child that never gets as far as the tester. The
// testers here are small scripts: what is checked is boardlog's part.
#include "faults_support.h"
#include "station.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = station::fs;

// A tester of the test's own: a shell script in the scratch folder.
fs::path script(const station::Station &station, const std::string &name, const std::string &body) {
    const fs::path path = station.scratch() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The signals a process ignores, as /proc shows them.
uint64_t ignored_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) {
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    return 0;
}

bool ignores(pid_t pid, int sig) {
    return (ignored_signals(pid) >> (sig - 1)) & 1U;
}

// The process id a file names, once it is there; -1 at the limit.
pid_t pid_in(const fs::path &file) {
    pid_t pid = -1;
    faults::eventually([&] { return static_cast<bool>(std::ifstream(file) >> pid); },
                       station::LIMIT);
    return pid;
}

// Ends a process the test made, whatever became of the test.
struct KillAtEnd {
    pid_t pid = -1;
    ~KillAtEnd() {
        if (pid > 0) {
            kill(pid, SIGKILL);
        }
    }
};

class Relay : public testing::Test {
  protected:
    void SetUp() override {
        if (station_.under_wine()) {
            GTEST_SKIP() << "the POSIX relay's";
        }
        log_ = station_.scratch() / "station.csv";
    }
    std::vector<std::string> logged(const fs::path &tester) {
        return {station_.launcher().program_name("boardlog"), "-o", log_.string(), tester.string()};
    }

    station::Station station_;
    fs::path log_;
};

// nohup, trap '' HUP, a background job of a shell without job control: a
// signal ignored when boardlog starts stays ignored, for boardlog and for
// the tester, which inherits it as it would bare.
TEST_F(Relay, SignalsIgnoredAtStartStayIgnored) {
    const fs::path tester =
        script(station_, "tester", "echo ready; read -r key; echo \"got $key\"\n");
    const struct {
        const char *how;
        std::vector<std::string> in_front;
        std::vector<int> ignored;
    } cases[] = {
        {"nohup", {"/usr/bin/nohup"}, {SIGHUP}},
        {"trap '' HUP INT QUIT",
         {"/bin/sh", "-c", "trap '' HUP INT QUIT; exec \"$@\"", "sh"},
         {SIGHUP, SIGINT, SIGQUIT}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<std::string> command = c.in_front;
        for (const std::string &word : logged(tester)) {
            command.push_back(word);
        }
        auto program = faults::start(command);
        ASSERT_TRUE(program->wait_for_output("ready\n", station::LIMIT)) << program->err();
        const pid_t boardlog = program->pid();
        ASSERT_EQ(station::command_name(boardlog), "boardlog");
        const std::vector<pid_t> children = station::children_of(boardlog);
        ASSERT_EQ(children.size(), 1U);
        for (int sig : c.ignored) {
            EXPECT_TRUE(ignores(boardlog, sig)) << strsignal(sig) << " by boardlog";
            EXPECT_TRUE(ignores(children[0], sig)) << strsignal(sig) << " by the tester";
        }
        EXPECT_FALSE(ignores(children[0], SIGTERM));
        // Sent now, they would end the run if handled by default or passed on.
        for (int sig : c.ignored) {
            kill(boardlog, sig);
        }
        program->write_keys("x\n");
        EXPECT_TRUE(program->wait_for_output("got x\n", station::LIMIT)) << program->out();
        const testsupport::ExitStatus status = program->finish(station::LIMIT);
        EXPECT_TRUE(status.exited) << "signal " << status.signal;
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(program->err(), station::tally(0, 0, 0) + "\n");
    }
}

// A process that ignores the hang-up and prints for ever, left behind by
// the tester on its terminal: its output may hold boardlog for a while
// after the tester's end in all, not for a while after each line; boardlog
// then ends as the tester did, with its tally.
TEST_F(Relay, LeftBehindProcessHoldsBoardlogForABoundedTime) {
    const fs::path left_pid = station_.scratch() / "left.pid";
    const fs::path tester = script(station_, "tester",
                                   "trap '' HUP\n"
                                   "while :; do echo left behind; sleep 0.2; done &\n"
                                   "echo $! >\"" +
                                       left_pid.string() +
                                       ".new\"\n"
                                       "mv \"" +
                                       left_pid.string() + ".new\" \"" + left_pid.string() +
                                       "\"\n"
                                       "echo tester done\n"
                                       "exit 3\n");
    KillAtEnd left;
    const station::Outcome outcome =
        station_.play(logged(tester), {}, {station::call([&] { left.pid = pid_in(left_pid); })});
    ASSERT_GT(left.pid, 0);
    ASSERT_FALSE(outcome.status.timed_out)
        << "still running after " << station::LIMIT.count() << " ms";
    EXPECT_TRUE(outcome.status.exited);
    EXPECT_EQ(outcome.status.code, 3);
    EXPECT_NE(outcome.out.find("tester done\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, station::tally(0, 0, 0) + "\n");
    EXPECT_NE(station::process_state(left.pid), '?') << "the left-behind process was to run on";
}

// boardlog's standard input is a pipe that another process reads too, and
// non-blocking (a flag of the pipe, shared by both): each key goes to
// whichever reader is first, and the other may be woken for a key that has
// gone. Only the input's end is the tester's end of input. (Other readers
// of the test's own make the race for each key likely.)
TEST_F(Relay, SharedNonBlockingInputEndsOnlyAtItsEnd) {
    const fs::path tester = script(station_, "tester",
                                   "echo ready\n"
                                   "while read -r line; do echo \"got $line\"; done\n"
                                   "echo input ended\n");
    int keys[2];
    ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(keys[0], F_SETFL, fcntl(keys[0], F_GETFL) | O_NONBLOCK), 0);
    auto program = faults::start(logged(tester), keys[0]);
    ASSERT_TRUE(program->wait_for_output("ready\n", station::LIMIT)) << program->err();

    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> other_readers;
    for (int i = 0; i < 3; i++) {
        other_readers.emplace_back([&] {
            while (!stop) {
                pollfd input = {keys[0], POLLIN, 0};
                char key;
                if (poll(&input, 1, 10) > 0 && read(keys[0], &key, 1) == 1) {
                    taken++;
                }
            }
        });
    }
    // One key at a time, each once the last has been taken, so that every
    // reader is woken for each.
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(write(keys[1], "k", 1), 1);
        ASSERT_TRUE(faults::eventually(
            [&] {
                int waiting = 0;
                return ioctl(keys[1], FIONREAD, &waiting) == 0 && waiting == 0;
            },
            station::LIMIT));
    }
    stop = true;
    for (std::thread &reader : other_readers) {
        reader.join();
    }
    const std::string last = "\nend\n";
    ASSERT_EQ(write(keys[1], last.data(), last.size()), static_cast<ssize_t>(last.size()));
    close(keys[1]);
    close(keys[0]);
    const testsupport::ExitStatus status = program->finish(station::LIMIT);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_NE(program->out().find("got end\ninput ended\n"), std::string::npos)
        << "the tester's input ended early: " << program->out();
    EXPECT_GT(taken, 0) << "the other reader took no key";
}

// A child that never reaches exec holds boardlog at the tester's start;
// SIGTERM ends it there, promptly: the child killed and reaped, no log
// left behind, and boardlog ended by the signal.
TEST_F(Relay, TerminatedWhileTheTesterStarts) {
    const fs::path held_pid = station_.scratch() / "held.pid";
    std::unique_ptr<testsupport::ChildProcess> program;
    {
        std::lock_guard<std::mutex> hold(faults::spawn_lock());
        program = std::make_unique<testsupport::ChildProcess>(
            logged(station_.launcher().program_name("tiltcheck")),
            std::map<std::string, std::string>{
                {"LD_PRELOAD", HOLD_BEFORE_EXEC_LIBRARY},
                {"HOLD_BEFORE_EXEC", held_pid.string()},
                // A sanitizer build's runtime is to come first otherwise.
                {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    }
    KillAtEnd held;
    held.pid = pid_in(held_pid);
    ASSERT_GT(held.pid, 0) << program->err();
    ASSERT_EQ(station::children_of(program->pid()), std::vector<pid_t>{held.pid});
    kill(program->pid(), SIGTERM);
    const testsupport::ExitStatus status = program->finish(station::LIMIT);
    ASSERT_FALSE(status.timed_out) << "SIGTERM did not end boardlog";
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, SIGTERM);
    EXPECT_EQ(station::process_state(held.pid), '?') << "the child was left behind";
    EXPECT_NE(program->err().find("while it was starting"), std::string::npos) << program->err();
    EXPECT_FALSE(fs::exists(log_));
}

// A screen that takes nothing (a pager that stopped reading, a terminal
// held up): SIGTERM ends the tester and, soon after, boardlog, by the
// signal, with what it could not show left unshown.
TEST_F(Relay, TerminatedWhileTheScreenTakesNothing) {
    const fs::path tester = script(station_, "tester", "exec yes flood\n");
    const fs::path screen = station_.scratch() / "screen";
    ASSERT_EQ(mkfifo(screen.c_str(), 0600), 0);
    const int held_screen = open(screen.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held_screen, 0);
    std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" >\"$0\"", screen.string()};
    for (const std::string &word : logged(tester)) {
        command.push_back(word);
    }
    auto program = faults::start(command);
    // Full (a byte more does not fit): boardlog waits for the screen.
    const int probe = open(screen.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(faults::eventually([&] { return write(probe, "", 1) < 0 && errno == EAGAIN; },
                                   station::LIMIT));
    close(probe);
    kill(program->pid(), SIGTERM);
    const testsupport::ExitStatus status = program->finish(station::LIMIT);
    close(held_screen);
    ASSERT_FALSE(status.timed_out) << "SIGTERM did not end boardlog";
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, SIGTERM);
    EXPECT_EQ(program->err(), station::tally(0, 0, 0) + "\n");
}

} // namespace
