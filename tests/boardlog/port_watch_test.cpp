// The port watch on a station's names: links to ptys that appear and
// vanish as boards are plugged and pulled, a folder that comes with the
// first board, a board swapped faster than boardlog looks, a node that is
// there but does not open, and a watch that stays asleep while nothing
// changes.
#include "on_plug.h"
#include "port_watch.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using boardlog::PortWatch;
using Clock = std::chrono::steady_clock;

const auto DEADLINE = std::chrono::seconds(10);

class Scratch {
  public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "port-watch-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no scratch folder");
        }
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path &path() const {
        return path_;
    }

  private:
    fs::path path_;
};

// Plugs as udev does: the link made beside and renamed into place.
void link_to(const fs::path &target, const fs::path &link) {
    fs::path staged = link.string() + ".new";
    fs::create_symlink(target, staged);
    fs::rename(staged, link);
}

bool readable(int fd, int timeout_ms) {
    pollfd watched = {fd, POLLIN, 0};
    return poll(&watched, 1, timeout_ms) == 1;
}

// Waits on the watch's descriptor, as the relay does, until the changes
// satisfy done; the changes seen last.
PortWatch::Changes wait_until(PortWatch &watch,
                              const std::function<bool(const PortWatch::Changes &)> &done) {
    const auto deadline = Clock::now() + DEADLINE;
    PortWatch::Changes changes;
    bool left = false;
    while (Clock::now() < deadline) {
        const auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!readable(watch.wait().fd, static_cast<int>(rest.count()) + 1)) {
            continue;
        }
        changes = watch.take_changes();
        left = left || changes.left;
        changes.left = left;
        if (done(changes)) {
            return changes;
        }
    }
    ADD_FAILURE() << "the watch never saw the change";
    return changes;
}

bool arrived(const PortWatch::Changes &changes) {
    return changes.present;
}
bool gone(const PortWatch::Changes &changes) {
    return !changes.present;
}

PortWatch::Changes started(PortWatch &watch, const fs::path &name) {
    std::string why;
    EXPECT_TRUE(watch.start(name.string(), why)) << why;
    EXPECT_GE(watch.wait().fd, 0);
    return watch.take_changes();
}

// A board at a socket link: seen when plugged, usable, seen when pulled.
// The table's name is reached through links and folders that come and go.
struct Layout {
    const char *name;
    fs::path socket;               // the name boardlog is given, under the scratch folder
    std::vector<fs::path> folders; // made at the plug, removed at the pull (as udev does)
};

class PlugAndPull : public testing::TestWithParam<Layout> {};

