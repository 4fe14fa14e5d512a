// boardreport: the line's yield from boardlog's station logs.
//
//   boardreport [options] LOG.csv ...
//
// Reads the logs once, in time order across files (log_reader.h), reduces
// them to a Summary (summary.h) and renders it (render.h): the terminal
// summary on standard output, and with --html and --json the same as a
// page and as JSON. Problems in the logs go to standard error with their
// file and line. Exit status: 0; 1 when a log could not be read or was not
// a station log (the others are still summarised) or an output could not
// be written; 2 for a wrong command line.
#include "log_scan.h"
#include "log_time.h"
#include "render.h"
#include "report_output.h"
#include "summary.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#ifdef _WIN32
// cmd.exe hands a wildcard to the program as typed ("*.csv"): with this set
// the C runtime's start-up expands it in the arguments, as a POSIX shell
// would (a pattern that matches nothing stays as it is).
extern "C" {
int _dowildcard = -1; // NOLINT: the C runtime's own name
}
#endif

namespace {

using namespace boardreport;

const char USAGE[] =
    "usage: boardreport [options] LOG.csv ...\n"
    "  --by station|port|lot|operator\n"
    "                      a row per program and station (host), station and port,\n"
    "                      lot or operator\n"
    "  --from TIME         records from TIME on (2026-12-21, 2026-12-21T08:00, with an\n"
    "                      offset such as +01:00 an instant, without it the stations' clock)\n"
    "  --to TIME           records up to TIME, its whole day or minute included\n"
    "  --program NAME      one program only (tiltcheck, loopcheck-ft2232, ...)\n"
    "  --station HOST      one station only (the log's host column)\n"
    "  --lot LOT           one lot only\n"
    "  --operator NAME     one operator only\n"
    "  --gap MINUTES       a pause longer than this ends a session (default 10)\n"
    "  -j, --jobs N        read with N threads (default: the machine's cores)\n"
    "  --wait SECONDS      give up a stream (-, a FIFO) silent this long (default 10)\n"
    "  --html FILE         also write the report as one HTML page\n"
    "  --json FILE         also write the summary as JSON\n"
    "                      (FILE - is standard output, instead of the terminal summary)\n"
    "  -h, --help          this text\n"
    "  --version           the version of boardreport\n";

// Problems printed per log; the rest are only counted.
const long PROBLEMS_SHOWN = 20;

[[noreturn]] void usage_error(const std::string &why) {
    std::cerr << "boardreport: " << why << "\n" << USAGE;
    std::exit(2);
}

struct CommandLine {
    Options options;
    ScanOptions scan;
    std::string html, json;
    std::vector<std::string> logs;
};

GroupBy group_by_of(const std::string &value) {
    const GroupBy rows[] = {GroupBy::station, GroupBy::port, GroupBy::lot, GroupBy::operator_name};
    for (GroupBy row : rows) {
        if (value == group_by_word(row)) {
            return row;
        }
    }
    usage_error("--by takes station, port, lot or operator, not '" + value + "'");
}

long whole_number(const std::string &word, const std::string &value, long low, long high,
                  const char *what) {
    char *end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || number < low || number > high) {
        std::string why = word;
        why += " takes ";
        why += what;
        why += ", not '" + value + "'";
        usage_error(why);
    }
    return number;
}

// The options that say what is read and how; false for another word.
bool reading_option(CommandLine &line, const std::string &word, const std::string &value) {
    Filter &filter = line.options.filter;
    if (word == "--by") {
        line.options.by = group_by_of(value);
    } else if (word == "--from" || word == "--to") {
        const bool from = word == "--from";
        TimeBound bound;
        if (!parse_time_bound(value, bound)) {
            usage_error(word + " '" + value + "' is not a time such as 2026-12-21T08:00");
        }
        (from ? filter.from : filter.to) = bound;
        (from ? filter.from_text : filter.to_text) = value;
        (from ? filter.has_from : filter.has_to) = true;
    } else if (word == "--program") {
        filter.program = value;
    } else if (word == "--station") {
        filter.station = value;
    } else if (word == "--lot") {
        filter.lot = value;
    } else if (word == "--operator") {
        filter.operator_name = value;
    } else if (word == "-j" || word == "--jobs") {
        line.scan.threads = static_cast<unsigned>(
            whole_number(word, value, 1, 1024, "a whole number from 1 to 1024"));
    } else if (word == "--wait") {
        line.scan.stream_wait_ms =
            static_cast<int>(whole_number(word, value, 1, 86400, "whole seconds from 1")) * 1000;
    } else if (word == "--gap") {
        line.options.gap_seconds =
            whole_number(word, value, 1, 100000, "whole minutes from 1") * 60;
    } else {
        return false;
    }
    return true;
}

