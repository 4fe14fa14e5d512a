// Runs under Wine: opens a COM port with the Win32 link binding, configures
// it, and reports what the binding asked of the driver and what the driver
// holds afterwards, one "key: values" line each, for link_line_test.
//
//   link_line_probe PORT SPEED [--refuse-rate | --refuse-line]
//
// Before link_configure the port is given other settings (9600 baud, CTS
// handshake, two stop bits, XON/XOFF characters 0x01/0x02, all time-outs
// 7 ms) through the real API, so that a value read back afterwards shows
// what link_configure set. The calls to SetCommState, SetCommTimeouts and EscapeCommFunction
// are watched through the program's own import table: each call is
// recorded and then handed on to Wine. --refuse-rate makes SetCommState
// fail as a Windows serial driver does for a rate it does not take
// (ERROR_INVALID_PARAMETER), for every rate but the 9600 the port has;
// --refuse-line makes it fail for every line; a refused one is not passed on.
//
// After the report the probe prints "ready" and keeps the port open until
// a line arrives on standard input, so that the test can look at the pty's
// terminal settings while Wine holds the port. Then it reports the
// CancelSynchronousIo and PurgeComm calls of link_discard_pending_output,
// made from another thread, with the port open and after link_close.
#include "link.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The import table slots through which every call of the binding goes.
extern "C" {
extern void *__imp_SetCommState;
extern void *__imp_SetCommTimeouts;
extern void *__imp_EscapeCommFunction;
extern void *__imp_PurgeComm;
extern void *__imp_CancelSynchronousIo;
}

namespace {

using SetCommStateFn = BOOL(WINAPI *)(HANDLE, LPDCB);
using SetCommTimeoutsFn = BOOL(WINAPI *)(HANDLE, LPCOMMTIMEOUTS);
using EscapeCommFunctionFn = BOOL(WINAPI *)(HANDLE, DWORD);
using PurgeCommFn = BOOL(WINAPI *)(HANDLE, DWORD);
using CancelSynchronousIoFn = BOOL(WINAPI *)(HANDLE);

SetCommStateFn real_set_comm_state = nullptr;
SetCommTimeoutsFn real_set_comm_timeouts = nullptr;
EscapeCommFunctionFn real_escape_comm_function = nullptr;
PurgeCommFn real_purge_comm = nullptr;
CancelSynchronousIoFn real_cancel_synchronous_io = nullptr;
// The thread that opens the port and would be in its transfers.
DWORD opener_thread = 0;
HANDLE probed_port = INVALID_HANDLE_VALUE;

enum Refusal { REFUSE_NOTHING, REFUSE_OTHER_RATES, REFUSE_EVERY_LINE };
Refusal refusal = REFUSE_NOTHING;
const DWORD RATE_BEFORE = CBR_9600;
std::vector<DCB> states_passed;
std::vector<COMMTIMEOUTS> timeouts_passed;
std::vector<std::string> escapes_passed;
// PurgeComm and CancelSynchronousIo, in the order of the calls.
std::vector<std::string> purges_passed;

BOOL WINAPI watched_set_comm_state(HANDLE port, LPDCB line) {
    states_passed.push_back(*line);
    if (refusal == REFUSE_EVERY_LINE ||
        (refusal == REFUSE_OTHER_RATES && line->BaudRate != RATE_BEFORE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return real_set_comm_state(port, line);
}

BOOL WINAPI watched_set_comm_timeouts(HANDLE port, LPCOMMTIMEOUTS timeouts) {
    timeouts_passed.push_back(*timeouts);
    return real_set_comm_timeouts(port, timeouts);
}

BOOL WINAPI watched_escape_comm_function(HANDLE port, DWORD function) {
    const char *name = function == CLRDTR   ? "CLRDTR"
                       : function == CLRRTS ? "CLRRTS"
                       : function == SETDTR ? "SETDTR"
                       : function == SETRTS ? "SETRTS"
                                            : "other";
    escapes_passed.emplace_back(name);
    return real_escape_comm_function(port, function);
}

BOOL WINAPI watched_purge_comm(HANDLE port, DWORD flags) {
    std::string text = port == probed_port ? "port" : "other-handle";
    if ((flags & PURGE_TXABORT) != 0) {
        text += " TXABORT";
    }
    if ((flags & PURGE_TXCLEAR) != 0) {
        text += " TXCLEAR";
    }
    if ((flags & PURGE_RXABORT) != 0) {
        text += " RXABORT";
    }
    if ((flags & PURGE_RXCLEAR) != 0) {
        text += " RXCLEAR";
    }
    purges_passed.push_back(text);
    return real_purge_comm(port, flags);
}

// The binding's handle may carry no right to ask for the thread's number;
// a copy with that right tells which thread it is.
DWORD thread_id_of(HANDLE thread) {
    HANDLE queryable = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &queryable,
                        THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0) == 0) {
        return 0;
    }
    DWORD id = GetThreadId(queryable);
    CloseHandle(queryable);
    return id;
}

BOOL WINAPI watched_cancel_synchronous_io(HANDLE thread) {
    purges_passed.emplace_back(thread_id_of(thread) == opener_thread ? "cancel opener-thread"
                                                                     : "cancel other-thread");
    return real_cancel_synchronous_io(thread);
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

void watch_calls() {
    real_set_comm_state = replace_slot(&__imp_SetCommState, &watched_set_comm_state);
    real_set_comm_timeouts = replace_slot(&__imp_SetCommTimeouts, &watched_set_comm_timeouts);
    real_escape_comm_function =
        replace_slot(&__imp_EscapeCommFunction, &watched_escape_comm_function);
    real_purge_comm = replace_slot(&__imp_PurgeComm, &watched_purge_comm);
    real_cancel_synchronous_io =
        replace_slot(&__imp_CancelSynchronousIo, &watched_cancel_synchronous_io);
}

std::string joined(const std::vector<std::string> &words, const char *separator) {
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : separator) + word;
    }
    return text;
}

