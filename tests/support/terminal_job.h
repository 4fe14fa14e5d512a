// A program run as a job of an interactive shell on an operator's terminal
// (a pty): the job shell (tests/console/job_shell.cpp) does the shell's
// part, the test types on the master side and reads what the terminal
// shows there.
#ifndef TESTS_TERMINAL_JOB_H
#define TESTS_TERMINAL_JOB_H

#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

class TerminalJob {
  public:
    // The shell starts on the terminal at once; the job waits for "start".
    TerminalJob(const std::string &job_shell, const std::string &terminal_path, int master,
                const std::vector<std::string> &program)
        : master_(master), shell_(shell_command(job_shell, terminal_path, program)) {}
    ~TerminalJob() {
        shell_.close_stdin(); // the shell kills the job and ends
        shell_.finish(std::chrono::milliseconds(5000));
    }
    TerminalJob(const TerminalJob &) = delete;
    TerminalJob &operator=(const TerminalJob &) = delete;

    // Gives the shell a command and returns its answer, "" when none came
    // within the limit.
    std::string tell(const std::string &command,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        shell_.write_keys(command + "\n");
        answers_++;
        if (!shell_.wait_for_output("\n", limit, answers_)) {
            return "";
        }
        std::string out = shell_.out();
        size_t start = 0;
        for (int i = 1; i < answers_; i++) {
            start = out.find('\n', start) + 1;
        }
        return out.substr(start, out.find('\n', start) - start);
    }

    // Keys as the operator types them.
    void type(const std::string &keys) {
        if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
            throw std::runtime_error("typing on the terminal failed");
        }
    }

    // Waits until the terminal has shown `text` for the occurrence-th time
    // (line ends as "\n"); false at the limit.
    bool shows(const std::string &text, std::chrono::milliseconds limit, int occurrence = 1) {
        auto deadline = Clock::now() + limit;
        for (;;) {
            if (count(text) >= occurrence) {
                return true;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (!read_screen(std::max(0, static_cast<int>(left.count()))) && left.count() <= 0) {
                return false;
            }
        }
    }

    // Everything the terminal has shown so far, line ends as "\n".
    std::string screen() {
        while (read_screen(0)) {
        }
        return normalise_line_ends(screen_);
    }

  private:
    // Whatever the terminal shows within timeout_ms; false when nothing came.
    bool read_screen(int timeout_ms) {
        pollfd master = {master_, POLLIN, 0};
        if (poll(&master, 1, timeout_ms) <= 0) {
            return false;
        }
        char buffer[512];
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        screen_.append(buffer, static_cast<size_t>(got));
        return true;
    }
    static std::vector<std::string> shell_command(const std::string &job_shell,
                                                  const std::string &terminal_path,
                                                  const std::vector<std::string> &program) {
        std::vector<std::string> argv = {job_shell, terminal_path};
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }
    int count(const std::string &text) const {
        std::string shown = normalise_line_ends(screen_);
        int found = 0;
        for (size_t at = shown.find(text); at != std::string::npos; at = shown.find(text, at + 1)) {
            found++;
        }
        return found;
    }

    int master_;
    ChildProcess shell_;
    int answers_ = 0;
    std::string screen_;
};

// The terminal is in the programs' key mode: no line editing, no echo.
inline bool in_key_mode(int terminal) {
    termios settings{};
    return tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & (ICANON | ECHO)) == 0;
}

// Waits until `done` holds, looking every millisecond; false at the limit.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testsupport

#endif
