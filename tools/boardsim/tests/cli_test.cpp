// The boardsim command line: parsing in-process, then the command itself.
#include "boardsim_cli.h"
#include "host_port.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace boardsim_test {
namespace {

using boardsim::BoardKind;
using boardsim::CliOptions;
using boardsim::CliParse;
using boardsim::parse_cli;

// Every field, so that two option sets compare as one text.
std::string describe(const CliOptions &o) {
    std::ostringstream text;
    const auto &a = o.adapter;
    const auto &l = o.loopback;
    text << (o.kind == BoardKind::adapter ? "adapter" : "loopback") << " preset=" << o.preset
         << " link=" << o.link_path << " trace=" << o.trace << " | zeros=" << a.zeros_to_binary
         << " silent=" << a.silent << " wrong_bbio=" << a.wrong_bbio << " spi=" << a.spi_reply
         << " chip=" << a.chip_present << " id=" << int(a.who_am_i)
         << " limit=" << a.transfer_reply_limit << " ack=" << a.command_ack << " gap=" << a.gap_ms
         << " unplug=" << a.unplug_after << " | jumper=" << l.jumper << " t=" << l.t_becomes
         << " echo=" << l.echo_limit << " delay=" << l.delay_ms << " unplug=" << l.unplug_after;
    return text.str();
}

struct ValidCase {
    std::vector<std::string> words;
    std::function<void(CliOptions &)> expected; // applied to command_defaults()
};

// What every line starts from: the library's options, except that the
// adapter wakes as a real one, at the 20th zero in a row.
CliOptions command_defaults() {
    CliOptions options;
    options.adapter = boardsim::AdapterOptions{};
    options.adapter.zeros_to_binary = 20;
    return options;
}

std::vector<ValidCase> valid_cases() {
    return {
        {{"adapter"}, [](CliOptions &) {}},
        {{"loopback"}, [](CliOptions &o) { o.kind = BoardKind::loopback; }},
        {{"adapter",
          "--zeros",
          "7",
          "--silent",
          "--wrong-bbio",
          "--spi-reply",
          "SP",
          "--no-chip",
          "--who-am-i",
          "0x1C",
          "--transfer-reply",
          "2",
          "--command-ack",
          "none",
          "--gap-ms=5",
          "--unplug-after",
          "10",
          "--trace",
          "--link",
          "/tmp/station-port"},
         [](CliOptions &o) {
             o.adapter.zeros_to_binary = 7;
             o.adapter.silent = true;
             o.adapter.wrong_bbio = true;
             o.adapter.spi_reply = "SP";
             o.adapter.chip_present = false;
             o.adapter.who_am_i = 0x1C;
             o.adapter.transfer_reply_limit = 2;
             o.adapter.command_ack = -1;
             o.adapter.gap_ms = 5;
             o.adapter.unplug_after = 10;
             o.loopback.unplug_after = 10;
             o.trace = true;
             o.link_path = "/tmp/station-port";
         }},
        {{"adapter", "--command-ack", "0x80", "--who-am-i", "29"},
         [](CliOptions &o) {
             o.adapter.command_ack = 0x80;
             o.adapter.who_am_i = 29;
         }},
        {{"loopback", "--no-jumper", "--t-becomes", "0xd4", "--echo-limit", "401", "--delay-ms",
          "50", "--unplug-after", "0"},
         [](CliOptions &o) {
             o.kind = BoardKind::loopback;
             o.loopback.jumper = false;
             o.loopback.t_becomes = 0xD4;
             o.loopback.echo_limit = 401;
             o.loopback.delay_ms = 50;
             o.loopback.unplug_after = 0;
             o.adapter.unplug_after = 0;
         }},
        // Presets.
        {{"adapter", "--board", "good"}, [](CliOptions &o) { o.preset = "good"; }},
        {{"adapter", "--board", "no-chip"},
         [](CliOptions &o) {
             o.preset = "no-chip";
             o.adapter.chip_present = false;
         }},
        {{"adapter", "--board", "wrong-id"},
         [](CliOptions &o) {
             o.preset = "wrong-id";
             o.adapter.who_am_i = 0x1C;
         }},
        {{"adapter", "--board", "id-9d"},
         [](CliOptions &o) {
             o.preset = "id-9d";
             o.adapter.who_am_i = 0x9D;
         }},
        {{"adapter", "--board", "short-reply"},
         [](CliOptions &o) {
             o.preset = "short-reply";
             o.adapter.transfer_reply_limit = 2;
         }},
        {{"adapter", "--board", "no-reply"},
         [](CliOptions &o) {
             o.preset = "no-reply";
             o.adapter.transfer_reply_limit = 0;
         }},
        {{"adapter", "--board", "no-ack"},
         [](CliOptions &o) {
             o.preset = "no-ack";
             o.adapter.command_ack = -1;
         }},
        {{"adapter", "--board", "nak"},
         [](CliOptions &o) {
             o.preset = "nak";
             o.adapter.command_ack = 0x80;
         }},
        {{"adapter", "--board", "silent"},
         [](CliOptions &o) {
             o.preset = "silent";
             o.adapter.silent = true;
         }},
        {{"adapter", "--board", "wrong-bbio"},
         [](CliOptions &o) {
             o.preset = "wrong-bbio";
             o.adapter.wrong_bbio = true;
         }},
        {{"adapter", "--board", "bad-spi"},
         [](CliOptions &o) {
             o.preset = "bad-spi";
             o.adapter.spi_reply = "SPI2";
         }},
        {{"adapter", "--board", "slow"},
         [](CliOptions &o) {
             o.preset = "slow";
             o.adapter.gap_ms = 20;
         }},
        {{"loopback", "--board", "good"},
         [](CliOptions &o) {
             o.kind = BoardKind::loopback;
             o.preset = "good";
         }},
        {{"loopback", "--board", "no-jumper"},
         [](CliOptions &o) {
             o.kind = BoardKind::loopback;
             o.preset = "no-jumper";
             o.loopback.jumper = false;
         }},
        {{"loopback", "--board", "bad-line"},
         [](CliOptions &o) {
             o.kind = BoardKind::loopback;
             o.preset = "bad-line";
             o.loopback.t_becomes = 0x74;
         }},
        {{"loopback", "--board", "bad-line-high"},
         [](CliOptions &o) {
             o.kind = BoardKind::loopback;
             o.preset = "bad-line-high";
             o.loopback.t_becomes = 0xD4;
         }},
        {{"loopback", "--board", "stops"},
         [](CliOptions &o) {
             o.kind = BoardKind::loopback;
             o.preset = "stops";
             o.loopback.echo_limit = 401;
         }},
        {{"loopback", "--board", "slow"},
         [](CliOptions &o) {
             o.kind = BoardKind::loopback;
             o.preset = "slow";
             o.loopback.delay_ms = 50;
         }},
        {{"loopback", "--board", "unplug"},
         [](CliOptions &o) {
             o.kind = BoardKind::loopback;
             o.preset = "unplug";
             o.loopback.unplug_after = 201;
         }},
        // The instant adapter is named by --zeros 1, on any board.
        {{"adapter", "--zeros", "1", "--board", "good"},
         [](CliOptions &o) {
             o.preset = "good";
             o.adapter.zeros_to_binary = 1;
         }},
        {{"adapter", "--board", "no-chip", "--zeros=1"},
         [](CliOptions &o) {
             o.preset = "no-chip";
             o.adapter.chip_present = false;
             o.adapter.zeros_to_binary = 1;
         }},
        // A later option changes the preset, wherever the preset stands.
        {{"adapter", "--gap-ms", "5", "--board", "slow", "--who-am-i", "0x1C"},
         [](CliOptions &o) {
             o.preset = "slow";
             o.adapter.gap_ms = 5;
             o.adapter.who_am_i = 0x1C;
         }},
    };
}

TEST(Cli, ValidLinesGiveTheirOptions) {
    for (const ValidCase &c : valid_cases()) {
        std::string line;
        for (const auto &word : c.words) {
            line += word + " ";
        }
        const CliParse parsed = parse_cli(c.words);
        ASSERT_EQ(parsed.outcome, CliParse::Outcome::run) << line << ": " << parsed.error;
        CliOptions expected = command_defaults();
        c.expected(expected);
        EXPECT_EQ(describe(parsed.options), describe(expected)) << line;
    }
}

TEST(Cli, HelpWherever) {
    EXPECT_EQ(parse_cli({"--help"}).outcome, CliParse::Outcome::help);
    EXPECT_EQ(parse_cli({"loopback", "--delay-ms", "5", "-h"}).outcome, CliParse::Outcome::help);
}

TEST(Cli, BadLinesSayWhatIsWrong) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no board given: say 'adapter' or 'loopback'"},
        {{"modem"}, "unknown board 'modem': say 'adapter' or 'loopback'"},
        {{"adapter", "--zeros"}, "--zeros needs a value"},
        {{"adapter", "--zeros", "0"}, "--zeros wants a whole number from 1 to 1000, not '0'"},
        {{"adapter", "--zeros", "3x"}, "--zeros wants a whole number from 1 to 1000, not '3x'"},
        {{"adapter", "--who-am-i", "0x100"},
         "--who-am-i wants a whole number from 0 to 255, not '0x100'"},
        {{"adapter", "--who-am-i", "0x"},
         "--who-am-i wants a whole number from 0 to 255, not '0x'"},
        {{"adapter", "--command-ack", "ack"},
         "--command-ack wants a byte value (0 to 255, or 0x00 to 0xFF) or 'none', not 'ack'"},
        {{"adapter", "--spi-reply", "SPI1SPI1SPI1SPI1X"},
         "--spi-reply wants at most 16 characters"},
        {{"loopback", "--delay-ms", "-5"},
         "--delay-ms wants a whole number from 0 to 10000, not '-5'"},
        {{"loopback", "--unplug-after", "many"},
         "--unplug-after wants a whole number of 0 or more, not 'many'"},
        {{"adapter", "--no-jumper"}, "--no-jumper is not an option of the adapter board"},
        {{"loopback", "--zeros", "3"}, "--zeros is not an option of the loopback board"},
        {{"adapter", "--board", "fast"},
         "unknown adapter board 'fast' (known: good, no-chip, wrong-id, id-9d, short-reply, "
         "no-reply, no-ack, nak, silent, wrong-bbio, bad-spi, slow)"},
        {{"loopback", "--board", "no-chip"},
         "unknown loopback board 'no-chip' (known: good, no-jumper, bad-line, bad-line-high, "
         "stops, slow, unplug)"},
        {{"adapter", "--board", "good", "--board", "slow"}, "--board given twice"},
        {{"adapter", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"adapter", "COM1"}, "unexpected word 'COM1'"},
        {{"adapter", "--trace=yes"}, "--trace takes no value"},
        {{"adapter", "--link", ""}, "--link wants a path"},
    };
    for (const auto &[words, error] : cases) {
        const CliParse parsed = parse_cli(words);
        EXPECT_EQ(parsed.outcome, CliParse::Outcome::error) << error;
        EXPECT_EQ(parsed.error, error);
    }
}

