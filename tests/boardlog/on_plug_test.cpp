// Plug to test: boardlog --on-plug at a loopback station where the boards'
// link appears when one is plugged and vanishes when it is pulled, and no
// key is typed to start a board or to end its traffic. The operator's keys
// still count; tiltcheck and the machine's own port are refused; the
// figures of a shift of plugs are printed.
#include "station.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using station::Step;

namespace {

using station::ESC;
using station::NEXT_BOARD;
using station::PAUSE;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> ON_PLUG = {"--on-plug"};

station::BoardSetup bad_line() {
    station::BoardSetup setup = station::good_loopback();
    setup.loopback_options.t_becomes = 0x74;
    return setup;
}

struct Loopback {
    const char *name;
    const station::Tester &(*tester)();
};

void PrintTo(const Loopback &loopback, std::ostream *os) {
    *os << loopback.name;
}

class OnPlug : public testing::TestWithParam<Loopback> {
  protected:
    // The board in its socket keeps its traffic: a hundred passes of it
    // reach the board after the verdict.
    void traffic_flows(int board) {
        const size_t traffic = 1 + 4 * 100;
        const auto deadline = Clock::now() + station::LIMIT;
        while (station_.boards().at(static_cast<size_t>(board))->received_bytes().size() <
               traffic) {
            ASSERT_LT(Clock::now(), deadline) << "the traffic of board " << board << " stopped";
            std::this_thread::sleep_for(5ms);
        }
    }
    station::Station station_;
};

// Each board is plugged once the previous one is out, and pulled during its
// traffic: one record per board, the traffic ended by the pull, and the
// operator's only key is the Esc that ends the shift.
TEST_P(OnPlug, BoardsPluggedInTurnAreTestedWithoutAKey) {
    const station::Tester &tester = GetParam().tester();
    const auto log = station_.scratch() / "log.csv";
    std::vector<Step> steps;
    const int boards = 3;
    for (int board = 0; board < boards; board++) {
        if (board > 0) {
            steps.push_back(station::wait(NEXT_BOARD, board));
            steps.push_back(station::plug(board));
        }
        steps.push_back(station::wait(PAUSE, board + 1));
        steps.push_back(station::call([this, board] { traffic_flows(board); }));
        steps.push_back(station::unplug());
    }
    steps.push_back(station::wait(NEXT_BOARD, boards));
    steps.push_back(station::keys(ESC));
    const station::Outcome outcome =
        station_.play(station_.logged(tester, log, ON_PLUG),
                      {station::good_loopback(), bad_line(), station::good_loopback()}, steps);

    EXPECT_EQ(outcome.status.code, 255) << outcome.err;
    const station::Csv csv = station::read_csv(log);
    ASSERT_EQ(csv.rows.size(), 1U + boards) << outcome.out;
    const char *results[] = {"PASS", "FAIL", "PASS"};
    for (int board = 0; board < boards; board++) {
        EXPECT_EQ(csv.rows[board + 1][4], std::to_string(board + 1));
        EXPECT_EQ(csv.rows[board + 1][5], results[board]);
    }
    EXPECT_NE(outcome.err.find(station::tally(2, 1, 0)), std::string::npos) << outcome.err;
    // Windows has no name that follows the socket.
    EXPECT_EQ(outcome.err.find("boardlog: warning: " + station_.port() +
                               " is the number Windows gave one adapter") == 0,
              station_.under_wine())
        << outcome.err;
    EXPECT_EQ(outcome.err.find("warning") != std::string::npos, station_.under_wine());
}

// The operator's keys keep working: a key ends the traffic of a board that
// stays in its socket, which is then not taken again as the next board,
// and Esc at the next-board prompt ends the run.
TEST_P(OnPlug, OperatorKeysStillCount) {
    const station::Tester &tester = GetParam().tester();
    const auto log = station_.scratch() / "log.csv";
    const station::Outcome outcome = station_.play(
        station_.logged(tester, log, ON_PLUG), {station::good_loopback()},
        {station::wait(PAUSE), station::keys(" "), station::wait(NEXT_BOARD), station::keys(ESC)});

    EXPECT_EQ(outcome.status.code, 255) << outcome.err;
    EXPECT_EQ(station::read_csv(log).rows.size(), 2U) << outcome.out;
    EXPECT_NE(outcome.err.find(station::tally(1, 0, 0)), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Loopback, OnPlug,
                         testing::Values(Loopback{"mcp2200", station::mcp2200},
                                         Loopback{"ft2232", station::ft2232}),
                         [](const testing::TestParamInfo<Loopback> &info) {
                             return std::string(info.param.name);
                         });

// Refused before the tester starts and before a log is made.
TEST(OnPlugRefusals, StationsWithoutAPlugPerBoard) {
    station::Station station;
    const std::string own_port = station.under_wine() ? "COM1" : "/dev/ttyS0";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *why;
    };
    const Case cases[] = {
        {"tiltcheck", {"tiltcheck", "-p", station.port()}, "tiltcheck's adapter stays plugged"},
        {"the machine's own port",
         {"loopcheck-mcp2200", "-d", own_port},
         " is the machine's own serial port"},
        {"no port", {"loopcheck-mcp2200"}, "the tester is given none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto log = station.scratch() / "refused.csv";
        std::vector<std::string> args = {"-o", station.program_path(log), "--on-plug"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const station::Outcome outcome = station.play(station.boardlog(args), {}, {});
        EXPECT_EQ(outcome.status.code, 2);
        EXPECT_NE(outcome.err.find(c.why), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(station::fs::exists(log));
    }
}

// A kernel-numbered name is taken, with why it can mislead.
TEST(OnPlugRefusals, NumberedNameIsWarnedAbout) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "Linux's names (Windows has only COM numbers, warned about above)";
    }
    const auto log = station.scratch() / "log.csv";
    const station::Outcome outcome =
        station.play(station.boardlog({"-o", log.string(), "--on-plug",
                                       station.launcher().program_name("loopcheck-ft2232"), "-d",
                                       (station.scratch() / "ttyUSB7").string()}),
                     {}, {station::wait(station::FIRST_PROMPT), station::end_of_input()});
    EXPECT_EQ(outcome.status.code, 255) << outcome.err;
    EXPECT_NE(outcome.err.find("warning: " + (station.scratch() / "ttyUSB7").string() +
                               " is numbered in the order the boards come"),
              std::string::npos)
        << outcome.err;
}

// Time on a CPU of a process, from the scheduler's own count (ns).
long long cpu_ns(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    file >> ns;
    return ns;
}

// boardlog and its tester, waiting at the first prompt for a board that
// does not come: both asleep until the kernel says the socket changed.
TEST(OnPlugFigures, WaitingForABoardCostsNothing) {
    station::Station station;
    if (station.under_wine()) {
        GTEST_SKIP() << "Windows looks at the port four times a second (boardlog.txt)";
    }
    const auto log = station.scratch() / "log.csv";
    const auto window = std::chrono::seconds(1);
    std::vector<pid_t> watched;
    long long spent_ns = 0;
    auto measure = [&] {
        for (pid_t pid : station::children_of(getpid())) {
            if (station::command_name(pid) == "boardlog") {
                watched = {pid};
                for (pid_t child : station::children_of(pid)) {
                    watched.push_back(child);
                }
            }
        }
        ASSERT_EQ(watched.size(), 2U);
        long long before = 0;
        for (pid_t pid : watched) {
            ASSERT_GE(cpu_ns(pid), 0) << "no CPU time for " << pid;
            before += cpu_ns(pid);
        }
        // The measure is of a stretch of time: nothing happens in it.
        std::this_thread::sleep_for(window);
        for (pid_t pid : watched) {
            spent_ns += cpu_ns(pid);
        }
        spent_ns -= before;
    };
    const station::Outcome outcome =
        station.play(station.logged(station::mcp2200(), log, ON_PLUG), {station::good_loopback()},
                     {station::unplug(), station::wait(station::FIRST_PROMPT),
                      station::call(measure), station::keys(ESC)});
    EXPECT_EQ(outcome.status.code, 255) << outcome.err;
    std::printf("plug to test waiting at a prompt: %.3f ms of CPU in %lld s (boardlog and "
                "tester)\n",
                spent_ns / 1e6, static_cast<long long>(window.count()));
    // Woken once a millisecond would be ~50 ms; asleep is a few microseconds.
    EXPECT_LT(spent_ns, 5'000'000);
}

long median(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A shift of plugs on ptys: how long from a board's arrival to its verdict
// line, and from its removal to the next-board prompt. The bounds are far
// above the figures (a busy machine stretches them); without the station's
// keys neither ever comes.
TEST(OnPlugFigures, ArrivalToVerdictAndRemovalToNextBoard) {
    station::Station station;
    const int plugs = 20;
    const auto log = station.scratch() / "log.csv";
    std::vector<long> to_verdict;
    std::vector<long> to_next_board;
    Clock::time_point mark;
    auto start_clock = [&mark] { mark = Clock::now(); };
    auto since = [&mark](std::vector<long> &figures) {
        return [&mark, &figures] {
            figures.push_back(static_cast<long>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - mark)
                    .count()));
        };
    };
    std::vector<station::BoardSetup> boards(plugs, station::good_loopback());
    std::vector<Step> steps = {station::unplug(), station::wait(station::FIRST_PROMPT)};
    for (int board = 0; board < plugs; board++) {
        if (board > 0) {
            steps.push_back(station::wait(NEXT_BOARD, board));
        }
        steps.push_back(station::call(start_clock));
        steps.push_back(station::plug(board));
        steps.push_back(station::wait(station::mcp2200().pass_text, board + 1));
        steps.push_back(station::call(since(to_verdict)));
        steps.push_back(station::wait(PAUSE, board + 1));
        steps.push_back(station::call(start_clock));
        steps.push_back(station::unplug());
        steps.push_back(station::wait(NEXT_BOARD, board + 1));
        steps.push_back(station::call(since(to_next_board)));
    }
    steps.push_back(station::keys(ESC));
    const station::Outcome outcome =
        station.play(station.logged(station::mcp2200(), log, ON_PLUG), boards, steps);

    EXPECT_EQ(outcome.status.code, 255) << outcome.err;
    EXPECT_EQ(station::read_csv(log).rows.size(), 1U + plugs);
    ASSERT_EQ(to_verdict.size(), static_cast<size_t>(plugs));
    ASSERT_EQ(to_next_board.size(), static_cast<size_t>(plugs));
    const long worst_verdict = *std::max_element(to_verdict.begin(), to_verdict.end());
    const long worst_next = *std::max_element(to_next_board.begin(), to_next_board.end());
    std::printf(
        "plug to test on ptys (%s), %d plugs: arrival to verdict median %.1f ms, worst %.1f "
        "ms; removal to next-board prompt median %.1f ms, worst %.1f ms\n",
        station.launcher().name().c_str(), plugs, median(to_verdict) / 1000.0,
        worst_verdict / 1000.0, median(to_next_board) / 1000.0, worst_next / 1000.0);
    EXPECT_LT(worst_verdict, 10'000'000);
    EXPECT_LT(worst_next, 10'000'000);
}

} // namespace
