/*
 * Reads logs in parts, several at once where there are threads, and reduces their records to one
 * Summary. scan_logs first identifies the logs and drops repeats, then plans the parts and makes a
 * Reduction for each thread. A PartReader cuts a part into lines and passes the records to its
 * Reduction, noting problems and time order in the part's Outcome. When the parts are done the
 * reductions are merged, and collect_log joins the outcomes of each log's parts in file order,
 * which turns line numbers counted per part into those of the file.
 */
#include "log_scan.h"

#include "log_input.h"
#include "log_reader.h"
#include "reduction.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#ifndef _WIN32
#include <thread>
#endif

namespace boardreport {

namespace {

using station_log::MAX_RECORD_BYTES;

struct Entry {
    std::string name;
    LogIdentity identity;
    std::vector<size_t> tasks;
    // What reading it found.
    bool unread = false, opened = false, refused = false, backwards = false;
    std::string reason; // why it could not be read
};

// A part of a log: the lines that start in [begin, end), or all of a stream.
struct Task {
    size_t entry = 0;
    uint64_t begin = 0, end = 0;
};

// Written by the one thread that took the part and read after the threads are joined, so it has no
// lock. first_ms and latest_ms mean something only when any is set.
struct Outcome {
    uint64_t lines = 0, malformed = 0;
    std::vector<Problem> problems; // lines counted from the part's start
    bool failed = false, opened = false;
    std::string reason;
    bool refused = false;
    bool any = false, backwards = false;
    int64_t first_ms = 0, latest_ms = 0;
};

const char NOT_A_LOG[] = "not a station log: the first line is not a boardlog header";

class PartReader {
  public:
    // A line carried over is at most MAX_RECORD_BYTES + 1 bytes, so the buffer has at least three
    // bytes free for each read; with none, read would take the empty request for the end of the
    // part.
    PartReader(const ScanOptions &scan, Reduction &reduction)
        : scan_(scan), reduction_(reduction),
          buffer_(std::max(scan.buffer_bytes, MAX_RECORD_BYTES + 4)) {}

    // Reads into the buffer behind the carry, which is the start of a line whose end has not come
    // yet, takes the whole lines out and moves what remains to the front.
    void read(const Entry &entry, const Task &task, Outcome &outcome) {
        LogInput input;
        if (!input.open(entry.name, entry.identity.stream, outcome.reason)) {
            outcome.failed = true;
            return;
        }
        outcome.opened = true;
        outcome_ = &outcome;
        from_start_ = task.begin == 0;
        const bool stream = entry.identity.stream;
        uint64_t offset = task.begin;
        size_t carry = 0;
        bool skipping = false; // inside a line longer than a record may be
        for (;;) {
            size_t want = buffer_.size() - carry;
            if (!stream) {
                // At the part's end want becomes 0, so got stays 0 and the loop ends there without
                // reading the next part's bytes.
                want = static_cast<size_t>(std::min<uint64_t>(want, task.end - offset));
            }
            long got = 0;
            if (want > 0) {
                got = input.read(buffer_.data() + carry, want, offset, scan_.stream_wait_ms,
                                 outcome.reason);
                if (got < 0) {
                    outcome.failed = true;
                    return;
                }
            }
            if (got == 0) {
                // The last line may lack a line end. An overlong one has carry 0 by now, so
                // skipping alone shows that it is still to be counted.
                if (carry > 0 || skipping) {
                    take_line(std::string_view(buffer_.data(), carry), skipping);
                }
                return;
            }
            offset += static_cast<uint64_t>(got);
            const size_t filled = carry + static_cast<size_t>(got);
            const size_t start = take_lines(filled, skipping);
            if (outcome.refused) {
                return;
            }
            carry = filled - start;
            // skipping is still set here only if no line end came in this read, so the bytes held
            // all belong to the overlong line.
            if (skipping || carry > MAX_RECORD_BYTES + 1) {
                // A record and a CR at most before a line end; the rest of
                // this line is passed over.
                skipping = true;
                carry = 0;
            } else if (start > 0 && carry > 0) {
                std::memmove(buffer_.data(), buffer_.data() + start, carry);
            }
        }
    }

  private:
    // The whole lines in the buffer's first `filled` bytes; where the rest
    // starts.
    size_t take_lines(size_t filled, bool &skipping) {
        const char *const data = buffer_.data();
        size_t start = 0;
        while (start < filled) {
            const auto *end =
                static_cast<const char *>(std::memchr(data + start, '\n', filled - start));
            if (end == nullptr) {
                break;
            }
            const auto stop = static_cast<size_t>(end - data);
            take_line(std::string_view(data + start, stop - start), skipping);
            // Only the first line to end in this buffer can be the overlong one; those after it
            // also start here.
            skipping = false;
            if (outcome_->refused) {
                break;
            }
            start = stop + 1;
        }
        return start;
    }

