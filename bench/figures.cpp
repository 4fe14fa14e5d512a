#include "figures.h"

#include "boardsim.h"
#include "floors.h"
#include "link.h"
#include "pty.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

using namespace std::chrono_literals;

const char FIRST_PROMPT[] = " Press Esc to exit, any other key to start the self-test ";
const char CONTINUE_PROMPT[] = " Press any key to continue...";
const char NEXT_BOARD_PROMPT[] = " Or hit ESC key to stop and end the test.";
const char BOARD_PASSED[] = "**** PASS! *****";
const char ECHO_PASSED[] = " Self test PASSED!!!";
const char BYE[] = " (Bye for now!)";
const char NOT_IN_BITBANG[] = "cannot switch to binary bitbang mode";
const char KEY[] = " ";
const char ESC[] = "\x1b";

// Exit statuses as the shell sees them.
const int STATUS_FAILED = -1;
const int STATUS_DONE = 0;

const auto PROMPT_LIMIT = 10s;

bool judged(const Station &station) {
    return station.kind != Station::Kind::python;
}

Row::Verdict verdict(bool met) {
    return met ? Row::Verdict::ok : Row::Verdict::missed;
}

template <typename... Args>
std::string format(const char *pattern, Args... args) {
    char text[160];
    snprintf(text, sizeof text, pattern, args...);
    return text;
}

void expect_exit(const Ending &ending, int status, const testsupport::ChildProcess &program) {
    if (!ending.exited_with(status)) {
        throw std::runtime_error("ended with raw status " + std::to_string(ending.raw_status) +
                                 " instead of exit status " + std::to_string(status) +
                                 "; stdout:\n" + program.out());
    }
}

std::string hex_bytes(const std::vector<uint8_t> &bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        text += format("%02X ", byte);
    }
    return text;
}

} // namespace

void Samples::add(const Samples &more) {
    values.insert(values.end(), more.values.begin(), more.values.end());
    for (const auto &[name, extra_values] : more.extra) {
        extra[name].insert(extra[name].end(), extra_values.begin(), extra_values.end());
    }
}

