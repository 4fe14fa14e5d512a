// Plug to test: the station's keys from the prompts and the port watch
// (the contract is in on_plug.h).
#include "on_plug.h"

#include "text_case.h"

#include <cctype>

namespace boardlog {

namespace {

const char BY_ID_FOLDER[] = "/dev/serial/by-id/";
const char OWN_SERIAL_PORTS[] = "ttyS";

std::string last_part(const std::string &port) {
    size_t slash = port.find_last_of("/\\");
    return slash == std::string::npos ? port : port.substr(slash + 1);
}

// letters then digits, the digits all the rest: ttyUSB0, ttyACM12, COM3
bool prefix_and_number(const std::string &name, const std::string &prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) {
        return false;
    }
    size_t place = prefix.size();
    while (place < name.size() && std::isalpha(static_cast<unsigned char>(name[place])) != 0) {
        place++;
    }
    if (place == name.size()) {
        return false;
    }
    for (; place < name.size(); place++) {
        if (std::isdigit(static_cast<unsigned char>(name[place])) == 0) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string socket_name_warning(const std::string &port) {
    const std::string name = last_part(port);
    if (port.compare(0, sizeof BY_ID_FOLDER - 1, BY_ID_FOLDER) == 0) {
        return port + " names one board by its serial number, and the next board has another "
                      "name; give the socket's name, from /dev/serial/by-path/ (see boardlog(1))";
    }
    if (prefix_and_number(name, "tty")) {
        return port + " is numbered in the order the boards come, and the number can move "
                      "(another adapter plugged meanwhile takes it); give the socket's name, "
                      "from /dev/serial/by-path/ (see boardlog(1))";
    }
    if (prefix_and_number(upper(name), "COM")) {
        return port +
               " is the number Windows gave one adapter: a board with a serial number "
               "of its own gets a number of its own, and is not seen at " +
               port + " (see boardlog.txt)";
    }
    return "";
}

bool own_serial_port(const std::string &port) {
    const std::string name = last_part(port);
    return prefix_and_number(name, OWN_SERIAL_PORTS) || upper(name) == "COM1";
}

PlugKeys::PlugKeys(PortWatch &watch) : watch_(watch) {
    watch_woke();
}

void PlugKeys::prompt(VerdictReader::Prompt prompt) {
    if (prompt != VerdictReader::Prompt::pause) {
        waiting_ = Waiting::board;
        return;
    }
    // The traffic ends when this board leaves. A plug's own events can be
    // read after the board was already seen in its place and taken (the
    // link is made, then renamed onto the socket's name): they are no pull
    // of it. So the pulls count from here, or the board is already gone.
    watch_woke();
    left_since_taken_ = !present_;
    waiting_ = Waiting::pull;
}

void PlugKeys::watch_woke() {
    const PortWatch::Changes changes = watch_.take_changes();
    present_ = changes.present;
    left_since_taken_ = left_since_taken_ || changes.left;
}

void PlugKeys::operator_typed() {
    waiting_ = Waiting::nothing;
    unusable_ = false;
}

std::string PlugKeys::take_keys() {
    if (waiting_ != Waiting::nothing && watch_.wait().fd < 0) {
        watch_woke(); // a watch that is looked at, not woken
    }
    if (waiting_ == Waiting::pull && (left_since_taken_ || !present_)) {
        waiting_ = Waiting::nothing;
        return std::string(1, KEY);
    }
    if (waiting_ == Waiting::board && present_ && left_since_taken_) {
        unusable_ = !watch_.usable();
        if (!unusable_) {
            waiting_ = Waiting::nothing;
            left_since_taken_ = false;
            return std::string(1, KEY);
        }
    }
    return "";
}

int PlugKeys::look_again_ms() const {
    if (waiting_ != Waiting::nothing && watch_.wait().fd < 0) {
        return watch_.wait().period_ms;
    }
    return waiting_ == Waiting::board && unusable_ ? RETRY_MS : -1;
}

} // namespace boardlog
