// POSIX relay of boardlog: the tester on a pseudo-terminal of its own, as
// a terminal recorder runs a shell (the contract is in relay.h).
//
// The tester's standard output and standard error are the pty, so that its
// texts stay in the order it wrote them. Its standard input is the pty too
// when the operator types on a terminal; when boardlog's own input is a
// pipe or a file it is a pipe, because a pty has no end of input short of
// a hang-up, and the testers stop at the end of their input.
//
// Output processing (LF to CR LF and the like) is switched off on the pty
// and left to the operator's terminal, which keeps its settings: the bytes
// that reach it are the ones the tester alone would have sent it. Its input
// side goes raw while the tester runs, so that every key reaches the
// tester's own line discipline (Ctrl-C becomes the tester's SIGINT there),
// and is put back on every way out. Ctrl-Z stops boardlog and the tester
// together and gives the terminal back; fg brings both back.
#include "relay.h"

#include "../console/console_descriptors.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace boardlog {

namespace {

using Clock = std::chrono::steady_clock;

// Signals that boardlog handles in its main loop; the handlers only pass
// the number on through this pipe.
int signal_pipe[2] = {-1, -1};
const int HANDLED_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,   SIGQUIT,
                               SIGTSTP, SIGCONT, SIGWINCH, SIGCHLD};
// Passed on to the tester, which ends by them and so ends boardlog.
const int FORWARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// boardlog's own faults: the terminal is put back before it dies.
const int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

// After the tester has ended, how long output from a process it left behind
// on the pty may keep boardlog waiting.
const int LEFTOVER_OUTPUT_MS = 500;
const size_t CHUNK = 4096;

// The operator's terminal, while its input is raw.
int operator_fd = -1;
termios operator_settings;
volatile sig_atomic_t terminal_raw = 0;

void restore_terminal() {
    if (terminal_raw) {
        tcsetattr(operator_fd, TCSANOW, &operator_settings);
        terminal_raw = 0;
    }
}

void pass_signal_on(int sig) {
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(sig);
    (void)!write(signal_pipe[1], &number, 1);
    errno = saved;
}

void restore_and_die(int sig) {
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

void reset_signals_for_child() {
    for (int sig : HANDLED_SIGNALS) {
        signal(sig, SIG_DFL);
    }
    for (int sig : FATAL_SIGNALS) {
        signal(sig, SIG_DFL);
    }
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
}

// Keys one by one and untouched; output processing stays the terminal's.
void make_input_raw() {
    if (tcgetattr(operator_fd, &operator_settings) != 0) {
        return;
    }
    termios raw = operator_settings;
    raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminal_raw = 1;
    if (tcsetattr(operator_fd, TCSANOW, &raw) != 0) {
        terminal_raw = 0;
    }
}

void set_flags(int fd, int flags) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | flags);
}

void set_close_on_exec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

