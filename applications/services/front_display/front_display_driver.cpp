/*
 * Encodes frames into the LED chips' word stream in one shared buffer and sends it by GPDMA
 * through OCTOSPI1. Set-up writes go out at once and are polled to their end. Frames take a longer
 * path: the calling thread encodes and loads the channel but leaves it disabled, the scan's timer
 * interrupt enables it at the frame start, and the DMA interrupt counts the transfer or reports it
 * to the callback. Initialise first, start with the scan running, then send frames, each after the
 * previous transfer has ended.
 */
#include "front_display/front_display_driver.h"

#include <ll/gpdma.h>
#include <ll/octospi.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_deadline.h>
#include <toka_hal/toka_hal_dma.h>
#include <toka_hal/toka_hal_interrupt.h>

#include <atomic>
#include <cstring>

#include "front_display/front_display_scan.h"
#include "front_display/led_driver_encoding.h"

namespace {

// GPDMA channel fields.
constexpr uint32_t kTr1Sinc = 1u << 3;
constexpr uint32_t kTr1SblPos = 4, kTr1DblPos = 20;  // burst length - 1
constexpr uint32_t kCrTcie = 1u << 8;
constexpr uint32_t kCrPrioHigh = 3u << 22;
constexpr uint32_t kSrTcf = 1u << 8;
// OCTOSPI1's transmit request line.
constexpr uint32_t kRequestOctospi1 = 40;
// A frame of 13824 bytes is exactly 216 such bursts; the 40 bytes of a register write are less
// than one.
constexpr uint32_t kBurstBytes = 64;
// Port clock = kernel clock / (prescaler + 1): 20 MHz at 160 MHz.
constexpr uint32_t kPortPrescaler = 7;
// After this many completed transfers the scan output goes on.
constexpr uint32_t kStartupTransfers = 10;
constexpr uint32_t kVsyncs = 10;
// Bounds of the waits: a stuck DMA or scan must not stall the callers (the
// GUI's flush, the update's progress).
constexpr uint32_t kDmaWaitMs = 20;
constexpr uint32_t kMaxStartArms = 20;

// The counters are atomic because interrupts write them while a thread polls them.
struct FrontDisplayDriver {
    // Register writes and frames share this buffer. The DMA reads it while a transfer runs, so
    // nothing may be encoded into it until the channel is idle.
    alignas(4) uint8_t spi_buf[LED_DRIVER_FRAME_BYTES];
    uint16_t gamma_lut[FRONT_DISPLAY_GAMMA_ENTRIES];
    uint16_t index_lut[FRONT_DISPLAY_PIXELS];
    uint32_t dma_channel;
    std::atomic<uint32_t> refresh_count;
    std::atomic<uint32_t> vsync_count;
    FrontDisplayCallback load_done_callback;
    void* callback_context;
    bool initialised;
};

FrontDisplayDriver g_driver;

ll::DmaChannelRegs& channel() { return GPDMA1->CH[g_driver.dma_channel]; }

// Runs for frame transfers only, as polled sends leave the interrupt off. Counts 0 to 10 are the
// eleven start-up transfers, which do not reach the callback; the count then stays at 11 and later
// transfers call it, in interrupt context.
void transfer_done_isr(void*) {
    ll::DmaChannelRegs& ch = channel();
    if ((ch.SR.read() & kSrTcf) == 0) return;
    ch.FCR.write(kSrTcf);
    const uint32_t n = g_driver.refresh_count.load();
    if (n <= kStartupTransfers) {
        // The start-up transfers; the eleventh turns the scan output on.
        if (n == kStartupTransfers) front_display_scan_output_enable(true);
        g_driver.refresh_count.store(n + 1);
        return;
    }
    if (g_driver.load_done_callback != nullptr) {
        g_driver.load_done_callback(g_driver.callback_context);
    }
}

void port_init() {
    toka_hal_bus_enable(TokaHalBusOCTOSPI1);
    toka_hal_bus_reset(TokaHalBusOCTOSPI1);
    ll::OctospiRegs* port = OCTOSPI1;
    port->DCR2.write(kPortPrescaler);
    // Data phase only, on two lines: D0 carries SDI, D1 carries LE.
    port->CCR.write(ll::OCTOSPI_DMODE_TWO_LINES << ll::OCTOSPI_CCR_DMODE_POS);
    port->TCR.write(0);
    // With neither an instruction nor an address phase, the port starts clocking when data reaches
    // DR.
    port->CR.write(ll::OCTOSPI_CR_DMAEN | ll::OCTOSPI_CR_EN);
}

void dma_init() {
    toka_check(toka_hal_dma_allocate_gpdma_channel(&g_driver.dma_channel));
    ll::LL_DMA_DeInit(GPDMA1, g_driver.dma_channel);
    toka_hal_interrupt_set_isr_ex(
        static_cast<TokaHalInterruptId>(toka_hal_dma_get_gpdma_interrupt_id(g_driver.dma_channel)),
        TokaHalInterruptPriorityHighest, transfer_done_isr, nullptr);
}

// Loads the channel with `length` bytes of spi_buf and the port with the
// transfer's length, with or without the transfer-complete interrupt; the
// channel is enabled by the caller.
void load(uint32_t length, bool interrupt) {
    ll::DmaChannelRegs& ch = channel();
    // An enabled channel must not be reprogrammed, so a frame sent while the last one is still
    // running fails here.
    toka_check((ch.CR.read() & ll::DMA_CCR_EN) == 0);
    ch.FCR.write(ll::DMA_CFCR_ALL);
    ch.TR1.write(kTr1Sinc | ((kBurstBytes - 1) << kTr1SblPos) | ((kBurstBytes - 1) << kTr1DblPos));
    ch.TR2.write(kRequestOctospi1);
    ch.BR1.write(length);
    ch.SAR.write(ll::bus_address(g_driver.spi_buf, length));
    ch.DAR.write(OCTOSPI1->DR.address());
    ch.LLR.write(0);
    // Written without the enable bit: no data moves until send_and_wait or the frame start sets
    // it.
    ch.CR.write(kCrPrioHigh | (interrupt ? kCrTcie : 0));
}

// Needed before each transfer, because a VSYNC leaves the port set for one byte. DLR takes the
// length minus one: 39 for a register write.
void port_start(uint32_t length) {
    OCTOSPI1->FCR.write(ll::OCTOSPI_FCR_CTCF);
    OCTOSPI1->DLR.write(length - 1);
}

// Sends `length` bytes of spi_buf and waits (at most kDmaWaitMs) until the
// channel is idle.
bool send_and_wait(uint32_t length) {
    load(length, false);
    port_start(length);
    ll::DmaChannelRegs& ch = channel();
    ch.CR.set(ll::DMA_CCR_EN);
    // A frame takes 13824 x 4 = 55296 clocks, about 2.8 ms at 20 MHz, so the limit leaves ample
    // room for the longest transfer.
    TokaHalDeadline deadline(kDmaWaitMs);
    if (deadline.poll(ch.CR, [](uint32_t cr) { return (cr & ll::DMA_CCR_EN) == 0; })) return true;
    // Stop the channel so that a later arm finds it disabled.
    ch.CR.clear(ll::DMA_CCR_EN);
    ll::LL_DMA_DeInit(GPDMA1, g_driver.dma_channel);
    return false;
}

// Arms a frame transfer: it starts at the next synchronised frame start.
void send_buffer() {
    // Load first: once the sync is armed, the timer interrupt may enable the channel at any
    // moment.
    load(LED_DRIVER_FRAME_BYTES, true);
    front_display_scan_data_sync_enable();
}

bool write_reg(LedDriverCommand command, uint16_t red, uint16_t green, uint16_t blue) {
    led_driver_encode_reg_write(g_driver.spi_buf, command, red, green, blue);
    return send_and_wait(LED_DRIVER_REG_WRITE_BYTES);
}

}  // namespace

