// Placeholder until the device-tree lookup lands: every port reads as one
// that is not on USB.
#include "port_identity.h"

namespace boardlog {

PortIdentity look_up_port_identity(const std::string &) {
    return {};
}

} // namespace boardlog
