// The USB device behind a serial port, as a station record names it: for a
// loopback board the board under test itself, for tiltcheck the bus
// adapter. Looked up from the operating system's device tree only: the
// port itself is never opened, so a lookup can neither disturb a test nor
// wait on a device. A port that is not on USB (a pty, a UART, a name that
// leads nowhere) gets empty fields, never an error.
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
};

// port is the name as the tester was given it (after -p or -d); the
// testers' own naming rule turns it into the device it opens.
PortIdentity look_up_port_identity(const std::string &port);

} // namespace boardlog

#endif
