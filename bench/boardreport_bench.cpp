// boardreport_bench: how fast boardreport summarises a year of one station,
// and in how much memory: on one thread and on all cores, against DuckDB's
// SQL over the same file (on one thread and as many as boardreport, where
// its Node API is installed in DUCKDB_DIR), Python's csv module, and
// `wc -l` as the floor (reading the bytes once and doing nothing with
// them); and the same records as many small files (a file per station per
// day) against one file: the same report, in at most twice the memory and
// 1.5 times the time.
//
//   boardreport_bench [--smoke] [--records N] [--bin DIR] [--keep FILE] [--duckdb DIR]
//   boardreport_bench --write-log FILE [--records N]
//
// The log is generated here (a fixed seed, boardlog's new header, a station
// working two shifts a day, six days a week), never committed. --write-log
// only writes it (the README's sample report is made from one). --smoke
// runs a small log once and checks the figures boardreport prints; CTest
// runs that. Exit status 0 when every run worked, 1 when one misbehaved, 2
// on a usage error.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- The log ---------------------------------------------------------------

struct Generated {
    // Data rows written, header not counted; main adds 1 before comparing with the line count of
    // wc.
    long records = 0;
    // Counts each new loopback serial once. A retest does not raise it, nor do the tiltcheck rows,
    // which share one fixed serial.
    long boards_with_serials = 0;
};

// The fifteen columns must stay in the order of the arguments to fprintf in write_log. The line
// ends in CRLF like the records, and split_log copies it with its carriage return.
const char HEADER[] = "time,host,program,port,board,result,detail,duration_ms,usb_id,usb_serial,"
                      "usb_manufacturer,usb_product,usb_path,lot,operator\r\n";

struct Choice {
    const char *word;
    // Relative to the other weights in the list; they need not add up to 1.
    double weight;
};

// Draws a point between 0 and the sum of the weights and takes the weights off in order until
// nothing is left. With weights 6, 2.5 and 1.5 a draw of 7 leaves 1 after the first and -1.5 after
// the second, so the second word wins. The pointer returned is the one in the list, so the words
// must outlive the list, as string literals do.
const char *pick(std::mt19937_64 &random, const std::vector<Choice> &choices) {
    double total = 0;
    for (const Choice &choice : choices) {
        total += choice.weight;
    }
    double at = std::uniform_real_distribution<double>(0, total)(random);
    for (const Choice &choice : choices) {
        if ((at -= choice.weight) <= 0) {
            return choice.word;
        }
    }
    // Reached only if rounding leaves a tiny positive rest after the last weight. The list must
    // not be empty.
    return choices.back().word;
}

// Days since 1970-01-01 to a civil date.
void civil_from_days(long days, int &year, int &month, int &day) {
    // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of a counted year and
    // needs no special case. 20458 becomes 739926.
    days += 719468;
    // The Gregorian calendar repeats every 400 years, which are 146097 days. The division
    // truncates towards zero, so the shifted day must not be negative. 739926 gives era 5 and day
    // 9441 of it.
    const long era = days / 146097;
    const long day_of_era = days - era * 146097;
    // Takes the leap days out before dividing by 365: for day 9441 that is (9441 - 6) / 365, year
    // 25.
    const long year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    // Counted from 1 March, with 0 as the first day: 9441 - (9125 + 6) is 310.
    const long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months from March as 0. Five months in a row from March have 153 days, which this line and
    // the next use to find month and day without a table: 310 gives month 10 and day 310 - 306 + 1
    // = 5.
    const long mp = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the year that began in March, so they belong to the next civil
    // year: 25 + 2000 + 1 is 2026, which makes day 20458 the 5th of January 2026.
    year = static_cast<int>(year_of_era + era * 400 + (month <= 2));
}

