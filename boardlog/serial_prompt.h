// The board's serial, asked for at each of the tester's start prompts
// (boardlog --ask-serial): a barcode scanner types the code and Enter, or
// the operator types it. Between the operator and the tester, fed the keys
// as the relay reads them; it does no I/O and knows no platform.
//
// While the tester waits at its first or next-board prompt, the keys are
// the serial's: shown (where the keys come from a terminal, whose echo is
// off while the tester runs) on boardlog's own prompt line, which boardlog
// writes to standard error, apart from the tester's texts. Backspace and
// DEL take back the last character. Enter (CR or LF) ends the line: a good
// line is handed to on_serial and the Enter goes on to the tester as its
// start key; an empty line, one longer than MAX_SERIAL_BYTES or one holding
// a control byte is refused, and asked for again. Esc goes on to the tester
// (which ends the run there); so does Ctrl-C, which the tester's terminal
// turns into its interrupt. Keys typed after the Enter go on to the tester
// as typed, less the LF of a CR LF.
//
//   at_start_prompt()           the tester's output has reached a start prompt
//   keys(bytes, count, screen)  -> what goes on to the tester now; screen
//                                  gets what the operator is to see
//   output_paused(screen)       the tester has gone quiet: the prompt line,
//                               if it is due (shown again after tester
//                               output that came while it was up)
//   output_came()               the tester wrote to the screen
//   asking()                    the keys are the serial's
#ifndef BOARDLOG_SERIAL_PROMPT_H
#define BOARDLOG_SERIAL_PROMPT_H

#include <cstddef>
#include <functional>
#include <string>

namespace boardlog {

// A serial longer than this is a scan gone wrong (two codes read as one,
// a key held down), not a board's label.
const size_t MAX_SERIAL_BYTES = 64;

extern const char SERIAL_PROMPT[];

class SerialPrompt {
  public:
    // echo: the keys come from a terminal, shown by boardlog and editable.
    SerialPrompt(bool echo, std::function<void(const std::string &)> on_serial);

    // The start key is another's to give (plug-to-test gives it once the
    // board is there): a good line's Enter goes nowhere.
    void leave_start_key() {
        gives_start_key_ = false;
    }
    void at_start_prompt();
    std::string keys(const char *bytes, size_t count, std::string &screen);
    void output_paused(std::string &screen);
    void output_came();
    bool asking() const {
        return asking_;
    }

  private:
    void show_prompt(std::string &screen);
    void take(const char *bytes, size_t count, size_t &next, std::string &to_tester,
              std::string &screen);
    void add(char byte, std::string &screen);
    void end_line(char enter, std::string &to_tester, std::string &screen);
    void erase(std::string &screen);

    bool echo_;
    bool gives_start_key_ = true;
    std::function<void(const std::string &)> on_serial_;
    bool asking_ = false;
    bool shown_ = false;      // the prompt line is the screen's last line
    bool after_cr_ = false;   // the line just ended with a CR: an LF may follow
    std::string line_;        // the serial so far
    bool overflowed_ = false; // more was typed than line_ keeps
};

} // namespace boardlog

#endif
