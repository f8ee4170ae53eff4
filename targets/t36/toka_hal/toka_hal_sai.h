// Audio interface: SAI1 block A as a 16-bit mono master transmitter fed by
// a GPDMA channel, and the amplifier, prepared but not started.
#pragma once

#include <ns4168/ns4168.h>

#include <cstddef>
#include <cstdint>

typedef enum {
    TokaHalSaiEventHalfTransfer = 0,
    TokaHalSaiEventTransferComplete = 1,
} TokaHalSaiEvent;

typedef enum {
    TokaHalSaiPinDriverPeripheral = 0,
    TokaHalSaiPinDriverManual = 1,
} TokaHalSaiPinDriver;

typedef void (*TokaHalSaiCallback)(TokaHalSaiEvent event, void* context);

typedef struct {
    TokaHalSaiCallback callback;
    void* callback_context;
    uint32_t dma_channel;
    const void* dma_data_ptr;
    size_t dma_data_size;
    NS4168* ns4168;
} TokaHalSai;

// False (after logging "toka_hal_sai_disable failed") when block A does not
// stop; the interface is then left unconfigured.
bool toka_hal_sai_init(void);
// The one instance.
TokaHalSai* toka_hal_sai_get(void);
// Callback for the DMA's half and complete transfers (interrupt context).
void toka_hal_sai_set_callback(TokaHalSaiCallback callback, void* context);
// Master clock divider for a kernel clock of `kernel_hz`: the integer part of
// kernel_hz / (44100 x 256), plus one when the first decimal exceeds 8. A
// divider above 63 is fatal.
uint32_t toka_hal_sai_mckdiv(uint32_t kernel_hz);
