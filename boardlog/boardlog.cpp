// boardlog's course: its own command line, the checks that keep a bad
// station set-up from ever starting the tester, the run with its records,
// the tally, and the tester's ending as its own.
#include "boardlog.h"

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
const char USAGE[] = "usage: boardlog [-o FILE] [--] PROGRAM [ARGUMENT...]\n"
                     "  runs a board tester and appends one line per board to FILE\n"
                     "  (default boardlog.csv); see " BOARDLOG_MANUAL "\n";

struct Options {
    std::string log_path = DEFAULT_LOG;
    std::vector<std::string> tester; // the tester's command line
};

[[noreturn]] void refuse(const std::string &message) {
    std::fprintf(stderr, "boardlog: %s\n%s", message.c_str(), USAGE);
    std::exit(BAD_USAGE);
}

Options read_command_line(int argc, char **argv) {
    Options options;
    bool log_given = false;
    int next = 1;
    for (; next < argc; next++) {
        std::string word = argv[next];
        if (word == "--") {
            next++;
            break;
        }
        if (word == "-h" || word == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (word.size() < 2 || word[0] != '-') {
            break;
        }
        if (word.compare(0, 2, "-o") != 0) {
            refuse("unknown option " + word);
        }
        if (log_given) {
            refuse("-o given twice");
        }
        if (word.size() > 2) {
            options.log_path = word.substr(2);
        } else if (next + 1 < argc) {
            options.log_path = argv[++next];
        } else {
            refuse("-o needs the log file's name");
        }
        if (options.log_path.empty()) {
            refuse("-o needs the log file's name");
        }
        log_given = true;
    }
    for (; next < argc; next++) {
        options.tester.emplace_back(argv[next]);
    }
    if (options.tester.empty()) {
        refuse("no program to run");
    }
    return options;
}

// Counts the boards and writes their records; the first write that fails
// is reported, and no record after it is tried, so that a half-written line
// can never be followed by more.
class StationLog {
  public:
    StationLog(LogFile &file, std::string path, TesterCall call)
        : file_(file), path_(std::move(path)), call_(std::move(call)), host_(host_name()) {}

    void start() {
        std::string why;
        if (!file_.write_header_if_empty(CSV_HEADER, why)) {
            give_up(why);
        }
    }

    void record(const BoardRecord &board) {
        tested_++;
        (board.passed ? passed_ : failed_)++;
        if (broken_) {
            unlogged_++;
            return;
        }
        std::string why;
        if (!file_.append(csv_record(local_time_text(), host_, call_, board), why)) {
            unlogged_++;
            give_up(why);
        }
    }

    void tally() const {
        std::fprintf(stderr, "boardlog: %d board%s tested, %d passed, %d failed", tested_,
                     tested_ == 1 ? "" : "s", passed_, failed_);
        if (unlogged_ > 0) {
            std::fprintf(stderr, " (%d not in %s)", unlogged_, path_.c_str());
        }
        std::fputs("\n", stderr);
    }

  private:
    void give_up(const std::string &why) {
        broken_ = true;
        std::fprintf(stderr,
                     "boardlog: cannot write to the log %s: %s; the test goes on, "
                     "its boards are counted but not logged\n",
                     path_.c_str(), why.c_str());
    }

    LogFile &file_;
    std::string path_;
    TesterCall call_;
    std::string host_;
    bool broken_ = false;
    int tested_ = 0;
    int passed_ = 0;
    int failed_ = 0;
    int unlogged_ = 0;
};

} // namespace

int main(int argc, char **argv) {
    const Options options = read_command_line(argc, argv);

    std::string why;
    const std::string path = locate_program(options.tester[0], why);
    if (path.empty()) {
        std::fprintf(stderr, "boardlog: cannot start %s: %s\n", options.tester[0].c_str(),
                     why.c_str());
        return BAD_USAGE;
    }
    LogFile file;
    if (!file.open(options.log_path, why)) {
        std::fprintf(stderr, "boardlog: cannot open the log %s for appending: %s\n",
                     options.log_path.c_str(), why.c_str());
        return BAD_USAGE;
    }

    StationLog log(file, options.log_path, describe_tester(options.tester));
    log.start();
    VerdictReader verdicts([&log](const BoardRecord &board) { log.record(board); });
    const TesterEnd end = run_tester(path, options.tester, [&](const char *bytes, size_t count) {
        verdicts.feed(bytes, count, Clock::now());
    });
    if (!end.started) {
        std::fprintf(stderr, "boardlog: cannot start %s: %s\n", options.tester[0].c_str(),
                     end.why_not_started.c_str());
        return BAD_USAGE;
    }
    verdicts.finish(Clock::now());
    log.tally();
    end_as(end);
}
