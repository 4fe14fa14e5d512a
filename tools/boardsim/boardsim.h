// Simulated boards on a pseudo-terminal, for the end-to-end tests, the demo
// and a station check without hardware.
//
// A Board owns a pty pair and one thread that plays the device on the master
// side; the program under test opens port_path() as it would a serial port.
// The device is one board, or a shift of boards that take each other's place
// where the tester's cycle ends (adapter_shift, loopback_shift: the boundary
// of each device is told there).
// The thread answers each byte as soon as it arrives (no sleeps unless an
// option asks for slowness), and records every byte in both directions with
// a steady_clock time stamp, so that tests can compare the wire exchange
// byte for byte and measure the program's pacing.
//
// The simulator keeps its own descriptor of the slave open for its whole
// life: the program may close and reopen the port every test cycle without
// the master seeing hang-up, and the device state carries on across reopens,
// as a board that stays plugged in. unplug() closes both sides: the slave
// path disappears, the program's open descriptor reads end of file and writes
// fail with EIO, and a new open fails with ENOENT.
//
// Two devices:
// - adapter: the Quarlin serial bus adapter with an accelerometer board on
//   its SPI side (ordinary mode, binary bitbang mode, SPI mode).
// - loopback: a USB-to-UART board whose TX and RX are joined by a jumper.
// Their behaviour, faults included, is chosen by the option structs below.
//
// The adapter as modelled:
// - ordinary mode (the adapter's text terminal): the Nth zero in a row is
//   answered "BBIO1" and enters binary mode; any other byte is taken as
//   terminal input and starts the count again. Nothing is answered here: a
//   real adapter echoes typed text and, after a reset, announces itself with
//   a line that a tester's port has closed before it arrives.
// - binary mode: 0x00 "BBIO1"; 0x01 enters SPI mode, answered spi_reply;
//   0x0F resets to ordinary mode, unanswered; anything else is ignored.
//   Entering binary mode switches the board's supply off and raises CS.
// - SPI mode: 0x00 back to binary mode ("BBIO1"); 0x01 repeats spi_reply;
//   0x02/0x03 CS low/high, 0x40|wxyz power (w) and CS level (z), 0x80|wxyz
//   pin and clock setup, each answered command_ack; 0x10..0x1F a transfer of
//   1 to 16 bytes, answered 0x01 and then one byte per byte clocked; every
//   other byte is acknowledged 0x01, as the real adapter does its settings.
// - accelerometer: while powered and selected, the address byte reads 0x00
//   and each following byte the addressed register again (no increment);
//   register 0x0D holds who_am_i, 0x0F the chip's own identity 0x55. CS
//   going high ends the transaction. Unpowered, unselected or absent, the
//   data line reads 0xFF.
#ifndef BOARDSIM_BOARDSIM_H
#define BOARDSIM_BOARDSIM_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boardsim {

struct WireByte {
    uint8_t value;
    std::chrono::steady_clock::time_point at;
};

// A real adapter in its ordinary mode answers only the 20th zero in a row.
constexpr int REAL_ADAPTER_ZEROS = 20;

struct AdapterOptions {
    // Consecutive zeros in ordinary mode before "BBIO1": the Nth is answered
    // (values below 1 count as 1). The library's default is the instant
    // adapter that most tests build on; the boardsim command's boards start
    // from REAL_ADAPTER_ZEROS.
    int zeros_to_binary = 1;
    // Never answers anything (bytes are still received and recorded).
    bool silent = false;
    // Answers each zero in binary mode with "BBIO2" instead of "BBIO1".
    bool wrong_bbio = false;
    // Reply to mode code 0x01; "SPI2" or "SP" play a faulty adapter. The
    // adapter enters SPI mode whatever this says.
    std::string spi_reply = "SPI1";
    // false: no accelerometer fitted, the data line reads 0xFF.
    bool chip_present = true;
    // Content of register 0x0D, the accelerometer's I2C device address.
    uint8_t who_am_i = 0x1D;
    // At most this many answer bytes to one transfer command 0x10..0x1F,
    // counting the 0x01 ack and the clocked bytes; -1 no limit.
    int transfer_reply_limit = -1;
    // Answer to the chip-select, power and SPI-config commands (0x02, 0x03,
    // 0x40..0x4F, 0x80..0x8F): 0x01, another byte, or -1 for silence.
    int command_ack = 0x01;
    // Every answer goes out byte by byte with this pause before each byte.
    int gap_ms = 0;
    // The board is pulled out once it has received this many bytes (the last
    // one is recorded but not answered); -1 never.
    long unplug_after = -1;
};

