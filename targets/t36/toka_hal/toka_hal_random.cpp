#include <ll/rcc_bits.h>
#include <ll/rng.h>
#include <toka/core/check.h>
#include <toka/core/mutex.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_deadline.h>
#include <toka_hal/toka_hal_random.h>

#include <cstdlib>

namespace {

// Reads that flush the generator's output after a seed error.
constexpr uint32_t kSeedErrorDiscards = 12;
// A generator that never delivers (no kernel clock, seed errors without end)
// is a fatal check rather than a task spinning for ever.
constexpr uint32_t kReadMs = 10;

TokaMutex* random_mutex;

uint32_t read_value() {
    TokaHalDeadline deadline(kReadMs);
    for (;;) {
        const uint32_t sr = RNG->SR.read();
        if ((sr & (ll::RNG_SR_CEIS | ll::RNG_SR_SEIS)) == 0 && (sr & ll::RNG_SR_DRDY) != 0) {
            return RNG->DR.read();
        }
        if (sr & ll::RNG_SR_CEIS) {
            RNG->SR.clear(ll::RNG_SR_CEIS);
        }
        if (sr & ll::RNG_SR_SEIS) {
            RNG->SR.clear(ll::RNG_SR_SEIS);
            for (uint32_t i = 0; i < kSeedErrorDiscards; ++i) {
                (void)RNG->DR.read();
            }
        }
        if (deadline.expired()) {
            toka_crash("RNG not ready");
        }
    }
}

}  // namespace

void toka_hal_random_init(void) {
    toka_hal_bus_enable(TokaHalBusRNG);
    RCC->CCIPR2.clear(ll::RCC_CCIPR2_RNGSEL_MASK);
    random_mutex = toka_mutex_alloc(TokaMutexTypeNormal);
    srand(toka_hal_random_get());
}

uint32_t toka_hal_random_get(void) {
    toka_check(random_mutex != nullptr);
    toka_check(toka_mutex_acquire(random_mutex, TokaWaitForever) == TokaStatusOk);
    RNG->CR.set(ll::RNG_CR_RNGEN);
    const uint32_t value = read_value();
    RNG->CR.clear(ll::RNG_CR_RNGEN);
    toka_check(toka_mutex_release(random_mutex) == TokaStatusOk);
    return value;
}