bool front_display_driver_init(uint8_t initial_brightness) {
    g_driver.refresh_count.store(0);
    g_driver.vsync_count.store(0);
    g_driver.load_done_callback = nullptr;
    g_driver.callback_context = nullptr;
    front_display_index_lut_generate(g_driver.index_lut);
    front_display_gamma_lut_generate(g_driver.gamma_lut, initial_brightness);
    port_init();
    dma_init();
    // Set before the first write, so that after a failed one the de-initialisation still releases
    // the channel and the port.
    g_driver.initialised = true;

    // The first write that times out skips the rest of the chain.
    if (!write_reg(LedDriverCmdWriteCfg1, 0x1730, 0x1730, 0x1730) ||
        !write_reg(LedDriverCmdWriteCfg2, 0x7FFF, 0x73FF, 0x5FFF) ||
        !write_reg(LedDriverCmdWriteCfg3, 0x41F7, 0x41F7, 0x41F7) ||
        !write_reg(LedDriverCmdWriteCfg4, 0x4001, 0x4001, 0x4001) ||
        !write_reg(LedDriverCmdEnOp, 0, 0, 0)) {
        return false;
    }
    led_driver_encode_frame(g_driver.spi_buf, front_display_black_frame, g_driver.index_lut,
                            g_driver.gamma_lut);
    return send_and_wait(LED_DRIVER_FRAME_BYTES);
}

