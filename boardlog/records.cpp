// What boardlog reads from a tester: its port from its command line, and
// one record per board from its fixed texts.
#include "boardlog.h"
#include "text_case.h"

#include "../station/tester_texts.h"

namespace boardlog {

namespace {

bool starts_with(const std::string &text, const std::string &start) {
    return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// "/usr/bin/tiltcheck", "Z:\\bin\\tiltcheck.exe" -> "tiltcheck".
std::string program_label(const std::string &argv0) {
    size_t slash = argv0.find_last_of("/\\");
    std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    if (ends_with(lower(name), ".exe")) {
        name.resize(name.size() - 4);
    }
    return name;
}

// The option letters of the tester's getopt, without its leading '+'; the
// ones followed by a colon take an argument. A program of another name
// gets both testers' letters.
std::string option_string_for(const std::string &program) {
    std::string tilt = std::string(TILTCHECK_OPTION_STRING).substr(1);
    std::string loop = std::string(LOOPCHECK_OPTION_STRING).substr(1);
    const std::string name = lower(program);
    if (starts_with(name, "tiltcheck")) {
        return tilt;
    }
    if (starts_with(name, "loopcheck")) {
        return loop;
    }
    std::string both = tilt;
    for (size_t i = 0; i < loop.size(); i++) {
        bool takes_argument = i + 1 < loop.size() && loop[i + 1] == ':';
        if (loop[i] != ':' && both.find(loop[i]) == std::string::npos) {
            both += loop.substr(i, takes_argument ? 2 : 1);
        }
    }
    return both;
}

bool is_port_option(const std::string &program, char letter) {
    const std::string name = lower(program);
    if (starts_with(name, "tiltcheck")) {
        return letter == TILTCHECK_PORT_OPTION;
    }
    if (starts_with(name, "loopcheck")) {
        return letter == LOOPCHECK_PORT_OPTION;
    }
    return letter == TILTCHECK_PORT_OPTION || letter == LOOPCHECK_PORT_OPTION;
}

// The part of a text before its first line end, and the part after its
// last: how a text that spans lines is met on the line that matters.
std::string first_line_of(const std::string &text) {
    return text.substr(0, text.find('\n'));
}

std::string last_line_of(const std::string &text) {
    size_t line_end = text.rfind('\n');
    return line_end == std::string::npos ? text : text.substr(line_end + 1);
}

// The texts that end a cycle, as read from a line.
struct CycleTexts {
    std::string open_error = first_line_of(TESTER_OPEN_ERROR);
    std::string no_bitbang = last_line_of(TILTCHECK_NO_BITBANG);
    std::string no_spi = first_line_of(TILTCHECK_NO_SPI);
    std::string tilt_no_reply = first_line_of(TILTCHECK_NO_REPLY);
    std::string tilt_reply = TILTCHECK_REPLY;
    std::string tilt_pass = first_line_of(TILTCHECK_PASS_VERDICT);
    std::string tilt_fail = first_line_of(TILTCHECK_FAIL_VERDICT);
    std::string loop_passes[2] = {LOOPCHECK_MCP2200_PASS, LOOPCHECK_FT2232_PASS};
    std::string loop_bad_reply = LOOPCHECK_BAD_REPLY_START;
    std::string loop_bad_reply_end = first_line_of(LOOPCHECK_BAD_REPLY_END);
    std::string first_prompt = TESTER_FIRST_PROMPT;
    std::string pause_prompt = TESTER_PAUSE_PROMPT;
    std::string next_board_prompt = TESTER_NEXT_BOARD_PROMPT;
};

const CycleTexts &cycle_texts() {
    static const CycleTexts texts;
    return texts;
}

enum class Match { no, partly, whole };

// Whether stream from `at` starts with text, where each LF of text may
// stand as CR LF; `length` gets the bytes the text took in the stream.
// `partly`: the stream ends before the text could be told apart.
Match match_at(const std::string &stream, size_t start, const std::string &text, size_t &length) {
    size_t read = start;
    for (char expected : text) {
        if (expected == '\n' && read < stream.size() && stream[read] == '\r') {
            read++;
        }
        if (read >= stream.size()) {
            return Match::partly;
        }
        if (stream[read] != expected) {
            return Match::no;
        }
        read++;
    }
    length = read - start;
    return Match::whole;
}

enum class OptionWord { no_argument, argument, lacks_argument };

// One option word as getopt reads it: its first letter that takes an
// argument, with the argument (the rest of the word, or the next word,
// which word_index then moves on to). Unknown letters are skipped, as getopt
// reports them and goes on.
OptionWord read_option_word(const std::string &options, const std::vector<std::string> &argv,
                            size_t &word_index, char &letter, std::string &argument) {
    const std::string &word = argv[word_index];
    for (size_t j = 1; j < word.size(); j++) {
        size_t found = options.find(word[j]);
        if (word[j] == ':' || found == std::string::npos || found + 1 >= options.size() ||
            options[found + 1] != ':') {
            continue;
        }
        letter = word[j];
        if (j + 1 < word.size()) {
            argument = word.substr(j + 1);
        } else if (word_index + 1 < argv.size()) {
            argument = argv[++word_index];
        } else {
            return OptionWord::lacks_argument;
        }
        return OptionWord::argument;
    }
    return OptionWord::no_argument;
}

} // namespace

TesterCall describe_tester(const std::vector<std::string> &argv) {
    TesterCall call;
    call.speed = TESTER_DEFAULT_SPEED;
    if (argv.empty()) {
        return call;
    }
    call.program = program_label(argv[0]);
    const std::string options = option_string_for(call.program);
    bool port_seen = false;
    bool speed_seen = false;
    for (size_t i = 1; i < argv.size(); i++) {
        const std::string &word = argv[i];
        if (word == "--" || word.size() < 2 || word[0] != '-') {
            break;
        }
        char letter = 0;
        std::string argument;
        const OptionWord read = read_option_word(options, argv, i, letter, argument);
        if (read == OptionWord::lacks_argument) {
            break; // nothing follows
        }
        if (read == OptionWord::no_argument) {
            continue;
        }
        if (is_port_option(call.program, letter) && !port_seen) {
            call.port = argument;
            port_seen = true;
        } else if (letter == TESTER_SPEED_OPTION && !speed_seen) {
            call.speed = argument;
            speed_seen = true;
        }
    }
    return call;
}

VerdictReader::VerdictReader(const TesterCall &call,
                             std::function<void(const BoardRecord &)> on_record,
                             IdentityLookup look_up)
    : on_record_(std::move(on_record)), look_up_(std::move(look_up)), port_(call.port) {
    // Each echo text starts where its first blank is: a line end that led
    // it would hold back the line before it until more output came.
    const std::string parameters = TESTER_PARAMETERS_START;
    echoes_.push_back({parameters.substr(parameters.find_first_not_of('\n')) + call.port +
                           TESTER_PARAMETERS_MIDDLE + call.speed + TESTER_PARAMETERS_END,
                       Echo::parameters});
    const std::string opening_rest =
        call.port + TESTER_OPENING_AT + call.speed + TESTER_OPENING_END;
    const std::string name = lower(call.program);
    if (!starts_with(name, "loopcheck")) {
        echoes_.push_back({TILTCHECK_OPENING + opening_rest, Echo::opening});
    }
    if (!starts_with(name, "tiltcheck")) {
        echoes_.push_back({LOOPCHECK_OPENING + opening_rest, Echo::opening});
    }
    echoes_.push_back(
        {std::string(TESTER_CONFIGURE_ERROR_START) + call.speed + TESTER_CONFIGURE_ERROR_END,
         Echo::configure_error});
}

void VerdictReader::feed(const char *bytes, size_t count, Clock::time_point when) {
    unread_.append(bytes, count);
    read_unread(false, when);
}

void VerdictReader::finish(Clock::time_point when) {
    read_unread(true, when);
    if (!partial_line_.empty()) {
        read_line(partial_line_, when);
        partial_line_.clear();
    }
    if (in_cycle_) {
        close_cycle(false, "no verdict", when);
    }
}

// Takes the unread bytes line by line, and each echo text whole where it
// starts; stops before bytes that may still turn out to start one.
void VerdictReader::read_unread(bool at_end, Clock::time_point when) {
    size_t next = 0;
    while (next < unread_.size()) {
        bool undecided = false;
        bool echo_read = false;
        for (const EchoText &echo : echoes_) {
            size_t length = 0;
            Match match = match_at(unread_, next, echo.text, length);
            if (match == Match::whole) {
                if (!partial_line_.empty()) {
                    read_line(partial_line_, when);
                    partial_line_.clear();
                }
                read_echo(echo.kind, when);
                next += length;
                echo_read = true;
                break;
            }
            undecided = undecided || match == Match::partly;
        }
        if (echo_read) {
            continue;
        }
        if (undecided && !at_end) {
            break;
        }
        const char byte = unread_[next++];
        if (byte == '\n') {
            if (!partial_line_.empty() && partial_line_.back() == '\r') {
                partial_line_.pop_back();
            }
            read_line(partial_line_, when);
            partial_line_.clear();
        } else {
            partial_line_.push_back(byte);
        }
    }
    unread_.erase(0, next);
}

void VerdictReader::read_echo(Echo kind, Clock::time_point when) {
    if (kind != Echo::opening) {
        return;
    }
    if (in_cycle_) {
        close_cycle(false, "no verdict", when);
    }
    cycles_++;
    in_cycle_ = true;
    opened_at_ = when;
    identity_ = look_up_(port_);
    serial_ = next_serial_;
    next_serial_.clear();
    reply_.clear();
}

void VerdictReader::read_line(const std::string &line, Clock::time_point when) {
    const CycleTexts &texts = cycle_texts();
    // The port error text may share its line with an earlier write error.
    if (contains(line, texts.open_error)) {
        if (in_cycle_) {
            close_cycle(false, cycles_ == 1 ? "no port" : "port lost", when);
        }
        return;
    }
    if (on_prompt_) {
        if (contains(line, texts.first_prompt)) {
            on_prompt_(Prompt::first);
        } else if (contains(line, texts.pause_prompt)) {
            on_prompt_(Prompt::pause);
        } else if (contains(line, texts.next_board_prompt)) {
            on_prompt_(Prompt::next_board);
        }
    }
    if (!in_cycle_) {
        return;
    }
    // tiltcheck's write error has no line end: the reply may follow it.
    size_t reply_at = line.find(texts.tilt_reply);
    if (contains(line, texts.tilt_no_reply)) {
        reply_ = "no reply";
    } else if (reply_at != std::string::npos) {
        std::string value = line.substr(reply_at + texts.tilt_reply.size());
        reply_ = value.substr(0, value.find(' '));
    } else if (contains(line, texts.tilt_pass) || contains(line, texts.tilt_fail)) {
        close_cycle(contains(line, texts.tilt_pass), reply_, when);
    } else if (contains(line, texts.loop_passes[0]) || contains(line, texts.loop_passes[1])) {
        close_cycle(true, "echo", when);
    } else if (contains(line, texts.loop_bad_reply) && contains(line, texts.loop_bad_reply_end)) {
        size_t start = line.find(texts.loop_bad_reply) + texts.loop_bad_reply.size();
        close_cycle(false, line.substr(start, line.find(texts.loop_bad_reply_end, start) - start),
                    when);
    } else if (contains(line, texts.no_bitbang)) {
        close_cycle(false, "no binary mode", when);
    } else if (contains(line, texts.no_spi)) {
        close_cycle(false, "no SPI mode", when);
    }
}

void VerdictReader::close_cycle(bool passed, const std::string &detail, Clock::time_point when) {
    BoardRecord record;
    record.board = cycles_;
    record.passed = passed;
    record.detail = detail;
    record.identity = identity_;
    record.board_serial = serial_;
    record.duration_ms = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(when - opened_at_).count());
    in_cycle_ = false;
    on_record_(record);
}

std::string csv_record(const std::string &time, const RunLabels &run, const TesterCall &call,
                       const BoardRecord &record) {
    using namespace station_log;
    std::string fields[COLUMNS];
    fields[TIME] = time;
    fields[HOST] = run.host;
    fields[PROGRAM] = call.program;
    fields[PORT] = call.port;
    fields[BOARD] = std::to_string(record.board);
    fields[RESULT] = outcome_word(outcome_of(record.passed, record.detail));
    fields[DETAIL] = record.detail;
    fields[DURATION_MS] = std::to_string(record.duration_ms);
    fields[USB_ID] = record.identity.usb_id;
    fields[USB_SERIAL] = record.identity.serial;
    fields[USB_MANUFACTURER] = record.identity.manufacturer;
    fields[USB_PRODUCT] = record.identity.product;
    fields[USB_PATH] = record.identity.usb_path;
    fields[LOT] = run.lot;
    fields[OPERATOR] = run.operator_name;
    fields[BOARD_SERIAL] = record.board_serial;
    std::string line;
    for (size_t column = 0; column < COLUMNS; column++) {
        line += column == 0 ? "" : ",";
        line += encode_field(fields[column]);
    }
    return line + "\r\n";
}

} // namespace boardlog
