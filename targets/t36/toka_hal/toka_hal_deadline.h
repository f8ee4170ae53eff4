// A deadline on the processor's cycle counter, for hardware waits that may
// run with interrupts masked (the kernel tick does not advance there). The
// elapsed time is accumulated, so deadlines beyond one counter wrap work.
#pragma once

#include <toka_hal/toka_hal_cortex.h>

#include <cstdint>

class TokaHalDeadline {
  public:
    // `ms` of 0xFFFFFFFF never expires.
    explicit TokaHalDeadline(uint32_t ms)
        : last_(toka_hal_cpu_get_cycle_count()),
          limit_(static_cast<uint64_t>(ms) * 1000U * toka_hal_cpu_get_cycles_per_us()),
          forever_(ms == 0xFFFFFFFFU) {}

    bool expired() {
        if (forever_) {
            return false;
        }
        const uint32_t now = toka_hal_cpu_get_cycle_count();
        elapsed_ += now - last_;
        last_ = now;
        return elapsed_ > limit_;
    }

  private:
    uint32_t last_;
    uint64_t elapsed_ = 0;
    uint64_t limit_;
    bool forever_;
};
