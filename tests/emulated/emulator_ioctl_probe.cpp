// Run in the guest under QEMU user-mode: which of the terminal ioctls that
// the programs use the emulator passes to the kernel. Prints one line per
// ioctl it lacks ("NAME: errno text"), nothing when it has them all; the
// emulated suites skip the checks that need a missing one, with that line
// as the reason. Only the kernel's own terminal headers: <termios.h> would
// clash with <asm/termbits.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <unistd.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace {

int open_pty_slave() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return -1;
    }
    const char *name = ptsname(master);
    return name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY);
}

// ENOSYS is the emulator's answer for a request it has no table entry for;
// a pty's own refusals (ENOTTY, EINVAL) come from the kernel.
void report(const char *name, int result) {
    if (result != 0 && errno == ENOSYS) {
        printf("%s: %s (qemu-user does not pass it to the kernel)\n", name, strerror(errno));
    }
}

} // namespace

int main() {
    int fd = open_pty_slave();
    if (fd < 0) {
        perror("emulator_ioctl_probe: no pseudo-terminal");
        return 2;
    }
    int exclusive = 0;
    report("TIOCGEXCL", ioctl(fd, TIOCGEXCL, &exclusive));
    struct termios2 line;
    memset(&line, 0, sizeof line);
    int got = ioctl(fd, TCGETS2, &line);
    report("TCGETS2", got);
    report("TCSETS2", got == 0 ? ioctl(fd, TCSETS2, &line) : (errno = ENOSYS, -1));
    struct serial_struct serial;
    memset(&serial, 0, sizeof serial);
    report("TIOCGSERIAL", ioctl(fd, TIOCGSERIAL, &serial));
    return 0;
}
