// GPIO ports A..J of the virtual board.
//
// The registers hold what the firmware writes (MODER, OTYPER, OSPEEDR, PUPDR,
// ODR through ODR, BSRR and BRR, AFR); IDR reads the pin levels. A pin's
// level is its output latch while it is an output (push-pull, or open-drain
// driving low), otherwise what a device outside drives it to, otherwise its
// pull (the pin's internal pull, else the board's external pull, else low).
// Every change of level is recorded with its virtual time and handed to the
// pin's listeners, which is how external device models (the SiWx917's reset
// and boot-select lines, say) follow the firmware.
//
// Alternate-function pins belong to their peripheral: their level is not
// modelled here.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace sim::gpio {

enum Port : uint8_t { A, B, C, D, E, F, G, H, I, J };

struct PinChange {
    uint64_t cycle;
    bool level;
    bool driven;  // the firmware drives the pin (output mode)
};

using PinListener = std::function<void(uint64_t cycle, bool level, bool driven)>;

class GpioBank {
  public:
    GpioBank();
    ~GpioBank();
    GpioBank(const GpioBank&) = delete;
    GpioBank& operator=(const GpioBank&) = delete;

    bool level(Port port, unsigned pin) const;
    bool driven(Port port, unsigned pin) const;    // output mode
    uint32_t mode(Port port, unsigned pin) const;  // 0 input .. 3 analog
    uint32_t alternate_function(Port port, unsigned pin) const;
    uint32_t pull(Port port, unsigned pin) const;   // 0 none, 1 up, 2 down
    uint32_t speed(Port port, unsigned pin) const;  // 0 low .. 3 very high
    bool open_drain(Port port, unsigned pin) const;
    bool output_latch(Port port, unsigned pin) const;

    // The board's pull resistor on a line (the level when nobody drives it).
    void set_external_pull(Port port, unsigned pin, bool high);
    // A device outside drives the pin (the firmware reads it on IDR), or
    // stops driving it.
    void drive_input(Port port, unsigned pin, bool level);
    void release_input(Port port, unsigned pin);

    // `owner` tags the listener for remove_listeners (models that go away
    // before the bank).
    void add_listener(Port port, unsigned pin, PinListener listener, const void* owner = nullptr);
    void remove_listeners(const void* owner);
    const std::vector<PinChange>& history(Port port, unsigned pin) const;
    void clear_history();

    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    struct Pin {
        bool external_pull_known = false;
        bool external_pull_high = false;
        bool input_driven = false;
        bool input_level = false;
        bool level = false;
        bool driven = false;
        std::vector<PinChange> history;
        std::vector<std::pair<const void*, PinListener>> listeners;
    };
    struct PortState {
        GpioBank* owner = nullptr;
        unsigned index = 0;
        uint32_t moder = 0xFFFFFFFFu;  // analog after reset
        uint32_t otyper = 0;
        uint32_t ospeedr = 0;
        uint32_t pupdr = 0;
        uint32_t odr = 0;
        uint32_t lckr = 0;
        uint32_t afr[2] = {0, 0};
        Pin pins[16];
    };
    bool compute(const PortState& port, unsigned pin, bool* driven) const;
    void update(unsigned port);
    void power_on();

    PortState ports_[10];
};

}  // namespace sim::gpio
