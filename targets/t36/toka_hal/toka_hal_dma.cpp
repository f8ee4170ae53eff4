/*
 * Hands out the channels of GPDMA1 from a static table and switches the bus clocks of both DMA
 * controllers. The early initialisation has to come before the first allocation: it empties the
 * table and turns on the clock that the channel reset needs. Allocation and release change the
 * table entry, the hardware and the interrupt slot inside one critical section, so other code does
 * not find them out of step.
 */
#include <ll/gpdma.h>
#include <ll/rcc.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka_hal/toka_hal_dma.h>
#include <toka_hal/toka_hal_interrupt.h>

namespace {

constexpr uint32_t kGpdmaChannels = 16;
constexpr uint32_t kLpdmaChannels = 4;
constexpr uint32_t kAllocatableTop = 11;  // 12..15 are the 2D-capable channels

TokaHalGpdmaChannel gpdma_channels[kGpdmaChannels];
TokaHalLpdmaChannel lpdma_channels[kLpdmaChannels];

}  // namespace

void toka_hal_dma_init_early(void) {
    // Every boot starts with no channel handed out.
    for (TokaHalGpdmaChannel& channel : gpdma_channels) channel = TokaHalGpdmaChannel{};
    RCC->AHB1ENR.set(ll::RCC_AHB1ENR_GPDMA1EN);
    RCC->AHB3ENR.set(ll::RCC_AHB3ENR_LPDMA1EN);
    for (uint32_t i = 0; i < kLpdmaChannels; ++i) {
        lpdma_channels[i].interrupt_id = TokaHalInterruptIdLPDMA1Channel0 + i;
    }
}

void toka_hal_dma_deinit_early(void) {
    RCC->AHB1ENR.clear(ll::RCC_AHB1ENR_GPDMA1EN);
    RCC->AHB3ENR.clear(ll::RCC_AHB3ENR_LPDMA1EN);
}

bool toka_hal_dma_allocate_gpdma_channel(uint32_t* gpdma_channel) {
    toka_check(gpdma_channel != nullptr);
    TokaCriticalSection critical;
    // The decrement sits in the test, so the body sees 11 down to 0 and the loop ends once 0 has
    // been tried.
    for (uint32_t n = kAllocatableTop + 1; n-- > 0;) {
        TokaHalGpdmaChannel& channel = gpdma_channels[n];
        if (channel.allocated) continue;
        channel.allocated = true;
        // Interrupt ids of the channels start at 1, so channel 11 gets id 12. The release path
        // uses the same offset.
        channel.interrupt_id = n + 1;
        toka_hal_interrupt_set_isr(static_cast<TokaHalInterruptId>(channel.interrupt_id), nullptr,
                                   nullptr);
        ll::LL_DMA_DeInit(GPDMA1, n);
        *gpdma_channel = n;
        return true;
    }
    return false;
}

void toka_hal_dma_free_gpdma_channel(uint32_t gpdma_channel) {
    if (gpdma_channel >= kGpdmaChannels) toka_crash("Invalid GPDMA channel");
    TokaCriticalSection critical;
    TokaHalGpdmaChannel& channel = gpdma_channels[gpdma_channel];
    channel.allocated = false;
    ll::LL_DMA_DeInit(GPDMA1, gpdma_channel);
    toka_hal_interrupt_set_isr(static_cast<TokaHalInterruptId>(gpdma_channel + 1), nullptr,
                               nullptr);
}

uint32_t toka_hal_dma_get_gpdma_interrupt_id(uint32_t gpdma_channel) {
    if (gpdma_channel >= kGpdmaChannels) toka_crash("Invalid GPDMA channel");
    if (!gpdma_channels[gpdma_channel].allocated) toka_crash("GPDMA channel is not allocated");
    return gpdma_channels[gpdma_channel].interrupt_id;
}
