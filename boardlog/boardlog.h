// boardlog: the station log. Runs one board tester as its child and appends
// one CSV record per board it tests, while the operator sees and types
// exactly what they would without it.
//
//   boardlog [-o FILE] [-l LOT] [-u OPERATOR] [--on-plug] [--] PROGRAM [ARGUMENT...]
//
// With --on-plug a loopback station runs hands-free: boardlog types the
// operator's keys when a board is plugged in and pulled out (on_plug.h).
//
// What it keeps: the tester's texts, byte for byte and in the order written
// (its standard output and standard error both come out of boardlog's
// standard output); the keys, as typed, to the tester, and the end of a
// scripted input as the end of the tester's; the tester's exit status as
// its own (a tester killed by a signal makes boardlog die by the same
// signal). What it adds: the log FILE (default boardlog.csv), opened for
// appending before the tester starts and never truncated, and a tally on
// standard error at the end. What it never does: end or hold up a test run
// because of its log. Records go to the file on a thread of their own
// (record_writer.h), so that a log that blocks never holds the operator's
// screen, keys or signals. A record that cannot be written is reported
// (the first time) and counted, and never leaves a part of itself behind;
// the run goes on (the log's rules are in log_file.h). When the tester has
// ended, boardlog waits for the records still on their way at most
// LOG_EXIT_WAIT_MS (2 s), then ends whatever the log does; the tally names
// the boards whose records are not in the log:
//   boardlog: 9 boards tested, 9 passed, 0 failed, 0 station errors
//   (3 not in boards.csv: boards 7-9)
// (one line). On Linux, Ctrl-Z stops boardlog and the tester together and
// fg brings both back; on Windows it is a key like any other.
//
// Exit status 2, without starting the tester and without leaving a log it
// created: no program given, a program that cannot be found or started, no
// pseudo-terminal for it, a log that cannot be opened or has another header
// (with why), --on-plug for tiltcheck, for no port or for the machine's own
// serial port.
//
// The records. The testers print fixed verdict texts (station/tester_texts.h,
// which both build from); VerdictReader finds them in the tester's output,
// whichever stream they were on, never inside the port name or speed text
// the tester echoes, and makes one BoardRecord per test cycle, from the
// cycle's opening line (" Opening ...") to its verdict. A cycle that ends
// the program (the port does not open, the adapter refuses a mode, the
// tester is killed) is recorded with a fixed word. The result is PASS,
// FAIL or ERROR: station_log::outcome_of() tells a station fault from a
// failed board by the detail. Details (documented in boardlog(1)):
//   "0X1D", "0XFFFFFFFF", ...  tiltcheck's reply byte, as it printed it
//   "no reply"                 tiltcheck: nothing came back from the chip
//   "echo"                     loopcheck: the probe came back (PASS)
//   "74", "ffffffd4", ...      loopcheck's bad reply byte, as it printed it
//   "no binary mode"           the adapter did not enter binary bitbang mode
//   "no SPI mode"              the adapter did not enter SPI mode
//   "no port"                  the port did not open for the run's first board
//   "port lost"                the port did not open for a later board
//   "no verdict"               the tester ended in a cycle without a verdict
//
// The CSV file (RFC 4180, CRLF after every record on every platform):
//   time,host,program,port,board,result,detail,duration_ms,usb_id,usb_serial,
//   usb_manufacturer,usb_product,usb_path,lot,operator
// time is local time, ISO 8601 with its offset; board counts the cycles of
// the run from 1; duration_ms runs from the opening line to the verdict as
// boardlog read them; the usb_ fields are the port's identity; lot and
// operator are -l and -u as given. The columns and the field encoding are
// the station log's own (station_log.h).
//
// The parts: the records (here, the same everywhere), the relay between the
// operator and the tester (relay.h), the record path between the two
// threads (record_writer.h) and the log file (log_file.h); the relay and
// the log each with a binding per platform.
#ifndef BOARDLOG_BOARDLOG_H
#define BOARDLOG_BOARDLOG_H

#include "log_file.h"
#include "port_identity.h"
#include "relay.h"
#include "station_log.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boardlog {

