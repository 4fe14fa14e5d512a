// The log's rules as a hostile station meets them: a log that already holds
// something, fields a spreadsheet would run, a full disk, a log rotated
// mid-run, a FIFO, a lock held by another program, closed or non-blocking
// standard streams, and runs refused before the tester starts. Natively,
// and the Windows build under Wine where the rule is the log's own.
#include "faults_support.h"
#include "station.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using station::Step;

namespace {

using station::ESC;
using station::FIRST_PROMPT;
using station::NEXT_BOARD;
// The header as the file holds it.
const char HEADER[] = "time,host,program,port,board,result,detail,duration_ms,usb_id,usb_serial,"
                      "usb_manufacturer,usb_product,usb_path,lot,operator,board_serial\r\n";
// The headers of older boardlogs: without the scanned serial, and without
// the identity, lot and operator too.
const char UNSCANNED_HEADER[] = "time,host,program,port,board,result,detail,duration_ms,usb_id,"
                                "usb_serial,usb_manufacturer,usb_product,usb_path,lot,operator\r\n";
const char OLD_HEADER[] = "time,host,program,port,board,result,detail,duration_ms\r\n";

using station::boards_then_esc;
using station::file_text;
using station::write_file;

// A step that waits until the log holds n records (it is written after the
// screen has the verdict).
Step records_written(const station::fs::path &log, size_t n) {
    return station::call([log, n] {
        auto rows = [&] {
            std::error_code missing;
            return station::fs::exists(log, missing) ? station::read_csv(log).rows.size() : 0;
        };
        if (!faults::eventually([&] { return rows() >= n + 1; }, station::LIMIT)) {
            throw std::runtime_error("the log never held " + std::to_string(n) + " records");
        }
    });
}

// ---- Both platforms --------------------------------------------------------

// What a field holds, whoever wrote it: a port, a lot and an operator that
// a spreadsheet would take for formulas or that hold control bytes come out
// as printable text in their own columns.
TEST(Fields, LotOperatorAndPortArePrintableAndNeverFormulas) {
    station::Station station;
    const station::fs::path log = station.scratch() / "station.csv";
    const std::vector<std::string> args = {
        "-o",
        station.program_path(log),
        "-l",
        "+lot\t7",
        "-u",
        "@ann, \"the\" operator",
        station.launcher().program_name("tiltcheck"),
        "-p",
        "=HYPERLINK(\"x\")\x1b[2J",
    };
    station::Outcome outcome = station.play(station.boardlog(args), {}, {station::keys(" ")});
    ASSERT_TRUE(outcome.status.exited);
    EXPECT_EQ(outcome.status.code, 255) << outcome.err;
    const std::string text = file_text(log);
    for (size_t i = 0; i < text.size(); i++) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool line_end = text.compare(i, 2, "\r\n") == 0 || (i > 0 && text[i - 1] == '\r');
        ASSERT_TRUE(byte >= 0x20 || line_end) << "byte " << int(byte) << " at " << i;
    }
    const station::Csv csv = station::read_csv(log);
    ASSERT_EQ(csv.rows.size(), 2U) << text;
    const std::vector<std::string> &row = csv.rows[1];
    ASSERT_EQ(row.size(), station::FIELDS);
    EXPECT_EQ(row[3], "'=HYPERLINK(\"x\")\\x1b[2J");
    EXPECT_EQ(row[5], "ERROR");
    EXPECT_EQ(row[6], "no port");
    EXPECT_EQ(row[13], "'+lot\\x097");
    EXPECT_EQ(row[14], "'@ann, \"the\" operator");
}

