// A device on a pty that answers with random bytes at random times, played
// from a seed so that a run can be replayed. Sometimes it answers as a good
// adapter or jumper would, sometimes garbled, cut, late or not at all; it
// also sends bytes nobody asked for, now and then a burst of hundreds, and
// it may be pulled out in the middle of a run.
#ifndef TESTS_FAULTS_RANDOM_DEVICE_H
#define TESTS_FAULTS_RANDOM_DEVICE_H

#include "pty.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <thread>

namespace faults {

class RandomDevice {
  public:
    // adapter: the good answers are the serial bus adapter's; else a
    // jumper's echo. Throws std::system_error when no pty can be had.
    RandomDevice(uint64_t seed, bool adapter);
    ~RandomDevice();
    RandomDevice(const RandomDevice &) = delete;
    RandomDevice &operator=(const RandomDevice &) = delete;

    // The name the program opens: a symlink to the pty slave.
    const std::string &port_path() const {
        return path_;
    }
    // What the seed chose, for the log.
    std::string describe() const;

  private:
    using Clock = std::chrono::steady_clock;

    void run();
    void take(uint8_t byte, Clock::time_point now);
    void good_answer(uint8_t byte, std::string &answer);
    void schedule(const std::string &bytes, Clock::time_point now, int gap_kind);
    std::chrono::milliseconds random_gap(int gap_kind);
    void send_due(Clock::time_point now);

    boardsim::Pty pty_;
    std::string dir_;
    std::string path_; // a symlink to the pty slave, removed when pulled out
    std::mt19937_64 random_;
    bool adapter_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};

    // Chosen from the seed.
    double helpful_;    // chance that an answer starts out right
    double garble_;     // chance that an answer byte is replaced
    double drop_;       // chance that a request gets no answer at all
    double noise_rate_; // unasked-for bursts per second
    int gap_weights_[4];
    std::chrono::milliseconds unplug_at_{-1};

    // The thread's own.
    int transfer_left_ = 0;
    int transfer_clocked_ = 0;
    std::deque<std::pair<Clock::time_point, uint8_t>> pending_;
    Clock::time_point last_due_{};
    Clock::time_point next_noise_{};
    std::thread thread_;
};

} // namespace faults

#endif
