// boardcheck_bench: how far above their floors the testers run. Each figure
// runs the built programs as processes against the board simulator (or the
// link on a pty) and prints, in a table per figure, in the figures' order,
// the median and spread, the floor that the pauses and time-outs impose, the
// ratio and the target's verdict; then the floors' derivation. Every line
// fits an 80-column terminal. See bench/README.md.
//
//   boardcheck_bench [--smoke] [--report-only] [--no-wine] [--no-python]
//                    [--figures 1,2,...] [--bin DIR] [--compare DIR]
//                    [--windows-bin DIR] [--script PATH] [--wine-prefix DIR]
//
// --compare runs a second native build (a patched copy, say) side by side
// with the first, in the same rounds, as the run "other".
//
// Exit status 0 when every measurement ran and met its target, 3 when one
// missed its target (0 with --report-only, which only reports), 1 when a run
// misbehaved, 2 on a usage error.
#include "figures.h"
#include "floors.h"
#include "stations.h"

#include <sys/prctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace bench;

// The exit status of a run in which a figure missed its target.
const int MISSED_TARGET = 3;

// What one invocation asks for. The defaults are the full run, so each word on the command line
// only changes what it names. The BENCH_ macros are fixed when the bench is compiled. `figures` is
// a set, so a figure named twice still runs once.
struct Options {
    bool smoke = false;
    bool report_only = false;
    bool wine = true;
    bool python = true;
    std::set<int> figures = {1, 2, 3, 4, 5, 6};
    std::string bin_dir = BENCH_BIN_DIR;
    // Empty means no second build: main adds the "other" station only when this is set.
    std::string other_bin_dir; // a second native build, side by side
    std::string windows_bin_dir = BENCH_WINDOWS_BIN_DIR;
    std::string script = BENCH_SCRIPT;
    std::string wine_prefix = BENCH_WINE_PREFIX;
};

void usage() {
    std::fprintf(stderr,
                 "usage: boardcheck_bench [--smoke] [--report-only] [--no-wine] [--no-python] "
                 "[--figures 1,2,3,4,5,6] [--bin DIR] [--compare DIR] [--windows-bin DIR] "
                 "[--script PATH] [--wine-prefix DIR]\n");
}