// -l and -u as boardlog's own options: each once, each with its word.
TEST(Options, LotAndOperatorAreReadAsBoardlogsOwn) {
    station::Station station;
    const std::string tester = station.launcher().program_name("tiltcheck");
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"-l"}, "-l needs the lot"},
        {{"-u", "ann", "-u", "bob", tester}, "-u given twice"},
        {{"-x", tester}, "unknown option -x"},
    };
    for (const auto &[args, message] : refused) {
        SCOPED_TRACE(message);
        station::Outcome outcome = station.play(station.boardlog(args), {}, {});
        ASSERT_TRUE(outcome.status.exited);
        EXPECT_EQ(outcome.status.code, 2);
        EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
    }
    // Joined to their word, as getopt takes them; the tester's own -p after.
    const station::fs::path log = station.scratch() / "station.csv";
    station::Outcome outcome =
        station.play(station.boardlog({"-o", station.program_path(log), "-lWO-1", "-uann", tester,
                                       "-p", station.port()}),
                     {station::good_adapter()}, boards_then_esc(1));
    EXPECT_EQ(outcome.status.code, 0) << outcome.err;
    const station::Csv csv = station::read_csv(log);
    ASSERT_EQ(csv.rows.size(), 2U);
    EXPECT_EQ(csv.rows[1][13], "WO-1");
    EXPECT_EQ(csv.rows[1][14], "ann");
}

// A log that already holds something: records are added to a log of this
// boardlog only, each on a line of its own.
struct ExistingCase {
    std::string name;
    std::string before;  // the file's content before the run
    bool refused;        // exit 2, the file untouched
    std::string message; // in what boardlog says
};

void PrintTo(const ExistingCase &c, std::ostream *os) {
    *os << c.name;
}

class ExistingLog : public testing::TestWithParam<ExistingCase> {};

