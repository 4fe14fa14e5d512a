// Linux: the port's device node, its device number, sysfs. Only stat(),
// readlink() and small reads of sysfs attribute files: nothing opens the
// port, and nothing here asks the device anything.
#include "port_identity_sysfs.h"

#include "../link/link_posix_name.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace boardlog {

namespace {

namespace fs = std::filesystem;

// An attribute's first line, or "" when the file is missing or empty.
std::string attribute(const fs::path &dir, const char *name) {
    std::ifstream file(dir / name);
    std::string line;
    std::getline(file, line);
    return line;
}

bool has(const fs::path &dir, const char *name) {
    std::error_code ignored;
    return fs::exists(dir / name, ignored);
}

} // namespace

std::string port_device_node(const std::string &port) {
    char path[LINK_DEVICE_PATH_SIZE];
    return link_posix_device_path_in(port.c_str(), path);
}

PortIdentity usb_identity_in_sysfs(const std::string &root, unsigned major, unsigned minor,
                                   const std::string &tty_name) {
    const fs::path sysfs(root);
    std::error_code error;
    fs::path tty = sysfs / "dev" / "char" / (std::to_string(major) + ":" + std::to_string(minor));
    if (!fs::exists(tty, error)) {
        tty = sysfs / "class" / "tty" / tty_name;
    }
    fs::path place = fs::canonical(tty, error);
    const fs::path devices = fs::canonical(sysfs / "devices", error);
    const std::string inside = devices.string() + "/";
    if (place.empty() || devices.empty() || place.string().compare(0, inside.size(), inside) != 0) {
        return {}; // a virtual tty's class link may lead anywhere; only the tree counts
    }
    // Up from the tty: the usb-serial port (ttyUSBn) or nothing, the
    // interface, the device; never above the tree's devices folder.
    for (fs::path dir = place; dir != devices && dir != dir.parent_path();
         dir = dir.parent_path()) {
        if (!has(dir, "bInterfaceNumber")) {
            continue;
        }
        const fs::path device = dir.parent_path();
        if (!has(device, "idVendor")) {
            return {};
        }
        PortIdentity identity;
        identity.usb_id = attribute(device, "idVendor") + ":" + attribute(device, "idProduct");
        identity.serial = attribute(device, "serial");
        identity.manufacturer = attribute(device, "manufacturer");
        identity.product = attribute(device, "product");
        identity.usb_path = dir.filename().string();
        return identity;
    }
    return {};
}

PortIdentity identity_of_device_node(const std::string &node, const std::string &root) {
    std::error_code error;
    const fs::path target = fs::canonical(node, error);
    struct stat status {};
    if (target.empty() || stat(target.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) {
        return {};
    }
    return usb_identity_in_sysfs(root, major(status.st_rdev), minor(status.st_rdev),
                                 target.filename().string());
}

PortIdentity look_up_port_identity(const std::string &port) {
    if (port.empty()) {
        return {};
    }
    return identity_of_device_node(port_device_node(port), "/sys");
}

} // namespace boardlog