TEST_P(PlugAndPull, ArrivalAndRemovalAreSeen) {
    Scratch scratch;
    const Layout &layout = GetParam();
    const fs::path socket = scratch.path() / layout.socket;
    PortWatch watch;
    PortWatch::Changes initial = started(watch, socket);
    EXPECT_FALSE(initial.present);
    EXPECT_FALSE(watch.usable());

    for (int board = 0; board < 3; board++) {
        boardsim::Pty device;
        device.hold_slave();
        for (const fs::path &folder : layout.folders) {
            fs::create_directories(scratch.path() / folder);
        }
        link_to(device.slave_path(), socket);
        wait_until(watch, arrived);
        EXPECT_TRUE(watch.usable()) << "board " << board;

        fs::remove(socket);
        for (auto folder = layout.folders.rbegin(); folder != layout.folders.rend(); ++folder) {
            fs::remove(scratch.path() / *folder);
        }
        PortWatch::Changes pulled = wait_until(watch, gone);
        EXPECT_TRUE(pulled.left);
        EXPECT_FALSE(watch.usable());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PlugAndPull,
                         testing::Values(Layout{"link_in_a_folder_that_stays", "port", {}},
                                         Layout{"folders_made_with_the_first_board",
                                                "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
                                                {"serial", "serial/by-path"}}),
                         [](const testing::TestParamInfo<Layout> &info) {
                             return std::string(info.param.name);
                         });

// The device node itself goes (the adapter's driver lets go of it) while
// the link stays, pointing nowhere.
TEST(PortWatch, NodeThatVanishesBehindItsLinkIsGone) {
    Scratch scratch;
    const fs::path socket = scratch.path() / "port";
    auto device = std::make_unique<boardsim::Pty>();
    link_to(device->slave_path(), socket);
    PortWatch watch;
    EXPECT_TRUE(started(watch, socket).present);
    EXPECT_TRUE(watch.usable());

    device.reset();
    PortWatch::Changes pulled = wait_until(watch, gone);
    EXPECT_TRUE(pulled.left);
    EXPECT_FALSE(watch.usable());
}

// Through a second link (by-path's link to the name the kernel gave the
// node): the second one pointed elsewhere is another board.
TEST(PortWatch, LinkOnTheWayRepointedIsAnotherBoard) {
    Scratch scratch;
    const fs::path socket = scratch.path() / "port";
    const fs::path kernel_name = scratch.path() / "dev" / "ttyUSB0";
    fs::create_directories(kernel_name.parent_path());
    boardsim::Pty first;
    boardsim::Pty second;
    link_to(first.slave_path(), kernel_name);
    link_to(kernel_name, socket);
    PortWatch watch;
    EXPECT_TRUE(started(watch, socket).present);

    link_to(second.slave_path(), kernel_name);
    PortWatch::Changes swapped = wait_until(watch, [](const PortWatch::Changes &) { return true; });
    EXPECT_TRUE(swapped.present);
    EXPECT_TRUE(swapped.left);
}

// Pulled and plugged again before boardlog reads the events: the board
// that left is not taken for the one that came, nor for itself plugged
// back in (the same node, as a pty that the simulator kept).
TEST(PortWatch, BoardSwappedBeforeTheWatchLooksStillLeft) {
    for (bool same_board : {false, true}) {
        SCOPED_TRACE(same_board ? "the same board again" : "another board");
        Scratch scratch;
        const fs::path socket = scratch.path() / "port";
        boardsim::Pty first;
        boardsim::Pty second;
        link_to(first.slave_path(), socket);
        PortWatch watch;
        EXPECT_TRUE(started(watch, socket).present);
        EXPECT_FALSE(watch.take_changes().left);

        fs::remove(socket);
        link_to((same_board ? first : second).slave_path(), socket);
        ASSERT_TRUE(readable(watch.wait().fd, 10000));
        PortWatch::Changes changes = watch.take_changes();
        EXPECT_TRUE(changes.present);
        EXPECT_TRUE(changes.left);
    }
}

// The board taken at the next-board prompt keeps its traffic until it
// leaves. Events of its own plug can be read only after it was taken (its
// link made beside and renamed onto the socket's name, as udev does, read
// half before and half after): they are no pull of it.
TEST(PlugKeys, TrafficEndsOnlyWhenTheBoardLeaves) {
    using boardlog::PlugKeys;
    using Prompt = boardlog::VerdictReader::Prompt;
    Scratch scratch;
    const fs::path socket = scratch.path() / "port";
    boardsim::Pty board;
    PortWatch watch;
    EXPECT_FALSE(started(watch, socket).present);
    PlugKeys keys(watch);
    keys.prompt(Prompt::next_board);
    EXPECT_EQ(keys.take_keys(), "");

    link_to(board.slave_path(), socket);
    ASSERT_TRUE(readable(watch.wait().fd, 10000));
    keys.watch_woke();
    EXPECT_EQ(keys.take_keys(), std::string(1, PlugKeys::KEY)) << "the board is taken";

    link_to(board.slave_path(), socket); // the plug's late events
    ASSERT_TRUE(readable(watch.wait().fd, 10000));
    keys.watch_woke();
    keys.prompt(Prompt::pause);
    EXPECT_EQ(keys.take_keys(), "") << "the traffic ended with the board in its socket";

    fs::remove(socket);
    ASSERT_TRUE(readable(watch.wait().fd, 10000));
    keys.watch_woke();
    EXPECT_EQ(keys.take_keys(), std::string(1, PlugKeys::KEY)) << "the pull ends the traffic";
}

// Present is not usable: a node that does not open is not a board yet.
TEST(PortWatch, NodeThatDoesNotOpenIsNotUsable) {
    Scratch scratch;
    const fs::path socket = scratch.path() / "port";
    fs::create_directory(scratch.path() / "not-a-device");
    link_to(scratch.path() / "not-a-device", socket);
    PortWatch watch;
    EXPECT_TRUE(started(watch, socket).present);
    EXPECT_FALSE(watch.usable());
}

// While nothing changes on the way to the node, nothing wakes boardlog:
// the descriptor stays unreadable, and the events of other names in the
// same folder are read without reporting a change.
TEST(PortWatch, AsleepWhileNothingChanges) {
    Scratch scratch;
    const fs::path socket = scratch.path() / "port";
    const fs::path elsewhere = scratch.path() / "device";
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "node").put('\n');
    link_to(elsewhere / "node", socket);
    PortWatch watch;
    EXPECT_TRUE(started(watch, socket).present);

    EXPECT_FALSE(readable(watch.wait().fd, 300));

    std::ofstream(scratch.path() / "unrelated").put('\n');
    fs::remove(scratch.path() / "unrelated");
    ASSERT_TRUE(readable(watch.wait().fd, 10000));
    PortWatch::Changes changes = watch.take_changes();
    EXPECT_TRUE(changes.present);
    EXPECT_FALSE(changes.left);
    EXPECT_FALSE(readable(watch.wait().fd, 300));
}

} // namespace
