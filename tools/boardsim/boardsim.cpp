#include "boardsim.h"

#include "models.h"
#include "pty.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace boardsim {

using Clock = std::chrono::steady_clock;

namespace {

// Answers that the host does not read pile up here; a real UART would
// overrun long before, so beyond this the newest bytes are dropped.
constexpr size_t pending_limit = 64 * 1024;

// A loopback shift marks the line with a rate that no tester asks for: a
// program that opens the port for a new cycle sets its own rate, and the
// mark gone at the next byte says that the next board is in place. A pty
// carries bytes at any rate, so the mark changes nothing on the wire.
constexpr speed_t cycle_mark = B50;

} // namespace

struct Board::Impl {
    Impl(std::unique_ptr<Model> device, bool watch_line)
        : model(std::move(device)), watch_line(watch_line) {
        if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        // Non-blocking, so that a host that stops reading never stalls the
        // thread: it goes on taking bytes and waits for room to answer.
        fcntl(pty.master(), F_SETFL, fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
        if (model->unplug_after() == 0) {
            pty.unplug(); // pulled out before anything could arrive
            is_unplugged = true;
        }
    }

    ~Impl() {
        close(wake_pipe[0]);
        close(wake_pipe[1]);
    }

    void start() {
        thread = std::thread([this] { run(); });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake();
        if (thread.joinable()) {
            thread.join();
        }
    }

    void wake() {
        const char one = 1;
        // A full pipe already holds a wake-up, so a failed write loses nothing.
        [[maybe_unused]] ssize_t ignored = write(wake_pipe[1], &one, 1);
    }

    void request_unplug() {
        if (std::this_thread::get_id() == thread.get_id()) {
            pull_out(); // from a trace or notice callback
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (is_unplugged) {
            return;
        }
        unplug_requested = true;
        lock.unlock();
        wake();
        lock.lock();
        changed.wait(lock, [this] { return is_unplugged; });
    }

    void run();
    bool serve_once();
    void take_input();
    void look_at_line();
    void note_board();
    void send_due();
    void pull_out();

    Pty pty;
    // Taken while the slave is surely open: unplug() closes it.
    const std::string held_port_path =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(pty.slave_fd());
    std::unique_ptr<Model> model;
    const bool watch_line; // a loopback shift: the line's set-up is a new cycle
    int wake_pipe[2] = {-1, -1};
    std::thread thread;

    // Shared with the caller's threads, under the mutex.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<WireByte> received;
    std::vector<WireByte> sent;
    bool recording = true;
    std::function<void(bool, uint8_t)> trace;
    std::function<void()> unplug_notice;
    std::function<void(size_t)> board_notice;
    size_t board_in_place = 0;
    bool stopping = false;
    bool unplug_requested = false;
    bool is_unplugged = false;

    // The thread's own.
    struct Pending {
        Clock::time_point due;
        uint8_t value;
    };
    std::deque<Pending> pending;
    Clock::time_point last_due{};
    bool master_full = false; // the slave's input queue had no room
    long received_count = 0;  // by the board in place
    std::vector<uint8_t> answer;
};

void Board::Impl::run() {
    // The CLI waits for its signals in the main thread; keep them off this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (serve_once()) {
    }
}

// One wait and what follows it; false once the board is to stop.
bool Board::Impl::serve_once() {
    bool out = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            return false;
        }
        out = is_unplugged;
        if (unplug_requested && !out) {
            unplug_requested = false;
            out = true;
        }
    }
    if (out && !pty.unplugged()) {
        pull_out();
    }

    pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {-1, 0, 0}};
    timespec timeout{};
    timespec *timeout_arg = nullptr; // wait for the host or a wake-up
    if (!pty.unplugged()) {
        fds[1].fd = pty.master();
        fds[1].events = POLLIN;
        if (!pending.empty()) {
            const auto left = pending.front().due - Clock::now();
            if (left > Clock::duration::zero()) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                timeout.tv_sec = ns / 1000000000;
                timeout.tv_nsec = ns % 1000000000;
                timeout_arg = &timeout;
            } else if (master_full) {
                fds[1].events |= POLLOUT;
            } else {
                timeout_arg = &timeout; // due now: just look and send
            }
        }
    }
    const int ready = ppoll(fds, 2, timeout_arg, nullptr);
    if (ready < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "ppoll");
    }
    if (fds[0].revents & POLLIN) {
        char drain[64];
        while (read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    if (!pty.unplugged() && (fds[1].revents & POLLIN)) {
        take_input();
    }
    if (!pty.unplugged() && (fds[1].revents & POLLOUT)) {
        master_full = false;
    }
    if (!pty.unplugged()) {
        send_due();
    }
    return true;
}

void Board::Impl::take_input() {
    uint8_t bytes[4096];
    const ssize_t count = read(pty.master(), bytes, sizeof bytes);
    if (count <= 0) {
        return; // EAGAIN, or a spurious wake-up
    }
    const auto now = Clock::now();
    if (watch_line) {
        look_at_line();
    }
    for (ssize_t i = 0; i < count; ++i) {
        std::function<void(bool, uint8_t)> sink;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (recording) {
                received.push_back({bytes[i], now});
            }
            sink = trace;
        }
        if (sink) {
            sink(true, bytes[i]);
        }
        if (pty.unplugged()) {
            return; // the trace sink pulled it out
        }
        ++received_count;
        const long unplug_after = model->unplug_after();
        if (unplug_after >= 0 && received_count >= unplug_after) {
            send_due(); // what was answered before is already on the wire
            pull_out(); // the rest of what was read never reached the board
            return;
        }
        // The board that takes the byte paces its answer, even when the byte
        // (the adapter's reset) puts the next board in place.
        const auto delay = model->answer_delay();
        const auto gap = model->answer_gap();
        answer.clear();
        model->receive(bytes[i], answer);
        note_board();
        for (uint8_t value : answer) {
            auto due = now + delay;
            if (gap > std::chrono::nanoseconds::zero()) {
                due = std::max(due, last_due) + gap;
            }
            due = std::max(due, last_due); // answers leave in the order they were made
            last_due = due;
            if (pending.size() < pending_limit) {
                pending.push_back({due, value});
            }
        }
    }
}

