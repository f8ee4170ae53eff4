// Reset and clock control of the virtual board.
//
// Every register reads back what was written, except:
//  - CR: an oscillator's ready flag rises a stated time after its ON bit is
//    set (and drops at once when it is cleared); a PLL locks only while its
//    source oscillator is ready.
//  - CFGR1: SWS follows SW once the chosen source is ready.
//  - BDCR (backup domain, kept across resets of the board): LSERDY rises
//    after LSEON, LSESYSRDY after LSESYSEN once the crystal runs; BDRST
//    clears the domain. Writes are ignored while the board's power
//    controller (Pwr) keeps the backup domain write-protected (DBPR).
//  - CICR clears CIFR flags.
// A reset of the board returns every register but BDCR to its reset value
// (the MSIS and MSIK oscillators running, everything else off).
#pragma once

#include <cstdint>

namespace sim::rcc {

// Start-up times in virtual time.
inline constexpr uint64_t kMsiStartUs = 5;
inline constexpr uint64_t kHsiStartUs = 4;
inline constexpr uint64_t kHsi48StartUs = 5;
inline constexpr uint64_t kHseStartUs = 200;
inline constexpr uint64_t kPllLockUs = 40;
inline constexpr uint64_t kLseStartUs = 5000;
inline constexpr uint64_t kClockSwitchUs = 1;

class Rcc {
  public:
    Rcc();
    ~Rcc();
    Rcc(const Rcc&) = delete;
    Rcc& operator=(const Rcc&) = delete;

    uint32_t reg(uint32_t offset) const;
    // Whether the enable bit `bit` of the register at `enable_offset` is set.
    bool enabled(uint32_t enable_offset, unsigned bit) const;
    // The system clock from SWS and the PLL1 configuration, in Hz.
    uint64_t sysclk_hz() const;
    // PLL1 P output in Hz (0 when PLL1 is not locked or P is off).
    uint64_t pll1_p_hz() const;
    // Makes the crystal never start (a faulty board).
    void set_hse_fault(bool fault) { hse_fault_ = fault; }

    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    static constexpr uint32_t kWords = 0x400 / 4;
    // Oscillators and PLLs with a ready flag in CR, and the LSE pair in BDCR.
    enum Source : unsigned { Msis, Msik, Hsi, Hsi48, Hse, Pll1, Pll2, Pll3, Lse, LseSys, kSources };
    void power_on();
    void write_cr(uint32_t value);
    void write_bdcr(uint32_t value);
    void write_cfgr1(uint32_t value);
    bool ready(Source source) const;
    bool pll_source_ready(uint32_t cfgr_offset) const;
    bool switch_source_ready(uint32_t sw) const;
    uint32_t cr() const;
    uint32_t bdcr() const;
    uint32_t cfgr1() const;
    uint64_t pll1_vco_hz() const;

    uint32_t regs_[kWords] = {};
    // Virtual time at which each source is ready once switched on.
    uint64_t ready_at_[kSources] = {};
    uint64_t switch_at_ = 0;  // SWS follows SW from here on
    bool hse_fault_ = false;
};

}  // namespace sim::rcc
