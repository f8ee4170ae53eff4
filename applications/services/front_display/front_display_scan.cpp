/*
 * Runs the line scan in hardware and offers a one-shot start signal in step with it. Each TIM5
 * update starts TIM8's burst of grayscale clocks and lets a circular DMA pass one table byte to
 * SPI2, so the lines advance without interrupts. Interrupts serve only an armed synchronisation:
 * the end of a DMA pass enables the compare interrupt, which calls the LED driver's hook and
 * switches itself off. Initialise before starting; the table may be rewritten while the scan runs.
 */
#include "front_display/front_display_scan.h"

#include <ll/core_regs.h>
#include <ll/gpdma.h>
#include <ll/spi.h>
#include <ll/tim.h>
#include <toka/core/check.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_dma.h>
#include <toka_hal/toka_hal_interrupt.h>

#include <cstring>

namespace {

// None of the line codes below equals this one.
constexpr uint8_t kCodeOff = 0x20;
constexpr uint8_t kScanCodes[24] = {0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02,
                                    0x12, 0x0A, 0x1A, 0x06, 0x16, 0x0E, 0x1E, 0x40,
                                    0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};
// Divide ratios minus one, as the registers take them (160 MHz kernel clock).
constexpr uint32_t kTim5Psc = 15, kTim5Arr = 179, kTim5Ccr1 = 170, kTim5Ccr2 = 176;
constexpr uint32_t kTim8Psc = 9, kTim8Arr = 1, kTim8Ccr4 = 1, kTim8Rcr = 137;
// A field value n divides by 2^(n+1), so 2 gives 8.
constexpr uint32_t kSpiMbrDiv8 = 2u << ll::SPI_CFG1_MBR_POS;
// GPDMA fields.
constexpr uint32_t kTr1Sinc = 1u << 3;
// The trigger applies per burst: with one-byte bursts, each rising trigger releases one byte.
constexpr uint32_t kTr2TrigmBurst = 3u << 14, kTr2TrigselPos = 16, kTr2TrigRising = 1u << 24;
// The bits that make the channel reload each register from the item, the link included, so that an
// item pointing at itself repeats without end.
constexpr uint32_t kLlrUpdateAll =
    (1u << 31) | (1u << 30) | (1u << 29) | (1u << 28) | (1u << 27) | (1u << 16);
constexpr uint32_t kCrTcie = 1u << 8;
constexpr uint32_t kSrTcf = 1u << 8;
constexpr uint32_t kRequestSpi2Tx = 9;
constexpr uint32_t kTriggerTim5Update = 46;

// A linked-list item that reloads TR1, TR2, BR1, SAR, DAR and LLR.
struct alignas(16) DmaNode {
    // The channel fetches these words in this order, which has to match the update bits from the
    // highest down.
    uint32_t tr1, tr2, br1, sar, dar, llr;
};

struct FrontDisplayScan {
    DmaNode dma_link_node;
    uint32_t dma_channel;
    alignas(4) uint8_t scan_order_table[24];
    bool initialised;
};

// Static storage, because the DMA keeps reading the link item and the table for as long as the
// scan runs.
FrontDisplayScan g_scan;

ll::DmaChannelRegs& channel() { return GPDMA1->CH[g_scan.dma_channel]; }

TokaHalInterruptId channel_interrupt() {
    return static_cast<TokaHalInterruptId>(toka_hal_dma_get_gpdma_interrupt_id(g_scan.dma_channel));
}

// End of a pass over the 24 lines: disarm, and let the next compare 1 (early
// in the first line of the next pass) start the frame.
void pass_done_isr(void*) {
    ll::DmaChannelRegs& ch = channel();
    if ((ch.SR.read() & kSrTcf) == 0) return;
    ch.FCR.write(kSrTcf);
    // One shot: later passes still set the flag but no longer interrupt.
    ch.CR.clear(kCrTcie);
    // The compare matches on each line, so its flag is normally already set; left there, it would
    // fire at once instead of at the next match. Writing ones leaves the other flags unchanged.
    TIM5->SR.write(~ll::TIM_SR_CC1IF);
    TIM5->DIER.set(ll::TIM_DIER_CC1IE);
}

void timers_init() {
    toka_hal_bus_enable(TokaHalBusTIM5);
    toka_hal_bus_reset(TokaHalBusTIM5);
    toka_hal_bus_enable(TokaHalBusTIM8);
    toka_hal_bus_reset(TokaHalBusTIM8);

    ll::TimRegs* t5 = TIM5;
    t5->PSC.write(kTim5Psc);
    t5->ARR.write(kTim5Arr);
    t5->CCR1.write(kTim5Ccr1);
    t5->CCR2.write(kTim5Ccr2);
    t5->CCMR1.write(ll::tim_ccmr_ocmode(ll::TIM_OCMODE_TOGGLE, 0) |
                    ll::tim_ccmr_ocmode(ll::TIM_OCMODE_PWM1, 8));
    // Active-low PWM keeps channel 2 low up to count 175 and high for the last four counts, 0.4
    // us, after the line's grayscale clocks have ended.
    t5->CCER.write(ll::tim_ccer_cce(1) | ll::tim_ccer_ccp(1) | ll::tim_ccer_cce(2) |
                   ll::tim_ccer_ccp(2));
    // Puts each update on the trigger output, which starts TIM8.
    t5->CR2.write(ll::TIM_CR2_MMS_UPDATE);
    t5->DIER.write(0);
    t5->SR.write(0);

    ll::TimRegs* t8 = TIM8;
    t8->PSC.write(kTim8Psc);
    t8->ARR.write(kTim8Arr);
    t8->RCR.write(kTim8Rcr);
    t8->CCR4.write(kTim8Ccr4);
    t8->CCMR2.write(ll::tim_ccmr_ocmode(ll::TIM_OCMODE_PWM1, 8));
    t8->CCER.write(ll::tim_ccer_ccne(4));
    t8->BDTR.write(ll::TIM_BDTR_MOE);
    // Trigger mode only starts the counter. One-pulse mode stops it after the repetitions, so each
    // line's trigger begins a fresh burst.
    t8->SMCR.write(ll::TIM_SMCR_SMS_TRIGGER | ll::tim_smcr_ts(ll::TIM8_ITR_TIM5));
    t8->CR1.write(ll::TIM_CR1_OPM);

    ll::nvic_set_priority(ll::TIM5_IRQ, 0);
    ll::nvic_enable(ll::TIM5_IRQ);
}

void spi_init() {
    toka_hal_bus_enable(TokaHalBusSPI2);
    toka_hal_bus_reset(TokaHalBusSPI2);
    ll::SpiRegs* spi = SPI2;
    spi->CFG1.write(kSpiMbrDiv8 | ll::SPI_DATAWIDTH_8BIT | ll::SPI_CFG1_TXDMAEN);
    spi->CFG2.write(ll::SPI_MODE_MASTER | ll::SPI_SIMPLEX_TX | ll::SPI_NSS_SOFT |
                    ll::SPI_MSB_FIRST | ll::SPI_POLARITY_LOW | ll::SPI_PHASE_1EDGE);
    spi->CR1.write(ll::SPI_CR1_SSI | ll::SPI_CR1_SPE);
    spi->CR1.set(ll::SPI_CR1_CSTART);
    // Sent by hand because the DMA delivers nothing until the first timer update, and the first
    // latch comes before that.
    ll::spi_txdr8(spi).write(kCodeOff);
}

void dma_init() {
    toka_check(toka_hal_dma_allocate_gpdma_channel(&g_scan.dma_channel));
    ll::LL_DMA_DeInit(GPDMA1, g_scan.dma_channel);
    const uint32_t node_at = ll::bus_address(&g_scan.dma_link_node, sizeof(DmaNode));
    DmaNode& node = g_scan.dma_link_node;
    node.tr1 = kTr1Sinc;  // byte beats, one-beat bursts
    node.tr2 =
        kRequestSpi2Tx | kTr2TrigmBurst | (kTriggerTim5Update << kTr2TrigselPos) | kTr2TrigRising;
    // One byte per line: a block lasts 24 x 18 = 432 us, and its end is the end of a pass.
    node.br1 = sizeof g_scan.scan_order_table;
    node.sar = ll::bus_address(g_scan.scan_order_table, sizeof g_scan.scan_order_table);
    node.dar = SPI2->TXDR.address();
    // The item links to itself, which makes the channel circular. LLR takes the lower half of its
    // address and LBAR the upper half.
    node.llr = kLlrUpdateAll | (node_at & 0xFFFCu);

    ll::DmaChannelRegs& ch = channel();
    ch.LBAR.write(node_at & 0xFFFF0000u);
    // The first pass runs from these registers and the item is fetched only at its end, so both
    // must hold the same values.
    ch.TR1.write(node.tr1);
    ch.TR2.write(node.tr2);
    ch.BR1.write(node.br1);
    ch.SAR.write(node.sar);
    ch.DAR.write(node.dar);
    ch.LLR.write(node.llr);
    toka_hal_interrupt_set_isr_ex(channel_interrupt(), TokaHalInterruptPriorityKamiSama,
                                  pass_done_isr, nullptr);
    // Enabled last; the channel then waits for TIM5's updates.
    ch.CR.write(ll::DMA_CCR_EN);
}

}  // namespace

