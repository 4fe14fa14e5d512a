// The Linux lookup of the USB device behind a port: a sysfs tree laid out
// as the kernel lays it out for ftdi_sio and cdc_acm (links included),
// walked from a device number; and on this machine's own /dev and /sys,
// ports that are not on USB, which must give empty fields at once.
#include "port_identity_sysfs.h"

#include "../link/link_posix_name.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The testers' own rule writes its result here (link_posix.cpp has it in
// the programs).
char link_device_path[LINK_DEVICE_PATH_SIZE];

namespace {

namespace fs = std::filesystem;

// ---- A sysfs tree of the test's own --------------------------------------

class SysfsTree {
  public:
    SysfsTree() {
        std::string pattern = (fs::temp_directory_path() / "sysfs-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no scratch folder");
        }
        root_ = pattern;
    }
    ~SysfsTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    SysfsTree(const SysfsTree &) = delete;
    SysfsTree &operator=(const SysfsTree &) = delete;

    const fs::path &root() const {
        return root_;
    }
    // A device folder with its attribute files ("name=value", value plus
    // the kernel's line end).
    fs::path device(const std::string &path, const std::vector<std::string> &attributes = {}) {
        const fs::path dir = root_ / "devices" / path;
        fs::create_directories(dir);
        for (const std::string &attribute : attributes) {
            const size_t equals = attribute.find('=');
            std::ofstream(dir / attribute.substr(0, equals))
                << attribute.substr(equals + 1) << '\n';
        }
        return dir;
    }
    // A tty's class device under parent, with the links the kernel gives
    // it: dev/char/MAJ:MIN and class/tty/NAME to it, its subsystem and,
    // where it has one, its device.
    void tty(const std::string &parent, const std::string &name, const std::string &number,
             bool in_dev_char = true) {
        const fs::path dir = device(parent + "/tty/" + name, {"dev=" + number});
        fs::create_directories(root_ / "class" / "tty");
        fs::create_directories(root_ / "dev" / "char");
        const fs::path relative = fs::relative(dir, root_);
        fs::create_symlink("../../" + relative.string(), root_ / "class" / "tty" / name);
        if (in_dev_char) {
            fs::create_symlink("../../" + relative.string(), root_ / "dev" / "char" / number);
        }
        fs::create_symlink(fs::relative(root_ / "class" / "tty", dir), dir / "subsystem");
        fs::create_symlink("../..", dir / "device");
    }

  private:
    fs::path root_;
};

const std::string XHCI = "pci0000:00/0000:00:14.0/usb1";

// A PC with a hub in socket 1; on it an FT2232 board (two UARTs) in port
// 3, an MCP2200 board in port 4, and an FT232 without a serial number in
// port 2 of the root hub; a QEMU guest's FT232 behind a UHCI controller;
// and a UART and the pty master, which are not on USB.
void build_station(SysfsTree &tree) {
    tree.device(XHCI, {"idVendor=1d6b", "idProduct=0002", "product=xHCI Host Controller"});
    tree.device(XHCI + "/1-0:1.0", {"bInterfaceNumber=00"});
    tree.device(XHCI + "/1-1", {"idVendor=05e3", "idProduct=0610", "product=USB2.0 Hub"});
    tree.device(XHCI + "/1-1/1-1:1.0", {"bInterfaceNumber=00"});
    const std::string ft2232 = XHCI + "/1-1/1-1.3";
    tree.device(ft2232, {"idVendor=0403", "idProduct=6010", "serial=FT5X2A9Q", "manufacturer=FTDI",
                         "product=Dual RS232-HS", "devpath=1.3"});
    tree.device(ft2232 + "/1-1.3:1.0", {"bInterfaceNumber=00"});
    tree.device(ft2232 + "/1-1.3:1.0/ttyUSB0", {"port_number=0"});
    tree.tty(ft2232 + "/1-1.3:1.0/ttyUSB0", "ttyUSB0", "188:0");
    tree.device(ft2232 + "/1-1.3:1.1", {"bInterfaceNumber=01"});
    tree.device(ft2232 + "/1-1.3:1.1/ttyUSB1", {"port_number=0"});
    tree.tty(ft2232 + "/1-1.3:1.1/ttyUSB1", "ttyUSB1", "188:1");
    const std::string mcp2200 = XHCI + "/1-1/1-1.4";
    tree.device(mcp2200, {"idVendor=04d8", "idProduct=00df", "serial=0001234567",
                          "manufacturer=Microchip Technology Inc.",
                          "product=MCP2200 USB Serial Port Emulator"});
    tree.device(mcp2200 + "/1-1.4:1.0", {"bInterfaceNumber=00", "bInterfaceClass=02"});
    tree.tty(mcp2200 + "/1-1.4:1.0", "ttyACM0", "166:0");
    tree.device(mcp2200 + "/1-1.4:1.1", {"bInterfaceNumber=01", "bInterfaceClass=0a"});
    const std::string no_serial = XHCI + "/1-2";
    tree.device(no_serial, {"idVendor=0403", "idProduct=6001", "product=FT232R USB UART"});
    tree.device(no_serial + "/1-2:1.0", {"bInterfaceNumber=00"});
    tree.device(no_serial + "/1-2:1.0/ttyUSB2", {"port_number=0"});
    tree.tty(no_serial + "/1-2:1.0/ttyUSB2", "ttyUSB2", "188:2");
    const std::string guest = "pci0000:00/0000:00:01.2/usb2/2-1";
    tree.device("pci0000:00/0000:00:01.2/usb2", {"idVendor=1d6b", "idProduct=0001"});
    tree.device(guest, {"idVendor=0403", "idProduct=6001", "serial=QEMU0001", "manufacturer=QEMU",
                        "product=QEMU USB SERIAL"});
    tree.device(guest + "/2-1:1.0", {"bInterfaceNumber=00"});
    tree.device(guest + "/2-1:1.0/ttyUSB3", {"port_number=0"});
    // Only under class/tty: the lookup by name.
    tree.tty(guest + "/2-1:1.0/ttyUSB3", "ttyUSB3", "188:3", false);
    tree.device("pnp0/00:00/00:00:0/00:00:0.0");
    tree.tty("pnp0/00:00/00:00:0/00:00:0.0", "ttyS0", "4:64");
    tree.device("virtual");
    tree.tty("virtual", "ptmx", "5:2");
}

