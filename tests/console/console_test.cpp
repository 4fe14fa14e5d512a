// The console layer as the programs meet it: keys from a pipe or a file, and
// keys from a real terminal (a pty), whose settings must come back whole.
#include "child_process.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::ChildProcess;

namespace {

const std::string PROBE = CONSOLE_PROBE;

std::vector<std::string> probe(int keys) {
    return {PROBE, std::to_string(keys)};
}

TEST(ConsoleFromPipe, EachByteIsOneKeyAndTheEndOfInputIsEsc) {
    ChildProcess child(probe(5));
    child.write_keys("a\x1b[A");
    child.close_stdin();
    auto status = child.finish(5000ms);
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    // No escape-sequence folding on a pipe: ESC, '[' and 'A' are three keys.
    EXPECT_EQ(child.out(), "waiting\nkey 97\nwaiting\nkey 27\nwaiting\nkey 91\nwaiting\nkey "
                           "65\nwaiting\nkey 27\n");
}

TEST(ConsoleFromPipe, EndOfInputEndsEveryWaitAtOnceWithoutSpinning) {
    ChildProcess child(probe(200));
    child.close_stdin();
    auto status = child.finish(5000ms);
    ASSERT_TRUE(status.exited);
    std::string out = child.out();
    size_t escs = 0;
    for (size_t at = 0; (at = out.find("key 27\n", at)) != std::string::npos; at++) {
        escs++;
    }
    EXPECT_EQ(escs, 200u);
}

TEST(ConsoleFromPipe, WaitsForTheKey) {
    ChildProcess child(probe(1));
    ASSERT_TRUE(child.wait_for_output("waiting\n", 5000ms));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(child.out(), "waiting\n") << "returned without a key";
    child.write_keys("q");
    auto status = child.finish(5000ms);
    EXPECT_EQ(child.out(), "waiting\nkey 113\n");
    EXPECT_EQ(status.code, 0);
}

// The probe on a pty, as an operator's terminal: the test holds the master.
class ConsoleOnTerminal : public testing::Test {
  protected:
    void SetUp() override {
        // An ordinary cooked terminal, as a shell leaves it.
        termios cooked{};
        ASSERT_EQ(tcgetattr(slave(), &cooked), 0);
        cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN | ECHOE | ECHOK;
        cooked.c_iflag |= ICRNL;
        cooked.c_oflag |= OPOST | ONLCR;
        ASSERT_EQ(tcsetattr(slave(), TCSANOW, &cooked), 0);
        ASSERT_EQ(tcgetattr(slave(), &before_), 0);
    }
    int slave() {
        return pty_.slave_fd();
    }
    void type(const std::string &keys) {
        ASSERT_EQ(write(pty_.master(), keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
    }
    std::string echoed() {
        std::string text;
        char buffer[256];
        pollfd master = {pty_.master(), POLLIN, 0};
        while (poll(&master, 1, 50) > 0) {
            ssize_t got = read(pty_.master(), buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }
    void expect_settings_restored() {
        termios after{};
        ASSERT_EQ(tcgetattr(slave(), &after), 0);
        EXPECT_EQ(after.c_iflag, before_.c_iflag);
        EXPECT_EQ(after.c_oflag, before_.c_oflag);
        EXPECT_EQ(after.c_cflag, before_.c_cflag);
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        EXPECT_EQ(memcmp(after.c_cc, before_.c_cc, sizeof after.c_cc), 0);
    }

    boardsim::Pty pty_;
    termios before_{};
};

TEST_F(ConsoleOnTerminal, KeysAreUnechoedAndAnEscapeSequenceIsOneKey) {
    ChildProcess child(probe(3), {}, slave());
    ASSERT_TRUE(child.wait_for_output("waiting\n", 5000ms));
    std::this_thread::sleep_for(50ms);
    echoed();
    type("\x1b[A"); // an arrow key
    ASSERT_TRUE(child.wait_for_output("waiting\n", 5000ms, 2));
    type("x");
    ASSERT_TRUE(child.wait_for_output("waiting\n", 5000ms, 3));
    type("\x1b"); // a lone Esc
    auto status = child.finish(5000ms);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(child.out(), "waiting\nkey 224\nwaiting\nkey 120\nwaiting\nkey 27\n");
    EXPECT_EQ(echoed(), "") << "keys were echoed";
    expect_settings_restored();
}

TEST_F(ConsoleOnTerminal, SettingsComeBackAfterEachTerminatingSignal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        ChildProcess child(probe(1), {}, slave());
        ASSERT_TRUE(child.wait_for_output("waiting\n", 5000ms));
        std::this_thread::sleep_for(50ms); // into the wait, terminal prepared
        kill(child.pid(), sig);
        auto status = child.finish(5000ms);
        EXPECT_FALSE(status.exited);
        EXPECT_EQ(status.signal, sig);
        expect_settings_restored();
    }
}

} // namespace
