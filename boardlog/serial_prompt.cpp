/*
 * Sorts the operator's key bytes into those that build a board's serial and those that go on to
 * the tester, and hands back both the tester's bytes and the screen text for the caller to write.
 * at_start_prompt() opens a line, keys() then gives each byte to take(), and once end_line()
 * accepts a serial or Esc comes, asking_ is cleared and later bytes pass straight through. shown_
 * says whether the prompt line still stands on the screen: output_came() clears it, and the next
 * key or output_paused() draws the line again with the serial so far.
 */
#include "serial_prompt.h"

#include "station_log.h"

namespace boardlog {

namespace {

const char ESC = 0x1b;
const char CTRL_C = 0x03;
const char BACKSPACE = 0x08;
const char DEL = 0x7f;
// What a line may grow to on the screen before the rest of it is dropped:
// it is refused at its Enter in any case.
const size_t KEPT_BYTES = 16 * MAX_SERIAL_BYTES;

const char NOTHING_READ[] = "boardlog: no serial read; scan or type it again (Esc ends the run)\n";
const char TOO_LONG[] = "boardlog: that is longer than a serial (64 bytes at most); "
                        "scan or type it again\n";
const char CONTROL_BYTE[] = "boardlog: that holds a control byte, which no serial has; "
                            "scan or type it again\n";

// UTF-8 bytes after a character's first have 10 as their top bits: in C3 A9, A9 & C0 is 80, but C3
// & C0 is C0.
bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

// An arrow or function key: ESC [ or ESC O, parameters, one final byte.
// Returns the bytes it takes from `next` (its ESC), or 0 for a lone Esc.
size_t key_sequence_length(const char *bytes, size_t count, size_t next) {
    if (next + 1 >= count || (bytes[next + 1] != '[' && bytes[next + 1] != 'O')) {
        return 0;
    }
    size_t end = next + 2;
    while (end < count && bytes[end] >= 0x20 && bytes[end] <= 0x3f) {
        end++;
    }
    // ESC [ 3 ~ gives 4: end stops at the ~, which is counted too. Where the buffer ends before a
    // final byte, end stays at count, so the caller's index never runs past it.
    return (end < count ? end + 1 : end) - next;
}

} // namespace

const char SERIAL_PROMPT[] = "boardlog: board serial: ";

SerialPrompt::SerialPrompt(bool echo, std::function<void(const std::string &)> on_serial)
    : echo_(echo), on_serial_(std::move(on_serial)) {}

void SerialPrompt::at_start_prompt() {
    // The prompt is not drawn here but at the next pause or key, after the tester's own text.
    asking_ = true;
    shown_ = false;
    line_.clear();
    overflowed_ = false;
}

std::string SerialPrompt::keys(const char *bytes, size_t count, std::string &screen) {
    std::string to_tester;
    size_t next = 0;
    while (next < count) {
        const char byte = bytes[next];
        // Must come before the asking_ test: the LF of a CR LF would otherwise reach the tester as
        // a second key or, after a refusal, end an empty line and be refused again. The flag
        // outlives the call, so the LF may come in the next buffer.
        if (after_cr_ && byte == '\n') {
            after_cr_ = false;
            next++;
            continue;
        }
        after_cr_ = false;
        if (!asking_) {
            to_tester += byte;
            next++;
            continue;
        }
        take(bytes, count, next, to_tester, screen);
    }
    return to_tester;
}

void SerialPrompt::output_paused(std::string &screen) {
    if (asking_ && !shown_) {
        show_prompt(screen);
    }
}

void SerialPrompt::output_came() {
    shown_ = false;
}

void SerialPrompt::show_prompt(std::string &screen) {
    screen += SERIAL_PROMPT;
    if (echo_) {
        for (char byte : line_) {
            screen += station_log::is_escaped_byte(static_cast<unsigned char>(byte)) ? '?' : byte;
        }
    }
    shown_ = true;
}

// One key of the serial, from bytes[next]; moves `next` past it.
void SerialPrompt::take(const char *bytes, size_t count, size_t &next, std::string &to_tester,
                        std::string &screen) {
    // A key can come before any pause has drawn the prompt; its echo must land after it.
    if (!shown_) {
        show_prompt(screen);
    }
    const char byte = bytes[next];
    if (byte == ESC) {
        const size_t sequence = key_sequence_length(bytes, count, next);
        if (sequence > 0) {
            next += sequence; // no key of a serial
            return;
        }
        next++;
        to_tester += ESC;
        screen += "\n";
        asking_ = false;
        shown_ = false;
        return;
    }
    next++;
    if (byte == '\r' || byte == '\n') {
        end_line(byte, to_tester, screen);
    } else if (echo_ && byte == CTRL_C) {
        to_tester += byte; // the tester's terminal makes it the interrupt
    } else if (echo_ && (byte == BACKSPACE || byte == DEL)) {
        erase(screen);
    } else {
        add(byte, screen);
    }
}

void SerialPrompt::add(char byte, std::string &screen) {
    if (line_.size() >= KEPT_BYTES) {
        // Remembered until Enter, so that a cut line is refused and not taken for a whole one.
        overflowed_ = true;
        return;
    }
    line_ += byte;
    if (echo_) {
        screen += station_log::is_escaped_byte(static_cast<unsigned char>(byte)) ? '?' : byte;
    }
}

// The last character, all the bytes of it where it is UTF-8.
void SerialPrompt::erase(std::string &screen) {
    if (line_.empty() || overflowed_) {
        return;
    }
    // Leaves at least one byte for the pop below: C3 A9 loses A9 here and C3 there.
    while (line_.size() > 1 && is_continuation(line_.back())) {
        line_.pop_back();
    }
    line_.pop_back();
    screen += "\b \b";
}

void SerialPrompt::end_line(char enter, std::string &to_tester, std::string &screen) {
    after_cr_ = enter == '\r';
    screen += "\n";
    const char *refusal = nullptr;
    if (line_.empty() && !overflowed_) {
        refusal = NOTHING_READ;
    } else if (overflowed_ || line_.size() > MAX_SERIAL_BYTES) {
        // The limit counts bytes, not characters: 64 pass, 65 are refused.
        refusal = TOO_LONG;
    } else {
        for (char byte : line_) {
            if (station_log::is_escaped_byte(static_cast<unsigned char>(byte))) {
                refusal = CONTROL_BYTE;
            }
        }
    }
    // asking_ stays set, so the tester gets nothing and the next keys start a new line.
    if (refusal != nullptr) {
        screen += refusal;
        line_.clear();
        overflowed_ = false;
        show_prompt(screen);
        return;
    }
    // Called before keys() returns the Enter, so the serial is known before the tester can start
    // on the board.
    on_serial_(line_);
    line_.clear();
    if (gives_start_key_) {
        to_tester += enter;
    }
    asking_ = false;
    shown_ = false;
}

} // namespace boardlog
