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

struct LineCase {
    const char *name;
    const char *speed;
    bool driver_refuses; // the probe's SetCommState fails as a driver's would
    int result;
    bool line_set;     // the link's line is what the port holds afterwards
    speed_t pty_speed; // the rate the pty ends up at
};

const LineCase LINE_CASES[] = {
    {"default_rate", "115200", false, 0, true, B115200},
    {"other_rate", "57600", false, 0, true, B57600},
    {"speed_text_not_a_number", "fast", false, -1, false, B9600},
    {"speed_of_zero", "0", false, -1, false, B9600},
    {"driver_refuses_the_line", "115200", true, -1, false, B9600},
};

void PrintTo(const LineCase &c, std::ostream *out) {
    *out << c.name;
}

class LinkLine : public testing::TestWithParam<LineCase> {};

TEST_P(LinkLine, DriverGetsTheLinkSettings) {
    const LineCase &c = GetParam();
    auto launcher = e2e::make_wine_launcher(WINDOWS_TEST_PROGRAM_DIR);
    boardsim::Pty pty;
    const std::string port = launcher->port_name("/proc/" + std::to_string(getpid()) + "/fd/" +
                                                 std::to_string(pty.slave_fd()));
    std::vector<std::string> args = {port, c.speed};
    if (c.driver_refuses) {
        args.emplace_back("--refuse-line");
    }
    testsupport::ChildProcess probe(launcher->command("link_line_probe", args),
                                    launcher->environment());
    ASSERT_TRUE(probe.wait_for_output("ready", PROBE_LIMIT)) << "stdout:\n"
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

    // What the binding asked for.
    std::vector<std::string> states = report.all("passed-state");
    if (c.line_set || c.driver_refuses) {
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(fields_of(states[0]), link_dcb(std::stol(c.speed)));
    } else {
        EXPECT_TRUE(states.empty()) << "a speed text that is no rate reached the driver";
    }
    EXPECT_EQ(report.all("passed-timeouts"), std::vector<std::string>{LINK_TIMEOUTS})
        << "every read must stay bounded, whatever happened to the line";
    EXPECT_EQ(report.all("passed-escapes"),
              std::vector<std::string>{c.line_set ? "" : "CLRDTR CLRRTS"});

    // What the port holds: the time-outs always, the line when it was taken.
    EXPECT_EQ(report.all("held-timeouts"), std::vector<std::string>{LINK_TIMEOUTS});
    std::vector<std::string> held = report.all("held-state");
    ASSERT_EQ(held.size(), 1u);
    std::map<std::string, long> held_fields = fields_of(held[0]);
    if (c.line_set) {
        for (const char *name : {"BaudRate", "fOutxCtsFlow", "fOutX", "fInX", "ByteSize", "Parity",
                                 "StopBits", "XonChar", "XoffChar"}) {
            EXPECT_EQ(held_fields[name], link_dcb(std::stol(c.speed))[name]) << name;
        }
    }

    // The discard that a terminating signal makes: the open port's output,
    // and nothing once the port is closed.
    EXPECT_EQ(report.all("discard-while-open"), std::vector<std::string>{"port TXABORT TXCLEAR"});
    EXPECT_EQ(report.all("discard-after-close"), std::vector<std::string>{""});

    // The pty, as the kernel holds it.
    EXPECT_EQ(cfgetospeed(&line), c.pty_speed);
    if (c.line_set) {
        EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t{CS8});
        EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY), 0u);
        EXPECT_EQ(line.c_cc[VSTART], 0x11);
        EXPECT_EQ(line.c_cc[VSTOP], 0x13);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkLine, testing::ValuesIn(LINE_CASES),
                         [](const testing::TestParamInfo<LineCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