namespace {

// What the adapter receives in one good cycle: the zeros it takes to wake,
// then the rest of the cycle up to the reset byte.
std::vector<uint8_t> cycle_bytes(int zeros) {
    std::vector<uint8_t> bytes(static_cast<size_t>(zeros), 0x00);
    const uint8_t rest[] = {0x01, 0x49, 0x8A, 0x03, 0x02, 0x11, 0x1A, 0xFF, 0x03, 0x00, 0x0F};
    bytes.insert(bytes.end(), std::begin(rest), std::end(rest));
    return bytes;
}

// A run of tiltcheck on a good board behind this adapter: the first cycle
// stops for a key after the drain; the measured cycles are the ones after
// it, which do not.
Samples good_cycles(const Station &station, const boardsim::AdapterOptions &adapter, int cycles) {
    auto board = boardsim::Board::adapter(adapter);
    testsupport::ChildProcess program(
        station.command(Tester::tiltcheck, station.port_name(board->port_path())),
        station.environment());
    expect_output(program, FIRST_PROMPT, station.start_limit());
    program.write_keys(KEY);
    expect_output(program, CONTINUE_PROMPT, PROMPT_LIMIT);
    program.write_keys(KEY);
    expect_output(program, NEXT_BOARD_PROMPT, PROMPT_LIMIT);
    Samples samples;
    for (int cycle = 1; cycle <= cycles; cycle++) {
        const auto pressed = Clock::now();
        program.write_keys(KEY);
        expect_output(program, NEXT_BOARD_PROMPT, PROMPT_LIMIT, cycle + 1);
        samples.values.push_back(
            ms_between(pressed, output_at(program, NEXT_BOARD_PROMPT, cycle + 1)));
    }
    const int passes = count_of(program.out(), BOARD_PASSED);
    samples.extra["peak_kib"].push_back(static_cast<double>(peak_resident_kib(program)));
    program.write_keys(ESC);
    expect_output(program, BYE, PROMPT_LIMIT);
    expect_exit(wait_for_exit(program, PROMPT_LIMIT), STATUS_DONE, program);
    if (passes != cycles + 1) {
        throw std::runtime_error(format("%d of %d cycles passed the board", passes, cycles + 1));
    }
    std::vector<uint8_t> expected;
    for (int cycle = 0; cycle <= cycles; cycle++) {
        const std::vector<uint8_t> one = cycle_bytes(std::max(1, adapter.zeros_to_binary));
        expected.insert(expected.end(), one.begin(), one.end());
    }
    // The last reset byte may still be on its way through the pty.
    const auto deadline = Clock::now() + PROMPT_LIMIT;
    while (board->received_bytes().size() < expected.size() && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    if (board->received_bytes() != expected) {
        throw std::runtime_error("the adapter got " + hex_bytes(board->received_bytes()) +
                                 "instead of " + hex_bytes(expected));
    }
    return samples;
}

boardsim::AdapterOptions real_adapter() {
    boardsim::AdapterOptions adapter;
    adapter.zeros_to_binary = boardsim::REAL_ADAPTER_ZEROS;
    return adapter;
}

} // namespace

Samples good_cycle_runs(const Station &station, const Plan &plan) {
    return good_cycles(station, {}, plan.cycles_per_round);
}

Row good_cycle_row(const Station &station, const Samples &samples) {
    Row row;
    row.figure = "1 good tiltcheck cycle";
    row.run = station.name;
    row.unit = "ms";
    row.measured = summarise(samples.values);
    row.floor = good_cycle_floor(PTY_BAUD).total_ms();
    row.ratio = row.measured.median / row.floor;
    row.target = "<= 1.05";
    row.note = format("peak resident %.0f KiB", summarise(samples.extra.at("peak_kib")).max);
    if (judged(station)) {
        row.verdict = verdict(row.ratio <= 1.05);
    } else {
        const double own = pyserial_cycle_floor(PTY_BAUD).total_ms();
        row.note += format("; own floor %.0f ms (drain to its total time-out): %.3f", own,
                           row.measured.median / own);
    }
    return row;
}

// The same cycles on an adapter that wakes as a real one, and in the same
// round a few on the instant adapter, so that the wake-up shows as the
// difference of two runs taken side by side.
Samples real_adapter_cycle_runs(const Station &station, const Plan &plan) {
    Samples samples = good_cycles(station, real_adapter(), plan.real_adapter_cycles_per_round);
    samples.extra["instant_ms"] =
        good_cycles(station, {}, plan.real_adapter_cycles_per_round).values;
    return samples;
}

Row real_adapter_cycle_row(const Station &station, const Samples &samples) {
    const Floor floor = real_adapter_cycle_floor(PTY_BAUD);
    const double instant_ms = summarise(samples.extra.at("instant_ms")).median;
    const double wake_floor_ms = floor.total_ms() - good_cycle_floor(PTY_BAUD).total_ms();
    Row row;
    row.figure = "6 good cycle, adapter wakes at 20th";
    row.run = station.name;
    row.unit = "ms";
    row.measured = summarise(samples.values);
    row.floor = floor.total_ms();
    row.ratio = row.measured.median / row.floor;
    row.target = "1.00..1.02";
    const bool never_shorter = row.measured.min >= row.floor;
    row.verdict = verdict(row.ratio <= 1.02 && never_shorter);
    row.note = format("instant adapter beside it %.2f ms (floor %.0f); the wake-up %.1f ms "
                      "against its floor %.0f",
                      instant_ms, good_cycle_floor(PTY_BAUD).total_ms(),
                      row.measured.median - instant_ms, wake_floor_ms);
    if (!never_shorter) {
        row.note += "; shorter than the floor";
    }
    return row;
}

Samples silent_adapter_runs(const Station &station, const Plan &plan) {
    Samples samples;
    for (int run = 0; run < plan.silent_runs_per_round; run++) {
        boardsim::AdapterOptions silent;
        silent.silent = true;
        auto board = boardsim::Board::adapter(silent);
        testsupport::ChildProcess program(
            station.command(Tester::tiltcheck, station.port_name(board->port_path())),
            station.environment());
        expect_output(program, FIRST_PROMPT, station.start_limit());
        const auto pressed = Clock::now();
        program.write_keys(KEY);
        const Ending ending = wait_for_exit(program, 20s);
        samples.values.push_back(ms_between(pressed, ending.at));
        expect_exit(ending, STATUS_FAILED, program);
        // The program has ended, but its last lines may still be in the pipe.
        expect_output(program, NOT_IN_BITBANG, PROMPT_LIMIT);
        const std::vector<uint8_t> zeros(BITBANG_ATTEMPTS, 0x00);
        const auto deadline = Clock::now() + PROMPT_LIMIT;
        while (board->received_bytes().size() < zeros.size() && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        if (board->received_bytes() != zeros) {
            throw std::runtime_error("the adapter got " + hex_bytes(board->received_bytes()) +
                                     "instead of 26 zeros");
        }
    }
    return samples;
}

Row silent_adapter_row(const Station &station, const Samples &samples) {
    Row row;
    row.figure = "2 silent adapter, key to exit";
    row.run = station.name;
    row.unit = "ms";
    row.measured = summarise(samples.values);
    row.floor = silent_adapter_floor(PTY_BAUD).total_ms();
    row.ratio = row.measured.median / row.floor;
    row.target = "1.00..1.02";
    const bool never_shorter = row.measured.min >= row.floor;
    row.verdict = verdict(row.ratio <= 1.02 && never_shorter);
    if (!never_shorter) {
        row.note = "shorter than the floor";
    }
    return row;
}

// ---- The link on a pty -----------------------------------------------------

namespace {

struct ReadCase {
    const char *figure;
    double rule_ms;
    int wanted;
    // Bytes the device sends, each this many ms after the read began; bytes
    // due at the same moment go in one write.
    std::vector<int> byte_at_ms;
};

// The error of each read against its rule: how long after the moment the
// rule names (the start plus the total time-out, the latest byte plus the
// inter-byte time-out, or the last byte wanted) the read returned.
std::vector<double> read_errors(LinkHandle port, int master, const ReadCase &c, int runs) {
    std::vector<double> errors;
    for (int run = 0; run < runs; run++) {
        tcflush(port, TCIOFLUSH);
        unsigned char buffer[8] = {};
        const auto start = Clock::now();
        Clock::time_point last_sent = start;
        std::thread device([&] {
            const unsigned char bytes[] = {'o', 'k', '!', '?'};
            size_t next = 0;
            while (next < c.byte_at_ms.size()) {
                size_t end = next;
                while (end < c.byte_at_ms.size() && c.byte_at_ms[end] == c.byte_at_ms[next]) {
                    end++;
                }
                std::this_thread::sleep_until(start +
                                              std::chrono::milliseconds(c.byte_at_ms[next]));
                const ssize_t count = static_cast<ssize_t>(end - next);
                if (write(master, bytes + next, static_cast<size_t>(count)) != count) {
                    return;
                }
                last_sent = Clock::now();
                next = end;
            }
        });
        const int got = link_read(port, buffer, c.wanted);
        const auto end = Clock::now();
        device.join();
        const int expected = c.byte_at_ms.empty() ? -1 : static_cast<int>(c.byte_at_ms.size());
        if (got != expected) {
            throw std::runtime_error(format("%s: read gave %d, not %d", c.figure, got, expected));
        }
        const auto reference = c.byte_at_ms.empty() ? start : last_sent;
        errors.push_back(ms_between(reference, end) - c.rule_ms);
    }
    return errors;
}

} // namespace

std::vector<Row> read_timeouts(const Plan &plan) {
    boardsim::Pty pty;
    const LinkHandle port = link_open(pty.slave_path().c_str());
    if (port < 0 || link_configure(port, "115200") != 0) {
        throw std::runtime_error("cannot open " + pty.slave_path());
    }
    const ReadCase cases[] = {
        {"3 read 1, nothing comes (110 ms)", NOTHING_COMING_RULE_MS, 1, {}},
        {"3 read 4, 2 come (100 ms after 2nd)", AFTER_LATEST_RULE_MS, 4, {10, 20}},
        {"3 read 4, all 4 come (at once)", ALL_COME_RULE_MS, 4, {5, 5, 5, 5}},
    };
    std::vector<Row> rows;
    for (const ReadCase &c : cases) {
        const int runs = c.byte_at_ms.size() == 4 ? plan.prompt_return_runs : plan.read_runs;
        Row row;
        row.figure = c.figure;
        row.run = "linux";
        row.unit = "ms late";
        row.measured = summarise(read_errors(port, pty.master(), c, runs));
        row.target = "med <= 3, min >= 0";
        row.verdict = verdict(row.measured.median <= 3.0 && row.measured.min >= 0.0);
        if (row.measured.min < 0) {
            row.note = "early";
        }
        rows.push_back(row);
    }
    link_close(port);
    return rows;
}

// ---- Traffic ---------------------------------------------------------------

namespace {

struct TrafficRun {
    double passes_per_s;
    double median_pass_ms; // without the odd stall that the rate averages in
    double turnaround_ms;
};

// The passes as the board saw them: after the probe "T", groups of "TEST".
// The rate runs from the first group to the last, on the board's own time
// stamps, so the keys' latency is not in it; the turnaround is the board's
// delay from the last byte of a group in to its echo out.
TrafficRun passes_seen(const boardsim::Board &board) {
    const std::vector<boardsim::WireByte> in = board.received();
    const std::vector<boardsim::WireByte> out = board.sent();
    const std::string pattern = "TEST";
    if (in.empty() || in[0].value != 'T' || (in.size() - 1) % pattern.size() != 0) {
        throw std::runtime_error("the board got an odd stream of " + std::to_string(in.size()) +
                                 " bytes");
    }
    const size_t groups = (in.size() - 1) / pattern.size();
    if (groups < 2 || out.size() != in.size()) {
        throw std::runtime_error(
            format("%zu passes, %zu bytes echoed of %zu", groups, out.size(), in.size()));
    }
    std::vector<double> turnaround, periods;
    for (size_t group = 0; group < groups; group++) {
        for (size_t i = 0; i < pattern.size(); i++) {
            if (in[1 + group * pattern.size() + i].value != static_cast<uint8_t>(pattern[i])) {
                throw std::runtime_error(format("pass %zu was not TEST", group));
            }
        }
        const size_t first = 1 + group * pattern.size();
        const size_t last = group * pattern.size() + pattern.size();
        turnaround.push_back(ms_between(in[last].at, out[last].at));
        if (group > 0) {
            periods.push_back(ms_between(in[first - pattern.size()].at, in[first].at));
        }
    }
    const double span_ms = ms_between(in[1].at, in[1 + (groups - 1) * pattern.size()].at);
    return {(groups - 1) * 1000.0 / span_ms, summarise(periods).median,
            summarise(turnaround).median};
}

// What a pass's write and read of "TEST" take through the link on the same
// kind of board: the pty's and the simulator's share. The passes are paced
// like the traffic loop's, since a processor that has gone idle in the pause
// wakes more slowly than a busy one.
double pty_round_trip_ms() {
    auto board = boardsim::Board::loopback({});
    const LinkHandle port = link_open(board->port_path().c_str());
    if (port < 0 || link_configure(port, "115200") != 0) {
        throw std::runtime_error("cannot open " + board->port_path());
    }
    const unsigned char pattern[] = {'T', 'E', 'S', 'T'};
    std::vector<double> round_trips;
    for (int pass = 0; pass < 200; pass++) {
        unsigned char echo[TRAFFIC_LENGTH];
        const auto start = Clock::now();
        link_write(port, pattern, TRAFFIC_LENGTH);
        const int got = link_read(port, echo, TRAFFIC_LENGTH);
        round_trips.push_back(ms_between(start, Clock::now()));
        if (got != TRAFFIC_LENGTH) {
            throw std::runtime_error("the loopback board echoed " + std::to_string(got));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    link_close(port);
    return summarise(round_trips).median;
}

} // namespace

Samples traffic_loop_runs(const Station &station, const Plan &plan) {
    Samples samples;
    for (int run = 0; run < plan.traffic_runs_per_round; run++) {
        auto board = boardsim::Board::loopback({});
        testsupport::ChildProcess program(
            station.command(Tester::loopcheck_mcp2200, station.port_name(board->port_path())),
            station.environment());
        expect_output(program, FIRST_PROMPT, station.start_limit());
        program.write_keys(KEY);
        expect_output(program, CONTINUE_PROMPT, PROMPT_LIMIT);
        std::this_thread::sleep_for(plan.traffic_window);
        program.write_keys(KEY);
        expect_output(program, NEXT_BOARD_PROMPT, PROMPT_LIMIT);
        samples.extra["peak_kib"].push_back(static_cast<double>(peak_resident_kib(program)));
        program.write_keys(ESC);
        expect_output(program, BYE, PROMPT_LIMIT);
        expect_exit(wait_for_exit(program, PROMPT_LIMIT), STATUS_FAILED, program);
        if (program.out().find(ECHO_PASSED) == std::string::npos) {
            throw std::runtime_error("the echo test failed; stdout:\n" + program.out());
        }
        const TrafficRun seen = passes_seen(*board);
        samples.values.push_back(seen.passes_per_s);
        samples.extra["turnaround_ms"].push_back(seen.turnaround_ms);
        samples.extra["median_pass_ms"].push_back(seen.median_pass_ms);
    }
    samples.extra["round_trip_ms"].push_back(pty_round_trip_ms());
    return samples;
}

Row traffic_loop_row(const Station &station, const Samples &samples) {
    const double turnaround_ms = summarise(samples.extra.at("turnaround_ms")).median;
    const double round_trip_ms = summarise(samples.extra.at("round_trip_ms")).median;
    Row row;
    row.figure = "4 traffic loop, jumper";
    row.run = station.name;
    row.unit = "passes/s";
    row.measured = summarise(samples.values);
    row.floor = 1000.0 / traffic_pass_floor(PTY_BAUD, turnaround_ms, round_trip_ms).total_ms();
    row.ratio = row.measured.median / row.floor;
    row.target = ">= 0.90";
    // What a pass took beyond the pause and the round trip is the program's
    // own, the timer's lateness included; the rate also averages in the odd
    // stall of the machine, which the median pass leaves out.
    const double pass_ms = 1000.0 / row.measured.median;
    const double median_pass_ms = summarise(samples.extra.at("median_pass_ms")).median;
    row.note = format("a pass %.3f ms, median %.3f = pause %.0f + pty round trip %.3f (the "
                      "device %.3f) + the program's own %.3f, median %.3f; peak resident %.0f KiB",
                      pass_ms, median_pass_ms, PAUSE_MS, round_trip_ms, turnaround_ms,
                      pass_ms - PAUSE_MS - round_trip_ms, median_pass_ms - PAUSE_MS - round_trip_ms,
                      summarise(samples.extra.at("peak_kib")).max);
    if (judged(station)) {
        row.verdict = verdict(row.ratio >= 0.90);
    }
    return row;
}

// ---- Waiting at a prompt ---------------------------------------------------

namespace {

struct PromptRun {
    Ending ending;
    double waited_ms;
    long peak_kib;
    double wait_cpu_ms; // spent by all of the program's threads while it waited
};

// CPU time of every thread of a running program, from the scheduler's own
// count in nanoseconds (/proc/PID/task/TID/schedstat). The tick-based times
// of wait4 and /proc/PID/stat come in 4 to 10 ms steps, and a Windows
// program's start-up under Wine varies by more than its whole wait costs.
double running_cpu_ms(const testsupport::ChildProcess &program) {
    const std::string tasks = "/proc/" + std::to_string(program.pid()) + "/task";
    double total_ns = 0;
    for (const auto &task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double on_cpu_ns = 0;
        if (schedstat >> on_cpu_ns) {
            total_ns += on_cpu_ns;
        }
    }
    return total_ns / 1e6;
}

// Up to the first prompt, a wait there, then Esc. The port is never opened,
// and its name leads to no device on either platform (COM1 would be this
// machine's own first serial port, natively and under Wine).
PromptRun wait_at_prompt(const Station &station, Tester tester, std::chrono::milliseconds wait) {
    testsupport::ChildProcess program(station.command(tester, "COM99"), station.environment());
    expect_output(program, FIRST_PROMPT, station.start_limit());
    const auto from = Clock::now();
    const double cpu_from_ms = running_cpu_ms(program);
    std::this_thread::sleep_for(wait);
    const double cpu_to_ms = running_cpu_ms(program);
    const auto to = Clock::now();
    const long peak_kib = peak_resident_kib(program);
    program.write_keys(ESC);
    expect_output(program, BYE, PROMPT_LIMIT);
    PromptRun run{wait_for_exit(program, PROMPT_LIMIT), ms_between(from, to), peak_kib,
                  cpu_to_ms - cpu_from_ms};
    expect_exit(run.ending, STATUS_FAILED, program);
    return run;
}

} // namespace

// The CPU that the program's threads used while it waited at the prompt,
// per second of waiting; the runs that press Esc at once give the start-up
// and exit cost for the note.
std::vector<Row> prompt_cost(const Station &station, Tester tester, const Plan &plan) {
    std::vector<double> start_cpu_ms, cost_percent, rss_kib, maxrss_kib;
    for (int run = 0; run < plan.idle_runs; run++) {
        const PromptRun at_once = wait_at_prompt(station, tester, 0ms);
        start_cpu_ms.push_back(at_once.ending.cpu_ms());
        rss_kib.push_back(static_cast<double>(at_once.peak_kib));
        maxrss_kib.push_back(static_cast<double>(at_once.ending.usage.ru_maxrss));
    }
    const double start_ms = summarise(start_cpu_ms).median;
    for (int run = 0; run < plan.idle_runs; run++) {
        const PromptRun waited = wait_at_prompt(station, tester, plan.idle_wait);
        cost_percent.push_back(100.0 * waited.wait_cpu_ms / waited.waited_ms);
        rss_kib.push_back(static_cast<double>(waited.peak_kib));
        maxrss_kib.push_back(static_cast<double>(waited.ending.usage.ru_maxrss));
    }
    Row cpu;
    cpu.figure = "5 CPU waiting, " + tester_name(tester);
    cpu.run = station.name;
    cpu.unit = "% core";
    cpu.measured = summarise(cost_percent);
    cpu.floor = 0;
    cpu.target = "<= 1 %";
    cpu.verdict = verdict(cpu.measured.median <= 1.0);
    cpu.note = format("start-up and exit %.2f ms CPU", start_ms);
    Row memory;
    memory.figure = "5 peak resident, " + tester_name(tester);
    memory.run = station.name;
    memory.unit = "KiB";
    memory.measured = summarise(rss_kib);
    memory.note = format("VmHWM (wait4's ru_maxrss, %.0f KiB, also holds the bench's pages "
                         "that the child had until its exec)",
                         summarise(maxrss_kib).median);
    return {cpu, memory};
}

double one_ms_sleep_ms(unsigned long slack_ns, int sleeps) {
    std::vector<double> lengths;
    // The slack belongs to a thread: set it on one of our own only.
    std::thread sleeper([&] {
        if (slack_ns > 0) {
            prctl(PR_SET_TIMERSLACK, slack_ns, 0UL, 0UL, 0UL);
        }
        for (int i = 0; i < sleeps; i++) {
            const auto start = Clock::now();
            timespec deadline;
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_nsec += 1000000;
            if (deadline.tv_nsec >= 1000000000) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
            }
            lengths.push_back(ms_between(start, Clock::now()));
        }
    });
    sleeper.join();
    return summarise(lengths).median;
}

} // namespace bench
