#include "pty.h"

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace boardsim {

Pty::Pty() {
    int slave = -1;
    char name[256] = {};
    if (openpty(&master_fd_, &slave, name, nullptr, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "openpty");
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    slave_fd_ = slave;
    slave_path_ = name;
    fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_fd_, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
    unplug();
}

void Pty::hold_slave() {
    if (slave_fd_ < 0 && !slave_path_.empty() && master_fd_ >= 0) {
        slave_fd_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
}

void Pty::unplug() {
    if (slave_fd_ >= 0) {
        close(slave_fd_);
        slave_fd_ = -1;
    }
    if (master_fd_ >= 0) {
        close(master_fd_);
        master_fd_ = -1;
    }
}

} // namespace boardsim