// An option's word and value: "--by port", "--by=port", "-j8".
std::string option_value(std::string &word, int argc, char **argv, int &index) {
    const size_t equals = word.find('=');
    std::string value;
    if (word.size() > 2 && word.compare(0, 2, "-j") == 0) {
        value = word.substr(2);
        word.resize(2);
    } else if (equals != std::string::npos) {
        value = word.substr(equals + 1);
        word.resize(equals);
    } else if ((word.compare(0, 2, "--") == 0 || word == "-j") && index + 1 < argc) {
        value = argv[++index];
    } else {
        usage_error(word.compare(0, 2, "--") == 0 ? word + " needs a value"
                                                  : "unknown option " + word);
    }
    return value;
}

// --html and --json; false for another option. An empty name is refused,
// not taken for "no output".
bool output_option(CommandLine &line, const std::string &word, const std::string &value) {
    if (word != "--html" && word != "--json") {
        return false;
    }
    if (value.empty()) {
        usage_error(word + " needs a file name (- for standard output)");
    }
    (word == "--html" ? line.html : line.json) = value;
    return true;
}

CommandLine read_command_line(int argc, char **argv) {
    CommandLine line;
    line.scan.threads = std::max(1U, std::thread::hardware_concurrency());
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        if (options_end || word.size() < 2 || word[0] != '-') {
            line.logs.push_back(word); // "-" alone is standard input
            continue;
        }
        if (word == "--") {
            options_end = true;
            continue;
        }
        if (word == "-h" || word == "--help") {
            std::cout << USAGE;
            std::exit(0);
        }
        if (word == "--version") {
            std::cout << "boardreport " BOARDCHECK_VERSION "\n";
            std::exit(0);
        }
        const std::string value = option_value(word, argc, argv, i);
        if (reading_option(line, word, value)) {
            continue;
        }
        if (!output_option(line, word, value)) {
            usage_error("unknown option " + word);
        }
    }
    if (line.logs.empty()) {
        usage_error("no log given");
    }
    if (line.html == "-" && line.json == "-") {
        usage_error("--html - and --json - cannot both be standard output");
    }
    return line;
}

// The report rendered whole, then written: a failure is said with the
// system's reason and nothing claims success after it.
bool write_output(const std::string &name, const Summary &summary,
                  void (*render)(const Summary &, std::ostream &)) {
    std::ostringstream text;
    render(summary, text);
    std::string why;
    if (!write_report(name, text.str(), why)) {
        std::cerr << "boardreport: cannot write "
                  << (name == "-" ? std::string("standard output") : visible_text(name)) << ": "
                  << why << "\n";
        return false;
    }
    return true;
}

// An output that would overwrite a log is a wrong command line, refused
// before anything is read or written.
void check_outputs(const CommandLine &line) {
    for (const std::string *name : {&line.html, &line.json}) {
        const std::string why = name->empty() ? "" : output_refusal(*name, line.logs);
        if (!why.empty()) {
            usage_error(why);
        }
    }
    if (!line.html.empty() && line.html != "-" && line.html == line.json) {
        usage_error("--html and --json name the same file");
    }
}

} // namespace

int main(int argc, char **argv) {
    std::ios::sync_with_stdio(false);
    const CommandLine line = read_command_line(argc, argv);
    check_outputs(line);
    int status = 0;
    std::map<std::string, long> problems_per_log;
    auto report_problem = [&](const Problem &problem) {
        const long shown = ++problems_per_log[problem.file];
        if (shown <= PROBLEMS_SHOWN) {
            std::cerr << "boardreport: " << problem.file << ":" << problem.line << ": "
                      << visible_text(problem.what) << "\n";
        } else if (shown == PROBLEMS_SHOWN + 1) {
            std::cerr << "boardreport: " << problem.file
                      << ": more problems, counted but not shown\n";
        }
    };
    const Summary summary = scan_logs(line.logs, line.options, line.scan, report_problem);
    for (const Summary::Unread &unread : summary.unread_files) {
        std::cerr << "boardreport: cannot " << (unread.opened ? "read " : "open ")
                  << visible_text(unread.file) << ": " << unread.reason << "\n";
        status = 1;
    }
    for (const Summary::Repeat &repeat : summary.repeated_files) {
        std::cerr << "boardreport: " << visible_text(repeat.file) << " is "
                  << visible_text(repeat.same_as) << " again: read once\n";
    }
    for (const DoubleScan &twice : summary.double_scans) {
        std::cerr << "boardreport: warning: serial " << visible_text(twice.serial)
                  << " scanned twice in a row at " << visible_text(twice.station) << " "
                  << visible_text(twice.port) << " (" << twice.at << ", "
                  << (twice.ms_apart + 500) / 1000
                  << " s after the cycle before): a double scan, not a retest; that cycle's "
                     "board is unknown\n";
    }
    if (!summary.refused_files.empty()) {
        status = 1;
    }
    if (summary.nothing_matched()) {
        std::cerr << "boardreport: no record matches the filters (" << summary.filtered_out
                  << " records read)\n";
    }
    if (!line.html.empty() && !write_output(line.html, summary, render_html)) {
        status = 1;
    }
    if (!line.json.empty() && !write_output(line.json, summary, render_json)) {
        status = 1;
    }
    if (line.html != "-" && line.json != "-" && !write_output("-", summary, render_text)) {
        status = 1;
    }
    return status;
}
