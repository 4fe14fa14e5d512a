// The serial link on real pseudo-terminals: the test plays the device on the
// master side, the link works the slave as its port.
#include "kernel_speed.h"
#include "link.h"
#include "link_posix_name.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms_since(Clock::time_point start) {
    return ms_between(start, Clock::now());
}

// Runs body with standard error going into a pipe; returns what it wrote.
template <typename Body>
std::string captured_stderr(Body body) {
    fflush(stderr);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    int saved = dup(2);
    dup2(pipe_ends[1], 2);
    close(pipe_ends[1]);
    body();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char chunk[256];
    ssize_t got;
    while ((got = read(pipe_ends[0], chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(pipe_ends[0]);
    return text;
}

const std::string write_error(link_write_error_text, link_write_error_length);

void write_all(int fd, const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(put, 0) << strerror(errno);
        done += static_cast<size_t>(put);
    }
}

// What the device side receives within timeout_ms, up to want bytes.
Bytes read_device(int master, size_t want, int timeout_ms = 1000) {
    Bytes got;
    auto start = Clock::now();
    while (got.size() < want && ms_since(start) < timeout_ms) {
        pollfd watch{master, POLLIN, 0};
        if (poll(&watch, 1, 20) <= 0) {
            continue;
        }
        unsigned char chunk[4096];
        ssize_t n = read(master, chunk, std::min(sizeof chunk, want - got.size()));
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// Waits until bytes the device sent can be read on the port.
void wait_readable(LinkHandle port) {
    pollfd readable{port, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 2000), 1) << "the bytes reach the port";
}

Bytes all_byte_values() {
    Bytes bytes(256);
    for (int i = 0; i < 256; i++) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    return bytes;
}

// A line that a faulty configure would leave visible: canonical input with
// echo and signals, CR/LF translation, XON/XOFF, stripping, two stop bits,
// hardware flow control, modem status honoured.
// With no rate given, the line keeps the one it has.
void make_cooked(int fd, std::optional<speed_t> rate = B9600) {
    termios line{};
    ASSERT_EQ(tcgetattr(fd, &line), 0);
    line.c_iflag =
        ICRNL | INLCR | IXON | IXOFF | IXANY | ISTRIP | INPCK | PARMRK | BRKINT | IMAXBEL | IUTF8;
    line.c_oflag = OPOST | ONLCR;
    line.c_cflag = (line.c_cflag & ~CLOCAL) | CSTOPB | CRTSCTS | HUPCL;
    line.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN;
    line.c_cc[VMIN] = 4;
    line.c_cc[VTIME] = 7;
    if (rate.has_value()) {
        cfsetispeed(&line, *rate);
        cfsetospeed(&line, *rate);
    }
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &line), 0);
}

// A pty pair with the link's port open on the slave.
class LinkPort : public ::testing::Test {
  protected:
    void SetUp() override {
        port = link_open(pty.slave_path().c_str());
        ASSERT_GT(port, 0) << pty.slave_path();
    }
    void TearDown() override {
        if (port > 0) {
            link_close(port);
        }
    }
    void configure() {
        ASSERT_EQ(link_configure(port, "115200"), 0);
    }

    boardsim::Pty pty;
    LinkHandle port = -1;
};

// ---- Device names ----------------------------------------------------------

struct NameCase {
    std::string name;
    std::string device_path;
};

const std::string letters26 = "abcdefghijklmnopqrstuvwxyz";

const NameCase name_cases[] = {
    {"COM1", "/dev/ttyS0"},
    {"com10", "/dev/ttyS9"},
    {"CoM256", "/dev/ttyS255"},
    {"COM0", "/dev/COM0"},
    {"COM257", "/dev/COM257"},
    {"COM01", "/dev/COM01"},
    {"COM1x", "/dev/COM1x"},
    {"COM", "/dev/COM"},
    {"no-such-port", "/dev/no-such-port"},
    {"", "/dev/"},
    {letters26, "/dev/" + letters26},
    {letters26 + "0", "/dev/" + letters26},
    {letters26 + "0123456789", "/dev/" + letters26},
};

void poison_device_path() {
    snprintf(link_device_path, sizeof link_device_path, "%s", "untouched");
}

// The rule alone: opening COM1 here would open this machine's first UART
// (and on a station pulse its modem lines).
TEST(LinkNames, DevicePathFollowsTheNameRule) {
    for (const NameCase &c : name_cases) {
        poison_device_path();
        const char *path = link_posix_device_path(c.name.c_str());
        EXPECT_EQ(path, link_device_path) << "name '" << c.name << "'";
        EXPECT_EQ(std::string(link_device_path), c.device_path) << "name '" << c.name << "'";
        EXPECT_LE(strlen(link_device_path), 31u);
    }
}

// link_open goes by that rule: names of no device are refused before any
// open, with the path they gave left in the buffer.
TEST(LinkNames, OpenFormsThePathByTheRule) {
    for (const NameCase &c : name_cases) {
        if (link_com_port_number(c.name.c_str()) > 0) {
            continue; // this machine's UARTs
        }
        poison_device_path();
        EXPECT_EQ(link_open(c.name.c_str()), -1) << "name '" << c.name << "'";
        EXPECT_EQ(std::string(link_device_path), c.device_path) << "name '" << c.name << "'";
    }
}

TEST(LinkNames, FullPathLeavesTheBufferAlone) {
    poison_device_path();
    EXPECT_EQ(link_open("/no/such/device/behind/a/path/of/more/than/31/characters"), -1);
    EXPECT_STREQ(link_device_path, "untouched");
}

TEST(LinkNames, LongFullPathIsOpenedWhole) {
    boardsim::Pty pty;
    char folder[] = "/tmp/link-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string long_path = std::string(folder) + "/a-serial-port-behind-a-long-link-name";
    ASSERT_GT(long_path.size(), 31u);
    ASSERT_EQ(symlink(pty.slave_path().c_str(), long_path.c_str()), 0);
    poison_device_path();
    LinkHandle port = link_open(long_path.c_str());
    EXPECT_GT(port, 0);
    EXPECT_STREQ(link_device_path, "untouched");
    link_close(port);
    unlink(long_path.c_str());
    rmdir(folder);
}

// ---- Opening ---------------------------------------------------------------

TEST(LinkOpen, NonTerminalsAreRefusedUntouched) {
    char folder[] = "/tmp/link-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/plain-file";
    const std::string content = "keep me\n\x00\x11\x13 as I am";
    {
        std::ofstream out(file, std::ios::binary);
        out << content;
    }
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    const std::string paths[] = {std::string(folder) + "/missing", file, folder, "/dev/null"};
    std::string printed = captured_stderr([&] {
        for (const std::string &path : paths) {
            EXPECT_EQ(link_open(path.c_str()), -1) << path;
        }
    });
    EXPECT_EQ(printed, "");

    std::ifstream in(file, std::ios::binary);
    std::stringstream after;
    after << in.rdbuf();
    EXPECT_EQ(after.str(), content);
    struct stat later {};
    ASSERT_EQ(stat(file.c_str(), &later), 0);
    EXPECT_EQ(later.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(later.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_NE(access((std::string(folder) + "/missing").c_str(), F_OK), 0) << "created";
    unlink(file.c_str());
    rmdir(folder);
}

TEST(LinkOpen, HeldPortIsRefusedUntilClosed) {
    boardsim::Pty pty;
    const char *path = pty.slave_path().c_str();
    LinkHandle first = link_open(path);
    ASSERT_GT(first, 0);
#ifdef TIOCGEXCL
    int exclusive = 0;
    ASSERT_EQ(ioctl(first, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
#endif
    EXPECT_EQ(link_open(path), -1);
    EXPECT_EQ(link_close(first), 0);
    LinkHandle again = link_open(path);
    EXPECT_GT(again, 0);
    link_close(again);
}

TEST(LinkOpen, PortLockedByAnotherProcessIsRefused) {
    boardsim::Pty pty;
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(release[1]);
        int fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
        char status = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'L' : 'E';
        (void)!write(ready[1], &status, 1);
        char done;
        (void)!read(release[0], &done, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char status = 0;
    ASSERT_EQ(read(ready[0], &status, 1), 1);
    ASSERT_EQ(status, 'L');
    EXPECT_EQ(link_open(pty.slave_path().c_str()), -1);
    close(release[1]);
    int exit_status = 0;
    waitpid(child, &exit_status, 0);
    close(ready[0]);
    LinkHandle port = link_open(pty.slave_path().c_str());
    EXPECT_GT(port, 0) << "the lock went with the other process";
    link_close(port);
}

TEST(LinkOpen, PortMadeExclusiveElsewhereIsRefused) {
    boardsim::Pty pty;
    int other = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    EXPECT_EQ(link_open(pty.slave_path().c_str()), -1);
    ASSERT_EQ(ioctl(other, TIOCNXCL), 0);
    LinkHandle port = link_open(pty.slave_path().c_str());
    EXPECT_GT(port, 0);
    link_close(port);
    close(other);
}

TEST(LinkOpen, HandleIsPositiveWithStandardInputClosed) {
    boardsim::Pty pty;
    int saved_input = dup(0);
    ASSERT_GE(saved_input, 0);
    close(0);
    LinkHandle port = link_open(pty.slave_path().c_str());
    int zero_free = fcntl(0, F_GETFD) == -1 && errno == EBADF;
    dup2(saved_input, 0);
    close(saved_input);
    EXPECT_GT(port, 0);
    EXPECT_TRUE(zero_free) << "fd 0 left open by link_open";
    link_close(port);
}

// ---- Line settings ---------------------------------------------------------

TEST_F(LinkPort, StandardSpeedsAreSet) {
    const std::pair<const char *, speed_t> speeds[] = {
        {"115200", B115200}, {"9600", B9600}, {"300", B300}, {"0019200", B19200}};
    for (const auto &[text, code] : speeds) {
        ASSERT_EQ(link_configure(port, text), 0) << text;
        termios line{};
        ASSERT_EQ(tcgetattr(port, &line), 0);
        EXPECT_EQ(cfgetospeed(&line), code) << text;
        EXPECT_EQ(cfgetispeed(&line), code) << text;
    }
}

#ifdef __linux__
TEST_F(LinkPort, OtherSpeedsAreSetExactly) {
    for (const char *text : {"250000", "31250", "1234567"}) {
        ASSERT_EQ(link_configure(port, text), 0) << text;
        EXPECT_EQ(kernel_output_speed(port), std::strtoul(text, nullptr, 10)) << text;
    }
    // and back to a table rate, the odd one gone
    ASSERT_EQ(link_configure(port, "115200"), 0);
    EXPECT_EQ(kernel_output_speed(port), 115200u);
    termios line{};
    ASSERT_EQ(tcgetattr(port, &line), 0);
    EXPECT_EQ(cfgetospeed(&line), B115200);
}
#endif

// What the device side receives up to and including `marker`, waiting at
// most timeout_ms for it.
Bytes read_device_through(int master, unsigned char marker, int timeout_ms = 1000) {
    Bytes got;
    auto start = Clock::now();
    while ((got.empty() || got.back() != marker) && ms_since(start) < timeout_ms) {
        Bytes next = read_device(master, 1, 20);
        got.insert(got.end(), next.begin(), next.end());
    }
    return got;
}

// What the device side sees of the line: the bytes it sends are read as they
// are (no CR translation, no line editing, no signal characters) and not
// echoed back, and a line end written goes out alone.
void expect_raw_both_ways(int master, LinkHandle port, const std::string &what) {
    const Bytes sent = {'a', '\r', 0x03};
    write_all(master, sent);
    Bytes received(sent.size(), 0);
    int got = 0;
    while (got < static_cast<int>(sent.size())) {
        int part = link_read(port, received.data() + got, static_cast<int>(sent.size()) - got);
        if (part < 0) {
            break;
        }
        got += part;
    }
    received.resize(static_cast<size_t>(got));
    EXPECT_EQ(received, sent) << what;
    const unsigned char line_end_and_marker[] = {'\n', 'Z'};
    ASSERT_EQ(link_write(port, line_end_and_marker, 2), 2) << what;
    // An echo would be queued ahead of these two.
    EXPECT_EQ(read_device_through(master, 'Z'), Bytes({'\n', 'Z'})) << what;
}

struct UnreadableSpeedCase {
    const char *what;
    const char *configured_first;     // a speed the link sets before, or nullptr
    std::optional<speed_t> cooked_at; // the rate of the cooked line, or the link's
    unsigned kernel_rate_after;
};

// The rate stays what it was, except that a port at 0 (hung up) gets 9600.
const UnreadableSpeedCase unreadable_speed_cases[] = {
    {"cooked at 9600", nullptr, B9600, 9600},
    {"cooked at 0", nullptr, B0, 9600},
    {"at an odd rate", "250000", std::nullopt, 250000},
};

const char *const unreadable_speed_texts[] = {
    "0",   "-1",         "",           "115200abc", " 115200", "115200 ",
    "1e5", "4294967297", "4294967296", "+115200",   "0x1C200", "99999999999999999999999"};

// A newly plugged port's defaults are canonical input with echo: a speed
// that cannot be used must not leave them, or the adapter's replies would
// go straight back to it as commands.
TEST_F(LinkPort, UnreadableSpeedsStillGiveARawLine) {
    for (const UnreadableSpeedCase &c : unreadable_speed_cases) {
        for (const char *text : unreadable_speed_texts) {
            const std::string what = std::string(c.what) + ", speed '" + text + "'";
            if (c.configured_first != nullptr) {
                ASSERT_EQ(link_configure(port, c.configured_first), 0) << what;
            }
            make_cooked(port, c.cooked_at);
            int result = 0;
            std::string printed = captured_stderr([&] { result = link_configure(port, text); });
            EXPECT_EQ(result, -1) << what;
            EXPECT_EQ(printed, "") << what;
            termios line{};
            ASSERT_EQ(tcgetattr(port, &line), 0);
            EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << what;
            EXPECT_EQ(line.c_iflag & (ICRNL | IXON | ISTRIP), 0u) << what;
            EXPECT_EQ(line.c_oflag & OPOST, 0u) << what;
            EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL),
                      static_cast<tcflag_t>(CS8 | CLOCAL))
                << what;
            EXPECT_EQ(line.c_cc[VMIN], 0) << what;
            EXPECT_EQ(line.c_cc[VTIME], 0) << what;
#ifdef __linux__
            EXPECT_EQ(kernel_output_speed(port), c.kernel_rate_after) << what;
#endif
            expect_raw_both_ways(pty.master(), port, what);
        }
    }
}

TEST_F(LinkPort, LineIsRaw8N1WithoutFlowControl) {
    make_cooked(port);
    std::string printed = captured_stderr([&] { configure(); });
    EXPECT_EQ(printed, "");
    termios line{};
    ASSERT_EQ(tcgetattr(port, &line), 0);

    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    const std::pair<tcflag_t, const char *> cflag_on[] = {{CREAD, "CREAD"}, {CLOCAL, "CLOCAL"}};
    for (const auto &[flag, name] : cflag_on) {
        EXPECT_NE(line.c_cflag & flag, 0u) << name;
    }
    const std::pair<tcflag_t, const char *> cflag_off[] = {
        {PARENB, "PARENB"}, {CSTOPB, "CSTOPB"}, {CRTSCTS, "CRTSCTS"}};
    for (const auto &[flag, name] : cflag_off) {
        EXPECT_EQ(line.c_cflag & flag, 0u) << name;
    }
    const std::pair<tcflag_t, const char *> iflag_off[] = {
        {IXON, "IXON"},     {IXOFF, "IXOFF"},   {IXANY, "IXANY"},     {INPCK, "INPCK"},
        {PARMRK, "PARMRK"}, {ISTRIP, "ISTRIP"}, {ICRNL, "ICRNL"},     {INLCR, "INLCR"},
        {IGNCR, "IGNCR"},   {BRKINT, "BRKINT"}, {IMAXBEL, "IMAXBEL"},
#ifdef IUCLC
        {IUCLC, "IUCLC"},
#endif
    };
    for (const auto &[flag, name] : iflag_off) {
        EXPECT_EQ(line.c_iflag & flag, 0u) << name;
    }
    EXPECT_EQ(line.c_oflag & OPOST, 0u) << "OPOST";
    const std::pair<tcflag_t, const char *> lflag_off[] = {
        {ICANON, "ICANON"}, {ECHO, "ECHO"}, {ECHOE, "ECHOE"},  {ECHOK, "ECHOK"},
        {ECHONL, "ECHONL"}, {ISIG, "ISIG"}, {IEXTEN, "IEXTEN"}};
    for (const auto &[flag, name] : lflag_off) {
        EXPECT_EQ(line.c_lflag & flag, 0u) << name;
    }
    EXPECT_EQ(line.c_cc[VMIN], 0);
    EXPECT_EQ(line.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&line), B115200);
}

TEST_F(LinkPort, PendingInputSurvivesConfigure) {
    write_all(pty.master(), {'a', 'b', 'c'}); // arrives on the raw line before configure
    wait_readable(port);
    configure();
    unsigned char buffer[8] = {};
    ASSERT_EQ(link_read(port, buffer, 3), 3);
    EXPECT_EQ(0, memcmp(buffer, "abc", 3));
}

// ---- Transfers -------------------------------------------------------------

TEST_F(LinkPort, AllByteValuesPassBothWays) {
    make_cooked(port);
    configure();
    const Bytes bytes = all_byte_values();

    write_all(pty.master(), bytes);
    Bytes received(256, 0);
    int total = 0;
    while (total < 256) {
        int got = link_read(port, received.data() + total, 256 - total);
        ASSERT_GT(got, 0) << "after " << total;
        total += got;
    }
    EXPECT_EQ(received, bytes);

    ASSERT_EQ(link_write(port, bytes.data(), 256), 256);
    EXPECT_EQ(read_device(pty.master(), 512, 300), bytes) << "nothing added, nothing echoed";
}

TEST_F(LinkPort, ReadOfNothingEndsAtItsTotal) {
    configure();
    unsigned char buffer[1] = {0xEE};
    auto start = Clock::now();
    EXPECT_EQ(link_read(port, buffer, 1), -1);
    double elapsed = ms_since(start);
    EXPECT_GE(elapsed, 110.0);
    EXPECT_LT(elapsed, 200.0);
    EXPECT_EQ(buffer[0], 0xEE);
}

struct PartialCase {
    const char *what;
    int bytes_after_ms; // -1: already waiting when the read starts
};

// Two of twenty bytes: the read ends 100 ms after the second, long before its
// 300 ms total. (BytesWithGapsUnderTheIntervalRunToTheTotal reaches it.)
const PartialCase partial_cases[] = {
    {"bytes already there", -1},
    {"bytes at 40 ms", 40},
};

TEST_F(LinkPort, PartialReadEndsAtTheIntervalAfterTheLatestByte) {
    configure();
    for (const PartialCase &c : partial_cases) {
        unsigned char buffer[20];
        memset(buffer, 0xEE, sizeof buffer);
        Clock::time_point bytes_sent;
        if (c.bytes_after_ms < 0) {
            bytes_sent = Clock::now();
            write_all(pty.master(), {0x11, 0x13});
            pollfd readable{port, POLLIN, 0};
            ASSERT_EQ(poll(&readable, 1, 1000), 1) << "the bytes reach the port";
        }
        auto start = Clock::now();
        std::thread device;
        if (c.bytes_after_ms >= 0) {
            device = std::thread([&] {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(c.bytes_after_ms));
                bytes_sent = Clock::now();
                write_all(pty.master(), {0x11, 0x13});
            });
        }
        int got = link_read(port, buffer, 20);
        auto end = Clock::now();
        if (device.joinable()) {
            device.join();
        }
        EXPECT_EQ(got, 2) << c.what;
        EXPECT_EQ(buffer[0], 0x11);
        EXPECT_EQ(buffer[1], 0x13);
        for (int i = 2; i < 20; i++) {
            EXPECT_EQ(buffer[i], 0xEE) << "tail of the buffer untouched at " << i;
        }
        const double after_bytes_ms = ms_between(bytes_sent, end);
        const double after_start_ms = ms_between(start, end);
        EXPECT_GE(after_start_ms, 100.0) << c.what;
        EXPECT_GE(after_bytes_ms, 100.0) << c.what;
        // A read that waits for its total cannot end before 300 ms, and the
        // interval ends well before that (100 or 140 ms): any ending under
        // 300 ms tells them apart, however busy the machine. A writer held up
        // past 150 ms leaves nothing to tell.
        if (ms_between(start, bytes_sent) < 150.0) {
            EXPECT_LT(after_start_ms, 300.0) << c.what << ": waited for the total";
        }
    }
}

TEST_F(LinkPort, CompleteReadReturnsPromptly) {
    configure();
    write_all(pty.master(), {1, 2, 3, 4});
    wait_readable(port);
    unsigned char buffer[4] = {};
    auto start = Clock::now();
    EXPECT_EQ(link_read(port, buffer, 4), 4);
    EXPECT_LT(ms_since(start), 100.0) << "waited for the interval";
    EXPECT_EQ(0, memcmp(buffer, "\x01\x02\x03\x04", 4));
}

TEST_F(LinkPort, ReadOfNoBytesFailsAtOnce) {
    configure();
    write_all(pty.master(), {'x'});
    wait_readable(port);
    unsigned char buffer[1] = {0xEE};
    auto start = Clock::now();
    EXPECT_EQ(link_read(port, buffer, 0), -1);
    EXPECT_EQ(link_read(port, buffer, -3), -1);
    EXPECT_LT(ms_since(start), 100.0) << "waited for a time-out";
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(link_read(port, buffer, 1), 1) << "the waiting byte is still there";
    EXPECT_EQ(buffer[0], 'x');
}

TEST_F(LinkPort, BytesWithGapsUnderTheIntervalRunToTheTotal) {
    configure();
    // Gaps of 60 ms keep the read alive; it must still end at its 300 ms total,
    // well before the interval after the last byte (380 ms) would.
    const int byte_times_ms[] = {0, 60, 120, 180, 240, 280};
    std::vector<Clock::time_point> written;
    auto start = Clock::now();
    std::thread device([&] {
        for (int at : byte_times_ms) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
            written.push_back(Clock::now());
            write_all(pty.master(), {static_cast<unsigned char>(at)});
        }
    });
    unsigned char buffer[20] = {};
    int got = link_read(port, buffer, 20);
    double elapsed = ms_since(start);
    device.join();
    for (size_t i = 1; i < written.size(); i++) {
        if (ms_between(written[i - 1], written[i]) >= 95.0) {
            GTEST_SKIP() << "the device was held up past the interval: nothing to tell";
        }
    }
    EXPECT_GE(got, 5);
    EXPECT_LE(got, 6);
    EXPECT_GE(elapsed, 300.0);
    EXPECT_LT(elapsed, 380.0) << "ended at the interval after the last byte";
    EXPECT_EQ(buffer[1], 60);
}

struct UnplugCase {
    const char *what;
    int unplug_after_ms; // -1: before the read
};

const UnplugCase unplug_cases[] = {{"unplugged before the read", -1},
                                   {"unplugged during the read", 30}};

TEST(LinkUnplugged, ReadEndsAtOnce) {
    for (const UnplugCase &c : unplug_cases) {
        boardsim::Pty pty;
        LinkHandle port = link_open(pty.slave_path().c_str());
        ASSERT_GT(port, 0);
        ASSERT_EQ(link_configure(port, "115200"), 0);
        if (c.unplug_after_ms < 0) {
            pty.unplug();
        }
        auto start = Clock::now();
        std::thread device;
        if (c.unplug_after_ms >= 0) {
            device = std::thread([&] {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(c.unplug_after_ms));
                pty.unplug();
            });
        }
        unsigned char buffer[50] = {};
        EXPECT_EQ(link_read(port, buffer, 50), -1) << c.what;
        double elapsed = ms_since(start);
        if (device.joinable()) {
            device.join();
        }
        EXPECT_LT(elapsed, c.unplug_after_ms + 300.0) << c.what << " (the total is 600 ms)";
        EXPECT_EQ(link_close(port), 0);
    }
}

