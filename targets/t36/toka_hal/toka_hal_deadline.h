// A deadline on the processor's cycle counter, for hardware waits that may
// run with interrupts masked (the kernel tick does not advance there). The
// elapsed time is accumulated, so deadlines beyond one counter wrap work.
// Register polls hand it to ll::poll (ll/poll.h).
#pragma once

#include <ll/poll.h>
#include <ll/write_block.h>
#include <toka_hal/toka_hal_cortex.h>

#include <cstdint>

class TokaHalDeadline {
  public:
    // `ms` of 0xFFFFFFFF never expires.
    explicit TokaHalDeadline(uint32_t ms)
        : deadline_(ll::poll_deadline_cycles(
              static_cast<uint64_t>(ms) * 1000U * toka_hal_cpu_get_cycles_per_us(), false)) {
        if (ms == 0xFFFFFFFFU) {
            deadline_.kind = ll::PollLimit::Forever;
        }
    }

    bool expired() { return ll::poll_deadline_expired(deadline_); }

    // Until `match` accepts the register's value (true) or the deadline
    // passes (false).
    template <class T, class Match>
    bool poll(const ll::Reg<T>& reg, Match match, T* last_value = nullptr) {
        return ll::poll(reg, match, deadline_, last_value);
    }

    // Writes `size` bytes to `data`, each once `ready` accepts `status`
    // (ll::write_block); gives how many were written before the deadline.
    template <class T, class D, class Ready>
    size_t write_block(const ll::Reg<T>& status, Ready ready, ll::Reg<D>& data,
                       const uint8_t* bytes, size_t size) {
        return ll::write_block(status, ready, data, bytes, size, deadline_);
    }

  private:
    ll::PollDeadline deadline_;
};