    // Each problem is counted, but only the first problems_kept are kept as text. The line is
    // counted within the part and the file name left empty; collect_log fills in both.
    void problem(const std::string &what) {
        Outcome &outcome = *outcome_;
        outcome.malformed++;
        if (outcome.problems.size() < scan_.problems_kept) {
            outcome.problems.push_back(Problem{"", static_cast<long>(outcome.lines), what});
        }
    }

    void take_line(std::string_view line, bool too_long) {
        Outcome &outcome = *outcome_;
        // Counted before any return, so that overlong, blank and malformed lines keep the numbers
        // of later lines right, in this part and in the next.
        outcome.lines++;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (from_start_ && outcome.lines == 1) {
            if (too_long || parser_.parse(line, record_, why_) != LineKind::header) {
                outcome.refused = true;
                outcome.problems.push_back(Problem{"", 1, NOT_A_LOG});
            }
            return;
        }
        if (too_long || line.size() > MAX_RECORD_BYTES) {
            problem("skipped: a record longer than " + std::to_string(MAX_RECORD_BYTES) + " bytes");
            return;
        }
        switch (parser_.parse(line, record_, why_)) {
        case LineKind::record:
            if (!outcome.any) {
                outcome.any = true;
                outcome.first_ms = outcome.latest_ms = record_.utc_ms;
            } else if (record_.utc_ms < outcome.latest_ms) {
                // latest_ms is not lowered: for times 5, 3, 4 it stays 5, and both 3 and 4 count
                // as backwards.
                outcome.backwards = true;
            } else {
                outcome.latest_ms = record_.utc_ms;
            }
            // The record's text points into buffer_, so add has to be called before the buffer's
            // bytes are moved or read over.
            reduction_.add(record_);
            return;
        case LineKind::header:
            return; // logs joined with cat
        case LineKind::blank:
        case LineKind::malformed:
            break;
        }
        problem("skipped: " + why_);
    }

