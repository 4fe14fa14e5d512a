// The table of Windows device-tree texts and what a port's identity makes
// of them, shared by the native test and the Wine probe (which runs the
// same table in the cross build). Each case that fails says why; one that
// passes gives "".
#ifndef BOARDLOG_TESTS_WINDOWS_DEVICE_TREE_CASES_H
#define BOARDLOG_TESTS_WINDOWS_DEVICE_TREE_CASES_H

#include "windows_device_tree.h"

#include <functional>
#include <string>
#include <vector>

namespace devicetree {

// The Wine test expects one line "case <name>: ok" for each entry, in table order, so a name must
// fit on one line, and the probe must walk the table in the same order.
struct Case {
    std::string name;
    // Nothing is parsed while the table is being built; the work happens when a test calls this.
    std::function<std::string()> check; // "" when the case holds
};

// A mismatch gives a fragment ending in "; ", so callers can join several with + and still get ""
// when all of them agree. For example, differs("hub", "2", "3") gives: hub is "2", not "3"; and a
// trailing space.
inline std::string differs(const std::string &what, const std::string &got,
                           const std::string &wanted) {
    return got == wanted ? "" : what + " is \"" + got + "\", not \"" + wanted + "\"; ";
}

// Wanted values are written as the parser normalizes them: the bus in capitals, vendor and product
// in lower-case hex, and -1 for an ID that names no interface.
inline std::string instance(const std::string &id, const std::string &bus,
                            const std::string &vendor, const std::string &product,
                            int interface_number, const std::string &serial) {
    // The parser returns no success flag, so a refused ID shows only as empty fields and interface
    // -1.
    const boardlog::InstanceId parsed = boardlog::parse_instance_id(id);
    return differs("bus", parsed.bus, bus) + differs("vendor", parsed.vendor, vendor) +
           differs("product", parsed.product, product) +
           differs("interface", std::to_string(parsed.interface_number),
                   std::to_string(interface_number)) +
           differs("serial", parsed.serial, serial);
}

// hub and port 0: the text is refused.
inline std::string information(const std::string &text, int hub, int port) {
    // The fields are compared only after the text is taken, so what a refused parse leaves here
    // doesn't matter.
    boardlog::HubPort place;
    const bool taken = boardlog::parse_location_information(text, place);
    // The wanted hub alone decides whether the text should be taken; the port plays no part in
    // that. The arguments run hub first although the text has the port first:
    // "Port_#0003.Hub_#0002" is 2, 3.
    return differs("taken", taken ? "yes" : "no", hub > 0 ? "yes" : "no") +
           (taken ? differs("hub", std::to_string(place.hub), std::to_string(hub)) +
                        differs("port", std::to_string(place.port), std::to_string(port))
                  : "");
}

// No ports: the path is refused.
inline std::string path(const std::string &text, const std::vector<int> &ports,
                        int interface_number) {
    boardlog::UsbLocation location;
    const bool taken = boardlog::parse_location_path(text, location);
    std::string got;
    // The dot after each number keeps {3, 1}, "3.1.", apart from {31}, "31.", and lets one message
    // show the whole path.
    for (int port : location.ports) {
        got += std::to_string(port) + ".";
    }
    std::string wanted;
    for (int port : ports) {
        wanted += std::to_string(port) + ".";
    }
    // For a path that should be refused the wanted interface number is ignored if it is refused;
    // the -1 in those cases is a filler.
    return differs("taken", taken ? "yes" : "no", ports.empty() ? "no" : "yes") +
           (taken ? differs("ports", got, wanted) +
                        differs("interface", std::to_string(location.interface_number),
                                std::to_string(interface_number))
                  : "");
}

// Compares all five fields, so one run shows everything that is wrong with an identity, not just
// the first difference.
inline std::string chain(const std::vector<boardlog::DeviceNode> &nodes,
                         const boardlog::PortIdentity &wanted) {
    const boardlog::PortIdentity got = boardlog::identity_from_device_chain(nodes);
    return differs("usb_id", got.usb_id, wanted.usb_id) +
           differs("serial", got.serial, wanted.serial) +
           differs("manufacturer", got.manufacturer, wanted.manufacturer) +
           differs("product", got.product, wanted.product) +
           differs("usb_path", got.usb_path, wanted.usb_path);
}

// Port 3 of the root hub, then port 1 of the hub plugged in there. The path in hub() is this one
// without its last step, so change the two together.
const char XHCI_PORT_3_1[] = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(1)";
// Has no USB steps, so as a path it is refused. In the chains it stands beside a PCI path, and the
// identity must come out with the PCI one.
const char ACPI_PATH[] = "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS03)";

// The parent of the device under test. It has a USB ID, a path and a description of its own, so an
// identity that read too far up the chain would show 05e3:0610 or "USB2.0 Hub".
inline boardlog::DeviceNode hub() {
    return {"USB\\VID_05E3&PID_0610\\5&3A1B2C&0&3",
            {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)"},
            "Port_#0003.Hub_#0001",
            "USB2.0 Hub"};
}

// The top of the longer chains: a PCI node whose two paths both lack a USB port, so it must add
// nothing to the identity.
inline boardlog::DeviceNode controller() {
    return {"PCI\\VEN_8086&DEV_A36D&SUBSYS_85561043&REV_10\\3&11583659&0&A0",
            {"PCIROOT(0)#PCI(1400)", "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)"},
            "PCI bus 0, device 20, function 0",
            ""};
}

// Each call builds the table anew. The checks capture nothing, so a case can be run alone and in
// any order.
inline std::vector<Case> cases() {
    using boardlog::DeviceNode;
    using boardlog::PortIdentity;
    return {
        // ---- Instance IDs
        {"interface_of_a_composite_device",
         [] {
             // MI_00 must give interface 0, which is distinct from the -1 of an ID without an MI_
             // part.
             return instance("USB\\VID_0403&PID_6010&MI_00\\6&2B8F3A1&0&0", "USB", "0403", "6010",
                             0, "");
         }},
        {"second_interface",
         [] {
             return instance("USB\\VID_04D8&PID_00DF&MI_01\\7&12A4&0&0001", "USB", "04d8", "00df",
                             1, "");
         }},
        // An interface's tail is its parent's making, never a serial number.
        {"interface_tail_without_ampersand",
         [] {
             return instance("USB\\VID_04D8&PID_00DF&MI_00\\0000", "USB", "04d8", "00df", 0, "");
         }},
        {"device_with_a_serial_number",
         [] {
             // The serial number stays text: read as a number, it would lose its leading zeros.
             return instance("USB\\VID_04D8&PID_00DF\\0001234567", "USB", "04d8", "00df", -1,
                             "0001234567");
         }},
        {"device_whose_tail_windows_made_up",
         [] {
             // The ampersands in the tail mark it as no serial number; vendor and product are
             // still read.
             return instance("USB\\VID_0403&PID_6001\\5&1A2B3C4D&0&2", "USB", "0403", "6001", -1,
                             "");
         }},
        {"lower_case_id",
         [] {
             // Bus and hex digits are normalized, but the serial number keeps the case it was
             // written in.
             return instance("usb\\vid_04d8&pid_00df\\abc123", "USB", "04d8", "00df", -1, "abc123");
         }},
        {"ftdi_bus",
         [] {
             // Here plus signs separate the fields, and the serial number is the third of them, in
             // the middle part; the tail 0000 is not used.
             return instance("FTDIBUS\\VID_0403+PID_6001+A12345B\\0000", "FTDIBUS", "0403", "6001",
                             -1, "A12345B");
         }},
        {"ftdi_bus_second_channel",
         [] {
             // The last letter stays on: this parser does not cut FT5X2A9QB down to the FT5X2A9Q
             // that the USB device itself reports.
             return instance("FTDIBUS\\VID_0403+PID_6010+FT5X2A9QB\\0000", "FTDIBUS", "0403",
                             "6010", -1, "FT5X2A9QB");
         }},
        {"uart", [] { return instance("ACPI\\PNP0501\\1", "ACPI", "", "", -1, ""); }},
        {"pci_device",
         [] {
             // VEN_ and DEV_ are not taken for VID_ and PID_, so only the bus is filled in.
             return instance("PCI\\VEN_8086&DEV_A36D&SUBSYS_85561043&REV_10\\3&11583659&0&A0",
                             "PCI", "", "", -1, "");
         }},
        {"three_digit_vendor",
         [] { return instance("USB\\VID_403&PID_6001\\A1", "USB", "", "", -1, ""); }},
        {"non_hex_product",
         [] { return instance("USB\\VID_0403&PID_60G1\\A1", "USB", "", "", -1, ""); }},
        {"two_parts", [] { return instance("USB\\VID_0403&PID_6001", "", "", "", -1, ""); }},
        {"four_parts", [] { return instance("USB\\VID_0403&PID_6001\\A\\B", "", "", "", -1, ""); }},
        {"empty_id", [] { return instance("", "", "", "", -1, ""); }},
        // ---- Location information
        {"hub_port", [] { return information("Port_#0003.Hub_#0002", 2, 3); }},
        {"hub_port_any_case", [] { return information("port_#0001.hub_#0004", 4, 1); }},
        {"dotted_location",
         [] { return information("0000.0014.0000.003.001.000.000.000.000", 0, 0); }},
        {"pci_location", [] { return information("PCI bus 0, device 20, function 0", 0, 0); }},
        {"port_without_number", [] { return information("Port_#.Hub_#0002", 0, 0); }},
        {"port_alone", [] { return information("Port_#0003", 0, 0); }},
        {"empty_location", [] { return information("", 0, 0); }},
        // ---- Location paths
        {"path_of_a_device",
         [] {
             return path(XHCI_PORT_3_1, {3, 1}, -1);
         }},
        {"path_of_an_interface",
         [] {
             // The USBMI step goes into the interface number and adds no port to the list.
             return path(std::string(XHCI_PORT_3_1) + "#USBMI(0)", {3, 1}, 0);
         }},
        {"path_behind_two_hubs",
         [] {
             // Ports are listed from the root hub outwards, the device's own port last.
             return path("PCIROOT(0)#PCI(1D00)#USBROOT(0)#USB(1)#USB(2)#USB(4)", {1, 2, 4}, -1);
         }},
        {"acpi_path", [] { return path(ACPI_PATH, {}, -1); }},
        {"controller_path", [] { return path("PCIROOT(0)#PCI(1400)", {}, -1); }},
        {"root_hub_path", [] { return path("PCIROOT(0)#PCI(1400)#USBROOT(0)", {}, -1); }},
        {"port_not_a_number",
         [] { return path("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(x)", {}, -1); }},
        {"port_after_the_interface",
         [] { return path("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USBMI(0)#USB(1)", {}, -1); }},
        {"path_cut_short", [] { return path("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3", {}, -1); }},
        {"empty_path", [] { return path("", {}, -1); }},
        // ---- Chains, the port's node first
        {"ft232_on_its_own_bus",
         [] {
             // The driver's node says A12345BA and the USB node A12345B; the USB node's serial
             // number wins, and product and path come from it too.
             return chain(
                 {{"FTDIBUS\\VID_0403+PID_6001+A12345BA\\0000", {}, "", ""},
                  {"USB\\VID_0403&PID_6001\\A12345B",
                   {XHCI_PORT_3_1, ACPI_PATH},
                   "Port_#0001.Hub_#0003",
                   "FT232R USB UART"},
                  hub(),
                  controller()},
                 PortIdentity{"0403:6001", "A12345B", "", "FT232R USB UART", XHCI_PORT_3_1});
         }},
        {"ft2232_channel_of_a_composite_device",
         [] {
             const std::string interface_path = std::string(XHCI_PORT_3_1) + "#USBMI(0)";
             // The identity is pieced together from several nodes: the interface node gives the
             // path but its tail is no serial number, so that comes from the composite device
             // above it. The path keeps its USBMI step, which tells the channels apart.
             return chain(
                 {{"FTDIBUS\\VID_0403+PID_6010+FT5X2A9QA\\0000", {}, "", ""},
                  {"USB\\VID_0403&PID_6010&MI_00\\6&2B8F3A1&0&0",
                   {interface_path},
                   "0000.0014.0000.003.001.000.000.000.000",
                   "Dual RS232-HS"},
                  {"USB\\VID_0403&PID_6010\\FT5X2A9Q",
                   {XHCI_PORT_3_1},
                   "Port_#0001.Hub_#0003",
                   "Dual RS232-HS"},
                  hub(),
                  controller()},
                 PortIdentity{"0403:6010", "FT5X2A9Q", "", "Dual RS232-HS", interface_path});
         }},
        {"mcp2200_on_the_usb_serial_driver",
         [] {
             const std::string interface_path = std::string(XHCI_PORT_3_1) + "#USBMI(0)";
             // The port's own node is the USB interface, with no driver node below it. Its parent
             // supplies the serial number, while the more exact interface path is kept.
             return chain({{"USB\\VID_04D8&PID_00DF&MI_00\\6&1C2D3E&0&0000",
                            {interface_path, ACPI_PATH},
                            "",
                            "MCP2200 USB Serial Port Emulator"},
                           {"USB\\VID_04D8&PID_00DF\\0001234567",
                            {XHCI_PORT_3_1},
                            "Port_#0001.Hub_#0003",
                            "MCP2200 USB Serial Port Emulator"},
                           hub()},
                          PortIdentity{"04d8:00df", "0001234567", "",
                                       "MCP2200 USB Serial Port Emulator", interface_path});
         }},
        // An older Windows: no location paths, only the hub and port.
        {"device_without_serial_or_paths",
         [] {
             // Without location paths the hub and port text becomes usb_path. The hub's own path
             // and description must not fill the gaps, so product stays empty.
             return chain(
                 {{"USB\\VID_0403&PID_6001\\5&1A2B3C4D&0&2", {}, "Port_#0002.Hub_#0001", ""},
                  hub()},
                 PortIdentity{"0403:6001", "", "", "", "Port_#0002.Hub_#0001"});
         }},
        // The FT232 driver's node at the end of what could be read.
        {"ftdi_bus_alone",
         [] {
             // With no USB node to ask, the serial number is the driver's text as it stands, final
             // letter included.
             return chain({{"FTDIBUS\\VID_0403+PID_6001+A12345B\\0000", {}, "", ""}},
                          PortIdentity{"0403:6001", "A12345B", "", "", ""});
         }},
        {"uart_on_the_mainboard",
         [] {
             // The node has a location path, but not a USB one, so even usb_path stays empty.
             return chain(
                 {{"ACPI\\PNP0501\\1", {"ACPI(_SB_)#ACPI(PCI0)#ACPI(LPCB)#ACPI(UAR1)"}, "", ""},
                  {"ACPI\\PNP0A08\\0", {}, "", ""}},
                 PortIdentity{});
         }},
        {"virtual_port",
         [] {
             return chain({{"ROOT\\PORTS\\0000", {}, "", ""}, {"HTREE\\ROOT\\0", {}, "", ""}}, {});
         }},
        {"no_port_at_all", [] { return chain({}, {}); }},
    };
}

} // namespace devicetree

#endif