TEST_F(LinkPort, CompleteWriteIsSilent) {
    configure();
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    int sent = 0;
    std::string printed = captured_stderr([&] {
        sent = link_write(port, hello.data(), 5);
        EXPECT_EQ(link_write(port, hello.data(), 0), 0);
    });
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(read_device(pty.master(), 5), hello);
}

TEST_F(LinkPort, FailedWriteReportsOnce) {
    configure();
    const unsigned char data[4] = {'T', 'E', 'S', 'T'};
    int on_bad_count = 0;
    std::string printed_bad = captured_stderr([&] { on_bad_count = link_write(port, data, -1); });
    EXPECT_EQ(on_bad_count, -1);
    EXPECT_EQ(printed_bad, write_error);

    pty.unplug();
    int sent = 0;
    auto start = Clock::now();
    std::string printed = captured_stderr([&] { sent = link_write(port, data, 4); });
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(printed, write_error);
    EXPECT_LT(ms_since(start), 140.0) << "a gone device is not waited for (140 ms)";
}

// How many one-byte writes a fresh pty takes before its master must read.
size_t pty_capacity() {
    boardsim::Pty probe;
    int fd = open(probe.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios line{};
    tcgetattr(fd, &line);
    cfmakeraw(&line);
    tcsetattr(fd, TCSANOW, &line);
    size_t count = 0;
    unsigned char byte = 'x';
    while (write(fd, &byte, 1) == 1) {
        count++;
    }
    close(fd);
    return count;
}

TEST_F(LinkPort, ShortWriteReturnsTheCountAndReports) {
    configure();
    // The device stops reading: fill its buffer to a few bytes short of full.
    const size_t room = 5;
    const size_t capacity = pty_capacity();
    ASSERT_GT(capacity, room);
    unsigned char byte = 'f';
    for (size_t i = 0; i < capacity - room; i++) {
        ASSERT_EQ(write(port, &byte, 1), 1) << "at " << i;
    }
    const Bytes data(10, 'd');
    int sent = 0;
    auto start = Clock::now();
    std::string printed = captured_stderr([&] { sent = link_write(port, data.data(), 10); });
    double elapsed = ms_since(start);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 10);
    EXPECT_EQ(printed, write_error);
    EXPECT_GE(elapsed, 200.0) << "a write of 10 bytes may take 200 ms";
    EXPECT_LT(elapsed, 300.0);
}