// The command as the demo runs it: a child process with pipes for its output.
class Command {
  public:
    explicit Command(const std::vector<std::string> &arguments) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char *> argv;
            static std::string program = BOARDSIM_EXE;
            argv.push_back(program.data());
            for (const auto &argument : arguments) {
                argv.push_back(const_cast<char *>(argument.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~Command() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // The first line on standard output, or empty after the deadline.
    std::string first_line(milliseconds deadline) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (line.empty() || line.back() != '\n') {
            const auto left =
                std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            pollfd ready{out_, POLLIN, 0};
            if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
                return "";
            }
            char c = 0;
            if (read(out_, &c, 1) != 1) {
                return "";
            }
            line += c;
        }
        line.pop_back();
        return line;
    }

    bool running() {
        return !exited_ && waitpid(pid_, &status_, WNOHANG) == 0;
    }

    // Waits for the exit (killing it after the deadline); the exit status.
    int wait(milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!exited_) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
            } else if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                exited_ = true;
                return -1;
            } else {
                usleep(5000);
            }
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    std::string rest_of(int fd) {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    std::string standard_output() {
        return rest_of(out_);
    }
    std::string standard_error() {
        return rest_of(err_);
    }
    void signal(int number) {
        kill(pid_, number);
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

bool is_symlink(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string scratch_dir() {
    char pattern[] = "/tmp/boardsim-cli-XXXXXX";
    return mkdtemp(pattern);
}

TEST(Cli, ServesThroughItsLinkUntilSigterm) {
    const std::string dir = scratch_dir();
    const std::string link = dir + "/station-port";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0); // an old link is replaced

    Command command({"adapter", "--board", "wrong-id", "--zeros", "1", "--link", link, "--trace"});
    const std::string path = command.first_line(milliseconds(5000));
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << "first line: " << path;
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(path, target);
    {
        HostPort port(link);
        EXPECT_EQ(port.exchange({0x00}, 5), bytes_of("BBIO1"));
        EXPECT_EQ(port.exchange({0x01}, 4), bytes_of("SPI1"));
        EXPECT_EQ(port.exchange({0x49}, 1), Bytes{0x01});
        EXPECT_EQ(port.exchange({0x02}, 1), Bytes{0x01});
        EXPECT_EQ(port.exchange({0x11, 0x1A, 0xFF}, 3), (Bytes{0x01, 0x00, 0x1C}));
    }
    command.signal(SIGTERM);
    EXPECT_EQ(command.wait(milliseconds(5000)), 0);
    EXPECT_FALSE(is_symlink(link));
    const std::string trace = command.standard_error();
    EXPECT_NE(trace.find("<- 00\n-> 42 'B'\n-> 42 'B'\n-> 49 'I'\n-> 4F 'O'\n-> 31 '1'\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("-> 1C\n"), std::string::npos) << trace;
    EXPECT_EQ(command.standard_output(), "");
    rmdir(dir.c_str());
}

// The command's adapter as a tester meets it: in ordinary mode only the
// 20th zero in a row is answered, and the reset at the end of a cycle puts
// it back there; --zeros 1 names the adapter that answers the first zero.
struct WakeCase {
    const char *name;
    std::vector<std::string> arguments;
    std::vector<std::pair<Bytes, Bytes>> steps; // request, whole answer
};

TEST(Cli, AdapterWakesAsARealOneUnlessToldOtherwise) {
    const Bytes bbio1 = bytes_of("BBIO1");
    const Bytes zeros_19(19, 0x00), zeros_20(20, 0x00), zeros_10(10, 0x00);
    const std::vector<WakeCase> cases = {
        {"default: the 20th zero",
         {"adapter", "--board", "good"},
         {{zeros_19, {}}, {{0x00}, bbio1}, {{0x01}, bytes_of("SPI1")}}},
        {"another byte breaks the run",
         {"adapter"},
         {{zeros_10, {}}, {{0x55}, {}}, {zeros_19, {}}, {{0x00}, bbio1}}},
        {"the reset starts the count again",
         {"adapter", "--board", "no-chip"},
         {{zeros_20, bbio1}, {{0x0F}, {}}, {zeros_19, {}}, {{0x00}, bbio1}}},
        {"--zeros 1: the first zero",
         {"adapter", "--board", "good", "--zeros", "1"},
         {{{0x00}, bbio1}, {{0x0F}, {}}, {{0x00}, bbio1}}},
    };
    for (const WakeCase &c : cases) {
        Command command(c.arguments);
        const std::string path = command.first_line(milliseconds(5000));
        ASSERT_FALSE(path.empty()) << c.name;
        HostPort port(path);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto &[request, answer] = c.steps[i];
            EXPECT_EQ(port.exchange(request, answer.size()), answer) << c.name << ", step " << i;
        }
        command.signal(SIGTERM);
        EXPECT_EQ(command.wait(milliseconds(5000)), 0) << c.name;
    }
}

TEST(Cli, KeepsRunningAfterItsBoardIsPulledOut) {
    Command command({"loopback", "--unplug-after", "1"});
    const std::string path = command.first_line(milliseconds(5000));
    ASSERT_FALSE(path.empty());
    HostPort port(path);
    ASSERT_TRUE(port.send(bytes_of("T")));
    // Gone once the slave's node has left /dev/pts (its number may be reused).
    struct stat node {};
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    while (fstat(port.fd(), &node) == 0 && node.st_nlink > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(5000);
    }
    EXPECT_EQ(node.st_nlink, 0u);
    usleep(50000);
    EXPECT_TRUE(command.running());
    command.signal(SIGINT);
    EXPECT_EQ(command.wait(milliseconds(5000)), 0);
    EXPECT_NE(command.standard_error().find("board pulled out, " + path + " is gone"),
              std::string::npos);
}

TEST(Cli, BadOptionExitsTwoWithItsText) {
    Command command({"adapter", "--zeros", "none"});
    EXPECT_EQ(command.wait(milliseconds(5000)), 2);
    EXPECT_EQ(command.standard_error(),
              "boardsim: --zeros wants a whole number from 1 to 1000, not 'none'\n"
              "Try 'boardsim --help'.\n");
    EXPECT_EQ(command.standard_output(), "");
}

TEST(Cli, HelpListsThePresets) {
    Command command({"--help"});
    EXPECT_EQ(command.wait(milliseconds(5000)), 0);
    const std::string help = command.standard_output();
    for (const char *name : {"no-chip", "id-9d", "short-reply", "bad-spi", "bad-line-high", "stops",
                             "unplug", "--transfer-reply", "--t-becomes"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
}

} // namespace
} // namespace boardsim_test
