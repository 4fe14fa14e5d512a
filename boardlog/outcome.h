// Which of the three results a record has: the board passed, the board
// failed, or the station could not judge the board. Shared by boardlog,
// which writes the result column, and boardreport, which reads logs written
// before that column could say ERROR.
#ifndef BOARDLOG_OUTCOME_H
#define BOARDLOG_OUTCOME_H

#include <string>

namespace boardlog {

enum class Outcome { pass, fail, error };

// The word in the result column: "PASS", "FAIL" or "ERROR".
const char *outcome_word(Outcome outcome);

// A cycle's outcome from the tester's verdict and the record's detail word.
// A detail that says the station could not judge the board (the port did
// not open or was lost, the adapter refused a mode or stopped answering,
// the tester ended without a verdict) is an error whatever the verdict.
Outcome outcome_of(bool passed, const std::string &detail);

} // namespace boardlog

#endif
