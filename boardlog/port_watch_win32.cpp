// Windows port watch: the COM name looked up every PERIOD_MS (the contract
// is in port_watch.h).
//
// Why a lookup and not the device-interface notifications
// (CM_Register_Notification, RegisterDeviceNotification): Wine, where the
// Windows build is tested, has no Plug and Play for its COM ports (each is
// a link to a Unix device, made or removed by hand) and sends no arrival or
// removal for them, so code built on those notifications could not be run
// here even once. Four lookups a second cost nothing a station notices, and
// bound how late an arrival or a removal is seen.
//
// A lookup is an open of the port, closed at once, which configures
// nothing: the name of a port whose adapter is gone does not open. (The
// device namespace, QueryDosDevice, would do on Windows, but Wine's knows
// no COM name at all.) An open refused because the tester has the port (a
// COM port opens once) is a port that is there.
#include "port_watch.h"

#include "text_case.h"

#include <windows.h>

namespace boardlog {

namespace {

const int PERIOD_MS = 250;
const char DEVICE_PREFIX[] = "\\\\.\\";
// The machine's own port, never opened.
const char OWN_SERIAL_PORT[] = "COM1";

// "COM3" from "COM3" or "\\.\COM3".
std::string dos_name(const std::string &name) {
    const std::string prefix = DEVICE_PREFIX;
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

bool own_port(const std::string &name) {
    return upper(dos_name(name)) == OWN_SERIAL_PORT;
}

// Whether the port opens, and if not, whether it is there all the same.
enum class Probe { opens, busy, absent };

Probe probe(const std::string &name) {
    if (own_port(name)) {
        return Probe::busy; // never opened
    }
    const std::string device = DEVICE_PREFIX + dos_name(name);
    HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (port != INVALID_HANDLE_VALUE) {
        CloseHandle(port);
        return Probe::opens;
    }
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? Probe::busy
                                                                            : Probe::absent;
}

} // namespace

struct PortWatch::State {
    std::string name;
    bool present = false;
    int period_ms = PERIOD_MS;
};

PortWatch::PortWatch() : state_(std::make_unique<State>()) {}

PortWatch::~PortWatch() = default;

bool PortWatch::start(const std::string &name, std::string &why) {
    (void)why;
    state_->name = name;
    state_->present = probe(name) != Probe::absent;
    return true;
}

PortWatch::Wait PortWatch::wait() const {
    Wait wait;
    wait.period_ms = state_->period_ms;
    return wait;
}

PortWatch::Changes PortWatch::take_changes() {
    Changes changes;
    changes.present = probe(state_->name) != Probe::absent;
    changes.left = !changes.present || !state_->present;
    state_->present = changes.present;
    return changes;
}

bool PortWatch::usable() const {
    return probe(state_->name) == Probe::opens;
}

} // namespace boardlog
