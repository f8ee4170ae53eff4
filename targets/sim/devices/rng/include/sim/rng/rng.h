// Random number generator of the virtual board.
//
// While RNGEN is set, a new 32-bit word is ready (DRDY) a stated time after
// enabling and after every read of DR. The words come from a pseudo-random
// sequence fixed by the seed, so a scenario gives the same numbers every run.
// Errors, injected by a scenario or test:
//  - clock error: CECS and CEIS set; CEIS stays until the firmware writes it
//    0, and no data is ready while it is set.
//  - seed error: SECS and SEIS set, the word in DR is spoilt; after SEIS is
//    cleared the generator needs 12 reads of DR before its data counts again.
// A reset of the board restarts the sequence from the seed.
#pragma once

#include <cstdint>
#include <vector>

namespace sim::rng {

inline constexpr uint64_t kDataReadyCycles = 64;  // 0.4 us at 160 MHz
inline constexpr uint32_t kSeedRecoveryReads = 12;

class Rng {
  public:
    explicit Rng(uint64_t seed = 0x5EED);
    ~Rng();
    Rng(const Rng&) = delete;
    Rng& operator=(const Rng&) = delete;

    void set_seed(uint64_t seed);
    void inject_clock_error();
    void inject_seed_error();
    // Words the firmware read while they were valid (DRDY and no error).
    const std::vector<uint32_t>& delivered() const { return delivered_; }
    // The n-th word of the sequence for `seed` (n from 0), for tests.
    static uint32_t word(uint64_t seed, uint64_t n);
    bool enabled() const;

    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    void power_on();
    uint32_t sr() const;
    uint32_t read_dr();

    uint64_t seed_;
    uint64_t index_ = 0;
    uint32_t cr_ = 0;
    uint32_t htcr_ = 0;
    uint64_t ready_at_ = 0;
    bool clock_error_ = false;  // CEIS
    bool seed_error_ = false;   // SEIS
    uint32_t recovery_reads_ = 0;
    std::vector<uint32_t> delivered_;
};

}  // namespace sim::rng
