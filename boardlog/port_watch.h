// The port watch: tells boardlog when a board's device appears at the
// tester's port name and when it goes, so that a station can start a test
// when a board is plugged in and end its traffic when it is pulled out.
//
// It watches a name (a link that follows the socket, such as
// /dev/serial/by-path/..., or a device node), through every link on the
// way to the node. It never configures a port: a node is usable when it
// exists and opens (without becoming anyone's controlling terminal, without
// waiting for a carrier), and it is closed at once. The machine's own
// serial ports (/dev/ttyS*) are never opened: such a node counts as
// present but never usable.
//
// It costs nothing while nothing changes. On Linux the kernel tells it
// (inotify on the folders of the name and of each link's target): wait()
// gives a descriptor that turns readable when one of them changes, and
// nothing else wakes it. On Windows the COM name is looked up every
// wait().period_ms (port_watch_win32.cpp says why): a lookup of the name
// and an open of the port, closed at once.
//
//   start(name, why)  -> true, or false with the system's reason
//   wait()            -> what to wait on: fd (POSIX; -1 elsewhere), and
//                        period_ms (-1 where the fd says it all)
//   take_changes()    -> reads what is pending, without blocking, and says
//                        whether the node is there now and whether it went
//                        away at any moment since the previous call (a
//                        board swapped faster than the call still counts)
//   usable()          -> the node is there and opens now
//
// Bindings: port_watch_linux.cpp, port_watch_win32.cpp.
#ifndef BOARDLOG_PORT_WATCH_H
#define BOARDLOG_PORT_WATCH_H

#include <memory>
#include <string>

namespace boardlog {

class PortWatch {
  public:
    struct Wait {
        int fd = -1;
        int period_ms = -1;
    };
    struct Changes {
        bool present = false; // the name leads to a node now
        bool left = false;    // it did not, at some moment since the previous call
    };

    PortWatch();
    ~PortWatch();
    PortWatch(const PortWatch &) = delete;
    PortWatch &operator=(const PortWatch &) = delete;

    bool start(const std::string &name, std::string &why);
    Wait wait() const;
    Changes take_changes();
    bool usable() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace boardlog

#endif
