// The adapter protocol over a real pty: the test plays a device that answers
// each byte it receives with the next reply of a script.
#include "adapter.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

// Answers the n-th byte received with the n-th reply ("" = silence).
class ScriptedDevice {
  public:
    // The thread starts in the body, when the members it uses, such as the pty, the lock and the
    // stop flag, are already built.
    explicit ScriptedDevice(std::deque<std::string> replies) : replies_(std::move(replies)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDevice() {
        // The flag must be set before join, or serve would loop on and join would not return.
        // Joining here also ends the thread before the members it uses are destroyed.
        stop_ = true;
        thread_.join();
    }
    const std::string &path() const {
        return pty_.slave_path();
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

  private:
    void serve() {
        while (!stop_) {
            // The 5 ms time-out bounds how long the thread takes to notice stop_ when nothing
            // arrives.
            pollfd master = {pty_.master(), POLLIN, 0};
            if (poll(&master, 1, 5) <= 0 || !(master.revents & POLLIN)) {
                continue;
            }
            char byte;
            // One byte is read at a time, so that bytes that arrive together still use up one
            // reply each.
            if (read(pty_.master(), &byte, 1) != 1) {
                continue;
            }
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The byte is recorded before its reply goes out, so a test that has seen the
                // reply will find the byte in received(). Once the script is used up, bytes are
                // still recorded and the device stays silent.
                received_ += byte;
                if (!replies_.empty()) {
                    reply = replies_.front();
                    replies_.pop_front();
                }
            }
            if (!reply.empty()) {
                (void)!write(pty_.master(), reply.data(), reply.size());
            }
        }
    }

    boardsim::Pty pty_;
    std::deque<std::string> replies_;
    std::string received_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Output {
    std::string out, err;
};

std::string slurp(FILE *file) {
    std::string text;
    // The text was written through a duplicated descriptor that shares this file's offset, so
    // reading has to go back to the start.
    rewind(file);
    int c;
    while ((c = fgetc(file)) != EOF) {
        text.push_back(static_cast<char>(c));
    }
    fclose(file);
    return text;
}

// Runs `call` with standard output and standard error sent to files.
Output capture(const std::function<void()> &call) {
    // What is already buffered belongs to the real streams and must leave before descriptors 1 and
    // 2 are redirected.
    fflush(stdout);
    fflush(stderr);
    FILE *out = tmpfile(), *err = tmpfile();
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    call();
    // The call's text may still sit in stdio's buffers; flushed after the dup2 calls below, it
    // would land on the real streams and be missing from the files.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    return {slurp(out), slurp(err)};
}

struct OpenPort {
    explicit OpenPort(const std::string &path) : handle(link_open(path.c_str())) {
        // EXPECT rather than ASSERT, because a fatal assertion contains a return with a value,
        // which a constructor does not allow. After a failed open the test therefore goes on.
        EXPECT_GT(handle, 0);
        EXPECT_EQ(link_configure(handle, "115200"), 0);
    }
    ~OpenPort() {
        link_close(handle);
    }
    LinkHandle handle;
};

class Adapter : public testing::Test {
  protected:
    void SetUp() override {
        // modem_mode is a global that outlives a test, and several tests set it to 1; resetting it
        // on both sides keeps the setting from leaking into the next one.
        modem_mode = 0;
    }
    void TearDown() override {
        modem_mode = 0;
    }
};

std::deque<std::string> silent(int count) {
    return std::deque<std::string>(static_cast<size_t>(count), "");
}

TEST_F(Adapter, BitbangAnsweredAtOnce) {
    ScriptedDevice device({"BBIO1"});
    OpenPort port(device.path());
    // Starts at a value the test does not expect, so a result that is never assigned fails the
    // check.
    int result = 1;
    Output output = capture([&] { result = adapter_enter_bitbang(port.handle); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out, "\n Entering binary mode...");
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(device.received(), std::string(1, '\0'));
}

TEST_F(Adapter, BitbangReplySplitOverTwoAttemptsMatches) {
    // Attempt 3 brings five bytes of which only the first is wrong; the B of
    // attempt 4 completes them.
    ScriptedDevice device({"", "", "XBIO1", "B"});
    OpenPort port(device.path());
    int result = 1;
    Output output = capture([&] { result = adapter_enter_bitbang(port.handle); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out, "\n Entering binary mode...");
    EXPECT_EQ(output.err, "");
    // Each attempt sends one zero byte, so four bytes mean that the match came on attempt 4 and
    // nothing was sent after it.
    EXPECT_EQ(device.received(), std::string(4, '\0'));
}

TEST_F(Adapter, BitbangShortReplyFromAttempt21IsReportedNotCompared) {
    std::deque<std::string> replies = silent(19);
    replies.push_back("XBIO1"); // attempt 20
    replies.push_back("B");     // attempt 21: would complete BBIO1
    ScriptedDevice device(replies);
    OpenPort port(device.path());
    int result = 0;
    Output output = capture([&] { result = adapter_enter_bitbang(port.handle); });
    EXPECT_EQ(result, -1);
    // Attempt 21 read one byte, reported as 1; attempts 22 to 26 read nothing and report -1 each,
    // which makes six messages and the 26 bytes checked below.
    std::string expected_err = " Quarlin did not respond correctly :( 1 \n";
    for (int i = 0; i < 5; i++) {
        expected_err += " Quarlin did not respond correctly :( -1 \n";
    }
    EXPECT_EQ(output.err, expected_err);
    EXPECT_EQ(output.out, "\n Entering binary mode... Quarlin:Too many tries in serial read! "
                          "-exiting \n - chip not detected, or not readable/writable\n");
    EXPECT_EQ(device.received(), std::string(26, '\0'));
}

TEST_F(Adapter, BitbangWithoutPortSendsNothing) {
    int result = 0;
    Output output = capture([&] { result = adapter_enter_bitbang(-1); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.out, "\n Entering binary mode...\n Port does not exist!");
    EXPECT_EQ(output.err, "");
}

TEST_F(Adapter, ModemModeBitbangStopsAfterTheFirstRead) {
    struct Row {
        std::string reply;
        int result;
    };
    // Here the result is the length of the one read, 5 for BBIO1 and 2 for OK, or -1 for silence;
    // the text is not judged.
    for (const Row &row : {Row{"BBIO1", 5}, Row{"", -1}, Row{"OK", 2}}) {
        ScriptedDevice device({row.reply});
        OpenPort port(device.path());
        modem_mode = 1;
        int result = 0;
        Output output = capture([&] { result = adapter_enter_bitbang(port.handle); });
        EXPECT_EQ(result, row.result) << row.reply;
        EXPECT_EQ(output.out, "\n Entering binary mode...\n Modem Responded = " +
                                  std::to_string(row.result) + "\n");
        EXPECT_EQ(device.received(), std::string(1, '\0'));
    }
}

TEST_F(Adapter, ModeReplies) {
    struct Row {
        AdapterMode mode;
        std::string reply;
        int result;
        std::string out;
        std::string err;
    };
    // An accepted reply returns the mode code itself. A short reply, a wrong last digit or another
    // mode's reply gives -1 without an error message.
    const Row rows[] = {
        {1, "SPI1", 1, "\n Switching to SPI mode..", ""},
        {1, "SPI", -1, "\n Switching to SPI mode..", ""},
        {1, "SPI2", -1, "\n Switching to SPI mode..", ""},
        {2, "I2C1", 2, "\n Switching to I2C mode..", ""},
        {3, "ART1", 3, "\n Switching to ART mode..", ""},
        {4, "1W01", 4, "\n Switching to 1W0 mode..", ""},
        {5, "RAW1", 5, "\n Switching to RAW mode..", ""},
        {5, "SPI1", -1, "\n Switching to RAW mode..", ""},
        // Code 0 has no reply to accept, whatever came back.
        {0, "BBIO1", -1, "\n Switching to BBIO mode..",
         " Quarlin did not respond correctly :( 4 \n"},
    };
    for (const Row &row : rows) {
        ScriptedDevice device({row.reply});
        OpenPort port(device.path());
        int result = 0;
        Output output = capture([&] { result = adapter_enter_mode(port.handle, row.mode); });
        EXPECT_EQ(result, row.result) << row.mode << " " << row.reply;
        EXPECT_EQ(output.out, row.out);
        EXPECT_EQ(output.err, row.err);
        EXPECT_EQ(device.received(), std::string(1, static_cast<char>(row.mode)));
    }
}

TEST_F(Adapter, ModeCodeOutsideTheTableSendsNothing) {
    for (AdapterMode mode : {-1, 6, 255}) {
        ScriptedDevice device({"SPI1"});
        OpenPort port(device.path());
        int result = 0;
        Output output = capture([&] { result = adapter_enter_mode(port.handle, mode); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(output.out, "\n Switching to unknown mode..");
        EXPECT_EQ(output.err, " Quarlin did not respond correctly :( -1 \n");
        // No reply is awaited here, so a byte sent by mistake might still be on its way; 20 ms
        // spans several of the device's 5 ms polls before the record is checked to be empty.
        usleep(20000);
        EXPECT_EQ(device.received(), "");
    }
}

TEST_F(Adapter, ModemModeDumpsTheModeReplyAndAcceptsIt) {
    struct Row {
        std::string reply;
        std::string out;
    };
    // Mode 1 is accepted whatever comes back, even nothing. The last reply is built with its
    // length, 4, since its final zero byte would otherwise end the string; its bytes 80 and FF
    // must print as two digits, not sign-extended.
    const Row rows[] = {
        {"SP", "\n Switching to SPI mode.. Modem Responded = 2 with value of 53 50 \n"},
        {"", "\n Switching to SPI mode.. Modem Responded = -1 with value of "},
        {std::string("\x80\xff\x01\x00", 4),
         "\n Switching to SPI mode.. Modem Responded = 4 with value of 80 FF 01 00 \n"},
    };
    for (const Row &row : rows) {
        ScriptedDevice device({row.reply});
        OpenPort port(device.path());
        modem_mode = 1;
        int result = 0;
        Output output = capture([&] { result = adapter_enter_mode(port.handle, 1); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(output.out, row.out);
        EXPECT_EQ(output.err, "");
    }
}

TEST_F(Adapter, CommandAcknowledgement) {
    struct Row {
        int modem;
        std::string reply;
        int result;
        std::string out;
    };
    // The reply byte is printed as a signed char widened to int: \x80 is -128 and shows as
    // 0xffffff80, while \x7f stays 0x7f. Silence shows as 0. With modem set, the rows all give 0,
    // and a missing or different reply is only printed.
    const Row rows[] = {
        {0, "\x01", 0, ""},
        {0, "", -1, " ERROR: Quarlin replied with 0x0 instead of 0x01 \n"},
        {0, "\x80", -1, " ERROR: Quarlin replied with 0xffffff80 instead of 0x01 \n"},
        {0, "\x7f", -1, " ERROR: Quarlin replied with 0x7f instead of 0x01 \n"},
        {1, "\x01", 0, ""},
        {1, "", 0, " Modem responded with -1 byte and with a value of 0X0\n"},
        {1, "\xff", 0, " Modem responded with 1 byte and with a value of 0XFFFFFFFF\n"},
    };
    for (const Row &row : rows) {
        ScriptedDevice device({row.reply});
        OpenPort port(device.path());
        modem_mode = row.modem;
        const unsigned char command = 0x49;
        int result = 1;
        Output output = capture([&] { result = adapter_command(port.handle, &command); });
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(output.out, row.out);
        EXPECT_EQ(output.err, "");
        EXPECT_EQ(device.received(), "\x49");
    }
}

} // namespace
