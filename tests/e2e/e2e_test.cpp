// The built programs, run as an operator runs them, against the simulated
// boards: every byte of standard output and standard error, the exit status
// and the bytes on the wire, case by case from the case files.
#include "boardsim.h"
#include "boardsim_cli.h"
#include "case_file.h"
#include "child_process.h"
#include "launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// texts seeds the map that fill_in uses for a run. Transcript adds port, prog and the getopt
// entries to a copy of it, so a key of one of those names here would be overwritten.
struct Variant {
    std::string deliverable;
    std::map<std::string, std::string> texts;
};

// The variant texts as the operator must see them.
const std::map<std::string, Variant> VARIANTS = {
    {"tiltcheck", {"tiltcheck", {}}},
    {"mcp2200",
     {"loopcheck-mcp2200",
      {{"title", "  MCP2200 USB-to-UART breakout board"},
       {"connect", "\n Connect TXD and RXD for the self-test "},
       {"pass", " Self test PASSED!!! RX (D1) and TX (D2) LEDs should be ON"}}}},
    {"ft2232",
     {"loopcheck-ft2232",
      {{"title", "  FT2232 USB-to-UART breakout board"},
       {"connect", "\n Connect ADBUS1 and ADBUS0 for the self-test "},
       {"pass", " Self test PASSED!!! RX, TX and POWER LEDs should be ON"}}}},
};

// Holds its own copy of the case, because the vector that read_cases returns lives only as long as
// the loop in all_runs. variant must be a key of VARIANTS, or the at() in Transcript throws.
struct Run {
    e2e::Case c;
    std::string variant;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Run.
void PrintTo(const Run &run, std::ostream *os) {
    *os << run.variant << ": " << run.c.name << " (" << run.c.source << ")";
}

// Called while GoogleTest registers the tests, before the first one runs, so an exception from
// read_cases is not confined to a single test.
std::vector<Run> all_runs() {
    std::vector<Run> runs;
    std::vector<std::string> files = {"tiltcheck.txt", "loopcheck.txt"};
#ifdef E2E_WITH_WINE
    // The Windows port naming has cases of its own.
    files.push_back("windows.txt");
#endif
    for (const std::string &file : files) {
        for (const e2e::Case &c : e2e::read_cases(std::string(E2E_CASE_DIR) + "/" + file)) {
            if (c.program == "loopcheck") {
                runs.push_back({c, "mcp2200"});
                runs.push_back({c, "ft2232"});
            } else {
                runs.push_back({c, "tiltcheck"});
            }
        }
    }
    return runs;
}

std::string test_name(const testing::TestParamInfo<Run> &info) {
    std::string name = info.param.variant + "_" + info.param.c.name;
    // GoogleTest takes only letters, digits and underscores here, and each name must be unique: a
    // case "no-echo" becomes mcp2200_no_echo, so two cases may not differ in punctuation alone.
    for (char &ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

// Returns null when the case has no board, so callers test the pointer before they use it.
std::unique_ptr<boardsim::Board> start_board(const std::string &board_line) {
    std::vector<std::string> words = e2e::split_words(board_line);
    if (words.empty() || words[0] == "none") {
        return nullptr;
    }
    boardsim::CliParse parse = boardsim::parse_cli(words);
    if (parse.outcome != boardsim::CliParse::Outcome::run) {
        throw std::runtime_error("bad board line '" + board_line + "': " + parse.error);
    }
    if (parse.options.kind == boardsim::BoardKind::adapter) {
        return boardsim::Board::adapter(parse.options.adapter);
    }
    return boardsim::Board::loopback(parse.options.loopback);
}

// Gives bytes as text so that a failed comparison is readable: 0A and FF become "0A FF ". The
// width holds for one output only and is set again for each byte; without the cast the byte would
// print as a character.
std::string hex(const std::vector<unsigned char> &bytes) {
    std::ostringstream text;
    for (unsigned char b : bytes) {
        text << std::hex << std::uppercase << std::setw(2) << std::setfill('0')
             << static_cast<int>(b) << ' ';
    }
    return text.str();
}

// Splits the keys line into tokens: single characters and <...> words.
std::vector<std::string> key_tokens(const std::string &keys) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < keys.size(); i++) {
        // Blanks only separate tokens, which is why a space key is written <space>. Inside <...>
        // they are kept.
        if (keys[i] == ' ') {
            continue;
        }
        if (keys[i] == '<') {
            // The first '>' ends the token, so an <until:...> text cannot contain one.
            size_t end = keys.find('>', i);
            tokens.push_back(keys.substr(i, end - i + 1));
            i = end;
        } else {
            tokens.push_back(std::string(1, keys[i]));
        }
    }
    return tokens;
}

// Waits until the board has received `expected` bytes (or 2 s have passed),
// then until 20 ms pass without a further byte.
void settle(const boardsim::Board &board, size_t expected) {
    // The deadline bounds only the wait for the expected count. The quiet spell after it catches
    // surplus bytes, which a comparison made as soon as the count was reached would miss.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (board.received_bytes().size() < expected &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    size_t seen;
    do {
        seen = board.received_bytes().size();
        std::this_thread::sleep_for(20ms);
    } while (board.received_bytes().size() != seen);
}

// Turns every run of one repeated line into a single copy of it.
std::string collapse_repeated_lines(const std::string &text) {
    std::string result, previous;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The line end belongs to the line, so a last line without one differs from the same text
        // with one. Only neighbours collapse: lines a, a, b, a become a, b, a.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string current = text.substr(start, end - start);
        if (current != previous) {
            result += current;
        }
        previous = current;
        start = end;
    }
    return result;
}

