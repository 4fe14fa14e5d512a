// The Windows device-tree texts read natively; the Wine probe runs the same
// table in the cross build (windows_identity_test.cpp).
#include "windows_device_tree_cases.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsDeviceTree, EveryCaseHolds) {
    for (const devicetree::Case &c : devicetree::cases()) {
        EXPECT_EQ(c.check(), "") << c.name;
    }
}

} // namespace
