// The USB Power Delivery sink: finds the attached CC line and the Type-C
// current, takes the source's capabilities, requests a contract (fixed or
// programmable, kept alive every 10 s), answers what a sink must answer, and
// falls back to plain Type-C current after three hard resets. It runs on the
// power service's event loop and reports every contract that applies.
#pragma once

#include <toka/core/message_queue.h>

#include <cstdint>

#include "power_usb_pd_port.h"
#include "power_usb_pd_protocol.h"

typedef struct {
    uint32_t passive_mode_current;  // mA: the Type-C current advertisement
    uint8_t cap_number;             // entries used in `cap`
    uint8_t cc_line;                // 0 none, 1 CC1, 2 CC2
    uint8_t cap_id_current;         // object position of the accepted contract, 0 if none
    PowerUsbPdCap cap[PD_MSG_MAX_OBJECTS];
} PowerUsbPdCapability;

typedef enum : uint8_t {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
    PdEventIdWaitRetry = 8,  // 100 ms after a Wait: the request again
} PdEventId;

typedef enum : uint8_t {
    PdCClineLevelNC = 0,
    PdCClineLevelUsb500ma = 1,
    PdCClineLevel1500ma = 2,
    PdCClineLevel3000ma = 3,
} PdCClineLevel;

#define PdCClineCurrentUsb500ma 500
#define PdCClineCurrent1500ma 1500
#define PdCClineCurrent3000ma 3000

// One event of the sink's queue (40 bytes).
typedef struct {
    uint8_t event;  // PdEventId
    union {
        struct {
            uint8_t cc1;
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t size;  // bytes received (header and data objects)
            uint8_t data[PD_RX_BUFFER_SIZE];
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
} PdMessage;
static_assert(sizeof(PdMessage) == 40);

// Called with every contract that applies (voltage mV, current mA),
// including the plain Type-C level; on the power thread.
typedef void (*PowerUsbPdReport)(void* context, uint32_t voltage_mv, uint32_t current_ma);

// Creates the sink on the calling thread (the power thread, whose event loop
// must subscribe `*pd_queue` with power_usb_pd_msg_handler).
PowerUsbPd* power_usb_pd_alloc(TokaMessageQueue** pd_queue, const PowerUsbPdPort* port,
                               void* port_context, PowerUsbPdReport report, void* report_context);

// Queues the start (PHY set-up, source reset, CC polling).
void power_usb_pd_start(PowerUsbPd* pd);

// Asks for `voltage_mv` at `current_ma` (0: the capability's maximum). On
// the power thread it is handled at once, elsewhere it is queued.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);

// Power thread only: asks for `voltage_mv` at the capability's maximum, at
// most once per Source_Capabilities, only when the source offers two or more
// capabilities, one of which holds that voltage (fixed, or inside a
// programmable range), and never after the source refused that voltage.
// True when a request went out.
bool power_usb_pd_request_upgrade(PowerUsbPd* pd, uint32_t voltage_mv);

// Copies the capability list.
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps);

// Event-loop callback for the sink's queue.
void power_usb_pd_msg_handler(void* object, void* context);
