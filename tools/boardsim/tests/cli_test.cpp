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
    // The result is one line of name=value pairs, so a failed comparison prints both option sets
    // and the differing field can be read off. The board lists and the plug settings are not part
    // of this text; the shift test checks those one by one.
    std::ostringstream text;
    const auto &a = o.adapter;
    const auto &l = o.loopback;
    // The cast makes who_am_i print as a number: a byte-sized type would go to the stream as a
    // character, and some values would not be readable in a failure message.
    text << (o.kind == BoardKind::adapter ? "adapter" : "loopback") << " preset=" << o.preset
         << " link=" << o.link_path << " trace=" << o.trace << " | zeros=" << a.zeros_to_binary
         << " silent=" << a.silent << " wrong_bbio=" << a.wrong_bbio << " spi=" << a.spi_reply
         << " chip=" << a.chip_present << " id=" << int(a.who_am_i)
         << " limit=" << a.transfer_reply_limit << " ack=" << a.command_ack << " gap=" << a.gap_ms
         << " unplug=" << a.unplug_after << " | jumper=" << l.jumper << " t=" << l.t_becomes
         << " echo=" << l.echo_limit << " delay=" << l.delay_ms << " unplug=" << l.unplug_after;
    return text.str();
}

// One command line that must parse. The function changes a set of defaults in place, so a case
// names just the fields its words touch, and a field the parser alters by mistake still shows up
// in the comparison.
struct ValidCase {
    std::vector<std::string> words;
    std::function<void(CliOptions &)> expected; // applied to command_defaults()
};

// What every line starts from: the library's options, except that the
// adapter wakes as a real one, at the 20th zero in a row.
CliOptions command_defaults() {
    CliOptions options;
    // Assigning a fresh AdapterOptions drops whatever adapter values CliOptions starts with, so
    // the expectation rests on the library's own defaults plus the one exception set below.
    options.adapter = boardsim::AdapterOptions{};
    options.adapter.zeros_to_binary = 20;
    return options;
}

std::vector<ValidCase> valid_cases() {
    // The two bare board names come first: adapter expects no change at all, which makes
    // BoardKind::adapter the kind that CliOptions must start with. The long adapter line then
    // mixes both spellings of a value, '--gap-ms=5' in one word and '--zeros', '7' in two.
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
             // The word 'none' is stored as -1, a value outside the byte range 0 to 255, so it
             // can't be confused with a real acknowledge byte such as 0x80.
             o.adapter.command_ack = -1;
             o.adapter.gap_ms = 5;
             // One --unplug-after fills the field of both boards, whichever board the line names.
             // Since describe() prints both, leaving out either assignment here would fail the
             // comparison.
             o.adapter.unplug_after = 10;
             o.loopback.unplug_after = 10;
             o.trace = true;
             o.link_path = "/tmp/station-port";
         }},
        {{"adapter", "--command-ack", "0x80", "--who-am-i", "29"},
         [](CliOptions &o) {
             // Byte values are taken in hex or in decimal: '0x80' gives 128, and '29' gives the
             // same byte as 0x1D.
             o.adapter.command_ack = 0x80;
             o.adapter.who_am_i = 29;
         }},
        {{"loopback", "--no-jumper", "--t-becomes", "0xd4", "--echo-limit", "401", "--delay-ms",
          "50", "--unplug-after", "0"},
         [](CliOptions &o) {
             o.kind = BoardKind::loopback;
             o.loopback.jumper = false;
             // Hex digits may be in lower case: the word is '0xd4'.
             o.loopback.t_becomes = 0xD4;
             o.loopback.echo_limit = 401;
             o.loopback.delay_ms = 50;
             // Zero is an accepted value for --unplug-after and must arrive as 0 in both boards,
             // not be treated as if the option were absent.
             o.loopback.unplug_after = 0;
             o.adapter.unplug_after = 0;
         }},
        // Presets.
        {{"adapter", "--board", "good"}, [](CliOptions &o) { o.preset = "good"; }},
        {{"adapter", "--board", "no-chip"},
         [](CliOptions &o) {
             // A preset leaves two marks, its name in preset and the fields it changes. Both have
             // to match, so a preset that is recorded but not applied fails here.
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
             // A good adapter answers 'SPI1' to the same request, as the serving tests below show,
             // so this preset differs in the last character.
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
             // The letter T is 0x54, so 0x74 is the same byte with bit 0x20 set. It comes back as
             // a lower-case t, which the plug test below sees on the wire.
             o.loopback.t_becomes = 0x74;
         }},
        {{"loopback", "--board", "bad-line-high"},
         [](CliOptions &o) {
             o.kind = BoardKind::loopback;
             o.preset = "bad-line-high";
             // Here it is the top bit that is set: 0x54 with 0x80 added gives 0xD4, a value
             // outside seven-bit ASCII.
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
             // The shift test relies on this number being lower than the 301 bytes of its own plug
             // limit, to show that the earlier moment wins.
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
             // The slow preset alone would give a gap of 20. The line says --gap-ms 5 before
             // --board slow and must still end with 5, so a parser that applied the preset at the
             // place where it stands would fail here.
             o.preset = "slow";
             o.adapter.gap_ms = 5;
             o.adapter.who_am_i = 0x1C;
         }},
    };
}

