// The Win32 link binding's line settings, under Wine, on a pty linked to a
// COM port of the test prefix. link_line_probe.exe configures the port and
// reports the DCB, time-outs and modem-line calls that the binding made,
// and what Wine holds afterwards; the test reads the pty's termios itself,
// which is where Wine's serial driver puts what it took.
//
// Wine takes settings that a Windows serial driver refuses (XonChar equal
// to XoffChar, fBinary 0), so the DCB handed to SetCommState is checked
// field by field as the probe saw it pass.
#include "child_process.h"
#include "pty.h"
#include "wine_launcher.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include <map>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const auto PROBE_LIMIT = 60s;

// "key: a=1 b=2" lines into key -> {a: 1, b: 2}, and key -> the raw text.
struct Report {
    std::map<std::string, std::vector<std::string>> lines;

    static Report parse(const std::string &text) {
        Report report;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            size_t colon = line.find(": ");
            if (colon == std::string::npos) {
                continue;
            }
            report.lines[line.substr(0, colon)].push_back(line.substr(colon + 2));
        }
        return report;
    }

    std::vector<std::string> all(const std::string &key) const {
        auto found = lines.find(key);
        return found == lines.end() ? std::vector<std::string>{} : found->second;
    }
};

std::map<std::string, long> fields_of(const std::string &text) {
    std::map<std::string, long> fields;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        size_t equals = word.find('=');
        if (equals != std::string::npos) {
            fields[word.substr(0, equals)] = std::stol(word.substr(equals + 1));
        }
    }
    return fields;
}

// The DCB the binding must build: cleared in full, then these.
std::map<std::string, long> link_dcb(long rate) {
    std::map<std::string, long> fields;
    for (const char *name :
         {"fParity",           "fOutxCtsFlow",  "fOutxDsrFlow", "fDtrControl", "fDsrSensitivity",
          "fTXContinueOnXoff", "fOutX",         "fInX",         "fErrorChar",  "fNull",
          "fRtsControl",       "fAbortOnError", "fDummy2",      "wReserved",   "XonLim",
          "XoffLim",           "Parity",        "StopBits",     "ErrorChar",   "EofChar",
          "EvtChar",           "wReserved1"}) {
        fields[name] = 0;
    }
    fields["DCBlength"] = 28;
    fields["BaudRate"] = rate;
    fields["fBinary"] = 1;
    fields["ByteSize"] = 8;
    fields["XonChar"] = 0x11;
    fields["XoffChar"] = 0x13;
    return fields;
}

const char LINK_TIMEOUTS[] = "100 10 100 10 100";

enum Refusal { TAKES_ALL, REFUSES_THE_RATE, REFUSES_EVERY_LINE };

struct LineCase {
    const char *name;
    const char *speed;
    Refusal driver; // what the probe's SetCommState refuses, as a driver would
    int result;
    bool rate_set;     // the link's line at the speed is what the port holds afterwards
    bool raw_line;     // 8N1, no flow control on the pty afterwards
    speed_t pty_speed; // the rate the pty ends up at
};

// The port starts at 9600 with two stop bits and the CTS/RTS handshake.
const LineCase LINE_CASES[] = {
    {"default_rate", "115200", TAKES_ALL, 0, true, true, B115200},
    {"other_rate", "57600", TAKES_ALL, 0, true, true, B57600},
    {"speed_text_not_a_number", "fast", TAKES_ALL, -1, false, true, B9600},
    {"speed_of_zero", "0", TAKES_ALL, -1, false, true, B9600},
    {"driver_refuses_the_rate", "115200", REFUSES_THE_RATE, -1, false, true, B9600},
    {"driver_refuses_every_line", "115200", REFUSES_EVERY_LINE, -1, false, false, B9600},
};

void PrintTo(const LineCase &c, std::ostream *out) {
    *out << c.name;
}

class LinkLine : public testing::TestWithParam<LineCase> {};

