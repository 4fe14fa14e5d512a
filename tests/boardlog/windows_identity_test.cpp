// The Windows lookup in the cross build under Wine: the device-tree table
// holds there as natively, and a COM port Wine links to a pty (no device
// of the Ports class behind it), a COM name that leads nowhere and an empty
// name give empty fields, each lookup promptly.
#include "child_process.h"
#include "pty.h"
#include "windows_device_tree_cases.h"
#include "wine_launcher.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const auto PROBE_LIMIT = 60s;

std::vector<std::string> probe_lines(const std::vector<std::string> &args) {
    auto launcher = e2e::make_wine_launcher(WINDOWS_TEST_PROGRAM_DIR);
    testsupport::ChildProcess probe(launcher->command("port_identity_probe", args),
                                    launcher->environment());
    testsupport::ExitStatus status = probe.finish(PROBE_LIMIT);
    EXPECT_TRUE(status.exited && status.code == 0) << probe.out() << probe.err();
    std::vector<std::string> lines;
    std::istringstream in(probe.out());
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(WindowsIdentity, DeviceTreeTableHoldsInTheWindowsBuild) {
    const std::vector<std::string> lines = probe_lines({"cases"});
    std::vector<std::string> wanted;
    for (const devicetree::Case &c : devicetree::cases()) {
        wanted.push_back("case " + c.name + ": ok");
    }
    EXPECT_EQ(lines, wanted);
}

TEST(WindowsIdentity, PortsWithoutADeviceGiveEmptyFieldsPromptly) {
    auto launcher = e2e::make_wine_launcher(WINDOWS_TEST_PROGRAM_DIR);
    boardsim::Pty pty;
    const std::string linked = launcher->port_name("/proc/" + std::to_string(getpid()) + "/fd/" +
                                                   std::to_string(pty.slave_fd()));
    const std::vector<std::string> ports = {linked, "\\\\.\\" + linked, "COM199", "nothing", ""};
    const std::vector<std::string> lines = probe_lines(ports);
    ASSERT_EQ(lines.size(), ports.size());
    for (size_t i = 0; i < ports.size(); i++) {
        const std::string empty =
            "port " + ports[i] + ": usb_id= serial= manufacturer= product= usb_path= us=";
        SCOPED_TRACE(lines[i]);
        ASSERT_EQ(lines[i].compare(0, empty.size(), empty), 0);
        // A lookup never waits on a device: a wait would take seconds.
        // Wine's device tree is slow, over 100 ms a lookup on a machine
        // loaded by a whole suite, but not a second.
        EXPECT_LT(std::stol(lines[i].substr(empty.size())), 1000000);
    }
    std::cout << "lookups under Wine:\n";
    for (const std::string &line : lines) {
        std::cout << "  " << line << '\n';
    }
}

} // namespace