TEST(Cli, ValidLinesGiveTheirOptions) {
    for (const ValidCase &c : valid_cases()) {
        // The words are joined again just to name the failing case in the messages.
        std::string line;
        for (const auto &word : c.words) {
            line += word + " ";
        }
        const CliParse parsed = parse_cli(c.words);
        // The options mean something only when the outcome is run, so a line that fails to parse
        // ends the test here, with the parser's own error in the message, instead of going on to
        // compare them.
        ASSERT_EQ(parsed.outcome, CliParse::Outcome::run) << line << ": " << parsed.error;
        CliOptions expected = command_defaults();
        c.expected(expected);
        EXPECT_EQ(describe(parsed.options), describe(expected)) << line;
    }
}

TEST(Cli, HelpWherever) {
    // Help needs no board name, although an empty line is an error. In the second line it comes
    // after a valid board and option and still takes the place of a run.
    EXPECT_EQ(parse_cli({"--help"}).outcome, CliParse::Outcome::help);
    EXPECT_EQ(parse_cli({"loopback", "--delay-ms", "5", "-h"}).outcome, CliParse::Outcome::help);
}

TEST(Cli, BadLinesSayWhatIsWrong) {
    // Each entry pairs the words with the exact error text. Several sit right at a limit: 0x100 is
    // 256, one past the highest byte; '0x' has a prefix but no digits; the long --spi-reply is
    // four times four characters plus an X, 17 against the 16 allowed. A changed range or a new
    // preset name changes these texts too.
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
        // A shift, and a shift plugged in board by board.
        {{"adapter", "--board", "good", "--boards", "good,no-chip"},
         "--board and --boards: give one board or a shift, not both"},
        {{"loopback", "--boards", "good", "--boards", "good"}, "--boards given twice"},
        {{"loopback", "--boards", "good,,bad-line"},
         "--boards wants board names apart by commas, not 'good,,bad-line'"},
        {{"loopback", "--boards", "good,"},
         "--boards wants board names apart by commas, not 'good,'"},
        {{"loopback", "--boards", "good,no-chip"},
         "unknown loopback board 'no-chip' (known: good, no-jumper, bad-line, bad-line-high, "
         "stops, slow, unplug)"},
        {{"adapter", "--plug", "--link", "/tmp/port"},
         "--plug is not an option of the adapter board"},
        {{"loopback", "--plug"},
         "--plug needs --link: the name that comes and goes with each board"},
        {{"loopback", "--plug", "--link", "/tmp/port", "--unplug-after", "3"},
         "--plug pulls each board out itself: leave out --unplug-after"},
        {{"loopback", "--plug-traffic", "3"}, "--plug-traffic needs --plug"},
        {{"loopback", "--plug-gap-ms", "3"}, "--plug-gap-ms needs --plug"},
    };
    for (const auto &[words, error] : cases) {
        const CliParse parsed = parse_cli(words);
        // Both checks are EXPECT, so one wrong message doesn't hide the cases after it. The
        // expected text serves as the label of the case.
        EXPECT_EQ(parsed.outcome, CliParse::Outcome::error) << error;
        EXPECT_EQ(parsed.error, error);
    }
}