bool front_display_driver_start(void) {
    led_driver_encode_frame(g_driver.spi_buf, front_display_black_frame, g_driver.index_lut,
                            g_driver.gamma_lut);
    // With one transfer completing per 5 ms step, the tenth pass arms transfer 10, the eleventh
    // finds the count at 9, waits, and arms transfer 11; the count is then 10 and the loop ends
    // after about 55 ms.
    for (uint32_t arms = 0; g_driver.refresh_count.load() <= kStartupTransfers - 1; arms++) {
        if (arms == kMaxStartArms) return false;
        toka_delay_ms(5);
        // A running transfer is left alone. One that is armed but not yet started is loaded again
        // with the same black frame.
        if ((channel().CR.read() & ll::DMA_CCR_EN) == 0) send_buffer();
    }
    return true;
}

// Overwrites the shared buffer before anything is checked, so call it only once the previous
// transfer has completed.
void front_display_driver_send_frame(const uint8_t* frame_buf) {
    toka_check(frame_buf != nullptr);
    led_driver_encode_frame(g_driver.spi_buf, frame_buf, g_driver.index_lut, g_driver.gamma_lut);
    send_buffer();
}

void front_display_driver_frame_start_isr(void) {
    // Frame starts at counts 0 to 9 send a VSYNC ahead of the data; later ones send the data
    // alone.
    if (g_driver.vsync_count.load() < kVsyncs) {
        OCTOSPI1->DLR.write(0);
        // The 8-bit access queues a single byte, matching the length of one set above.
        OCTOSPI1_DR8->write(LED_DRIVER_VSYNC_BYTE);
        g_driver.vsync_count.store(g_driver.vsync_count.load() + 1);
    }
    port_start(LED_DRIVER_FRAME_BYTES);
    channel().CR.set(ll::DMA_CCR_EN);
}

// A frame already encoded keeps its old levels. Encoding reads the same table, so the two must not
// overlap.
void front_display_driver_set_brightness(uint8_t brightness) {
    front_display_gamma_lut_generate(g_driver.gamma_lut, brightness);
}

// Initialisation clears the callback, so set it afterwards.
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    g_driver.load_done_callback = callback;
    g_driver.callback_context = context;
}

void front_display_driver_deinit(void) {
    if (!g_driver.initialised) return;
    g_driver.initialised = false;
    ll::DmaChannelRegs& ch = channel();
    // Silence the interrupt before the channel is reset. The channel number is still needed to
    // remove the handler, so the channel is freed after that.
    ch.CR.clear(kCrTcie);
    ll::LL_DMA_DeInit(GPDMA1, g_driver.dma_channel);
    toka_hal_interrupt_set_isr_ex(
        static_cast<TokaHalInterruptId>(toka_hal_dma_get_gpdma_interrupt_id(g_driver.dma_channel)),
        TokaHalInterruptPriorityHighest, nullptr, nullptr);
    toka_hal_dma_free_gpdma_channel(g_driver.dma_channel);
    OCTOSPI1->CR.write(0);
    toka_hal_bus_disable(TokaHalBusOCTOSPI1);
}

uint32_t front_display_driver_refresh_count(void) { return g_driver.refresh_count.load(); }

uint32_t front_display_driver_vsync_count(void) { return g_driver.vsync_count.load(); }
