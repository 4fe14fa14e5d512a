// boardlog's course: its own command line, the checks that keep a bad
// station set-up from ever starting the tester, the run with its records,
// the tally, and the tester's ending as its own.
#include "boardlog.h"
#include "on_plug.h"
#include "record_writer.h"
#include "serial_prompt.h"
#include "text_case.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace boardlog;

const int BAD_USAGE = 2;
const char DEFAULT_LOG[] = "boardlog.csv";
// The manual page as each platform's package carries it.
#ifdef _WIN32
#define BOARDLOG_MANUAL "boardlog.txt"
#else
#define BOARDLOG_MANUAL "boardlog(1)"
#endif
const char USAGE[] = "usage: boardlog [-o FILE] [-l LOT] [-u OPERATOR] [--ask-serial] [--on-plug]\n"
                     "                [--] PROGRAM [ARGUMENT...]\n"
                     "       boardlog --help | --version\n"
                     "  runs a board tester and appends one line per board to FILE\n"
                     "  (default boardlog.csv); see " BOARDLOG_MANUAL "\n";

// Programs that run the program after them. In front of the tester they
// hide it: boardlog would read its command line as theirs and record
// nothing. What they do to a program they do as well to boardlog, which
// hands it on to the tester.
const char *const WRAPPERS[] = {"env",     "nice",   "ionice", "taskset", "chrt",
                                "numactl", "stdbuf", "nohup",  "setsid",  "timeout",
                                "time",    "sudo",   "doas"};

struct Options {
    std::string log_path = DEFAULT_LOG;
    std::string lot;
    std::string operator_name;
    bool ask_serial = false;
    bool on_plug = false;
    std::vector<std::string> tester; // the tester's command line
};

[[noreturn]] void refuse(const std::string &message) {
    std::fprintf(stderr, "boardlog: %s\n%s", message.c_str(), USAGE);
    std::exit(BAD_USAGE);
}

// A letter with an argument, or a word of its own that sets a flag.
struct OptionSpec {
    const char *needs; // what its argument is, for the refusal
    std::string Options::*value;
    const char *word;    // for a flag: the whole word
    bool Options::*flag; // for a flag: what it sets
    char letter;         // for an option with an argument
    bool may_be_empty;
};

const OptionSpec OPTION_SPECS[] = {
    {"the log file's name", &Options::log_path, nullptr, nullptr, 'o', false},
    {"the lot", &Options::lot, nullptr, nullptr, 'l', true},
    {"the operator's name", &Options::operator_name, nullptr, nullptr, 'u', true},
    {nullptr, nullptr, "--ask-serial", &Options::ask_serial, '\0', false},
    {nullptr, nullptr, "--on-plug", &Options::on_plug, '\0', false},
};

const OptionSpec *option_spec(const std::string &word) {
    for (const OptionSpec &option : OPTION_SPECS) {
        if (option.word != nullptr ? word == option.word
                                   : word.size() >= 2 && word[1] == option.letter) {
            return &option;
        }
    }
    refuse("unknown option " + word);
}

std::string option_name(const OptionSpec &option) {
    return option.word != nullptr ? option.word : std::string("-") + option.letter;
}

// The option's argument: the rest of its word, or the next word.
std::string option_value(const OptionSpec &option, int argc, char **argv, int &next) {
    const std::string word = argv[next];
    std::string value;
    if (word.size() > 2) {
        value = word.substr(2);
    } else if (next + 1 < argc) {
        value = argv[++next];
    } else {
        refuse(option_name(option) + " needs " + option.needs);
    }
    if (value.empty() && !option.may_be_empty) {
        refuse(option_name(option) + " needs " + option.needs);
    }
    return value;
}

void refuse_wrapper(const std::string &program) {
    for (const char *wrapper : WRAPPERS) {
        if (program == wrapper) {
            std::string why = program;
            why +=
                " in front of the tester hides it from boardlog, which would record nothing; put ";
            why += program;
            why += " in front of boardlog instead: ";
            why += program;
            why += " ... boardlog [-o FILE] ... PROGRAM ...";
            refuse(why);
        }
    }
}

// Plug to test needs a board that is a USB device of its own, at a port
// that the tester is given.
void refuse_plug_station(const TesterCall &call) {
    if (lower(call.program).compare(0, 9, "tiltcheck") == 0) {
        refuse("--on-plug is for loopback boards, each a USB device of its own: tiltcheck's "
               "adapter stays plugged in, and a board on its pins makes no USB event");
    }
    if (call.port.empty()) {
        refuse("--on-plug watches the tester's port, and the tester is given none");
    }
    if (own_serial_port(call.port)) {
        refuse("--on-plug: " + call.port +
               " is the machine's own serial port, where no board is ever plugged");
    }
}

