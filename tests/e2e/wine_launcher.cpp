// The Windows programs under Wine, for the same case tables as the native
// ones. The prefix and its server are set up by wine-env.sh (the ctest
// fixture); each test links its simulated board's pty to a COM port of its
// own in the prefix, so that the program opens it as an operator types it.
//
// Environment: E2E_WINDOWS_BIN_DIR (the cross-built .exe files),
// E2E_WINE_PREFIX (the prefix), E2E_WINE (the wine loader); each defaults to
// the value the build gave, and E2E_WINE to "wine" on the PATH.
#include "wine_launcher.h"

#include "child_process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace e2e {

namespace {

namespace fs = std::filesystem;

// Ports well above the ones Wine maps to the host's own serial devices at
// session start (com1 and up, which wine-env.sh takes out again), and below
// COM99, which the Windows cases use as a port that does not exist.
const int FIRST_TEST_PORT = 20;
const int LAST_TEST_PORT = 89;

// Start-up of a Windows program with the server already running (about
// 50 ms, more on a loaded machine), and reads whose total time-out
// overshoots by up to 16 ms when the first byte comes late.
const int WINE_SLACK_MS = 1000;

// Left by wine-env.sh once the prefix is made.
const char PREFIX_READY_STAMP[] = ".boardcheck-prefix-ready";

#ifndef E2E_WINDOWS_BIN_DIR_BUILT_IN
#define E2E_WINDOWS_BIN_DIR_BUILT_IN ""
#endif
#ifndef E2E_WINE_PREFIX_BUILT_IN
#define E2E_WINE_PREFIX_BUILT_IN ""
#endif
#ifndef E2E_WINE_BUILT_IN
#define E2E_WINE_BUILT_IN ""
#endif

// The variable's value, else the build's, else "".
std::string setting(const char *name, const char *built_in) {
    const char *value = getenv(name);
    if (value != nullptr && value[0] != '\0') {
        return value;
    }
    return built_in;
}

std::string required_setting(const char *name, const char *built_in) {
    std::string value = setting(name, built_in);
    if (value.empty()) {
        throw std::runtime_error(std::string(name) + " is not set");
    }
    return value;
}

std::string find_on_path(const std::string &program) {
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    throw std::runtime_error(program + " is not on the PATH");
}

fs::path windows_bin_dir(const std::string &chosen) {
    fs::path dir = chosen.empty()
                       ? required_setting("E2E_WINDOWS_BIN_DIR", E2E_WINDOWS_BIN_DIR_BUILT_IN)
                       : chosen;
    if (!fs::is_directory(dir)) {
        throw std::runtime_error("no Windows programs in " + dir.string() +
                                 ": build them with make windows");
    }
    return fs::canonical(dir);
}

// Wine's drive Z: is the Unix root; "/work/x.exe" is "Z:\work\x.exe".
std::string dos_path(const fs::path &unix_path) {
    std::string text = "Z:" + unix_path.string();
    for (char &c : text) {
        if (c == '/') {
            c = '\\';
        }
    }
    return text;
}

class WineLauncher : public Launcher {
  public:
    explicit WineLauncher(const std::string &bin_dir)
        : bin_dir_(windows_bin_dir(bin_dir)),
          prefix_(fs::absolute(required_setting("E2E_WINE_PREFIX", E2E_WINE_PREFIX_BUILT_IN))),
          wine_(setting("E2E_WINE", E2E_WINE_BUILT_IN)) {
        if (wine_.empty()) {
            wine_ = find_on_path("wine");
        }
        if (!fs::exists(prefix_ / PREFIX_READY_STAMP)) {
            throw std::runtime_error("no Wine prefix at " + prefix_.string() +
                                     ": run tests/e2e/wine-env.sh start " + prefix_.string());
        }
    }

