// boardcheck_bench: how far above their floors the testers run. Each figure
// runs the built programs as processes against the board simulator (or the
// link on a pty) and prints, in one table, the median and spread, the floor
// that the pauses and time-outs impose, the ratio and the target's verdict;
// then the floors' derivation. See bench/README.md.
//
//   boardcheck_bench [--smoke] [--no-wine] [--no-python] [--figures 1,2,...]
//                    [--bin DIR] [--compare DIR] [--windows-bin DIR]
//                    [--script PATH] [--wine-prefix DIR]
//
// --compare runs a second native build (a patched copy, say) side by side
// with the first, in the same rounds, as the run "other".
//
// Exit status 0 when every measurement ran (a missed target is a verdict in
// the table, not a failure), 1 when a run misbehaved, 2 on a usage error.
#include "figures.h"
#include "floors.h"
#include "stations.h"

#include <sys/prctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace bench;

struct Options {
    bool smoke = false;
    bool wine = true;
    bool python = true;
    std::set<int> figures = {1, 2, 3, 4, 5, 6};
    std::string bin_dir = BENCH_BIN_DIR;
    std::string other_bin_dir; // a second native build, side by side
    std::string windows_bin_dir = BENCH_WINDOWS_BIN_DIR;
    std::string script = BENCH_SCRIPT;
    std::string wine_prefix = BENCH_WINE_PREFIX;
};

void usage() {
    std::fprintf(stderr, "usage: boardcheck_bench [--smoke] [--no-wine] [--no-python] "
                         "[--figures 1,2,3,4,5,6] [--bin DIR] [--compare DIR] [--windows-bin DIR] "
                         "[--script PATH] [--wine-prefix DIR]\n");
}

