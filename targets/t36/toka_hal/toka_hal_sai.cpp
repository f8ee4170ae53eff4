/*
 * Prepares SAI1 block A for mono 16-bit playback at 44.1 kHz without starting it.
 * toka_hal_sai_init routes the clock and pins, sets up the amplifier, stops the block, derives the
 * master clock divider, writes the frame set-up, and then claims a GPDMA channel and its
 * interrupt. The single `sai` instance is shared between thread code and sai_dma_isr, which finds
 * its channel through `sai.dma_channel` and forwards half and complete transfers to the registered
 * callback.
 */
#include <ll/gpdma.h>
#include <ll/rcc_bits.h>
#include <ll/sai.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_clock.h>
#include <toka_hal/toka_hal_dma.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_sai.h>

#define TAG "TokaHalSAI"

namespace {

constexpr uint32_t kFrameRate = 44100;
constexpr uint32_t kMckOversampling = 256;
constexpr uint32_t kMaxMckDiv = 63;
// A frame is two 16-bit slots, and the frame sync is low for the first 16 bits, so one slot falls
// in each half.
constexpr uint32_t kFrameBits = 32;
constexpr uint32_t kFrameSyncBits = 16;
constexpr uint32_t kSlots = 2;

// GPDMA channel interrupt enables (CR) and flags (SR, FCR): transfer
// complete, half transfer, data transfer error, update link error, user
// setting error, trigger overrun.
constexpr uint32_t kDmaTc = 1U << 8;
constexpr uint32_t kDmaHt = 1U << 9;
constexpr uint32_t kDmaDte = 1U << 10;
constexpr uint32_t kDmaUle = 1U << 11;
constexpr uint32_t kDmaUse = 1U << 12;
constexpr uint32_t kDmaTo = 1U << 14;

TokaHalSai sai;

void configure_pins(TokaHalSaiPinDriver driver) {
    const GpioPin* pins[] = {&gpio_i2s_sd, &gpio_i2s_fs, &gpio_i2s_sck};
    for (const GpioPin* pin : pins) {
        if (driver == TokaHalSaiPinDriverPeripheral) {
            toka_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow,
                                  GpioAltFn13SAI1);
        } else {
            toka_hal_gpio_init_simple(pin, GpioModeOutputPushPull);
        }
    }
}

// Clearing SAIEN only requests the stop: the hardware finishes the current frame before the bit
// reads 0, hence the poll. The poll count scales with the core clock, for example 22857 * 4 =
// 91428 reads at 160 MHz. The last read catches a stop that came after the final poll.
bool disable_block_a() {
    SAI1->A.CR1.clear(ll::SAI_CR1_SAIEN);
    const uint32_t polls = (toka_hal_clock_get_core_freq() / 7000U) * 4U;
    for (uint32_t i = 0; i < polls; ++i) {
        if ((SAI1->A.CR1.read() & ll::SAI_CR1_SAIEN) == 0) return true;
    }
    return (SAI1->A.CR1.read() & ll::SAI_CR1_SAIEN) == 0;
}

void log_rate(uint32_t kernel_hz, uint32_t mckdiv) {
    const uint32_t real_freq = kernel_hz / (mckdiv * kMckOversampling);
    toka_log_print_format(TokaLogLevelInfo, TAG, "mckdiv: %lu, real_freq: %lu",
                          static_cast<unsigned long>(mckdiv),
                          static_cast<unsigned long>(real_freq));
    // Deviation in hundredths of a percent, rounded; the formatter has no
    // floating point.
    const bool below = real_freq < kFrameRate;
    const uint32_t diff = below ? kFrameRate - real_freq : real_freq - kFrameRate;
    // Adding half the divisor rounds to nearest. A 48 MHz kernel clock with divider 4 gives 46875
    // Hz, a difference of 2775, and prints 6.29%.
    const uint32_t hundredths = (diff * 10000U + kFrameRate / 2) / kFrameRate;
    toka_log_print_format(TokaLogLevelInfo, TAG, "error: %s%lu.%02lu%%", below ? "-" : "",
                          static_cast<unsigned long>(hundredths / 100),
                          static_cast<unsigned long>(hundredths % 100));
}

