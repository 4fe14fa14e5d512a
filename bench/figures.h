// The measured figures. Each runs the real programs (or the link itself) a
// number of times against the board simulator and gives table rows: the
// median and spread, the floor, the ratio and the target's verdict. A run
// that does not behave as an operator would expect (a missing prompt, a
// wrong exit status, a board that fails, wrong bytes on the wire) throws.
#ifndef BENCH_FIGURES_H
#define BENCH_FIGURES_H

#include "stations.h"
#include "stats.h"

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Row {
    enum class Verdict { none, ok, missed };
    std::string figure;
    std::string run; // linux, wine, python
    std::string unit;
    Summary measured;
    double floor = NAN; // NaN where there is none
    double ratio = NAN;
    std::string target;
    Verdict verdict = Verdict::none;
    std::string note;
};

// How many repetitions of what; the smoke run makes one of each. Figures 1,
// 2 and 4 run in rounds that take turns between the stations, so that a
// change in the machine's load falls on every station alike.
struct Plan {
    int rounds = 5;
    int cycles_per_round = 6;
    int real_adapter_cycles_per_round = 2; // about 3 s each
    int silent_runs_per_round = 1;
    int traffic_runs_per_round = 1;
    std::chrono::milliseconds traffic_window{1000};
    int read_runs = 20;
    int prompt_return_runs = 100;
    int idle_runs = 3;
    std::chrono::milliseconds idle_wait{2000};
};

// What the runs of one figure on one station gave, gathered over the rounds:
// the figure's own values, and what its floor or its note needs.
struct Samples {
    std::vector<double> values;
    std::map<std::string, std::vector<double>> extra;
    void add(const Samples &more);
};

// 1: key at the next-board prompt to the next "Or hit ESC key..." line.
Samples good_cycle_runs(const Station &station, const Plan &plan);
Row good_cycle_row(const Station &station, const Samples &samples);
// 6: figure 1 on an adapter that wakes as a real one (the 20th zero in a
// row), beside the instant adapter in the same rounds.
Samples real_adapter_cycle_runs(const Station &station, const Plan &plan);
Row real_adapter_cycle_row(const Station &station, const Samples &samples);
// 2: key at the first prompt to the exit, the adapter silent.
Samples silent_adapter_runs(const Station &station, const Plan &plan);
Row silent_adapter_row(const Station &station, const Samples &samples);
// 4: traffic passes per second with a jumper.
Samples traffic_loop_runs(const Station &station, const Plan &plan);
Row traffic_loop_row(const Station &station, const Samples &samples);
// 3: link_read's time-outs on a pty, against their rules.
std::vector<Row> read_timeouts(const Plan &plan);
// 5: CPU per second of waiting at the first prompt, and peak memory.
std::vector<Row> prompt_cost(const Station &station, Tester tester, const Plan &plan);

// What this machine gives every program: the median length of a 1 ms
// sleep (as the programs pause: to an absolute deadline) at a thread's
// timer slack, 0 meaning the slack the bench was started with.
double one_ms_sleep_ms(unsigned long slack_ns, int sleeps);

} // namespace bench

#endif