// A pty neither counts its queued output (TIOCOUTQ says 0) nor waits for it
// when closed, and a flush of it drops what the device has not read yet. So
// on a pty these show that the close keeps every byte the device is still
// going to take, and that it never waits on a device that takes nothing
// itself; the kernel's own closing wait is met on the real drivers, in the
// real-driver suite (tests/drivers).
struct CloseCase {
    const char *what;
    size_t bytes;      // written before the close, the last one the reset
    bool device_reads; // while the link writes and closes
};

const CloseCase close_cases[] = {
    {"device reading along", 300, true},
    {"device reading after the close, pty buffer past its first 4 KB", 9000, false},
};

TEST(LinkClose, OutputTheDeviceTakesIsKept) {
    for (const CloseCase &c : close_cases) {
        boardsim::Pty pty;
        LinkHandle port = link_open(pty.slave_path().c_str());
        ASSERT_GT(port, 0);
        ASSERT_EQ(link_configure(port, "115200"), 0);
        Bytes data(c.bytes);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = static_cast<unsigned char>(i * 7);
        }
        data.back() = 0x0F;
        Bytes received;
        std::thread device;
        if (c.device_reads) {
            device = std::thread([&] { received = read_device(pty.master(), data.size(), 2000); });
        }
        for (size_t done = 0; done < data.size(); done += 100) {
            const int part = static_cast<int>(std::min<size_t>(100, data.size() - done));
            ASSERT_EQ(link_write(port, data.data() + done, part), part) << c.what;
        }
        EXPECT_EQ(link_close(port), 0);
        if (device.joinable()) {
            device.join();
        } else {
            received = read_device(pty.master(), data.size(), 2000);
        }
        EXPECT_EQ(received.size(), data.size()) << c.what;
        EXPECT_TRUE(received == data) << c.what;
        ASSERT_FALSE(received.empty()) << c.what;
        EXPECT_EQ(received.back(), 0x0F) << c.what << ": the last byte";
    }
}

