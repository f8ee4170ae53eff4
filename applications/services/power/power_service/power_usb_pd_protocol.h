// USB Power Delivery wire formats as a sink sees them: message header,
// source capability objects, request objects, and the size and
// acknowledgement rules for received messages. All little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    PdOrdSetSOP0 = 0,
    PdOrdSetSOP1 = 1,
    PdOrdSetSOP2 = 2,
    PdOrdSetSOP1Dbg = 3,
    PdOrdSetSOP2Dbg = 4,
    PdOrdSetCableRst = 5,
    PdOrdSetSOPext1 = 6,
    PdOrdSetSOPext2 = 7,
} PdOrdSet;

typedef enum : uint8_t { PdRevision10 = 0, PdRevision20 = 1, PdRevision30 = 2 } PdRevision;
typedef enum : uint8_t { PdPowerRoleSnk = 0, PdPowerRoleSrc = 1 } PdPowerRole;
typedef enum : uint8_t { PdDataRoleUFP = 0, PdDataRoleDFP = 1 } PdDataRole;

// Control messages (no data objects).
typedef enum : uint8_t {
    PdMsgGoodCrc = 1,
    PdMsgGotoMin = 2,
    PdMsgAccept = 3,
    PdMsgReject = 4,
    PdMsgPing = 5,
    PdMsgPsRdy = 6,
    PdMsgGetSourceCaps = 7,
    PdMsgGetSinkCaps = 8,
    PdMsgDrSwap = 9,
    PdMsgPrSwap = 10,
    PdMsgVconnSwap = 11,
    PdMsgWait = 12,
    PdMsgSoftReset = 13,
    PdMsgDataReset = 14,
    PdMsgDataResetComplete = 15,
    PdMsgNotSupported = 16,
    PdMsgGetSourceCapsExt = 17,
    PdMsgGetStatus = 18,
    PdMsgFrSwap = 19,
    PdMsgGetPpsStatus = 20,
    PdMsgGetCountryCodes = 21,
    PdMsgGetSinkCapsExt = 22,
    PdMsgGetSrcInfo = 23,
    PdMsgGetRevision = 24,
} PdControlMsg;

// Data messages.
typedef enum : uint8_t {
    PdMsgSourceCaps = 1,
    PdMsgRequest = 2,
    PdMsgBist = 3,
    PdMsgSinkCaps = 4,
    PdMsgBatteryStatus = 5,
    PdMsgAlert = 6,
    PdMsgGetCountryInfo = 7,
    PdMsgEnterUsb = 8,
    PdMsgEprRequest = 9,
    PdMsgEprMode = 10,
    PdMsgSrcInfo = 11,
    PdMsgRevision = 12,
    PdMsgVendor = 15,
} PdDataMsg;

// Largest message the sink receives: header and seven objects (32 bytes of
// receive buffer).
#define PD_MSG_MAX_OBJECTS 7
#define PD_RX_BUFFER_SIZE 32
// Data bytes of one chunk of an extended message.
#define PD_EXT_CHUNK_MAX 26

typedef struct {
    uint8_t type;  // bits 4-0
    uint8_t data_role;
    uint8_t revision;
    uint8_t power_role;
    uint8_t id;       // bits 11-9
    uint8_t objects;  // bits 14-12
    bool extended;
} PdHeader;

PdHeader pd_header_unpack(uint16_t raw);
uint16_t pd_header_pack(const PdHeader& header);
// A header of a message this sink sends: sink, UFP, not extended.
uint16_t pd_sink_header(uint8_t type, uint8_t revision, uint8_t id, uint8_t objects);

// One usable source capability (fixed or programmable supply).
typedef struct {
    uint32_t voltage_min;  // mV
    uint32_t voltage_max;  // mV
    uint32_t current_max;  // mA
    uint8_t pdo_id;        // 1-based position in the message
    bool is_fixed;
} PowerUsbPdCap;

// Currents above this are stored as this (the sink's own limit).
#define PD_CAP_CURRENT_LIMIT_MA 3000

// Decodes one source capability object at `position`; false for kinds the
// sink does not use (battery, variable, other augmented objects).
bool pd_pdo_parse(uint32_t pdo, uint8_t position, PowerUsbPdCap* cap);

// Request data objects for a fixed or programmable capability.
uint32_t pd_rdo_fixed(uint8_t position, uint32_t current_ma);
uint32_t pd_rdo_pps(uint8_t position, uint32_t voltage_mv, uint32_t current_ma);

// The sink's own capabilities (answer to Get_Sink_Cap): 5 V and 9 V, 3 A.
#define PD_SINK_PDO_5V 0x0401912CU
#define PD_SINK_PDO_9V 0x0402D12CU

// True when `size` received bytes are exactly what the header declares:
// 2 + 4 x objects, and for an extended message the objects also hold exactly
// its extended header and (first chunk of) data.
bool pd_size_matches(const uint8_t* data, size_t size);

// Whether a received message needs a GoodCRC: an SOP message from a
// source/DFP with a known control or data type.
bool pd_is_ack_required(uint8_t ord_set, const PdHeader& header);

inline uint16_t pd_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t pd_get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void pd_put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void pd_put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