class EndToEnd : public testing::TestWithParam<Run> {};

// The launcher is declared before the board and the program, so it is destroyed last, after the
// program and the board that use its port.
TEST_P(EndToEnd, Transcript) {
    const e2e::Case &c = GetParam().c;
    const Variant &variant = VARIANTS.at(GetParam().variant);
    auto launcher = e2e::make_launcher();
    // Decided before the board and the program start, so a skipped case launches nothing.
    auto skip = c.skip_on.find(launcher->name());
    if (skip != c.skip_on.end()) {
        GTEST_SKIP() << skip->second;
    }
    SCOPED_TRACE(c.source);

    auto board = start_board(c.board);
    std::map<std::string, std::string> values = variant.texts;
    // Must come before the program starts, since port_name may have to create the port and not
    // just name it.
    values["port"] = board ? launcher->port_name(board->held_port_path()) : "";
    values["prog"] = launcher->program_name(variant.deliverable);
    // The option letters whose getopt messages a case can insert, as in {getopt-invalid:d}. A case
    // that needs another letter needs it added here.
    for (char option : std::string("dmpsxz")) {
        values[std::string("getopt-invalid:") + option] =
            launcher->invalid_option_text(variant.deliverable, option);
        values[std::string("getopt-missing:") + option] =
            launcher->missing_argument_text(variant.deliverable, option);
    }

    // Values are filled in before the split, so one that contains blanks must stand in quotes in
    // the case file.
    std::vector<std::string> args = e2e::split_words(e2e::fill_in(c.args, values));
    testsupport::ChildProcess program(launcher->command(variant.deliverable, args),
                                      launcher->environment());
    // Applies afresh to each <until:...> and to the final wait, not to the run as a whole.
    const auto limit = std::chrono::milliseconds(20000 + launcher->slack_ms());
    for (const std::string &token : key_tokens(c.keys)) {
        if (token == "<esc>") {
            program.write_keys("\x1b");
        } else if (token == "<space>") {
            program.write_keys(" ");
        } else if (token == "<eof>") {
            program.close_stdin();
        } else if (token == "<unplug>") {
            ASSERT_TRUE(board) << "no board to pull out";
            board->unplug();
        } else if (token.rfind("<wait:", 0) == 0) {
            // stoi stops at the closing '>', so "250>" gives 250.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(token.substr(6))));
        } else if (token.rfind("<until:", 0) == 0) {
            // Drops the 7 characters of "<until:" and the final '>': "<until:2:Ready>" leaves
            // "2:Ready".
            std::string text = token.substr(7, token.size() - 8);
            int occurrence = 1;
            size_t colon = text.find(':');
            // A count is taken only if everything before the first colon is digits. "2:Ready"
            // waits for the second Ready, while "Angle: 5" stays whole. A text that itself starts
            // so, such as "12:30", is written "1:12:30".
            if (colon != std::string::npos && colon > 0 &&
                text.find_first_not_of("0123456789") == colon) {
                occurrence = std::stoi(text.substr(0, colon));
                text = text.substr(colon + 1);
            }
            ASSERT_TRUE(program.wait_for_output(text, limit, occurrence))
                << "never saw '" << text << "' (" << occurrence << ")\nstdout so far:\n"
                << program.out() << "\nstderr so far:\n"
                << program.err();
        } else {
            program.write_keys(token);
        }
    }
    testsupport::ExitStatus status = program.finish(limit);
    ASSERT_FALSE(status.timed_out) << "still running; stdout:\n" << program.out();
    ASSERT_TRUE(status.exited) << "ended by signal " << status.signal;

    EXPECT_EQ(launcher->normalise(program.out()), e2e::fill_in(c.expected_out, values));
    std::string err = launcher->normalise(program.err());
    if (c.collapse_err) {
        // Only the actual output is collapsed, so the case file must give a repeated line once.
        err = collapse_repeated_lines(err);
    }
    EXPECT_EQ(err, e2e::fill_in(c.expected_err, values));
    EXPECT_EQ(status.code, c.status);
    if (c.check_wire) {
        ASSERT_TRUE(board) << "a wire check needs a board";
        // The program may end before the simulator's thread has read its
        // last bytes from the pty: give it a moment, then a quiet spell.
        settle(*board, c.wire.size());
        EXPECT_EQ(hex(board->received_bytes()), hex(c.wire));
    }
    if (c.check_wire_prefix) {
        ASSERT_TRUE(board) << "a wire check needs a board";
        settle(*board, c.wire_prefix.size());
        std::vector<unsigned char> received = board->received_bytes();
        // The smaller size keeps a short reception short; growing it would pad with zeros, which
        // could pass for expected 00 bytes.
        received.resize(std::min(received.size(), c.wire_prefix.size()));
        EXPECT_EQ(hex(received), hex(c.wire_prefix));
    }
    if (c.wire_min > 0) {
        ASSERT_TRUE(board) << "a wire check needs a board";
        settle(*board, static_cast<size_t>(c.wire_min));
        EXPECT_GE(static_cast<long>(board->received_bytes().size()), c.wire_min);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, testing::ValuesIn(all_runs()), test_name);

} // namespace
