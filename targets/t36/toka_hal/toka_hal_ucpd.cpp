/*
 * Runs UCPD1 as a USB-PD sink's physical layer: DMA moves the message bytes, and one interrupt
 * routine turns hardware flags into handler calls. The state sits in g_ucpd, shared by callers and
 * the interrupt, so line selection and transmission work on it inside a critical section. Init
 * comes first, then a line must be selected before messages can pass. An accepted message ends in
 * a tx_done call from the interrupt, unless deselecting the line drops it.
 */
#include <ll/gpdma.h>
#include <ll/pwr.h>
#include <ll/ucpd.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_deadline.h>
#include <toka_hal/toka_hal_dma.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_ucpd.h>

#include <cstring>

namespace {

using namespace ll;

// A message with a 2-byte header and seven 4-byte data objects takes 30 bytes, so the longest
// unextended one fits.
constexpr size_t kBufferBytes = 32;
// Configuration: kernel clock / 2, transition window 9, inter-frame gap 14,
// half-bit divider 13.
constexpr uint32_t kCfg1 = (1u << UCPD_CFG1_PSC_UCPDCLK_POS) | (9u << UCPD_CFG1_TRANSWIN_POS) |
                           (14u << UCPD_CFG1_IFRGAP_POS) | (13u << UCPD_CFG1_HBITCLKDIV_POS);
constexpr uint32_t kRxOrdsets = (UCPD_ORDSETEN_SOP | UCPD_ORDSETEN_HARD_RESET)
                                << UCPD_CFG1_RXORDSETEN_POS;
constexpr uint32_t kTypeC = UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2;
// The interrupts of an attached line.
constexpr uint32_t kLineIrqs = UCPD_SR_RXORDDET | UCPD_SR_RXMSGEND | UCPD_SR_TXMSGSENT |
                               UCPD_SR_TXMSGDISC | UCPD_SR_TXMSGABT | UCPD_SR_HRSTSENT |
                               UCPD_SR_HRSTDISC;
// GPDMA channel fields.
constexpr uint32_t kTr1Sinc = 1u << 3;
constexpr uint32_t kTr1Dinc = 1u << 19;
constexpr uint32_t kTr2Dreq = 1u << 10;  // the request comes from the destination
// The byte count in BR1, which the channel counts down as it moves data; it reads as the bytes
// still to come.
constexpr uint32_t kBr1BndtMask = 0xFFFFu;

struct Ucpd {
    alignas(4) uint8_t rx_buf[kBufferBytes];
    alignas(4) uint8_t tx_buf[kBufferBytes];
    const TokaHalUcpdHandlers* handlers;
    void* context;
    uint32_t rx_dma;
    uint32_t tx_dma;
    // 0 while no line is selected, otherwise 1 or 2. The interrupt arms reception again only while
    // it is non-zero.
    uint8_t line;
    uint8_t rx_ord_set;
    // Claims tx_buf from the start of a transmission until tx_end, or until the line is
    // deselected.
    bool tx_busy;
};

Ucpd g_ucpd;

DmaChannelRegs& rx_channel() { return GPDMA1->CH[g_ucpd.rx_dma]; }
DmaChannelRegs& tx_channel() { return GPDMA1->CH[g_ucpd.tx_dma]; }

// A running channel is reset before it is set up again; the flags of its last transfer are cleared
// even when it had already stopped.
void stop_channel(DmaChannelRegs& ch) {
    if (ch.CR.read() & DMA_CCR_EN) ch.CR.write(DMA_CCR_RESET);
    ch.FCR.write(DMA_CFCR_ALL);
}

// Offers the whole buffer each time, so each message starts at offset 0. The enable comes last,
// once addresses, count and request are in place.
void arm_rx() {
    DmaChannelRegs& ch = rx_channel();
    stop_channel(ch);
    ch.TR1.write(kTr1Dinc);  // bytes from RXDR into the buffer
    ch.TR2.write(UCPD1_RX_DMA_REQUEST);
    ch.BR1.write(kBufferBytes);
    ch.SAR.write(UCPD1->RXDR.address());
    ch.DAR.write(bus_address(g_ucpd.rx_buf, kBufferBytes));
    ch.CR.write(DMA_CCR_EN);
}

uint8_t level(uint32_t sr, uint32_t pos) { return static_cast<uint8_t>((sr >> pos) & 3); }

// The transmitter is freed before the handler runs, so the handler can start the next message from
// within tx_done.
void tx_end(TokaHalUcpdTx result) {
    g_ucpd.tx_busy = false;
    stop_channel(tx_channel());
    g_ucpd.handlers->tx_done(g_ucpd.context, result);
}

void ucpd_isr(void*) {
    const TokaHalUcpdHandlers* h = g_ucpd.handlers;
    void* context = g_ucpd.context;
    // Flags whose interrupt is masked are dropped. RXERR is let through regardless, because it
    // qualifies RXMSGEND below.
    const uint32_t sr = UCPD1->SR.read() & (UCPD1->IMR.read() | UCPD_SR_RXERR);
    if (sr & kTypeC) {
        // Acknowledged before the levels are read, so a change in between sets the flag anew. The
        // detectors then stay off until toka_hal_ucpd_set_cc_detect turns them on.
        UCPD1->ICR.write(sr & kTypeC);
        const uint32_t now = UCPD1->SR.read();
        UCPD1->CR.set(UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
        h->cc_event(context, level(now, UCPD_SR_VSTATE_CC1_POS),
                    level(now, UCPD_SR_VSTATE_CC2_POS));
    }
    // Handled ahead of reception: when a message has gone out and its answer is pending in the
    // same pass, the owner hears tx_done before rx.
    if (sr & UCPD_SR_TXMSGSENT) {
        UCPD1->ICR.write(UCPD_SR_TXMSGSENT);
        tx_end(TokaHalUcpdTxSent);
    }
    if (sr & UCPD_SR_TXMSGABT) {
        UCPD1->ICR.write(UCPD_SR_TXMSGABT);
        tx_end(TokaHalUcpdTxAborted);
    }
    if (sr & UCPD_SR_RXORDDET) {
        UCPD1->ICR.write(UCPD_SR_RXORDDET);
        // Kept for RXMSGEND, which may come in a later interrupt; this block stands first so that
        // both flags in one pass still belong together.
        g_ucpd.rx_ord_set = static_cast<uint8_t>(UCPD1->RX_ORDSET.read() & UCPD_RX_ORDSET_MASK);
    }
    if (sr & UCPD_SR_RXMSGEND) {
        UCPD1->ICR.write(UCPD_SR_RXMSGEND | UCPD_SR_RXOVR);
        DmaChannelRegs& ch = rx_channel();
        // Read before the channel is stopped, while the count still describes this message.
        const uint32_t left = ch.BR1.read() & kBr1BndtMask;
        stop_channel(ch);
        if (sr & UCPD_SR_RXERR) {
            h->rx_error(context);
        } else {
            // What arrived: the byte count, bounded by the buffer.
            size_t size = UCPD1->RX_PAYSZ.read() & 0x3FF;
            // With 14 left, 32 - 14 = 18 bytes have landed, and a reported size of 20 is cut to
            // 18. Limiting left to the buffer size keeps the subtraction from wrapping.
            const size_t landed = kBufferBytes - (left > kBufferBytes ? kBufferBytes : left);
            if (size > landed) size = landed;
            h->rx(context, g_ucpd.rx_ord_set, g_ucpd.rx_buf, size);
        }
        // The handler was given rx_buf itself, so DMA may write there again only after it returns;
        // a handler that needs the data later must copy it. The line is read afresh because the
        // handler may have deselected it.
        if (g_ucpd.line != 0) arm_rx();
    }
    if (sr & UCPD_SR_RXHRSTDET) {
        UCPD1->ICR.write(UCPD_SR_RXHRSTDET);
        h->hard_reset(context);
    }
    if (sr & UCPD_SR_TXMSGDISC) {
        UCPD1->ICR.write(UCPD_SR_TXMSGDISC);
        tx_end(TokaHalUcpdTxDiscarded);
    }
    // Bypasses tx_end, because Hard Reset signalling uses neither the DMA channel nor tx_busy.
    if (sr & (UCPD_SR_HRSTSENT | UCPD_SR_HRSTDISC)) {
        UCPD1->ICR.write(sr & (UCPD_SR_HRSTSENT | UCPD_SR_HRSTDISC));
        h->tx_done(context, TokaHalUcpdTxHardResetSent);
    }
}

}  // namespace

bool toka_hal_ucpd_init(const TokaHalUcpdHandlers* handlers, void* context,
                        uint32_t first_event_wait_ms) {
    toka_check(handlers != nullptr);
    g_ucpd.handlers = handlers;
    g_ucpd.context = context;
    g_ucpd.line = 0;
    g_ucpd.tx_busy = false;
    toka_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
    toka_hal_gpio_init_simple(&gpio_ucpd_cc2, GpioModeAnalog);
    toka_hal_bus_enable(TokaHalBusUCPD1);
    toka_hal_bus_enable(TokaHalBusCRC);
    UCPD1->CFG1.write(kCfg1 | kRxOrdsets);
    UCPD1->CFG2.write(0);  // fast-role-swap detection off, default filters
    toka_check(toka_hal_dma_allocate_gpdma_channel(&g_ucpd.rx_dma));
    toka_check(toka_hal_dma_allocate_gpdma_channel(&g_ucpd.tx_dma));
    // Message interrupts stay masked until toka_hal_ucpd_set_line selects a line.
    UCPD1->IMR.write(kTypeC | UCPD_SR_RXHRSTDET);
    PWR->UCPDR.set(PWR_UCPDR_DBDIS);  // dead-battery pull-downs released
    // The dividers are fixed once UCPDEN is set, so they are written earlier; CR takes writes only
    // after it.
    UCPD1->CFG1.set(UCPD_CFG1_UCPDEN);
    UCPD1->CR.write(UCPD_CR_ANAMODE | UCPD_CR_CCENABLE_MASK);
    UCPD1->CFG1.set(UCPD_CFG1_TXDMAEN | UCPD_CFG1_RXDMAEN);
    // The first Type-C event: a cable already in is flagged at once.
    TokaHalDeadline deadline(first_event_wait_ms);
    const bool seen = deadline.poll(UCPD1->SR, [](uint32_t sr) { return (sr & kTypeC) != 0; });
    // An event caught by the poll is cleared before the routine is installed, so it shows in the
    // return value and not as a cc_event call.
    UCPD1->ICR.write(kTypeC);
    // The slot is this module's alone: whatever an earlier start left goes.
    toka_hal_interrupt_set_isr_ex(TokaHalInterruptIdUCPD1, TokaHalInterruptPriorityHighest, nullptr,
                                  nullptr);
    toka_hal_interrupt_set_isr_ex(TokaHalInterruptIdUCPD1, TokaHalInterruptPriorityHighest,
                                  ucpd_isr, nullptr);
    return seen;
}

void toka_hal_ucpd_read_cc(uint8_t* cc1, uint8_t* cc2) {
    const uint32_t sr = UCPD1->SR.read();
    *cc1 = level(sr, UCPD_SR_VSTATE_CC1_POS);
    *cc2 = level(sr, UCPD_SR_VSTATE_CC2_POS);
}

void toka_hal_ucpd_set_cc_detect(bool enabled) {
    if (enabled) {
        UCPD1->CR.clear(UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
    } else {
        UCPD1->CR.set(UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
    }
}

void toka_hal_ucpd_set_line(uint8_t line) {
    toka_check(line <= 2);
    TokaCriticalSection critical;
    if (line == 0) {
        // The receiver goes off and the interrupts are masked before the flags are cleared, so
        // that no late flag is left behind.
        UCPD1->CR.clear(UCPD_CR_PHYRXEN);
        UCPD1->IMR.clear(kLineIrqs);
        UCPD1->ICR.write(kLineIrqs | UCPD_SR_RXOVR);
        stop_channel(rx_channel());
        stop_channel(tx_channel());
        g_ucpd.tx_busy = false;
        g_ucpd.line = 0;
        return;
    }
    g_ucpd.line = line;
    if (line == 2) {
        UCPD1->CR.set(UCPD_CR_PHYCCSEL);
    } else {
        UCPD1->CR.clear(UCPD_CR_PHYCCSEL);
    }
    // The channel is armed before the receiver goes on, so the first byte has somewhere to go.
    arm_rx();
    UCPD1->ICR.write(kLineIrqs | UCPD_SR_RXOVR);  // nothing left over from before
    UCPD1->IMR.set(kLineIrqs);
    UCPD1->CR.set(UCPD_CR_PHYRXEN);
}

bool toka_hal_ucpd_transmit(const uint8_t* data, size_t size) {
    toka_check(data != nullptr && size > 0 && size <= kBufferBytes);
    TokaCriticalSection critical;
    // Tested and claimed within one critical section, so a thread and a handler in the interrupt
    // cannot both take tx_buf.
    if (g_ucpd.line == 0 || g_ucpd.tx_busy) return false;
    g_ucpd.tx_busy = true;
    // DMA reads this copy, so the caller may reuse its buffer as soon as the call returns.
    memcpy(g_ucpd.tx_buf, data, size);
    DmaChannelRegs& ch = tx_channel();
    stop_channel(ch);
    ch.TR1.write(kTr1Sinc);  // bytes from the buffer into TXDR
    ch.TR2.write(UCPD1_TX_DMA_REQUEST | kTr2Dreq);
    ch.BR1.write(static_cast<uint32_t>(size));
    ch.SAR.write(bus_address(g_ucpd.tx_buf, size));
    ch.DAR.write(UCPD1->TXDR.address());
    ch.CR.write(DMA_CCR_EN);
    UCPD1->TX_ORDSET.write(UCPD_ORDSET_SOP);
    UCPD1->TX_PAYSZ.write(static_cast<uint32_t>(size));
    // TXSEND starts the message, so channel, ordered set and size are ready by now. The hardware
    // appends the CRC, which size leaves out: a header with one data object is 2 + 4 = 6 bytes.
    UCPD1->CR.modify(UCPD_CR_TXMODE_MASK, UCPD_CR_TXSEND);
    return true;
}

// tx_busy is not consulted: a Hard Reset overrides a message under way, which then ends as
// aborted.
bool toka_hal_ucpd_transmit_hard_reset(void) {
    TokaCriticalSection critical;
    if (g_ucpd.line == 0) return false;
    UCPD1->CR.set(UCPD_CR_TXHRST);
    return true;
}
