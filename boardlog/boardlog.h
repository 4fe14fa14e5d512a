// boardlog: the station log. Runs one board tester as its child and appends
// one CSV record per board it tests, while the operator sees and types
// exactly what they would without it.
//
//   boardlog [-o FILE] [--] PROGRAM [ARGUMENT...]
//
// What it keeps: the tester's texts, byte for byte and in the order written
// (its standard output and standard error both come out of boardlog's
// standard output); the keys, as typed, to the tester, and the end of a
// scripted input as the end of the tester's; the tester's exit status as
// its own (a tester killed by a signal makes boardlog die by the same
// signal). What it adds: the log FILE (default boardlog.csv), opened for
// appending before the tester starts and never truncated, and a tally on
// standard error at the end. What it never does: end or hold up a test run
// because of its log. A log that cannot be written any more is reported
// once and left alone from then on (a half-written line is never followed
// by more); the run goes on. On Linux, Ctrl-Z stops boardlog and the tester
// together and fg brings both back; on Windows it is a key like any other.
//
// Exit status 2, without starting the tester: no program given, a program
// that cannot be found or started, a log that cannot be opened (with why).
//
// The records. The testers print fixed verdict texts; VerdictReader finds
// them in the tester's output, whichever stream they were on, and makes one
// BoardRecord per test cycle, from the cycle's opening line (" Opening ...")
// to its verdict. A cycle that ends the program (the port does not open,
// the adapter refuses a mode, the tester is killed) is recorded as FAIL with
// a fixed word. Details (documented in boardlog(1)):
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
//   time,host,program,port,board,result,detail,duration_ms
// time is local time, ISO 8601 with its offset; board counts the cycles of
// the run from 1; result is PASS or FAIL; duration_ms runs from the opening
// line to the verdict as boardlog read them.
//
// The parts: the records (here, the same everywhere), the relay between the
// operator and the tester (relay.h) and the log file (log_file.h), each of
// the last two with a binding per platform.
#ifndef BOARDLOG_BOARDLOG_H
#define BOARDLOG_BOARDLOG_H

#include "log_file.h"
#include "outcome.h"
#include "port_identity.h"
#include "relay.h"

#include <chrono>
#include <cstddef>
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
};

// Reads argv (argv[0] the program as typed) as the tester's getopt does:
// options up to the first word that is not one ("--" ends them too), an
// option's argument either the rest of its word or the next word. The port
// option is -p for tiltcheck*, -d for loopcheck*, and whichever of the two
// comes first for a program of any other name. The first port option
// counts: a tester given two ends before its first cycle.
TesterCall describe_tester(const std::vector<std::string> &argv);

// ---- Records --------------------------------------------------------------

struct BoardRecord {
    int board = 0; // 1 for the run's first cycle
    bool passed = false;
    std::string detail;
    long duration_ms = 0;
    PortIdentity identity; // the USB device behind the port at the opening line
};

// Feeds on the tester's output as it comes and calls back once per cycle,
// when its verdict line is complete. Line ends may be LF or CR LF.
class VerdictReader {
  public:
    explicit VerdictReader(std::function<void(const BoardRecord &)> on_record);
    // `when` is the time the bytes were read.
    void feed(const char *bytes, size_t count, Clock::time_point when);
    // The output has ended: an unfinished last line is read, and a cycle
    // still without a verdict is recorded as FAIL "no verdict".
    void finish(Clock::time_point when);

  private:
    void read_line(const std::string &line, Clock::time_point when);
    void close_cycle(bool passed, const std::string &detail, Clock::time_point when);

    std::function<void(const BoardRecord &)> on_record_;
    std::string partial_line_;
    int cycles_ = 0;
    bool in_cycle_ = false;
    Clock::time_point opened_at_;
    std::string reply_; // tiltcheck's reply byte of this cycle, or "no reply"
};

// One CSV field: quoted when it holds a comma, a quote, CR or LF.
std::string csv_field(const std::string &text);
extern const char CSV_HEADER[]; // with its CR LF
// The record as one CSV line with its CR LF.
std::string csv_record(const std::string &time, const std::string &host, const TesterCall &call,
                       const BoardRecord &record);

} // namespace boardlog

#endif
