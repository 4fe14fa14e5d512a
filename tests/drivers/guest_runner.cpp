// The guest half of the real-driver suite. It runs as the guest's init work,
// with the guest console (ttyS0) on its standard input and output, and runs
// the testers on the kernel's own serial drivers while the host's simulators
// play the boards at the far end of each emulated device.
//
// The guest's ports, as the host wires them up (the FT232s' serial numbers
// in parentheses; USB port 4 is free, for a board replugged elsewhere):
//   ttyUSB on USB port 1  ftdi_sio  Quarlin adapter with a good board
//                                   (BCADAPTER01)
//   ttyUSB on USB port 2  ftdi_sio  loopback board with its jumper
//                                   (BCLOOP0002)
//   ttyUSB on USB port 3  ftdi_sio  Quarlin adapter without a chip
//                                   (BCNOCHIP03)
//   ttyACM0               cdc_acm   the dummy_hcd/g_serial pair (BCACM0001);
//                                   its gadget end ttyGS0 is relayed to a
//                                   loopback board's port
// and in the amd64 guest (run_all):
//   ttyS1                 8250      Quarlin adapter with a good board
//   ttyS2                 8250      loopback board with its jumper
//   ttyS3                 8250      loopback board with its jumper, for ACM
//   ttyS4                 8250      loopback board without a jumper
// or in the arm64 and armhf guests (run_arm64), whose console is hvc0:
//   ttyAMA0               amba-pl011  the host switches its far end between
//                                     a Quarlin adapter with a good board,
//                                     a loopback board with its jumper and
//                                     one without ("REQ uart NAME")
//
// Console lines: "@@ START name", "@@ PASS name", "@@ FAIL name: reason",
// "@@ FIGURE text", "@@ INFO text" and "@@ REQ command" go to the host; the
// host answers each request with one line "## result". The host only reads
// lines that begin with "@@ ", so kernel messages on the console do no harm.
// A guest that the host boots again after a hang, or after the runner
// stopped, gets "drivers.skip=N" on its command line and goes on after the
// first N scenarios.
#include "../link/kernel_speed.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Generous: under emulation a cycle that takes 100 ms natively may take
// seconds. A wait ends as soon as what it waits for happens.
const double WAIT_S = 60;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', '|');
    std::replace(text.begin(), text.end(), '\r', ' ');
    if (text.size() > 300) {
        text = text.substr(0, 300) + "...";
    }
    return text;
}

// ---- The console to the host ----------------------------------------------

void host_line(const std::string &line) {
    std::string out = "@@ " + line + "\n";
    if (write(STDOUT_FILENO, out.data(), out.size()) < 0) {
        _exit(3);
    }
}

// Asks the host to act on the machine (plug, unplug, stall a line) and
// waits for its answer.
std::string host_request(const std::string &command) {
    host_line("REQ " + command);
    std::string line;
    for (;;) {
        char c = 0;
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got <= 0) {
            throw Failure("the console closed while waiting for the host");
        }
        if (c == '\r') {
            continue;
        }
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.rfind("## ", 0) == 0) {
            std::string answer = line.substr(3);
            if (answer.rfind("error", 0) == 0) {
                throw Failure("host: " + answer);
            }
            return answer;
        }
        line.clear();
    }
}

void quiet_console() {
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) == 0) {
        settings.c_lflag &= ~(ECHO | ECHONL);
        settings.c_oflag &= ~OPOST;
        tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    }
}

// The testers run under this user and group; the ports are opened to it.
const unsigned OPERATOR_ID = 1000;

// ---- A tester as a child process --------------------------------------------