bool parse(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; i++) {
        const std::string word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--smoke") {
            options->smoke = true;
            options->wine = false;
        } else if (word == "--no-wine") {
            options->wine = false;
        } else if (word == "--wine") {
            options->wine = true;
        } else if (word == "--no-python") {
            options->python = false;
        } else if (word == "--figures" && has_value) {
            options->figures.clear();
            for (const char *digit = argv[++i]; *digit != '\0'; digit++) {
                if (*digit >= '1' && *digit <= '6') {
                    options->figures.insert(*digit - '0');
                }
            }
        } else if (word == "--bin" && has_value) {
            options->bin_dir = argv[++i];
        } else if (word == "--compare" && has_value) {
            options->other_bin_dir = argv[++i];
        } else if (word == "--windows-bin" && has_value) {
            options->windows_bin_dir = argv[++i];
        } else if (word == "--script" && has_value) {
            options->script = argv[++i];
        } else if (word == "--wine-prefix" && has_value) {
            options->wine_prefix = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

Plan smoke_plan() {
    Plan plan;
    plan.rounds = 1;
    plan.cycles_per_round = 1;
    plan.real_adapter_cycles_per_round = 1;
    plan.silent_runs_per_round = 1;
    plan.traffic_runs_per_round = 1;
    plan.read_runs = 1;
    plan.prompt_return_runs = 1;
    plan.traffic_window = std::chrono::milliseconds(200);
    plan.idle_runs = 1;
    plan.idle_wait = std::chrono::milliseconds(300);
    return plan;
}

std::string first_line_of(const std::string &command) {
    std::string line;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        if (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            line = buffer;
        }
        pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

std::string cpu_model() {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("model name", 0) == 0) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown";
}

bool executable(const std::string &path) {
    return access(path.c_str(), X_OK) == 0;
}

std::string number(double value, int decimals) {
    if (std::isnan(value)) {
        return "";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

int decimals_for(const std::string &unit) {
    if (unit == "KiB") {
        return 0;
    }
    if (unit == "passes/s") {
        return 1;
    }
    return unit == "ms late" || unit == "% core" ? 3 : 2;
}

const char *verdict_text(Row::Verdict verdict) {
    switch (verdict) {
    case Row::Verdict::ok:
        return "ok";
    case Row::Verdict::missed:
        return "MISSED";
    case Row::Verdict::none:
        break;
    }
    return "-";
}

void print_table(const std::vector<Row> &rows, const std::vector<std::string> &failures) {
    std::printf("%-36s %-6s %3s %10s %21s %9s %6s %-18s %-6s %s\n", "figure", "run", "n", "median",
                "min..max", "floor", "ratio", "target", "", "note");
    for (const Row &row : rows) {
        const int decimals = decimals_for(row.unit);
        const std::string spread =
            number(row.measured.min, decimals) + ".." + number(row.measured.max, decimals);
        std::printf("%-36s %-6s %3d %10s %21s %9s %6s %-18s %-6s %s%s%s\n", row.figure.c_str(),
                    row.run.c_str(), row.measured.count,
                    number(row.measured.median, decimals).c_str(), spread.c_str(),
                    number(row.floor, decimals).c_str(), number(row.ratio, 3).c_str(),
                    row.target.c_str(), verdict_text(row.verdict), row.unit.c_str(),
                    row.note.empty() ? "" : "; ", row.note.c_str());
    }
    for (const std::string &failure : failures) {
        std::printf("FAILED %s\n", failure.c_str());
    }
}

void print_floor(const char *title, const Floor &pty, const Floor &port) {
    std::printf("%s\n", title);
    for (size_t i = 0; i < pty.terms.size(); i++) {
        std::printf("  %-60s %9.3f %9.3f\n", pty.terms[i].what.c_str(), pty.terms[i].ms,
                    port.terms[i].ms);
    }
    std::printf("  %-60s %9.3f %9.3f\n", "total", pty.total_ms(), port.total_ms());
}

void print_floors() {
    std::printf("\nFloors in ms: on a pty (bytes not paced), and on a 115200-baud port "
                "(%d bits a byte: %.4f ms)\n",
                BITS_PER_BYTE, line_ms(1, STATION_BAUD));
    print_floor("1 good tiltcheck cycle (key at the next-board prompt to the next one)",
                good_cycle_floor(PTY_BAUD), good_cycle_floor(STATION_BAUD));
    print_floor("1 the same cycle as pyserial times it (python's own floor)",
                pyserial_cycle_floor(PTY_BAUD), pyserial_cycle_floor(STATION_BAUD));
    print_floor("6 the same cycle on an adapter that wakes at the 20th zero in a row",
                real_adapter_cycle_floor(PTY_BAUD), real_adapter_cycle_floor(STATION_BAUD));
    print_floor("2 silent adapter (key at the first prompt to the exit)",
                silent_adapter_floor(PTY_BAUD), silent_adapter_floor(STATION_BAUD));
    std::printf("3 link_read rules: 1 byte with nothing coming ends %.0f ms after the start; "
                "4 bytes of which 2 come end %.0f ms after the second; all wanted bytes end "
                "the read at once.\n",
                NOTHING_COMING_RULE_MS, AFTER_LATEST_RULE_MS);
    print_floor("4 one traffic pass (the rate is 1000 / this; the pty's round trip and the "
                "device's turnaround are measured in the run, 0 here)",
                traffic_pass_floor(PTY_BAUD, 0, 0), traffic_pass_floor(STATION_BAUD, 0, 0));
    std::printf("5 waiting at a prompt: no CPU is needed to wait; the target is 1 %% of one "
                "core.\n");
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    const Plan plan = options.smoke ? smoke_plan() : Plan();

    std::vector<Station> stations;
    stations.push_back({Station::Kind::native, "linux", options.bin_dir, "", nullptr});
    if (!options.other_bin_dir.empty()) {
        stations.push_back({Station::Kind::native, "other", options.other_bin_dir, "", nullptr});
    }
    for (const Station &station : stations) {
        for (const char *program : {"tiltcheck", "loopcheck-mcp2200", "loopcheck-ft2232"}) {
            if (!executable(station.bin_dir + "/" + program)) {
                std::fprintf(stderr, "boardcheck_bench: %s/%s is not built\n",
                             station.bin_dir.c_str(), program);
                return 1;
            }
        }
    }

    std::vector<std::string> notes;
    std::string python_version;
    if (options.python) {
        python_version = first_line_of("/usr/bin/python3 -c 'import sys, serial; "
                                       "print(sys.version.split()[0], serial.VERSION)' "
                                       "2>/dev/null");
        if (python_version.empty()) {
            notes.push_back("python: skipped, /usr/bin/python3 has no pyserial "
                            "(Debian package python3-serial)");
        } else {
            stations.push_back({Station::Kind::python, "python", "", options.script, nullptr});
        }
    }

    std::unique_ptr<WineSession> wine;
    std::string wine_version;
    const bool windows_built = executable(options.windows_bin_dir + "/tiltcheck.exe") &&
                               executable(options.windows_bin_dir + "/loopcheck-mcp2200.exe");
    if (options.wine && !windows_built) {
        notes.push_back("wine: skipped, no Windows build in " + options.windows_bin_dir +
                        " (make windows)");
    } else if (options.wine) {
        wine_version = first_line_of("wine --version 2>/dev/null");
        std::string why_not = "wine is not installed";
        if (!wine_version.empty()) {
            std::fprintf(stderr, "bench: starting a wine server for %s\n",
                         options.wine_prefix.c_str());
            wine = WineSession::start(options.wine_prefix, &why_not);
        }
        if (wine) {
            stations.push_back(
                {Station::Kind::wine, "wine", options.windows_bin_dir, "", wine.get()});
        } else {
            notes.push_back("wine: skipped, " + why_not);
        }
    }

    const int sleeps = options.smoke ? 20 : 300;
    const double sleep_as_started_ms = one_ms_sleep_ms(0, sleeps);
    const double sleep_tight_ms = one_ms_sleep_ms(1, sleeps);

    std::vector<Row> rows;
    std::vector<std::string> failures;
    auto measure = [&](const std::string &what, const std::function<std::vector<Row>()> &run) {
        try {
            for (Row &row : run()) {
                rows.push_back(row);
            }
        } catch (const std::exception &error) {
            failures.push_back(what + ": " + error.what());
        }
    };
    // Figures 1, 2, 4 and 6 on every station (the script does no silent-adapter
    // run and no real adapter's wake-up), in rounds that take turns between
    // the stations.
    struct StationFigure {
        int number;
        const char *what;
        Samples (*runs)(const Station &, const Plan &);
        Row (*row)(const Station &, const Samples &);
    };
    const StationFigure station_figures[] = {
        {1, "good cycle", good_cycle_runs, good_cycle_row},
        {6, "good cycle, real adapter", real_adapter_cycle_runs, real_adapter_cycle_row},
        {2, "silent adapter", silent_adapter_runs, silent_adapter_row},
        {4, "traffic loop", traffic_loop_runs, traffic_loop_row},
    };
    // Figure 6 is figure 1 on a real adapter's wake-up: its rows go beside.
    for (int figure : {1, 6, 2, 3, 4, 5}) {
        if (options.figures.count(figure) == 0) {
            continue;
        }
        if (figure == 3) {
            std::fprintf(stderr, "bench: link_read time-outs\n");
            measure("link_read time-outs", [&] { return read_timeouts(plan); });
            continue;
        }
        if (figure == 5) {
            for (Tester tester :
                 {Tester::tiltcheck, Tester::loopcheck_mcp2200, Tester::loopcheck_ft2232}) {
                for (const Station &station : stations) {
                    // The script has no prompt; Wine's row is the Windows
                    // build's waiting with standard input a pipe.
                    if (station.kind == Station::Kind::python) {
                        continue;
                    }
                    const std::string what =
                        "waiting at the prompt, " + tester_name(tester) + " (" + station.name + ")";
                    std::fprintf(stderr, "bench: %s\n", what.c_str());
                    measure(what, [&] { return prompt_cost(station, tester, plan); });
                }
            }
            continue;
        }
        const StationFigure &chosen = *std::find_if(
            std::begin(station_figures), std::end(station_figures),
            [&](const StationFigure &candidate) { return candidate.number == figure; });
        std::vector<Samples> gathered(stations.size());
        std::vector<bool> failed(stations.size(), false);
        auto takes_part = [&](size_t i) {
            return !failed[i] &&
                   !((figure == 2 || figure == 6) && stations[i].kind == Station::Kind::python);
        };
        for (int round = 1; round <= plan.rounds; round++) {
            for (size_t i = 0; i < stations.size(); i++) {
                if (!takes_part(i)) {
                    continue;
                }
                const std::string what = std::string(chosen.what) + " (" + stations[i].name +
                                         "), round " + std::to_string(round);
                std::fprintf(stderr, "bench: %s\n", what.c_str());
                try {
                    gathered[i].add(chosen.runs(stations[i], plan));
                } catch (const std::exception &error) {
                    failures.push_back(what + ": " + error.what());
                    failed[i] = true;
                }
            }
        }
        for (size_t i = 0; i < stations.size(); i++) {
            if (takes_part(i)) {
                measure(std::string(chosen.what) + " (" + stations[i].name + ")",
                        [&] { return std::vector<Row>{chosen.row(stations[i], gathered[i])}; });
            }
        }
    }
    wine.reset();

    struct utsname system = {};
    uname(&system);
    std::printf("boardcheck bench%s: %ld cores, %s, %s %s, timer slack %d ns\n",
                options.smoke ? " (smoke run, one repetition each)" : "",
                sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), system.sysname, system.release,
                prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    if (!wine_version.empty() && options.wine) {
        std::printf("wine: %s; ", wine_version.c_str());
    }
    if (!python_version.empty()) {
        std::printf("python, pyserial: %s", python_version.c_str());
    }
    std::printf(
        "\na 1 ms sleep lasts %.3f ms here at that slack, %.3f ms at 1 ns (median of %d)\n\n",
        sleep_as_started_ms, sleep_tight_ms, sleeps);
    print_table(rows, failures);
    for (const std::string &note : notes) {
        std::printf("%s\n", note.c_str());
    }
    print_floors();
    return failures.empty() ? 0 : 1;
}
