#include "models.h"

#include <algorithm>
#include <array>
#include <type_traits>

namespace boardsim {

namespace {

// A 3-axis accelerometer on SPI. A transaction starts when chip select goes
// low: the first byte is the address (bit 7 set for a write, bits 6..1 the
// register, bit 0 unused), each following byte clocks out the addressed
// register again (no auto-increment) or, for a write, stores into it. The
// data line reads 0xFF whenever the chip is absent, unpowered or unselected,
// because the line floats high through the pull-up.
class Accelerometer {
  public:
    Accelerometer(bool present, uint8_t i2c_address)
        : present_(present), i2c_address_(i2c_address) {
        load_defaults();
    }

    void set_power(bool on) {
        if (on == powered_) {
            return;
        }
        powered_ = on;
        load_defaults(); // a power cycle loses everything written
        address_pending_ = true;
    }

    void set_select(bool low) {
        if (low != selected_) {
            address_pending_ = true; // either edge ends the transaction
        }
        selected_ = low;
    }

    uint8_t clock(uint8_t mosi) {
        if (!present_ || !powered_ || !selected_) {
            return 0xFF;
        }
        if (address_pending_) {
            address_pending_ = false;
            writing_ = (mosi & 0x80) != 0;
            register_ = (mosi >> 1) & 0x3F;
            return 0x00; // the chip drives the line low while it takes the address
        }
        if (writing_) {
            if (register_ != i2c_address_register) {
                registers_[register_] = mosi;
            }
            return 0x00;
        }
        return registers_[register_];
    }

  private:
    static constexpr int i2c_address_register = 0x0D;
    static constexpr int who_am_i_register = 0x0F;

    void load_defaults() {
        registers_.fill(0x00);
        registers_[i2c_address_register] = i2c_address_;
        registers_[who_am_i_register] = 0x55;
    }

    bool present_;
    uint8_t i2c_address_;
    std::array<uint8_t, 64> registers_{};
    bool powered_ = false;
    bool selected_ = false;
    bool address_pending_ = true;
    bool writing_ = false;
    int register_ = 0;
};

// The Quarlin adapter: ordinary mode until enough zeros arrive, then binary
// bitbang mode ("BBIO1"), from which mode code 0x01 enters SPI mode.
class AdapterModel : public Board::Model {
  public:
    explicit AdapterModel(const AdapterOptions &options)
        : options_(options), chip_(options.chip_present, options.who_am_i) {}

    void receive(uint8_t byte, std::vector<uint8_t> &answer) override {
        if (options_.silent) {
            return;
        }
        switch (mode_) {
        case Mode::ordinary:
            receive_ordinary(byte, answer);
            break;
        case Mode::binary:
            receive_binary(byte, answer);
            break;
        case Mode::spi:
            receive_spi(byte, answer);
            break;
        }
    }

    std::chrono::nanoseconds answer_gap() const override {
        return std::chrono::milliseconds(std::max(0, options_.gap_ms));
    }
    long unplug_after() const override {
        return options_.unplug_after;
    }

    // True once after each reset from binary mode.
    bool take_reset() {
        const bool reset = was_reset_;
        was_reset_ = false;
        return reset;
    }

  private:
    enum class Mode { ordinary, binary, spi };

    // Only an unbroken run of zeros leads into binary mode: any other byte
    // is terminal input to the adapter and breaks the run.
    void receive_ordinary(uint8_t byte, std::vector<uint8_t> &answer) {
        if (byte != 0x00) {
            zeros_ = 0;
            return;
        }
        ++zeros_;
        if (zeros_ >= std::max(1, options_.zeros_to_binary)) {
            enter_binary(answer);
        }
    }

    void receive_binary(uint8_t byte, std::vector<uint8_t> &answer) {
        switch (byte) {
        case 0x00:
            enter_binary(answer);
            break;
        case 0x01:
            // A garbled version string still leaves the adapter in SPI mode.
            mode_ = Mode::spi;
            chip_.set_select(false);
            answer.insert(answer.end(), options_.spi_reply.begin(), options_.spi_reply.end());
            break;
        case 0x0F:
            mode_ = Mode::ordinary; // reset: the zero count starts again, nothing answered
            zeros_ = 0;
            release_pins();
            was_reset_ = true;
            break;
        default:
            break; // other bus modes are not fitted on this board
        }
    }

    void receive_spi(uint8_t byte, std::vector<uint8_t> &answer) {
        if (transfer_left_ > 0) {
            --transfer_left_;
            answer_transfer(chip_.clock(byte), answer);
            return;
        }
        if (byte == 0x00) {
            enter_binary(answer);
        } else if (byte == 0x01) {
            answer.insert(answer.end(), options_.spi_reply.begin(), options_.spi_reply.end());
        } else if (byte == 0x02 || byte == 0x03) {
            chip_.set_select(byte == 0x02);
            answer_command(answer);
        } else if ((byte & 0xF0) == 0x10) {
            transfer_left_ = (byte & 0x0F) + 1;
            transfer_answers_ = 0;
            answer_transfer(0x01, answer);
        } else if ((byte & 0xF0) == 0x40) {
            // 0x40|wxyz: w power, x pull-ups, y AUX, z the chip select level.
            chip_.set_power((byte & 0x08) != 0);
            chip_.set_select((byte & 0x01) == 0);
            answer_command(answer);
        } else if ((byte & 0xF0) == 0x80) {
            answer_command(answer); // output type, clock idle, edge, sample point
        } else {
            answer.push_back(0x01); // speed and the other settings: acknowledged
        }
    }