// Each board of a shift is its own preset with the other options on top;
// with --plug, each is pulled out after its probe and traffic, or at its
// own preset's earlier moment.
TEST(Cli, ShiftGivesEachBoardItsPresetAndTheOptions) {
    // The option --zeros 1 stands before --boards and has to reach each of the three boards, just
    // as a single option overrides a single preset.
    const CliParse adapter =
        parse_cli({"adapter", "--zeros", "1", "--boards", "good,no-chip,wrong-id", "--trace"});
    ASSERT_EQ(adapter.outcome, CliParse::Outcome::run) << adapter.error;
    const CliOptions &a = adapter.options;
    EXPECT_EQ(a.boards, (std::vector<std::string>{"good", "no-chip", "wrong-id"}));
    // This must be an ASSERT, because the lines below index the vector and would read past its end
    // if a board were missing.
    ASSERT_EQ(a.adapter_boards.size(), 3u);
    EXPECT_TRUE(a.trace);
    for (const auto &board : a.adapter_boards) {
        EXPECT_EQ(board.zeros_to_binary, 1);
    }
    EXPECT_TRUE(a.adapter_boards[0].chip_present);
    EXPECT_FALSE(a.adapter_boards[1].chip_present);
    EXPECT_EQ(a.adapter_boards[2].who_am_i, 0x1C);
    // The plain adapter field of a shift holds the first board's options. The expected text leaves
    // preset at its default, so the names of a shift are found in boards and not in preset. The
    // lambda is called on the spot to build that text.
    EXPECT_EQ(describe(a), [] {
        CliOptions first = command_defaults();
        first.adapter.zeros_to_binary = 1;
        first.trace = true;
        return describe(first);
    }()) << "the first board's options";

    const CliParse plugged =
        parse_cli({"loopback", "--boards", "good,unplug,no-jumper", "--plug", "--link", "/tmp/port",
                   "--plug-traffic", "300", "--plug-gap-ms=50"});
    ASSERT_EQ(plugged.outcome, CliParse::Outcome::run) << plugged.error;
    const CliOptions &l = plugged.options;
    EXPECT_TRUE(l.plug);
    EXPECT_EQ(l.plug_traffic, 300);
    EXPECT_EQ(l.plug_gap_ms, 50);
    ASSERT_EQ(l.loopback_boards.size(), 3u);
    // With --plug the limit is one probe byte plus the traffic: 1 + 300 = 301. The second board's
    // preset already asks for 201, which is earlier and therefore stays. The third has no limit of
    // its own and gets 301 again.
    EXPECT_EQ(l.loopback_boards[0].unplug_after, 301);
    EXPECT_EQ(l.loopback_boards[1].unplug_after, 201);
    EXPECT_EQ(l.loopback_boards[2].unplug_after, 301);
    EXPECT_FALSE(l.loopback_boards[2].jumper);

    // Without --boards there is no list, and the single board's own options carry the limit. With
    // no --plug-traffic given it is 401, which is the probe byte plus 400 bytes of traffic, and
    // the gap is 500 ms.
    const CliParse one = parse_cli({"loopback", "--plug", "--link", "/tmp/port"});
    ASSERT_EQ(one.outcome, CliParse::Outcome::run) << one.error;
    EXPECT_TRUE(one.options.boards.empty());
    EXPECT_EQ(one.options.loopback.unplug_after, 401);
    EXPECT_EQ(one.options.plug_gap_ms, 500);
}

