// EXTI lines 0..15 of the virtual board.
//
// Line n follows pin n of the port EXTICR routes to it. A rising level with
// its rising trigger set makes the rising pending flag (RPR1) set, a falling
// one with the falling trigger the falling flag (FPR1); SWIER1 sets the
// rising flag. Flags clear by writing 1. The line's NVIC interrupt
// (11 + n) is asserted while a pending flag is set and the line is unmasked
// (IMR1). A reset of the board returns every register to 0.
#pragma once

#include <sim/gpio/gpio.h>

#include <cstdint>

namespace sim::gpio {

class Exti {
  public:
    explicit Exti(GpioBank& bank);
    ~Exti();
    Exti(const Exti&) = delete;
    Exti& operator=(const Exti&) = delete;

    uint32_t imr() const { return imr_; }
    uint32_t rising_trigger() const { return rtsr_; }
    uint32_t falling_trigger() const { return ftsr_; }
    uint32_t rising_pending() const { return rpr_; }
    uint32_t falling_pending() const { return fpr_; }
    uint32_t event_mask() const { return emr_; }
    // Port (0 = A) routed to line n.
    uint32_t routed_port(unsigned line) const;

    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    void power_on();
    void edge(unsigned port, unsigned pin, bool level);
    void update_irqs();

    GpioBank& bank_;
    uint32_t rtsr_ = 0, ftsr_ = 0, rpr_ = 0, fpr_ = 0, imr_ = 0, emr_ = 0;
    uint32_t seccfgr_ = 0, privcfgr_ = 0, lockr_ = 0;
    uint32_t exticr_[4] = {};
    bool last_level_[10][16] = {};
};

}  // namespace sim::gpio
