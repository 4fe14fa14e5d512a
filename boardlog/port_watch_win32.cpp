// Windows port watch: the COM name looked up in the device namespace every
// PERIOD_MS (the contract is in port_watch.h).
//
// Why a lookup and not the device-interface notifications
// (CM_Register_Notification, RegisterDeviceNotification): Wine, where the
// Windows build is tested, has no Plug and Play for its COM ports (each is
// a link to a Unix device, made or removed by hand) and sends no arrival or
// removal for them, so code built on those notifications could not be run
// here even once. QueryDosDevice opens nothing and takes microseconds; four
// lookups a second cost nothing a station notices, and bound how late an
// arrival or a removal is seen.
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

bool name_present(const std::string &name) {
    char target[1024];
    return QueryDosDeviceA(dos_name(name).c_str(), target, sizeof target) != 0;
}

} // namespace

struct PortWatch::State {
    std::string name;
    bool present = false;
};

PortWatch::PortWatch() : state_(std::make_unique<State>()) {}

PortWatch::~PortWatch() = default;

bool PortWatch::start(const std::string &name, std::string &why) {
    (void)why;
    state_->name = name;
    state_->present = name_present(name);
    return true;
}

PortWatch::Wait PortWatch::wait() const {
    Wait wait;
    wait.period_ms = PERIOD_MS;
    return wait;
}

PortWatch::Changes PortWatch::take_changes() {
    Changes changes;
    changes.present = name_present(state_->name);
    changes.left = !changes.present || !state_->present;
    state_->present = changes.present;
    return changes;
}

bool PortWatch::usable() const {
    const std::string name = dos_name(state_->name);
    if (upper(name) == OWN_SERIAL_PORT || !name_present(name)) {
        return false;
    }
    const std::string device = DEVICE_PREFIX + name;
    HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(port);
    return true;
}

} // namespace boardlog
