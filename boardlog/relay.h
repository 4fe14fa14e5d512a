// The relay: boardlog's part between the operator's console and the tester.
// It finds the program, runs it on the operator's console, passes every
// byte of its output on to standard output and every key to the tester, and
// ends boardlog as the tester ended. It knows nothing of logs or records:
// it hands each chunk of output to its caller, after the operator has it.
//
// Bindings: relay_posix.cpp (a pseudo-terminal, the operator's keys, job
// control and signals) and relay_win32.cpp (pipes and the console).
#ifndef BOARDLOG_RELAY_H
#define BOARDLOG_RELAY_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace boardlog {

// Where a standard stream (0, 1 or 2) is closed, /dev/null takes its place,
// so that no file boardlog opens later is taken for it.
void fill_closed_standard_streams();

// The path that running `name` starts, or "" with why.
std::string locate_program(const std::string &name, std::string &why);

// How the tester ended.
struct TesterEnd {
    bool started = false;
    std::string why_not_started; // what failed and why: "cannot start X: ...", ...
    // by_signal also when a terminating signal came before the tester ran.
    bool by_signal = false;
    int status = 0; // the exit status, or the signal
};

// boardlog's own say at the tester's prompts; every part may be left unset.
//
// Keys that the station gives the tester for the operator (plug-to-test):
// the relay waits on fd with everything else and calls on_ready when it is
// readable, tells on_typed of each batch of the operator's own keys that
// goes on to the tester, and after every wake passes on what take_keys()
// gives, as typed keys, once the tester reads keys one by one (its terminal
// out of line mode, so that nothing is echoed or held for a line end).
// look_again_ms(): when to wake for take_keys() without an event, -1 never.
//
// Keys that boardlog reads for itself (the board's serial): on_keys gets
// the operator's keys as read (less the Ctrl-Z that stops the run) and
// returns what goes on to the tester; on_output_pause is called once the
// tester's output has been quiet for OUTPUT_PAUSE_MS after a chunk.
struct KeyHook {
    int fd = -1;
    std::function<void()> on_ready;
    std::function<void()> on_typed;
    std::function<std::string()> take_keys;
    std::function<int()> look_again_ms;
    std::function<std::string(const char *, size_t)> on_keys;
    std::function<void()> on_output_pause;
};
const int OUTPUT_PAUSE_MS = 100;

// Runs the program at path with argv (argv[0] as typed) on the operator's
// console (see boardlog(1) for how on each platform) and hands every chunk
// of its output to on_output as it comes, after passing it on to standard
// output (every byte, however long the operator's screen takes, also where
// standard output is non-blocking; once a signal for boardlog has ended the
// tester, for a bounded time). on_output runs on the relay's own thread,
// between the screen and the next key: it must never wait (boardlog hands
// its records to a thread of their own). Returns when the tester has ended
// and its output is read; output from a process it left behind is read for
// a bounded time from its end. Signals that boardlog was started with
// ignored stay ignored, by boardlog and by the tester (POSIX). A
// terminating signal before the tester runs returns it not started,
// by_signal set.
TesterEnd run_tester(const std::string &path, const std::vector<std::string> &argv,
                     const std::function<void(const char *, size_t)> &on_output,
                     const KeyHook *hook = nullptr);

// The operator's keys come from a terminal (or console), rather than a
// pipe or a file.
bool keys_are_typed();

// Standard error shows where standard output does: both on the operator's
// terminal (or console), or both in one file or pipe.
bool standard_error_joins_output();

// Ends boardlog as the tester ended: its exit status, or its signal.
[[noreturn]] void end_as(const TesterEnd &end);

} // namespace boardlog

#endif
