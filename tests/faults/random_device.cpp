/*
 * Plays a serial device on the master side of a pty, answering each byte well, wrongly, late or
 * not at all. The constructor draws the device's character from the seed and then starts a thread,
 * which from then on is the only user of the random generator and the queue of pending bytes. Its
 * loop reads what the program sent, turns each byte into an answer, queues the answer with a due
 * time for every byte and writes what has fallen due. The destructor wakes and joins the thread
 * before it closes the pipe and removes the name.
 */
#include "random_device.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace faults {

namespace {

// Gaps between the bytes of one answer: back to back, well inside the
// 100 ms that end a read, around those 100 ms, and beyond them.
enum { GAP_NONE, GAP_SHORT, GAP_EDGE, GAP_LONG, GAP_KINDS };

// Each row ends in a 0 because take appends it as a C string. A fragment can therefore hold no
// zero byte of its own, and at most five bytes fit.
const uint8_t FRAGMENTS[][6] = {
    {'B', 'B', 'I', 'O', '1', 0}, {'S', 'P', 'I', '1', 0}, {0x01, 0}, {0x1D, 0}, {'T', 0},
};

} // namespace

RandomDevice::RandomDevice(uint64_t seed, bool adapter) : random_(seed), adapter_(adapter) {
    // The program gets a name that goes with the device, as udev's names do:
    // once the pty is closed its number may go to another test's pty, which
    // the program's next open must not find.
    char pattern[] = "/tmp/faults-device-XXXXXX";
    // mkdtemp writes the unique name into the array itself, so the pattern must be writable.
    if (mkdtemp(pattern) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    dir_ = pattern;
    path_ = dir_ + "/port";
    if (symlink(pty_.slave_path().c_str(), path_.c_str()) != 0 ||
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "device name");
    }
    // The thread must not hang in a read or write on the pty, or it would miss its due times and
    // the request to stop.
    fcntl(pty_.master(), F_SETFL, fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A quarter of the devices are hopeless, a quarter nearly good.
    double kind = unit(random_);
    // A kind of 0.1 gives 0, 0.4 gives a value from 0.9 to 1, and 0.8 gives one anywhere from 0 to
    // 1.
    helpful_ = kind < 0.25 ? 0.0 : kind < 0.5 ? 0.9 + 0.1 * unit(random_) : unit(random_);
    garble_ = unit(random_) < 0.5 ? 0.0 : 0.3 * unit(random_);
    drop_ = unit(random_) < 0.5 ? 0.0 : 0.3 * unit(random_);
    noise_rate_ = unit(random_) < 0.5 ? 0.0 : 4.0 * unit(random_);
    // Mostly prompt answers, so that many runs get deep into the cycle.
    for (int &weight : gap_weights_) {
        weight = static_cast<int>(random_() % 3);
    }
    // The other weights are 0 to 2, so the sum lies between 2 and 19. It is never zero, which the
    // modulo in take depends on.
    gap_weights_[GAP_NONE] += 2 + static_cast<int>(random_() % 10);
    if (unit(random_) < 0.1) {
        // From 100 to 3099 ms after the thread starts. A negative value means the device stays
        // plugged in.
        unplug_at_ = std::chrono::milliseconds(100 + random_() % 3000);
    }
    // Started last, since run uses the members set above without a lock.
    thread_ = std::thread([this] { run(); });
}

RandomDevice::~RandomDevice() {
    // Set before the wake-up byte is written, so that the loop sees it once poll returns. Without
    // the byte, a poll with no time limit would keep join waiting.
    stopping_ = true;
    const char one = 1;
    [[maybe_unused]] ssize_t ignored = write(wake_[1], &one, 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
}

// Reads only what the constructor fixed before the thread began, so it needs no lock. Gaps of
// "5:1:0:2" are the weights of none, short, edge and long.
std::string RandomDevice::describe() const {
    std::ostringstream text;
    text.precision(2);
    text << "helpful " << helpful_ << ", garble " << garble_ << ", drop " << drop_ << ", noise "
         << noise_rate_ << "/s, gaps " << gap_weights_[0] << ":" << gap_weights_[1] << ":"
         << gap_weights_[2] << ":" << gap_weights_[3];
    if (unplug_at_.count() >= 0) {
        text << ", pulled out at " << unplug_at_.count() << " ms";
    }
    return text.str();
}

// Drawn anew for each byte: 1 to 60 ms, 70 to 130 ms or 140 to 250 ms.
std::chrono::milliseconds RandomDevice::random_gap(int gap_kind) {
    switch (gap_kind) {
    case GAP_SHORT:
        return std::chrono::milliseconds(1 + random_() % 60);
    case GAP_EDGE:
        return std::chrono::milliseconds(70 + random_() % 61);
    case GAP_LONG:
        return std::chrono::milliseconds(140 + random_() % 111);
    default:
        return std::chrono::milliseconds(0);
    }
}

// What a good adapter (bitbang, SPI, acknowledged commands, a transfer that
// reads 0x1D) or a good jumper would answer.
void RandomDevice::good_answer(uint8_t byte, std::string &answer) {
    if (!adapter_) {
        answer += static_cast<char>(byte);
        return;
    }
    // Comes before the commands are decoded, because a byte inside a transfer is data: a 0x00 here
    // must not be answered with "BBIO1".
    if (transfer_left_ > 0) {
        transfer_left_--;
        answer += static_cast<char>(transfer_clocked_++ == 0 ? 0x00 : 0x1D);
        return;
    }
    if (byte == 0x00) {
        answer += "BBIO1";
    } else if (byte == 0x01) {
        answer += "SPI1";
    } else if ((byte & 0xF0) == 0x10) {
        // The low four bits hold the length less one. 0x11 announces two bytes, which are then
        // answered with 0x00 and 0x1D.
        transfer_left_ = (byte & 0x0F) + 1;
        transfer_clocked_ = 0;
        answer += '\x01';
    } else if (byte != 0x0F) {
        answer += '\x01';
    }
}

void RandomDevice::take(uint8_t byte, Clock::time_point now) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string answer;
    // Asked for even if the answer is then dropped or replaced, so that the transfer count keeps
    // step with the bytes the program sends.
    good_answer(byte, answer);
    if (unit(random_) < drop_) {
        return;
    }
    // The draw is at least 0 and below 1, so a helpful_ of 0 always gives garbage and a 1 never
    // does.
    if (unit(random_) >= helpful_) {
        // Garbage instead: random bytes or a protocol fragment, any length.
        answer.clear();
        size_t length = random_() % 9;
        for (size_t i = 0; i < length; i++) {
            if (random_() % 3 == 0) {
                const uint8_t *fragment = FRAGMENTS[random_() % std::size(FRAGMENTS)];
                answer += reinterpret_cast<const char *>(fragment);
            } else {
                answer += static_cast<char>(random_() & 0xFF);
            }
        }
    }
    for (char &c : answer) {
        if (unit(random_) < garble_) {
            c = static_cast<char>(random_() & 0xFF);
        }
    }
    int total = gap_weights_[0] + gap_weights_[1] + gap_weights_[2] + gap_weights_[3];
    int pick = static_cast<int>(random_() % static_cast<unsigned>(total));
    int gap_kind = 0;
    // Walks the weights until pick falls inside one. With 5:1:0:2 and a pick of 6, 5 and then 1
    // are taken off, the zero weight is passed over, and 0 is below 2: GAP_LONG.
    while (pick >= gap_weights_[gap_kind]) {
        pick -= gap_weights_[gap_kind++];
    }
    schedule(answer, now, gap_kind);
}

void RandomDevice::schedule(const std::string &bytes, Clock::time_point now, int gap_kind) {
    for (char c : bytes) {
        // Counts from the last byte already queued if that is later than now. Bytes thus keep
        // their order and the queue stays sorted by time, so looking at its front is enough.
        Clock::time_point due = std::max(now, last_due_) + random_gap(gap_kind);
        last_due_ = due;
        pending_.emplace_back(due, static_cast<uint8_t>(c));
    }
}

void RandomDevice::send_due(Clock::time_point now) {
    uint8_t bytes[4096];
    size_t count = 0;
    while (!pending_.empty() && pending_.front().first <= now && count < sizeof bytes) {
        bytes[count++] = pending_.front().second;
        pending_.pop_front();
    }
    if (count > 0) {
        // A full input queue on the host side loses the rest, as a UART
        // overrun would.
        [[maybe_unused]] ssize_t ignored = write(pty_.master(), bytes, count);
    }
}

void RandomDevice::run() {
    sigset_t all;
    sigfillset(&all);
    // Affects this thread only, so signals sent to the process are left to its other threads.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const Clock::time_point started = Clock::now();
    // The distribution needs a rate above zero. The 1.0 is not used for a quiet device, whose next
    // noise is set to the end of time; a rate of 2 gives 500 ms on average.
    std::exponential_distribution<double> noise_interval(noise_rate_ > 0 ? noise_rate_ : 1.0);
    auto draw_noise = [&](Clock::time_point from) {
        next_noise_ = noise_rate_ > 0 ? from + std::chrono::milliseconds(static_cast<long>(
                                                   1000.0 * noise_interval(random_)))
                                      : Clock::time_point::max();
    };
    draw_noise(started);
    while (!stopping_) {
        Clock::time_point now = Clock::now();
        if (!pty_.unplugged() && unplug_at_.count() >= 0 && now - started >= unplug_at_) {
            unlink(path_.c_str()); // the name goes first, then the device
            pty_.unplug();
            pending_.clear();
        }
        Clock::time_point wake_at = next_noise_;
        if (!pending_.empty()) {
            wake_at = std::min(wake_at, pending_.front().first);
        }
        if (unplug_at_.count() >= 0 && !pty_.unplugged()) {
            wake_at = std::min(wake_at, started + unplug_at_);
        }
        int timeout_ms = -1;
        if (wake_at != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now);
            // Rounded down, so the thread wakes a little early and never a millisecond late by
            // rounding. A time already past becomes 0, as a negative timeout would wait for ever.
            timeout_ms = static_cast<int>(std::max<long>(0, left.count()));
        }
        // poll skips a descriptor of -1, which leaves just the wake-up pipe once the device is
        // pulled out.
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {pty_.unplugged() ? -1 : pty_.master(), POLLIN, 0}};
        poll(fds, 2, timeout_ms);
        if (pty_.unplugged()) {
            continue;
        }
        // Read again because poll may have slept, and the due times must count from the bytes'
        // arrival.
        now = Clock::now();
        if (fds[1].revents & POLLIN) {
            uint8_t bytes[4096];
            ssize_t got = read(pty_.master(), bytes, sizeof bytes);
            for (ssize_t i = 0; i < got; i++) {
                take(bytes[i], now);
            }
        }
        if (now >= next_noise_) {
            // Unasked-for bytes: a few, or now and then a burst of hundreds.
            size_t length = random_() % 10 == 0 ? 200 + random_() % 400 : 1 + random_() % 16;
            std::string noise;
            for (size_t i = 0; i < length; i++) {
                noise += static_cast<char>(random_() & 0xFF);
            }
            // Noise joins the same queue as the answers, so later answers wait behind it.
            schedule(noise, now, random_() % 4 == 0 ? GAP_SHORT : GAP_NONE);
            draw_noise(now);
        }
        // Comes last so that answers without a gap leave in the same pass that read their bytes.
        send_due(now);
    }
}

} // namespace faults
