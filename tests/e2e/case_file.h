// End-to-end cases, read from readable case files (tests/e2e/cases/*.txt).
//
//   %% case NAME                 starts a case
//   program: tiltcheck|loopcheck (loopcheck cases run for both variants)
//   board: none | adapter OPTIONS | loopback OPTIONS   (simulator options)
//   args: WORDS                  {port} is the board's port name
//   keys: TOKENS                 a key (x, <esc>, <space>), <wait:MS>,
//                                <until:TEXT> (standard output holds TEXT),
//                                <until:N:TEXT> (the N-th time), <unplug>,
//                                <eof> (standard input ends)
//   status: N                    exit status as a shell sees it
//   wire: HEX...                 every byte the board received; XX*N repeats
//   wire-prefix: HEX...          the first bytes the board received
//   wire-min: N                  the board received at least N bytes
//   collapse-repeats: stderr     runs of one repeated line on standard
//                                error count as one (a loop's error texts)
//   skip-on: LAUNCHER REASON     not run under that launcher
//   %% stdout / %% stderr        the exact text follows, up to the next %%
//   %% snippet NAME              a named text, inserted by {include:NAME}
//
// Blank lines at the end of a text only separate sections; {empty} on the
// last line writes a real empty line there. In texts, {nolf} at the end of a
// line removes that line end; {port}, {prog}
// and the variant texts {title}, {connect}, {pass} are filled in per run.
#ifndef TESTS_E2E_CASE_FILE_H
#define TESTS_E2E_CASE_FILE_H

#include <map>
#include <string>
#include <vector>

namespace e2e {

struct Case {
    std::string name;
    std::string program;
    std::string board = "none";
    std::string args;
    std::string keys;
    int status = -1;
    bool check_wire = false;
    std::vector<unsigned char> wire;
    bool check_wire_prefix = false;
    std::vector<unsigned char> wire_prefix;
    long wire_min = 0;
    bool collapse_err = false;
    std::string expected_out;
    std::string expected_err;
    std::map<std::string, std::string> skip_on; // launcher -> reason
    std::string source;                         // file:line, for messages
};

// Reads every case of a file; throws std::runtime_error on a malformed one.
std::vector<Case> read_cases(const std::string &path);

// Splits a line of words at blanks; "..." quotes a word with blanks.
std::vector<std::string> split_words(const std::string &text);

// Replaces every {name} of `values` in text.
std::string fill_in(std::string text, const std::map<std::string, std::string> &values);

} // namespace e2e

#endif