struct SysfsCase {
    std::string name;
    unsigned major;
    unsigned minor;
    std::string tty;
    boardlog::PortIdentity expected;
};

void PrintTo(const SysfsCase &c, std::ostream *os) {
    *os << c.name;
}

class Sysfs : public testing::TestWithParam<SysfsCase> {};

TEST_P(Sysfs, FindsTheUsbDeviceAboveTheTty) {
    SysfsTree tree;
    build_station(tree);
    const SysfsCase &c = GetParam();
    const boardlog::PortIdentity found =
        boardlog::usb_identity_in_sysfs(tree.root().string(), c.major, c.minor, c.tty);
    EXPECT_EQ(found.usb_id, c.expected.usb_id);
    EXPECT_EQ(found.serial, c.expected.serial);
    EXPECT_EQ(found.manufacturer, c.expected.manufacturer);
    EXPECT_EQ(found.product, c.expected.product);
    EXPECT_EQ(found.usb_path, c.expected.usb_path);
}

INSTANTIATE_TEST_SUITE_P(
    Station, Sysfs,
    testing::Values(SysfsCase{"ftdi_first_uart",
                              188,
                              0,
                              "ttyUSB0",
                              {"0403:6010", "FT5X2A9Q", "FTDI", "Dual RS232-HS", "1-1.3:1.0"}},
                    SysfsCase{"ftdi_second_uart",
                              188,
                              1,
                              "ttyUSB1",
                              {"0403:6010", "FT5X2A9Q", "FTDI", "Dual RS232-HS", "1-1.3:1.1"}},
                    SysfsCase{"cdc_acm",
                              166,
                              0,
                              "ttyACM0",
                              {"04d8:00df", "0001234567", "Microchip Technology Inc.",
                               "MCP2200 USB Serial Port Emulator", "1-1.4:1.0"}},
                    SysfsCase{"no_serial_number",
                              188,
                              2,
                              "ttyUSB2",
                              {"0403:6001", "", "", "FT232R USB UART", "1-2:1.0"}},
                    // No /dev/char entry for it: found by its name under class/tty.
                    SysfsCase{"by_name",
                              188,
                              3,
                              "ttyUSB3",
                              {"0403:6001", "QEMU0001", "QEMU", "QEMU USB SERIAL", "2-1:1.0"}},
                    SysfsCase{"uart", 4, 64, "ttyS0", {}},
                    SysfsCase{"pty_master", 5, 2, "ptmx", {}},
                    SysfsCase{"unknown_number", 188, 9, "ttyUSB9", {}}),
    [](const testing::TestParamInfo<SysfsCase> &info) { return info.param.name; });

