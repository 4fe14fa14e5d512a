// The Linux lookup's steps, apart so that a sysfs tree of a test's own can
// be walked (the root is "/sys" on a running system).
#ifndef BOARDLOG_PORT_IDENTITY_SYSFS_H
#define BOARDLOG_PORT_IDENTITY_SYSFS_H

#include "port_identity.h"

namespace boardlog {

// The device node a tester opens for the port name (link_posix_name.h).
std::string port_device_node(const std::string &port);

// The USB device behind the character device major:minor, found in the
// sysfs tree at root by /dev/char/MAJOR:MINOR, or by /class/tty/NAME where
// the former is missing; empty fields where either leads to no USB device.
PortIdentity usb_identity_in_sysfs(const std::string &root, unsigned major, unsigned minor,
                                   const std::string &tty_name);

// The identity behind a device node: its links followed, then its device
// number looked up in the sysfs tree at root; empty fields for anything
// that is not a character device.
PortIdentity identity_of_device_node(const std::string &node, const std::string &root);

} // namespace boardlog

#endif
