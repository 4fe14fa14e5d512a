// Where a measured program runs: the native build, the Windows build under
// Wine, or the station engineer's pyserial script. Each station knows how to
// start a tester on a simulated board's port and how to name that port.
//
// Programs run through testsupport::ChildProcess (keys on a pipe, stdout
// time-stamped). Their end is taken here with a pidfd and wait4, so that the
// exit is timed to the microsecond and its resource usage comes with it.
#ifndef BENCH_STATIONS_H
#define BENCH_STATIONS_H

#include "child_process.h"

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

enum class Tester { tiltcheck, loopcheck_mcp2200, loopcheck_ft2232 };

std::string tester_name(Tester tester);

class WineSession;

struct Station {
    enum class Kind { native, wine, python };
    Kind kind = Kind::native;
    std::string name;    // the table's "run" column: linux, wine, python
    std::string bin_dir; // native programs, or the Windows .exe files
    std::string script;  // the pyserial script
    WineSession *wine = nullptr;

    std::vector<std::string> command(Tester tester, const std::string &port) const;
    // The name to type for the board on this pty slave.
    std::string port_name(const std::string &slave_path) const;
    std::map<std::string, std::string> environment() const;
    // How long the program may take to come up to its first prompt.
    std::chrono::milliseconds start_limit() const;
};

struct Ending {
    Clock::time_point at;
    int raw_status = 0;
    struct rusage usage = {};

    bool exited_with(int code) const;
    double cpu_ms() const; // user + system
};

// Waits for the program's end and reaps it; kills it and throws when the
// limit runs out first.
Ending wait_for_exit(testsupport::ChildProcess &program, std::chrono::milliseconds limit);

// Throws, with what the program wrote so far, when `text` has not appeared
// for the `occurrence`-th time within the limit.
void expect_output(testsupport::ChildProcess &program, const std::string &text,
                   std::chrono::milliseconds limit, int occurrence = 1);
// When the `occurrence`-th `text` arrived (it must have).
Clock::time_point output_at(const testsupport::ChildProcess &program, const std::string &text,
                            int occurrence = 1);
int count_of(const std::string &haystack, const std::string &text);

double ms_between(Clock::time_point from, Clock::time_point to);

// The program's peak resident memory so far (VmHWM), in KiB; -1 when it
// cannot be read. Taken while it runs: wait4's ru_maxrss also counts the
// bench's own pages that the forked child held until its exec.
long peak_resident_kib(const testsupport::ChildProcess &program);

// Runs a helper command to its end with no input and its output discarded;
// its exit code, or -1 when it could not run or was killed at the limit.
int run_quietly(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                std::chrono::milliseconds limit);

// A private Wine prefix with one wine server kept running while the session
// lives, and a COM port name pointed at the board of the moment.
class WineSession {
  public:
    // nullptr, with the reason in *why_not, when Wine cannot be set up.
    static std::unique_ptr<WineSession> start(const std::string &prefix, std::string *why_not);
    ~WineSession(); // stops the server
    WineSession(const WineSession &) = delete;
    WineSession &operator=(const WineSession &) = delete;

    std::map<std::string, std::string> environment() const;
    const std::string &loader() const {
        return loader_;
    }
    // Points the session's COM port at a pty slave; returns its name.
    std::string map_port(const std::string &slave_path) const;

  private:
    explicit WineSession(std::string prefix) : prefix_(std::move(prefix)) {}
    std::string prefix_;
    std::string loader_; // the wine command's full path
    int server_pid_ = -1;
};

} // namespace bench

#endif
