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

#include <algorithm>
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
// What the relay itself runs by; handled even where they came ignored.
const int NOTICES[] = {SIGCHLD, SIGCONT, SIGWINCH};
// boardlog's own faults: the terminal is put back before it dies.
const int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

// After the tester has ended, how long output from a process it left behind
// on the pty may keep boardlog waiting, in all.
const int LEFTOVER_OUTPUT_MS = 500;
// From fork to exec the child does a few system calls; one that has not
// reached exec by then never will.
const int EXEC_WAIT_MS = 30000;
// How long a child that never became the tester takes to go once killed.
const int REAP_WAIT_MS = 2000;
const size_t CHUNK = 4096;
// How often the station's keys look whether the tester has left line mode.
const int HOOK_KEYS_LOOK_MS = 5;
const int CHUNKS_AT_A_TIME = 16;
// Once boardlog is told to end and the tester has, how long a screen that
// takes nothing may still hold it.
const int SCREEN_AFTER_END_MS = 2000;

// The signals that boardlog was started with ignored (nohup, trap '' HUP,
// a background job of a shell without job control). They stay ignored for
// boardlog and for the tester, which inherits them across exec as it would
// bare. Read before main() runs: the log sets SIGXFSZ aside before the relay
// starts.
struct InheritedSignals {
    sigset_t ignored;
    InheritedSignals() noexcept {
        sigemptyset(&ignored);
        for (int sig = 1; sig < NSIG; sig++) {
            struct sigaction action = {};
            if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
                sigaddset(&ignored, sig);
            }
        }
    }
    bool ignored_at_start(int sig) const {
        return sigismember(&ignored, sig) == 1;
    }
};
const InheritedSignals inherited;

bool is_forwarded(int sig) {
    for (int forwarded : FORWARDED_SIGNALS) {
        if (sig == forwarded) {
            return true;
        }
    }
    return false;
}

bool is_notice(int sig) {
    for (int notice : NOTICES) {
        if (sig == notice) {
            return true;
        }
    }
    return false;
}

// Milliseconds left until deadline for poll(), rounded up; 0 once past.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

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
    if (inherited.ignored_at_start(sig) && !is_notice(sig)) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

// The tester starts with the dispositions boardlog was started with.
void reset_signals_for_child() {
    auto inherit = [](int sig) {
        signal(sig, inherited.ignored_at_start(sig) ? SIG_IGN : SIG_DFL);
    };
    for (int sig : HANDLED_SIGNALS) {
        inherit(sig);
    }
    for (int sig : FATAL_SIGNALS) {
        inherit(sig);
    }
    inherit(SIGPIPE);
    inherit(SIGXFSZ);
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
            const std::function<void(const char *, size_t)> &on_output, const KeyHook *hook)
        : path_(path), argv_(argv), on_output_(on_output), hook_(hook) {}

    TesterEnd run();

  private:
    bool open_pty();
    bool start_child(std::string &why);
    bool await_exec(int exec_status, std::string &why);
    void reap_child();
    void loop();
    void serve(const pollfd (&fds)[5]);
    int hook_wait_ms(int timeout);
    int pause_wait_ms(int timeout);
    void take_hook_keys();
    void read_keys();
    void write_keys();
    void read_output();
    bool show(const char *bytes, size_t count);
    bool wait_for_screen();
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
    const KeyHook *hook_;
    std::string hook_keys_;  // given by the hook, until the tester reads keys one by one
    bool pause_due_ = false; // output came since the hook last heard of a pause
    Clock::time_point last_output_at_;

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
    std::string early_signals_; // came while the tester was starting
    bool told_to_end_ = false;  // a signal for boardlog went on to the tester
    Clock::time_point tester_ended_at_;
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
    // With SIGTSTP ignored the key goes on, to a tester that ignores it too.
    if (keys_from_terminal_ && have_settings && (settings.c_lflag & ISIG) &&
        settings.c_cc[VSUSP] != _POSIX_VDISABLE && !inherited.ignored_at_start(SIGTSTP)) {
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
    const bool started = await_exec(exec_status[0], why);
    close(exec_status[0]);
    if (!started) {
        kill(child_, SIGKILL); // it never became the tester: nothing of it is to be kept
        reap_child();
    }
    return started;
}

