// The Wine launcher (wine_launcher.cpp), for test programs that run Windows
// programs of their own besides the deliverables (tests/windows).
#ifndef TESTS_E2E_WINE_LAUNCHER_H
#define TESTS_E2E_WINE_LAUNCHER_H

#include "launcher.h"

#include <memory>
#include <string>

namespace e2e {

// The deliverables in E2E_WINDOWS_BIN_DIR (or the build's folder).
std::unique_ptr<Launcher> make_wine_launcher();
// command("name", ...) runs bin_dir/name.exe; the same prefix and ports.
std::unique_ptr<Launcher> make_wine_launcher(const std::string &bin_dir);

} // namespace e2e

#endif
