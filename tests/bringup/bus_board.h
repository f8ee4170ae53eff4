// The board around the bus tests: the bring-up models with I2C1, SPI1 and
// GPDMA1, and a register-file device for I2C1 with faults to inject.
#pragma once

#include <sim/i2c/i2c_controller.h>
#include <sim/spi/spi_controller.h>

#include <cstdint>
#include <vector>

#include "bringup_board.h"

namespace bringup_test {

struct BusModels {
    Models base;
    sim::i2c::I2cController i2c{base.platform.rcc};
    sim::spi::SpiController spi{base.platform.rcc, base.gpio};
    BusModels() {
        spi.set_dma_request([this](bool active) {
            base.platform.gpdma1.set_request(sim::gpdma::kRequestSpi1Tx, active);
        });
    }
};

// A device with 256 byte registers, as a charger has them: a write sets
// the register pointer, then writes registers from there on; a read reads
// from the pointer on.
class RegisterDevice : public sim::i2c::I2cDevice {
  public:
    uint8_t regs[256] = {};
    // Faults: refuse the n-th data byte of a write (1-based; 0: none);
    // stretch the clock before every byte.
    unsigned nack_data_byte = 0;
    uint64_t stretch = 0;

    bool on_address(bool read) override {
        writing_ = !read;
        data_index_ = 0;
        return true;
    }
    bool on_write(uint8_t byte) override {
        ++data_index_;
        if (nack_data_byte != 0 && data_index_ == nack_data_byte) return false;
        if (data_index_ == 1) {
            pointer_ = byte;
        } else {
            regs[pointer_++] = byte;
        }
        return true;
    }
    uint8_t on_read() override { return regs[pointer_++]; }
    uint64_t stretch_cycles() override { return stretch; }

  private:
    bool writing_ = false;
    unsigned data_index_ = 0;
    uint8_t pointer_ = 0;
};

}  // namespace bringup_test
