// Runs in the Windows build under Wine (windows_identity_test.cpp):
//   port_identity_probe cases          the device-tree table, one line each
//   port_identity_probe PORT...        each port's identity and the time one
//                                      lookup took, in microseconds
#include "port_identity.h"
#include "windows_device_tree_cases.h"

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "cases") == 0) {
        for (const devicetree::Case &c : devicetree::cases()) {
            const std::string result = c.check();
            printf("case %s: %s\n", c.name.c_str(), result.empty() ? "ok" : result.c_str());
        }
        return 0;
    }
    const int tries = 20;
    for (int i = 1; i < argc; i++) {
        boardlog::PortIdentity identity;
        const auto start = std::chrono::steady_clock::now();
        for (int j = 0; j < tries; j++) {
            identity = boardlog::look_up_port_identity(argv[i]);
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        printf("port %s: usb_id=%s serial=%s manufacturer=%s product=%s usb_path=%s us=%lld\n",
               argv[i], identity.usb_id.c_str(), identity.serial.c_str(),
               identity.manufacturer.c_str(), identity.product.c_str(), identity.usb_path.c_str(),
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::microseconds>(spent).count() / tries));
    }
    return 0;
}
