// Windows binding of the serial link: the port is a communications device
// opened with CreateFileA, set up with one DCB and one COMMTIMEOUTS, and
// moved with plain synchronous ReadFile/WriteFile. The driver keeps the read
// and write time-outs itself, so there is no deadline arithmetic here.
#include "link.h"
#include "link_speed.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

int modem_mode = 0;
char link_device_path[LINK_DEVICE_PATH_SIZE];

// The size the driver expects in DCBlength; the structure has had this
// layout since the first Win32 release, on 64-bit Windows too.
enum { LINK_DCB_LENGTH = 28 };
static_assert(sizeof(DCB) == LINK_DCB_LENGTH, "DCB layout");

enum { LINK_DATA_BITS = 8 };

// DC1 and DC3, the usual XON and XOFF; inert here, since neither direction
// uses software flow control.
enum { LINK_XON_CHAR = 0x11, LINK_XOFF_CHAR = 0x13 };

// The port that is open (the programs hold at most one) and the thread
// that opened it, which does its transfers, for
// link_discard_pending_output, which runs in the console control handler's
// own thread. The lock makes the hand-over whole: a discard sees the port
// before link_close forgets it or not at all, and link_close closes the
// handle only after that, so a discard never reaches a handle value that
// has been closed or given out again.
static SRWLOCK port_lock = SRWLOCK_INIT;
static HANDLE open_port = INVALID_HANDLE_VALUE;
static HANDLE transfer_thread = NULL;

// Set by link_discard_pending_output before it cancels the transfer in
// progress: the program is ending, and the console control handler ends the
// process once the discard is done. A cancelled read fails like a board
// that never answered; a tester that went on would report that silence (a
// bad reply) for a board that was never judged. So from then on a transfer
// never returns to its caller, and none starts.
static volatile LONG ending = 0;

static void hold_if_ending(void) {
    if (InterlockedCompareExchange(&ending, 0, 0) != 0) {
        for (;;) {
            Sleep(INFINITE);
        }
    }
}

// Kernel handles are 32-bit values, even in 64-bit processes, so they pass
// through the signed LinkHandle and back without loss.
static LinkHandle link_handle_from(HANDLE handle) {
    return (LinkHandle)(intptr_t)handle;
}

static HANDLE port_handle_of(LinkHandle port) {
    return (HANDLE)(intptr_t)port; // NOLINT(performance-no-int-to-ptr): a handle is a number
}

// "\\.\" reaches every COM port, COM10 and up included; a name that starts
// with a backslash is already a device path.
LinkHandle link_open(const char *name) {
    const char *path = name;
    if (name[0] != '\\') {
        snprintf(link_device_path, sizeof link_device_path, "\\\\.\\%s", name);
        path = link_device_path;
    }
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    AcquireSRWLockExclusive(&port_lock);
    open_port = handle;
    if (transfer_thread == NULL) {
        transfer_thread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    }
    ReleaseSRWLockExclusive(&port_lock);
    return link_handle_from(handle);
}

// The driver refuses a DCB whose XonChar equals XoffChar, and one without
// fBinary (Windows has no other mode), so both are set; with fOutX and fInX
// off, 0x11 and 0x13 stay ordinary data. Every other field stays 0: no
// parity, one stop bit, DTR and RTS off, no handshake of any kind, no byte
// replaced or taken as special.
static void link_line_settings(DCB *line, DWORD rate) {
    memset(line, 0, sizeof *line);
    line->DCBlength = LINK_DCB_LENGTH;
    line->BaudRate = rate;
    line->fBinary = 1;
    line->ByteSize = LINK_DATA_BITS;
    line->XonChar = LINK_XON_CHAR;
    line->XoffChar = LINK_XOFF_CHAR;
}

