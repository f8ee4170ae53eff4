// Power controller of the virtual board.
//
// Registers read back what was written, except VOSR: VOSRDY rises a stated
// time after the voltage range is written, BOOSTRDY after BOOSTEN and
// USBBOOSTRDY after USBBOOSTEN (with USBPWREN); clearing an enable drops its
// flag at once. Boosters can be made to fail (never ready). A reset of the
// board returns the controller to its reset state (range 4, ready).
#pragma once

#include <cstdint>

namespace sim::rcc {

inline constexpr uint64_t kVoltageScaleUs = 20;
inline constexpr uint64_t kBoosterStartUs = 50;

class Pwr {
  public:
    Pwr();
    ~Pwr();
    Pwr(const Pwr&) = delete;
    Pwr& operator=(const Pwr&) = delete;

    uint32_t reg(uint32_t offset) const;
    // Standby pull-up / pull-down bits of a port (0 = A).
    uint32_t standby_pull_up(unsigned port) const;
    uint32_t standby_pull_down(unsigned port) const;
    void set_booster_fault(bool fault) { booster_fault_ = fault; }
    // Whether software may write the backup domain (DBPR DBP).
    bool backup_domain_writable() const;
    // The power controller of the board being built (the last one made),
    // or null: the clock controller asks it before a backup-domain write.
    static const Pwr* current();
    void set_usb_booster_fault(bool fault) { usb_booster_fault_ = fault; }

    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    static constexpr uint32_t kWords = 0x400 / 4;
    void power_on();
    void write_vosr(uint32_t value);
    uint32_t vosr() const;

    uint32_t regs_[kWords] = {};
    uint64_t vos_ready_at_ = 0;
    uint64_t boost_ready_at_ = 0;
    uint64_t usb_boost_ready_at_ = 0;
    bool booster_fault_ = false;
    bool usb_booster_fault_ = false;
};

}  // namespace sim::rcc