// The command as the demo runs it: a child process with pipes for its output.
class Command {
  public:
    // Starts the program at once. The parent keeps the read ends of two pipes, and the child gets
    // the write ends as its standard output and standard error.
    explicit Command(const std::vector<std::string> &arguments) {
        int out[2], err[2];
        // With O_CLOEXEC the original pipe descriptors vanish at execv, also in children that
        // later Commands start. The copies that dup2 puts on 1 and 2 don't inherit the flag, so
        // these stay open in the new program.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char *> argv;
            // execv wants pointers to writable characters, which a string literal doesn't offer,
            // so the path is held in a string.
            static std::string program = BOARDSIM_EXE;
            argv.push_back(program.data());
            for (const auto &argument : arguments) {
                // The cast is needed for the type alone. The strings stay valid until execv, since
                // the child has its own copy of the parent's memory.
                argv.push_back(const_cast<char *>(argument.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv has failed. _exit skips the exit handlers and stream
            // flushing that the child inherited from the test process, and 127 keeps this case
            // apart from the statuses 0 and 2 that the tests expect.
            _exit(127);
        }
        // The parent must give up its write ends. While it held them, the read ends would never
        // report the end of the output, and rest_of() would wait forever.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~Command() {
        // This matters when an ASSERT leaves a test early: the command would otherwise go on
        // serving after the test. Once wait() has collected the child, exited_ is set and the
        // process number must not be signalled again, as the system may have given it to another
        // process.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // The first line on standard output, or empty after the deadline.
    std::string first_line(milliseconds deadline) {
        // Reads one byte at a time so that nothing behind the newline is taken out of the pipe.
        // What follows is left for standard_output().
        std::string line;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (line.empty() || line.back() != '\n') {
            const auto left =
                std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            // Each poll gets just the time that remains, so the deadline covers the whole line and
            // not each byte of it.
            pollfd ready{out_, POLLIN, 0};
            if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
                return "";
            }
            char c = 0;
            // The output ended or failed before a newline came. The part read so far is dropped,
            // so a caller sees either a complete line or an empty string.
            if (read(out_, &c, 1) != 1) {
                return "";
            }
            line += c;
        }
        line.pop_back();
        return line;
    }

    bool running() {
        // With WNOHANG, waitpid gives 0 while the child is still alive, so this asks without
        // blocking.
        return !exited_ && waitpid(pid_, &status_, WNOHANG) == 0;
    }

    // Waits for the exit (killing it after the deadline); the exit status.
    int wait(milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        // After an earlier call has collected the child, the loop is skipped and the stored status
        // is decoded again.
        while (!exited_) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
            } else if (std::chrono::steady_clock::now() > end) {
                // SIGKILL can't be caught, so the blocking waitpid after it comes to an end. The
                // -1 tells a command that had to be killed from one that exited by itself.
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                exited_ = true;
                return -1;
            } else {
                usleep(5000);
            }
        }
        // Death by a signal also gives -1. A test that sends SIGTERM and expects 0 therefore
        // proves that the command handles the signal and exits in its own way.
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    std::string rest_of(int fd) {
        std::string text;
        char buffer[4096];
        ssize_t n;
        // Blocks until the write end is closed, so the tests call this after wait(). As wait()
        // doesn't read the pipes, what the command writes before its exit has to fit in the pipe's
        // buffer.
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
    // What standard error holds now, without waiting for its end.
    std::string standard_error_so_far() {
        std::string text;
        char buffer[4096];
        pollfd ready{err_, POLLIN, 0};
        // A timeout of 0 makes poll return at once. POLLIN is tested as well, because a closed
        // pipe with nothing left in it reports just a hang-up. The text returned is gone from the
        // pipe, so the caller has to keep it.
        while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    void signal(int number) {
        kill(pid_, number);
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    // The raw value from waitpid, which wait() turns into an exit status.
    int status_ = 0;
    bool exited_ = false;
};

bool is_symlink(const std::string &path) {
    struct stat info {};
    // lstat looks at the link itself where stat would follow it, so a link whose target has gone
    // still counts as there.
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string scratch_dir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array. The return
    // type copies the name into a string before the array goes out of scope.
    char pattern[] = "/tmp/boardsim-cli-XXXXXX";
    return mkdtemp(pattern);
}

TEST(Cli, ServesThroughItsLinkUntilSigterm) {
    const std::string dir = scratch_dir();
    const std::string link = dir + "/station-port";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0); // an old link is replaced

    Command command({"adapter", "--board", "wrong-id", "--zeros", "1", "--link", link, "--trace"});
    // The line appears once the command is ready to serve, so waiting for it also keeps the checks
    // below from running too early.
    const std::string path = command.first_line(milliseconds(5000));
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << "first line: " << path;
    // readlink doesn't end the name with a zero byte. The zeroed buffer and the size less one make
    // sure that there is one.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(path, target);
    {
        // The port is opened by the link's name, not by the pty path, and the inner block ends its
        // life before the command is told to stop.
        HostPort port(link);
        EXPECT_EQ(port.exchange({0x00}, 5), bytes_of("BBIO1"));
        EXPECT_EQ(port.exchange({0x01}, 4), bytes_of("SPI1"));
        EXPECT_EQ(port.exchange({0x49}, 1), Bytes{0x01});
        EXPECT_EQ(port.exchange({0x02}, 1), Bytes{0x01});
        // The last byte is the 0x1C of the wrong-id preset. A good board gives 0x1D in the same
        // place.
        EXPECT_EQ(port.exchange({0x11, 0x1A, 0xFF}, 3), (Bytes{0x01, 0x00, 0x1C}));
    }
    command.signal(SIGTERM);
    EXPECT_EQ(command.wait(milliseconds(5000)), 0);
    // The command takes its link away when it exits, which also leaves the directory empty for the
    // rmdir at the end.
    EXPECT_FALSE(is_symlink(link));
    const std::string trace = command.standard_error();
    // The trace shows each byte on a line of its own, with <- for what the adapter receives and ->
    // for what it sends, and adds the character to these printable ones.
    EXPECT_NE(trace.find("<- 00\n-> 42 'B'\n-> 42 'B'\n-> 49 'I'\n-> 4F 'O'\n-> 31 '1'\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("-> 1C\n"), std::string::npos) << trace;
    // first_line() has already taken the path, so this checks that the command prints nothing else
    // there, even with --trace.
    EXPECT_EQ(command.standard_output(), "");
    rmdir(dir.c_str());
}

// The command's adapter as a tester meets it: in ordinary mode only the
// 20th zero in a row is answered, and the reset at the end of a cycle puts
// it back there; --zeros 1 names the adapter that answers the first zero.
struct WakeCase {
    const char *name;
    std::vector<std::string> arguments;
    // An empty answer asks exchange() for 0 bytes and expects an empty result.
    std::vector<std::pair<Bytes, Bytes>> steps; // request, whole answer
};

TEST(Cli, AdapterWakesAsARealOneUnlessToldOtherwise) {
    const Bytes bbio1 = bytes_of("BBIO1");
    // The lengths are chosen around the limit of 20. In the second case 10 zeros, a 0x55 and 19
    // more zeros must stay unanswered: if the 0x55 didn't break the run, the tenth of those 19
    // would already be the 20th.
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
        // A new process for each case, so no count of zeros is carried over from the case before.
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
    // The limit is one byte, so the single T sent below is enough to have the board pulled out.
    Command command({"loopback", "--unplug-after", "1"});
    const std::string path = command.first_line(milliseconds(5000));
    ASSERT_FALSE(path.empty());
    HostPort port(path);
    ASSERT_TRUE(port.send(bytes_of("T")));
    // Gone once the slave's node has left /dev/pts (its number may be reused).
    struct stat node {};
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    // fstat asks through the open descriptor and so keeps looking at this very node. Its link
    // count falls to 0 when the name is removed, while a look at the path could meet a new pty
    // under the same number.
    while (fstat(port.fd(), &node) == 0 && node.st_nlink > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(5000);
    }
    EXPECT_EQ(node.st_nlink, 0u);
    // Gives a command that would wrongly exit after losing its board the time to do so, before
    // running() is asked.
    usleep(50000);
    EXPECT_TRUE(command.running());
    // SIGINT must end the command as cleanly as SIGTERM does in the other tests.
    command.signal(SIGINT);
    EXPECT_EQ(command.wait(milliseconds(5000)), 0);
    EXPECT_NE(command.standard_error().find("board pulled out, " + path + " is gone"),
              std::string::npos);
}

// Polls the path until it is there (or gone) or the deadline has passed.
bool wait_for_link(const std::string &path, bool there) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    // Looks every 2 ms and returns at once if the state is already right. A link that came and
    // went between two looks would be missed, so the state waited for has to last longer than
    // that.
    while (is_symlink(path) != there) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(2000);
    }
    return true;
}

// Reads standard error until the text has come or the deadline passed.
bool wait_for_text(Command &command, std::string &seen, const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    while (seen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(2000);
        // The pieces are added up in the caller's string, so a text split over two reads is still
        // found, and earlier notices remain there for later checks.
        seen += command.standard_error_so_far();
    }
    return true;
}

TEST(Cli, ShiftTellsEachBoardAsItTakesItsPlace) {
    Command command({"adapter", "--boards", "good,no-chip", "--zeros", "1"});
    const std::string path = command.first_line(milliseconds(5000));
    ASSERT_FALSE(path.empty());
    // No chip: nothing drives the data line, the address byte reads 0xFF too.
    for (const Bytes &transfer : {Bytes{0x01, 0x00, 0x1D}, Bytes{0x01, 0xFF, 0xFF}}) {
        // Both rounds open the same path: without --plug the pty stays and the board behind it
        // changes. The 0x0F that ends a round is what brings the next board in, so the second
        // round meets no-chip.
        HostPort port(path);
        EXPECT_EQ(port.exchange({0x00}, 5), bytes_of("BBIO1"));
        EXPECT_EQ(port.exchange({0x01}, 4), bytes_of("SPI1"));
        EXPECT_EQ(port.exchange({0x49}, 1), Bytes{0x01});
        EXPECT_EQ(port.exchange({0x02}, 1), Bytes{0x01});
        EXPECT_EQ(port.exchange({0x11, 0x1A, 0xFF}, 3), transfer);
        // The adapter is taken back from SPI to the mode that answers BBIO1 before the reset is
        // sent.
        EXPECT_EQ(port.exchange({0x00}, 5), bytes_of("BBIO1"));
        EXPECT_EQ(port.exchange({0x0F}, 0), Bytes{});
    }
    command.signal(SIGTERM);
    EXPECT_EQ(command.wait(milliseconds(5000)), 0);
    // The whole text is compared, so the reset after the last board must not announce a third one.
    EXPECT_EQ(command.standard_error(), "boardsim: board 1 of 2, good in place\n"
                                        "boardsim: board 2 of 2, no-chip in place\n");
}

// --plug: the link is there while a board is plugged in, points at a pty
// of that board's own, and goes with the board after its probe and its
// traffic; the next board comes behind the same link.
TEST(Cli, PluggedBoardsComeAndGoBehindTheLink) {
    const std::string dir = scratch_dir();
    const std::string link = dir + "/board";
    // The traffic is 8 bytes, so each board goes after 9 bytes: the probe T and the eight letters
    // of TESTTEST. The gap of 100 ms leaves wait_for_link(), which looks every 2 ms, ample time to
    // see the link missing.
    Command command({"loopback", "--boards", "good,bad-line", "--plug", "--link", link,
                     "--plug-traffic", "8", "--plug-gap-ms", "100"});
    // With --plug the first line is the link's own path, since the pty behind it changes with each
    // board.
    ASSERT_EQ(command.first_line(milliseconds(5000)), link);
    std::string notices;
    std::string last_target;
    for (const Bytes &probe_answer : {bytes_of("T"), Bytes{0x74}}) {
        ASSERT_TRUE(wait_for_link(link, true));
        char target[256] = {};
        // The target is read while the board is still in, because the link is gone by the end of
        // the round.
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        HostPort port(link);
        EXPECT_EQ(port.exchange(bytes_of("T"), 1), probe_answer);
        EXPECT_TRUE(port.send(bytes_of("TESTTEST")));
        ASSERT_TRUE(wait_for_link(link, false)) << "the link outlived its board";
        // The program's port is gone with it: writes fail, the node has left.
        struct stat node {};
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
        while (fstat(port.fd(), &node) == 0 && node.st_nlink > 0 &&
               std::chrono::steady_clock::now() < deadline) {
            usleep(2000);
        }
        EXPECT_EQ(node.st_nlink, 0u);
        EXPECT_EQ(write(port.fd(), "T", 1), -1);
        // After the loop this holds the second board's pty, which its notice must name exactly.
        // For the first board just the /dev/pts/ prefix is checked.
        last_target = target;
    }
    ASSERT_TRUE(wait_for_text(command, notices, "boardsim: the shift is over: 2 boards\n"))
        << notices;
    EXPECT_FALSE(is_symlink(link));
    // The end of the shift doesn't end the command. It waits for a signal, with no link in place.
    EXPECT_TRUE(command.running());
    EXPECT_NE(notices.find("boardsim: board 1 of 2, good plugged in: " + link + " is /dev/pts/"),
              std::string::npos)
        << notices;
    EXPECT_NE(
        notices.find("boardsim: board 2 of 2, bad-line plugged in: " + link + " is " + last_target),
        std::string::npos)
        << notices;
    EXPECT_NE(notices.find("boardsim: board 2 of 2, bad-line pulled out: " + link + " is gone"),
              std::string::npos)
        << notices;
    command.signal(SIGTERM);
    EXPECT_EQ(command.wait(milliseconds(5000)), 0);
    rmdir(dir.c_str());
}

TEST(Cli, BadOptionExitsTwoWithItsText) {
    Command command({"adapter", "--zeros", "none"});
    // No signal is sent: the command has to exit by itself. Status 2 also tells a refused option
    // from a program that could not be started, which would give 127.
    EXPECT_EQ(command.wait(milliseconds(5000)), 2);
    EXPECT_EQ(command.standard_error(),
              "boardsim: --zeros wants a whole number from 1 to 1000, not 'none'\n"
              "Try 'boardsim --help'.\n");
    // A caller that reads the first line for a port path gets nothing to mistake for one.
    EXPECT_EQ(command.standard_output(), "");
}

TEST(Cli, HelpListsThePresets) {
    Command command({"--help"});
    EXPECT_EQ(command.wait(milliseconds(5000)), 0);
    // Help goes to standard output and exits with 0, whereas a bad option writes to standard error
    // and exits with 2.
    const std::string help = command.standard_output();
    // A sample of preset names and options from both boards, not the full list, searched for
    // anywhere in the text so that its layout may change.
    for (const char *name : {"no-chip", "id-9d", "short-reply", "bad-spi", "bad-line-high", "stops",
                             "unplug", "--transfer-reply", "--t-becomes"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
}

} // namespace
} // namespace boardsim_test