    const ScanOptions &scan_;
    Reduction &reduction_;
    std::vector<char> buffer_;
    LineParser parser_;
    Record record_;
    std::string why_;
    Outcome *outcome_ = nullptr;
    bool from_start_ = true;
};

// Where a part that should start near `from` starts: after the next line end.
uint64_t next_line_start(LogInput &input, uint64_t from, uint64_t size, std::vector<char> &window,
                         std::string &reason, bool &failed) {
    // The window moves on until a line end turns up. Without one, or if the file ends early or
    // cannot be read, the result is size; failed tells an error from the rest.
    while (from < size) {
        const long got = input.read(window.data(), window.size(), from, 0, reason);
        if (got <= 0) {
            failed = got < 0;
            return size;
        }
        const auto *end =
            static_cast<const char *>(std::memchr(window.data(), '\n', static_cast<size_t>(got)));
        if (end != nullptr) {
            return from + static_cast<uint64_t>(end - window.data()) + 1;
        }
        from += static_cast<uint64_t>(got);
    }
    return size;
}

// Each name once: the ones that name no readable file and the repeats are
// said in the summary.
std::vector<Entry> identify_logs(const std::vector<std::string> &names, Summary &summary) {
    std::vector<Entry> entries;
    std::map<std::string, std::string> seen; // identity -> first name
    for (const std::string &name : names) {
        Entry entry;
        entry.name = name;
        entry.identity = identify_log(name);
        if (!entry.identity.ok) {
            summary.unread_files.push_back(
                Summary::Unread{name, entry.identity.reason, entry.identity.directory});
            continue;
        }
        // emplace leaves an existing entry alone and returns it, which gives the name that came
        // first. Reading the same file twice would count its records twice.
        const auto first = seen.emplace(entry.identity.same, name);
        if (!first.second) {
            summary.repeated_files.push_back(Summary::Repeat{name, first.first->second});
            continue;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The parts: a stream or a small file whole, a large one cut after line
// ends about part_bytes apart.
std::vector<Task> plan_parts(std::vector<Entry> &entries, const ScanOptions &scan) {
    std::vector<Task> tasks;
    std::vector<char> window(4096);
    for (size_t i = 0; i < entries.size(); i++) {
        Entry &entry = entries[i];
        const uint64_t size = entry.identity.size;
        if (entry.identity.stream || size <= scan.part_bytes) {
            entry.tasks.push_back(tasks.size());
            tasks.push_back(Task{i, 0, size});
            continue;
        }
        LogInput input;
        bool failed = !input.open(entry.name, false, entry.reason);
        uint64_t begin = 0;
        while (!failed && begin < size) {
            uint64_t end = size;
            if (size - begin > scan.part_bytes) {
                // The search starts at the last byte of the wanted length, so that a line end
                // right there makes the part exactly part_bytes long. With part_bytes 100 and the
                // first line end from offset 99 on at 119, the first part is [0, 120) and the next
                // begins at 120.
                end = next_line_start(input, begin + scan.part_bytes - 1, size, window,
                                      entry.reason, failed);
            }
            entry.tasks.push_back(tasks.size());
            tasks.push_back(Task{i, begin, end});
            begin = end;
        }
        if (failed) {
            entry.unread = true;
            entry.tasks.clear();
        }
    }
    return tasks;
}

// The threads take the parts in order as they come free; each reduces into
// its own Reduction, merged at the end into the first.
void read_parts(const std::vector<Entry> &entries, const std::vector<Task> &tasks,
                std::vector<Outcome> &outcomes, const ScanOptions &scan,
                std::vector<std::unique_ptr<Reduction>> &reductions) {
    std::atomic<size_t> next_task{0};
    auto work = [&](Reduction &reduction) {
        PartReader reader(scan, reduction);
        // The atomic counter gives each index to one thread, and a thread writes only the outcomes
        // whose indexes it drew, so neither needs a lock.
        for (size_t task = next_task++; task < tasks.size(); task = next_task++) {
            reader.read(entries[tasks[task].entry], tasks[task], outcomes[task]);
        }
    };
#ifdef _WIN32
    for (const auto &reduction : reductions) {
        work(*reduction);
    }
#else
    std::vector<std::thread> running;
    for (size_t i = 1; i < reductions.size(); i++) {
        // std::thread copies its arguments, so the reduction goes in std::ref. The copy of work
        // still refers to the same next_task.
        running.emplace_back(work, std::ref(*reductions[i]));
    }
    work(*reductions[0]);
    for (std::thread &thread : running) {
        thread.join();
    }
#endif
    // The other reductions may be touched from here on because no thread is running any more.
    std::vector<Reduction *> others;
    for (size_t i = 1; i < reductions.size(); i++) {
        others.push_back(reductions[i].get());
    }
    reductions[0]->merge(others, static_cast<unsigned>(reductions.size()));
}

// What the parts of one log found, in the log's order: its problems with
// the file's line numbers, and whether it was read, refused or out of order.
void collect_log(Entry &entry, std::vector<Outcome> &outcomes, const ScanOptions &scan,
                 Summary &summary, std::vector<Problem> &problems) {
    uint64_t line_base = 0;
    bool any = false;
    int64_t latest = 0;
    for (size_t task : entry.tasks) {
        Outcome &outcome = outcomes[task];
        for (Problem &problem : outcome.problems) {
            // Each part kept its own first problems_kept, so taking them in order up to the same
            // limit gives the log's first ones.
            if (problems.size() < scan.problems_kept) {
                problem.file = entry.name;
                problem.line += static_cast<long>(line_base);
                problems.push_back(std::move(problem));
            }
        }
        line_base += outcome.lines;
        summary.malformed += outcome.malformed;
        if (outcome.failed && !entry.unread) {
            entry.unread = true;
            entry.reason = outcome.reason;
            entry.opened = outcome.opened;
        }
        entry.refused = entry.refused || outcome.refused;
        if (outcome.any) {
            // Comparing the part's first time with latest is enough: if that one is not below
            // latest but a later one is, the later one is also earlier than the first, so the part
            // has marked itself backwards.
            entry.backwards =
                entry.backwards || outcome.backwards || (any && outcome.first_ms < latest);
            latest = any ? std::max(latest, outcome.latest_ms) : outcome.latest_ms;
            any = true;
        }
    }
}

} // namespace

Summary scan_logs(const std::vector<std::string> &names, const Options &options,
                  const ScanOptions &scan, const ProblemSink &on_problem) {
    Summary summary;
    std::vector<Entry> entries = identify_logs(names, summary);
    const std::vector<Task> tasks = plan_parts(entries, scan);
    std::vector<Outcome> outcomes(tasks.size());
    // No more threads than parts, but at least one, as reductions[0] is needed even when there is
    // nothing to read.
    const size_t threads = std::max<size_t>(1, std::min<size_t>(scan.threads, tasks.size()));
    std::vector<std::unique_ptr<Reduction>> reductions;
    for (size_t i = 0; i < threads; i++) {
        reductions.push_back(std::make_unique<Reduction>(options));
    }
    read_parts(entries, tasks, outcomes, scan, reductions);
    for (Entry &entry : entries) {
        std::vector<Problem> problems;
        collect_log(entry, outcomes, scan, summary, problems);
        for (const Problem &problem : problems) {
            if (on_problem) {
                on_problem(problem);
            }
        }
        if (entry.unread) {
            summary.unread_files.push_back(Summary::Unread{entry.name, entry.reason, entry.opened});
            continue;
        }
        summary.files.push_back(entry.name);
        if (entry.refused) {
            summary.refused_files.push_back(entry.name);
        }
        if (entry.backwards) {
            summary.out_of_order_files.push_back(entry.name);
        }
    }
    return reductions[0]->finish(std::move(summary));
}

} // namespace boardreport
