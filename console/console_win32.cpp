// Windows console: keys through the C runtime's console keyboard when
// standard input is a console, through a reader thread when it is a pipe or
// a file; pauses with Sleep.
//
// _kbhit only ever sees console input events, so on a pipe or a file it
// would never report a key. There a single thread does blocking reads of
// standard input and hands each byte over through a small queue; the end of
// input (or a failed read, a broken pipe) then reads as Esc from then on,
// so that a scripted run always ends.
#include "console.h"

#include <windows.h>

#include <conio.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The code a console gives before the second code of an arrow or function
// key; the pair is reported as this one key, which is not Esc.
const int EXTENDED_KEY = 0xE0;
const int EXTENDED_KEY_OTHER_PREFIX = 0x00;

// Sleep(1) is about 1 ms only at this timer resolution; at the default tick
// of 15.6 ms every key poll and every traffic pass would take that long.
const UINT TIMER_RESOLUTION_MS = 1;

// More than an operator or a script ever types ahead.
const int KEY_QUEUE_SIZE = 64;

enum InputKind { INPUT_UNKNOWN, INPUT_CONSOLE, INPUT_STREAM, INPUT_STREAM_UNTHREADED };

InputKind input_kind = INPUT_UNKNOWN;
ConsoleSignalHook signal_hook = nullptr;
HANDLE input_handle = INVALID_HANDLE_VALUE;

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
    CloseHandle(reader);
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
    if (queue_count > 0) {
        key = key_queue[queue_first];
        queue_first = (queue_first + 1) % KEY_QUEUE_SIZE;
        queue_count--;
        WakeAllConditionVariable(&queue_changed);
    }
    LeaveCriticalSection(&queue_lock);
    return key;
}

int console_read_console_key() {
    int key = _getch();
    if (key == EXTENDED_KEY || key == EXTENDED_KEY_OTHER_PREFIX) {
        _getch();
        return EXTENDED_KEY;
    }
    return key;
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
}

// Kept for a console control handler; none is installed yet, so Ctrl-C and
// closing the window end the process as the system does by default.
void console_set_signal_hook(ConsoleSignalHook hook) {
    signal_hook = hook;
}

int console_key_waiting(void) {
    prepare_input();
    switch (input_kind) {
    case INPUT_CONSOLE:
        return _kbhit() != 0;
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

int wait_key(void) {
    do {
        console_pause_ms(1);
    } while (!console_key_waiting());
    return console_read_key();
}
