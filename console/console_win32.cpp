// Windows console: keys from the console's input queue (a character through
// the C runtime's _getch) when standard input is a console, through a
// reader thread when it is a pipe or a file; pauses with Sleep.
//
// On a pipe or a file there is no console input queue to look at: there a
// single thread does blocking reads of standard input and hands each byte
// over through a small queue; the end of input (or a failed read, a broken
// pipe) then reads as Esc from then on, so that a scripted run always ends.
// That Esc waits for the thread to have ended: the program exits on it, and
// under Wine a thread still ending as its process exits can get the process
// killed instead of exited with its status.
//
// A prompt sleeps until input is there: on the console input handle, or on
// the queue's condition variable. The console handle stays signalled while
// any input event is queued, so the events that make no key (key releases,
// focus, mouse, menu and window-size events, and the keys that the testers'
// key table passes over) are read away from the front of the queue before
// each wait and each key test; a key is never touched before it is read, so
// none is lost or reordered. A key with a character is the runtime's
// _getch's to read: it blocks with the console's processed input off, so
// calling it only for a key that is there keeps Ctrl-C a signal.
#include "console.h"

#include "console_keys.h"

#include <windows.h>

#include <conio.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Sleep(1) is about 1 ms only at this timer resolution; at the default tick
// of 15.6 ms every key poll and every traffic pass would take that long.
const UINT TIMER_RESOLUTION_MS = 1;

// More than an operator or a script ever types ahead.
const int KEY_QUEUE_SIZE = 64;

enum InputKind { INPUT_UNKNOWN, INPUT_CONSOLE, INPUT_STREAM, INPUT_STREAM_UNTHREADED };

InputKind input_kind = INPUT_UNKNOWN;
// Read by the console control handler, which runs in a thread of its own.
ConsoleSignalHook volatile signal_hook = nullptr;
HANDLE input_handle = INVALID_HANDLE_VALUE;
HANDLE reader_thread = NULL;

// Shared between the reader thread and the program's thread.
CRITICAL_SECTION queue_lock;
CONDITION_VARIABLE queue_changed;
unsigned char key_queue[KEY_QUEUE_SIZE];
int queue_first = 0;
int queue_count = 0;
bool input_ended = false;

void end_timer_resolution() {
    timeEndPeriod(TIMER_RESOLUTION_MS);
}

// One byte of standard input, or -1 at its end or on a failed read.
int read_input_byte() {
    unsigned char byte = 0;
    DWORD got = 0;
    if (ReadFile(input_handle, &byte, 1, &got, NULL) == 0 || got == 0) {
        return -1;
    }
    return byte;
}

DWORD WINAPI read_input(LPVOID) {
    for (;;) {
        int byte = read_input_byte();
        EnterCriticalSection(&queue_lock);
        if (byte < 0) {
            input_ended = true;
            WakeAllConditionVariable(&queue_changed);
            LeaveCriticalSection(&queue_lock);
            return 0;
        }
        while (queue_count == KEY_QUEUE_SIZE) {
            SleepConditionVariableCS(&queue_changed, &queue_lock, INFINITE);
        }
        key_queue[(queue_first + queue_count) % KEY_QUEUE_SIZE] = (unsigned char)byte;
        queue_count++;
        WakeAllConditionVariable(&queue_changed);
        LeaveCriticalSection(&queue_lock);
    }
}

void start_reader() {
    InitializeCriticalSection(&queue_lock);
    InitializeConditionVariable(&queue_changed);
    HANDLE reader = CreateThread(NULL, 0, read_input, NULL, 0, NULL);
    if (reader == NULL) {
        // Without the thread each key test says yes and the read blocks:
        // prompts still work, the traffic loop makes one pass per key.
        input_kind = INPUT_STREAM_UNTHREADED;
        return;
    }
    reader_thread = reader;
}

void prepare_input() {
    if (input_kind != INPUT_UNKNOWN) {
        return;
    }
    input_handle = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(input_handle, &mode) != 0) {
        input_kind = INPUT_CONSOLE;
        return;
    }
    input_kind = INPUT_STREAM;
    start_reader();
}

int stream_key_waiting() {
    EnterCriticalSection(&queue_lock);
    bool waiting = queue_count > 0 || input_ended;
    LeaveCriticalSection(&queue_lock);
    return waiting ? 1 : 0;
}

int stream_read_key() {
    EnterCriticalSection(&queue_lock);
    while (queue_count == 0 && !input_ended) {
        SleepConditionVariableCS(&queue_changed, &queue_lock, INFINITE);
    }
    int key = CONSOLE_KEY_ESC;
    const bool ended = queue_count == 0;
    if (queue_count > 0) {
        key = key_queue[queue_first];
        queue_first = (queue_first + 1) % KEY_QUEUE_SIZE;
        queue_count--;
        WakeAllConditionVariable(&queue_changed);
    }
    LeaveCriticalSection(&queue_lock);
    if (ended && reader_thread != NULL) {
        WaitForSingleObject(reader_thread, INFINITE);
        CloseHandle(reader_thread);
        reader_thread = NULL;
    }
    return key;
}

