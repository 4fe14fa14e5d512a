/*
 * Runs a program for a test with its output on pipes, feeds it input, and records what it prints
 * and when. The constructor forks and starts a collector thread, which appends to the output
 * buffers under a mutex and signals each change; the waiting and reading calls look at those
 * buffers under the same mutex. finish() reaps the program, keeps its status for later calls and
 * gives the collector time to drain the pipes. The destructor kills a program still running, and
 * closes the descriptors only after the collector has stopped.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {

namespace {

// Call it straight after the system call, since the message is taken from errno.
void must(bool ok, const char *what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + strerror(errno));
    }
}

} // namespace

// argv[0] must be a path, as execve does not search PATH. A program that cannot be started raises
// no exception here; it shows up as exit code 127. A negative stdin_fd asks for a pipe that
// write_keys() can feed.
ChildProcess::ChildProcess(const std::vector<std::string> &argv,
                           const std::map<std::string, std::string> &env, int stdin_fd,
                           const std::vector<int> &closed_fds) {
    // Close-on-exec from the start: a fork on another thread must not carry
    // these pipe ends into an unrelated child.
    int in[2] = {-1, -1}, out[2], err[2];
    if (stdin_fd < 0) {
        must(pipe2(in, O_CLOEXEC) == 0, "pipe");
    }
    must(pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0 &&
             pipe2(wake_fds_, O_CLOEXEC) == 0,
         "pipe");

    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // An inherited variable that env also sets is left out, so that each such name reaches the
        // program once, with the value from env.
        if (env.count(name) == 0) {
            environment.push_back(entry);
        }
    }
    for (const auto &[name, value] : env) {
        environment.push_back(name + "=" + value);
    }
    // The pointer arrays are built before the fork: another thread may hold the allocator's lock
    // at that moment, and the child could then hang on its first allocation. They point into argv
    // and environment, which must not change from here on.
    std::vector<char *> args, envp;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const auto &e : environment) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);

    pid_ = fork();
    must(pid_ >= 0, "fork");
    if (pid_ == 0) {
        int input = stdin_fd >= 0 ? stdin_fd : in[0];
        dup2(input, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (stdin_fd >= 0) {
            // A terminal on standard input: make it the controlling one, as
            // an operator's shell would.
            setsid();
            // Only a session leader can take a controlling terminal, so setsid() has to come
            // first.
            ioctl(STDIN_FILENO, TIOCSCTTY, 0);
        }
        // An ignored signal stays ignored across execve, and write_keys() ignores SIGPIPE in the
        // test process.
        signal(SIGPIPE, SIG_DFL);
        // Done after the dup2 calls, so the list may name 0, 1 or 2 to start the program without
        // that stream.
        for (int fd : closed_fds) {
            close(fd);
        }
        execve(args[0], args.data(), envp.data());
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(127);
    }
    if (stdin_fd < 0) {
        close(in[0]);
        stdin_fd_ = in[1];
    }
    // While the parent holds a write end, the collector would never see end of file.
    close(out[1]);
    close(err[1]);
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    collector_ = std::thread([this] { collect(); });
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill(pid_, SIGKILL);
    }
    finish(std::chrono::milliseconds(2000));
    if (collector_.joinable()) {
        // Something the program started may still hold the output pipes open, so end of file may
        // not come; the byte on the wake pipe ends the collector anyway.
        char wake = 0;
        (void)!write(wake_fds_[1], &wake, 1);
        collector_.join();
    }
    for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_, wake_fds_[0], wake_fds_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void ChildProcess::collect() {
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // poll passes over a negative descriptor, so a stream that has ended no longer wakes the
        // loop.
        pollfd fds[3] = {{out_open ? stdout_fd_ : -1, POLLIN, 0},
                         {err_open ? stderr_fd_ : -1, POLLIN, 0},
                         {wake_fds_[0], POLLIN, 0}};
        int ready = poll(fds, 3, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (fds[2].revents != 0) {
            break;
        }
        char buffer[4096];
        for (int i = 0; i < 2; i++) {
            // Any event leads to a read, a hang-up too: remaining data is read first, and then a
            // read of 0 marks the end.
            if (fds[i].revents == 0) {
                continue;
            }
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            auto now = Clock::now();
            std::lock_guard<std::mutex> lock(mutex_);
            if (got <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else if (i == 0) {
                out_.append(buffer, static_cast<size_t>(got));
                // One time for each byte keeps out_times_ as long as out_, so an offset found in
                // the text also finds its time. Bytes from one read share the same time.
                out_times_.insert(out_times_.end(), static_cast<size_t>(got), now);
            } else {
                err_.append(buffer, static_cast<size_t>(got));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_closed_ = true;
    changed_.notify_all();
}

void ChildProcess::write_keys(const std::string &keys) {
    if (stdin_fd_ < 0) {
        return;
    }
    // Without this, writing to a program that has ended would kill the test process instead of
    // returning an error. The setting covers the whole process and stays in place.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < keys.size()) {
        ssize_t put = write(stdin_fd_, keys.data() + done, keys.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return; // the program has ended and closed its input
        }
        done += static_cast<size_t>(put);
    }
}

void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        // Marks the input as closed, so later calls and the destructor do not close a descriptor
        // number that may have been reused.
        stdin_fd_ = -1;
    }
}

static size_t find_occurrence(const std::string &haystack, const std::string &text,
                              int occurrence) {
    size_t at = std::string::npos;
    size_t from = 0;
    for (int i = 0; i < occurrence; i++) {
        at = haystack.find(text, from);
        if (at == std::string::npos) {
            return at;
        }
        // Matches may overlap: in "aaa", the second "aa" is found at 1. An occurrence below 1
        // finds nothing.
        from = at + 1;
    }
    return at;
}

bool ChildProcess::wait_for_output(const std::string &text, std::chrono::milliseconds limit,
                                   int occurrence) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait also ends when the outputs close, since no more text can come; the second search
    // tells that apart from a match. Text printed before the call counts too.
    return changed_.wait_for(lock, limit, [&] {
        return find_occurrence(out_, text, occurrence) != std::string::npos || outputs_closed_;
    }) && find_occurrence(out_, text, occurrence) != std::string::npos;
}

std::optional<Clock::time_point> ChildProcess::output_time(const std::string &text,
                                                           int occurrence) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t at = find_occurrence(out_, text, occurrence);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // The time of the last byte, when the text was complete: a two-byte text found at 10 takes
    // entry 11. It is when the collector read it, which can be later than when it was written.
    return out_times_[at + text.size() - 1];
}

ExitStatus ChildProcess::finish(std::chrono::milliseconds limit) {
    // A reaped process cannot be waited for again, so the first result is kept.
    if (status_) {
        return *status_;
    }
    auto deadline = Clock::now() + limit;
    bool killed = false;
    int raw = 0;
    for (;;) {
        pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            status_ = ExitStatus{};
            return *status_;
        }
        // After the kill the loop goes on, because the process still has to be reaped.
        if (!killed && Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ExitStatus status;
    status.timed_out = killed;
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    // Let the collector read what is left in the pipes.
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded, because a process the program left behind can keep the pipes open.
    changed_.wait_for(lock, std::chrono::milliseconds(2000), [&] { return outputs_closed_; });
    status_ = status;
    return status;
}

bool ChildProcess::running() const {
    if (status_) {
        return false;
    }
    siginfo_t info = {};
    // WNOWAIT leaves an ended process to be reaped by finish(), which needs its status. si_pid
    // stays 0 while there is nothing to report.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

std::string ChildProcess::out() const {
    // The copy is made under the lock, as the collector may be appending.
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

std::string normalise_line_ends(const std::string &text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        // Only a carriage return directly before a line feed is dropped, so "a\r\r\nb" becomes
        // "a\r\nb" and a lone one stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        result.push_back(text[i]);
    }
    return result;
}

} // namespace testsupport
