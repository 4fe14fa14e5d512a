/*
 * Works out which USB device a port belongs to from the texts on its device tree nodes.
 * identity_from_device_chain() walks the nodes from the port towards the device, has
 * parse_instance_id() read each one's identifier, and gathers the USB id, serial, product text and
 * location on the way. The parsers work on strings alone; an identifier that does not fit leaves
 * vendor empty, and the two location parsers return false and leave the caller's result as it was.
 */
#include "windows_device_tree.h"
#include "text_case.h"

#include <algorithm>
#include <cctype>

namespace boardlog {

namespace {

// Empty parts are kept, so n separators always give n + 1 parts and the callers can check a text's
// form by the count.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos;
         at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

bool all_of_digits(const std::string &text, int base) {
    // Refusing empty text, signs and spaces here means the callers' std::stoi gets digits only.
    if (text.empty()) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [base](unsigned char digit) {
        return base == 16 ? std::isxdigit(digit) != 0 : std::isdigit(digit) != 0;
    });
}

// "VID_0403" with key "VID_": "0403"; "" where the part is not that key
// and digits enough.
std::string field_of(const std::string &part, const char *key, size_t digits) {
    const std::string wanted = key;
    // The min keeps substr from throwing where the part is shorter than the key.
    const std::string value = part.substr(std::min(part.size(), wanted.size()));
    if (upper(part.substr(0, wanted.size())) != wanted || value.size() != digits ||
        !all_of_digits(value, 16)) {
        return "";
    }
    return lower(value);
}

// "USB(3)" -> name "USB", argument "3".
bool split_item(const std::string &item, std::string &name, std::string &argument) {
    const size_t open = item.find('(');
    if (open == std::string::npos || open == 0 || item.back() != ')') {
        return false;
    }
    name = upper(item.substr(0, open));
    // For USB(3), open is 3 and the size 6, so one character is taken from index 4.
    argument = item.substr(open + 1, item.size() - open - 2);
    return !argument.empty();
}

} // namespace

// USB\VID_1234&PID_ABCD&MI_02\6&1a&0&2 gives vendor 1234, product abcd and interface 2, but no
// serial. Callers test vendor to see whether the text was a USB identifier.
InstanceId parse_instance_id(const std::string &text) {
    InstanceId parsed;
    const std::vector<std::string> parts = split(text, '\\');
    if (parts.size() != 3) {
        return parsed;
    }
    parsed.bus = upper(parts[0]);
    // FTDIBUS joins its fields with + and holds the serial as the third of them:
    // FTDIBUS\VID_1234+PID_5678+AB12\0000 gives AB12.
    const char separator = parsed.bus == "FTDIBUS" ? '+' : '&';
    const std::vector<std::string> hardware = split(parts[1], separator);
    if (hardware.size() < 2) {
        return parsed;
    }
    const std::string vendor = field_of(hardware[0], "VID_", 4);
    const std::string product = field_of(hardware[1], "PID_", 4);
    if (vendor.empty() || product.empty()) {
        return parsed;
    }
    parsed.vendor = vendor;
    parsed.product = product;
    if (parsed.bus == "FTDIBUS") {
        if (hardware.size() == 3) {
            parsed.serial = hardware[2];
        }
        return parsed;
    }
    if (parsed.bus != "USB") {
        return parsed;
    }
    for (size_t i = 2; i < hardware.size(); i++) {
        const std::string interface_number = field_of(hardware[i], "MI_", 2);
        if (!interface_number.empty()) {
            parsed.interface_number = std::stoi(interface_number, nullptr, 16);
        }
    }
    // An interface's last part is not the device's serial, and one with an & in it was made up by
    // Windows for a device that reports none.
    if (parsed.interface_number < 0 && parts[2].find('&') == std::string::npos) {
        parsed.serial = parts[2];
    }
    return parsed;
}

