/*
 * Opens the port of a simulated board and trades bytes with it under time limits. The tests mostly
 * call exchange, which sends the request and then calls read_up_to, first for the expected answer
 * and then for surplus bytes. The descriptor is opened in the constructor and closed in the
 * destructor.
 */
#include "host_port.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace boardsim_test {

Bytes bytes_of(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

HostPort::HostPort(const std::string &path, SetUp set_up) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    if (set_up == SetUp::none) {
        return;
    }
    termios line{};
    tcgetattr(fd_, &line);
    cfmakeraw(&line);
    cfsetspeed(&line, set_up == SetUp::at_50 ? B50 : B115200);
    tcsetattr(fd_, TCSANOW, &line);
}

HostPort::~HostPort() {
    close(fd_);
}

bool HostPort::send(const Bytes &bytes) {
    // One write may take only part of the bytes, so done marks where the next one resumes.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd_, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

Bytes HostPort::read_up_to(size_t count, milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + deadline;
    Bytes got;
    while (got.size() < count) {
        // Each wait gets only what remains of the one deadline, so a slow trickle of bytes can't
        // extend it.
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        uint8_t buffer[256];
        const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) {
            break; // end of file or EIO: the board is gone
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

Bytes HostPort::exchange(const Bytes &request, size_t expected) {
    if (!send(request)) {
        return {};
    }
    // With nothing expected, the long wait is skipped and silence costs 30 ms instead of 2000 ms.
    Bytes answer = expected > 0 ? read_up_to(expected, answer_deadline) : Bytes{};
    for (;;) {
        const Bytes more = read_up_to(256, quiet_window);
        if (more.empty()) {
            return answer;
        }
        answer.insert(answer.end(), more.begin(), more.end());
    }
}

} // namespace boardsim_test
