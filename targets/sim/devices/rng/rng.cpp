/*
 * Serves random words to the firmware from a sequence that depends on the seed and an index alone.
 * Reading DR hands out the current word, advances the index and sets the time of the next one, and
 * SR compares that time with the present to show DRDY. Injected errors hold DRDY low until
 * firmware clears them through SR, and a seed error then also requires a run of discarded reads.
 */
#include <ll/rng.h>
#include <sim/cpu.h>
#include <sim/rng/rng.h>

namespace sim::rng {

namespace {

constexpr uint32_t kCr = 0x00;
constexpr uint32_t kSr = 0x04;
constexpr uint32_t kDr = 0x08;
constexpr uint32_t kHtcr = 0x10;

}  // namespace

Rng::Rng(uint64_t seed) : seed_(seed) {
    power_on();
    sim_mmio_map(ll::RNG_BASE, 0x400, read, write, this);
    sim_on_run_start([](void* ctx) { static_cast<Rng*>(ctx)->power_on(); }, this);
}

Rng::~Rng() {
    sim_remove_run_hooks(this);
    sim_mmio_unmap(ll::RNG_BASE);
}

// The seed survives, so a later run repeats the same words. Injected errors and the delivered list
// are cleared, so a test has to inject errors after the run has started.
void Rng::power_on() {
    index_ = 0;
    cr_ = htcr_ = 0;
    ready_at_ = 0;
    clock_error_ = seed_error_ = false;
    recovery_reads_ = 0;
    delivered_.clear();
}

void Rng::set_seed(uint64_t seed) {
    seed_ = seed;
    index_ = 0;
}

// Any word can be computed directly from its index, so the model keeps no generator state. The + 1
// keeps seed 0 with n = 0 from mixing an all-zero value, which would stay 0.
uint32_t Rng::word(uint64_t seed, uint64_t n) {
    // splitmix64 of (seed, n).
    uint64_t z = seed + (n + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<uint32_t>(z >> 16);
}

bool Rng::enabled() const { return (cr_ & ll::RNG_CR_RNGEN) != 0; }

void Rng::inject_clock_error() { clock_error_ = true; }

void Rng::inject_seed_error() {
    seed_error_ = true;
    // The count is armed here but does not move while SEIS is set, because read_dr returns
    // earlier.
    recovery_reads_ = kSeedRecoveryReads;
}

uint32_t Rng::sr() const {
    uint32_t value = 0;
    if (clock_error_) value |= ll::RNG_SR_CECS | ll::RNG_SR_CEIS;
    if (seed_error_) value |= ll::RNG_SR_SECS | ll::RNG_SR_SEIS;
    const bool ready = enabled() && !clock_error_ && !seed_error_ && recovery_reads_ == 0 &&
                       sim_now() >= ready_at_;
    if (ready) value |= ll::RNG_SR_DRDY;
    return value;
}

uint32_t Rng::read_dr() {
    if (!enabled()) return 0;
    if (seed_error_) return 0xDEADBEEFu;  // spoilt output
    // These reads neither wait for the data time nor count as delivered, and they use a different
    // seed. They do advance the index: an error at index 5 makes word 17 the next valid one.
    if (recovery_reads_ > 0) {
        recovery_reads_--;
        index_++;
        ready_at_ = sim_now() + kDataReadyCycles;
        return word(seed_ ^ 0xFFFF, index_);
    }
    const bool valid = !clock_error_ && sim_now() >= ready_at_;
    const uint32_t value = word(seed_, index_);
    if (valid) {
        delivered_.push_back(value);
        index_++;
        ready_at_ = sim_now() + kDataReadyCycles;
        return value;
    }
    // A read before DRDY, or during a clock error, returns 0 and leaves the index alone, so no
    // word of the sequence is lost.
    return 0;
}

uint32_t Rng::read(void* ctx, uint32_t offset, uint32_t) {
    auto* self = static_cast<Rng*>(ctx);
    switch (offset & ~3u) {
        case kCr:
            return self->cr_;
        case kSr:
            return self->sr();
        case kDr:
            return self->read_dr();
        case kHtcr:
            return self->htcr_;
        default:
            return 0;
    }
}

void Rng::write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* self = static_cast<Rng*>(ctx);
    switch (offset & ~3u) {
        case kCr: {
            const bool was_on = self->enabled();
            self->cr_ = value;
            // The delay starts when RNGEN rises; rewriting CR while the generator is on does not
            // postpone the next word.
            if (self->enabled() && !was_on) self->ready_at_ = sim_now() + kDataReadyCycles;
            break;
        }
        case kSr:
            // The interrupt flags clear by writing 0; the rest is read-only.
            if ((value & ll::RNG_SR_CEIS) == 0) self->clock_error_ = false;
            // Clearing SEIS leaves recovery_reads_ as it is, so DRDY stays 0 until the 12 reads of
            // DR are done.
            if ((value & ll::RNG_SR_SEIS) == 0) self->seed_error_ = false;
            break;
        case kHtcr:
            self->htcr_ = value;
            break;
        default:
            break;
    }
}

}  // namespace sim::rng