// Fills the device's side of the pty, through the simulator's own descriptor
// of the slave, until it takes no more. The pty hands the master the first
// 4 KB (its line discipline's buffer, less one byte) on its own time, which
// makes room again, so it is full only once the master holds them.
const int MASTER_HOLDS = 4095;

void fill_pty(const boardsim::Pty &pty) {
    const int flags = fcntl(pty.slave_fd(), F_GETFL);
    ASSERT_EQ(fcntl(pty.slave_fd(), F_SETFL, flags | O_NONBLOCK), 0);
    const Bytes block(1024, 'f');
    const auto start = Clock::now();
    int at_master = 0;
    do {
        while (write(pty.slave_fd(), block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
        ASSERT_EQ(ioctl(pty.master(), FIONREAD, &at_master), 0);
        ASSERT_LT(ms_since(start), 5000.0) << "the master never got its first 4 KB";
        if (at_master < MASTER_HOLDS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } while (at_master < MASTER_HOLDS || write(pty.slave_fd(), block.data(), 1) > 0);
    fcntl(pty.slave_fd(), F_SETFL, flags);
}

// The device stops taking data: its side of the pty fills up, or a holder of
// the port stops its output (as XOFF would).
enum class Stuck { BufferFull, OutputStopped };

TEST(LinkClose, StuckOutputDoesNotHoldTheClose) {
    for (Stuck stuck : {Stuck::BufferFull, Stuck::OutputStopped}) {
        boardsim::Pty pty;
        LinkHandle port = link_open(pty.slave_path().c_str());
        ASSERT_GT(port, 0);
        ASSERT_EQ(link_configure(port, "115200"), 0);
        if (stuck == Stuck::OutputStopped) {
            ASSERT_EQ(tcflow(pty.slave_fd(), TCOOFF), 0);
        } else {
            fill_pty(pty);
        }
        const unsigned char reset = 0x0F;
        int sent = 1;
        std::string printed = captured_stderr([&] { sent = link_write(port, &reset, 1); });
        ASSERT_EQ(sent, 0) << "the device still takes data";
        auto start = Clock::now();
        EXPECT_EQ(link_close(port), 0);
        // The write time-out of a full 4 KB queue would be 41 s (a pty's
        // close itself never waits).
        EXPECT_LT(ms_since(start), 1000.0);
        if (stuck == Stuck::OutputStopped) {
            tcflow(pty.slave_fd(), TCOON);
        }
    }
}

TEST(LinkClose, UnknownHandlesStillGiveZero) {
    boardsim::Pty pty;
    LinkHandle port = link_open(pty.slave_path().c_str());
    ASSERT_GT(port, 0);
    ASSERT_EQ(close(port), 0); // the platform forgets it behind the link's back
    EXPECT_EQ(link_close(port), 0);
    EXPECT_EQ(link_close(-1), 0);
    EXPECT_EQ(link_close(1 << 20), 0);
}

} // namespace