// Mondays to Wednesdays FT2232 boards, Thursdays and Fridays MCP2200 boards,
// Saturdays accelerometer boards behind the station's one adapter; two
// shifts from 06:00 to 22:00 with a break in each; a failed loopback board
// goes back into the queue now and then and is tested again.
Generated write_log(const std::string &path, long records) {
    Generated made;
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::perror(path.c_str());
        std::exit(1);
    }
    // stdio uses this memory until fclose, so the vector has to live at least as long as the open
    // file.
    std::vector<char> buffer(1 << 20);
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    std::fputs(HEADER, file);
    // With the same seed and record count the same standard library writes the same log. The
    // distributions may differ between libraries, and adding or moving a draw changes every record
    // after it.
    std::mt19937_64 random(20261221);
    std::normal_distribution<double> jitter(0, 1);
    const long first_day = 20458; // 2026-01-05, a Monday
    // Oldest first, and kept across days: a board still queued in the evening can come back on a
    // later day.
    std::deque<std::string> failed_boards;
    // Runs through the whole log and is shared by the FT and MC prefixes, so no two new boards get
    // the same number.
    long serial_counter = 0;
    // The board number within a run. It starts again from 1 each day and after each break.
    long run_board = 0;
    // The record count ends the log, not a date; the last day is cut off wherever the count is
    // reached.
    for (long day = first_day; made.records < records; day++) {
        const int weekday = static_cast<int>((day - first_day) % 7); // 0 Monday
        if (weekday == 6) {
            continue;
        }
        const bool tilt = weekday == 5;
        const bool ft2232 = weekday < 3;
        const char *program = tilt     ? "tiltcheck"
                              : ft2232 ? "loopcheck-ft2232"
                                       : "loopcheck-mcp2200";
        const char *port = tilt     ? "/dev/ttyUSB0"
                           : ft2232 ? "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0"
                                    : "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0";
        const char *usb_id = tilt ? "0403:6001" : ft2232 ? "0403:6010" : "04d8:00df";
        const char *maker = tilt ? "Quarlin" : ft2232 ? "FTDI" : "Microchip Technology Inc.";
        const char *product = tilt     ? "Bus Adapter"
                              : ft2232 ? "Dual RS232-HS"
                                       : "MCP2200 USB Serial";
        int year, month, date;
        civil_from_days(day, year, month, date);
        char lot[32];
        // One lot a week, counted from the first day and not from New Year: days 0 to 6 give 01,
        // day 7 gives 02. The number runs from 1 to 100 and then starts over.
        std::snprintf(lot, sizeof lot, "WO-%04d-%02ld", year, (day - first_day) / 7 % 100 + 1);
        // Seconds since midnight, local to the station; the first board starts from 06:00.
        double second = 6 * 3600;
        run_board = 0;
        while (second < 22 * 3600 && made.records < records) {
            // Tested before a board starts, so a board begun just before 10:00 is still finished
            // and may be stamped a few seconds into the break.
            const bool on_break = (second >= 10 * 3600 && second < 10.5 * 3600) ||
                                  (second >= 18 * 3600 && second < 18.5 * 3600);
            if (on_break) {
                second = second < 12 * 3600 ? 10.5 * 3600 : 18.5 * 3600;
                run_board = 0;
            }
            std::string serial;
            bool retest = false;
            if (tilt) {
                serial = "QA7X31K";
            } else if (!failed_boards.empty() && random() % 10 == 0) {
                // The one-in-ten draw is made only while a failed board is waiting, because the
                // empty test comes first. The serial then appears in a further record, without
                // counting as a new board.
                serial = failed_boards.front();
                failed_boards.pop_front();
                retest = true;
            } else {
                char text[24];
                std::snprintf(text, sizeof text, "%s%08ld", ft2232 ? "FT" : "MC", ++serial_counter);
                serial = text;
                made.boards_with_serials++;
            }
            // One draw decides the result: PASS at the bottom of the range, ERROR at the top, FAIL
            // in between. A new loopback board passes below 0.95, fails up to 0.99 and errs above;
            // a retested one passes below 0.7 and fails from there to 0.99.
            const double roll = std::uniform_real_distribution<double>(0, 1)(random);
            const double pass_share = tilt ? 0.93 : retest ? 0.7 : 0.95;
            const double error_share = tilt ? 0.02 : 0.01;
            const char *result, *detail;
            double duration;
            if (roll < pass_share) {
                result = "PASS";
                detail = tilt ? "0X1D" : "echo";
                duration = (tilt ? 1350 : 2110) + 40 * jitter(random);
            } else if (roll < 1 - error_share) {
                result = "FAIL";
                detail = tilt ? pick(random, {{"0XFFFFFFFF", 6}, {"0X00", 2.5}, {"0X1C", 1.5}})
                              : pick(random, {{"74", 5}, {"0", 2.5}, {"ffffffd4", 1.5}, {"54", 1}});
                duration = (tilt ? 1370 : 2130) + 60 * jitter(random);
                // About six in ten failed loopback boards are queued, and a retest that fails can
                // be queued again. Tiltcheck failures stay out, since their serial names the
                // adapter and not the board.
                if (!tilt && random() % 10 < 6) {
                    failed_boards.push_back(serial);
                }
            } else {
                result = "ERROR";
                detail = tilt ? pick(random,
                                     {{"no reply", 5}, {"no binary mode", 3}, {"no SPI mode", 2}})
                              : pick(random, {{"port lost", 6}, {"no verdict", 4}});
                duration = 300 + 200 * jitter(random);
            }
            // The spread of an ERROR duration can take it below zero: a jitter of -2 gives 300 -
            // 400 = -100 ms, which becomes 1 ms.
            duration = std::max(1.0, duration);
            // The clock moves on by the test plus at least 2.4 s of handling; the absolute value
            // keeps the gap from shrinking below that. A test of 2110 ms advances it by 4.51 s or
            // more, so time stamps within a day do not run backwards.
            second += duration / 1000 + 2.4 + 1.5 * std::fabs(jitter(random));
            const long whole = static_cast<long>(second);
            // The fields go out without CSV quoting, so no value used above may hold a comma, a
            // quote or a line break.
            std::fprintf(
                file,
                "%04d-%02d-%02dT%02ld:%02ld:%02ld+01:00,station-1,%s,%s,%ld,%s,%s,%ld,%s,%s,"
                "%s,%s,1-3:1.0,%s,%s\r\n",
                year, month, date, whole / 3600 % 24, whole / 60 % 60, whole % 60, program, port,
                ++run_board, result, detail, static_cast<long>(duration), usb_id, serial.c_str(),
                maker, product, lot, second < 14 * 3600 ? "ann" : "bob");
            made.records++;
        }
    }
    // Closing writes out what is left in the buffer, so a full disk may show only here. A log cut
    // short would spoil every figure that follows.
    if (std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return made;
}

