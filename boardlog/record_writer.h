// The record path: boardlog's records on their way to the log, off the
// relay's thread, so that the operator's screen, keys and signals never
// wait for the log.
//
// The relay's thread only hands records over: put() takes the writer's lock
// for a moment and never waits for the file. A thread of the writer's own
// appends them (log_file.h): on a file on a disk all that are waiting in one
// write and one sync, so that a slow sync makes records wait together
// rather than the run; on a pipe or a device one at a time. A log that
// blocks (a FIFO nobody reads, a sync that hangs) holds up only that
// thread; its records wait, up to RECORD_QUEUE_CAPACITY of them, and a
// record that finds the queue full is not written.
//
// At the end, finish() waits for what is queued at most its bound
// (LOG_EXIT_WAIT_MS from boardlog) and names the boards whose records did
// not reach the file: turned away, failed, still queued, or still being
// written or synced then (such a record may yet reach the file, unsynced).
// The writer takes nothing more after that; a thread stuck in the kernel
// is left to the end of the process, never waited for again.
#ifndef BOARDLOG_RECORD_WRITER_H
#define BOARDLOG_RECORD_WRITER_H

#include "log_file.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boardlog {

const size_t RECORD_QUEUE_CAPACITY = 1000;
// How long boardlog waits for its queued records once the tester has ended.
const int LOG_EXIT_WAIT_MS = 2000;

class RecordWriter {
  public:
    // What the writer has to tell the operator; each may be called from
    // either thread, never with the writer's lock held.
    struct Reports {
        // The first record that does not reach the log, and why; once.
        std::function<void(const std::string &why)> first_failure;
        // The log's own warnings (its lock not taken), each once.
        std::function<void(const std::string &warning)> warning;
    };

    // Starts the writer's thread. file must stay open until the process
    // ends.
    RecordWriter(LogFile &file, Reports reports);
    ~RecordWriter();
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    // Hands board's record (a whole CSV line) to the writer; false when it
    // is turned away (the queue is full, no thread could be had, or after
    // finish()), and then it is among the ones finish() names.
    bool put(int board, std::string line);
    // Waits at most wait_ms for the queued records; the boards whose
    // records are not known to be in the log, in order.
    std::vector<int> finish(int wait_ms);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

} // namespace boardlog

#endif
