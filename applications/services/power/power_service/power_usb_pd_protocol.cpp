/*
 * Converts between raw USB-PD words and the sink's structs, and judges received messages by length
 * and by header. No function keeps state between calls, so each result depends on the arguments
 * alone. pd_size_matches reads the header from the raw bytes itself, while pd_is_ack_required
 * takes one already unpacked and does not look at the size.
 */
#include "power_usb_pd_protocol.h"

PdHeader pd_header_unpack(uint16_t raw) {
    PdHeader h;
    h.type = raw & 0x1F;
    h.data_role = (raw >> 5) & 1;
    h.revision = (raw >> 6) & 3;
    h.power_role = (raw >> 8) & 1;
    h.id = (raw >> 9) & 7;
    h.objects = (raw >> 12) & 7;
    h.extended = (raw >> 15) & 1;
    return h;
}

uint16_t pd_header_pack(const PdHeader& h) {
    // Each field is masked to its width before the shift, so an oversized value cannot spill into
    // its neighbour: an id of 8 goes out as 0.
    return static_cast<uint16_t>((h.type & 0x1F) | ((h.data_role & 1) << 5) |
                                 ((h.revision & 3) << 6) | ((h.power_role & 1) << 8) |
                                 ((h.id & 7) << 9) | ((h.objects & 7) << 12) |
                                 ((h.extended ? 1 : 0) << 15));
}

uint16_t pd_sink_header(uint8_t type, uint8_t revision, uint8_t id, uint8_t objects) {
    PdHeader h{};
    h.type = type;
    h.data_role = PdDataRoleUFP;
    h.revision = revision;
    h.power_role = PdPowerRoleSnk;
    h.id = id;
    h.objects = objects;
    h.extended = false;
    return pd_header_pack(h);
}

static uint32_t cap_current(uint32_t ma) {
    return ma > PD_CAP_CURRENT_LIMIT_MA ? PD_CAP_CURRENT_LIMIT_MA : ma;
}

bool pd_pdo_parse(uint32_t pdo, uint8_t position, PowerUsbPdCap* cap) {
    const uint32_t kind = pdo >> 30;
    if (kind == 0) {  // fixed supply
        // Units are 50 mV and 10 mA: in 0x0401912C the voltage field is 100 and the current field
        // 300, giving 5000 mV and 3000 mA.
        const uint32_t voltage = ((pdo >> 10) & 0x3FF) * 50;
        cap->voltage_min = voltage;
        cap->voltage_max = voltage;
        cap->current_max = cap_current((pdo & 0x3FF) * 10);
        cap->pdo_id = position;
        cap->is_fixed = true;
        return true;
    }
    if (kind == 3 && ((pdo >> 28) & 3) == 0) {  // programmable supply
        cap->voltage_max = ((pdo >> 17) & 0xFF) * 100;
        cap->voltage_min = ((pdo >> 8) & 0xFF) * 100;
        cap->current_max = cap_current((pdo & 0x7F) * 50);
        cap->pdo_id = position;
        cap->is_fixed = false;
        return true;
    }
    // `cap` is left untouched for these kinds, so the caller may read it only after a true result.
    return false;
}

static constexpr uint32_t kRdoNoUsbSuspend = 1U << 24;
static constexpr uint32_t kRdoUsbCommunications = 1U << 25;

uint32_t pd_rdo_fixed(uint8_t position, uint32_t current_ma) {
    // Rounds down to 10 mA steps (1505 mA becomes 150 units), so the request never exceeds the
    // current asked for. The same value fills both current fields.
    const uint32_t units = (current_ma / 10) & 0x3FF;
    return (static_cast<uint32_t>(position & 0xF) << 28) | kRdoNoUsbSuspend |
           kRdoUsbCommunications | (units << 10) | units;
}

uint32_t pd_rdo_pps(uint8_t position, uint32_t voltage_mv, uint32_t current_ma) {
    return (static_cast<uint32_t>(position & 0xF) << 28) | kRdoNoUsbSuspend |
           kRdoUsbCommunications | (((voltage_mv / 20) & 0xFFF) << 9) | ((current_ma / 50) & 0x7F);
}

bool pd_size_matches(const uint8_t* data, size_t size) {
    // The bounds come first because the header and, later, the extended header are read from these
    // bytes.
    if (size < 2 || size > PD_RX_BUFFER_SIZE) return false;
    const PdHeader h = pd_header_unpack(pd_get16(data));
    if (size != 2 + 4U * h.objects) return false;
    if (!h.extended) return true;
    if (h.objects == 0) return false;
    // Extended header: bits 8-0 data size, bit 15 chunked.
    const uint16_t ext = pd_get16(data + 2);
    uint32_t length = ext & 0x1FF;
    // A chunked message declares its whole length, but one chunk holds at most 26 bytes: a length
    // of 260 is cut to 26, and (2 + 26 + 3) / 4 gives 7 objects.
    if ((ext >> 15) & 1) {
        if (length > PD_EXT_CHUNK_MAX) length = PD_EXT_CHUNK_MAX;
    }
    return h.objects == (2 + length + 3) / 4;
}

bool pd_is_ack_required(uint8_t ord_set, const PdHeader& h) {
    if (ord_set != PdOrdSetSOP0) return false;
    if (h.power_role != PdPowerRoleSrc || h.data_role != PdDataRoleDFP) return false;
    // The range starts above PdMsgGoodCrc, so an acknowledgement is not itself acknowledged.
    if (h.objects == 0) return h.type >= PdMsgGotoMin && h.type <= PdMsgGetRevision;
    return (h.type >= PdMsgSourceCaps && h.type <= PdMsgRevision) || h.type == PdMsgVendor;
}
