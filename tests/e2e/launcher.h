// How the end-to-end tests start a program: natively, or as a Windows
// program under Wine. The case tables are the same for both.
#ifndef TESTS_E2E_LAUNCHER_H
#define TESTS_E2E_LAUNCHER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

class Launcher {
  public:
    virtual ~Launcher() = default;
    // "linux" or "wine": the name that skip-on lines use.
    virtual std::string name() const = 0;
    // The command that starts a deliverable ("tiltcheck", "loopcheck-ft2232").
    virtual std::vector<std::string> command(const std::string &deliverable,
                                             const std::vector<std::string> &args) const = 0;
    // The port name an operator would type for the board whose pty slave the
    // simulator holds at held_path (see boardsim::Board::held_port_path).
    virtual std::string port_name(const std::string &held_path) = 0;
    // How the program names itself (the first command-line word it gets).
    virtual std::string program_name(const std::string &deliverable) const = 0;
    // The option parser's own diagnostics, which are the platform's.
    virtual std::string invalid_option_text(const std::string &deliverable, char option) const = 0;
    virtual std::string missing_argument_text(const std::string &deliverable,
                                              char option) const = 0;
    // Output as the tests compare it (line ends made plain).
    virtual std::string normalise(const std::string &output) const {
        return output;
    }
    virtual std::map<std::string, std::string> environment() const {
        return {};
    }
    // Extra time a run may take on top of the program's own waits.
    virtual int slack_ms() const {
        return 0;
    }
};

// Picked by the environment: E2E_LAUNCHER=wine for the Windows build, else
// the native programs in E2E_BIN_DIR (set by the build).
std::unique_ptr<Launcher> make_launcher();

} // namespace e2e

#endif
