// A job stopped with Ctrl-Z at an interactive shell, and then the terminal
// goes away or the job is told to end (Linux only): boardlog and the tester
// both end, promptly, whatever state they were in; the tester alone
// behaves the same. The job shell (tests/console/job_shell.cpp) plays the
// operator's shell on a pty of the test's own.
#include "faults_support.h"
#include "pty.h"
#include "station.h"
#include "terminal_job.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <termios.h>
#include <unistd.h>

namespace {

using station::FIRST_PROMPT;
const char BITBANG[] = " Going into Binary Bitbang mode..";

bool ended(pid_t pid) {
    const char state = station::process_state(pid);
    return state == '?' || state == 'Z';
}

enum class Ending { shell_hung_up, terminal_closed, terminated };

const char *name_of(Ending ending) {
    switch (ending) {
    case Ending::shell_hung_up:
        return "SIGHUP to the shell";
    case Ending::terminal_closed:
        return "the terminal closed";
    case Ending::terminated:
        break;
    }
    return "SIGTERM and SIGCONT to the job, as a shell's kill does";
}

// One job: started, a board's cycle begun (its adapter never answers, so
// the cycle waits), stopped with Ctrl-Z, then ended one way.
void stop_then_end(station::Station &station, bool logged, Ending ending) {
    SCOPED_TRACE(std::string(logged ? "under boardlog, " : "the tester alone, ") + name_of(ending));
    // The operator's terminal, in the settings a login gives it.
    boardsim::Pty terminal;
    termios cooked{};
    ASSERT_EQ(tcgetattr(terminal.slave_fd(), &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_iflag |= ICRNL;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_cc[VINTR] = 0x03;
    cooked.c_cc[VSUSP] = 0x1A;
    ASSERT_EQ(tcsetattr(terminal.slave_fd(), TCSANOW, &cooked), 0);
    const int slave = terminal.slave_fd();
    boardsim::AdapterOptions silent = station::good_adapter().adapter_options;
    silent.silent = true;
    auto board = boardsim::Board::adapter(silent);
    const station::fs::path pid_file = station.scratch() / "job.pid";
    std::vector<std::string> program = {"/bin/sh", "-c", "echo $$ >\"$0\"; exec \"$@\"",
                                        pid_file.string()};
    if (logged) {
        program.insert(program.end(), {station.launcher().program_name("boardlog"), "-o",
                                       (station.scratch() / "hangup.csv").string()});
    }
    program.insert(program.end(),
                   {station.launcher().program_name("tiltcheck"), "-p", board->held_port_path()});

    std::unique_ptr<testsupport::TerminalJob> job;
    {
        std::lock_guard<std::mutex> hold(faults::spawn_lock());
        job = std::make_unique<testsupport::TerminalJob>(JOB_SHELL_PATH, terminal.slave_path(),
                                                         terminal.master(), program);
    }
    ASSERT_EQ(job->tell("start"), "started");
    ASSERT_TRUE(job->shows(FIRST_PROMPT, station::LIMIT)) << job->screen();
    ASSERT_TRUE(
        testsupport::eventually([&] { return testsupport::in_key_mode(slave); }, station::LIMIT));
    pid_t first = 0;
    std::ifstream(pid_file) >> first;
    ASSERT_GT(first, 0);
    std::vector<pid_t> processes = {first};
    if (logged) {
        ASSERT_TRUE(faults::eventually([&] { return !station::children_of(first).empty(); },
                                       station::LIMIT));
        processes.push_back(station::children_of(first)[0]);
    }
    job->type(" ");
    ASSERT_TRUE(job->shows(BITBANG, station::LIMIT)) << job->screen();
    job->type("\x1a");
    ASSERT_EQ(job->tell("wait"), "stopped " + std::to_string(SIGTSTP));
    for (pid_t pid : processes) {
        ASSERT_TRUE(
            faults::eventually([&] { return station::process_state(pid) == 'T'; }, station::LIMIT))
            << pid << " is " << station::process_state(pid);
    }

    switch (ending) {
    case Ending::shell_hung_up: {
        // The shell, the terminal's session leader, is the test's child.
        std::vector<pid_t> shells;
        for (pid_t child : station::children_of(getpid())) {
            if (station::command_name(child) == "job_shell") {
                shells.push_back(child);
            }
        }
        ASSERT_EQ(shells.size(), 1U);
        kill(shells[0], SIGHUP);
        break;
    }
    case Ending::terminal_closed:
        terminal.unplug();
        break;
    case Ending::terminated:
        killpg(first, SIGTERM);
        killpg(first, SIGCONT);
        break;
    }
    for (pid_t pid : processes) {
        EXPECT_TRUE(faults::eventually([&] { return ended(pid); }, station::LIMIT))
            << station::command_name(pid) << " (" << pid << ") still "
            << station::process_state(pid);
    }
    job.reset();
    for (pid_t pid : processes) {
        if (!ended(pid)) {
            kill(pid, SIGKILL);
        }
    }
}

TEST(Hangup, WhileSuspendedEndsBoardlogAndTheTester) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "job control is the POSIX binding's";
    }
    for (Ending ending : {Ending::shell_hung_up, Ending::terminal_closed, Ending::terminated}) {
        for (bool logged : {false, true}) {
            stop_then_end(station, logged, ending);
        }
    }
}

} // namespace