using Clock = std::chrono::steady_clock;

// ---- Reading the tester's command line ------------------------------------

// Who is tested where, as the record names it.
struct TesterCall {
    std::string program; // the program's file name without folder and ".exe"
    std::string port;    // the port option's argument; "" when there is none
    std::string speed;   // the speed text the tester shows: -s's argument or its default
};

// Reads argv (argv[0] the program as typed) as the tester's getopt does:
// options up to the first word that is not one ("--" ends them too), an
// option's argument either the rest of its word or the next word. The port
// option is -p for tiltcheck*, -d for loopcheck*, and whichever of the two
// comes first for a program of any other name. The first port option
// counts: a tester given two ends before its first cycle. The option
// letters are the testers' own (station/tester_texts.h).
TesterCall describe_tester(const std::vector<std::string> &argv);

// ---- Records --------------------------------------------------------------

struct BoardRecord {
    int board = 0; // 1 for the run's first cycle
    bool passed = false;
    std::string detail;
    std::int64_t duration_ms = 0;
    PortIdentity identity;    // the USB device behind the port at the opening line
    std::string board_serial; // scanned or typed at the prompt before; "" when not asked
};

// Feeds on the tester's output as it comes and calls back once per cycle,
// when its verdict line is complete. Line ends may be LF or CR LF.
//
// The port name and the speed text are the operator's words, and the
// tester prints them inside its own texts (the parameters, each opening
// line, a refused speed); they may hold anything, line ends and the
// testers' own phrases included. The reader knows them from the call and
// takes each such text whole, as the tester prints it, so that nothing in
// the echoed words is read as a verdict or a cycle's end. At each opening
// it looks up the USB identity of the port (look_up is
// look_up_port_identity but for tests).
class VerdictReader {
  public:
    using IdentityLookup = std::function<PortIdentity(const std::string &port)>;

    VerdictReader(const TesterCall &call, std::function<void(const BoardRecord &)> on_record,
                  IdentityLookup look_up = look_up_port_identity);
    // The tester's prompts, each as its line is read, outside the echoed
    // words as the verdicts are.
    enum class Prompt { first, pause, next_board };
    void on_prompt(std::function<void(Prompt)> on_prompt) {
        on_prompt_ = std::move(on_prompt);
    }
    // `when` is the time the bytes were read.
    void feed(const char *bytes, size_t count, Clock::time_point when);
    // The output has ended: an unfinished last line is read, and a cycle
    // still without a verdict is recorded as FAIL "no verdict".
    void finish(Clock::time_point when);
    // The board serial of the next cycle to open.
    void set_board_serial(const std::string &serial) {
        next_serial_ = serial;
    }

  private:
    enum class Echo { parameters, opening, configure_error };
    struct EchoText {
        std::string text; // as the tester prints it, with LF line ends
        Echo kind;
    };

    void read_unread(bool at_end, Clock::time_point when);
    void read_echo(Echo kind, Clock::time_point when);
    void read_line(const std::string &line, Clock::time_point when);
    void close_cycle(bool passed, const std::string &detail, Clock::time_point when);

    std::function<void(const BoardRecord &)> on_record_;
    std::function<void(Prompt)> on_prompt_;
    IdentityLookup look_up_;
    std::string port_;
    std::vector<EchoText> echoes_;
    std::string unread_; // bytes that may be the start of an echo text
    std::string partial_line_;
    int cycles_ = 0;
    bool in_cycle_ = false;
    Clock::time_point opened_at_;
    PortIdentity identity_; // of this cycle's port, looked up at its opening
    std::string reply_;     // tiltcheck's reply byte of this cycle, or "no reply"
    std::string next_serial_;
    std::string serial_; // of this cycle, taken at its opening
};

// Who ran the station for what, the same in each record of a run.
struct RunLabels {
    std::string host;
    std::string lot;           // -l; "" when not given
    std::string operator_name; // -u; "" when not given
};

// The record as one CSV line with its CR LF.
std::string csv_record(const std::string &time, const RunLabels &run, const TesterCall &call,
                       const BoardRecord &record);

} // namespace boardlog

#endif