TEST_P(ExistingLog, AppendedToOnlyWhenItIsThisBoardlogsLog) {
    const ExistingCase &c = GetParam();
    station::Station station;
    const station::fs::path log = station.scratch() / "station.csv";
    write_file(log, c.before);
    const std::vector<Step> steps =
        c.refused ? std::vector<Step>{station::keys(" ")} : boards_then_esc(1);
    station::Outcome outcome =
        station.play(station.logged(station::tiltcheck(), log), {station::good_adapter()}, steps);
    ASSERT_TRUE(outcome.status.exited);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    if (c.refused) {
        EXPECT_EQ(outcome.status.code, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(station.boards()[0]->received_bytes().empty());
        EXPECT_EQ(file_text(log), c.before);
        return;
    }
    EXPECT_EQ(outcome.status.code, 0) << outcome.err;
    const std::string after = file_text(log);
    ASSERT_EQ(after.compare(0, c.before.size(), c.before), 0) << "changed what was there";
    const station::Csv csv = station::read_csv(log);
    EXPECT_TRUE(csv.crlf_everywhere) << after;
    EXPECT_EQ(csv.rows.front(), station::header_fields());
    ASSERT_EQ(csv.rows.back().size(), station::FIELDS) << after;
    EXPECT_EQ(csv.rows.back()[5], "PASS");
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ExistingLog,
    testing::Values(
        ExistingCase{"older_header",
                     std::string(OLD_HEADER) +
                         "2026-12-20T09:00:00+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,140\r\n",
                     true,
                     "it is a log of an older boardlog, without the identity, lot and operator "
                     "columns; start a new file"},
        ExistingCase{"header_without_board_serial",
                     std::string(UNSCANNED_HEADER) +
                         "2026-12-20T09:00:00+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,140,,,,,,,\r\n",
                     true,
                     "it is a log of an older boardlog, without the board_serial column; "
                     "start a new file"},
        ExistingCase{"not_a_log", "name,score\r\nann,3\r\n", true, "start a new file"},
        ExistingCase{"empty", "", false, "0 failed"},
        // A record cut short by another cause: the next one starts a line.
        ExistingCase{"last_line_without_its_end",
                     std::string(HEADER) + "2026-12-20T09:00:00+01:00,st1,tiltc", false,
                     "0 failed"}),
    [](const testing::TestParamInfo<ExistingCase> &info) { return info.param.name; });

// Refused before the tester starts, after the log was opened: the log this
// run created goes again.
TEST(RefusedRun, ExecFailureLeavesNoLogBehind) {
    station::Station station;
    const station::fs::path log = station.scratch() / "station.csv";
    const station::fs::path junk = station.scratch() / "junk-tester.exe";
    write_file(junk, "neither a program nor a script\n");
    station::fs::permissions(junk, station::fs::perms::owner_all);
    station::Outcome outcome = station.play(
        station.boardlog({"-o", station.program_path(log), station.program_path(junk)}), {}, {});
    ASSERT_TRUE(outcome.status.exited);
    EXPECT_EQ(outcome.status.code, 2);
    EXPECT_NE(outcome.err.find("cannot start "), std::string::npos) << outcome.err;
    EXPECT_FALSE(station::fs::exists(log)) << file_text(log);
}

// A file size limit makes writes short, as a full disk does: a record that
// does not fit is taken back whole, and the next run's records are rows of
// their own once there is room. (Under Wine the limit is the Wine
// process's, which Windows' WriteFile meets the same way.)
TEST(FullDisk, ShortWriteIsTakenBack) {
    station::Station station;
    const station::fs::path log = station.scratch() / "station.csv";
    write_file(log, HEADER);
    const std::string limit = "--fsize=" + std::to_string(sizeof HEADER - 1 + 40);
    std::vector<std::string> command = station.logged(station::tiltcheck(), log);
    command.insert(command.begin(), {"/usr/bin/prlimit", limit, "--"});
    if (station.under_wine()) {
        // Windows has no file size signal, so boardlog.exe cannot ignore
        // it as boardlog does on Linux: the Wine process starts with it
        // ignored, and its writes fail as a full disk's.
        command.insert(command.begin(), {"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh"});
    }
    station::Outcome full = station.play(command, {station::good_adapter()}, boards_then_esc(2));
    ASSERT_TRUE(full.status.exited) << "signal " << full.status.signal << full.err;
    EXPECT_EQ(full.status.code, 0) << full.err;
    EXPECT_NE(full.err.find("(2 not in " + station.program_path(log) + ": boards 1, 2)"),
              std::string::npos)
        << full.err;
    EXPECT_EQ(file_text(log), HEADER);

    station::Outcome room = station.play(station.logged(station::tiltcheck(), log),
                                         {station::good_adapter()}, boards_then_esc(1));
    EXPECT_EQ(room.status.code, 0) << room.err;
    const station::Csv csv = station::read_csv(log);
    ASSERT_EQ(csv.rows.size(), 2U) << file_text(log);
    EXPECT_EQ(csv.rows[1].size(), station::FIELDS);
}

// ---- Linux ----------------------------------------------------------------

// The log rotated by another program mid-run: renamed, then removed, then
// its folder gone. Each record goes to the file that has the log's name
// when it is written; one that cannot is counted as not in the log.
TEST(Rotation, EveryRecordGoesToTheFileNamedSoWhenItIsWritten) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "Windows keeps an open log from being renamed or removed";
    }
    const station::fs::path folder = station.scratch() / "logs";
    station::fs::create_directory(folder);
    const station::fs::path log = folder / "station.csv";
    const station::fs::path archived = station.scratch() / "station.1.csv";
    const std::vector<Step> steps = {station::wait(FIRST_PROMPT),
                                     station::keys("  "),
                                     station::wait(NEXT_BOARD, 1),
                                     records_written(log, 1),
                                     station::call([&] { station::fs::rename(log, archived); }),
                                     station::keys(" "),
                                     station::wait(NEXT_BOARD, 2),
                                     records_written(log, 1),
                                     station::call([&] { station::fs::remove(log); }),
                                     station::keys(" "),
                                     station::wait(NEXT_BOARD, 3),
                                     records_written(log, 1),
                                     station::call([&] { station::fs::remove_all(folder); }),
                                     station::keys(" "),
                                     station::wait(NEXT_BOARD, 4),
                                     station::wait_error("cannot write to the log"),
                                     station::call([&] { station::fs::create_directory(folder); }),
                                     station::keys(" "),
                                     station::wait(NEXT_BOARD, 5),
                                     station::keys(ESC)};
    station::Outcome outcome =
        station.play(station.logged(station::tiltcheck(), log), {station::good_adapter()}, steps);
    ASSERT_TRUE(outcome.status.exited);
    EXPECT_EQ(outcome.status.code, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("5 boards tested, 5 passed, 0 failed, 0 station errors (1 not in " +
                               log.string() + ": board 4)"),
              std::string::npos)
        << outcome.err;
    const station::Csv first = station::read_csv(archived);
    ASSERT_EQ(first.rows.size(), 2U);
    EXPECT_EQ(first.rows[1][4], "1");
    // Board 2 went into the file that was then removed, board 4 found no
    // folder; board 5 starts the log anew, with its header.
    const station::Csv last = station::read_csv(log);
    ASSERT_EQ(last.rows.size(), 2U) << file_text(log);
    EXPECT_EQ(last.rows[0], station::header_fields());
    EXPECT_EQ(last.rows[1][4], "5");
}

