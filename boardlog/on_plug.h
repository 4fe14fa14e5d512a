// Plug to test (--on-plug): the keys a hands-free loopback station gives
// the tester in the operator's place, from the tester's prompts and the
// port watch (port_watch.h).
//
//   first prompt       -> a space once the port's node is there and opens
//   next-board prompt  -> the same, for a board plugged since the last was
//                         taken: a board left in its socket is not tested
//                         twice; it must be pulled out first
//   pause (traffic)    -> a space as soon as the board is pulled out (or
//                         at once, if it went during the test)
//
// The operator's own keys count as theirs: a key typed at a prompt takes
// the prompt's place, and the station gives none until the next prompt.
// A node that is there but does not open yet (udev still at work, another
// program holding it) is looked at again every RETRY_MS, only then.
//
//   socket_name_warning(port)  -> "" for a name that follows the socket,
//                                 else why its meaning can move
//   own_serial_port(port)      -> the machine's own serial port, which a
//                                 station never watches
#ifndef BOARDLOG_ON_PLUG_H
#define BOARDLOG_ON_PLUG_H

#include "boardlog.h"
#include "port_watch.h"

#include <string>

namespace boardlog {

std::string socket_name_warning(const std::string &port);
bool own_serial_port(const std::string &port);

class PlugKeys {
  public:
    static const int RETRY_MS = 100;
    static const char KEY = ' ';

    // watch: started
    explicit PlugKeys(PortWatch &watch);

    void prompt(VerdictReader::Prompt prompt);
    void watch_woke();
    void operator_typed();
    std::string take_keys();
    int look_again_ms() const;

  private:
    enum class Waiting { nothing, board, pull };

    PortWatch &watch_;
    Waiting waiting_ = Waiting::nothing;
    bool present_ = false;
    bool left_since_taken_ = true; // since the last start key, or the traffic's start
    bool unusable_ = false;        // there at a prompt, but would not open
};

} // namespace boardlog

#endif
