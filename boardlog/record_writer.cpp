// The record path (the contract is in record_writer.h): a bounded queue
// between the relay's thread and the writer's.
#include "record_writer.h"

#include "log_file_binding.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

namespace boardlog {

// Everything below is the writer's lock's, but for the file, which only the
// writer's thread touches once it runs.
struct RecordWriter::State {
    State(LogFile &log, Reports what_to_tell) : file(log), reports(std::move(what_to_tell)) {}

    LogFile &file;
    Reports reports;
    WriterSync sync;
    struct Queued {
        int board;
        std::string line;
    };
    std::deque<Queued> queue;
    std::vector<int> in_flight; // being appended
    std::vector<int> unwritten; // turned away, or failed
    bool started = false;
    std::string no_thread; // why the thread could not be started
    bool failure_told = false;
    bool closing = false; // finish() is done: the writer takes no more
    bool thread_done = false;
};

namespace {

using State = RecordWriter::State;

// Whether this failure is the first to tell; takes and lets go of the lock.
bool first_failure(State &state) {
    state.sync.lock();
    const bool first = !state.failure_told;
    state.failure_told = true;
    state.sync.unlock();
    return first;
}

void write_records(void *context) {
    auto *held = static_cast<std::shared_ptr<State> *>(context);
    const std::shared_ptr<State> state = *held;
    delete held;
    state->sync.lock();
    for (;;) {
        while (state->queue.empty() && !state->closing) {
            state->sync.wait(-1);
        }
        if (state->closing) {
            break;
        }
        const size_t take = state->file.on_disk() ? state->queue.size() : 1;
        std::string lines;
        for (size_t i = 0; i < take; i++) {
            const State::Queued &next = state->queue.front();
            state->in_flight.push_back(next.board);
            lines += next.line;
            state->queue.pop_front();
        }
        state->sync.unlock();
        std::string why;
        std::string warning;
        const bool written = state->file.append(lines, why, warning);
        if (!warning.empty()) {
            state->reports.warning(warning);
        }
        // Told before the records count as done, so that it comes before
        // the tally.
        if (!written && first_failure(*state)) {
            state->reports.first_failure(why);
        }
        state->sync.lock();
        if (!written) {
            state->unwritten.insert(state->unwritten.end(), state->in_flight.begin(),
                                    state->in_flight.end());
        }
        state->in_flight.clear();
        state->sync.wake();
    }
    state->thread_done = true;
    state->sync.wake();
    state->sync.unlock();
}

} // namespace

RecordWriter::RecordWriter(LogFile &file, Reports reports)
    : state_(std::make_shared<State>(file, std::move(reports))) {
    // Started before the tester, so that the first record finds it running.
    State &state = *state_;
    auto *share = new std::shared_ptr<State>(state_);
    std::string why;
    state.sync.lock();
    state.started = start_writer_thread(write_records, share, why);
    if (!state.started) {
        delete share;
        state.no_thread = "no thread to write it (" + why + ")";
    }
    state.sync.unlock();
}

RecordWriter::~RecordWriter() {
    // An idle writer ends at once; one stuck in the kernel keeps the state
    // (it holds its own share of it) until the process ends.
    State &state = *state_;
    state.sync.lock();
    state.closing = true;
    state.sync.wake();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (state.started && !state.thread_done && std::chrono::steady_clock::now() < deadline) {
        state.sync.wait(10);
    }
    state.sync.unlock();
}

bool RecordWriter::put(int board, std::string line) {
    State &state = *state_;
    state.sync.lock();
    std::string why;
    if (!state.started) {
        why = state.no_thread;
    } else if (state.closing) {
        why = "boardlog is ending";
    } else if (state.queue.size() >= RECORD_QUEUE_CAPACITY) {
        why = "it has not taken the last " + std::to_string(state.queue.size()) + " records";
    } else {
        state.queue.push_back({board, std::move(line)});
        state.sync.wake();
        state.sync.unlock();
        return true;
    }
    state.unwritten.push_back(board);
    const bool first = !state.failure_told;
    state.failure_told = true;
    state.sync.unlock();
    if (first) {
        state.reports.first_failure(why);
    }
    return false;
}

std::vector<int> RecordWriter::finish(int wait_ms) {
    State &state = *state_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    state.sync.lock();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if ((state.queue.empty() && state.in_flight.empty()) || left <= 0) {
            break;
        }
        state.sync.wait(static_cast<int>(left));
    }
    state.closing = true;
    state.sync.wake();
    std::vector<int> boards = state.unwritten;
    boards.insert(boards.end(), state.in_flight.begin(), state.in_flight.end());
    for (const State::Queued &queued : state.queue) {
        boards.push_back(queued.board);
    }
    state.queue.clear();
    state.sync.unlock();
    std::sort(boards.begin(), boards.end());
    return boards;
}

} // namespace boardlog
