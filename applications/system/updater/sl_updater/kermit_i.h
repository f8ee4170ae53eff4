// The Kermit sender's inside: its state, its packets and the packet framing
// that kermit_packet.cpp provides (a file of its own, so that the virtual
// board's routing reaches the sender's calls of it and charges them).
#pragma once

#include "kermit.h"

constexpr uint8_t kMark = 0x01;
constexpr uint8_t kEol = 0x0D;
constexpr size_t kNormalOverhead = 6;    // MARK LEN SEQ TYPE ... CHECK EOL
constexpr size_t kExtendedOverhead = 9;  // MARK LEN SEQ TYPE LENX1 LENX2 HCHECK ... CHECK EOL
// The extended length field holds data + check as two base-95 digits, so the
// largest data field it can describe is 95 * 95 - 1 - 1 bytes.
constexpr uint32_t kLongestEncodableData = 95U * 95U - 2U;

struct KermitPacket {
    size_t size;
    uint8_t* bytes;
};

struct KermitRx {
    uint8_t data[KERMIT_MAX_PACKET_LENGTH];
    uint8_t type;
    KermitPacketState state;
    uint8_t seq;
    uint8_t remaining;  // data bytes still expected
    uint8_t length;     // data bytes of the packet
    uint32_t sum;
    uint8_t check;
};

struct Kermit {
    uint32_t max_packet_length;
    uint32_t max_ext_packet_length;
    uint8_t seq_counter;
    KermitIo io;
    void* io_context;
    KermitRx rx;
    KermitPacket* last_packet;
    KermitFileTransferState file_transfer_state;
    uint32_t naks_in_a_row;
};

// Normal packet around `data` (n + 3 must fit the peer's LEN maximum).
KermitPacket* kermit_make_packet(Kermit* kermit, KermitPacketType type, const uint8_t* data,
                                 size_t n);
// Extended-length packet with room for `capacity` data bytes, which the caller
// writes at bytes 7.. before finishing the frame.
KermitPacket* kermit_alloc_ext_packet(Kermit* kermit, KermitPacketType type, size_t capacity);
// Writes the length fields, both block checks and the end of an extended
// packet of `n` data bytes.
void kermit_finish_ext_packet(const Kermit* kermit, KermitPacket* packet, size_t n);
