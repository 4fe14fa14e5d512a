// Fuzzes the adapter protocol's handling of replies: whatever the device
// sends back, in whatever pieces, the operations stay inside their buffers,
// send what the protocol says and return only their documented results.
#include "adapter.h"
#include "fake_link.h"

#include <cstdio>
#include <cstdlib>

namespace {

void check(bool holds) {
    if (!holds) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first bytes choose the setting: modem mode, the mode code (the
    // table's six and a few outside it) and how many commands follow.
    modem_mode = data[0] & 1;
    AdapterMode mode = static_cast<AdapterMode>(data[1] % 9) - 1;
    int commands = (data[0] >> 1) % 8;
    FakeLinkTrace trace;
    fake_link_start(data + 2, size - 2, &trace);

    int bitbang = adapter_enter_bitbang(FAKE_LINK_HANDLE);
    if (modem_mode == 1) {
        check(bitbang == -1 || (bitbang >= 1 && bitbang <= 5));
        check(trace.written.size() == 1);
    } else {
        check(bitbang == 0 || bitbang == -1 || bitbang == 5);
        check(trace.written.size() <= 26);
    }
    for (uint8_t byte : trace.written) {
        check(byte == 0x00);
    }
    check(trace.largest_read <= 5);

    size_t sent = trace.written.size();
    int entered = adapter_enter_mode(FAKE_LINK_HANDLE, mode);
    bool known = mode >= 1 && mode < ADAPTER_MODE_COUNT;
    check(entered == -1 || (known && entered == mode));
    if (modem_mode == 1 && known) {
        check(entered == mode);
    }
    // A code outside the table is not sent at all.
    check(trace.written.size() == sent + (mode >= 0 && mode < ADAPTER_MODE_COUNT ? 1 : 0));
    check(trace.largest_read <= 5);

    for (int i = 0; i < commands; i++) {
        const unsigned char command = static_cast<unsigned char>(0x40 + i);
        sent = trace.written.size();
        int acknowledged = adapter_command(FAKE_LINK_HANDLE, &command);
        check(acknowledged == 0 || (acknowledged == -1 && modem_mode != 1));
        check(trace.written.size() == sent + 1 && trace.written.back() == command);
    }
    fflush(stdout);
    return 0;
}

// The port of -1 is refused before anything is sent.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FakeLinkTrace trace;
    fake_link_start(nullptr, 0, &trace);
    check(adapter_enter_bitbang(-1) == -1 && trace.written.empty());
    return 0;
}