// Scan timer, compare 1: the synchronised frame start, once.
extern "C" void TIM5_IRQHandler(void) {
    ll::TimRegs* t5 = TIM5;
    const uint32_t sr = t5->SR.read();
    if ((sr & ll::TIM_SR_CC1IF) == 0) return;
    t5->SR.write(~ll::TIM_SR_CC1IF);
    // Switched off before the hook runs, so one arming gives one frame start.
    t5->DIER.clear(ll::TIM_DIER_CC1IE);
    front_display_driver_frame_start_isr();
}

void front_display_scan_init(void) {
    // The table is filled before the DMA can read it.
    memset(g_scan.scan_order_table, kCodeOff, sizeof g_scan.scan_order_table);
    timers_init();
    spi_init();
    dma_init();
    g_scan.initialised = true;
}

void front_display_scan_start(void) { TIM5->CR1.set(ll::TIM_CR1_CEN); }

// The DMA is not stopped for this, so the pass in progress may send a mix of old and new codes.
void front_display_scan_output_enable(bool enable) {
    if (enable) {
        memcpy(g_scan.scan_order_table, kScanCodes, sizeof kScanCodes);
    } else {
        memset(g_scan.scan_order_table, kCodeOff, sizeof g_scan.scan_order_table);
    }
}

void front_display_scan_data_sync_enable(void) {
    ll::DmaChannelRegs& ch = channel();
    // Each pass sets this flag even while the interrupt is off. A stale one would signal the end
    // of a pass in the middle of one.
    ch.FCR.write(kSrTcf);
    ch.CR.set(kCrTcie);
}

void front_display_scan_deinit(void) {
    if (!g_scan.initialised) return;
    g_scan.initialised = false;
    // Interrupts first, then the rest.
    ll::nvic_disable(ll::TIM5_IRQ);
    TIM5->DIER.write(0);
    channel().CR.clear(kCrTcie);
    TIM5->CR1.write(0);
    TIM8->CR1.write(0);
    ll::LL_DMA_DeInit(GPDMA1, g_scan.dma_channel);
    // Looks up the interrupt by channel number, so it comes before the channel is freed.
    toka_hal_interrupt_set_isr_ex(channel_interrupt(), TokaHalInterruptPriorityKamiSama, nullptr,
                                  nullptr);
    toka_hal_dma_free_gpdma_channel(g_scan.dma_channel);
    SPI2->CR1.write(0);
    toka_hal_bus_disable(TokaHalBusSPI2);
    toka_hal_bus_disable(TokaHalBusTIM8);
    toka_hal_bus_disable(TokaHalBusTIM5);
}
