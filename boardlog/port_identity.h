// The USB device behind a serial port, as a station record names it: for a
// loopback board the board under test itself, for tiltcheck the bus
// adapter. Looked up from the operating system's device tree only: the
// port itself is never opened, so a lookup can neither disturb a test nor
// wait on a device. A port that is not on USB (a pty, a UART, a name that
// leads nowhere) gets empty fields, never an error.
//
// What a record holds, per platform (a field the system does not have for
// the device stays empty):
//
//   Linux: the port name becomes the device node as the testers form it
//   (link/link_posix_name.h: "/..." as it stands, COMn as /dev/ttyS(n-1),
//   anything else under /dev), every link on the way is followed
//   (/dev/serial/by-path/..., /dev/serial/by-id/..., a link of one's own),
//   and the node's character device number leads through
//   /sys/dev/char/MAJOR:MINOR (or /sys/class/tty/NAME) to the tty's place
//   in the device tree. The first USB interface above it (a directory with
//   bInterfaceNumber) and the USB device above that (idVendor) give:
//     usb_id        idVendor:idProduct as sysfs has them, "0403:6001"
//     serial        the device's "serial" attribute (iSerialNumber)
//     manufacturer  its "manufacturer" (iManufacturer)
//     product       its "product" (iProduct)
//     usb_path      the interface's sysfs name: bus, port chain, then the
//                   configuration and interface, "1-1.3:1.0"
//   This is the same for ftdi_sio (ttyUSBn: .../1-1:1.0/ttyUSB0/tty/ttyUSB0)
//   and cdc_acm (ttyACMn: .../1-1:1.0/tty/ttyACM0), on any host controller
//   (a PC's, a QEMU guest's, dummy_hcd's for a gadget). A board replugged
//   into another socket gets another usb_path; the same board keeps its
//   serial. The strings are the kernel's copies, read at enumeration: the
//   lookup reads small sysfs files and sends nothing to the device.
//
//   Windows: the COM name (with or without \\.\) is looked up among the
//   present devices of the Ports class by their PortName; from the port's
//   device instance up through its parents to the USB device:
//     usb_id        VID and PID of the instance IDs, "0403:6010"
//     serial        the USB device's instance ID tail when the device
//                   reported a serial number (not one Windows made up,
//                   which holds '&'); for the FT232's own bus driver, its
//                   "+SERIAL" part
//     manufacturer  empty: Windows keeps the driver's maker, not the
//                   device's string
//     product       the device's own product string (bus-reported
//                   description), where Windows has it
//     usb_path      the location path of the nearest device node that has
//                   one, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(1)"
//                   (with "#USBMI(0)" for an interface of a composite
//                   device), else its location information,
//                   "Port_#0003.Hub_#0002"
//   Under Wine no such device exists: every field is empty.
#ifndef BOARDLOG_PORT_IDENTITY_H
#define BOARDLOG_PORT_IDENTITY_H

#include <string>

namespace boardlog {

struct PortIdentity {
    std::string usb_id;       // vendor:product in lower-case hex, "0403:6010"
    std::string serial;       // the device's serial number string
    std::string manufacturer; // the device's manufacturer string
    std::string product;      // the device's product string
    std::string usb_path;     // the socket: bus-port chain and interface, "1-1.3:1.0"

    bool operator==(const PortIdentity &other) const {
        return usb_id == other.usb_id && serial == other.serial &&
               manufacturer == other.manufacturer && product == other.product &&
               usb_path == other.usb_path;
    }
};

// port is the name as the tester was given it (after -p or -d); the
// testers' own naming rule turns it into the device it opens.
PortIdentity look_up_port_identity(const std::string &port);

} // namespace boardlog

#endif
