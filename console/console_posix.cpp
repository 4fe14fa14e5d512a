// POSIX console: keys from standard input, pauses on the monotonic clock.
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

namespace {

// How long the rest of an escape sequence may lag behind its ESC: a terminal
// sends the whole sequence at once, a person cannot type two keys this fast.
const int ESCAPE_SEQUENCE_GAP_MS = 20;

// A key that arrives as an escape sequence, reported as one key that is not
// Esc (the code a Windows console gives before an extended key).
const int EXTENDED_KEY = 0xE0;

enum InputKind { INPUT_UNKNOWN, INPUT_TERMINAL, INPUT_STREAM };

InputKind input_kind = INPUT_UNKNOWN;
termios operator_settings;
volatile sig_atomic_t terminal_changed = 0;
ConsoleSignalHook volatile signal_hook = nullptr;

void restore_terminal() {
    if (terminal_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &operator_settings);
        terminal_changed = 0;
    }
}

// Async-signal-safe: put the operator's settings back, then die by the same
// signal so that the shell sees how the program ended.
void restore_and_die(int sig) {
    ConsoleSignalHook hook = signal_hook;
    if (hook != nullptr) {
        hook();
    }
    if (terminal_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &operator_settings);
        terminal_changed = 0;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void prepare_terminal() {
    if (tcgetattr(STDIN_FILENO, &operator_settings) != 0) {
        return;
    }
    termios keys = operator_settings;
    // Keys one at a time and unechoed; ISIG stays so that Ctrl-C still works.
    keys.c_lflag &= ~(ICANON | ECHO | ECHONL);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;

    atexit(restore_terminal);
    struct sigaction action = {};
    action.sa_handler = restore_and_die;
    sigemptyset(&action.sa_mask);
    const int deadly[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int sig : deadly) {
        sigaddset(&action.sa_mask, sig);
    }
    for (int sig : deadly) {
        sigaction(sig, &action, nullptr);
    }
    terminal_changed = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) {
        terminal_changed = 0;
    }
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

// One byte of input, or -1 at the end of input or on an error.
int read_byte() {
    unsigned char byte;
    ssize_t got;
    do {
        got = read(STDIN_FILENO, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? byte : -1;
}

// After an ESC that has more bytes right behind it: swallow the rest of the
// sequence (CSI and SS3 forms), so that it is one key.
void discard_escape_sequence() {
    int introducer = read_byte();
    if (introducer == '[') {
        for (;;) {
            if (!input_ready(ESCAPE_SEQUENCE_GAP_MS)) {
                return;
            }
            int byte = read_byte();
            if (byte < 0 || (byte >= 0x40 && byte <= 0x7E)) {
                return;
            }
        }
    }
    if (introducer == 'O' && input_ready(ESCAPE_SEQUENCE_GAP_MS)) {
        read_byte();
    }
}

} // namespace

void console_start(void) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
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
    return input_ready(0);
}

int console_read_key(void) {
    prepare_input();
    int key = read_byte();
    if (key < 0) {
        return CONSOLE_KEY_ESC;
    }
    if (key == CONSOLE_KEY_ESC && input_kind == INPUT_TERMINAL &&
        input_ready(ESCAPE_SEQUENCE_GAP_MS)) {
        discard_escape_sequence();
        return EXTENDED_KEY;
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
    input_ready(-1);
    return console_read_key();
}
