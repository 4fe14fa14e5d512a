// How a Windows port's identity is read from the device tree's texts:
// device instance IDs, location information and location paths, and the
// chain of device nodes from the port up to its USB device. Pure text
// work, built on every platform so that its table test runs anywhere;
// port_identity_win32.cpp fetches the texts.
#ifndef BOARDLOG_WINDOWS_DEVICE_TREE_H
#define BOARDLOG_WINDOWS_DEVICE_TREE_H

#include "port_identity.h"

#include <string>
#include <vector>

namespace boardlog {

// A device instance ID: BUS\HARDWARE\INSTANCE.
//   USB\VID_0403&PID_6010&MI_00\6&2B8F3A1&0&0   an interface of a composite device
//   USB\VID_04D8&PID_00DF\0001234567            a device with a serial number
//   USB\VID_0403&PID_6001\5&1A2B3C4D&0&2        one without: Windows made the tail up
//   FTDIBUS\VID_0403+PID_6001+A12345BA\0000     the FT232 driver's own bus
struct InstanceId {
    std::string bus;           // "USB", "FTDIBUS", "ACPI", ...
    std::string vendor;        // lower-case hex, "0403"; "" when the ID names none
    std::string product;       // lower-case hex, "6010"
    int interface_number = -1; // MI_xx; -1 for a whole device
    // The serial number the device reported: the instance part of a whole
    // USB device unless Windows made it up (it then holds '&'), or the
    // FTDIBUS ID's third part (where a chip of several UARTs adds the
    // channel's letter).
    std::string serial;
};
InstanceId parse_instance_id(const std::string &text);

// "Port_#0003.Hub_#0002": the hub's port a device is plugged into; false
// for any other text (Windows gives some devices other forms).
struct HubPort {
    int hub = 0;
    int port = 0;
};
bool parse_location_information(const std::string &text, HubPort &place);

// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(1)", with "#USBMI(0)" for an
// interface: the USB ports from the root hub down (3, 1) and the
// interface; false for a path that is not a USB one (an ACPI path, a PCI
// device's own).
struct UsbLocation {
    std::vector<int> ports;
    int interface_number = -1;
};
bool parse_location_path(const std::string &text, UsbLocation &location);

// One device node's texts, as Configuration Manager gives them.
struct DeviceNode {
    std::string instance_id;
    std::vector<std::string> location_paths; // the REG_MULTI_SZ's strings
    std::string location_information;
    std::string bus_reported_description; // the device's own product string
};

// The identity from the chain of nodes: the port's own node first, then
// its parents. The walk ends at the first whole USB device; nodes above it
// (hubs, the controller) add nothing. A chain without a USB node (a UART,
// a virtual port) gives empty fields.
PortIdentity identity_from_device_chain(const std::vector<DeviceNode> &chain);

} // namespace boardlog

#endif
