// POSIX console: keys from standard input, pauses on the monotonic clock.
//
// On a terminal the program behaves as a job of the operator's shell:
// Ctrl-Z gives the operator's settings back before the program stops, and
// the key mode returns when the shell brings the job back to the
// foreground. A job continued in the background stops again (as one that
// writes to the terminal's settings does) and stays stopped until it is
// brought to the foreground, since it can do nothing there without keys.
#include "console.h"

#include "console_descriptors.h"
#include "console_keys.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

namespace {

// How long the rest of an escape sequence may lag behind its ESC. A
// terminal sends the whole sequence at once, but ssh, a serial console or a
// terminal multiplexer can split it by tens of milliseconds; terminal
// libraries wait about this long too. A lone Esc costs this much delay.
const int ESCAPE_SEQUENCE_GAP_MS = 100;

// A key that arrives as an escape sequence is one key that is not Esc, the
// code the testers take for every key without a character.
const int EXTENDED_KEY = TESTER_EXTENDED_KEY;

const int NO_BYTE = -1;

enum InputKind { INPUT_UNKNOWN, INPUT_TERMINAL, INPUT_STREAM };

InputKind input_kind = INPUT_UNKNOWN;
termios operator_settings;
termios key_settings;
// The terminal holds the key mode now and must be given back.
volatile sig_atomic_t terminal_changed = 0;
// The terminal was prepared: it is to be in the key mode whenever the
// program has it in the foreground.
volatile sig_atomic_t key_mode_wanted = 0;
ConsoleSignalHook volatile signal_hook = nullptr;
bool terminating_handlers_installed = false;
// Bytes read while looking behind an ESC that began no sequence: the next
// keys, oldest first.
enum { PENDING_SIZE = 4 };
int pending_bytes[PENDING_SIZE];
int pending_count = 0;

const int TERMINATING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Every signal the console handles is held off while any of its handlers
// runs, so that each sees the terminal flags as a whole.
void block_handled_signals(sigset_t *set) {
    sigemptyset(set);
    for (int sig : TERMINATING_SIGNALS) {
        sigaddset(set, sig);
    }
    sigaddset(set, SIGTSTP);
    sigaddset(set, SIGCONT);
}

// True when the program may set the terminal: its process group is the
// terminal's foreground one, or the terminal is not its controlling terminal
// (then there is no job control to respect).
bool owns_terminal() {
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

// Async-signal-safe. A terminal that another job has in the foreground is
// left alone: its settings are that job's (the shell's) now.
void give_terminal_back() {
    if (terminal_changed && owns_terminal()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &operator_settings);
    }
    terminal_changed = 0;
}

// The key mode is no longer wanted from here on, so that a SIGCONT between
// here and the process's end (or a Ctrl-Z and fg) cannot take the terminal
// again; the signals are held off while both flags and the terminal change.
void restore_terminal_at_exit() {
    sigset_t handled;
    sigset_t before;
    block_handled_signals(&handled);
    sigprocmask(SIG_BLOCK, &handled, &before);
    key_mode_wanted = 0;
    give_terminal_back();
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Async-signal-safe. A shell's kill sends SIGTERM and then SIGCONT to a
// stopped job; the handlers hold SIGTERM off, so it is pending here.
bool terminating_signal_pending() {
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    for (int sig : TERMINATING_SIGNALS) {
        if (sigismember(&pending, sig) == 1) {
            return true;
        }
    }
    return false;
}

// Async-signal-safe: the key mode again, in the foreground; in the
// background the job stops as the terminal would stop it for setting the
// terminal: the whole process group, a tee behind the program included, so
// that the shell shows the job stopped and fg continues all of it. It comes
// back here when the shell continues it. A job that is to end does not stop
// again: its terminating signal is taken as soon as the handler returns.
void take_terminal_again() {
    if (!key_mode_wanted || terminal_changed) {
        return;
    }
    if (owns_terminal()) {
        terminal_changed = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &key_settings);
    } else if (!terminating_signal_pending()) {
        kill(0, SIGTTOU);
    }
}

// Async-signal-safe: the link's hook, the operator's settings, then death by
// the same signal so that the shell sees how the program ended.
void end_by_signal(int sig) {
    ConsoleSignalHook hook = signal_hook;
    if (hook != nullptr) {
        hook();
    }
    give_terminal_back();
    signal(sig, SIG_DFL);
    sigset_t this_one;
    sigemptyset(&this_one);
    sigaddset(&this_one, sig);
    sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
    raise(sig);
}

void install(int sig, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    block_handled_signals(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

// Ctrl-Z (or a stop sent by the shell): the operator's settings back, then
// the stop itself with its default action, so that the shell sees a stopped
// job. Continued, the SIGCONT handler takes the terminal again; where no
// stop came (a process group without a shell to continue it), this does.
void stop_for_shell(int) {
    int saved_errno = errno;
    give_terminal_back();
    signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    // Here again once the job is continued.
    // cppcheck-suppress unreachableCode
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    install(SIGTSTP, stop_for_shell);
    take_terminal_again();
    errno = saved_errno;
}

void continued(int) {
    int saved_errno = errno;
    take_terminal_again();
    errno = saved_errno;
}

// Only where the signal still has its default action: one that the
// program's parent chose to ignore (nohup, a background job of a script)
// stays ignored.
void install_if_default(int sig, void (*handler)(int)) {
    struct sigaction current = {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        install(sig, handler);
    }
}

void install_terminating_handlers() {
    if (terminating_handlers_installed) {
        return;
    }
    terminating_handlers_installed = true;
    for (int sig : TERMINATING_SIGNALS) {
        install_if_default(sig, end_by_signal);
    }
}

void prepare_terminal() {
    if (tcgetattr(STDIN_FILENO, &operator_settings) != 0) {
        return;
    }
    key_settings = operator_settings;
    // Keys one at a time and unechoed; ISIG stays so that Ctrl-C and Ctrl-Z
    // still work.
    key_settings.c_lflag &= ~(ICANON | ECHO | ECHONL);
    key_settings.c_cc[VMIN] = 1;
    key_settings.c_cc[VTIME] = 0;

    atexit(restore_terminal_at_exit);
    install_terminating_handlers();
    install_if_default(SIGTSTP, stop_for_shell);
    install_if_default(SIGCONT, continued);

    // Held off while the flags and the terminal change together. Started in
    // the background, the terminal stops the program here until it is
    // brought to the foreground.
    sigset_t handled;
    sigset_t before;
    block_handled_signals(&handled);
    sigprocmask(SIG_BLOCK, &handled, &before);
    key_mode_wanted = 1;
    terminal_changed = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &key_settings) != 0) {
        key_mode_wanted = 0;
        terminal_changed = 0;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void prepare_input() {
    if (input_kind != INPUT_UNKNOWN) {
        return;
    }
    if (isatty(STDIN_FILENO)) {
        input_kind = INPUT_TERMINAL;
        prepare_terminal();
    } else {
        input_kind = INPUT_STREAM;
    }
}

// Waits up to timeout_ms for input; the end of input and a closed descriptor
// count as ready, since the next read reports them at once.
int input_ready(int timeout_ms) {
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    int ready;
    do {
        ready = poll(&input, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// One byte of input, or NO_BYTE at the end of input or on an error.
int read_byte() {
    unsigned char byte;
    ssize_t got;
    do {
        got = read(STDIN_FILENO, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? byte : NO_BYTE;
}

// Keeps a byte (not NO_BYTE) for the next read.
void push_pending(int byte) {
    if (byte != NO_BYTE && pending_count < PENDING_SIZE) {
        pending_bytes[pending_count++] = byte;
    }
}

int next_byte() {
    if (pending_count > 0) {
        int byte = pending_bytes[0];
        pending_count--;
        for (int i = 0; i < pending_count; i++) {
            pending_bytes[i] = pending_bytes[i + 1];
        }
        return byte;
    }
    return read_byte();
}

// A byte that ends a key's sequence: a CSI or SS3 final byte, or the '$'
// with which rxvt ends a shifted editing or function key (its '^' and '@'
// for Ctrl and Ctrl-Shift are final bytes already). Keyboards send no
// intermediate bytes, so '$' is never one here.
bool ends_sequence(int byte) {
    return (byte >= 0x40 && byte <= 0x7E) || byte == '$';
}

// Longer than any key's sequence (CSI 27;5;13~ and the like); a stream of
// parameter bytes beyond it is no key.
const int LONGEST_SEQUENCE = 32;

// The next byte when one comes within the gap, else NO_BYTE.
int byte_within_gap() {
    if (pending_count > 0) {
        return next_byte();
    }
    return input_ready(ESCAPE_SEQUENCE_GAP_MS) ? read_byte() : NO_BYTE;
}

// The rest of a key's sequence after its ESC [ or ESC O: parameters, then
// one final byte; on the Linux console F1-F5 are ESC [ [ and a letter. A
// control byte (a next ESC, say) ends it and is the next key.
void swallow_sequence_rest(int introducer) {
    int byte = byte_within_gap();
    if (introducer == '[' && byte == '[') {
        byte_within_gap();
        return;
    }
    for (int taken = 1; byte != NO_BYTE && taken <= LONGEST_SEQUENCE; taken++) {
        if (byte < 0x20 || byte > 0x7E) {
            push_pending(byte);
            return;
        }
        if (ends_sequence(byte)) {
            return;
        }
        byte = byte_within_gap();
    }
}

bool introduces_sequence(int byte) {
    return byte == '[' || byte == 'O';
}

// After an ESC from a terminal: a lone Esc, or the start of a key's escape
// sequence (CSI and SS3 forms, and rxvt's Meta keys: one more ESC in
// front), which is swallowed whole as one key. Any other byte close behind
// the ESC is a key of its own, kept for the next read (Esc pressed twice is
// two Escs).
int key_after_escape() {
    int introducer = byte_within_gap();
    if (introduces_sequence(introducer)) {
        swallow_sequence_rest(introducer);
        return EXTENDED_KEY;
    }
    if (introducer == CONSOLE_KEY_ESC) {
        int next = byte_within_gap();
        if (introduces_sequence(next)) {
            swallow_sequence_rest(next);
            return EXTENDED_KEY;
        }
        push_pending(introducer);
        push_pending(next);
        return CONSOLE_KEY_ESC;
    }
    push_pending(introducer);
    return CONSOLE_KEY_ESC;
}

} // namespace

void console_start(void) {
    // Before the serial port is opened: it must not take a standard
    // descriptor's number.
    console_fill_closed_standard_descriptors();
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    install_terminating_handlers();
#ifdef __linux__
    // The kernel may let a timer run up to 50 us late to batch wake-ups; at
    // one 1 ms pause per exchange and per traffic pass that is 5 % of the
    // pace. Every pause and read time-out of the process is meant as set.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

void console_set_signal_hook(ConsoleSignalHook hook) {
    signal_hook = hook;
}

int console_key_waiting(void) {
    prepare_input();
    return pending_count > 0 || input_ready(0);
}

int console_read_key(void) {
    prepare_input();
    int key = next_byte();
    if (key == NO_BYTE) {
        return CONSOLE_KEY_ESC;
    }
    if (key == CONSOLE_KEY_ESC && input_kind == INPUT_TERMINAL) {
        return key_after_escape();
    }
    return key;
}

void console_pause_ms(int ms) {
#if defined(__APPLE__)
    timespec rest = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
#else
    // An absolute deadline, so that a signal cannot stretch the pause.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
#endif
}

// The pause, then a sleep in poll until a key (or the end of input) is
// there, rather than waking every millisecond to look: a prompt may wait for
// hours, and the key is read the moment it comes.
int wait_key(void) {
    console_pause_ms(1);
    prepare_input();
    if (pending_count == 0) {
        input_ready(-1);
    }
    return console_read_key();
}