// Every field, in the structure's order, so that a stray one shows.
std::string dcb_text(const DCB &line) {
    char text[512];
    snprintf(text, sizeof text,
             "DCBlength=%lu BaudRate=%lu fBinary=%u fParity=%u fOutxCtsFlow=%u "
             "fOutxDsrFlow=%u fDtrControl=%u fDsrSensitivity=%u fTXContinueOnXoff=%u "
             "fOutX=%u fInX=%u fErrorChar=%u fNull=%u fRtsControl=%u fAbortOnError=%u "
             "fDummy2=%u wReserved=%u XonLim=%u XoffLim=%u ByteSize=%u Parity=%u StopBits=%u "
             "XonChar=%d XoffChar=%d ErrorChar=%d EofChar=%d EvtChar=%d wReserved1=%u",
             line.DCBlength, line.BaudRate, line.fBinary, line.fParity, line.fOutxCtsFlow,
             line.fOutxDsrFlow, line.fDtrControl, line.fDsrSensitivity, line.fTXContinueOnXoff,
             line.fOutX, line.fInX, line.fErrorChar, line.fNull, line.fRtsControl,
             line.fAbortOnError, line.fDummy2, line.wReserved, line.XonLim, line.XoffLim,
             line.ByteSize, line.Parity, line.StopBits, (unsigned char)line.XonChar,
             (unsigned char)line.XoffChar, (unsigned char)line.ErrorChar,
             (unsigned char)line.EofChar, (unsigned char)line.EvtChar, line.wReserved1);
    return text;
}

std::string timeouts_text(const COMMTIMEOUTS &t) {
    char text[128];
    snprintf(text, sizeof text, "%lu %lu %lu %lu %lu", t.ReadIntervalTimeout,
             t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
             t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
    return text;
}

// Settings that differ from the link's in every field that Wine keeps on a
// pty: the rate, the CTS handshake, the stop bits and XON/XOFF characters.
bool prepare_other_settings(HANDLE port) {
    DCB other;
    memset(&other, 0, sizeof other);
    other.DCBlength = sizeof other;
    other.BaudRate = RATE_BEFORE;
    other.fBinary = 1;
    other.fOutxCtsFlow = 1;
    other.ByteSize = 8;
    other.StopBits = TWOSTOPBITS;
    other.XonChar = 0x01;
    other.XoffChar = 0x02;
    COMMTIMEOUTS other_timeouts = {7, 7, 7, 7, 7};
    return real_set_comm_state(port, &other) != 0 &&
           real_set_comm_timeouts(port, &other_timeouts) != 0;
}

DWORD WINAPI discard(LPVOID) {
    link_discard_pending_output();
    return 0;
}

void discard_from_another_thread() {
    HANDLE thread = CreateThread(nullptr, 0, discard, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

void wait_for_line_on_stdin() {
    char byte = 0;
    DWORD got = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, &byte, 1, &got, nullptr) != 0 && got == 1 && byte != '\n') {
    }
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: link_line_probe PORT SPEED [--refuse-rate | --refuse-line]\n");
        return 2;
    }
    if (argc > 3 && strcmp(argv[3], "--refuse-rate") == 0) {
        refusal = REFUSE_OTHER_RATES;
    } else if (argc > 3 && strcmp(argv[3], "--refuse-line") == 0) {
        refusal = REFUSE_EVERY_LINE;
    }
    watch_calls();
    opener_thread = GetCurrentThreadId();

    LinkHandle port = link_open(argv[1]);
    if (port < 0) {
        printf("open: failed %lu\n", GetLastError());
        return 1;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(port));
    probed_port = handle;
    if (!prepare_other_settings(handle)) {
        printf("prepare: failed %lu\n", GetLastError());
        return 1;
    }

    int result = link_configure(port, argv[2]);
    printf("configure: %d\n", result);
    for (const DCB &line : states_passed) {
        printf("passed-state: %s\n", dcb_text(line).c_str());
    }
    for (const COMMTIMEOUTS &timeouts : timeouts_passed) {
        printf("passed-timeouts: %s\n", timeouts_text(timeouts).c_str());
    }
    printf("passed-escapes: %s\n", joined(escapes_passed, " ").c_str());

    DCB held;
    memset(&held, 0, sizeof held);
    held.DCBlength = sizeof held;
    if (GetCommState(handle, &held) != 0) {
        printf("held-state: %s\n", dcb_text(held).c_str());
    }
    COMMTIMEOUTS held_timeouts;
    if (GetCommTimeouts(handle, &held_timeouts) != 0) {
        printf("held-timeouts: %s\n", timeouts_text(held_timeouts).c_str());
    }
    printf("ready\n");
    wait_for_line_on_stdin();

    // What a terminating signal's discard does with the port open, and
    // once it is closed, from a thread of its own as the console control
    // handler runs.
    discard_from_another_thread();
    printf("discard-while-open: %s\n", joined(purges_passed, ", ").c_str());
    purges_passed.clear();
    link_close(port);
    discard_from_another_thread();
    printf("discard-after-close: %s\n", joined(purges_passed, ", ").c_str());
    return 0;
}
