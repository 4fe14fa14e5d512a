// What the fault tests share: where the built programs are, their fixed
// texts, a terminal-settings comparison and a lock for starting processes
// from several threads.
#ifndef TESTS_FAULTS_FAULTS_SUPPORT_H
#define TESTS_FAULTS_FAULTS_SUPPORT_H

#include "child_process.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace faults {

// One deliverable and the texts that tell it apart.
struct Program {
    std::string deliverable; // "tiltcheck", "loopcheck-mcp2200", ...
    bool tilt = false;       // tiltcheck (adapter) or a loopback tester
    std::string port_option; // "-p" or "-d"
    std::string title;       // the banner's title line
    std::string connect;     // loopback testers: the connect instruction
    std::string pass;        // loopback testers: the pass message
};

const Program &tiltcheck();
const Program &mcp2200();
const Program &ft2232();
// All three deliverables.
const std::vector<Program> &programs();

// The program's path in the build (FAULTS_BIN_DIR).
std::string program_path(const Program &program);

// Under QEMU user-mode: the emulator's line for a terminal ioctl it lacks
// (BIN_DIR/emulator-gaps, written by the emulated suites' probe), "" where
// it has it or the programs run natively. A check that needs the ioctl
// skips with this as its reason.
std::string emulator_lacks(const std::string &request);

// Fixed texts, as the programs print them.
extern const char RULE_LINE[];
std::string banner(const Program &program);
// Parameters, prompt and (loopback) connect instruction, up to the wait.
std::string first_prompt(const Program &program, const std::string &port, const std::string &speed);
// After the first key: the start line and the opening line.
std::string cycle_start(const Program &program, const std::string &port, const std::string &speed);
extern const char OPEN_ERROR[];
extern const char BYE[];

// ChildProcess makes its pipes close-on-exec one call after creating them;
// a fork from another thread in between would hand them to a stranger.
// Threads that start processes or open descriptors hold this lock.
std::mutex &spawn_lock();
std::unique_ptr<testsupport::ChildProcess> start(const std::vector<std::string> &argv,
                                                 int stdin_fd = -1);

// "" when both settings are the same in every field, else what differs.
std::string termios_difference(const termios &before, const termios &after);

// CPU time (user + system) of the children that were reaped so far.
std::chrono::microseconds children_cpu_time();

// CPU time of the program starting and ending at once (no arguments: its
// help), measured once per program: under QEMU user-mode the translation of
// the program's code costs tens of milliseconds that a native start does
// not. A CPU bound adds it, so that it bounds the program and not the
// emulator.
std::chrono::microseconds startup_cpu_time(const Program &program);

// Waits until `done` holds, checking every millisecond; false at the limit.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace faults

#endif
