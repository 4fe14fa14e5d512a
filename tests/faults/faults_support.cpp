/*
 * Builds the texts the tested programs are expected to print, finds and starts those programs, and
 * measures their CPU time. The program records supply the parts, and a whole run's output is
 * compared with banner, first_prompt and cycle_start joined in that order. Starting goes through
 * one process-wide lock, and startup_cpu_time relies on it as well as on the CPU time of reaped
 * children. FAULTS_BIN_DIR leads both to the programs and to the emulator's list of gaps.
 */
#include "faults_support.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>

namespace faults {

const char RULE_LINE[] =
    "-------------------------------------------------------------------------";
const char OPEN_ERROR[] = " Error opening serial port\n";
const char BYE[] = "\n Esc key hit, stopping...\n (Bye for now!)\n";

namespace {

const char WEB_ADDRESS[] = "https://boardcheck.example.org";

} // namespace

// Built at the first call, so the record is ready even for a caller that runs while another source
// file's statics are being set up. The two empty texts belong to loopback testers, and
// first_prompt leaves the connect text out when tilt is set.
const Program &tiltcheck() {
    static const Program program{"tiltcheck", true, "-p", "  Quarlin-MMA7455L breakout board",
                                 "",          ""};
    return program;
}

const Program &mcp2200() {
    static const Program program{"loopcheck-mcp2200",
                                 false,
                                 "-d",
                                 "  MCP2200 USB-to-UART breakout board",
                                 "\n Connect TXD and RXD for the self-test ",
                                 " Self test PASSED!!! RX (D1) and TX (D2) LEDs should be ON"};
    return program;
}

const Program &ft2232() {
    static const Program program{"loopcheck-ft2232",
                                 false,
                                 "-d",
                                 "  FT2232 USB-to-UART breakout board",
                                 "\n Connect ADBUS1 and ADBUS0 for the self-test ",
                                 " Self test PASSED!!! RX, TX and POWER LEDs should be ON"};
    return program;
}

const std::vector<Program> &programs() {
    static const std::vector<Program> all = {tiltcheck(), mcp2200(), ft2232()};
    return all;
}

// Throws when the variable is unset, so that a test stops with the reason and not with a program
// that cannot be started.
std::string program_path(const Program &program) {
    const char *bin = getenv("FAULTS_BIN_DIR");
    if (bin == nullptr) {
        throw std::runtime_error("FAULTS_BIN_DIR is not set");
    }
    return std::string(bin) + "/" + program.deliverable;
}

namespace {

std::string emulator_gaps_path() {
    const char *bin = getenv("FAULTS_BIN_DIR");
    return std::string(bin == nullptr ? "." : bin) + "/emulator-gaps";
}

} // namespace

std::string emulator_lacks(const std::string &request) {
    std::ifstream gaps(emulator_gaps_path());
    std::string line;
    while (std::getline(gaps, line)) {
        // The colon is part of the comparison, so a request matches as a whole word: "TCGETS" does
        // not match a line that begins "TCGETS2:".
        if (line.compare(0, request.size() + 1, request + ":") == 0) {
            return line;
        }
    }
    // A list that cannot be opened ends here too, because the first getline fails: no list means
    // no gaps.
    return "";
}

std::chrono::microseconds startup_cpu_time(const Program &program) {
    static std::mutex measuring;
    static std::map<std::string, std::chrono::microseconds> measured;
    // Held through the measurement, so a second thread asking for the same program waits and then
    // finds the stored value. The call to start takes spawn_lock inside this lock, so a caller
    // must not already hold spawn_lock.
    std::lock_guard<std::mutex> hold(measuring);
    auto known = measured.find(program.deliverable);
    if (known != measured.end()) {
        return known->second;
    }
    auto before = children_cpu_time();
    auto child = start({program_path(program)});
    child->close_stdin();
    child->finish(std::chrono::seconds(30));
    // A child's time is counted only once it has been waited for, so this reading has to come
    // after finish.
    auto cost = children_cpu_time() - before;
    measured[program.deliverable] = cost;
    return cost;
}

std::string banner(const Program &program) {
    // tiltcheck indents its web address by two blanks, the loopback testers
    // by one.
    std::string indent = program.tilt ? "  " : " ";
    return std::string(RULE_LINE) + "\n\n" + program.title + "\n" + indent + WEB_ADDRESS + "\n\n" +
           RULE_LINE + "\n";
}

std::string first_prompt(const Program &program, const std::string &port,
                         const std::string &speed) {
    std::string text = "\n Parameters used: Device = " + port + ",  Speed = " + speed + "\n\n" +
                       " Press Esc to exit, any other key to start the self-test \n\n";
    if (!program.tilt) {
        // The connect text brings its own leading newline, which makes two blank lines after the
        // prompt.
        text += program.connect + "\n";
    }
    return text;
}

// The tilt text has no leading newline and names the board. Port "/dev/ttyUSB0" at "9600" gives "
// Opening Quarlin on /dev/ttyUSB0 at 9600bps...".
std::string cycle_start(const Program &program, const std::string &port, const std::string &speed) {
    if (program.tilt) {
        return " Starting test! \n Opening Quarlin on " + port + " at " + speed + "bps...\n";
    }
    return "\n Starting test! \n Opening " + port + " at " + speed + "bps...\n";
}

std::mutex &spawn_lock() {
    static std::mutex lock;
    return lock;
}

std::unique_ptr<testsupport::ChildProcess> start(const std::vector<std::string> &argv,
                                                 int stdin_fd) {
    // Covers the whole construction of the child and ends on return. The mutex is not recursive,
    // so a thread that holds spawn_lock must not call start.
    std::lock_guard<std::mutex> hold(spawn_lock());
    return std::make_unique<testsupport::ChildProcess>(argv, std::map<std::string, std::string>{},
                                                       stdin_fd);
}

std::string termios_difference(const termios &before, const termios &after) {
    std::ostringstream differences;
    // Values are widened to one type so that flags, control characters and speeds share this code.
    // They print in hexadecimal: a c_cc entry going from 10 to 0 reads "a -> 0".
    auto field = [&](const char *name, unsigned long was, unsigned long is) {
        if (was != is) {
            differences << name << ": " << std::hex << was << " -> " << is << std::dec << "\n";
        }
    };
    field("c_iflag", before.c_iflag, after.c_iflag);
    field("c_oflag", before.c_oflag, after.c_oflag);
    field("c_cflag", before.c_cflag, after.c_cflag);
    field("c_lflag", before.c_lflag, after.c_lflag);
    field("c_line", before.c_line, after.c_line);
    for (size_t i = 0; i < NCCS; i++) {
        std::string name = "c_cc[" + std::to_string(i) + "]";
        field(name.c_str(), before.c_cc[i], after.c_cc[i]);
    }
    field("input speed", cfgetispeed(&before), cfgetispeed(&after));
    field("output speed", cfgetospeed(&before), cfgetospeed(&after));
    return differences.str();
}

// A running total for the whole process, so callers take two readings and subtract. Seconds and
// microseconds add up without loss: 1 s and 250000 us give 1250000 us.
std::chrono::microseconds children_cpu_time() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto micros = [](const timeval &t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

} // namespace faults
