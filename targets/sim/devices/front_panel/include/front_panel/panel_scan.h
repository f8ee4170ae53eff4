// The front panel's scan path on the virtual board: TIM5 (scan timer), TIM8
// (grayscale clock), SPI2 and the chain of 74HC595 shift registers that
// selects the scan line. One event per scan line (TIM5's update), plus one
// per compare-1 interrupt while it is enabled; never an event per GCLK pulse.
//
// TIM5 counts at 160 MHz / (PSC + 1) and wraps after ARR + 1 counts. Its
// update is the trigger output: it raises GPDMA1 trigger 46 and starts TIM8
// through its internal trigger 8 when TIM8 is in trigger mode on that input,
// in one-pulse mode (RCR + 1 pulses of (PSC + 1)(ARR + 1) clocks: counted,
// not simulated). Compare 1 sets CC1IF (NVIC line 48 when CC1IE). Compare 2
// is the scan latch: the shift registers latch the byte SPI2 shifted in
// during that period. SPI2 moves each byte written to its data register into
// the shift registers, 8 bits at its clock.
//
// Scan codes: 0x20 is off; the 24 codes of the scan table are scan lines
// 0..23 and must come in table order; any other code is reported with the
// virtual time.
#pragma once

#include <front_panel/led_chain.h>
#include <sim/cpu.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::front_panel {

class PanelScan {
  public:
    static constexpr uint8_t kCodeOff = 0x20;
    static const std::array<uint8_t, 24> kCodes;

    explicit PanelScan(LedChain& chain);
    ~PanelScan();
    PanelScan(const PanelScan&) = delete;
    PanelScan& operator=(const PanelScan&) = delete;

    // TIM5's trigger output (wired to GPDMA1 trigger 46) and SPI2's transmit
    // request line.
    void set_trigger_output(std::function<void()> f) { trgo_ = std::move(f); }
    void set_spi_request(std::function<void(bool)> f) { spi_request_ = std::move(f); }

    // Called with the cycle of every scan latch of line 0: a pass of the
    // 24 lines begins.
    void on_pass_start(std::function<void(uint64_t cycle)> f) { on_pass_start_ = std::move(f); }
    // Called with the cycle whenever what glass() shows may have changed: a
    // whole frame reached the chips' memory while the scan is on, or the scan
    // went on or off. (A power cut of the chips shows on the power line.)
    // The cycles never go back, and none is ahead of the board's time.
    void on_glass_change(std::function<void(uint64_t cycle)> f) { on_glass_change_ = std::move(f); }

    uint64_t lines() const { return updates_; }            // TIM5 updates so far
    uint64_t line_period_cycles() const;                   // (PSC + 1)(ARR + 1)
    uint64_t latches() const { return latches_; }          // scan latches so far
    uint64_t lit_latches() const { return lit_latches_; }  // of those, with a line code
    uint64_t gclk_pulses() const { return gclks_; }
    uint32_t gclks_per_start() const;  // RCR + 1 when TIM8 is set up as one-pulse
    uint64_t gclk_pulse_cycles() const;
    uint64_t first_lit_ns() const { return first_lit_ns_; }  // 0: never
    // The chain's VSYNCs and data latches when the glass first lit.
    uint32_t first_lit_vsyncs() const { return first_lit_vsyncs_; }
    uint32_t first_lit_data_latches() const { return first_lit_data_latches_; }
    bool scan_on() const { return scan_on_; }
    uint8_t last_code() const { return code_; }
    // PWM value the glass shows at column x, row y, colour (0 blue, 1 green,
    // 2 red): the chips' value while their outputs and the scan are on.
    uint16_t glass(int x, int y, int colour) const;
    const std::vector<std::string>& violations() const { return violations_; }

  private:
    struct Tim {
        uint32_t cr1 = 0, cr2 = 0, smcr = 0, dier = 0, sr = 0, ccmr1 = 0, ccmr2 = 0, ccer = 0,
                 psc = 0, arr = 0, rcr = 0, ccr[4] = {}, bdtr = 0;
    };
    static uint32_t tim_read(Tim& t, uint32_t offset);
    static void tim_write(Tim& t, uint32_t offset, uint32_t value);
    static uint32_t tim5_read(void* ctx, uint32_t offset, uint32_t bytes);
    static void tim5_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
    static uint32_t tim8_read(void* ctx, uint32_t offset, uint32_t bytes);
    static void tim8_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
    static uint32_t spi_read(void* ctx, uint32_t offset, uint32_t bytes);
    static void spi_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
    static void on_update(void* ctx);
    static void on_cc1(void* ctx);
    void power_on();
    void start_tim5();
    void schedule_cc1();
    void update_irq();
    void latch(uint64_t at_cycle);
    void latch_due(uint64_t cycle);
    void set_scan_on(bool on, uint64_t at_cycle);
    void violation(uint64_t at_cycle, const std::string& what);

    LedChain& chain_;
    Tim tim5_, tim8_;
    uint32_t spi_cr1_ = 0, spi_cfg1_ = 0, spi_cfg2_ = 0;
    uint64_t period_start_ = 0;  // cycle of TIM5's last update (or start)
    bool byte_pending_ = false;  // shifted in during this period
    uint8_t shifted_ = kCodeOff;
    uint64_t shifted_at_ = 0;  // cycle the byte's last bit is in
    uint8_t code_ = kCodeOff;  // latched
    bool scan_on_ = false;
    int next_line_ = 0;
    bool latched_ = false;  // this period's scan latch is done
    uint64_t updates_ = 0, latches_ = 0, lit_latches_ = 0, gclks_ = 0, first_lit_ns_ = 0;
    uint32_t first_lit_vsyncs_ = 0, first_lit_data_latches_ = 0;
    SimEventId update_event_ = 0, cc1_event_ = 0;
    std::function<void()> trgo_;
    std::function<void(bool)> spi_request_;
    std::function<void(uint64_t)> on_pass_start_;
    std::function<void(uint64_t)> on_glass_change_;
    std::vector<std::string> violations_;
};

}  // namespace sim::front_panel
