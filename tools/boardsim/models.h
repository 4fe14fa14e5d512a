// The devices' behaviour, byte in, answer bytes out; the Board's thread
// feeds them and takes care of the wire, the pacing and the recording.
#ifndef BOARDSIM_MODELS_H
#define BOARDSIM_MODELS_H

#include "boardsim.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace boardsim {

class Board::Model {
  public:
    virtual ~Model() = default;
    // One byte from the host; appends what the device answers to it.
    virtual void receive(uint8_t byte, std::vector<uint8_t> &answer) = 0;
};

std::unique_ptr<Board::Model> make_adapter_model(const AdapterOptions &);
std::unique_ptr<Board::Model> make_loopback_model(const LoopbackOptions &);

} // namespace boardsim

#endif