enum NextKey { NEXT_KEY_NONE, NEXT_KEY_CHARACTER, NEXT_KEY_EXTENDED, NEXT_KEY_UNREADABLE };

// Reads away events from the front of the console's queue while they make
// no key (focus, mouse, menu and window-size events, key releases, and the
// keys the key table passes over), then tells what the front event makes.
// Only this thread reads the queue, so the event looked at is the one read
// away. A console that can no longer be read is told apart, so that it
// ends a wait.
NextKey console_next_key() {
    for (;;) {
        INPUT_RECORD event;
        DWORD count = 0;
        if (PeekConsoleInputW(input_handle, &event, 1, &count) == 0) {
            return NEXT_KEY_UNREADABLE;
        }
        if (count == 0) {
            return NEXT_KEY_NONE;
        }
        TesterKeyKind kind = TESTER_KEY_NONE;
        if (event.EventType == KEY_EVENT) {
            const KEY_EVENT_RECORD &key = event.Event.KeyEvent;
            kind = tester_key_kind(key, key.uChar.UnicodeChar != 0);
        }
        if (kind == TESTER_KEY_CHARACTER) {
            return NEXT_KEY_CHARACTER;
        }
        if (kind == TESTER_KEY_EXTENDED) {
            return NEXT_KEY_EXTENDED;
        }
        ReadConsoleInputW(input_handle, &event, 1, &count);
    }
}

bool console_key_there() {
    return console_next_key() != NEXT_KEY_NONE;
}

// Sleeps on the console input handle, which is signalled while the queue
// holds any event; console_key_there() has just emptied it of the events
// that make no key, so a wake-up means new input.
void wait_for_console_key() {
    while (!console_key_there()) {
        if (WaitForSingleObject(input_handle, INFINITE) != WAIT_OBJECT_0) {
            // A handle that cannot be waited on: look again in a moment.
            Sleep(1);
        }
    }
}

// A key without a character is read here and is TESTER_EXTENDED_KEY, so
// that the key table alone decides which such keys count, whatever the
// runtime's own table holds; a character is _getch's, one code (even
// 0xE0), given at once since its key press is at the front. Codes are
// bytes, 0 to 255; a console that can no longer be read gives Esc, as the
// end of a piped input does.
int console_read_console_key() {
    wait_for_console_key();
    switch (console_next_key()) {
    case NEXT_KEY_EXTENDED: {
        INPUT_RECORD event;
        DWORD count = 0;
        ReadConsoleInputW(input_handle, &event, 1, &count);
        return TESTER_EXTENDED_KEY;
    }
    case NEXT_KEY_CHARACTER: {
        int key = _getch();
        return key == EOF ? CONSOLE_KEY_ESC : key & 0xFF;
    }
    default:
        return CONSOLE_KEY_ESC;
    }
}

// Ctrl-C, Ctrl-Break, a closed console window, logoff and shutdown end a
// console program: the hook runs first, then this thread ends the process
// with the code the system's own handler gives, at once. The program's
// thread runs on meanwhile; left to the system, the process would end only
// after this handler returns, time enough for that thread to act on a
// transfer the hook has just cancelled.
BOOL WINAPI on_console_control(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        ConsoleSignalHook hook = signal_hook;
        if (hook != nullptr) {
            hook();
        }
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    default:
        return FALSE;
    }
}

} // namespace

// The C runtime buffers standard output and standard error fully when they
// are a pipe or a file; prompts and error texts must appear as they are
// written. Both stay in text mode: a line end is CR LF.
void console_start(void) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (timeBeginPeriod(TIMER_RESOLUTION_MS) == TIMERR_NOERROR) {
        atexit(end_timer_resolution);
    }
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

// Called from the console control handler (on_console_control).
void console_set_signal_hook(ConsoleSignalHook hook) {
    signal_hook = hook;
}

int console_key_waiting(void) {
    prepare_input();
    switch (input_kind) {
    case INPUT_CONSOLE:
        return console_key_there();
    case INPUT_STREAM:
        return stream_key_waiting();
    default:
        return 1;
    }
}

int console_read_key(void) {
    prepare_input();
    switch (input_kind) {
    case INPUT_CONSOLE:
        return console_read_console_key();
    case INPUT_STREAM:
        return stream_read_key();
    default: {
        int byte = read_input_byte();
        return byte < 0 ? CONSOLE_KEY_ESC : byte;
    }
    }
}

void console_pause_ms(int ms) {
    Sleep((DWORD)ms);
}

// On a pipe or a file the read itself sleeps on the queue until a byte (or
// the end of input) is there.
int wait_key(void) {
    console_pause_ms(1);
    prepare_input();
    if (input_kind == INPUT_CONSOLE) {
        wait_for_console_key();
    }
    return console_read_key();
}