// A FIFO as the log: without a reader, refused at once; with one, a log
// like any other (no header: it is not a file that starts anywhere).
TEST(Fifo, RefusedWithoutAReaderAndALogWithOne) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "a FIFO is made on the Linux side";
    }
    const station::fs::path fifo = station.scratch() / "fifo.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    station::Outcome alone = station.play(station.logged(station::tiltcheck(), fifo),
                                          {station::good_adapter()}, {station::keys(" ")});
    ASSERT_FALSE(alone.status.timed_out) << "waited for a reader";
    EXPECT_EQ(alone.status.code, 2);
    EXPECT_NE(alone.err.find("it is a FIFO that no program reads"), std::string::npos) << alone.err;
    EXPECT_TRUE(station.boards()[0]->received_bytes().empty());

    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    station::Outcome read = station.play(station.logged(station::tiltcheck(), fifo),
                                         {station::good_adapter()}, boards_then_esc(2));
    EXPECT_EQ(read.status.code, 0) << read.err;
    char buffer[8192];
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    close(reader);
    ASSERT_GT(got, 0);
    const station::fs::path copy = station.scratch() / "copy.csv";
    write_file(copy, std::string(buffer, static_cast<size_t>(got)));
    const station::Csv csv = station::read_csv(copy);
    ASSERT_EQ(csv.rows.size(), 2U);
    EXPECT_EQ(csv.rows[0].size(), station::FIELDS);
    EXPECT_EQ(csv.rows[1][4], "2");
}

// Another program holds the log's lock and never lets go: boardlog waits a
// bounded time, says so, and the run goes on with its records.
TEST(HeaderLock, HeldByAnotherProgramIsWaitedForABoundedTime) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "the lock is taken with flock on the Linux side";
    }
    const station::fs::path log = station.scratch() / "station.csv";
    const int holder = open(log.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    station::Outcome outcome =
        station.play(station.logged(station::tiltcheck(), log), {station::good_adapter()},
                     {station::wait(FIRST_PROMPT), station::keys(std::string("  ") + ESC)});
    close(holder);
    ASSERT_FALSE(outcome.status.timed_out) << "waited for the lock";
    EXPECT_EQ(outcome.status.code, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("holds the lock of"), std::string::npos) << outcome.err;
    const station::Csv csv = station::read_csv(log);
    ASSERT_EQ(csv.rows.size(), 2U);
    EXPECT_EQ(csv.rows[1][5], "PASS");
}

// Standard output or error closed, as "boardlog ... >&-" does: the log
// never takes its number, so neither the tester's screen nor the tally
// lands in it.
TEST(ClosedStream, NeverTakenByTheLog) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "descriptor numbers are the POSIX binding's";
    }
    for (int closed : {1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        const station::fs::path log = station.scratch() / ("closed" + std::to_string(closed));
        // Without a screen to wait for, the keys go at once; tiltcheck reads
        // them as they come.
        const std::vector<Step> steps =
            closed == 1 ? std::vector<Step>{station::keys(std::string("  ") + ESC)}
                        : boards_then_esc(1);
        station::Outcome outcome = station.play(station.logged(station::tiltcheck(), log),
                                                {station::good_adapter()}, steps, -1, {closed});
        ASSERT_TRUE(outcome.status.exited);
        EXPECT_EQ(outcome.status.code, 0);
        const station::Csv csv = station::read_csv(log);
        ASSERT_EQ(csv.rows.size(), 2U) << file_text(log);
        EXPECT_EQ(csv.rows[0], station::header_fields());
        EXPECT_EQ(csv.rows[1].size(), station::FIELDS);
        EXPECT_EQ(csv.rows[1][5], "PASS");
        EXPECT_TRUE(csv.crlf_everywhere);
    }
}