    ~WineLauncher() override {
        for (const auto &[slave, port] : ports_) {
            // The link goes with the test; another test may take the number.
            std::error_code ignored;
            fs::path link = port_link(port.number);
            if (fs::read_symlink(link, ignored) == fs::path(port.target)) {
                fs::remove(link, ignored);
            }
            close(port.lock_fd);
        }
    }

    std::string name() const override {
        return "wine";
    }

    std::vector<std::string> command(const std::string &deliverable,
                                     const std::vector<std::string> &args) const override {
        fs::path exe = bin_dir_ / (deliverable + ".exe");
        if (!fs::exists(exe)) {
            throw std::runtime_error(exe.string() + " is missing: build it with make windows");
        }
        std::vector<std::string> argv = {wine_, program_name(deliverable)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // A COM number no other test holds, from a lock file kept for the
    // launcher's life, and a link from that port to the board's pty slave,
    // through the simulator's own descriptor, which ends with the board.
    std::string port_name(const std::string &held_path) override {
        auto known = ports_.find(held_path);
        if (known == ports_.end()) {
            Port port = take_free_port();
            port.target = held_path;
            known = ports_.emplace(held_path, port).first;
        }
        const Port &port = known->second;
        fs::path link = port_link(port.number);
        fs::path staged = link.string() + ".new";
        std::error_code ignored;
        fs::remove(staged, ignored);
        fs::create_symlink(port.target, staged);
        fs::rename(staged, link);
        return "COM" + std::to_string(port.number);
    }

    // The C runtime gives argv[0] as the full DOS path the program was
    // started by.
    std::string program_name(const std::string &deliverable) const override {
        return dos_path(bin_dir_ / (deliverable + ".exe"));
    }

    // MinGW-w64's getopt, which names the program by argv[0].
    std::string invalid_option_text(const std::string &deliverable, char option) const override {
        return program_name(deliverable) + ": unknown option -- " + option + "\n";
    }
    std::string missing_argument_text(const std::string &deliverable, char option) const override {
        return program_name(deliverable) + ": option requires an argument -- " + option + "\n";
    }

    // Standard output and standard error are in text mode: CR LF.
    std::string normalise(const std::string &output) const override {
        return testsupport::normalise_line_ends(output);
    }

    std::map<std::string, std::string> environment() const override {
        std::map<std::string, std::string> env = {
            {"WINEPREFIX", prefix_.string()},
            {"WINEARCH", "win64"},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
        };
        // Console programs need no display; an empty one keeps Wine's
        // graphics driver from reaching for the developer's.
        if (getenv("DISPLAY") != nullptr) {
            env["DISPLAY"] = "";
        }
        return env;
    }

    int slack_ms() const override {
        return WINE_SLACK_MS;
    }

  private:
    struct Port {
        int number;
        int lock_fd;
        std::string target; // what the COM port's link points at
    };

    fs::path port_link(int number) const {
        return prefix_ / "dosdevices" / ("com" + std::to_string(number));
    }

    Port take_free_port() {
        fs::path locks = prefix_ / "com-ports";
        fs::create_directories(locks);
        for (int number = FIRST_TEST_PORT; number <= LAST_TEST_PORT; number++) {
            std::string lock_path = (locks / ("com" + std::to_string(number) + ".lock")).string();
            int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                throw std::runtime_error("cannot open " + lock_path + ": " + strerror(errno));
            }
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                return {number, fd, ""};
            }
            close(fd);
        }
        throw std::runtime_error("no free COM port between COM" + std::to_string(FIRST_TEST_PORT) +
                                 " and COM" + std::to_string(LAST_TEST_PORT));
    }

    fs::path bin_dir_;
    fs::path prefix_;
    std::string wine_;
    std::map<std::string, Port> ports_;
};

} // namespace

std::unique_ptr<Launcher> make_wine_launcher() {
    return std::make_unique<WineLauncher>("");
}

std::unique_ptr<Launcher> make_wine_launcher(const std::string &bin_dir) {
    return std::make_unique<WineLauncher>(bin_dir);
}

} // namespace e2e
