// The serial link as the adapter protocol sees it, played from the fuzzer's
// bytes: each read takes its reply from the input, each write is recorded.
// Linked in place of the POSIX binding (link_posix.cpp and
// link_posix_release.cpp) in the fuzz build only. With no device to wait
// for, the console's pauses are not needed either and return at once.
#include "fake_link.h"

#include "console.h"
#include "link.h"

#include <cstdio>
#include <cstdlib>

int modem_mode = 0;
char link_device_path[LINK_DEVICE_PATH_SIZE];
const char link_write_error_text[] = "Error sending data";
const int link_write_error_length = sizeof link_write_error_text - 1;

namespace {

const uint8_t *replies = nullptr;
size_t replies_left = 0;
FakeLinkTrace *trace = nullptr;

uint8_t next_byte() {
    if (replies_left == 0) {
        return 0;
    }
    replies_left--;
    return *replies++;
}

} // namespace

void fake_link_start(const uint8_t *data, size_t size, FakeLinkTrace *record) {
    replies = data;
    replies_left = size;
    trace = record;
    *trace = FakeLinkTrace{};
}

LinkHandle link_open(const char *) {
    return FAKE_LINK_HANDLE;
}

int link_configure(LinkHandle, const char *) {
    return 0;
}

// One input byte says how the read ends: its low bits give the count of
// reply bytes that follow (0: nothing came), so short, full and empty
// replies all occur. The buffer beyond the count is left alone, as the
// real link leaves it.
int link_read(LinkHandle port, unsigned char *buffer, int n) {
    if (port != FAKE_LINK_HANDLE || n <= 0 || buffer == nullptr) {
        abort(); // the protocol never reads from anything else
    }
    trace->reads++;
    trace->largest_read = n > trace->largest_read ? n : trace->largest_read;
    int count = next_byte() % (n + 1);
    for (int i = 0; i < count; i++) {
        buffer[i] = next_byte();
    }
    return count > 0 ? count : -1;
}

// The input may cut a write short as a timed-out port would.
int link_write(LinkHandle port, const unsigned char *data, int n) {
    if (port != FAKE_LINK_HANDLE || data == nullptr || n <= 0) {
        abort();
    }
    for (int i = 0; i < n; i++) {
        trace->written.push_back(data[i]);
    }
    int sent = (next_byte() & 0xF0) == 0xF0 ? 0 : n;
    if (sent != n) {
        fwrite(link_write_error_text, 1, (size_t)link_write_error_length, stderr);
    }
    return sent;
}

int link_close(LinkHandle) {
    return 0;
}

void console_pause_ms(int) {}

// The fake holds no output to drop, and a fuzz run takes no signals.
void link_discard_pending_output(void) {}

void console_set_signal_hook(ConsoleSignalHook) {}
