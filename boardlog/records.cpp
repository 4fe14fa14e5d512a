// What boardlog reads from a tester: its port from its command line, and
// one record per board from its fixed texts.
#include "boardlog.h"

#include <algorithm>
#include <cctype>

namespace boardlog {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    return text;
}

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

// The testers' option letters; the ones followed by a colon take an argument.
std::string option_string_for(const std::string &program) {
    std::string name = lower(program);
    if (starts_with(name, "tiltcheck")) {
        return "ms:p:";
    }
    if (starts_with(name, "loopcheck")) {
        return "ms:d:";
    }
    return "ms:d:p:";
}

// The tester's texts that matter here, in the words both programs print.
const char OPENING_START[] = " Opening ";
const char OPENING_END[] = "bps...";
const char TILT_NO_REPLY[] = " FAIL! Got No Reply";
const char TILT_REPLY[] = " Got reply:  ";
const char TILT_VERDICT[] = " Self test status with MMA7455L breakout board: ";
const char TILT_PASS[] = "**** PASS! *****";
const char LOOP_PASS[] = " Self test PASSED!!! ";
const char LOOP_BAD_REPLY[] = " Error: bad reply (";
const char LOOP_BAD_REPLY_END[] = "), failed self test";
const char NO_BITBANG[] = "Quarlin cannot switch to binary bitbang mode :(";
const char NO_SPI[] = "Quarlin cannot switch to SPI mode :(";
const char OPEN_ERROR[] = " Error opening serial port";

} // namespace

TesterCall describe_tester(const std::vector<std::string> &argv) {
    TesterCall call;
    if (argv.empty()) {
        return call;
    }
    call.program = program_label(argv[0]);
    const std::string options = option_string_for(call.program);
    bool port_seen = false;
    for (size_t i = 1; i < argv.size(); i++) {
        const std::string &word = argv[i];
        if (word == "--" || word.size() < 2 || word[0] != '-') {
            break;
        }
        for (size_t j = 1; j < word.size(); j++) {
            size_t letter = options.find(word[j]);
            if (word[j] == ':' || letter == std::string::npos) {
                continue; // getopt reports it and goes on with the next letter
            }
            if (letter + 1 >= options.size() || options[letter + 1] != ':') {
                continue;
            }
            std::string argument;
            if (j + 1 < word.size()) {
                argument = word.substr(j + 1);
            } else if (i + 1 < argv.size()) {
                argument = argv[++i];
            } else {
                return call; // the option lacks its argument: nothing follows
            }
            if ((word[j] == 'p' || word[j] == 'd') && !port_seen) {
                call.port = argument;
                port_seen = true;
            }
            break;
        }
    }
    return call;
}

VerdictReader::VerdictReader(std::function<void(const BoardRecord &)> on_record)
    : on_record_(std::move(on_record)) {}

void VerdictReader::feed(const char *bytes, size_t count, Clock::time_point when) {
    for (size_t i = 0; i < count; i++) {
        if (bytes[i] == '\n') {
            if (!partial_line_.empty() && partial_line_.back() == '\r') {
                partial_line_.pop_back();
            }
            read_line(partial_line_, when);
            partial_line_.clear();
        } else {
            partial_line_.push_back(bytes[i]);
        }
    }
}

void VerdictReader::finish(Clock::time_point when) {
    if (!partial_line_.empty()) {
        read_line(partial_line_, when);
        partial_line_.clear();
    }
    if (in_cycle_) {
        close_cycle(false, "no verdict", when);
    }
}

void VerdictReader::read_line(const std::string &line, Clock::time_point when) {
    // The port error text may share its line with an earlier write error.
    if (contains(line, OPEN_ERROR)) {
        if (in_cycle_) {
            close_cycle(false, cycles_ == 1 ? "no port" : "port lost", when);
        }
        return;
    }
    if (contains(line, OPENING_START) && ends_with(line, OPENING_END)) {
        if (in_cycle_) {
            close_cycle(false, "no verdict", when);
        }
        cycles_++;
        in_cycle_ = true;
        opened_at_ = when;
        reply_.clear();
        return;
    }
    if (!in_cycle_) {
        return;
    }
    if (contains(line, TILT_NO_REPLY)) {
        reply_ = "no reply";
    } else if (starts_with(line, TILT_REPLY)) {
        std::string value = line.substr(sizeof TILT_REPLY - 1);
        reply_ = value.substr(0, value.find(' '));
    } else if (contains(line, TILT_VERDICT)) {
        close_cycle(contains(line, TILT_PASS), reply_, when);
    } else if (starts_with(line, LOOP_PASS)) {
        close_cycle(true, "echo", when);
    } else if (contains(line, LOOP_BAD_REPLY) && contains(line, LOOP_BAD_REPLY_END)) {
        size_t start = line.find(LOOP_BAD_REPLY) + sizeof LOOP_BAD_REPLY - 1;
        close_cycle(false, line.substr(start, line.find(LOOP_BAD_REPLY_END, start) - start), when);
    } else if (contains(line, NO_BITBANG)) {
        close_cycle(false, "no binary mode", when);
    } else if (contains(line, NO_SPI)) {
        close_cycle(false, "no SPI mode", when);
    }
}

void VerdictReader::close_cycle(bool passed, const std::string &detail, Clock::time_point when) {
    BoardRecord record;
    record.board = cycles_;
    record.passed = passed;
    record.detail = detail;
    record.duration_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(when - opened_at_).count());
    in_cycle_ = false;
    on_record_(record);
}

const char CSV_HEADER[] = "time,host,program,port,board,result,detail,duration_ms,usb_id,"
                          "usb_serial,usb_manufacturer,usb_product,usb_path,lot,operator\r\n";
const char OLD_CSV_HEADER[] = "time,host,program,port,board,result,detail,duration_ms\r\n";

std::string csv_field(const std::string &text) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    // A spreadsheet takes a field that starts so for a formula.
    if (!text.empty() && std::string("=+-@").find(text[0]) != std::string::npos) {
        shown += '\'';
    }
    for (char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte < 0x20 || byte == 0x7f) {
            shown += std::string("\\x") + hex[byte >> 4] + hex[byte & 0xf];
        } else {
            shown += character;
        }
    }
    if (shown.find_first_of(",\"") == std::string::npos) {
        return shown;
    }
    std::string quoted = "\"";
    for (char character : shown) {
        quoted += character;
        if (character == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string csv_record(const std::string &time, const RunLabels &run, const TesterCall &call,
                       const BoardRecord &record) {
    const std::string fields[] = {
        time,
        run.host,
        call.program,
        call.port,
        std::to_string(record.board),
        outcome_word(outcome_of(record.passed, record.detail)),
        record.detail,
        std::to_string(record.duration_ms),
        record.identity.usb_id,
        record.identity.serial,
        record.identity.manufacturer,
        record.identity.product,
        record.identity.usb_path,
        run.lot,
        run.operator_name,
    };
    std::string line;
    const char *separator = "";
    for (const std::string &field : fields) {
        line += separator;
        line += csv_field(field);
        separator = ",";
    }
    return line + "\r\n";
}

} // namespace boardlog
