// What the log's rules (log_file.cpp) and the record writer
// (record_writer.cpp) need of the platform, and nothing more: raw calls on
// one open log file, and a thread with a lock and a wake-up. No rule of the
// log lives behind this interface; each binding (log_file_posix.cpp,
// log_file_win32.cpp) keeps its helpers static.
#ifndef BOARDLOG_LOG_FILE_BINDING_H
#define BOARDLOG_LOG_FILE_BINDING_H

#include <cstddef>
#include <memory>
#include <string>

namespace boardlog {

// ---- One open log file -------------------------------------------------

struct RawLog; // each binding's own

enum class RawOpened { created, existing, failed };
// Opens path for appending: every write goes to the end, whoever else
// appends. Creates the file only where none is (and says so); never waits
// (a FIFO without a reader fails). `why` is for the operator: "it is a
// folder", "the folder X does not exist", the system's reason.
RawLog *raw_open(const std::string &path, RawOpened &opened, std::string &why);
void raw_close(RawLog *log);
// A file on a disk: it can be locked, read back, cut back and synced.
bool raw_on_disk(const RawLog &log);

enum class RawLock { taken, held, unavailable };
// The log's lock, the one every boardlog takes on the file; without
// waiting. `held`: another program has it; `unavailable`: the file system
// has no such locks.
RawLock raw_try_lock(RawLog &log);
void raw_unlock(RawLog &log);

long long raw_size(const RawLog &log); // -1 when it cannot be told
// Up to count bytes from offset; the number read (0 on failure).
size_t raw_read_at(const RawLog &log, long long offset, char *bytes, size_t count);
// Writes all of bytes at the end. `put` gets what went in, also when it
// fails part way.
bool raw_append(RawLog &log, const char *bytes, size_t count, size_t &put, std::string &why);
// Cuts the file back to size.
void raw_cut_back(RawLog &log, long long size);
// Syncs what was written to the disk; true for a file that cannot be
// synced and need not be (a pipe, a device).
bool raw_sync(const RawLog &log, std::string &why);
// Whether path still leads to the open file (false once it was renamed or
// removed; always true where an open file cannot be).
bool raw_still_named(const RawLog &log, const std::string &path);
void raw_remove(const std::string &path);
void raw_pause_ms(int ms);

// ---- The writer's thread -----------------------------------------------

// A lock with a wake-up, shared by the relay's thread and the writer's.
class WriterSync {
  public:
    WriterSync();
    ~WriterSync();
    WriterSync(const WriterSync &) = delete;
    WriterSync &operator=(const WriterSync &) = delete;

    void lock();
    void unlock();
    void wake(); // every waiter
    // With the lock held: lets it go until wake() or timeout_ms (< 0: no
    // bound), and takes it again.
    void wait(int timeout_ms);

    struct Native;

  private:
    std::unique_ptr<Native> native_;
};

// Runs run(context) on a thread of its own that nobody waits for (a thread
// stuck in the kernel must not keep the process from ending). On POSIX it
// takes no signals: the relay's thread answers them. False, with why, when
// no thread can be had.
bool start_writer_thread(void (*run)(void *context), void *context, std::string &why);

} // namespace boardlog

#endif