TEST_P(LinkLine, DriverGetsTheLinkSettings) {
    const LineCase &c = GetParam();
    auto launcher = e2e::make_wine_launcher(WINDOWS_TEST_PROGRAM_DIR);
    boardsim::Pty pty;
    // A port left by another program: two stop bits and hardware flow control.
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave_fd(), &before), 0);
    before.c_cflag |= CSTOPB | CRTSCTS;
    cfsetspeed(&before, B9600);
    ASSERT_EQ(tcsetattr(pty.slave_fd(), TCSANOW, &before), 0);
    const std::string port = launcher->port_name("/proc/" + std::to_string(getpid()) + "/fd/" +
                                                 std::to_string(pty.slave_fd()));
    std::vector<std::string> args = {port, c.speed};
    if (c.driver == REFUSES_THE_RATE) {
        args.emplace_back("--refuse-rate");
    } else if (c.driver == REFUSES_EVERY_LINE) {
        args.emplace_back("--refuse-line");
    }
    // On a loaded machine Wine now and then fails to start a program at all:
    // it ends at once, having said nothing. That start, and only that, is
    // made again; a probe that says anything is judged.
    std::unique_ptr<testsupport::ChildProcess> started;
    for (int attempt = 1;; attempt++) {
        started = std::make_unique<testsupport::ChildProcess>(
            launcher->command("link_line_probe", args), launcher->environment());
        if (started->wait_for_output("ready", PROBE_LIMIT) || attempt == 3 ||
            !started->out().empty() || !started->err().empty()) {
            break;
        }
        const testsupport::ExitStatus failed = started->finish(PROBE_LIMIT);
        std::cerr << "the probe did not start (exit " << failed.code << ", signal " << failed.signal
                  << "), attempt " << attempt << "\n";
    }
    testsupport::ChildProcess &probe = *started;
    ASSERT_NE(probe.out().find("ready"), std::string::npos) << "stdout:\n"
                                                            << probe.out() << "\nstderr:\n"
                                                            << probe.err();
    termios line{};
    ASSERT_EQ(tcgetattr(pty.slave_fd(), &line), 0);
    probe.write_keys("\n");
    testsupport::ExitStatus status = probe.finish(PROBE_LIMIT);
    ASSERT_TRUE(status.exited && status.code == 0) << probe.out() << probe.err();

    const Report report = Report::parse(probe.out());
    SCOPED_TRACE(probe.out());
    EXPECT_EQ(report.all("configure"), std::vector<std::string>{std::to_string(c.result)});

    // What the binding asked for: the raw line at the rate the port had,
    // then the rate when the speed text is one.
    std::vector<std::string> states = report.all("passed-state");
    const bool readable = std::string(c.speed) != "fast" && std::string(c.speed) != "0";
    EXPECT_EQ(states.size(), readable ? 2u : 1u)
        << "a speed text that is no rate reached the driver";
    if (!states.empty()) {
        EXPECT_EQ(fields_of(states[0]), link_dcb(9600));
    }
    if (readable && states.size() == 2) {
        EXPECT_EQ(fields_of(states[1]), link_dcb(std::stol(c.speed)));
    }
    EXPECT_EQ(report.all("passed-timeouts"), std::vector<std::string>{LINK_TIMEOUTS})
        << "every read must stay bounded, whatever happened to the line";
    EXPECT_EQ(report.all("passed-escapes"),
              std::vector<std::string>{c.raw_line ? "" : "CLRDTR CLRRTS"});

    // What the port holds: the time-outs always, the link's line when one
    // was taken.
    EXPECT_EQ(report.all("held-timeouts"), std::vector<std::string>{LINK_TIMEOUTS});
    std::vector<std::string> held = report.all("held-state");
    ASSERT_EQ(held.size(), 1u);
    std::map<std::string, long> held_fields = fields_of(held[0]);
    if (c.raw_line) {
        const long rate = c.rate_set ? std::stol(c.speed) : 9600;
        for (const char *name : {"BaudRate", "fOutxCtsFlow", "fOutX", "fInX", "ByteSize", "Parity",
                                 "StopBits", "XonChar", "XoffChar"}) {
            EXPECT_EQ(held_fields[name], link_dcb(rate)[name]) << name;
        }
    }

    // The discard that a terminating signal makes from the control
    // handler's thread: the transfer of the thread that opened the port is
    // ended first (a purge alone would queue behind a synchronous write on
    // Windows), then the open port's output is dropped; nothing once the
    // port is closed. Wine runs the purge beside the write and its pty
    // writes block in the system, out of reach of both calls, so the calls
    // are what is checked here.
    EXPECT_EQ(report.all("discard-while-open"),
              std::vector<std::string>{"cancel opener-thread, port TXABORT TXCLEAR"});
    EXPECT_EQ(report.all("discard-after-close"), std::vector<std::string>{""});

    // The pty, as the kernel holds it. Where no line was taken, the port's
    // own settings stay, which shows that they reached the pty.
    EXPECT_EQ(cfgetospeed(&line), c.pty_speed);
    if (c.raw_line) {
        EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t{CS8});
        EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY), 0u);
        EXPECT_EQ(line.c_cc[VSTART], 0x11);
        EXPECT_EQ(line.c_cc[VSTOP], 0x13);
    } else {
        EXPECT_EQ(line.c_cflag & (CSTOPB | CRTSCTS), tcflag_t{CSTOPB | CRTSCTS});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkLine, testing::ValuesIn(LINE_CASES),
                         [](const testing::TestParamInfo<LineCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