    void enter_binary(std::vector<uint8_t> &answer) {
        mode_ = Mode::binary;
        transfer_left_ = 0;
        release_pins();
        const char *reply = options_.wrong_bbio ? "BBIO2" : "BBIO1";
        answer.insert(answer.end(), reply, reply + 5);
    }

    // Binary mode starts with the supply off and every pin released.
    void release_pins() {
        chip_.set_select(false);
        chip_.set_power(false);
    }

    void answer_command(std::vector<uint8_t> &answer) {
        if (options_.command_ack >= 0) {
            answer.push_back(static_cast<uint8_t>(options_.command_ack));
        }
    }

    void answer_transfer(uint8_t value, std::vector<uint8_t> &answer) {
        if (options_.transfer_reply_limit < 0 ||
            transfer_answers_ < options_.transfer_reply_limit) {
            answer.push_back(value);
        }
        ++transfer_answers_;
    }

    AdapterOptions options_;
    Accelerometer chip_;
    Mode mode_ = Mode::ordinary;
    int zeros_ = 0;
    int transfer_left_ = 0;    // bytes still to clock in the current transfer
    int transfer_answers_ = 0; // answer bytes of the current transfer so far
    bool was_reset_ = false;
};

class LoopbackModel : public Board::Model {
  public:
    explicit LoopbackModel(const LoopbackOptions &options) : options_(options) {}

    void receive(uint8_t byte, std::vector<uint8_t> &answer) override {
        if (!options_.jumper) {
            return;
        }
        if (options_.echo_limit >= 0 && echoed_ >= options_.echo_limit) {
            return;
        }
        ++echoed_;
        // A stuck or shorted data bit turns the probe into another byte.
        if (byte == 'T' && options_.t_becomes >= 0) {
            byte = static_cast<uint8_t>(options_.t_becomes);
        }
        answer.push_back(byte);
    }

    std::chrono::nanoseconds answer_delay() const override {
        return std::chrono::milliseconds(std::max(0, options_.delay_ms));
    }
    long unplug_after() const override {
        return options_.unplug_after;
    }

  private:
    LoopbackOptions options_;
    long echoed_ = 0;
};

// The board in place answers and paces; the shift only decides when the
// next one takes its place. A new board starts as a fresh device: the
// adapter in its ordinary mode, the loopback with its echo count at 0.
template <typename Device, typename Options>
class Shift : public Board::Model {
  public:
    explicit Shift(const std::vector<Options> &boards)
        : boards_(boards), device_(std::make_unique<Device>(boards_.at(0))) {}

    void receive(uint8_t byte, std::vector<uint8_t> &answer) override {
        device_->receive(byte, answer);
        if constexpr (std::is_same_v<Device, AdapterModel>) {
            if (device_->take_reset()) {
                next_board();
            }
        }
    }

    void line_set_up() override {
        if constexpr (std::is_same_v<Device, LoopbackModel>) {
            // The first set-up is the first board's own cycle.
            if (set_ups_++ > 0) {
                next_board();
            }
        }
    }

    size_t board_index() const override {
        return index_;
    }
    std::chrono::nanoseconds answer_gap() const override {
        return device_->answer_gap();
    }
    std::chrono::nanoseconds answer_delay() const override {
        return device_->answer_delay();
    }
    long unplug_after() const override {
        return device_->unplug_after();
    }

  private:
    void next_board() {
        if (index_ + 1 < boards_.size()) {
            ++index_;
            device_ = std::make_unique<Device>(boards_[index_]);
        }
    }

    std::vector<Options> boards_;
    std::unique_ptr<Device> device_;
    size_t index_ = 0;
    long set_ups_ = 0;
};

} // namespace

std::unique_ptr<Board::Model> make_adapter_model(const AdapterOptions &options) {
    return std::make_unique<AdapterModel>(options);
}

std::unique_ptr<Board::Model> make_loopback_model(const LoopbackOptions &options) {
    return std::make_unique<LoopbackModel>(options);
}

std::unique_ptr<Board::Model> make_adapter_shift(const std::vector<AdapterOptions> &boards) {
    return std::make_unique<Shift<AdapterModel, AdapterOptions>>(boards);
}

std::unique_ptr<Board::Model> make_loopback_shift(const std::vector<LoopbackOptions> &boards) {
    return std::make_unique<Shift<LoopbackModel, LoopbackOptions>>(boards);
}

} // namespace boardsim