TEST(Sysfs, NoTreeAtAll) {
    EXPECT_EQ(boardlog::usb_identity_in_sysfs("/nonexistent-sysfs", 188, 0, "ttyUSB0"),
              boardlog::PortIdentity{});
}

// From a port name through its links to the node's device number and the
// tree: a real pty's number stands for a USB serial port in the tree.
TEST(Sysfs, DeviceNodeFollowedToItsNumber) {
    boardsim::Pty pty;
    struct stat node {};
    ASSERT_EQ(stat(pty.slave_path().c_str(), &node), 0);
    SysfsTree tree;
    build_station(tree);
    const std::string guest = "pci0000:00/0000:00:04.0/usb1/1-1";
    tree.device(guest, {"idVendor=0403", "idProduct=6001", "serial=A12345B"});
    tree.device(guest + "/1-1:1.0", {"bInterfaceNumber=00"});
    tree.device(guest + "/1-1:1.0/ttyUSB4", {"port_number=0"});
    tree.tty(guest + "/1-1:1.0/ttyUSB4", "ttyUSB4",
             std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev)));
    // by-path's link to a link of one's own to the node.
    const fs::path links = tree.root() / "links";
    fs::create_directories(links);
    fs::create_symlink(pty.slave_path(), links / "board");
    fs::create_symlink("board", links / "pci-0000:00:04.0-usb-0:1:1.0-port0");
    const boardlog::PortIdentity found = boardlog::identity_of_device_node(
        (links / "pci-0000:00:04.0-usb-0:1:1.0-port0").string(), tree.root().string());
    EXPECT_EQ(found.usb_id, "0403:6001");
    EXPECT_EQ(found.serial, "A12345B");
    EXPECT_EQ(found.usb_path, "1-1:1.0");
    // A tree without /dev/char: the node's own name (the pty's "N" of
    // /dev/pts/N here) leads, not the link's.
    SysfsTree by_name;
    by_name.device(guest, {"idVendor=0403", "idProduct=6001", "serial=B7654321"});
    by_name.device(guest + "/1-1:1.0", {"bInterfaceNumber=00"});
    by_name.device(guest + "/1-1:1.0/ttyUSB4", {"port_number=0"});
    by_name.tty(guest + "/1-1:1.0/ttyUSB4", fs::path(pty.slave_path()).filename().string(), "x",
                false);
    EXPECT_EQ(boardlog::identity_of_device_node(
                  (links / "pci-0000:00:04.0-usb-0:1:1.0-port0").string(), by_name.root().string())
                  .serial,
              "B7654321");
    // Not a character device: nothing, though the tree has a tty of its name.
    std::ofstream(links / "ttyUSB0") << "a file\n";
    for (const fs::path &other : {links / "ttyUSB0", links}) {
        EXPECT_EQ(boardlog::identity_of_device_node(other.string(), tree.root().string()),
                  boardlog::PortIdentity{})
            << other;
    }
}

// ---- The port name as the testers read it --------------------------------

TEST(PortDeviceNode, TheTestersOwnRule) {
    for (const char *name :
         {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0", "COM1", "com256", "COM257",
          "COM0", "COM01", "ttyUSB0", "ttyACM0", "serial/by-id/usb-x", "",
          "a-name-much-longer-than-the-testers-buffer-holds"}) {
        EXPECT_EQ(boardlog::port_device_node(name), link_posix_device_path(name)) << name;
    }
}

// ---- This machine: ports that are not on USB -------------------------------

TEST(RealSystem, PortsNotOnUsbGiveEmptyFields) {
    boardsim::Pty pty;
    const std::string slave = pty.slave_path();
    const fs::path scratch = fs::temp_directory_path() / ("identity-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    fs::create_symlink(slave, scratch / "board");
    const boardlog::PortIdentity none;
    for (const std::string &port :
         {slave, (scratch / "board").string(), std::string("ptmx"), std::string("/dev/no-such-tty"),
          std::string("no-such-tty"), std::string("/dev/null"), (scratch / "missing").string(),
          scratch.string(), std::string("")}) {
        EXPECT_EQ(boardlog::look_up_port_identity(port), none) << port;
    }
    fs::remove_all(scratch);
}

// The lookup never opens the port: the node sees no open, read or write.
TEST(RealSystem, ThePortIsNeverOpened) {
    boardsim::Pty pty;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, pty.slave_path().c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY),
              0);
    boardlog::look_up_port_identity(pty.slave_path());
    // The watch itself works: an open of the node is seen.
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the lookup touched the port";
    const int probe = open(pty.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    close(probe);
    EXPECT_GT(read(watch, events, sizeof events), 0);
    close(watch);
}

} // namespace