// Standard output set non-blocking and a reader that is slow: every byte
// reaches it. The reader starts only once the pipe is full, so boardlog
// must have met a full non-blocking pipe.
TEST(NonBlockingScreen, EveryByteReachesTheOperator) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "O_NONBLOCK is the POSIX binding's";
    }
    const station::fs::path log = station.scratch() / "station.csv";
    const station::fs::path err = station.scratch() / "err.txt";
    const std::string boardlog = station.launcher().program_name("boardlog");
    int screen[2];
    ASSERT_EQ(pipe2(screen, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(screen[1], F_SETFL, fcntl(screen[1], F_GETFL) | O_NONBLOCK), 0);
    const int capacity = fcntl(screen[0], F_GETPIPE_SZ);
    pid_t pid;
    {
        std::lock_guard<std::mutex> hold(faults::spawn_lock());
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDONLY);
            int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 0);
            dup2(screen[1], 1);
            dup2(errors, 2);
            execl(boardlog.c_str(), boardlog.c_str(), "-o", log.c_str(), "/usr/bin/seq", "1",
                  "60000", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    close(screen[1]);
    ASSERT_GT(pid, 0);
    // A slow reader: it takes a quarter of the pipe only when the pipe is
    // more than half full and the program is held up writing (its pty full
    // behind a boardlog that waits), and the rest once the program is done.
    // boardlog meets a full pipe again and again.
    pid_t program = -1;
    auto done = [&] {
        const char state = program > 0 ? station::process_state(program) : 'R';
        return state == '?' || state == 'Z';
    };
    auto held_up = [&] {
        std::vector<pid_t> children = station::children_of(pid);
        program = children.empty() ? program : children[0];
        int queued = 0;
        return program > 0 && ioctl(screen[0], FIONREAD, &queued) == 0 && queued > capacity / 2 &&
               station::process_state(program) == 'S';
    };
    std::string shown;
    std::vector<char> buffer(static_cast<size_t>(capacity));
    for (;;) {
        ASSERT_TRUE(faults::eventually([&] { return done() || held_up(); }, station::LIMIT))
            << "the program never started: " << file_text(err);
        const bool rest = done();
        const ssize_t got =
            read(screen[0], buffer.data(), rest ? buffer.size() : buffer.size() / 4);
        if (got <= 0) {
            break;
        }
        shown.append(buffer.data(), static_cast<size_t>(got));
    }
    close(screen[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file_text(err);
    std::string expected;
    for (int i = 1; i <= 60000; i++) {
        expected += std::to_string(i) + "\n";
    }
    EXPECT_EQ(shown.size(), expected.size());
    EXPECT_TRUE(shown == expected) << "the screen differs from the program's output";
}

// No pseudo-terminal to be had (no devpts mounted, as in a chroot or a
// container): boardlog says so, not that the tester cannot start, and
// leaves no log behind.
TEST(RefusedRun, NoPseudoTerminalIsNamedAndLeavesNoLogBehind) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "pseudo-terminals are the POSIX binding's";
    }
    testsupport::ChildProcess probe({"/usr/bin/unshare", "-rm", "/bin/true"});
    if (probe.finish(station::LIMIT).code != 0) {
        GTEST_SKIP() << "this system gives no user namespaces, so /dev/pts cannot be hidden";
    }
    const station::fs::path log = station.scratch() / "station.csv";
    std::vector<std::string> command = {"/usr/bin/unshare",
                                        "-rm",
                                        "/bin/sh",
                                        "-c",
                                        "mount -t tmpfs none /dev/pts && exec \"$@\"",
                                        "sh"};
    for (const std::string &word : station.logged(station::tiltcheck(), log)) {
        command.push_back(word);
    }
    station::Outcome outcome = station.play(command, {station::good_adapter()}, {});
    ASSERT_TRUE(outcome.status.exited);
    EXPECT_EQ(outcome.status.code, 2);
    EXPECT_NE(outcome.err.find("no pseudo-terminal for the tester"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("cannot start"), std::string::npos) << outcome.err;
    EXPECT_FALSE(station::fs::exists(log)) << file_text(log);
}

} // namespace
