/*
 * Builds the command line, port name and environment for running a tester natively, under Wine or
 * through a Python script, and measures when and how the program ends. A Wine station leans on a
 * WineSession that must be started first: port_name repoints its single COM link at the board, and
 * the name it returns is what command takes as the port. Measured programs are ChildProcess
 * objects whose end is collected by wait_for_exit, while helper commands go through spawn and
 * reap. The Wine server is such a helper too, held as a direct child until the session is
 * destroyed.
 */
#include "stations.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace bench {

namespace {

// Far above the COM ports that Wine maps to the host's own serial devices.
const char WINE_COM_PORT[] = "COM60";
// Must name the same port as the constant above: this one is the link's file name under
// dosdevices, the other is what the program is told to open.
const char WINE_COM_DEVICE[] = "com60";

// Entries in `extra` win: an inherited variable of the same name is dropped rather than left
// beside the new one, since a program given both might read either.
std::vector<std::string> merged_environment(const std::map<std::string, std::string> &extra) {
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; entry++) {
        std::string text = *entry;
        // An entry without '=' is compared whole, as find then returns npos.
        if (extra.count(text.substr(0, text.find('='))) == 0) {
            entries.push_back(text);
        }
    }
    for (const auto &[name, value] : extra) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// Starts argv with standard input from /dev/null and the outputs into
// `log_path` (or /dev/null); the child's pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
            const std::string &log_path) {
    // The pointer arrays below point into these strings and into `argv`, so both must stay
    // unchanged until posix_spawnp returns.
    std::vector<std::string> entries = merged_environment(env);
    std::vector<char *> args, envp;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    for (const std::string &entry : entries) {
        envp.push_back(const_cast<char *>(entry.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string out = log_path.empty() ? "/dev/null" : log_path;
    // The child performs these actions in the order added, so stdout must be opened before it is
    // duplicated onto stderr. O_APPEND keeps what earlier runs wrote to the same log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // Looks args[0] up on PATH, so `argv` needs at least the program name. Failure comes back as
    // the return value, not through errno.
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// The exit code, or -1 when the child had to be killed at the limit.
int reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Death by a signal gives -1 as well, so callers can't tell it from a timeout.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        // Checked after waitpid, so even a zero limit looks at the child once. The blocking
        // waitpid after SIGKILL keeps a zombie from staying behind.
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The full path of a command on PATH (ChildProcess starts paths only).
std::string on_path(const std::string &command) {
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH element stands for the current directory: "/bin::/opt" tries /bin, then
        // ".", then /opt.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + command;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// A file that is missing or can't be read gives an empty string; WineSession::start relies on that
// while the server is still coming up.
std::string read_file(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

std::string tester_name(Tester tester) {
    switch (tester) {
    case Tester::tiltcheck:
        return "tiltcheck";
    case Tester::loopcheck_mcp2200:
        return "loopcheck-mcp2200";
    case Tester::loopcheck_ft2232:
        return "loopcheck-ft2232";
    }
    return "?";
}

std::vector<std::string> Station::command(Tester tester, const std::string &port) const {
    // Both loopcheck variants share an option here and the "loop" mode of the script below. For
    // example, loopcheck_ft2232 on COM60 under Wine becomes loader, bin_dir/loopcheck-ft2232.exe,
    // -d, COM60.
    const std::string port_option = tester == Tester::tiltcheck ? "-p" : "-d";
    switch (kind) {
    case Kind::native:
        return {bin_dir + "/" + tester_name(tester), port_option, port};
    case Kind::wine:
        return {wine->loader(), bin_dir + "/" + tester_name(tester) + ".exe", port_option, port};
    case Kind::python:
        return {"/usr/bin/python3", script, tester == Tester::tiltcheck ? "tilt" : "loop", port};
    }
    return {};
}

std::string Station::port_name(const std::string &slave_path) const {
    // Under Wine this is more than a lookup: each call moves the session's one COM port to the
    // given slave, so call it before starting the program that will open the port.
    return kind == Kind::wine ? wine->map_port(slave_path) : slave_path;
}

std::map<std::string, std::string> Station::environment() const {
    return kind == Kind::wine ? wine->environment() : std::map<std::string, std::string>{};
}

std::chrono::milliseconds Station::start_limit() const {
    return std::chrono::milliseconds(kind == Kind::wine ? 60000 : 10000);
}

bool Ending::exited_with(int code) const {
    // An exit status keeps only the low 8 bits, so exited_with(-1) matches 255. A program ended by
    // a signal matches no code.
    return WIFEXITED(raw_status) && WEXITSTATUS(raw_status) == (code & 0xFF);
}

double Ending::cpu_ms() const {
    // 1 s and 250000 us give 1250.0 ms.
    auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Ending wait_for_exit(testsupport::ChildProcess &program, std::chrono::milliseconds limit) {
    const pid_t pid = program.pid();
    Ending ending;
    bool ended = false;
    // A pidfd turns readable the moment the process ends; without one, look
    // every 100 us.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // The syscall gives -1 where the kernel lacks it, which selects the polling branch.
    if (pidfd >= 0) {
        pollfd watch = {pidfd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&watch, 1, static_cast<int>(limit.count()));
        } while (ready < 0 && errno == EINTR);
        // Stamped before close and wait4 so that their cost stays out of the measured time.
        ending.at = Clock::now();
        close(pidfd);
        ended = ready > 0;
    } else {
        const auto deadline = Clock::now() + limit;
        while (!ended && Clock::now() < deadline) {
            siginfo_t info = {};
            // WNOWAIT leaves the ended child waitable; without it the wait4 below would find
            // nothing to collect. With WNOHANG the call also returns 0 when nothing has ended, and
            // si_pid then stays 0, hence the second test.
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                ended = true;
                ending.at = Clock::now();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }
    if (!ended) {
        // Without the kill, the blocking wait4 below could hang on a program that never ends.
        kill(pid, SIGKILL);
    }
    while (wait4(pid, &ending.raw_status, 0, &ending.usage) < 0 && errno == EINTR) {
    }
    // Thrown only after wait4, so a timed-out program is already reaped when the caller sees the
    // exception.
    if (!ended) {
        throw std::runtime_error("still running after " + std::to_string(limit.count()) +
                                 " ms; stdout:\n" + program.out());
    }
    return ending;
}

void expect_output(testsupport::ChildProcess &program, const std::string &text,
                   std::chrono::milliseconds limit, int occurrence) {
    if (!program.wait_for_output(text, limit, occurrence)) {
        std::string how = "still running";
        if (!program.running()) {
            // The program has already ended, so this mainly fetches its status. The raw value is a
            // wait status: exit code 3 shows as 768, death by SIGKILL as 9.
            const Ending ending = wait_for_exit(program, std::chrono::seconds(1));
            how = "ended with raw status " + std::to_string(ending.raw_status);
        }
        throw std::runtime_error("never saw '" + text + "' (" + std::to_string(occurrence) + "), " +
                                 how + "\nstdout:\n" + program.out() + "\nstderr:\n" +
                                 program.err());
    }
}

Clock::time_point output_at(const testsupport::ChildProcess &program, const std::string &text,
                            int occurrence) {
    auto at = program.output_time(text, occurrence);
    if (!at) {
        throw std::runtime_error("no time stamp for '" + text + "'");
    }
    return *at;
}

int count_of(const std::string &haystack, const std::string &text) {
    int count = 0;
    // Advancing by one character counts overlapping matches: "aa" occurs twice in "aaa". An empty
    // `text` gives the length plus one.
    for (size_t at = haystack.find(text); at != std::string::npos;
         at = haystack.find(text, at + 1)) {
        count++;
    }
    return count;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

long peak_resident_kib(const testsupport::ChildProcess &program) {
    std::ifstream status("/proc/" + std::to_string(program.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 is a starts-with test. atol skips the blanks after the six-character
        // label and stops at the unit, so "VmHWM:  5120 kB" gives 5120. A process that has ended
        // but isn't reaped has no such line, which leads to -1.
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

int run_quietly(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                std::chrono::milliseconds limit) {
    const pid_t pid = spawn(argv, env, "");
    // A failed spawn must not reach reap: waitpid takes -1 as any child, and kill takes it as
    // every process it may signal.
    return pid < 0 ? -1 : reap(pid, limit);
}

// ---- Wine ------------------------------------------------------------------

std::unique_ptr<WineSession> WineSession::start(const std::string &prefix, std::string *why_not) {
    // From here on an early return destroys the session, and its destructor stops the server if
    // one was started.
    std::unique_ptr<WineSession> session(new WineSession(prefix));
    session->loader_ = on_path("wine");
    if (session->loader_.empty()) {
        *why_not = "wine is not on PATH";
        return nullptr;
    }
    // A console program needs no display; a display would only slow the
    // session's start.
    unsetenv("DISPLAY");
    // Alters the bench's own environment, which merged_environment copies for later commands, and
    // stays in effect after this function returns.
    unsetenv("WAYLAND_DISPLAY");
    const auto env = session->environment();
    if (run_quietly({"mkdir", "-p", prefix}, {}, std::chrono::seconds(5)) != 0) {
        *why_not = "cannot make the prefix " + prefix;
        return nullptr;
    }
    // A server of this prefix left over from an aborted run would refuse a
    // second one.
    run_quietly({"wineserver", "-k"}, env, std::chrono::seconds(10));
    // -k asks the old server to quit and -w waits until it is gone. Both results are ignored, as
    // there may be no server to stop.
    run_quietly({"wineserver", "-w"}, env, std::chrono::seconds(10));

    // In the foreground of its own process (not a daemon leading a session
    // of its own, which would take a board's pty as its terminal), kept alive
    // with -p so that no run pays for a server start.
    const std::string log = prefix + ".server.log";
    session->server_pid_ = spawn({"wineserver", "-f", "-p"}, env, log);
    if (session->server_pid_ < 0) {
        *why_not = "cannot start wineserver";
        return nullptr;
    }
    // The server names its socket directory in the prefix once it listens.
    struct stat prefix_status = {};
    // The directory name is built from the prefix's device and inode in hex: device 0x802 and
    // inode 0x1234 give "/server-802-1234". The prefix must therefore exist by now, which the
    // mkdir above ensures.
    stat(prefix.c_str(), &prefix_status);
    char server_dir[64];
    snprintf(server_dir, sizeof server_dir, "/server-%llx-%llx",
             (unsigned long long)prefix_status.st_dev, (unsigned long long)prefix_status.st_ino);
    const std::string fallback = "/tmp/.wine-" + std::to_string(getuid()) + server_dir + "/socket";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    struct stat socket_status = {};
    for (;;) {
        // Read again on each pass, because the server may write it only after the first look;
        // until then the fallback path is tried.
        std::string tmp_dir = read_file(prefix + "/wineserver");
        while (!tmp_dir.empty() && (tmp_dir.back() == '\n' || tmp_dir.back() == '\0')) {
            tmp_dir.pop_back();
        }
        // A relative name is taken from TMPDIR, or /tmp when that is unset or empty.
        if (!tmp_dir.empty() && tmp_dir[0] != '/') {
            const char *tmp = getenv("TMPDIR");
            tmp_dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + tmp_dir;
        }
        const std::string socket = tmp_dir.empty() ? fallback : tmp_dir + server_dir + "/socket";
        if (stat(socket.c_str(), &socket_status) == 0 && S_ISSOCK(socket_status.st_mode)) {
            break;
        }
        if (Clock::now() >= deadline) {
            *why_not = "no wine server came up (see " + log + ")";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    struct stat registry = {};
    // Has to be tested before wineboot runs, since that creates the registry file in a new prefix.
    const bool fresh = stat((prefix + "/system.reg").c_str(), &registry) != 0;
    std::vector<std::string> boot = {"wineboot"};
    if (fresh) {
        boot.push_back("-i");
    }
    if (run_quietly(boot, env, std::chrono::seconds(180)) != 0) {
        *why_not = "wineboot failed";
        return nullptr;
    }
    // The session's start maps the machine's own serial devices to com1 and
    // up (ttyS0 is the console): the Wine suite's rule takes them out again.
    if (run_quietly({"sh", BENCH_WINE_ENV, "ports", prefix}, env, std::chrono::seconds(30)) != 0) {
        *why_not = "COM ports of the machine's own serial devices are left in " + prefix;
        return nullptr;
    }
    return session;
}

WineSession::~WineSession() {
    if (server_pid_ > 0) {
        // The server runs in the foreground as our own child, so reap can wait for it after the
        // polite request and kill it if it lingers for ten seconds.
        run_quietly({"wineserver", "-k"}, environment(), std::chrono::seconds(10));
        reap(server_pid_, std::chrono::seconds(10));
    }
    unlink((prefix_ + "/dosdevices/" + WINE_COM_DEVICE).c_str());
}

std::map<std::string, std::string> WineSession::environment() const {
    // WINEPREFIX is what ties each command to this session's server. The empty override disables
    // mscoree and mshtml, which keeps Wine from offering to install Mono and Gecko in a new
    // prefix.
    return {{"WINEPREFIX", prefix_},
            {"WINEARCH", "win64"},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"}};
}

std::string WineSession::map_port(const std::string &slave_path) const {
    const std::string link = prefix_ + "/dosdevices/" + WINE_COM_DEVICE;
    // symlink refuses an existing name, so the previous board's link goes first. A missing link is
    // no error here; a real problem shows up in symlink.
    unlink(link.c_str());
    if (symlink(slave_path.c_str(), link.c_str()) != 0) {
        throw std::runtime_error("cannot link " + link + ": " + strerror(errno));
    }
    return WINE_COM_PORT;
}

} // namespace bench
