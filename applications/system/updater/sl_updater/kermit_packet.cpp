// The sender's packet framing and block checks (type 1: an arithmetic sum
// folded to six bits).
#include <toka/core/check.h>

#include <cstdlib>
#include <cstring>

#include "kermit_i.h"

// Builds each outgoing packet in one heap block, the KermitPacket header followed directly by its
// frame bytes, so that a single free releases both. A normal packet comes out complete from one
// call; an extended one is allocated at full capacity, filled by the caller and then closed with
// the real data count. Both kinds take their sequence number from the counter in Kermit when
// created, so packets must be created in sending order.
static KermitPacket* kermit_packet_alloc(size_t size) {
    KermitPacket* packet = static_cast<KermitPacket*>(malloc(sizeof(KermitPacket) + size));
    packet->size = size;
    packet->bytes = reinterpret_cast<uint8_t*>(packet + 1);
    return packet;
}

static uint32_t kermit_sum(const uint8_t* bytes, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i++) sum += bytes[i];
    return sum;
}

static uint8_t kermit_next_seq(Kermit* kermit) {
    const uint8_t seq = kermit->seq_counter;
    kermit->seq_counter = static_cast<uint8_t>((seq + 1U) % 64U);
    return seq;
}

KermitPacket* kermit_make_packet(Kermit* kermit, KermitPacketType type, const uint8_t* data,
                                 size_t n) {
    toka_check(n + 3 <= kermit->max_packet_length);
    KermitPacket* packet = kermit_packet_alloc(n + kNormalOverhead);
    uint8_t* p = packet->bytes;
    p[0] = kMark;
    p[1] = kermit_tochar(static_cast<uint32_t>(n + 3));
    p[2] = kermit_tochar(kermit_next_seq(kermit));
    p[3] = static_cast<uint8_t>(type);
    if (n) memcpy(p + 4, data, n);
    // The sum starts at LEN, so MARK stays out of it.
    p[4 + n] = kermit_block_check(kermit_sum(p + 1, 3 + n));
    p[5 + n] = kEol;
    return packet;
}

KermitPacket* kermit_alloc_ext_packet(Kermit* kermit, KermitPacketType type, size_t capacity) {
    KermitPacket* packet = kermit_packet_alloc(capacity + kExtendedOverhead);
    uint8_t* p = packet->bytes;
    p[0] = kMark;
    p[1] = kermit_tochar(0);
    p[2] = kermit_tochar(kermit_next_seq(kermit));
    p[3] = static_cast<uint8_t>(type);
    return packet;
}

void kermit_finish_ext_packet(const Kermit* kermit, KermitPacket* packet, size_t n) {
    toka_check(n <= kermit->max_ext_packet_length && n <= kLongestEncodableData);
    toka_check(n + kExtendedOverhead <= packet->size);
    uint8_t* p = packet->bytes;
    // The length includes the check byte: n = 1000 gives 1001, sent as the digits 10 and 51.
    p[4] = kermit_tochar(static_cast<uint32_t>((n + 1) / 95));
    p[5] = kermit_tochar(static_cast<uint32_t>((n + 1) % 95));
    p[6] = kermit_block_check(kermit_sum(p + 1, 5));
    // This sum also covers the header check at byte 6, which must therefore be written first.
    p[7 + n] = kermit_block_check(kermit_sum(p + 1, 6 + n));
    p[8 + n] = kEol;
    packet->size = n + kExtendedOverhead;
}