// The raw line goes on first at the rate the port has, so that a speed text
// that is no rate, or a rate the driver refuses, still leaves 8N1 without
// flow control (as the POSIX binding does); then the rate is tried. The
// time-outs go on whatever happened to the line: with the driver's defaults
// a ReadFile may wait for ever. A driver that took no line at all may have
// left DTR and RTS up, which a board can take for a reset or a handshake,
// so they are dropped by hand.
int link_configure(LinkHandle port, const char *speed) {
    HANDLE handle = port_handle_of(port);
    DCB line;
    int raw_set = 0;
    DCB held;
    memset(&held, 0, sizeof held);
    held.DCBlength = LINK_DCB_LENGTH;
    if (GetCommState(handle, &held) != 0) {
        link_line_settings(&line, held.BaudRate);
        raw_set = SetCommState(handle, &line) != 0;
    }
    unsigned long long rate = 0;
    int rate_set = 0;
    if (link_parse_speed(speed, MAXDWORD, &rate)) {
        link_line_settings(&line, static_cast<DWORD>(rate));
        rate_set = SetCommState(handle, &line) != 0;
    }
    if (!raw_set && !rate_set) {
        EscapeCommFunction(handle, CLRDTR);
        EscapeCommFunction(handle, CLRRTS);
    }
    COMMTIMEOUTS timeouts = {LINK_READ_INTERVAL_MS, LINK_READ_PER_BYTE_MS, LINK_READ_CONSTANT_MS,
                             LINK_WRITE_PER_BYTE_MS, LINK_WRITE_CONSTANT_MS};
    int timeouts_set = SetCommTimeouts(handle, &timeouts) != 0;
    return rate_set && timeouts_set ? 0 : -1;
}

// A read that times out with nothing succeeds with a count of 0; to the
// caller that is the same as a failed read.
int link_read(LinkHandle port, unsigned char *buffer, int n) {
    if (n <= 0) {
        return -1;
    }
    hold_if_ending();
    DWORD received = 0;
    BOOL read = ReadFile(port_handle_of(port), buffer, (DWORD)n, &received, NULL);
    hold_if_ending();
    if (read == 0) {
        return -1;
    }
    return received > 0 ? (int)received : -1;
}

int link_write(LinkHandle port, const unsigned char *data, int n) {
    hold_if_ending();
    int result = -1;
    if (n >= 0) {
        DWORD sent = 0;
        BOOL written = WriteFile(port_handle_of(port), data, (DWORD)n, &sent, NULL);
        hold_if_ending();
        if (written != 0) {
            result = (int)sent;
        }
    }
    if (result != n) {
        fwrite(link_write_error_text, 1, (size_t)link_write_error_length, stderr);
    }
    return result;
}

// The port is forgotten before it is closed, so that a discard never
// reaches a handle that has been given out again.
int link_close(LinkHandle port) {
    HANDLE handle = port_handle_of(port);
    AcquireSRWLockExclusive(&port_lock);
    if (open_port == handle) {
        open_port = INVALID_HANDLE_VALUE;
    }
    ReleaseSRWLockExclusive(&port_lock);
    CloseHandle(handle);
    return 0;
}

// On Ctrl-C or a closed console window the program's thread may be inside
// a ReadFile or WriteFile on the port, a device that stopped taking data
// may hold a write there until its time-out, and on a handle opened for
// synchronous transfers Windows runs one request at a time: a PurgeComm
// alone would wait behind that write rather than end it. So the thread's
// transfer is cancelled first (it fails at once), then PURGE_TXABORT and
// PURGE_TXCLEAR drop what the driver still holds, and the process ends
// without sitting out the write time-out. A transfer the thread starts
// between the two is the only one the purge can wait for, and no longer
// than that transfer's own time-out. The thread that comes back from its
// transfer stays there (hold_if_ending).
void link_discard_pending_output(void) {
    InterlockedExchange(&ending, 1);
    AcquireSRWLockExclusive(&port_lock);
    if (open_port != INVALID_HANDLE_VALUE) {
        if (transfer_thread != NULL) {
            CancelSynchronousIo(transfer_thread);
        }
        PurgeComm(open_port, PURGE_TXABORT | PURGE_TXCLEAR);
    }
    ReleaseSRWLockExclusive(&port_lock);
}