// Fills `options` in the order of the words, so a later word overrides an earlier one. It returns
// false at the first word it does not know, and also for a value option that stands last:
// `has_value` is then false and the word falls through to the final else. Options already read
// stay changed, which does not matter because main then stops with status 2.
bool parse(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; i++) {
        const std::string word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--smoke") {
            options->smoke = true;
            // A smoke run leaves Wine out unless asked: "--smoke --wine" measures it, while
            // "--wine --smoke" does not, since the later word wins.
            options->wine = false;
        } else if (word == "--report-only") {
            options->report_only = true;
        } else if (word == "--no-wine") {
            options->wine = false;
        } else if (word == "--wine") {
            options->wine = true;
        } else if (word == "--no-python") {
            options->python = false;
        } else if (word == "--figures" && has_value) {
            // The list replaces the default set instead of adding to it. It is read character by
            // character and only 1 to 6 count, so "1,3" and "13" both choose figures 1 and 3, and
            // other characters are passed over.
            options->figures.clear();
            for (const char *digit = argv[++i]; *digit != '\0'; digit++) {
                if (*digit >= '1' && *digit <= '6') {
                    options->figures.insert(*digit - '0');
                }
            }
        } else if (word == "--bin" && has_value) {
            // The increment takes the value along with its option, so the loop does not read it as
            // an option of its own. It is taken as it stands, even when it begins with dashes.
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

// Sets every field of Plan. A field added to Plan keeps its full-run value in a smoke run until it
// is set here too.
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

// Runs the command through the shell and keeps the first line of its standard output, cut at 255
// characters. The result is empty when the pipe cannot be opened or nothing is printed, and main
// reads an empty result as "not available". The command's exit status is not looked at.
std::string first_line_of(const std::string &command) {
    std::string line;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        if (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            line = buffer;
        }
        pclose(pipe);
    }
    // fgets keeps the newline. A carriage return before it goes too, so that neither breaks the
    // line into which the text is later put.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// Takes the first "model name" line, hence the first processor's. The value starts two characters
// past the colon, after the space. A file that does not open gives no lines and so ends in
// "unknown" as well.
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

// NaN marks a figure that has no floor or ratio. It becomes an empty string, which the row format
// pads to a blank column.
std::string number(double value, int decimals) {
    if (std::isnan(value)) {
        return "";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Units that are not named here, plain milliseconds among them, get two decimals. Small quantities
// get three, because their differences would vanish in rounding.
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

// Every line of the report fits an 80-column terminal: a longer text is
// broken at its spaces, its later lines indented.
const size_t REPORT_WIDTH = 80;

// Collects words into `line` and prints it when the next word would pass the width. Runs of spaces
// shrink to one, because empty words are dropped. A word longer than the width is not split and
// takes a line of its own. Lengths are counted in bytes. An empty text still prints one line,
// holding just the indent.
void print_wrapped(const std::string &text, size_t first_indent, size_t later_indent) {
    std::string line(first_indent, ' ');
    bool line_has_word = false;
    size_t start = 0;
    // The bound includes text.size() so that a text ending in a space or an empty one is still
    // handled. After the last word `start` is size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) {
            continue;
        }
        // Without the check for a word already on the line, an overlong word would first push out
        // a line of nothing but spaces.
        if (line_has_word && line.size() + 1 + word.size() > REPORT_WIDTH) {
            std::printf("%s\n", line.c_str());
            line.assign(later_indent, ' ');
            line_has_word = false;
        }
        if (line_has_word) {
            line += ' ';
        }
        line += word;
        line_has_word = true;
    }
    std::printf("%s\n", line.c_str());
}

// A row's figure text is its number, a space and what it measures.
int figure_number(const Row &row) {
    // atoi stops at the space after the digits. A text without a leading number gives 0 and would
    // sort before figure 1.
    return std::atoi(row.figure.c_str());
}

std::string figure_case(const Row &row) {
    const size_t space = row.figure.find(' ');
    return space == std::string::npos ? row.figure : row.figure.substr(space + 1);
}

// Every column is a string, so the heading and the rows share this format and missing numbers can
// be blank. With the word "verdict" at its end, a line takes 2+7+1+4+1+10+1+20+1+10+1+7+2+7 = 74
// columns. Widening a column has to stay within the 6 that are left.
const char ROW_FORMAT[] = "  %-7s %4s %10s %20s %10s %7s  %s\n";

// One table per figure, in the figures' order. A figure that measures
// several cases (figures 3 and 5) gives each case its heading, its unit
// and its target within the figure's table; the rows' notes follow it.
void print_figures(std::vector<Row> rows) {
    // The loop below finds a figure's rows as one unbroken run, so they must be sorted by figure
    // first. The stable sort keeps rows of the same figure in the order in which they were
    // measured. `rows` is a copy, so the caller's order does not change.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        return figure_number(a) < figure_number(b);
    });
    size_t first = 0;
    while (first < rows.size()) {
        const int figure = figure_number(rows[first]);
        size_t end = first;
        std::vector<std::string> cases;
        // Rows first to end - 1 belong to this figure. The first row always matches itself, so
        // `end` moves on by at least one and the outer loop finishes. `cases` keeps the order in
        // which each case first appears.
        while (end < rows.size() && figure_number(rows[end]) == figure) {
            if (std::find(cases.begin(), cases.end(), figure_case(rows[end])) == cases.end()) {
                cases.push_back(figure_case(rows[end]));
            }
            end++;
        }
        std::printf("\n");
        const bool one_case = cases.size() == 1;
        if (!one_case) {
            std::printf("Figure %d\n", figure);
        }
        for (const std::string &what : cases) {
            // The search cannot come back empty, because `cases` was filled from this same range.
            // The first row found lends its unit and target to the title for the whole case, so
            // rows of one case should agree on both.
            const Row *heading = nullptr;
            for (size_t i = first; i < end && heading == nullptr; i++) {
                if (figure_case(rows[i]) == what) {
                    heading = &rows[i];
                }
            }
            std::string title =
                one_case ? "Figure " + std::to_string(figure) + ": " + what : "  " + what;
            title += " (" + heading->unit;
            if (!heading->target.empty()) {
                title += "; target " + heading->target;
            }
            title += ")";
            print_wrapped(title, one_case ? 0 : 2, one_case ? 4 : 6);
            std::printf(ROW_FORMAT, "run", "n", "median", "min..max", "floor", "ratio", "verdict");
            for (size_t i = first; i < end; i++) {
                const Row &row = rows[i];
                if (figure_case(row) != what) {
                    continue;
                }
                const int decimals = decimals_for(row.unit);
                const std::string spread =
                    number(row.measured.min, decimals) + ".." + number(row.measured.max, decimals);
                std::printf(ROW_FORMAT, row.run.c_str(), std::to_string(row.measured.count).c_str(),
                            number(row.measured.median, decimals).c_str(), spread.c_str(),
                            number(row.floor, decimals).c_str(), number(row.ratio, 3).c_str(),
                            verdict_text(row.verdict));
            }
            // The notes come in a second pass so that they stand below the case's table and do not
            // break up its rows.
            for (size_t i = first; i < end; i++) {
                if (figure_case(rows[i]) == what && !rows[i].note.empty()) {
                    print_wrapped(rows[i].run + ": " + rows[i].note, 2, 6);
                }
            }
        }
        first = end;
    }
}

