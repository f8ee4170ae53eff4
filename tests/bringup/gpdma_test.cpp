// GPDMA1 channels on the virtual board: trigger-driven circular lists and
// blocks paced by a peripheral's request line, with the channel interrupt.
#include <gtest/gtest.h>
#include <ll/gpdma.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_dma.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_spi_config.h>

#include <vector>

#include "bus_board.h"

using namespace bringup_test;

namespace {

// TR1, TR2, LLR fields.
constexpr uint32_t kSinc = 1u << 3;
constexpr uint32_t kSwreq = 1u << 9;
constexpr uint32_t kTrigmBurst = 3u << 14;
constexpr uint32_t kTrigRising = 1u << 24;
// Six update bits, one for each word of a list node: on every link the channel reloads TR1, TR2,
// BR1, SAR, DAR and LLR, in the order the test fills `node`.
constexpr uint32_t kLlrAll =
    (1u << 31) | (1u << 30) | (1u << 29) | (1u << 28) | (1u << 27) | (1u << 16);
constexpr uint32_t kCrEn = 1u << 0, kTcie = 1u << 8, kHtie = 1u << 9;
constexpr uint32_t kTcf = 1u << 8, kHtf = 1u << 9;

// A peripheral register at a free device address that keeps what is written.
constexpr uint32_t kSinkBase = 0x4FF00000u;
// Maps itself on construction and unmaps on destruction. The mapping holds `this`, so a Sink must
// stay where it was built and outlive the transfers that write to it. Only the low byte of each
// write is kept.
struct Sink {
    std::vector<uint8_t> bytes;
    Sink() { sim_mmio_map(kSinkBase, 0x100, read, write, this); }
    ~Sink() { sim_mmio_unmap(kSinkBase); }
    static uint32_t read(void*, uint32_t, uint32_t) { return 0; }
    static void write(void* ctx, uint32_t, uint32_t value, uint32_t) {
        static_cast<Sink*>(ctx)->bytes.push_back(static_cast<uint8_t>(value));
    }
};

struct ChannelIrq {
    uint32_t channel = 0;
    int tc = 0, ht = 0;
    uint64_t tc_cycle = 0;
};

// Reads the status once and clears just the flags it saw, so a flag raised between the read and
// the clear stays set for the next interrupt. tc_cycle holds the time of the latest completed
// block.
void channel_isr(void* context) {
    auto* irq = static_cast<ChannelIrq*>(context);
    ll::DmaChannelRegs& ch = GPDMA1->CH[irq->channel];
    const uint32_t sr = ch.SR.read();
    if (sr & kTcf) {
        irq->tc++;
        irq->tc_cycle = sim_now();
    }
    if (sr & kHtf) irq->ht++;
    ch.FCR.write(sr & (kTcf | kHtf));
}

// The interrupt id is derived from irq->channel, so the channel has to be allocated before this
// call. The handler keeps the pointer, so `irq` must live as long as the channel can interrupt.
void install(ChannelIrq* irq) {
    toka_hal_interrupt_set_isr_ex(
        static_cast<TokaHalInterruptId>(toka_hal_dma_get_gpdma_interrupt_id(irq->channel)),
        TokaHalInterruptPriorityNormal, channel_isr, irq);
}

TEST(Buses, GpdmaCircularListMovesOneBytePerTrigger) {
    BusModels m;
    Sink sink;
    ChannelIrq irq;
    constexpr int kTriggers = 10;
    alignas(4) static uint8_t source[4] = {0x11, 0x22, 0x33, 0x44};
    alignas(16) static uint32_t node[6];
    bool still_running = false;
    size_t moved_without_triggers = 0;
    TaskRun run = run_task([&] {
        platform_start();
        toka_hal_dma_init_early();
        ASSERT_TRUE(toka_hal_dma_allocate_gpdma_channel(&irq.channel));
        install(&irq);
        const uint32_t src = ll::bus_address(source, sizeof source);
        const uint32_t at = ll::bus_address(node, sizeof node);
        const uint32_t tr1 = kSinc;  // bytes in, bytes out, one-beat bursts
        // The software request keeps the channel ready to move data, which leaves the trigger as
        // the only thing holding it back: one rising trigger releases one burst, here a single
        // byte.
        const uint32_t tr2 =
            kSwreq | kTrigmBurst | (sim::gpdma::kTriggerTim5Update << 16) | kTrigRising;
        // The node's address is split over two registers. For a node at 0x20001230, LBAR gets
        // 0x20000000 and the link gets 0x1230; the mask drops the two lowest bits, so the node
        // must be word-aligned.
        const uint32_t llr = kLlrAll | (at & 0xFFFCu);  // the node links to itself
        node[0] = tr1;
        node[1] = tr2;
        node[2] = sizeof source;
        node[3] = src;
        node[4] = kSinkBase;
        node[5] = llr;
        ll::DmaChannelRegs& ch = GPDMA1->CH[irq.channel];
        ch.LBAR.write(at & 0xFFFF0000u);
        // The first pass runs from the registers and later ones from the node, so both get the
        // same values. CR comes last because it starts the channel.
        ch.TR1.write(tr1);
        ch.TR2.write(tr2);
        ch.BR1.write(sizeof source);
        ch.SAR.write(src);
        ch.DAR.write(kSinkBase);
        ch.LLR.write(llr);
        ch.CR.write(kTcie | kCrEn);
        // The triggers fall at 10, 20 and so on up to 100 us, well inside the first 1 ms delay.
        // The second delay has none, so a channel that ran on by itself would move more bytes
        // there.
        for (int i = 1; i <= kTriggers; ++i) {
            sim_event_schedule_in(
                sim_us_to_cycles(10) * static_cast<uint64_t>(i),
                [](void* p) { static_cast<sim::gpdma::Gpdma*>(p)->trigger(46); },
                &m.base.platform.gpdma1);
        }
        toka_delay_ms(1);
        moved_without_triggers = sink.bytes.size();
        toka_delay_ms(1);
        // Read before the channel is freed. A circular list never finishes, so between triggers
        // the channel waits without being idle.
        still_running = (ch.SR.read() & ll::DMA_CSR_IDLEF) == 0;
        toka_hal_dma_free_gpdma_channel(irq.channel);
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    // Ten triggers over four source bytes make two full passes and the first two bytes of a third.
    const std::vector<uint8_t> expected = {0x11, 0x22, 0x33, 0x44, 0x11,
                                           0x22, 0x33, 0x44, 0x11, 0x22};
    EXPECT_EQ(sink.bytes, expected);
    EXPECT_EQ(moved_without_triggers, expected.size());
    EXPECT_TRUE(still_running);
    EXPECT_EQ(irq.tc, 2);  // two full passes over the block
    EXPECT_EQ(m.base.platform.gpdma1.counters(irq.channel).triggers,
              static_cast<uint64_t>(kTriggers));
}

TEST(Buses, GpdmaBlockFollowsThePeripheralsPace) {
    BusModels m;
    ChannelIrq irq;
    constexpr size_t kBlock = 13824;
    static uint8_t block[kBlock];
    // i * 31 alone repeats every 256 bytes in its low byte, so the shift adds one for each 512:
    // byte 0 is 0 and byte 512 is 1. A 512-byte stretch sent twice or out of order therefore shows
    // in the comparison.
    for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    std::vector<uint8_t> sent;
    m.spi.add_listener([&](const sim::spi::SpiByte& byte) { sent.push_back(byte.value); });
    uint64_t start = 0;
    bool idle_after = false;
    TaskRun run = run_task([&] {
        platform_start();
        toka_hal_dma_init_early();
        toka_hal_spi_config_init_early();
        toka_hal_spi_acquire(&toka_hal_spi_bus_handle_back_display);
        // Transmit requests on: configured with the peripheral off.
        SPI1->CR1.clear(ll::SPI_CR1_SPE);
        SPI1->CFG1.set(ll::SPI_CFG1_TXDMAEN);
        SPI1->CR1.set(ll::SPI_CR1_SPE);
        // The start follows the enable because the SPI takes CSTART only while SPE is set.
        SPI1->CR1.set(ll::SPI_CR1_CSTART);
        ASSERT_TRUE(toka_hal_dma_allocate_gpdma_channel(&irq.channel));
        install(&irq);
        ll::DmaChannelRegs& ch = GPDMA1->CH[irq.channel];
        ch.TR1.write(kSinc);
        // No software request this time: the channel moves a byte when SPI1 asks for one. Only the
        // source address increments, so each byte goes to the same data register.
        ch.TR2.write(sim::gpdma::kRequestSpi1Tx);
        ch.BR1.write(kBlock);
        ch.SAR.write(ll::bus_address(block, kBlock));
        ch.DAR.write(SPI1->TXDR.address());
        start = sim_now();
        ch.CR.write(kTcie | kHtie | kCrEn);
        // The block needs 13824 * 100 ns, about 1.38 ms, so after 3 ms the channel should be idle.
        toka_delay_ms(3);
        idle_after = (ch.SR.read() & ll::DMA_CSR_IDLEF) != 0;
        toka_hal_dma_free_gpdma_channel(irq.channel);
        toka_hal_spi_release(&toka_hal_spi_bus_handle_back_display);
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_EQ(irq.tc, 1);
    EXPECT_EQ(irq.ht, 1);
    EXPECT_TRUE(idle_after);
    // The size has to be asserted first: the comparison below walks `sent` to its end and would
    // read past `block` if more bytes had been sent.
    ASSERT_EQ(sent.size(), kBlock);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), block));
    // The last byte enters the 16-byte FIFO 16 bytes before the end of the
    // bus time: 100 ns a byte at 80 MHz.
    const double expected = static_cast<double>(sim_ns_to_cycles((kBlock - 16) * 100));
    // 13808 bytes at 100 ns give 1380.8 us, and the 2 % tolerance allows about 27.6 us either way
    // for start-up and interrupt delay.
    EXPECT_NEAR(static_cast<double>(irq.tc_cycle - start), expected, 0.02 * expected);
}

}  // namespace