struct LoopbackOptions {
    // false: no jumper, nothing comes back.
    bool jumper = true;
    // Faulty line: each 'T' (0x54) comes back as this byte; -1 off.
    int t_becomes = -1;
    // The echo stops after this many bytes; -1 never.
    long echo_limit = -1;
    // Each byte comes back this long after it arrived.
    int delay_ms = 0;
    // Pulled out once this many bytes were received; -1 never.
    long unplug_after = -1;
};

class Board {
  public:
    // Both throw std::system_error when no pty or thread can be had.
    static std::unique_ptr<Board> adapter(const AdapterOptions &);
    static std::unique_ptr<Board> loopback(const LoopbackOptions &);
    // A shift: the boards in turn on the one port, the next in place once
    // the tester's cycle on the last one is over. An adapter's cycle ends
    // with the tester's reset (0x0F in binary mode, a tiltcheck cycle's last
    // byte), so the next cycle meets the next board. A loopback board has no
    // protocol to tell: the program opens and sets up the port for each
    // cycle (loopcheck does), which the simulator sees by marking the line
    // with a rate of 50 bit/s after each cycle's first byte, a rate that the
    // program's set-up replaces (so a tester run at -s 50 sees one board).
    // After the last board of the list, that board stays. A board pulled
    // out (unplug_after) ends the shift: the port is gone.
    static std::unique_ptr<Board> adapter_shift(const std::vector<AdapterOptions> &);
    static std::unique_ptr<Board> loopback_shift(const std::vector<LoopbackOptions> &);
    ~Board(); // stops the thread, closes the pty
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const std::string &port_path() const; // the pty slave's path
    // The same port through the simulator's own descriptor of the slave
    // (/proc/PID/fd/N): it is gone once the board is pulled out, so a program
    // can never reach another board that the kernel gave the same pty number
    // in the meantime, as tests running side by side do.
    const std::string &held_port_path() const;
    // Thread-safe copies of what crossed the wire so far, in order.
    std::vector<WireByte> received() const;
    std::vector<uint8_t> received_bytes() const;
    std::vector<WireByte> sent() const;
    std::vector<uint8_t> sent_bytes() const;
    // Recording is on from the start; a long-running CLI turns it off so
    // that hours of loopback traffic do not pile up in memory.
    void set_recording(bool on);

    // Pulls the board out now; returns once both sides are closed.
    void unplug();
    bool unplugged() const;
    // Blocks until the board has been pulled out or the timeout passed;
    // true when it is out.
    bool wait_unplugged(std::chrono::milliseconds timeout) const;

    // With a trace sink set, each byte received and sent is reported from the
    // board's thread (the CLI's --trace).
    void set_trace(std::function<void(bool from_host, uint8_t value)>);
    // Called once from the board's thread when it is pulled out.
    void set_unplug_notice(std::function<void()>);
    // The shift's board in place, from 0; the notice is called from the
    // board's thread as each next board takes its place.
    size_t board_index() const;
    void set_board_notice(std::function<void(size_t index)>);

    class Model; // the device's behaviour, private to the implementation
    struct Impl;

  private:
    explicit Board(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl_;
};

} // namespace boardsim

#endif
