// The program's side of a simulated board, with plain POSIX calls: the
// slave opened by path, set raw, read with poll against a deadline.
#ifndef BOARDSIM_TESTS_HOST_PORT_H
#define BOARDSIM_TESTS_HOST_PORT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace boardsim_test {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

Bytes bytes_of(const std::string &text);

// Quiet time after an answer in which no further byte may come.
constexpr milliseconds quiet_window{30};
// Generous ceiling for an answer that should come at once.
constexpr milliseconds answer_deadline{2000};

class HostPort {
  public:
    // How the program sets the line up after opening it: raw at 115200 bit/s
    // as the testers do, raw at 50 bit/s, or not at all.
    enum class SetUp { at_115200, at_50, none };
    // Throws std::system_error when the path does not open.
    explicit HostPort(const std::string &path, SetUp set_up = SetUp::at_115200);
    ~HostPort();
    HostPort(const HostPort &) = delete;
    HostPort &operator=(const HostPort &) = delete;

    int fd() const {
        return fd_;
    }
    // Writes all bytes; false when the write fails (errno tells why).
    bool send(const Bytes &bytes);
    // Reads until count bytes came or the deadline passed.
    Bytes read_up_to(size_t count, milliseconds deadline);
    // Sends the request and collects the answer: the expected number of
    // bytes (or less by the deadline), then whatever else comes before the
    // line stays quiet for quiet_window.
    Bytes exchange(const Bytes &request, size_t expected);

  private:
    int fd_ = -1;
};

} // namespace boardsim_test

#endif
