// Runs a program as an operator's console would: keys on its standard input
// (a pipe), standard output and standard error captured apart, each byte
// time-stamped on arrival.
#ifndef TESTS_CHILD_PROCESS_H
#define TESTS_CHILD_PROCESS_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;

struct ExitStatus {
    bool exited = false;    // ended by exit(); else by a signal
    int code = -1;          // exit code (0..255) when exited
    int signal = 0;         // the signal that ended it otherwise
    bool timed_out = false; // killed by finish() after its time limit
};

class ChildProcess {
  public:
    // Starts argv[0] (a path) with the given extra environment variables.
    // With stdin_fd >= 0 the child's standard input is that descriptor (a
    // pty slave, say) and write_keys() is unavailable. The descriptors in
    // closed_fds (0, 1 or 2) are closed in the child, as a shell's "2>&-"
    // does; out() or err() then stays empty.
    explicit ChildProcess(const std::vector<std::string> &argv,
                          const std::map<std::string, std::string> &env = {}, int stdin_fd = -1,
                          const std::vector<int> &closed_fds = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    int pid() const {
        return pid_;
    }
    void write_keys(const std::string &keys);
    void close_stdin();

    // Waits until standard output holds `text` for the `occurrence`-th time
    // (1 = first); false when the time runs out or the child has ended.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds limit,
                         int occurrence = 1);
    // When the `occurrence`-th `text` was seen on standard output.
    std::optional<Clock::time_point> output_time(const std::string &text, int occurrence = 1) const;

    // Waits for the end; kills the child (SIGKILL) when `limit` runs out.
    ExitStatus finish(std::chrono::milliseconds limit);
    bool running() const;

    std::string out() const;
    std::string err() const;

  private:
    void collect();

    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::thread collector_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::vector<Clock::time_point> out_times_;
    std::string err_;
    bool outputs_closed_ = false;
    std::optional<ExitStatus> status_;
};

// Replaces every "\r\n" with "\n" (Windows text-mode output).
std::string normalise_line_ends(const std::string &text);

} // namespace testsupport

#endif
