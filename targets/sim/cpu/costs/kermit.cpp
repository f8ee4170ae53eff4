// The Kermit sender's data encoding (every file byte, and a second byte for
// each one it prefixes) and its packet framing: the header fields and the
// block checks, a sum over every byte of the packet.
#include <kermit_i.h>

#include "charge.h"

using sim::costs::bytes;
using sim::costs::Scope;

extern "C" size_t t36_cost_kermit_encode_data(const uint8_t* in, size_t size, uint8_t* out) {
    size_t n;
    {
        Scope scope;
        n = kermit_encode_data(in, size, out);
    }
    sim::costs::charge(SimRoutine::KermitEncode, sim_kermit_encode_units(size, n));
    return n;
}

extern "C" KermitPacket* t36_cost_kermit_make_packet(Kermit* kermit, KermitPacketType type,
                                                     const uint8_t* data, size_t n) {
    KermitPacket* packet;
    {
        Scope scope;
        packet = kermit_make_packet(kermit, type, data, n);
    }
    sim::costs::charge(SimRoutine::KermitPacket, bytes(n));
    return packet;
}

extern "C" KermitPacket* t36_cost_kermit_alloc_ext_packet(Kermit* kermit, KermitPacketType type,
                                                          size_t capacity) {
    KermitPacket* packet;
    {
        Scope scope;
        packet = kermit_alloc_ext_packet(kermit, type, capacity);
    }
    sim::costs::charge(SimRoutine::KermitExtStart, SimCostUnits{});
    return packet;
}

extern "C" void t36_cost_kermit_finish_ext_packet(const Kermit* kermit, KermitPacket* packet,
                                                  size_t n) {
    {
        Scope scope;
        kermit_finish_ext_packet(kermit, packet, n);
    }
    sim::costs::charge(SimRoutine::KermitExtFinish, bytes(n));
}