void configure_block_a(uint32_t mckdiv) {
    // This write replaces the whole register, so DMAEN must be set after it. With two slots, MONO
    // makes the transmitter repeat slot 0 in slot 1, so memory holds one sample per frame.
    SAI1->A.CR1.write(ll::SAI_CR1_MODE_MASTER_TX | ll::SAI_CR1_PRTCFG_FREE | ll::SAI_CR1_DS_16BIT |
                      ll::SAI_CR1_CKSTR | ll::SAI_CR1_MONO | (mckdiv << ll::SAI_CR1_MCKDIV_POS));
    SAI1->A.CR2.write(ll::SAI_CR2_FTH_EMPTY | ll::SAI_CR2_COMP_NONE);
    // Active low (FSPOL clear), one bit early, channel side.
    SAI1->A.FRCR.write(((kFrameBits - 1) << ll::SAI_FRCR_FRL_POS) |
                       ((kFrameSyncBits - 1) << ll::SAI_FRCR_FSALL_POS) | ll::SAI_FRCR_FSDEF |
                       ll::SAI_FRCR_FSOFF);
    SAI1->A.SLOTR.write((0U << ll::SAI_SLOTR_FBOFF_POS) | ll::SAI_SLOTR_SLOTSZ_16BIT |
                        ((kSlots - 1) << ll::SAI_SLOTR_NBSLOT_POS) | ll::SAI_SLOTR_SLOTEN_ALL);
    SAI1->PDMCR.clear(ll::SAI_PDMCR_PDMEN);
}

void sai_dma_isr(void* context) {
    (void)context;
    ll::DmaChannelRegs& ch = GPDMA1->CH[sai.dma_channel];
    const uint32_t sr = ch.SR.read();
    if (sr & kDmaTc) {
        // The flag is cleared before the callback runs, so an event that arrives during the
        // callback is latched again and not lost.
        ch.FCR.write(kDmaTc);
        if (sai.callback != nullptr)
            sai.callback(TokaHalSaiEventTransferComplete, sai.callback_context);
    }
    if (sr & kDmaHt) {
        ch.FCR.write(kDmaHt);
        if (sai.callback != nullptr)
            sai.callback(TokaHalSaiEventHalfTransfer, sai.callback_context);
    }
    if (sr & kDmaTo) toka_crash("SAI DMA trigger overrun");
    if (sr & kDmaUse) toka_crash("SAI DMA user setting error Hi");
    if (sr & kDmaUle) toka_crash("SAI DMA user setting error Lo");
    if (sr & kDmaDte) toka_crash("SAI DMA data transfer error");
}

}  // namespace

uint32_t toka_hal_sai_mckdiv(uint32_t kernel_hz) {
    const uint64_t base = static_cast<uint64_t>(kFrameRate) * kMckOversampling;
    uint64_t mckdiv = kernel_hz / base;
    // At 160 MHz the ratio is 14.17, the first decimal is 1 and the divider stays 14. At 22.4 MHz
    // it is 1.98, the decimal is 9 and the divider becomes 2.
    const uint64_t first_decimal = (static_cast<uint64_t>(kernel_hz) * 10U / base) % 10U;
    if (first_decimal > 8) mckdiv += 1;
    toka_check(mckdiv <= kMaxMckDiv);
    return static_cast<uint32_t>(mckdiv);
}

bool toka_hal_sai_init(void) {
    // 1. Kernel clock, peripheral clock, pins.
    RCC->CCIPR2.modify(ll::RCC_CCIPR2_SAI1SEL_MASK, ll::RCC_CCIPR2_SAI1SEL_PLL1P);
    toka_hal_bus_enable(TokaHalBusSAI1);
    configure_pins(TokaHalSaiPinDriverPeripheral);

    // 2. Amplifier off.
    sai.ns4168 = ns4168_alloc(&gpio_audio_en);
    ns4168_init(sai.ns4168);

    // 3. Block A stopped.
    if (!disable_block_a()) {
        TOKA_LOG_E(TAG, "toka_hal_sai_disable failed");
        return false;
    }

    // 4., 5. Master clock divider.
    SAI1->GCR.write(0);
    const uint32_t kernel_hz = toka_hal_clock_get_freq(TokaHalClockHwSAI1);
    const uint32_t mckdiv = toka_hal_sai_mckdiv(kernel_hz);
    log_rate(kernel_hz, mckdiv);

    // 6. Block A.
    configure_block_a(mckdiv);

    // 7. DMA channel with its interrupts.
    toka_check(toka_hal_dma_allocate_gpdma_channel(&sai.dma_channel));
    GPDMA1->CH[sai.dma_channel].CR.set(kDmaTc | kDmaHt | kDmaTo | kDmaUse | kDmaUle | kDmaDte);
    toka_hal_interrupt_set_isr(
        static_cast<TokaHalInterruptId>(toka_hal_dma_get_gpdma_interrupt_id(sai.dma_channel)),
        sai_dma_isr, nullptr);

    // 8. DMA requests of block A.
    SAI1->A.CR1.set(ll::SAI_CR1_DMAEN);
    TOKA_LOG_I(TAG, "toka_hal_sai_init done");
    return true;
}

TokaHalSai* toka_hal_sai_get(void) { return &sai; }

void toka_hal_sai_set_callback(TokaHalSaiCallback callback, void* context) {
    // A null callback is allowed and turns notifications off.
    sai.callback_context = context;
    sai.callback = callback;
}