void Board::Impl::look_at_line() {
    termios line{};
    if (tcgetattr(pty.slave_fd(), &line) != 0 || cfgetospeed(&line) == cycle_mark) {
        return;
    }
    model->line_set_up();
    note_board();
    cfsetospeed(&line, cycle_mark);
    cfsetispeed(&line, cycle_mark);
    tcsetattr(pty.slave_fd(), TCSANOW, &line);
}

void Board::Impl::note_board() {
    const size_t index = model->board_index();
    std::function<void(size_t)> notice;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (index == board_in_place) {
            return;
        }
        board_in_place = index;
        notice = board_notice;
    }
    received_count = 0;
    if (notice) {
        notice(index);
    }
}

void Board::Impl::send_due() {
    if (master_full || pending.empty()) {
        return;
    }
    uint8_t bytes[4096];
    size_t count = 0;
    const auto now = Clock::now();
    while (count < pending.size() && count < sizeof bytes && pending[count].due <= now) {
        bytes[count] = pending[count].value;
        ++count;
    }
    if (count == 0) {
        return;
    }
    const ssize_t written = write(pty.master(), bytes, count);
    if (written < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            master_full = true;
        }
        return;
    }
    if (static_cast<size_t>(written) < count) {
        master_full = true;
    }
    const auto at = Clock::now();
    std::function<void(bool, uint8_t)> sink;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (recording) {
            for (ssize_t i = 0; i < written; ++i) {
                sent.push_back({bytes[i], at});
            }
        }
        sink = trace;
    }
    pending.erase(pending.begin(), pending.begin() + written);
    if (sink) {
        for (ssize_t i = 0; i < written; ++i) {
            sink(false, bytes[i]);
        }
    }
}

void Board::Impl::pull_out() {
    if (pty.unplugged()) {
        return;
    }
    pty.unplug();
    pending.clear();
    std::function<void()> notice;
    {
        std::lock_guard<std::mutex> lock(mutex);
        is_unplugged = true;
        unplug_requested = false;
        notice = unplug_notice;
    }
    changed.notify_all();
    if (notice) {
        notice();
    }
}

Board::Board(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->start();
}

Board::~Board() {
    impl_->stop();
}

std::unique_ptr<Board> Board::adapter(const AdapterOptions &options) {
    auto impl = std::make_unique<Impl>(make_adapter_model(options), false);
    return std::unique_ptr<Board>(new Board(std::move(impl)));
}

std::unique_ptr<Board> Board::loopback(const LoopbackOptions &options) {
    auto impl = std::make_unique<Impl>(make_loopback_model(options), false);
    return std::unique_ptr<Board>(new Board(std::move(impl)));
}

std::unique_ptr<Board> Board::adapter_shift(const std::vector<AdapterOptions> &boards) {
    auto impl = std::make_unique<Impl>(make_adapter_shift(boards), false);
    return std::unique_ptr<Board>(new Board(std::move(impl)));
}

std::unique_ptr<Board> Board::loopback_shift(const std::vector<LoopbackOptions> &boards) {
    auto impl = std::make_unique<Impl>(make_loopback_shift(boards), true);
    return std::unique_ptr<Board>(new Board(std::move(impl)));
}

size_t Board::board_index() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->board_in_place;
}

void Board::set_board_notice(std::function<void(size_t index)> notice) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->board_notice = std::move(notice);
}

const std::string &Board::port_path() const {
    return impl_->pty.slave_path();
}

const std::string &Board::held_port_path() const {
    return impl_->held_port_path;
}

std::vector<WireByte> Board::received() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->received;
}

std::vector<uint8_t> Board::received_bytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<uint8_t> values;
    for (const WireByte &byte : impl_->received) {
        values.push_back(byte.value);
    }
    return values;
}

std::vector<WireByte> Board::sent() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->sent;
}

std::vector<uint8_t> Board::sent_bytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<uint8_t> values;
    for (const WireByte &byte : impl_->sent) {
        values.push_back(byte.value);
    }
    return values;
}

void Board::unplug() {
    impl_->request_unplug();
}

bool Board::unplugged() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->is_unplugged;
}

bool Board::wait_unplugged(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [this] { return impl_->is_unplugged; });
}

void Board::set_trace(std::function<void(bool from_host, uint8_t value)> sink) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->trace = std::move(sink);
}

void Board::set_unplug_notice(std::function<void()> notice) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->unplug_notice = std::move(notice);
}

void Board::set_recording(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->recording = on;
}

} // namespace boardsim