// Prints the two floors side by side, matched by index, with the labels taken from `pty`. Both
// must therefore have the same terms in the same order. The floor functions ensure this by letting
// the line speed change a term's length but not whether the term is there.
void print_floor(const char *title, const Floor &pty, const Floor &port) {
    print_wrapped(title, 0, 4);
    // The label's column leaves room for both numbers within the width.
    const int label_width = (int)REPORT_WIDTH - 2 - 2 * 10;
    // The width is 80 - 2 - 20 = 58 columns for the label, each number taking a space and nine
    // digits' room. A longer label is wrapped on lines of its own, and its numbers follow on a
    // line with an empty label, so the columns stay aligned.
    auto term = [&](const std::string &what, double pty_ms, double port_ms) {
        if ((int)what.size() > label_width) {
            print_wrapped(what, 2, 4);
            std::printf("  %-*s %9.3f %9.3f\n", label_width, "", pty_ms, port_ms);
        } else {
            std::printf("  %-*s %9.3f %9.3f\n", label_width, what.c_str(), pty_ms, port_ms);
        }
    };
    for (size_t i = 0; i < pty.terms.size(); i++) {
        term(pty.terms[i].what, pty.terms[i].ms, port.terms[i].ms);
    }
    term("total", pty.total_ms(), port.total_ms());
}

// The attribute makes the compiler check the arguments against the format. It stands on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string printed(const char *format, ...) {
    // A result longer than 511 characters is cut by vsnprintf, not written past the buffer.
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

