// Runs under Wine with a console (standard input a terminal, so that Wine
// gives the process one): Ctrl-C while the program's thread waits in a read
// of the port, as a tester waits for a board's reply.
//
//   control_c_read_probe PORT
//
// The port is opened and configured with the link binding, and the link's
// discard is the console's signal hook, as a tester sets them. The main
// thread then reads from the port, where nothing comes, and prints
// "read returned N" once link_read comes back, which a tester would report
// as the board's silence. A second thread sends Ctrl-C once that read has
// started.
//
// Wine 8 leaves a synchronous read out of CancelSynchronousIo's reach (the
// call finds nothing to cancel), so the probe's ReadFile on the port gives
// the cancel the effect it has on Windows: it is made of real reads of the
// port, each within the port's own time-outs, and fails with
// ERROR_OPERATION_ABORTED once CancelSynchronousIo has been called for it.
// On Windows the cancelled thread runs on beside the control handler; the
// probe's CancelSynchronousIo lets it, waiting (up to REACTION_LIMIT_MS) for
// the main thread to come back from link_read before the handler goes on.
//
// The probe prints "cancel came" when the link's discard cancels the read.
// The process must then end by the Ctrl-C alone; "read returned" must never
// appear. A process still running after KEY_LIMIT_MS prints "FAIL".
#include "console.h"
#include "link.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// The import table slots through which the binding's calls go.
extern "C" {
extern void *__imp_ReadFile;
extern void *__imp_CancelSynchronousIo;
}

namespace {

const DWORD KEY_LIMIT_MS = 20000;
const DWORD REACTION_LIMIT_MS = 3000;

using ReadFileFn = BOOL(WINAPI *)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
using CancelSynchronousIoFn = BOOL(WINAPI *)(HANDLE);

ReadFileFn real_read_file = nullptr;
CancelSynchronousIoFn real_cancel_synchronous_io = nullptr;

HANDLE probed_port = INVALID_HANDLE_VALUE;
HANDLE read_started = nullptr;   // the main thread is in its read of the port
HANDLE read_cancelled = nullptr; // CancelSynchronousIo has been called
HANDLE main_went_on = nullptr;   // link_read came back to the main thread

void say(const char *text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(strlen(text)), &written,
              nullptr);
}

BOOL WINAPI watched_read_file(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got,
                              LPOVERLAPPED overlapped) {
    if (file != probed_port || overlapped != nullptr) {
        return real_read_file(file, buffer, size, got, overlapped);
    }
    SetEvent(read_started);
    for (;;) {
        BOOL read = real_read_file(file, buffer, size, got, nullptr);
        if (read == 0 || *got > 0) {
            return read;
        }
        if (WaitForSingleObject(read_cancelled, 0) == WAIT_OBJECT_0) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        }
    }
}

BOOL WINAPI watched_cancel_synchronous_io(HANDLE thread) {
    BOOL cancelled = real_cancel_synchronous_io(thread);
    DWORD error = GetLastError();
    say("cancel came\n");
    SetEvent(read_cancelled);
    WaitForSingleObject(main_went_on, REACTION_LIMIT_MS);
    SetLastError(error);
    return cancelled;
}

template <typename Fn>
Fn replace_slot(void **slot, Fn replacement) {
    DWORD was = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was);
    Fn real = reinterpret_cast<Fn>(*slot);
    *slot = reinterpret_cast<void *>(replacement);
    VirtualProtect(slot, sizeof *slot, was, &was);
    return real;
}

DWORD WINAPI send_control_c(LPVOID) {
    if (WaitForSingleObject(read_started, KEY_LIMIT_MS) != WAIT_OBJECT_0) {
        say("FAIL: the read never started\n");
        return 1;
    }
    if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) == 0) {
        printf("FAIL: GenerateConsoleCtrlEvent failed: %lu\n", GetLastError());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    console_start();
    if (argc != 2) {
        fprintf(stderr, "usage: control_c_read_probe PORT\n");
        return 2;
    }
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) == 0) {
        printf("FAIL: standard input is not a console\n");
        return 1;
    }
    read_started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    read_cancelled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    main_went_on = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    real_read_file = replace_slot(&__imp_ReadFile, &watched_read_file);
    real_cancel_synchronous_io =
        replace_slot(&__imp_CancelSynchronousIo, &watched_cancel_synchronous_io);

    console_set_signal_hook(link_discard_pending_output);
    LinkHandle port = link_open(argv[1]);
    if (port < 0) {
        printf("FAIL: cannot open %s: %lu\n", argv[1], GetLastError());
        return 1;
    }
    probed_port = reinterpret_cast<HANDLE>(static_cast<intptr_t>(port));
    link_configure(port, "115200");

    HANDLE sender = CreateThread(nullptr, 0, send_control_c, nullptr, 0, nullptr);
    CloseHandle(sender);
    unsigned char reply[4];
    int got = link_read(port, reply, sizeof reply);
    printf("read returned %d\n", got);
    SetEvent(main_went_on);
    Sleep(KEY_LIMIT_MS);
    printf("FAIL: still running after Ctrl-C\n");
    return 1;
}