bool runnable(const std::string &path) {
    struct stat info = {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// The session of one tester: its pty, its input, its state.
class Session {
  public:
    Session(const std::string &path, const std::vector<std::string> &argv,
            const std::function<void(const char *, size_t)> &on_output)
        : path_(path), argv_(argv), on_output_(on_output) {}

    TesterEnd run();

  private:
    bool open_pty();
    bool start_child(std::string &why);
    void loop();
    void serve(const pollfd (&fds)[4]);
    void read_keys();
    void write_keys();
    void read_output();
    bool show(const char *bytes, size_t count);
    void handle_pending_signals();
    void handle_signal(int sig);
    void suspend();
    void resume();
    void copy_window_size() const;
    void close_key_sink();
    void continue_tester();

    std::string path_;
    std::vector<std::string> argv_;
    const std::function<void(const char *, size_t)> &on_output_;

    bool keys_from_terminal_ = false;
    int size_source_ = -1; // the terminal whose window size the pty follows
    int suspend_key_ = -1; // the operator's Ctrl-Z, when it stops jobs
    int master_ = -1;
    int slave_ = -1;
    int key_pipe_[2] = {-1, -1};
    int key_source_ = STDIN_FILENO;
    int key_sink_ = -1;
    bool close_sink_when_sent_ = false;
    std::string keys_;
    pid_t child_ = -1;
    bool child_running_ = false;
    bool tester_stopped_ = false; // by suspend(), until continued
    bool output_open_ = true;
    TesterEnd end_;
};

bool Session::open_pty() {
    keys_from_terminal_ = isatty(STDIN_FILENO) != 0;
    if (keys_from_terminal_) {
        size_source_ = STDIN_FILENO;
    } else if (isatty(STDOUT_FILENO)) {
        size_source_ = STDOUT_FILENO;
    }
    termios settings = {};
    winsize size = {};
    bool have_settings = size_source_ >= 0 && tcgetattr(size_source_, &settings) == 0;
    bool have_size = size_source_ >= 0 && ioctl(size_source_, TIOCGWINSZ, &size) == 0;
    if (openpty(&master_, &slave_, nullptr, have_settings ? &settings : nullptr,
                have_size ? &size : nullptr) != 0) {
        return false;
    }
    set_close_on_exec(master_);
    set_close_on_exec(slave_);
    termios pty_settings = {};
    if (tcgetattr(slave_, &pty_settings) == 0) {
        pty_settings.c_oflag &= ~OPOST;
        tcsetattr(slave_, TCSANOW, &pty_settings);
    }
    if (keys_from_terminal_ && have_settings && (settings.c_lflag & ISIG) &&
        settings.c_cc[VSUSP] != _POSIX_VDISABLE) {
        suspend_key_ = settings.c_cc[VSUSP];
    }
    return true;
}

bool Session::start_child(std::string &why) {
    int exec_status[2];
    if (pipe2(exec_status, O_CLOEXEC) != 0) {
        why = strerror(errno);
        return false;
    }
    if (!keys_from_terminal_ && pipe2(key_pipe_, O_CLOEXEC) != 0) {
        why = strerror(errno);
        close(exec_status[0]);
        close(exec_status[1]);
        return false;
    }
    std::vector<char *> args;
    for (const std::string &word : argv_) {
        args.push_back(const_cast<char *>(word.c_str()));
    }
    args.push_back(nullptr);

    child_ = fork();
    if (child_ < 0) {
        why = strerror(errno);
        for (int fd : {exec_status[0], exec_status[1], key_pipe_[0], key_pipe_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return false;
    }
    if (child_ == 0) {
        // The pty becomes the tester's controlling terminal, as a login's.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(keys_from_terminal_ ? slave_ : key_pipe_[0], STDIN_FILENO);
        dup2(slave_, STDOUT_FILENO);
        dup2(slave_, STDERR_FILENO);
        reset_signals_for_child();
        execv(path_.c_str(), args.data());
        int error = errno;
        (void)!write(exec_status[1], &error, sizeof error);
        _exit(127);
    }
    child_running_ = true;
    close(exec_status[1]);
    close(slave_);
    slave_ = -1;
    if (!keys_from_terminal_) {
        close(key_pipe_[0]);
        key_sink_ = key_pipe_[1];
    } else {
        key_sink_ = master_;
    }
    int error = 0;
    ssize_t got;
    do {
        got = read(exec_status[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(exec_status[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int ignored;
        waitpid(child_, &ignored, 0);
        child_running_ = false;
        why = strerror(error);
        return false;
    }
    return true;
}

TesterEnd Session::run() {
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        end_.why_not_started = std::string("cannot watch for signals: ") + strerror(errno);
        return end_;
    }
    if (!open_pty()) {
        end_.why_not_started =
            std::string("no pseudo-terminal for the tester (is /dev/pts mounted?): ") +
            strerror(errno);
        return end_;
    }
    signal(SIGPIPE, SIG_IGN);
    for (int sig : HANDLED_SIGNALS) {
        set_handler(sig, pass_signal_on);
    }
    std::string why;
    if (!start_child(why)) {
        end_.why_not_started = "cannot start " + path_ + ": " + why;
        return end_;
    }
    end_.started = true;
    if (keys_from_terminal_) {
        operator_fd = STDIN_FILENO;
        for (int sig : FATAL_SIGNALS) {
            set_handler(sig, restore_and_die);
        }
        atexit(restore_terminal);
        make_input_raw();
    }
    set_flags(master_, O_NONBLOCK);
    if (key_sink_ != master_) {
        set_flags(key_sink_, O_NONBLOCK);
    }
    loop();
    restore_terminal();
    close(master_);
    close_key_sink();
    return end_;
}

void Session::loop() {
    Clock::time_point quiet_since = Clock::now();
    while (output_open_ && (child_running_ || Clock::now() - quiet_since <
                                                  std::chrono::milliseconds(LEFTOVER_OUTPUT_MS))) {
        pollfd fds[4] = {
            {signal_pipe[0], POLLIN, 0},
            {master_, POLLIN, 0},
            {keys_.empty() ? key_source_ : -1, POLLIN, 0},
            {keys_.empty() ? -1 : key_sink_, POLLOUT, 0},
        };
        int timeout = child_running_ ? -1 : LEFTOVER_OUTPUT_MS;
        if (poll(fds, 4, timeout) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents) {
            quiet_since = Clock::now();
        }
        serve(fds);
    }
    if (child_running_) {
        int status;
        waitpid(child_, &status, 0);
        end_.by_signal = WIFSIGNALED(status);
        end_.status = end_.by_signal ? WTERMSIG(status) : WEXITSTATUS(status);
    }
}

void Session::serve(const pollfd (&fds)[4]) {
    if (fds[0].revents) {
        handle_pending_signals();
    }
    if (fds[1].revents) {
        read_output();
    }
    if (fds[2].revents) {
        read_keys();
    }
    if (fds[3].revents) {
        write_keys();
    }
}

void Session::handle_pending_signals() {
    unsigned char sig;
    while (read(signal_pipe[0], &sig, 1) == 1) {
        handle_signal(sig);
    }
}

// Every byte to the operator's screen. A non-blocking standard output (its
// flags are shared with whoever else has it) is waited for, with signals
// still served meanwhile; only a screen that has gone away ends it.
bool Session::show(const char *bytes, size_t count) {
    while (count > 0) {
        ssize_t put = write(STDOUT_FILENO, bytes, count);
        if (put > 0) {
            bytes += put;
            count -= static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
        pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {signal_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return false;
        }
        if (fds[1].revents) {
            handle_pending_signals();
        }
    }
    return true;
}

void Session::read_output() {
    char buffer[CHUNK];
    for (;;) {
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got > 0) {
            // A display that has gone away must not stop the run.
            (void)show(buffer, static_cast<size_t>(got));
            on_output_(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || errno != EAGAIN) {
            // EIO: every descriptor of the pty's other side is closed.
            output_open_ = false;
        }
        return;
    }
}

void Session::read_keys() {
    char buffer[CHUNK];
    ssize_t got = read(key_source_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
        return;
    }
    if (got <= 0) {
        key_source_ = -1;
        if (keys_from_terminal_) {
            // The operator's terminal has hung up: so would the tester's.
            if (child_running_) {
                kill(-child_, SIGHUP);
            }
        } else {
            close_sink_when_sent_ = true;
            if (keys_.empty()) {
                close_key_sink();
            }
        }
        return;
    }
    bool stop = false;
    for (ssize_t i = 0; i < got; i++) {
        if (static_cast<unsigned char>(buffer[i]) == suspend_key_) {
            stop = true;
        } else {
            keys_ += buffer[i];
        }
    }
    if (stop) {
        suspend();
    }
}

void Session::write_keys() {
    ssize_t put = write(key_sink_, keys_.data(), keys_.size());
    if (put > 0) {
        keys_.erase(0, static_cast<size_t>(put));
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        keys_.clear(); // the tester has gone; its keys with it
    }
    if (keys_.empty() && close_sink_when_sent_) {
        close_key_sink();
    }
}

void Session::close_key_sink() {
    if (key_sink_ >= 0 && key_sink_ != master_) {
        close(key_sink_);
    }
    key_sink_ = -1;
}

void Session::handle_signal(int sig) {
    if (sig == SIGCHLD) {
        int status;
        if (child_running_ && waitpid(child_, &status, WNOHANG) == child_) {
            child_running_ = false;
            end_.by_signal = WIFSIGNALED(status);
            end_.status = end_.by_signal ? WTERMSIG(status) : WEXITSTATUS(status);
        }
    } else if (sig == SIGWINCH) {
        copy_window_size();
    } else if (sig == SIGTSTP) {
        suspend();
    } else if (sig == SIGCONT) {
        resume();
    } else if (child_running_) {
        kill(-child_, sig);
        // A stopped tester takes the signal only once continued.
        if (tester_stopped_) {
            continue_tester();
        }
    }
}

void Session::continue_tester() {
    tester_stopped_ = false;
    kill(-child_, SIGCONT);
}

void Session::copy_window_size() const {
    winsize size = {};
    if (size_source_ >= 0 && ioctl(size_source_, TIOCGWINSZ, &size) == 0) {
        ioctl(master_, TIOCSWINSZ, &size);
    }
}

// The terminal goes back to the shell with both processes stopped; the
// tester cannot stop itself: it is alone in its session.
void Session::suspend() {
    restore_terminal();
    if (child_running_) {
        tester_stopped_ = true;
        kill(-child_, SIGSTOP);
    }
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    // Here once continued (raise returns; the analyser takes it for exit).
    // cppcheck-suppress unreachableCode
    set_handler(SIGTSTP, pass_signal_on);
    resume();
}

// Back in the foreground: raw keys again and the tester running. Continued
// in the background, both stay as they are until fg. A terminal that has
// gone (hung up, or no longer this session's) has no foreground to wait
// for: the tester runs on, to meet its end.
void Session::resume() {
    if (keys_from_terminal_) {
        const pid_t foreground = tcgetpgrp(STDIN_FILENO);
        if (foreground >= 0 && foreground != getpgrp()) {
            return;
        }
        if (foreground >= 0 && !terminal_raw) {
            make_input_raw();
        }
    }
    copy_window_size();
    if (child_running_) {
        continue_tester();
    }
}

} // namespace

void fill_closed_standard_streams() {
    console_fill_closed_standard_descriptors();
}

std::string locate_program(const std::string &name, std::string &why) {
    if (name.find('/') != std::string::npos) {
        struct stat info = {};
        if (stat(name.c_str(), &info) != 0) {
            why = strerror(errno);
        } else if (S_ISDIR(info.st_mode)) {
            why = "it is a folder";
        } else if (!runnable(name)) {
            why = "it is not an executable file";
        } else {
            return name;
        }
        return "";
    }
    const char *path = getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = folders.find(':', start);
        std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (runnable(candidate)) {
            return candidate;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    why = "no such program on the PATH";
    return "";
}

TesterEnd run_tester(const std::string &path, const std::vector<std::string> &argv,
                     const std::function<void(const char *, size_t)> &on_output) {
    Session session(path, argv, on_output);
    return session.run();
}

void end_as(const TesterEnd &end) {
    if (end.by_signal) {
        // Die as the tester did, but leave no core of boardlog's own behind.
        rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(end.status, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, end.status);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(end.status);
        // Only if the signal did not end the process after all.
        // cppcheck-suppress unreachableCode
        _exit(128 + end.status);
    }
    exit(end.status);
}

} // namespace boardlog