// Port_#0003.Hub_#0002 gives port 3 and hub 2. At most four digits are taken, which keeps
// std::stoi in range.
bool parse_location_information(const std::string &text, HubPort &place) {
    const std::vector<std::string> parts = split(text, '.');
    if (parts.size() != 2 || upper(parts[0]).rfind("PORT_#", 0) != 0 ||
        upper(parts[1]).rfind("HUB_#", 0) != 0) {
        return false;
    }
    const std::string port = parts[0].substr(6);
    const std::string hub = parts[1].substr(5);
    if (!all_of_digits(port, 10) || !all_of_digits(hub, 10) || port.size() > 4 || hub.size() > 4) {
        return false;
    }
    place.port = std::stoi(port);
    place.hub = std::stoi(hub);
    return true;
}

// PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(2)#USBMI(1) gives ports 3, 2 and interface 1. Nothing
// may follow the USBMI item, and a path without a port below the root is refused.
bool parse_location_path(const std::string &text, UsbLocation &location) {
    UsbLocation found;
    bool below_root = false;
    for (const std::string &item : split(text, '#')) {
        std::string name;
        std::string argument;
        if (!split_item(item, name, argument)) {
            return false;
        }
        if (name == "USBROOT") {
            if (below_root) {
                return false;
            }
            below_root = true;
            continue;
        }
        if (!below_root) {
            continue; // the way to the controller: PCIROOT, PCI, ACPI
        }
        if ((name != "USB" && name != "USBMI") || !all_of_digits(argument, 10) ||
            argument.size() > 3 || found.interface_number >= 0) {
            return false;
        }
        if (name == "USB") {
            found.ports.push_back(std::stoi(argument));
        } else {
            found.interface_number = std::stoi(argument);
        }
    }
    if (!below_root || found.ports.empty()) {
        return false;
    }
    location = found;
    return true;
}

namespace {

// The node's USB location, where none was found nearer the port: its
// location path, or failing that its hub and port.
void take_location(const DeviceNode &node, std::string &path, std::string &information) {
    // The first path that parses is kept as its original text; the parsed location serves only as
    // the check.
    for (const std::string &candidate : node.location_paths) {
        UsbLocation location;
        if (path.empty() && parse_location_path(candidate, location)) {
            path = candidate;
        }
    }
    HubPort place;
    if (information.empty() && parse_location_information(node.location_information, place)) {
        information = node.location_information;
    }
}

} // namespace

// The chain must start at the port's own node and go on to its parents, as the first USB node
// found settles usb_id and nearer locations win over farther ones.
PortIdentity identity_from_device_chain(const std::vector<DeviceNode> &chain) {
    PortIdentity identity;
    std::string ftdi_serial;
    std::string information;
    bool usb_seen = false;
    for (const DeviceNode &node : chain) {
        const InstanceId parsed = parse_instance_id(node.instance_id);
        if (parsed.vendor.empty()) {
            if (usb_seen) {
                break; // not a USB node between the port and its device
            }
            continue; // the port's own node on a bus of its driver's making
        }
        usb_seen = true;
        if (identity.usb_id.empty()) {
            identity.usb_id = parsed.vendor + ":" + parsed.product;
        }
        if (parsed.bus == "FTDIBUS" && ftdi_serial.empty()) {
            ftdi_serial = parsed.serial;
        }
        take_location(node, identity.usb_path, information);
        // A node with an interface number is one function of a larger device, so the walk goes on
        // to the parent, which holds the serial and product text. Stopping at the device keeps the
        // hub above it, a USB device too, from overwriting them.
        if (parsed.bus == "USB" && parsed.interface_number < 0) {
            identity.serial = parsed.serial;
            identity.product = node.bus_reported_description;
            break; // the USB device itself
        }
    }
    if (!usb_seen) {
        return {};
    }
    // The USB device's own serial comes first; the one from FTDIBUS fills in only where that is
    // empty.
    if (identity.serial.empty()) {
        identity.serial = ftdi_serial;
    }
    // Hub and port stand in only when no node in the walk had a usable location path.
    if (identity.usb_path.empty()) {
        identity.usb_path = information;
    }
    return identity;
}

} // namespace boardlog
