// The devices' behaviour, byte in, answer bytes out; the Board's thread
// feeds them and takes care of the wire, the pacing and the recording.
#ifndef BOARDSIM_MODELS_H
#define BOARDSIM_MODELS_H

#include "boardsim.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace boardsim {

class Board::Model {
  public:
    virtual ~Model() = default;
    // One byte from the host; appends what the device answers to it.
    virtual void receive(uint8_t byte, std::vector<uint8_t> &answer) = 0;
    // The program has set the line up again since the last byte: it opened
    // the port for a new cycle. Only a loopback shift takes its next board
    // here (an adapter's cycle ends with its reset, seen in the bytes).
    virtual void line_set_up() {}
    // Which board of the shift is in place, from 0, and what it does.
    virtual size_t board_index() const {
        return 0;
    }
    virtual std::chrono::nanoseconds answer_gap() const {
        return std::chrono::nanoseconds::zero();
    }
    virtual std::chrono::nanoseconds answer_delay() const {
        return std::chrono::nanoseconds::zero();
    }
    virtual long unplug_after() const {
        return -1;
    }
};

std::unique_ptr<Board::Model> make_adapter_model(const AdapterOptions &);
std::unique_ptr<Board::Model> make_loopback_model(const LoopbackOptions &);
// Boards one after another, each from its options: the adapter's next board
// is in place once the tester has reset the adapter (0x0F in binary mode,
// the last byte of a tiltcheck cycle); a loopback shift's once the program
// sets the line up again. The last board stays in place.
std::unique_ptr<Board::Model> make_adapter_shift(const std::vector<AdapterOptions> &);
std::unique_ptr<Board::Model> make_loopback_shift(const std::vector<LoopbackOptions> &);

} // namespace boardsim

#endif