Options read_command_line(int argc, char **argv) {
    Options options;
    std::vector<const OptionSpec *> given;
    int next = 1;
    for (; next < argc; next++) {
        const std::string word = argv[next];
        if (word == "--") {
            next++;
            break;
        }
        if (word == "-h" || word == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (word == "--version") {
            std::fputs("boardlog " BOARDCHECK_VERSION "\n", stdout);
            std::exit(0);
        }
        if (word.size() < 2 || word[0] != '-') {
            break;
        }
        const OptionSpec &option = *option_spec(word);
        if (std::find(given.begin(), given.end(), &option) != given.end()) {
            refuse(option_name(option) + " given twice");
        }
        if (option.flag != nullptr) {
            options.*(option.flag) = true;
        } else {
            options.*(option.value) = option_value(option, argc, argv, next);
        }
        given.push_back(&option);
    }
    for (; next < argc; next++) {
        options.tester.emplace_back(argv[next]);
    }
    if (options.tester.empty()) {
        refuse("no program to run");
    }
    refuse_wrapper(describe_tester(options.tester).program);
    if (options.on_plug) {
        refuse_plug_station(describe_tester(options.tester));
    }
    return options;
}

// boardlog's own words to the operator in the middle of the run.
void show_own_text(const std::string &text) {
    if (!text.empty()) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

std::string counted(int count, const char *thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

// "board 5", "boards 7, 8", "boards 3-6, 9": the boards given, in order,
// a run of three or more as its first and last.
std::string boards_named(const std::vector<int> &boards) {
    std::string text = boards.size() == 1 ? "board " : "boards ";
    for (size_t i = 0; i < boards.size();) {
        size_t last = i;
        while (last + 1 < boards.size() && boards[last + 1] == boards[last] + 1) {
            last++;
        }
        text += (i == 0 ? "" : ", ") + std::to_string(boards[i]);
        if (last >= i + 2) {
            text += "-" + std::to_string(boards[last]);
            i = last + 1;
        } else {
            i++;
        }
    }
    return text;
}

// Counts the boards and hands their records to the writer (record_writer.h),
// which the relay never waits for. The first record that does not reach the
// log is reported; later records are still tried (a record lands whole or
// not at all), and the tally names the boards that are not in the log.
class StationLog {
  public:
    StationLog(LogFile &file, std::string path, RunLabels run, TesterCall call)
        : path_(std::move(path)), run_(std::move(run)), call_(std::move(call)),
          writer_(file, reports(path_)) {}

    void record(const BoardRecord &board) {
        switch (station_log::outcome_of(board.passed, board.detail)) {
        case station_log::Outcome::pass:
            passed_++;
            break;
        case station_log::Outcome::fail:
            failed_++;
            break;
        case station_log::Outcome::error:
            station_errors_++;
            break;
        }
        writer_.put(board.board, csv_record(local_time_text(), run_, call_, board));
    }

    // One line, once the queued records are written or LOG_EXIT_WAIT_MS is
    // over: the boards judged, how they did, the cycles that the station
    // could not judge, and the boards whose records are not in the log.
    void tally() {
        const std::vector<int> unlogged = writer_.finish(LOG_EXIT_WAIT_MS);
        std::string line = "boardlog: " + counted(passed_ + failed_, "board") + " tested, " +
                           std::to_string(passed_) + " passed, " + std::to_string(failed_) +
                           " failed, " + counted(station_errors_, "station error");
        if (!unlogged.empty()) {
            line += " (" + std::to_string(unlogged.size()) + " not in " + path_ + ": " +
                    boards_named(unlogged) + ")";
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }

  private:
    static RecordWriter::Reports reports(const std::string &path) {
        RecordWriter::Reports reports;
        reports.first_failure = [path](const std::string &why) {
            std::fprintf(stderr,
                         "boardlog: cannot write to the log %s: %s; the test goes on, "
                         "its boards are counted\n",
                         path.c_str(), why.c_str());
        };
        reports.warning = [](const std::string &warning) {
            std::fprintf(stderr, "boardlog: %s\n", warning.c_str());
        };
        return reports;
    }

    std::string path_;
    RunLabels run_;
    TesterCall call_;
    RecordWriter writer_;
    int passed_ = 0;
    int failed_ = 0;
    int station_errors_ = 0;
};

// The headers of older boardlogs, and what their logs lack. A log is one
// table: its records all have the columns its header names.
struct OlderHeader {
    size_t columns;
    const char *without;
};
const OlderHeader OLDER_HEADERS[] = {
    {station_log::OLD_COLUMNS, "the identity, lot and operator columns"},
    {station_log::UNSCANNED_COLUMNS, "the board_serial column"},
};

std::string why_log_refused(const LogFile::Opening &opening) {
    if (opening.first_line.empty()) {
        return opening.why;
    }
    for (const OlderHeader &older : OLDER_HEADERS) {
        if (opening.first_line + "\r\n" == station_log::header_line(older.columns)) {
            return std::string("it is a log of an older boardlog, without ") + older.without +
                   "; start a new file (give -o another name, or move this one away)";
        }
    }
    return opening.why + " (its first line is \"" + station_log::encode_field(opening.first_line) +
           "\"); start a new file (give -o another name)";
}

} // namespace

int main(int argc, char **argv) {
    // A closed standard stream would hand its number to the log.
    fill_closed_standard_streams();
    const Options options = read_command_line(argc, argv);

    std::string why;
    const std::string path = locate_program(options.tester[0], why);
    if (path.empty()) {
        std::fprintf(stderr, "boardlog: cannot start %s: %s\n", options.tester[0].c_str(),
                     why.c_str());
        return BAD_USAGE;
    }
    LogFile file;
    LogFile::Opening opening;
    if (!file.open(options.log_path, station_log::header_line(), opening)) {
        std::fprintf(stderr, "boardlog: cannot open the log %s for appending: %s\n",
                     options.log_path.c_str(), why_log_refused(opening).c_str());
        return BAD_USAGE;
    }
    if (!opening.warning.empty()) {
        std::fprintf(stderr, "boardlog: %s\n", opening.warning.c_str());
    }

    const TesterCall call = describe_tester(options.tester);
    PortWatch watch;
    if (options.on_plug) {
        const std::string warning = socket_name_warning(call.port);
        if (!warning.empty()) {
            std::fprintf(stderr, "boardlog: warning: %s\n", warning.c_str());
        }
        if (!watch.start(call.port, why)) {
            file.discard();
            std::fprintf(stderr, "boardlog: --on-plug: %s\n", why.c_str());
            return BAD_USAGE;
        }
    }
    RunLabels run;
    run.host = host_name();
    run.lot = options.lot;
    run.operator_name = options.operator_name;
    StationLog log(file, options.log_path, run, call);
    VerdictReader verdicts(call, [&log](const BoardRecord &board) { log.record(board); });
    std::unique_ptr<PlugKeys> plug;
    KeyHook hook;
    // With both, the serial comes first: the plug's key waits for it.
    VerdictReader::Prompt asked_at = VerdictReader::Prompt::first;
    SerialPrompt serials(keys_are_typed(), [&](const std::string &serial) {
        verdicts.set_board_serial(serial);
        if (plug) {
            plug->prompt(asked_at);
        }
    });
    if (options.on_plug) {
        serials.leave_start_key();
    }
    verdicts.on_prompt([&](VerdictReader::Prompt prompt) {
        if (options.ask_serial && prompt != VerdictReader::Prompt::pause) {
            asked_at = prompt;
            serials.at_start_prompt();
        } else if (plug) {
            plug->prompt(prompt);
        }
    });
    if (options.ask_serial) {
        hook.on_keys = [&serials](const char *keys, size_t count) {
            std::string screen;
            std::string to_tester = serials.keys(keys, count, screen);
            show_own_text(screen);
            return to_tester;
        };
        hook.on_output_pause = [&serials] {
            std::string screen;
            serials.output_paused(screen);
            show_own_text(screen);
        };
    }
    if (options.on_plug) {
        plug = std::make_unique<PlugKeys>(watch);
        hook.fd = watch.wait().fd;
        hook.on_ready = [&plug] { plug->watch_woke(); };
        hook.on_typed = [&plug] { plug->operator_typed(); };
        hook.take_keys = [&plug] { return plug->take_keys(); };
        hook.look_again_ms = [&plug] { return plug->look_again_ms(); };
    }
    bool line_open = false; // the screen's last line has no line end yet
    const TesterEnd end = run_tester(
        path, options.tester,
        [&](const char *bytes, size_t count) {
            line_open = count > 0 ? bytes[count - 1] != '\n' : line_open;
            serials.output_came();
            verdicts.feed(bytes, count, Clock::now());
        },
        &hook);
    if (!end.started) {
        file.discard();
        std::fprintf(stderr, "boardlog: %s\n", end.why_not_started.c_str());
        if (end.by_signal) {
            end_as(end);
        }
        return BAD_USAGE;
    }
    verdicts.finish(Clock::now());
    // The tally on a line of its own, also after a tester cut short.
    if (line_open && standard_error_joins_output()) {
        std::fputs("\n", stderr);
    }
    log.tally();
    end_as(end);
}
