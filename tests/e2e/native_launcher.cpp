/*
 * Starts the programs straight from a build folder, and chooses between that and the Wine
 * launcher. The command line and the expected getopt messages share one full path, because getopt
 * puts argv[0] in front of its text. Output and environment keep the base class defaults.
 */
#include "launcher.h"

#include <cstdlib>
#include <stdexcept>

namespace e2e {

namespace {

class NativeLauncher : public Launcher {
  public:
    explicit NativeLauncher(std::string bin_dir) : bin_dir_(std::move(bin_dir)) {}
    std::string name() const override {
        return "linux";
    }
    std::vector<std::string> command(const std::string &deliverable,
                                     const std::vector<std::string> &args) const override {
        std::vector<std::string> argv = {program_name(deliverable)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    std::string port_name(const std::string &held_path) override {
        return held_path;
    }
    std::string program_name(const std::string &deliverable) const override {
        return bin_dir_ + "/" + deliverable;
    }
    std::string invalid_option_text(const std::string &deliverable, char option) const override {
        // This is glibc's wording, quotes included; the tests compare it exactly.
        return program_name(deliverable) + ": invalid option -- '" + option + "'\n";
    }
    std::string missing_argument_text(const std::string &deliverable, char option) const override {
        return program_name(deliverable) + ": option requires an argument -- '" + option + "'\n";
    }

  private:
    std::string bin_dir_;
};

} // namespace

#ifdef E2E_WITH_WINE
// Defined in wine_launcher.cpp; the signature must match or the link fails.
std::unique_ptr<Launcher> make_wine_launcher();
#endif

std::unique_ptr<Launcher> make_launcher() {
    const char *which = getenv("E2E_LAUNCHER");
    if (which != nullptr && std::string(which) == "wine") {
#ifdef E2E_WITH_WINE
        return make_wine_launcher();
#else
        throw std::runtime_error("this test binary was built without the Wine launcher");
#endif
    }
    // Read only once Wine is ruled out, so a Wine run does not need this variable.
    const char *bin = getenv("E2E_BIN_DIR");
    if (bin == nullptr) {
        throw std::runtime_error("E2E_BIN_DIR is not set");
    }
    return std::make_unique<NativeLauncher>(bin);
}

} // namespace e2e