// Standard input is a pipe (each byte a key, the end of input Esc), standard
// output and error are pipes that the runner reads as they come. With
// alarm_blocked the program starts with SIGALRM blocked, as a supervisor or
// a shell wrapper can leave it (a signal mask survives exec).
class Program {
  public:
    explicit Program(const std::vector<std::string> &args, bool alarm_blocked = false)
        : name_(args.at(0)) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw Failure("no pipes");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            std::vector<char *> argv;
            for (const std::string &arg : args) {
                argv.push_back(const_cast<char *>(arg.c_str()));
            }
            argv.push_back(nullptr);
            // As an operator runs them: not as root, whom the kernel lets
            // past a port's exclusivity and its serial settings.
            if (setgid(OPERATOR_ID) != 0 || setuid(OPERATOR_ID) != 0) {
                _exit(126);
            }
            // The runner ignores SIGPIPE; an operator's shell gives it
            // back its default action, which the program would keep.
            signal(SIGPIPE, SIG_DFL);
            if (alarm_blocked) {
                sigset_t alarm;
                sigemptyset(&alarm);
                sigaddset(&alarm, SIGALRM);
                sigprocmask(SIG_BLOCK, &alarm, nullptr);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    pid_t pid() const {
        return pid_;
    }
    const std::string &out() const {
        return out_text_;
    }
    const std::string &err() const {
        return err_text_;
    }

    void key(char k) {
        if (write(in_, &k, 1) != 1) {
            throw Failure(name_ + ": cannot send a key");
        }
    }
    void end_input() {
        close(in_);
        in_ = -1;
    }

    // Reads what the program wrote, for at most wait_ms.
    void pump(int wait_ms) {
        pollfd watch[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int ready = poll(watch, 2, wait_ms);
        if (ready <= 0) {
            return;
        }
        char buffer[4096];
        for (int i = 0; i < 2; i++) {
            if (watch[i].fd >= 0 && (watch[i].revents & (POLLIN | POLLHUP)) != 0) {
                ssize_t got = read(watch[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    (i == 0 ? out_text_ : err_text_).append(buffer, (size_t)got);
                } else {
                    close(watch[i].fd);
                    (i == 0 ? out_ : err_) = -1;
                }
            }
        }
        if (out_ < 0 && err_ < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        }
    }

    // Waits until the stream holds text for the count-th time.
    void wait_for(const std::string &text, int count = 1, bool on_err = false) {
        const Clock::time_point start = Clock::now();
        for (;;) {
            const std::string &seen = on_err ? err_text_ : out_text_;
            int found = 0;
            for (size_t at = seen.find(text); at != std::string::npos;
                 at = seen.find(text, at + 1)) {
                found++;
            }
            if (found >= count) {
                return;
            }
            if (poll_exit()) {
                throw Failure(name_ + " ended (status " + std::to_string(status_) + ") before \"" +
                              text + "\"; stdout: " + one_line(tail(out_text_)) +
                              "; stderr: " + one_line(tail(err_text_)));
            }
            if (seconds_since(start) > WAIT_S) {
                throw Failure(name_ + ": no \"" + text + "\" within " +
                              std::to_string((int)WAIT_S) + " s; stdout: " +
                              one_line(tail(out_text_)) + "; stderr: " + one_line(tail(err_text_)));
            }
            pump(20);
        }
    }
    void wait_for_err(const std::string &text, int count = 1) {
        wait_for(text, count, true);
    }

    // Exit status as a shell sees it; a program still running after
    // limit_s is a failure.
    int wait_exit(double limit_s = WAIT_S) {
        const Clock::time_point start = Clock::now();
        while (!poll_exit()) {
            if (seconds_since(start) > limit_s) {
                throw Failure(name_ + " still running after " + std::to_string((int)limit_s) +
                              " s; stdout: " + one_line(tail(out_text_)) +
                              "; stderr: " + one_line(tail(err_text_)));
            }
            pump(20);
        }
        while (out_ >= 0 || err_ >= 0) {
            pump(20);
        }
        return status_;
    }
    Clock::time_point ended_at() const {
        return ended_;
    }

    // Processor time used so far, in seconds.
    double cpu_seconds() const {
        std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) {
            return 0;
        }
        std::istringstream fields(stat.substr(close_paren + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; i++) {
            if (i == 14) {
                utime = std::stoull(field);
            } else if (i == 15) {
                stime = std::stoull(field);
            }
        }
        return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    }
    // Write calls made so far (/proc/PID/io).
    long write_calls() const {
        std::istringstream io(read_file("/proc/" + std::to_string(pid_) + "/io"));
        std::string key;
        long value = 0;
        while (io >> key >> value) {
            if (key == "syscw:") {
                return value;
            }
        }
        return -1;
    }

    // Reads all that the program has written so far, so that a measuring
    // window that follows counts only what is written in it: while the
    // runner waited on something else the pipes may have filled. A
    // program that writes faster than the runner reads ends this after
    // limit_s.
    void drain(double limit_s = WAIT_S) {
        const Clock::time_point start = Clock::now();
        for (;;) {
            pollfd watch[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (poll(watch, 2, 0) <= 0 || seconds_since(start) > limit_s) {
                return;
            }
            pump(0);
        }
    }

    // Reads output for the given time (a measuring window, not a wait).
    void pump_for(double seconds) {
        const Clock::time_point start = Clock::now();
        while (seconds_since(start) < seconds) {
            pump(10);
        }
    }

    bool poll_exit() {
        if (exited_) {
            return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            ended_ = Clock::now();
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exited_;
    }

  private:
    static std::string tail(const std::string &text) {
        return text.size() > 400 ? text.substr(text.size() - 400) : text;
    }

    std::string name_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
    bool exited_ = false;
    int status_ = -1;
    Clock::time_point ended_;
};

void expect(bool ok, const std::string &what) {
    if (!ok) {
        throw Failure(what);
    }
}

int count_of(const std::string &text, const std::string &part) {
    int found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        found++;
    }
    return found;
}

void wait_until(const std::function<bool()> &ready, const std::string &what,
                double limit_s = WAIT_S) {
    const Clock::time_point start = Clock::now();
    while (!ready()) {
        if (seconds_since(start) > limit_s) {
            throw Failure("timed out waiting for " + what);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- The ports -------------------------------------------------------------

// Where a tty sits in the device tree ("" when there is no such tty).
std::string tty_device(const std::string &name) {
    char target[PATH_MAX];
    if (realpath(("/sys/class/tty/" + name + "/device").c_str(), target) == nullptr) {
        return "";
    }
    return target;
}

// The ttyUSB name of the FTDI device on a USB port of the host controller,
// or "" while there is none.
std::string usb_tty_on_port(int usb_port) {
    const std::string wanted = "/1-" + std::to_string(usb_port) + ":";
    for (int n = 0; n < 16; n++) {
        std::string name = "ttyUSB" + std::to_string(n);
        if (tty_device(name).find(wanted) != std::string::npos && exists("/dev/" + name)) {
            return name;
        }
    }
    return "";
}

// What the guest has of USB serial ports, for a message.
std::string usb_ttys() {
    std::string found;
    for (int n = 0; n < 16; n++) {
        std::string name = "ttyUSB" + std::to_string(n);
        std::string device = tty_device(name);
        if (!device.empty()) {
            found += " " + name + " at " + device;
        }
    }
    return found.empty() ? " none" : found;
}

std::string wait_usb_tty(int usb_port) {
    std::string name;
    wait_until(
        [&] {
            name = usb_tty_on_port(usb_port);
            return !name.empty();
        },
        "a ttyUSB on USB port " + std::to_string(usb_port) + " (ttyUSB ports:" + usb_ttys() + ")");
    return name;
}

// The USB device behind a tty: the nearest directory above it in sysfs
// that has a bus number.
std::string usb_device_folder(const std::string &tty) {
    std::string device = tty_device(tty);
    while (!device.empty() && !exists(device + "/busnum")) {
        device.erase(device.rfind('/'));
    }
    if (device.empty()) {
        throw Failure("no USB device behind " + tty);
    }
    return device;
}

// The USB device's (bus, address).
std::pair<int, int> usb_address(const std::string &tty) {
    std::string device = usb_device_folder(tty);
    return {std::stoi(read_file(device + "/busnum")), std::stoi(read_file(device + "/devnum"))};
}

const int ADAPTER_PORT = 1, LOOPBACK_PORT = 2, NO_CHIP_PORT = 3;

// ---- Modem lines, seen from outside the port ---------------------------------

struct Lines {
    bool dtr = false, rts = false;
    bool known = false;
};

std::string describe(const Lines &lines) {
    if (!lines.known) {
        return "never set";
    }
    std::string text =
        std::string("DTR ") + (lines.dtr ? "up" : "down") + ", RTS " + (lines.rts ? "up" : "down");
    return text;
}

// The UART driver's own view: serial core's table (/proc/tty/driver/serial
// for the 8250, /proc/tty/driver/ttyAMA for the PL011) lists RTS and DTR for
// each line that has them up.
Lines serial_core_lines(const std::string &table_path, int line) {
    std::istringstream table(read_file(table_path));
    std::string row;
    const std::string prefix = std::to_string(line) + ":";
    while (std::getline(table, row)) {
        if (row.rfind(prefix, 0) == 0) {
            Lines lines;
            lines.known = true;
            lines.dtr = row.find("DTR") != std::string::npos;
            lines.rts = row.find("RTS") != std::string::npos;
            return lines;
        }
    }
    throw Failure("no line " + std::to_string(line) + " in " + table_path);
}

Lines uart_lines(int line) {
    return serial_core_lines("/proc/tty/driver/serial", line);
}

// Bytes the UART driver has handed to the UART so far on a line.
long serial_core_sent(const std::string &table_path, int line) {
    std::istringstream table(read_file(table_path));
    std::string row;
    const std::string prefix = std::to_string(line) + ":";
    while (std::getline(table, row)) {
        size_t at = row.find(" tx:");
        if (row.rfind(prefix, 0) == 0 && at != std::string::npos) {
            return std::stol(row.substr(at + 4));
        }
    }
    throw Failure("no tx count for line " + std::to_string(line) + " in " + table_path);
}

long uart_sent(int line) {
    return serial_core_sent("/proc/tty/driver/serial", line);
}

const std::string PL011_TABLE = "/proc/tty/driver/ttyAMA";

// The USB devices' view: what the driver last asked the device for, read
// from usbmon's text interface (the FTDI vendor request SET_MODEM_CTRL, the
// ACM class request SET_CONTROL_LINE_STATE). Nothing here touches the port.
class UsbMonitor {
  public:
    UsbMonitor() {
        fd_ = open("/sys/kernel/debug/usb/usbmon/0u", O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            return;
        }
        reader_ = std::thread([this] { run(); });
    }
    ~UsbMonitor() {
        stop_ = true;
        if (reader_.joinable()) {
            reader_.detach();
        }
    }
    UsbMonitor(const UsbMonitor &) = delete;
    UsbMonitor &operator=(const UsbMonitor &) = delete;
    bool working() const {
        return fd_ >= 0;
    }
    Lines lines(std::pair<int, int> device) {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_[device];
    }
    // Bulk-out transfers submitted to the device and not yet completed: the
    // driver's output that the device has not taken.
    int pending_output(std::pair<int, int> device) {
        std::lock_guard<std::mutex> hold(mutex_);
        return pending_[device];
    }

  private:
    void run() {
        std::string pending;
        char buffer[8192];
        while (!stop_) {
            ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pending.append(buffer, (size_t)got);
            size_t end = 0;
            while ((end = pending.find('\n')) != std::string::npos) {
                take(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
    void count_bulk_out(const std::string &event, const std::string &address) {
        int bus = 0, dev = 0;
        if (sscanf(address.c_str(), "Bo:%d:%d:", &bus, &dev) != 2) {
            return;
        }
        std::lock_guard<std::mutex> hold(mutex_);
        pending_[{bus, dev}] += event == "S" ? 1 : -1;
    }

    // "tag time S Co:1:002:0 s 40 01 0303 0000 0000 0", "tag time C Bo:3:002:2 0 1 >"
    void take(const std::string &row) {
        std::istringstream words(row);
        std::string tag, time, event, address, setup, type, request, value;
        if (words >> tag >> time >> event >> address && address.rfind("Bo:", 0) == 0 &&
            (event == "S" || event == "C")) {
            count_bulk_out(event, address);
            return;
        }
        words.clear();
        words.str(row);
        if (!(words >> tag >> time >> event >> address >> setup >> type >> request >> value) ||
            event != "S" || address.rfind("Co:", 0) != 0 || setup != "s") {
            return;
        }
        int bus = 0, dev = 0;
        if (sscanf(address.c_str(), "Co:%d:%d:", &bus, &dev) != 2) {
            return;
        }
        unsigned bits = (unsigned)std::stoul(value, nullptr, 16);
        std::lock_guard<std::mutex> hold(mutex_);
        Lines &lines = lines_[{bus, dev}];
        if (type == "40" && request == "01") {
            // FTDI: the high byte says which lines the low byte sets.
            if ((bits & 0x100) != 0) {
                lines.dtr = (bits & 0x01) != 0;
            }
            if ((bits & 0x200) != 0) {
                lines.rts = (bits & 0x02) != 0;
            }
        } else if (type == "21" && request == "22") {
            lines.dtr = (bits & 0x01) != 0;
            lines.rts = (bits & 0x02) != 0;
        } else {
            return;
        }
        lines.known = true;
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::map<std::pair<int, int>, Lines> lines_;
    std::map<std::pair<int, int>, int> pending_;
};

UsbMonitor *usb_monitor = nullptr;

// ---- The ACM relay -----------------------------------------------------------

bool make_raw(int fd) {
    termios line{};
    if (tcgetattr(fd, &line) != 0) {
        return false;
    }
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    cfsetispeed(&line, B115200);
    cfsetospeed(&line, B115200);
    return tcsetattr(fd, TCSANOW, &line) == 0;
}

// Joins the gadget's end of the ACM link (ttyGS0) to a UART whose far end is
// a simulated board, byte for byte, both ways, in raw mode: a gadget tty
// left in its default mode would echo the tester's bytes by itself.
class Relay {
  public:
    explicit Relay(const std::string &uart) {
        int ready[2];
        if (pipe(ready) != 0) {
            throw Failure("no pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            int gadget = open("/dev/ttyGS0", O_RDWR | O_NOCTTY);
            int line = open(("/dev/" + uart).c_str(), O_RDWR | O_NOCTTY);
            if (gadget < 0 || line < 0 || !make_raw(gadget) || !make_raw(line)) {
                _exit(1);
            }
            tcflush(gadget, TCIOFLUSH);
            tcflush(line, TCIOFLUSH);
            if (write(ready[1], "r", 1) != 1) {
                _exit(1);
            }
            close(ready[1]);
            pollfd watch[2] = {{gadget, POLLIN, 0}, {line, POLLIN, 0}};
            char buffer[512];
            for (;;) {
                if (poll(watch, 2, -1) < 0) {
                    continue;
                }
                for (int i = 0; i < 2; i++) {
                    if ((watch[i].revents & POLLIN) != 0) {
                        ssize_t got = read(watch[i].fd, buffer, sizeof buffer);
                        if (got > 0 && write(watch[1 - i].fd, buffer, (size_t)got) != got) {
                            _exit(2);
                        }
                    }
                }
            }
        }
        close(ready[1]);
        char c = 0;
        bool started = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (!started) {
            throw Failure("the ACM relay to " + uart + " did not start");
        }
    }
    ~Relay() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

  private:
    pid_t pid_ = -1;
};

// ---- Texts -----------------------------------------------------------------

const std::string TILT_PASS = " Self test status with MMA7455L breakout board: **** PASS! *****";
const std::string TILT_FAILED = "!!!! FAILED! !!!!";
const std::string NO_DATA_LINE = "Got reply:  0XFFFFFFFF";
const std::string FIRST_PROMPT = "any other key to start the self-test";
const std::string FIRST_PAUSE = "Press any key to continue...";
const std::string NEXT_BOARD = "Or hit ESC key to stop and end the test.";
const std::string LOOP_PASS = " Self test PASSED!!!";
const std::string BAD_REPLY = "Error: bad reply";
const std::string OPEN_ERROR = " Error opening serial port";
const std::string SEND_ERROR = "Error sending data";

std::string configure_error(const std::string &speed) {
    return " Error configuring serial port at " + speed + "bps";
}

std::unique_ptr<Program> tiltcheck(const std::string &tty, const std::string &speed = "",
                                   bool alarm_blocked = false) {
    std::vector<std::string> args = {"/bin/tiltcheck", "-p", "/dev/" + tty};
    if (!speed.empty()) {
        args.insert(args.end(), {"-s", speed});
    }
    return std::make_unique<Program>(args, alarm_blocked);
}

std::unique_ptr<Program> loopcheck(const std::string &variant, const std::string &tty,
                                   const std::string &speed = "", bool alarm_blocked = false) {
    std::vector<std::string> args = {"/bin/loopcheck-" + variant, "-d", "/dev/" + tty};
    if (!speed.empty()) {
        args.insert(args.end(), {"-s", speed});
    }
    return std::make_unique<Program>(args, alarm_blocked);
}

// ---- Scenarios ---------------------------------------------------------------

int failures = 0;

// "drivers.only=HEX" on the kernel command line runs only the scenarios
// whose names hold the text whose bytes HEX spells, two hex digits a byte:
// the command line splits at blanks, and names hold blanks and '_' alike.
std::string kernel_option(const std::string &key) {
    std::istringstream words(read_file("/proc/cmdline"));
    std::string word;
    while (words >> word) {
        if (word.rfind(key, 0) == 0) {
            return word.substr(key.size());
        }
    }
    return "";
}

std::string only_scenarios() {
    const std::string hex = kernel_option("drivers.only=");
    std::string text;
    for (size_t at = 0; at + 1 < hex.size(); at += 2) {
        text += (char)std::stoi(hex.substr(at, 2), nullptr, 16);
    }
    return text;
}

void scenario(const std::string &name, const std::function<void()> &body) {
    static const std::string only = only_scenarios();
    static const std::string skip_text = kernel_option("drivers.skip=");
    static const int skip = skip_text.empty() ? 0 : std::stoi(skip_text);
    static int started = 0;
    if (name.find(only) == std::string::npos) {
        return;
    }
    if (++started <= skip) {
        return;
    }
    host_line("START " + name);
    try {
        body();
        host_line("PASS " + name);
    } catch (const std::exception &failure) {
        failures++;
        host_line("FAIL " + name + ": " + one_line(failure.what()));
    }
}

void figure(const std::string &text) {
    host_line("FIGURE " + text);
}

// 1. Several good boards in one run, Esc (the end of input) at the
// next-board prompt: PASS every time and exit status 0.
void tiltcheck_boards(const std::string &tty, const std::string &driver) {
    const int boards = 7;
    auto program = tiltcheck(tty);
    program->wait_for(FIRST_PROMPT);
    program->key('x');
    program->wait_for(FIRST_PAUSE);
    program->key('x');
    program->wait_for(NEXT_BOARD);
    std::vector<double> cycles;
    for (int board = 2; board <= boards; board++) {
        const Clock::time_point start = Clock::now();
        program->key('n');
        program->wait_for(NEXT_BOARD, board);
        cycles.push_back(seconds_since(start));
    }
    program->end_input();
    int status = program->wait_exit();
    expect(count_of(program->out(), TILT_PASS) == boards,
           std::to_string(count_of(program->out(), TILT_PASS)) + " PASS verdicts for " +
               std::to_string(boards) + " boards; stderr: " + one_line(program->err()));
    expect(program->err().empty(), "standard error: " + one_line(program->err()));
    expect(status == 0, "exit status " + std::to_string(status) + " after Esc, not 0");
    std::sort(cycles.begin(), cycles.end());
    figure("tiltcheck cycle over " + driver + ": median " +
           std::to_string((int)(cycles[cycles.size() / 2] * 1000)) + " ms, " +
           std::to_string((int)(cycles.front() * 1000)) + ".." +
           std::to_string((int)(cycles.back() * 1000)) + " ms over " +
           std::to_string(cycles.size()) + " cycles");
}

void tiltcheck_no_chip(const std::string &tty) {
    auto program = tiltcheck(tty);
    program->wait_for(FIRST_PROMPT);
    program->key('x');
    program->wait_for(FIRST_PAUSE);
    program->key('x');
    program->wait_for(NEXT_BOARD);
    program->end_input();
    int status = program->wait_exit();
    expect(program->out().find(NO_DATA_LINE) != std::string::npos &&
               program->out().find(TILT_FAILED) != std::string::npos &&
               program->out().find(TILT_PASS) == std::string::npos,
           "no FAILED with 0XFFFFFFFF: " + one_line(program->out()));
    expect(status == 0, "exit status " + std::to_string(status));
}

// 2. The echo test; with measure_s, the traffic's passes per second too.
void loopcheck_good(const std::string &variant, const std::string &tty, const std::string &driver,
                    double measure_s) {
    auto program = loopcheck(variant, tty);
    program->wait_for(FIRST_PROMPT);
    program->key('x');
    program->wait_for(FIRST_PAUSE);
    if (measure_s > 0) {
        long before = program->write_calls();
        const Clock::time_point start = Clock::now();
        program->pump_for(measure_s);
        long passes = program->write_calls() - before;
        figure("loopcheck-" + variant + " traffic over " + driver + ": " +
               std::to_string((int)((double)passes / seconds_since(start))) + " passes/s");
    }
    program->key('t');
    program->wait_for(NEXT_BOARD);
    program->end_input();
    int status = program->wait_exit();
    expect(program->out().find(LOOP_PASS) != std::string::npos,
           "no PASS: " + one_line(program->out()) + "; stderr: " + one_line(program->err()));
    expect(program->err().empty(), "standard error: " + one_line(program->err()));
    expect(status == 255, "exit status " + std::to_string(status));
}

void loopcheck_no_jumper(const std::string &variant, const std::string &tty) {
    auto program = loopcheck(variant, tty);
    program->wait_for(FIRST_PROMPT);
    program->key('x');
    program->wait_for(FIRST_PAUSE);
    program->key('x');
    program->wait_for(NEXT_BOARD);
    program->end_input();
    program->wait_exit();
    expect(program->err().find(BAD_REPLY) != std::string::npos &&
               program->out().find(LOOP_PASS) == std::string::npos,
           "a board without a jumper was not failed: " + one_line(program->out()));
}

// 3. The handshake lines at the points where the program waits: in the
// middle of its cycle (the port open) and at the next-board prompt (closed).
void lines_down(const std::function<Lines()> &lines_now, std::unique_ptr<Program> program,
                const std::string &what) {
    program->wait_for(FIRST_PROMPT);
    program->key('x');
    program->wait_for(FIRST_PAUSE);
    Lines in_cycle = lines_now();
    program->key('x');
    program->wait_for(NEXT_BOARD);
    Lines at_prompt = lines_now();
    program->end_input();
    program->wait_exit();
    expect(in_cycle.known && !in_cycle.dtr && !in_cycle.rts,
           what + ": " + describe(in_cycle) + " during the cycle");
    expect(!at_prompt.dtr && !at_prompt.rts,
           what + ": " + describe(at_prompt) + " at the next-board prompt");
}

// 4. A second tester on a port that the first holds.
void second_instance(const std::string &variant, const std::string &tty) {
    auto first = loopcheck(variant, tty);
    first->wait_for(FIRST_PROMPT);
    first->key('x');
    first->wait_for(FIRST_PAUSE);
    auto second = loopcheck(variant, tty);
    second->wait_for(FIRST_PROMPT);
    second->key('x');
    int second_status = second->wait_exit();
    first->key('t');
    first->wait_for(NEXT_BOARD);
    first->end_input();
    first->wait_exit();
    expect(second->err() == OPEN_ERROR + "\n",
           "the second instance wrote to stderr: \"" + one_line(second->err()) + "\"");
    expect(second_status == 255, "the second instance ended with " + std::to_string(second_status));
    expect(first->out().find(LOOP_PASS) != std::string::npos && first->err().empty(),
           "the first instance was disturbed: " + one_line(first->err()));
}

// 5. A rate through one test cycle: whether the link reports the configure
// error, and the rate the driver holds afterwards.
void rate_case(const std::string &variant, const std::string &tty, const std::string &speed,
               bool taken) {
    auto program = loopcheck(variant, tty, speed);
    program->wait_for(FIRST_PROMPT);
    program->key('x');
    program->wait_for(FIRST_PAUSE);
    program->key('t');
    program->wait_for(NEXT_BOARD);
    program->end_input();
    program->wait_exit();
    bool reported = program->err().find(configure_error(speed)) != std::string::npos;
    unsigned held = 0;
    int fd = open(("/dev/" + tty).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        held = kernel_output_speed(fd);
        close(fd);
    }
    std::string seen =
        "rate " + speed + " on " + tty + " (driver holds " + std::to_string(held) + "): ";
    if (taken) {
        expect(!reported, seen + "the configure error was reported");
        expect(held == (unsigned)std::stoul(speed), seen + "the driver holds another rate");
    } else {
        expect(reported, seen + "no configure error; stderr: " + one_line(program->err()));
    }
}

// Stops the driver's output on a line as an XOFF from the device does:
// software flow control switched on (behind the tester's back: the link
// leaves it off, so no byte of its own can do this) and an XOFF fed in as if
// received. The stop lasts while the tester holds the port. A stop by
// tcflow(TCOOFF) would not do: the kernel discards the output of a port
// stopped that way when it closes. This descriptor must not be the last one
// open, or its own close would be the one that waits.
void stop_output(const std::string &tty) {
    int fd = open(("/dev/" + tty).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    expect(fd >= 0, "cannot open " + tty + " to stop it");
    termios line{};
    bool stopped = tcgetattr(fd, &line) == 0;
    line.c_iflag |= IXON;
    const char xoff = line.c_cc[VSTOP];
    stopped = stopped && tcsetattr(fd, TCSANOW, &line) == 0 && ioctl(fd, TIOCSTI, &xoff) == 0;
    close(fd);
    expect(stopped, "cannot stop the output of " + tty + ": " + strerror(errno));
}

// 7. Closing with output pending on a UART whose output an XOFF stopped:
// sent_now counts what the driver handed to the UART.
void close_bounded_by_xoff(const std::string &tty, const std::string &driver,
                           const std::function<long()> &sent_now) {
    auto program = loopcheck("ft2232", tty);
    program->wait_for(FIRST_PROMPT);
    program->key('x');
    program->wait_for(FIRST_PAUSE);
    stop_output(tty);
    long sent_before = sent_now();
    long calls_before = program->write_calls();
    wait_until([&] { return program->write_calls() - calls_before >= 10; },
               "ten passes after the stop");
    long written = 4 * (program->write_calls() - calls_before);
    long stuck = written - (sent_now() - sent_before);
    const Clock::time_point key_at = Clock::now();
    program->key('t');
    program->wait_for(NEXT_BOARD);
    double close_s = seconds_since(key_at);
    program->end_input();
    program->wait_exit();
    figure("loopcheck close with about " + std::to_string(stuck) + " bytes stuck on " + driver +
           ": " + std::to_string((int)(close_s * 1000)) + " ms");
    expect(stuck >= 8, "the UART took the traffic: nothing was pending");
    expect(close_s < 5, "the close took " + std::to_string((int)close_s) +
                            " s: it waited for output that cannot leave");
}

std::string wait_gone(const std::string &tty) {
    wait_until([&] { return !exists("/dev/" + tty); }, "/dev/" + tty + " to go");
    return tty;
}

void unplug(const std::string &device, const std::string &tty) {
    host_request("unplug " + device);
    wait_gone(tty);
}

// A port the operator may use, as a udev rule for the dialout group would
// make it.
void give_to_operator(const std::string &tty) {
    expect(chown(("/dev/" + tty).c_str(), 0, OPERATOR_ID) == 0 &&
               chmod(("/dev/" + tty).c_str(), 0660) == 0,
           "cannot give /dev/" + tty + " to the operator");
}

std::string replug(const std::string &device, int usb_port) {
    host_request("plug " + device);
    std::string tty = wait_usb_tty(usb_port);
    give_to_operator(tty);
    return tty;
}

// An unplugging scenario: when it fails with its board still out, the
// board goes back in its socket, so that the scenarios after it have it.
// tty follows the board's name.
void with_board_back(const std::string &device, int usb_port, std::string &tty,
                     const std::function<void()> &body) {
    try {
        body();
    } catch (const std::exception &) {
        // The body's tester is gone by now, and with it any hold on the
        // dead port.
        try {
            tty = usb_tty_on_port(usb_port).empty() ? replug(device, usb_port)
                                                    : usb_tty_on_port(usb_port);
        } catch (const std::exception &also) {
            host_line("INFO " + device + " not back after the failure: " + one_line(also.what()));
        }
        throw;
    }
}

// At a prompt the program sleeps until a key comes: next to no processor
// time, dead port or not.
void idle_at_prompt(Program &program, const std::string &where) {
    const double window_s = 2;
    double before = program.cpu_seconds();
    program.pump_for(window_s);
    double used = program.cpu_seconds() - before;
    expect(used <= 0.05 * window_s, where + ": " + std::to_string((int)(used * 1000)) +
                                        " ms of processor time in " +
                                        std::to_string((int)window_s) + " s at the prompt");
}

void expect_open_error_end(Program &program, const std::string &where) {
    program.key('n');
    int status = program.wait_exit();
    expect(program.err().find(OPEN_ERROR) != std::string::npos,
           where + ": no open error; stderr: " + one_line(program.err()));
    expect(status == 255, where + ": exit status " + std::to_string(status));
}

// ---- The station log's record of the board ----------------------------------

// The fields of one CSV line, quotes undone.
std::vector<std::string> csv_fields(const std::string &line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            i++;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

using Record = std::map<std::string, std::string>;

// The log's last record, by the header's column names.
Record last_record(const std::string &path) {
    std::istringstream log(read_file(path));
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(log, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            rows.push_back(line);
        }
    }
    expect(rows.size() >= 2, "no record in " + path + ": " + one_line(read_file(path)));
    std::vector<std::string> names = csv_fields(rows.front());
    std::vector<std::string> values = csv_fields(rows.back());
    expect(std::find(names.begin(), names.end(), "usb_id") != names.end(),
           "the log has no USB identity columns; header: " + rows.front());
    expect(names.size() == values.size(), "a record of " + std::to_string(values.size()) +
                                              " fields under a header of " +
                                              std::to_string(names.size()) + ": " + rows.back());
    Record record;
    for (size_t i = 0; i < names.size(); i++) {
        record[names[i]] = values[i];
    }
    return record;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// One good board's cycle through boardlog, keys and all as an operator
// gives them; the log's record of it.
Record logged_cycle(const std::vector<std::string> &tester, const std::string &passed,
                    const std::string &log) {
    const std::string folder = "/tmp/boardlog";
    mkdir(folder.c_str(), 0755);
    expect(chown(folder.c_str(), OPERATOR_ID, OPERATOR_ID) == 0, "cannot give " + folder);
    const std::string path = folder + "/" + log;
    unlink(path.c_str());
    std::vector<std::string> args = {"/bin/boardlog", "-o", path, "--"};
    args.insert(args.end(), tester.begin(), tester.end());
    Program program(args);
    program.wait_for(FIRST_PROMPT);
    program.key('x');
    program.wait_for(FIRST_PAUSE);
    program.key('t');
    program.wait_for(NEXT_BOARD);
    program.end_input();
    program.wait_exit();
    expect(program.out().find(passed) != std::string::npos,
           "the board did not pass under boardlog: " + one_line(program.out()));
    return last_record(path);
}

// The record names the USB device behind tty: the IDs and the serial number
// the host gave it, the strings the device reports (as sysfs has them) and
// the socket with the interface.
void expect_identity(const Record &record, const std::string &tty, const std::string &usb_id,
                     const std::string &serial, const std::string &usb_path) {
    const std::string device = usb_device_folder(tty);
    const std::pair<std::string, std::string> wanted[] = {
        {"usb_id", usb_id},
        {"usb_serial", serial},
        {"usb_manufacturer", trimmed(read_file(device + "/manufacturer"))},
        {"usb_product", trimmed(read_file(device + "/product"))},
        {"usb_path", usb_path},
    };
    std::string seen, wrong;
    for (const auto &field : wanted) {
        auto found = record.find(field.first);
        seen += " " + (found == record.end() ? std::string("-") : found->second);
    }
    figure("boardlog on " + tty + ":" + seen);
    for (const auto &field : wanted) {
        auto found = record.find(field.first);
        std::string got = found == record.end() ? "(no column)" : found->second;
        if (got != field.second || field.second.empty()) {
            wrong += " " + field.first + " \"" + got + "\", not \"" + field.second + "\";";
        }
    }
    expect(wrong.empty(), "boardlog on " + tty + ":" + wrong);
}

// The interface a tty hangs on, as the kernel names it ("3-1:2.0").
std::string usb_interface_of(const std::string &tty) {
    std::string device = tty_device(tty);
    while (!device.empty()) {
        std::string name = device.substr(device.rfind('/') + 1);
        if (name.find(':') != std::string::npos) {
            return name;
        }
        device.erase(device.rfind('/'));
    }
    throw Failure("no USB interface behind " + tty);
}

const std::string FT232_ID = "0403:6001", ACM_GADGET_ID = "0525:a4a7";
const std::string ADAPTER_SERIAL = "BCADAPTER01", LOOPBACK_SERIAL = "BCLOOP0002",
                  ACM_SERIAL = "BCACM0001";
const int SPARE_PORT = 4;

std::string ftdi_path(int usb_port) {
    return "1-" + std::to_string(usb_port) + ":1.0";
}

// boardlog records the board behind the port over each USB driver, and a
// board moved to another socket under its new path. acm_uart is the UART
// whose far end plays the ACM gadget's board; loop_usb follows the loopback
// board, which ends where it started.
void identity_scenarios(const std::string &adapter_usb, std::string &loop_usb,
                        const std::string &acm_uart) {
    scenario("identity ftdi_sio tiltcheck", [&] {
        Record record =
            logged_cycle({"/bin/tiltcheck", "-p", "/dev/" + adapter_usb}, TILT_PASS, "adapter.csv");
        expect_identity(record, adapter_usb, FT232_ID, ADAPTER_SERIAL, ftdi_path(ADAPTER_PORT));
    });
    scenario("identity ftdi_sio loopcheck-ft2232", [&] {
        Record record = logged_cycle({"/bin/loopcheck-ft2232", "-d", "/dev/" + loop_usb}, LOOP_PASS,
                                     "loopback.csv");
        expect_identity(record, loop_usb, FT232_ID, LOOPBACK_SERIAL, ftdi_path(LOOPBACK_PORT));
    });
    scenario("identity cdc_acm loopcheck-mcp2200", [&] {
        Relay relay(acm_uart);
        Record record =
            logged_cycle({"/bin/loopcheck-mcp2200", "-d", "/dev/ttyACM0"}, LOOP_PASS, "acm.csv");
        expect_identity(record, "ttyACM0", ACM_GADGET_ID, ACM_SERIAL, usb_interface_of("ttyACM0"));
    });
    scenario("identity ftdi_sio board replugged in another USB port", [&] {
        unplug("loopback", loop_usb);
        host_request("plug loopback " + std::to_string(SPARE_PORT));
        loop_usb = wait_usb_tty(SPARE_PORT);
        give_to_operator(loop_usb);
        std::exception_ptr failure;
        try {
            Record record = logged_cycle({"/bin/loopcheck-ft2232", "-d", "/dev/" + loop_usb},
                                         LOOP_PASS, "moved.csv");
            expect_identity(record, loop_usb, FT232_ID, LOOPBACK_SERIAL, ftdi_path(SPARE_PORT));
        } catch (const std::exception &) {
            failure = std::current_exception();
        }
        // Back in its own socket for whatever comes after.
        unplug("loopback", loop_usb);
        loop_usb = replug("loopback", LOOPBACK_PORT);
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
}

// 9. The ways out of a tester whose output is stuck in the driver: every
// terminating signal ends it as promptly as a close does, also when it
// started with SIGALRM blocked. The signal path must close the port itself,
// bounded: a process that dies of SIGQUIT (which dumps core) gets no
// shortened closing wait from the kernel in its exit, and the close's
// bound must not rest on a signal that the inherited mask may block.
struct TerminatingSignal {
    int sig;
    const char *name;
};
const TerminatingSignal TERMINATING_SIGNALS[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},
    {SIGQUIT, "SIGQUIT"}, {SIGPIPE, "SIGPIPE"},
};

// A tester in its traffic loop, on a line that takes no more data where the
// driver's line can be stopped; given whether SIGALRM is blocked at exec.
using StuckTester = std::function<std::unique_ptr<Program>(bool alarm_blocked)>;

const char *blocked_note(bool alarm_blocked) {
    return alarm_blocked ? ", SIGALRM blocked" : "";
}

void signal_exit(const StuckTester &stuck_tester, const std::string &driver,
                 const TerminatingSignal &signal, bool alarm_blocked) {
    auto program = stuck_tester(alarm_blocked);
    const Clock::time_point sent = Clock::now();
    kill(program->pid(), signal.sig);
    int status = program->wait_exit(45);
    double exit_s = std::chrono::duration<double>(program->ended_at() - sent).count();
    figure(std::string("exit on ") + signal.name + " over " + driver + blocked_note(alarm_blocked) +
           ": " + std::to_string((int)(exit_s * 1000)) + " ms");
    expect(status == 128 + signal.sig, "exit status " + std::to_string(status));
    expect(exit_s < 5, "the exit took " + std::to_string((int)exit_s) +
                           " s: the close waited for output that cannot leave");
}

// The traffic stopped by XOFF (see stop_output).
std::unique_ptr<Program> stuck_on_8250(bool alarm_blocked) {
    auto program = loopcheck("ft2232", "ttyS2", "", alarm_blocked);
    program->wait_for(FIRST_PROMPT);
    program->key('x');
    program->wait_for(FIRST_PAUSE);
    stop_output("ttyS2");
    long sent_before = uart_sent(2);
    long calls_before = program->write_calls();
    wait_until([&] { return program->write_calls() - calls_before >= 10; },
               "ten passes after the stop");
    long stuck = 4 * (program->write_calls() - calls_before) - (uart_sent(2) - sent_before);
    expect(stuck >= 8, "the UART took the traffic: nothing was pending");
    return program;
}

// No relay: the gadget reads nothing, its transfers stay pending.
std::unique_ptr<Program> stuck_on_cdc_acm(std::pair<int, int> acm, bool alarm_blocked) {
    auto program = loopcheck("mcp2200", "ttyACM0", "", alarm_blocked);
    program->wait_for(FIRST_PROMPT);
    program->key('x');
    program->wait_for(FIRST_PAUSE);
    wait_until([&] { return usb_monitor->pending_output(acm) >= 2; }, "output pending on ttyACM0");
    return program;
}

// QEMU's FTDI device writes to its host end synchronously: a host end that
// stopped reading would stop the whole guest, and the device ignores flow
// control. So the traffic flows here, and the case shows the bound on this
// driver with a queue that drains.
std::unique_ptr<Program> flowing_on_ftdi_sio(const std::string &tty, bool alarm_blocked) {
    auto program = loopcheck("ft2232", tty, "", alarm_blocked);
    program->wait_for(FIRST_PROMPT);
    program->key('x');
    program->wait_for(FIRST_PAUSE);
    return program;
}

void signal_exits(const std::string &loop_usb) {
    std::vector<std::pair<std::string, StuckTester>> lines = {
        {"ftdi_sio", [&](bool blocked) { return flowing_on_ftdi_sio(loop_usb, blocked); }},
        {"8250", stuck_on_8250},
    };
    if (usb_monitor->working()) {
        const auto acm = usb_address("ttyACM0");
        lines.emplace_back("cdc_acm",
                           [acm](bool blocked) { return stuck_on_cdc_acm(acm, blocked); });
    }
    for (const auto &[driver, stuck_tester] : lines) {
        for (bool alarm_blocked : {false, true}) {
            for (const TerminatingSignal &signal : TERMINATING_SIGNALS) {
                scenario("signal-exit " + driver + " " + signal.name + blocked_note(alarm_blocked),
                         [&] { signal_exit(stuck_tester, driver, signal, alarm_blocked); });
            }
        }
    }
    if (!usb_monitor->working()) {
        return;
    }
    // The close and the exit handler with SIGALRM blocked, where the
    // driver cannot discard what is stuck.
    const auto acm = usb_address("ttyACM0");
    scenario("close-bounded cdc_acm loopcheck, gadget not reading, SIGALRM blocked", [&] {
        auto program = stuck_on_cdc_acm(acm, true);
        const Clock::time_point key_at = Clock::now();
        program->key('t');
        program->wait_for(NEXT_BOARD);
        double close_s = seconds_since(key_at);
        program->end_input();
        program->wait_exit();
        figure("loopcheck close on cdc_acm, SIGALRM blocked: " +
               std::to_string((int)(close_s * 1000)) + " ms");
        expect(close_s < 5, "the close took " + std::to_string((int)close_s) +
                                " s: it waited for output that cannot leave");
    });
    scenario("close-bounded cdc_acm tiltcheck exit after failed bitbang, SIGALRM blocked", [&] {
        auto program = tiltcheck("ttyACM0", "", true);
        program->wait_for(FIRST_PROMPT);
        program->key('x');
        program->wait_for("Quarlin cannot switch to binary bitbang mode");
        const Clock::time_point failed = Clock::now();
        int pending = usb_monitor->pending_output(acm);
        int status = program->wait_exit(45);
        double exit_s = std::chrono::duration<double>(program->ended_at() - failed).count();
        figure("tiltcheck exit on cdc_acm, SIGALRM blocked: " +
               std::to_string((int)(exit_s * 1000)) + " ms");
        expect(pending >= 1, "nothing was pending at the exit");
        expect(status == 255, "exit status " + std::to_string(status));
        expect(exit_s < 5, "the exit took " + std::to_string((int)exit_s) +
                               " s: the close waited for output that cannot leave");
    });
}

// ---- The scenarios both guests run --------------------------------------------

// The scenarios that look at the USB handshake lines see them through
// usbmon; where it cannot be read they are left out.
void watch_usb_lines(UsbMonitor &monitor) {
    usb_monitor = &monitor;
    if (!monitor.working()) {
        host_line("INFO usbmon is not readable: the USB handshake lines cannot be seen");
    }
}

// Where a guest's boards sit besides its USB ports: the UART, with the
// board asked for put on it, and the line whose far end loops back what the
// relay passes from the gadget.
struct Station {
    std::string uart_driver;
    std::function<std::string(const std::string &board)> uart_with;
    std::string acm_relay;
};

// 1., 2.
void board_scenarios(const Station &station, const std::string &adapter_usb,
                     const std::string &loop_usb, const std::string &no_chip_usb) {
    const std::string &uart = station.uart_driver;
    scenario("tiltcheck-boards ftdi_sio", [&] { tiltcheck_boards(adapter_usb, "ftdi_sio"); });
    scenario("tiltcheck-boards " + uart,
             [&] { tiltcheck_boards(station.uart_with("adapter"), uart); });
    scenario("loopcheck-ft2232 ftdi_sio",
             [&] { loopcheck_good("ft2232", loop_usb, "ftdi_sio", 3); });
    scenario("loopcheck-ft2232 " + uart,
             [&] { loopcheck_good("ft2232", station.uart_with("loopback"), uart, 3); });
    scenario("loopcheck-mcp2200 cdc_acm", [&] {
        Relay relay(station.acm_relay);
        loopcheck_good("mcp2200", "ttyACM0", "cdc_acm", 3);
    });
    scenario("failing-board ftdi_sio no-chip", [&] { tiltcheck_no_chip(no_chip_usb); });
    scenario("failing-board " + uart + " no-jumper",
             [&] { loopcheck_no_jumper("ft2232", station.uart_with("no-jumper")); });
}

// 3., the USB lines, seen only through usbmon.
void usb_lines_down_scenarios(const Station &station, const std::string &adapter_usb,
                              const std::vector<std::string> &speeds) {
    if (!usb_monitor->working()) {
        return;
    }
    const auto ftdi = usb_address(adapter_usb);
    for (const std::string &speed : speeds) {
        scenario("lines-down ftdi_sio tiltcheck -s " + speed, [&] {
            lines_down([&] { return usb_monitor->lines(ftdi); }, tiltcheck(adapter_usb, speed),
                       adapter_usb);
        });
    }
    const auto acm = usb_address("ttyACM0");
    for (const std::string &speed : speeds) {
        scenario("lines-down cdc_acm loopcheck-mcp2200 -s " + speed, [&] {
            Relay relay(station.acm_relay);
            lines_down([&] { return usb_monitor->lines(acm); },
                       loopcheck("mcp2200", "ttyACM0", speed), "ttyACM0");
        });
    }
}

// 4.
void second_instance_scenarios(const Station &station, const std::string &loop_usb) {
    scenario("second-instance ftdi_sio", [&] { second_instance("ft2232", loop_usb); });
    scenario("second-instance " + station.uart_driver,
             [&] { second_instance("ft2232", station.uart_with("loopback")); });
    scenario("second-instance cdc_acm", [&] {
        Relay relay(station.acm_relay);
        second_instance("mcp2200", "ttyACM0");
    });
}

// 5.
struct Rate {
    const char *driver;
    std::string speed;
    bool taken;
};

void rate_scenarios(const Station &station, const std::string &loop_usb,
                    const std::vector<Rate> &rates) {
    for (const Rate &rate : rates) {
        std::string name = std::string("rate ") + rate.driver + " " + rate.speed +
                           (rate.taken ? " taken" : " refused");
        scenario(name, [&] {
            std::string driver = rate.driver;
            if (driver == "cdc_acm") {
                Relay relay(station.acm_relay);
                rate_case("mcp2200", "ttyACM0", rate.speed, rate.taken);
            } else if (driver == station.uart_driver) {
                rate_case("ft2232", station.uart_with("loopback"), rate.speed, rate.taken);
            } else {
                rate_case("ft2232", loop_usb, rate.speed, rate.taken);
            }
        });
    }
}

void run_all() {
    const std::string adapter_usb = wait_usb_tty(ADAPTER_PORT);
    std::string loop_usb = wait_usb_tty(LOOPBACK_PORT);
    const std::string loop_usb_at_boot = loop_usb;
    const std::string no_chip_usb = wait_usb_tty(NO_CHIP_PORT);
    wait_until([] { return exists("/dev/ttyACM0") && exists("/dev/ttyGS0"); },
               "ttyACM0 and ttyGS0");
    utsname system{};
    uname(&system);
    host_line("INFO guest kernel " + std::string(system.release) + "; FTDI ports " + adapter_usb +
              ", " + loop_usb + ", " + no_chip_usb);
    for (const std::string &tty :
         {adapter_usb, loop_usb, no_chip_usb, std::string("ttyACM0"), std::string("ttyS1"),
          std::string("ttyS2"), std::string("ttyS4")}) {
        give_to_operator(tty);
    }
    UsbMonitor monitor;
    watch_usb_lines(monitor);

    // One 8250 line per board.
    const Station station{
        "8250",
        [](const std::string &board) -> std::string {
            return board == "adapter" ? "ttyS1" : board == "loopback" ? "ttyS2" : "ttyS4";
        },
        "ttyS3"};

    board_scenarios(station, adapter_usb, loop_usb, no_chip_usb);
    scenario("failing-board cdc_acm no-jumper", [&] {
        Relay relay("ttyS4");
        loopcheck_no_jumper("mcp2200", "ttyACM0");
    });

    // 3. At a rate each driver takes and at one it refuses (the 8250's
    // ceiling) or a speed text that cannot be read.
    for (const std::string &speed : {std::string("115200"), std::string("250000")}) {
        scenario("lines-down 8250 tiltcheck -s " + speed, [&] {
            lines_down([] { return uart_lines(1); }, tiltcheck("ttyS1", speed), "ttyS1");
        });
    }
    usb_lines_down_scenarios(station, adapter_usb, {"115200", "fast"});

    // 4.
    second_instance_scenarios(station, loop_usb);

    // 5. Taken: rates the driver makes exactly (or within 2 %); refused: the
    // 8250's ceiling and divisors too far off.
    rate_scenarios(station, loop_usb,
                   {
                       {"ftdi_sio", "12345", true},
                       {"ftdi_sio", "31250", true},
                       {"ftdi_sio", "250000", true},
                       {"cdc_acm", "12345", true},
                       {"cdc_acm", "31250", true},
                       {"cdc_acm", "250000", true},
                       {"8250", "57600", true},
                       {"8250", "115000", true},
                       {"8250", "116000", true},
                       {"8250", "250000", false},
                       {"8250", "12345", false},
                       {"8250", "31250", false},
                       {"8250", "56000", false},
                   });

    // 6. Unplugging the USB board.
    std::string adapter_now = adapter_usb;
    scenario("unplug tiltcheck at the first prompt", [&] {
        with_board_back("adapter", ADAPTER_PORT, adapter_now, [&] {
            auto program = tiltcheck(adapter_now);
            program->wait_for(FIRST_PROMPT);
            unplug("adapter", adapter_now);
            idle_at_prompt(*program, "first prompt, board gone");
            program->key('x');
            int status = program->wait_exit();
            adapter_now = replug("adapter", ADAPTER_PORT);
            expect(program->err() == OPEN_ERROR + "\n", "stderr: " + one_line(program->err()));
            expect(status == 255, "exit status " + std::to_string(status));
        });
    });
    scenario("unplug tiltcheck at the first-board pause", [&] {
        with_board_back("adapter", ADAPTER_PORT, adapter_now, [&] {
            auto program = tiltcheck(adapter_now);
            program->wait_for(FIRST_PROMPT);
            program->key('x');
            program->wait_for(FIRST_PAUSE);
            unplug("adapter", adapter_now);
            idle_at_prompt(*program, "first-board pause, port dead");
            program->key('x');
            program->wait_for(NEXT_BOARD);
            idle_at_prompt(*program, "next-board prompt, board gone");
            expect(program->err().find(SEND_ERROR) != std::string::npos,
                   "no write error for the reset byte; stderr: " + one_line(program->err()));
            expect_open_error_end(*program, "next board");
            adapter_now = replug("adapter", ADAPTER_PORT);
        });
    });
    scenario("unplug tiltcheck at the next-board prompt", [&] {
        with_board_back("adapter", ADAPTER_PORT, adapter_now, [&] {
            auto program = tiltcheck(adapter_now);
            program->wait_for(FIRST_PROMPT);
            program->key('x');
            program->wait_for(FIRST_PAUSE);
            program->key('x');
            program->wait_for(NEXT_BOARD);
            unplug("adapter", adapter_now);
            idle_at_prompt(*program, "next-board prompt, board gone");
            expect(program->out().find(TILT_PASS) != std::string::npos && program->err().empty(),
                   "the cycle before the unplug: " + one_line(program->err()));
            expect_open_error_end(*program, "next board");
            adapter_now = replug("adapter", ADAPTER_PORT);
        });
    });
    scenario("unplug loopcheck at the first prompt", [&] {
        with_board_back("loopback", LOOPBACK_PORT, loop_usb, [&] {
            auto program = loopcheck("ft2232", loop_usb);
            program->wait_for(FIRST_PROMPT);
            unplug("loopback", loop_usb);
            idle_at_prompt(*program, "first prompt, board gone");
            program->key('x');
            int status = program->wait_exit();
            loop_usb = replug("loopback", LOOPBACK_PORT);
            expect(program->err() == OPEN_ERROR + "\n", "stderr: " + one_line(program->err()));
            expect(status == 255, "exit status " + std::to_string(status));
        });
    });
    scenario("unplug loopcheck during the traffic, replug while held", [&] {
        with_board_back("loopback", LOOPBACK_PORT, loop_usb, [&] {
            const std::string first_name = loop_usb;
            auto program = loopcheck("ft2232", loop_usb);
            program->wait_for(FIRST_PROMPT);
            program->key('x');
            program->wait_for(FIRST_PAUSE);
            unplug("loopback", loop_usb);
            program->wait_for_err(SEND_ERROR);
            // The errors written while the runner waited for the unplug are
            // not the window's.
            program->drain();
            const double window_s = 2;
            size_t before = program->err().size();
            const Clock::time_point start = Clock::now();
            program->pump_for(window_s);
            double rate =
                count_of(program->err().substr(before), SEND_ERROR) / seconds_since(start);
            figure("loopcheck traffic on an unplugged ftdi_sio port: " + std::to_string((int)rate) +
                   " write errors/s");
            expect(rate >= 1, "the traffic loop stopped after the unplug");
            expect(rate <= 1050, std::to_string((int)rate) +
                                     " passes/s after the unplug: a pass does not pause 1 ms");
            // The dead port is still held: the board comes back under a new name.
            loop_usb = replug("loopback", LOOPBACK_PORT);
            expect(loop_usb != first_name,
                   "replugged while the dead port was held, it came back as " + loop_usb);
            program->key('t');
            program->wait_for(NEXT_BOARD);
            idle_at_prompt(*program, "next-board prompt after the traffic");
            expect_open_error_end(*program, "next board on the old name");
            figure("replug while held: " + first_name + " came back as " + loop_usb);
        });
    });
    // A port that was never opened has the kernel's defaults: canonical
    // input with echo. With a speed the link cannot use, the line must
    // still become raw, or the board's echo is echoed back to it and the
    // probe never reaches the program.
    scenario("refused speed on a newly plugged ftdi_sio port", [&] {
        auto program = loopcheck("ft2232", loop_usb, "fast");
        program->wait_for(FIRST_PROMPT);
        program->key('x');
        program->wait_for(FIRST_PAUSE);
        program->key('t');
        program->wait_for(NEXT_BOARD);
        program->end_input();
        program->wait_exit();
        expect(program->err().find(configure_error("fast")) != std::string::npos,
               "no configure error; stderr: " + one_line(program->err()));
        expect(program->out().find(LOOP_PASS) != std::string::npos,
               "no PASS on " + loop_usb + "; stderr: " + one_line(program->err()));
    });
    scenario("unplug loopcheck at the next-board prompt, replug after close", [&] {
        with_board_back("loopback", LOOPBACK_PORT, loop_usb, [&] {
            auto program = loopcheck("ft2232", loop_usb);
            program->wait_for(FIRST_PROMPT);
            program->key('x');
            program->wait_for(FIRST_PAUSE);
            program->key('t');
            program->wait_for(NEXT_BOARD);
            const std::string held_name = loop_usb;
            unplug("loopback", loop_usb);
            idle_at_prompt(*program, "next-board prompt, board gone");
            expect_open_error_end(*program, "next board");
            loop_usb = replug("loopback", LOOPBACK_PORT);
            figure("replug after close: " + held_name + " came back as " + loop_usb);
            // Nothing holds its old ports now: it gets the lowest free name
            // again, the one it had at boot.
            expect(loop_usb == loop_usb_at_boot, "replugged after the close, it came back as " +
                                                     loop_usb + ", not as " + loop_usb_at_boot);
        });
    });

    // 7. Closing with output pending on a line that takes no more data.
    // Each case first makes sure that output is stuck in the driver, so that
    // a quick close shows the bound and not an empty buffer.
    scenario("close-bounded 8250 loopcheck, output stopped by XOFF",
             [&] { close_bounded_by_xoff("ttyS2", "8250", [] { return uart_sent(2); }); });
    if (monitor.working()) {
        // No relay: nothing holds ttyGS0 open, so the gadget queues no
        // transfers and the driver's writes stay pending.
        const auto acm = usb_address("ttyACM0");
        scenario("close-bounded cdc_acm loopcheck, gadget not reading", [&] {
            auto program = loopcheck("mcp2200", "ttyACM0");
            program->wait_for(FIRST_PROMPT);
            program->key('x');
            program->wait_for(FIRST_PAUSE);
            wait_until([&] { return usb_monitor->pending_output(acm) >= 2; },
                       "output pending on ttyACM0");
            int pending = usb_monitor->pending_output(acm);
            // What the driver reports as queued, through a second descriptor
            // (root passes the port's exclusivity): the link bounds its
            // drain by this count.
            int queued = -1;
            int fd = open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ioctl(fd, TIOCOUTQ, &queued);
                close(fd);
            }
            figure("cdc_acm with " + std::to_string(pending) + " transfers stuck reports " +
                   std::to_string(queued) + " bytes queued");
            const Clock::time_point key_at = Clock::now();
            program->key('t');
            program->wait_for(NEXT_BOARD);
            double close_s = seconds_since(key_at);
            program->end_input();
            program->wait_exit();
            figure("loopcheck close with " + std::to_string(pending) +
                   " transfers stuck on cdc_acm: " + std::to_string((int)(close_s * 1000)) + " ms");
            expect(program->err().find(BAD_REPLY) != std::string::npos,
                   "the probe came back: " + one_line(program->err()));
            expect(close_s < 5, "the close took " + std::to_string((int)close_s) +
                                    " s: it waited for output that cannot leave");
        });
        scenario("close-bounded cdc_acm tiltcheck exit after failed bitbang", [&] {
            auto program = tiltcheck("ttyACM0");
            program->wait_for(FIRST_PROMPT);
            program->key('x');
            program->wait_for("Quarlin cannot switch to binary bitbang mode");
            const Clock::time_point failed = Clock::now();
            int pending = usb_monitor->pending_output(acm);
            int status = program->wait_exit(45);
            double exit_s = std::chrono::duration<double>(program->ended_at() - failed).count();
            figure("tiltcheck exit with " + std::to_string(pending) +
                   " transfers stuck on cdc_acm: " + std::to_string((int)(exit_s * 1000)) + " ms");
            expect(pending >= 1, "nothing was pending at the exit");
            expect(status == 255, "exit status " + std::to_string(status));
            expect(exit_s < 5, "the exit took " + std::to_string((int)exit_s) +
                                   " s: the close waited for output that cannot leave");
        });
    }

    // 8.
    identity_scenarios(adapter_usb, loop_usb, "ttyS3");

    // 9.
    signal_exits(loop_usb);
}

// The ARM guests (arm64, armhf): the USB drivers as on the PC, and the
// board's own UART, amba-pl011, in place of the 8250. Its far end is one
// board at a time.
void run_arm64() {
    const std::string adapter_usb = wait_usb_tty(ADAPTER_PORT);
    std::string loop_usb = wait_usb_tty(LOOPBACK_PORT);
    const std::string no_chip_usb = wait_usb_tty(NO_CHIP_PORT);
    const std::string pl011 = "ttyAMA0";
    wait_until([] { return exists("/dev/ttyACM0") && exists("/dev/ttyGS0"); },
               "ttyACM0 and ttyGS0");
    expect(exists("/dev/" + pl011), "no /dev/" + pl011);
    utsname system{};
    uname(&system);
    host_line("INFO guest kernel " + std::string(system.release) + " (" + system.machine +
              "); FTDI ports " + adapter_usb + ", " + loop_usb + ", " + no_chip_usb);
    for (const std::string &tty :
         {adapter_usb, loop_usb, no_chip_usb, std::string("ttyACM0"), pl011}) {
        give_to_operator(tty);
    }
    UsbMonitor monitor;
    watch_usb_lines(monitor);
    auto board_on_pl011 = [](const std::string &board) { host_request("uart " + board); };
    auto pl011_lines = [] { return serial_core_lines(PL011_TABLE, 0); };
    // One PL011, which the host joins to the board asked for; the gadget's
    // relay goes through the FTDI loopback board.
    const Station station{"amba-pl011",
                          [&](const std::string &board) {
                              board_on_pl011(board);
                              return pl011;
                          },
                          loop_usb};

    board_scenarios(station, adapter_usb, loop_usb, no_chip_usb);

    // 3. At a rate the UART takes and at one over its ceiling.
    for (const std::string &speed : {std::string("115200"), std::string("3000000")}) {
        scenario("lines-down amba-pl011 loopcheck-ft2232 -s " + speed, [&] {
            board_on_pl011("loopback");
            lines_down(pl011_lines, loopcheck("ft2232", pl011, speed), pl011);
        });
    }
    usb_lines_down_scenarios(station, adapter_usb, {"115200"});

    // 4.
    second_instance_scenarios(station, loop_usb);

    // 5. The PL011 divides its 24 MHz clock by 16 in whole and 64ths
    // (IBRD.FBRD), up to 1.5 Mbit/s: the rates that a PC's UART refuses
    // (12345, 31250, 250000) it takes, and it refuses only what is over
    // its ceiling.
    rate_scenarios(station, loop_usb,
                   {
                       {"amba-pl011", "12345", true},
                       {"amba-pl011", "31250", true},
                       {"amba-pl011", "250000", true},
                       {"amba-pl011", "1000000", true},
                       {"amba-pl011", "1500000", true},
                       {"amba-pl011", "2000000", false},
                       {"amba-pl011", "3000000", false},
                       {"ftdi_sio", "12345", true},
                       {"cdc_acm", "250000", true},
                   });

    // 7.
    scenario("close-bounded amba-pl011 loopcheck, output stopped by XOFF", [&] {
        board_on_pl011("loopback");
        close_bounded_by_xoff(pl011, "amba-pl011", [] { return serial_core_sent(PL011_TABLE, 0); });
    });

    // 8.
    identity_scenarios(adapter_usb, loop_usb, loop_usb);
}

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    quiet_console();
    host_line("INFO guest runner started");
    utsname system{};
    uname(&system);
    try {
        const std::string machine = system.machine;
        if (machine == "aarch64" || machine.rfind("armv", 0) == 0) {
            run_arm64();
        } else {
            run_all();
        }
    } catch (const std::exception &failure) {
        failures++;
        host_line("FAIL suite: " + one_line(failure.what()));
    }
    host_line(failures == 0 ? "DONE ok" : "DONE failed");
    return failures == 0 ? 0 : 1;
}