// ---- Running a program -------------------------------------------------------

struct Run {
    // Stays false when the fork fails; set only by a normal exit with status 0, so death by a
    // signal counts as a failure.
    bool ok = false;
    double seconds = 0;     // wall clock
    double cpu_seconds = 0; // user and system
    long peak_kib = 0;      // ru_maxrss: at least the bench's own size at the fork
    std::string output;
};

// Runs one program to its end with its standard output in output_path, then reads that file back
// whole. The first word must be a full path, since execv does not search PATH; programs found
// through PATH are started with /usr/bin/env. Standard error stays the bench's own.
Run run(const std::vector<std::string> &argv, const std::string &output_path) {
    Run result;
    // Text still buffered at the fork would be copied into the child, and its freopen would flush
    // it to the bench's output a second time.
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        return result;
    }
    if (pid == 0) {
        std::FILE *out = std::freopen(output_path.c_str(), "wb", stdout);
        if (!out) {
            // _exit skips the exit handlers and stdio buffers that the child inherited from the
            // bench.
            _exit(127);
        }
        std::vector<char *> args;
        for (const std::string &word : argv) {
            args.push_back(const_cast<char *>(word.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        // execv returns only when it fails; the status makes the parent see a failed run.
        _exit(127);
    }
    int raw = 0;
    struct rusage usage {};
    // A signal can interrupt the wait, which is then repeated. wait4 gives the usage of this one
    // child, where RUSAGE_CHILDREN would mix in the earlier runs.
    while (wait4(pid, &raw, 0, &usage) < 0 && errno == EINTR) {
    }
    // Read before the output is loaded, so that loading it is not timed. Starting the process is
    // included, for each program alike.
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.peak_kib = usage.ru_maxrss;
    result.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                         usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    result.ok = WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
    std::ifstream output(output_path, std::ios::binary);
    std::ostringstream text;
    text << output.rdbuf();
    result.output = text.str();
    return result;
}

// The fastest of `rounds` runs (the machine is shared: slower runs are
// other work), with the largest peak seen.
Run best_of(int rounds, const std::vector<std::string> &argv, const std::string &output_path) {
    Run best;
    for (int i = 0; i < rounds; i++) {
        Run next = run(argv, output_path);
        // One failed round ends the series and is returned in place of the good ones before it, so
        // the caller sees ok as false.
        if (!next.ok) {
            return next;
        }
        // Worked out before best may be replaced, then put back into it. Rounds of 2.1 s with 50
        // MiB and 1.9 s with 40 MiB give 1.9 s with 50 MiB; CPU time and output come from the
        // faster round.
        const long peak = std::max(best.peak_kib, next.peak_kib);
        if (i == 0 || next.seconds < best.seconds) {
            best = next;
        }
        best.peak_kib = peak;
    }
    return best;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

void print_row(const char *what, const Run &run, long records) {
    std::printf("  %-34s %7.2f s  %6.2f s CPU  %8.2f M records/s  peak %7.1f MiB\n", what,
                run.seconds, run.cpu_seconds, records / run.seconds / 1e6, run.peak_kib / 1024.0);
}

// The log's records cut into `files` files of about the same number of
// records, each with the header: a factory's folder of small logs.
std::vector<std::string> split_log(const std::string &log, const std::string &folder, long records,
                                   long files) {
    std::ifstream input(log, std::ios::binary);
    std::string line;
    std::getline(input, line); // the header
    const std::string header = line + "\n";
    std::vector<std::string> names;
    // Rounded up, so there are at most `files` files: 20000 records in 100 files are 200 each,
    // while 250 records would be 3 each in 84 files.
    const long per_file = (records + files - 1) / files;
    std::FILE *out = nullptr;
    // Starts as if a file were full, so the first record opens the first file and a log without
    // records opens none.
    long in_file = per_file;
    while (std::getline(input, line)) {
        if (in_file == per_file) {
            if (out) {
                std::fclose(out);
            }
            // The size before the push is the number of the file, so the names run from 0.csv.
            names.push_back(folder + "/" + std::to_string(names.size()) + ".csv");
            out = std::fopen(names.back().c_str(), "wb");
            if (!out) {
                std::perror(names.back().c_str());
                std::exit(1);
            }
            std::fputs(header.c_str(), out);
            in_file = 0;
        }
        std::fputs(line.c_str(), out);
        // getline took off the newline but left the carriage return, so this restores the CRLF
        // ending.
        std::fputc('\n', out);
        in_file++;
    }
    if (out) {
        std::fclose(out);
    }
    return names;
}

// The JSON less its list of logs, whose names differ.
std::string figures_of(const std::string &json) {
    // Cuts from the key to the first closing bracket with a comma after it. If either is not found
    // the text comes back unchanged.
    const size_t start = json.find("\"logs\": [");
    const size_t end = json.find("],", start);
    if (start == std::string::npos || end == std::string::npos) {
        return json;
    }
    return json.substr(0, start) + json.substr(end + 2);
}

} // namespace

// Writes the log first and times every program on that same file. Failures are gathered in ok and
// do not stop the bench, so the remaining rows are still printed and the temporary files removed
// before the status is returned.
int main(int argc, char **argv) {
    bool smoke = false;
    long records = 3000000;
    std::string bin_dir = BENCH_BIN_DIR;
    std::string keep, write_only, duckdb_dir;
    for (int i = 1; i < argc; i++) {
        const std::string word = argv[i];
        // An option that lacks its value matches no branch below and ends in the usage text.
        const bool has_value = i + 1 < argc;
        if (word == "--smoke") {
            smoke = true;
            // The options apply in order: a --records after --smoke replaces this count, one
            // before it is overwritten.
            records = 20000;
        } else if (word == "--records" && has_value) {
            // atol gives 0 for text that is no number, which the check after the loop turns away.
            records = std::atol(argv[++i]);
        } else if (word == "--bin" && has_value) {
            bin_dir = argv[++i];
        } else if (word == "--keep" && has_value) {
            keep = argv[++i];
        } else if (word == "--duckdb" && has_value) {
            duckdb_dir = argv[++i];
        } else if (word == "--write-log" && has_value) {
            write_only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: boardreport_bench [--smoke] [--records N] [--bin DIR] "
                                 "[--keep FILE] [--duckdb DIR] | --write-log FILE [--records N]\n");
            return 2;
        }
    }
    if (records < 1) {
        std::fprintf(stderr, "boardreport_bench: --records takes a count from 1\n");
        return 2;
    }
    if (!write_only.empty()) {
        const Generated made = write_log(write_only, records);
        std::printf("%s: %ld records\n", write_only.c_str(), made.records);
        return 0;
    }

    // A writable array, because mkdtemp puts the real name in place of the X's.
    char folder_template[] = "/tmp/boardreport-bench-XXXXXX";
    if (!mkdtemp(folder_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = folder_template;
    // A file named with --keep is overwritten by the new log and left in place at the end.
    const std::string log = keep.empty() ? folder + "/station.csv" : keep;
    const std::string out = folder + "/out";
    const auto started = std::chrono::steady_clock::now();
    const Generated made = write_log(log, records);
    // Opened at its end, so the position is the size in bytes.
    std::ifstream sized(log, std::ios::binary | std::ios::ate);
    const double megabytes = static_cast<double>(sized.tellg()) / (1 << 20);
    std::printf("boardreport on a generated log: %ld records, %.0f MiB, %ld boards with serial "
                "numbers (written in %.1f s)\n",
                made.records, megabytes, made.boards_with_serials,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

    const std::string program = bin_dir + "/boardreport";
    const int rounds = smoke ? 1 : 3;
    bool ok = true;
    const Run floor = best_of(rounds, {"/usr/bin/wc", "-l", log}, out);
    // wc counts the header as well: 20000 records are 20001 lines.
    ok = ok && floor.ok && contains(floor.output, std::to_string(made.records + 1));
    print_row("wc -l (the floor)", floor, made.records);
    const Run plain = best_of(rounds, {program, log}, out);
    ok = ok && plain.ok;
    print_row("boardreport", plain, made.records);
    // Each round writes both reports anew; the JSON of the last round and the printed summary are
    // checked at the end.
    const Run every = best_of(rounds,
                              {program, "--by", "port", "--html", folder + "/report.html", "--json",
                               folder + "/report.json", log},
                              out);
    ok = ok && every.ok;
    print_row("boardreport --by port --html --json", every, made.records);
    const Run filtered = best_of(rounds, {program, "--program", "tiltcheck", log}, out);
    ok = ok && filtered.ok;
    print_row("boardreport --program tiltcheck", filtered, made.records);
    struct rusage own {};
    // A child holds the bench's pages between fork and exec, so a small program's peak can be the
    // bench's size and not its own. The line below prints that size for comparison.
    getrusage(RUSAGE_SELF, &own);
    std::printf("  boardreport / wc -l: %.1f times the floor's time; a peak is at least the "
                "bench's own %.1f MiB\n",
                plain.seconds / floor.seconds, own.ru_maxrss / 1024.0);

    // Side by side, on the same file: one thread, then the machine's cores.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The core count may be reported as 0 when unknown; it has been raised to at least 1, so -j
    // gets a usable number.
    const std::string many_threads = std::to_string(cores);
    std::printf("\nSide by side, %ld records:\n", made.records);
    const Run one_thread = best_of(rounds, {program, "-j1", log}, out);
    ok = ok && one_thread.ok;
    print_row("boardreport -j1", one_thread, made.records);
    const Run all_threads = best_of(rounds, {program, "-j" + many_threads, log}, out);
    ok = ok && all_threads.ok;
    print_row(("boardreport -j" + many_threads).c_str(), all_threads, made.records);
    struct stat modules {};
    if (!duckdb_dir.empty() &&
        stat((duckdb_dir + "/node_modules/@duckdb/node-api").c_str(), &modules) == 0) {
        const std::string script = std::string(BENCH_SOURCE_DIR) + "/duckdb_figures.mjs";
        // On a machine with one core both entries are 1 and the row appears twice.
        for (const std::string &threads : {std::string("1"), many_threads}) {
            const Run duck = best_of(
                rounds,
                {"/usr/bin/env", "node", script, duckdb_dir + "/node_modules", log, threads}, out);
            print_row(("DuckDB, " + threads + (threads == "1" ? " thread" : " threads")).c_str(),
                      duck, made.records);
            ok = ok && duck.ok;
        }
    } else {
        std::printf("  DuckDB: skipped, its Node API is not installed in %s (make bench "
                    "installs it with npm)\n",
                    duckdb_dir.empty() ? "(no --duckdb)" : duckdb_dir.c_str());
    }
    const Run python = best_of(
        smoke ? 1 : 1,
        {"/usr/bin/env", "python3", std::string(BENCH_SOURCE_DIR) + "/python_csv.py", log}, out);
    print_row("Python csv module", python, made.records);
    print_row("wc -l (the floor)", floor, made.records);

    // Many small files against one: the same report, within the bounds.
    const long files = smoke ? 100 : 10000;
    const std::string parts = folder + "/parts";
    mkdir(parts.c_str(), 0755);
    const std::vector<std::string> names = split_log(log, parts, made.records, files);
    // Both runs use one thread and send the JSON to standard output, where run picks it up for the
    // comparison. They differ only in the logs they are given.
    std::vector<std::string> argv_one{program, "-j1", "--json", "-", log};
    std::vector<std::string> argv_many{program, "-j1", "--json", "-"};
    // Every name goes onto one command line, which the system limits in size. 10000 paths of about
    // 45 bytes make some 450 KB, so more files or longer paths need a look at that limit.
    argv_many.insert(argv_many.end(), names.begin(), names.end());
    const Run single = best_of(rounds, argv_one, out);
    const Run spread = best_of(rounds, argv_many, out);
    std::printf("\n%ld files of %ld records against one file, one thread:\n", files,
                made.records / files);
    print_row("boardreport, one file", single, made.records);
    print_row(("boardreport, " + std::to_string(files) + " files").c_str(), spread, made.records);
    // The list of logs is cut out first, as it must differ; everything else has to match byte for
    // byte.
    const bool same =
        single.ok && spread.ok && figures_of(single.output) == figures_of(spread.output);
    const double time_ratio = spread.seconds / single.seconds;
    const double memory_ratio =
        static_cast<double>(spread.peak_kib) / static_cast<double>(single.peak_kib);
    std::printf("  the same report: %s; time %.2f times (at most 1.5), memory %.2f times (at "
                "most 2)\n",
                same ? "yes" : "NO", time_ratio, memory_ratio);
    ok = ok && same;
    // A smoke run prints the ratios without judging them: one round on a small log is too short
    // for steady figures.
    if (!smoke && (time_ratio > 1.5 || memory_ratio > 2)) {
        std::printf("boardreport_bench: many files miss a bound\n");
        ok = false;
    }
    // rmdir removes only an empty folder, so the parts have to go first.
    for (const std::string &name : names) {
        std::remove(name.c_str());
    }
    rmdir(parts.c_str());

    // What the report said: every record read, none malformed.
    std::ifstream json_file(folder + "/report.json");
    std::ostringstream json;
    json << json_file.rdbuf();
    // The comma after each number is part of the search, so a count of 200001 cannot pass for
    // 20000.
    const bool figures_right =
        contains(json.str(), "\"records\": " + std::to_string(made.records) + ",") &&
        contains(json.str(), "\"malformed\": 0,") &&
        contains(every.output, "boardreport: 1 log, " + std::to_string(made.records) + " records");
    if (!figures_right) {
        std::printf("boardreport_bench: the report does not count the %ld records\n", made.records);
        ok = false;
    }
    if (keep.empty()) {
        std::remove(log.c_str());
    }
    for (const char *name : {"/out", "/report.html", "/report.json"}) {
        std::remove((folder + name).c_str());
    }
    rmdir(folder.c_str());
    if (!ok) {
        std::printf("boardreport_bench: a run failed\n");
        return 1;
    }
    return 0;
}