// The child's errno when its exec failed, or the end of the pipe at exec.
// A terminating signal ends the wait (and boardlog, by that signal); other
// signals are kept for the relay.
bool Session::await_exec(int exec_status, std::string &why) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(EXEC_WAIT_MS);
    for (;;) {
        pollfd fds[2] = {{exec_status, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
        const int timeout = ms_until(deadline);
        if (timeout == 0) {
            why = "it did not get as far as running within " + std::to_string(EXEC_WAIT_MS / 1000) +
                  " s";
            return false;
        }
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            why = strerror(errno);
            return false;
        }
        unsigned char sig;
        while (fds[1].revents && read(signal_pipe[0], &sig, 1) == 1) {
            if (is_forwarded(sig)) {
                end_.by_signal = true;
                end_.status = sig;
                why = std::string("ended by ") + strsignal(sig) + " while it was starting";
                return false;
            }
            early_signals_ += static_cast<char>(sig);
        }
        if (fds[0].revents == 0) {
            continue;
        }
        int error = 0;
        const ssize_t got = read(exec_status, &error, sizeof error);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == static_cast<ssize_t>(sizeof error)) {
            why = strerror(error);
            return false;
        }
        return true;
    }
}

// The child that never became the tester, once it is dead or after a
// while: one held in the kernel is left to go in its own time.
void Session::reap_child() {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(REAP_WAIT_MS);
    int status;
    while (waitpid(child_, &status, WNOHANG) == 0 && ms_until(deadline) > 0) {
        poll(nullptr, 0, 10);
    }
    child_running_ = false;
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
    for (char sig : early_signals_) {
        handle_signal(static_cast<unsigned char>(sig));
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

// Until the tester has ended and its output is read. A process it left
// behind on the pty may add output for LEFTOVER_OUTPUT_MS from the tester's
// end, however much it prints.
void Session::loop() {
    bool deadline_set = false;
    Clock::time_point leftovers_until;
    for (;;) {
        if (!child_running_ && !deadline_set) {
            leftovers_until = Clock::now() + std::chrono::milliseconds(LEFTOVER_OUTPUT_MS);
            deadline_set = true;
        }
        const int timeout = child_running_ ? -1 : ms_until(leftovers_until);
        if (!child_running_ && (!output_open_ || timeout == 0)) {
            break;
        }
        pollfd fds[5] = {
            {signal_pipe[0], POLLIN, 0},
            {output_open_ ? master_ : -1, POLLIN, 0},
            {keys_.empty() ? key_source_ : -1, POLLIN, 0},
            {keys_.empty() ? -1 : key_sink_, POLLOUT, 0},
            {hook_ != nullptr && hook_->on_ready && child_running_ ? hook_->fd : -1, POLLIN, 0},
        };
        if (poll(fds, 5, hook_wait_ms(pause_wait_ms(timeout))) < 0 && errno != EINTR) {
            break;
        }
        serve(fds);
        take_hook_keys();
    }
    if (child_running_) {
        int status;
        waitpid(child_, &status, 0);
        end_.by_signal = WIFSIGNALED(status);
        end_.status = end_.by_signal ? WTERMSIG(status) : WEXITSTATUS(status);
    }
}

// The sooner of timeout and the hook's next look; while the hook's keys
// wait for the tester to leave line mode, a short look, since the kernel
// says nothing when it does.
int Session::hook_wait_ms(int timeout) {
    if (hook_ == nullptr || !hook_->take_keys || !child_running_) {
        return timeout;
    }
    int look = hook_keys_.empty() ? hook_->look_again_ms() : HOOK_KEYS_LOOK_MS;
    return look < 0 ? timeout : timeout < 0 ? look : std::min(look, timeout);
}

// The sooner of timeout and the end of the output's pause; once the pause
// is over, the hook hears of it.
int Session::pause_wait_ms(int timeout) {
    if (!pause_due_) {
        return timeout;
    }
    const int left = ms_until(last_output_at_ + std::chrono::milliseconds(OUTPUT_PAUSE_MS));
    if (left > 0) {
        return timeout < 0 ? left : std::min(timeout, left);
    }
    pause_due_ = false;
    hook_->on_output_pause();
    return timeout;
}

void Session::take_hook_keys() {
    if (hook_ == nullptr || !hook_->take_keys || !child_running_) {
        return;
    }
    hook_keys_ += hook_->take_keys();
    termios settings = {};
    // Before the tester has its terminal out of line mode a key would be
    // echoed on the operator's screen and held for a line end.
    const bool line_mode = key_sink_ == master_ && tcgetattr(master_, &settings) == 0 &&
                           (settings.c_lflag & (ICANON | ECHO)) != 0;
    if (!hook_keys_.empty() && !line_mode) {
        keys_ += hook_keys_;
        hook_keys_.clear();
    }
}

void Session::serve(const pollfd (&fds)[5]) {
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
    if (fds[4].revents && hook_ != nullptr) {
        hook_->on_ready();
    }
}

void Session::handle_pending_signals() {
    unsigned char sig;
    while (read(signal_pipe[0], &sig, 1) == 1) {
        handle_signal(sig);
    }
}

// Every byte to the operator's screen, with signals still served while it
// waits; only a screen that has gone away ends it, or, once boardlog has
// been told to end and the tester has, one that has taken nothing for a
// while. Standard output's flags are shared with whoever else has it, so a
// blocking one stays blocking: each write waits until the screen takes
// something, and so never sits in the kernel with nothing written, where a
// signal would only restart it (a write that has written some returns at a
// signal).
bool Session::show(const char *bytes, size_t count) {
    while (count > 0) {
        if (!wait_for_screen()) {
            return false;
        }
        ssize_t put = write(STDOUT_FILENO, bytes, count);
        if (put > 0) {
            bytes += put;
            count -= static_cast<size_t>(put);
            continue;
        }
        if (put == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
    }
    return true;
}

bool Session::wait_for_screen() {
    for (;;) {
        int timeout = -1;
        if (told_to_end_ && !child_running_) {
            timeout = ms_until(tester_ended_at_ + std::chrono::milliseconds(SCREEN_AFTER_END_MS));
            if (timeout == 0) {
                return false;
            }
        }
        pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {signal_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            return false;
        }
        if (fds[1].revents) {
            handle_pending_signals();
        }
        if (fds[0].revents) {
            return true; // writable, or a state that the write will tell
        }
    }
}

// A few chunks at a time, so that output without a pause still leaves the
// loop its deadlines and signals.
void Session::read_output() {
    char buffer[CHUNK];
    for (int chunk = 0; chunk < CHUNKS_AT_A_TIME; chunk++) {
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got > 0) {
            // A display that has gone away must not stop the run.
            (void)show(buffer, static_cast<size_t>(got));
            on_output_(buffer, static_cast<size_t>(got));
            pause_due_ = hook_ != nullptr && hook_->on_output_pause;
            last_output_at_ = Clock::now();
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
    // A standard input that is non-blocking (its flags are shared with
    // whoever else has it) may have nothing after all: only its end ends it.
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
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
    std::string typed;
    for (ssize_t i = 0; i < got; i++) {
        if (static_cast<unsigned char>(buffer[i]) == suspend_key_) {
            stop = true;
        } else {
            typed += buffer[i];
        }
    }
    if (hook_ != nullptr && hook_->on_keys) {
        typed = hook_->on_keys(typed.data(), typed.size());
    }
    // Keys that boardlog kept for itself (a serial) are not the operator's
    // answer to the tester.
    if (hook_ != nullptr && hook_->on_typed && !typed.empty()) {
        hook_->on_typed();
    }
    keys_ += typed;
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
            tester_ended_at_ = Clock::now();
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
        told_to_end_ = true;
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
                     const std::function<void(const char *, size_t)> &on_output,
                     const KeyHook *hook) {
    Session session(path, argv, on_output, hook);
    return session.run();
}

bool keys_are_typed() {
    return isatty(STDIN_FILENO) != 0;
}

bool standard_error_joins_output() {
    if (isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) {
        return true;
    }
    struct stat output = {};
    struct stat errors = {};
    return fstat(STDOUT_FILENO, &output) == 0 && fstat(STDERR_FILENO, &errors) == 0 &&
           output.st_dev == errors.st_dev && output.st_ino == errors.st_ino;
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
