// Model of the front panel's chain of nine 16-output LED driver chips, fed
// with clock cycles of two lines: SDI (data) and LE (latch enable), four
// cycles a byte as the synchronous port sends them (LE in bit 7, SDI in bit
// 6, then bits 5/4, 3/2, 1/0).
//
// Every clock shifts SDI into the nearest chip; the chain is 9 x 16 bits, so
// the first word shifted ends in the farthest chip. Chips are numbered from
// the far end: chip k holds the k-th of nine words, is colour k mod 3 (0 blue,
// 1 green, 2 red) and drives column group k / 3. The number of clocks LE
// stays high in one pulse is the command, acted on when LE falls (or when the
// port stops clocking). A data latch stores each chip's word at the chain's
// pointer (scan line = pointer / 16, output = pointer % 16), which wraps at
// 384; VSYNC resets it. Faults of the stream are recorded with the virtual
// time of the cycle that showed them.
//
// The chips are powered from the panel's power-enable line when one is
// followed: while it is low they take no clocks and show nothing, and they
// come up with cleared registers and memory when it rises.
#pragma once

#include <sim/cpu.h>
#include <sim/gpio/gpio.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

namespace front_panel {
// The panel's power-enable line (open drain, pulled up): PB12.
inline constexpr sim::gpio::Port kPowerLinePort = sim::gpio::B;
inline constexpr unsigned kPowerLinePin = 12;
}  // namespace front_panel

class LedChain {
  public:
    static constexpr int kChips = 9;
    static constexpr int kLines = 24;
    static constexpr int kOutputs = 16;
    static constexpr int kSlots = kLines * kOutputs;  // 384
    static constexpr int kWidth = 72;
    static constexpr int kHeight = 16;

    LedChain();
    ~LedChain();
    LedChain(const LedChain&) = delete;
    LedChain& operator=(const LedChain&) = delete;

    // Powers the chips from this line from now on (its level now, then every
    // change). Without it they are always powered.
    void follow_power_line(sim::gpio::GpioBank& gpio, sim::gpio::Port port, unsigned pin);
    bool powered() const { return powered_; }

    // Feeds `count` bytes of port output, the first one's cycles starting at
    // `t_ns` and each byte taking `ns_per_byte`.
    void feed(const uint8_t* bytes, size_t count, uint64_t t_ns, uint64_t ns_per_byte);
    // The port stopped clocking: a pulse still high ends here.
    void idle(uint64_t t_ns);
    // The chips lose power: registers, memory and counters are cleared.
    void power_cycle();
    // Times the chips came up from the power line (the first power-up included).
    uint32_t power_ups() const { return power_ups_; }

    // Register n (1..4) of chip k, and whether it has been written since power-up.
    uint16_t cfg(int chip, int n) const { return cfg_[chip][n - 1]; }
    bool cfg_written(int chip, int n) const { return (cfg_mask_[chip] >> (n - 1)) & 1u; }
    // Register values the firmware must write, per colour (0 blue, 1 green, 2 red).
    static uint16_t expected_cfg(int colour, int n);
    bool outputs_enabled() const { return op_enabled_; }
    // The word of chip k stored for (scan line, output).
    uint16_t word(int chip, int line, int output) const {
        return mem_[chip][line * kOutputs + output];
    }
    // PWM value of the LED at column x, row y (row 0 on top), colour 0 blue,
    // 1 green, 2 red; from the chips' memory through the panel's wiring.
    uint16_t pwm(int x, int y, int colour) const;

    // Each listener is called whenever the last of the 384 slots has been
    // stored: a whole frame is in the chips' memory. It is called when the
    // board's clock reaches that instant, with its cycle (the first cycle at
    // or after the data latch's clock edge): the port feeds the chain ahead
    // of the board's time, as far as its FIFO reaches. (Outside a run, at
    // once.) `owner` tags it for removal (models that go away before the
    // chain).
    void add_memory_filled_listener(std::function<void(uint64_t cycle)> f,
                                    const void* owner = nullptr) {
        memory_filled_.emplace_back(owner, std::move(f));
    }
    void remove_memory_filled_listeners(const void* owner);

    uint32_t vsync_count() const { return vsyncs_; }
    uint32_t latch_count() const { return latches_; }
    uint32_t pointer() const { return pointer_; }
    const std::vector<std::string>& violations() const { return violations_; }

  private:
    void cycle(bool le, bool sdi, uint64_t t_ns);
    void command(uint32_t clocks, uint64_t t_ns);
    void violation(uint64_t t_ns, const std::string& what);
    void memory_filled(uint64_t t_ns);
    static void on_filled(void* ctx);

    std::array<uint16_t, kChips> shift_{};  // [0] is the farthest chip
    std::array<std::array<uint16_t, 4>, kChips> cfg_{};
    std::array<uint8_t, kChips> cfg_mask_{};
    std::array<std::array<uint16_t, kSlots>, kChips> mem_{};
    uint32_t le_clocks_ = 0;   // clocks of the LE pulse under way
    uint32_t bits_since_ = 0;  // bits shifted since the last command
    bool preactive_ = false;   // the last command was PreActive
    bool op_enabled_ = false;
    uint32_t pointer_ = 0;
    uint32_t vsyncs_ = 0;
    uint32_t latches_ = 0;
    std::vector<std::string> violations_;
    sim::gpio::GpioBank* power_gpio_ = nullptr;
    bool powered_ = true;
    uint32_t power_ups_ = 0;
    std::vector<std::pair<const void*, std::function<void(uint64_t)>>> memory_filled_;
    // Fills not yet reported (their cycles, in order) and the event of the first.
    std::deque<uint64_t> fills_;
    SimEventId fill_event_ = 0;
};

}  // namespace sim
