// A pseudo-terminal pair that plays a serial device: the program under test
// opens the slave by its path, the simulator or test works the master.
#ifndef BOARDSIM_PTY_H
#define BOARDSIM_PTY_H

#include <string>

namespace boardsim {

class Pty {
  public:
    // Opens a pair with a raw slave (no echo, no translation), so that bytes
    // written on the master before the program configures the line do not
    // come straight back. Throws std::system_error when no pty can be had.
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int master() const {
        return master_fd_;
    }
    // The simulator's own descriptor of the slave, -1 once unplugged.
    int slave_fd() const {
        return slave_fd_;
    }
    const std::string &slave_path() const {
        return slave_path_;
    }

    // Keeps a descriptor of the slave open, so that the master does not see
    // hang-up every time the program closes the port.
    void hold_slave();
    // Closes both sides: the device is gone, as an unplugged USB adapter.
    void unplug();
    bool unplugged() const {
        return master_fd_ < 0;
    }

  private:
    int master_fd_ = -1;
    int slave_fd_ = -1;
    std::string slave_path_;
};

} // namespace boardsim

#endif