void print_floors() {
    print_wrapped(printed("Floors in ms: on a pty (bytes not paced), and on a 115200-baud port "
                          "(%d bits a byte: %.4f ms)",
                          BITS_PER_BYTE, line_ms(1, STATION_BAUD)),
                  0, 4);
    // On the pty this is 1 ms for wait_key, 9 exchanges of 1 ms, 100 ms of drain and 1 ms before
    // the new test: 111 ms. On the port even the longest exchange, 6 bytes or 0.52 ms, is shorter
    // than the pause, so only the reset byte adds its 0.087 ms.
    print_floor("1 good tiltcheck cycle (key at the next-board prompt to the next one)",
                good_cycle_floor(PTY_BAUD), good_cycle_floor(STATION_BAUD));
    // Only the drain differs: 10 * 256 + 100 = 2660 ms in place of 100 ms, which brings the pty's
    // total to 2671 ms.
    print_floor("1 the same cycle as pyserial times it (python's own floor)",
                pyserial_cycle_floor(PTY_BAUD), pyserial_cycle_floor(STATION_BAUD));
    // Each of the 26 attempts costs a 1 ms pause and 10 * 5 + 100 = 150 ms of read, so the total
    // is 1 + 26 + 3900 = 3927 ms on both kinds of line.
    print_floor("2 silent adapter (key at the first prompt to the exit)",
                silent_adapter_floor(PTY_BAUD), silent_adapter_floor(STATION_BAUD));
    print_wrapped(printed("3 link_read rules: 1 byte with nothing coming ends %.0f ms after the "
                          "start; 4 bytes of which 2 come end %.0f ms after the second; all "
                          "wanted bytes end the read at once.",
                          NOTHING_COMING_RULE_MS, AFTER_LATEST_RULE_MS),
                  0, 4);
    // With the measured parts at 0 the pty's pass is the bare 1 ms pause. On the port the four
    // bytes add 0.347 ms, which bounds the rate at about 742 passes a second.
    print_floor("4 one traffic pass (the rate is 1000 / this; the pty's round trip and the "
                "device's turnaround are measured in the run, 0 here)",
                traffic_pass_floor(PTY_BAUD, 0, 0), traffic_pass_floor(STATION_BAUD, 0, 0));
    print_wrapped("5 waiting at a prompt: no CPU is needed to wait; the target is 1 % of one "
                  "core.",
                  0, 4);
    // The 19 unanswered zeros add 19 * (1 + 150) = 2869 ms to the good cycle, making 2980 ms on
    // the pty.
    print_floor("6 the good cycle on an adapter that wakes at the 20th zero in a row",
                real_adapter_cycle_floor(PTY_BAUD), real_adapter_cycle_floor(STATION_BAUD));
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    const Plan plan = options.smoke ? smoke_plan() : Plan();

    // The order of this list is the order in which stations take turns within a round and in which
    // their rows appear.
    std::vector<Station> stations;
    stations.push_back({Station::Kind::native, "linux", options.bin_dir, "", nullptr});
    if (!options.other_bin_dir.empty()) {
        stations.push_back({Station::Kind::native, "other", options.other_bin_dir, "", nullptr});
    }
    // Only the native builds are in the list yet. One of their programs missing ends the bench,
    // whereas Python and Wine below are optional and merely leave a note when they cannot run.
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
        // One command both tests for pyserial and fetches the versions for the report. A missing
        // interpreter and a missing module look alike here: with the error output thrown away, the
        // line is empty.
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

    // Owns the session, while the Wine station holds only a plain pointer to it. It must therefore
    // outlive the last run on that station.
    std::unique_ptr<WineSession> wine;
    std::string wine_version;
    const bool windows_built = executable(options.windows_bin_dir + "/tiltcheck.exe") &&
                               executable(options.windows_bin_dir + "/loopcheck-mcp2200.exe");
    if (options.wine && !windows_built) {
        notes.push_back("wine: skipped, no Windows build in " + options.windows_bin_dir +
                        " (make windows)");
    } else if (options.wine) {
        wine_version = first_line_of("wine --version 2>/dev/null");
        // This reason stands when no version came back, since the session is then not tried.
        // Otherwise start is given its address, and the note prints whatever it holds if there is
        // no session.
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
    // Runs one measurement and keeps its rows. They are added only after `run` has returned, so
    // one that throws leaves no partial rows, just a line in `failures`, and the bench goes on
    // with the next. That line later makes the exit status 1.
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
    // The fixed list sets the order of measuring, whatever order --figures named them in.
    for (int figure : {1, 2, 3, 4, 5, 6}) {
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
                    // Each pair of tester and station is measured on its own, so a failure costs
                    // only that pair's rows.
                    measure(what, [&] { return prompt_cost(station, tester, plan); });
                }
            }
            continue;
        }
        // The result is dereferenced without a check, which holds because 3 and 5 were dealt with
        // above and the table has an entry for each of 1, 2, 4 and 6. A new figure in the loop
        // needs an entry or a branch of its own.
        const StationFigure &chosen = *std::find_if(
            std::begin(station_figures), std::end(station_figures),
            [&](const StationFigure &candidate) { return candidate.number == figure; });
        // Both vectors run parallel to `stations`, by index.
        std::vector<Samples> gathered(stations.size());
        std::vector<bool> failed(stations.size(), false);
        // Asked before each run and again before the row is made, so a station that sat out or
        // failed gets no row.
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
                    // One failed round takes the station out of this figure for good: its later
                    // rounds are skipped and the samples of its earlier ones are not reported. The
                    // flag is made anew for each figure, so the station takes part again in the
                    // next.
                    failed[i] = true;
                }
            }
        }
        for (size_t i = 0; i < stations.size(); i++) {
            if (takes_part(i)) {
                // Making the row goes through `measure` as well, so an exception there is recorded
                // as a failure too.
                measure(std::string(chosen.what) + " (" + stations[i].name + ")",
                        [&] { return std::vector<Row>{chosen.row(stations[i], gathered[i])}; });
            }
        }
    }
    // Ends the Wine session once nothing more will run on it. The station's pointer dangles from
    // here on, so no measurement may be added below.
    wine.reset();

    struct utsname system = {};
    uname(&system);
    std::string header = printed("boardcheck bench%s: %ld cores, %s, %s %s, timer slack %d ns",
                                 options.smoke ? " (smoke run, one repetition each)" : "",
                                 sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), system.sysname,
                                 system.release, prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    print_wrapped(header, 0, 4);
    std::string versions;
    // The version is shown even when the session did not start; the note further down then says
    // why there are no Wine rows.
    if (!wine_version.empty() && options.wine) {
        versions = "wine: " + wine_version;
    }
    if (!python_version.empty()) {
        versions +=
            (versions.empty() ? "" : "; ") + std::string("python, pyserial: ") + python_version;
    }
    if (!versions.empty()) {
        print_wrapped(versions, 0, 4);
    }
    print_wrapped(printed("a 1 ms sleep lasts %.3f ms here at that slack, %.3f ms at 1 ns "
                          "(median of %d)",
                          sleep_as_started_ms, sleep_tight_ms, sleeps),
                  0, 4);
    print_figures(rows);
    for (const std::string &failure : failures) {
        print_wrapped("FAILED " + failure, 0, 4);
    }
    for (const std::string &note : notes) {
        print_wrapped(note, 0, 4);
    }
    std::printf("\n");
    print_floors();
    // Counts only rows with the verdict `missed`; rows without a target do not count against the
    // run.
    const long missed = std::count_if(rows.begin(), rows.end(), [](const Row &row) {
        return row.verdict == Row::Verdict::missed;
    });
    if (missed > 0) {
        std::printf("\n");
        print_wrapped(printed("%ld of %zu rows missed their target%s", missed, rows.size(),
                              options.report_only ? " (reported only: --report-only)" : ""),
                      0, 4);
    }
    // A failure outranks a missed target, and --report-only does not hide it: that option only
    // turns the status for missed targets into 0.
    if (!failures.empty()) {
        return 1;
    }
    return missed > 0 && !options.report_only ? MISSED_TARGET : 0;
}
