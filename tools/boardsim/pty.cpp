/*
 * Builds the pseudo-terminal pair in the constructor and takes it down in unplug(), which the
 * destructor runs as well. The members are stored only after the checked steps have succeeded, so
 * until then fail() has to close the master itself. A descriptor of -1 means closed, which lets
 * unplug() run twice.
 */
#include "pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace boardsim {

namespace {

[[noreturn]] void fail(const char *what, int master) {
    // Saved first, since close() may change errno.
    const int error = errno;
    if (master >= 0) {
        close(master);
    }
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

// posix_openpt rather than openpty: this directory's own pty.h would shadow
// the C library's header of that name on the include path.
Pty::Pty() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        fail("posix_openpt", -1);
    }
    char name[256] = {};
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        fail("pty slave", master);
    }
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        fail(name, master);
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    master_fd_ = master;
    slave_fd_ = slave;
    slave_path_ = name;
}

Pty::~Pty() {
    unplug();
}

void Pty::hold_slave() {
    // Once unplugged, the same path may name another pty, so a closed master forbids reopening it.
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
