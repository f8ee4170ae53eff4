// DMA: bus clocks of GPDMA1 and LPDMA1 and the allocator of GPDMA channels.
#pragma once

#include <cstdint>

typedef struct {
    bool allocated;
    uint32_t interrupt_id;  // the channel's TokaHalInterruptId
} TokaHalGpdmaChannel;

typedef struct {
    bool allocated;
    uint32_t interrupt_id;
} TokaHalLpdmaChannel;

void toka_hal_dma_init_early(void);
void toka_hal_dma_deinit_early(void);

// Reserves a free channel (searching 11 down to 0; the 2D channels 12..15
// are never handed out), resets it, removes any handler from its slot and
// returns its number. False when all twelve are taken.
bool toka_hal_dma_allocate_gpdma_channel(uint32_t* gpdma_channel);
// Releases the channel: reset, handler removed.
void toka_hal_dma_free_gpdma_channel(uint32_t gpdma_channel);
// TokaHalInterruptId of an allocated channel; a channel above 15 or not
// allocated is fatal.
uint32_t toka_hal_dma_get_gpdma_interrupt_id(uint32_t gpdma_channel);
