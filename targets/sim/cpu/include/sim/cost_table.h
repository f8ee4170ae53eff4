// What the firmware's heavy routines cost on the device's Cortex-M33, in
// instructions: a per call plus b per unit of up to seven counts the routine
// is measured in (bytes, output bytes, numbers...). The table is fitted on
// the emulated Cortex-M33 by scripts/calibrate_costs.py and is data
// (cost_table.cpp), the same in every build; one cycles-per-instruction
// figure turns instructions into core cycles.
#pragma once

#include <cstdint>

enum class SimRoutine : uint8_t {
    Memcpy,            // bytes copied
    Memmove,           // bytes moved
    Memset,            // bytes set
    Crc32,             // bytes checked
    HeatshrinkDecode,  // per poll call: bytes produced; per byte taken in by the sink
    Inflate,           // bytes produced, compressed bytes read, bytes produced from stored
                       // blocks, dynamic tables built at the stream's start
    JsonParse,         // bytes of JSON text, numbers in it, digits in it
    JsonPrint,         // bytes of JSON text written, numbers in it
    TarHeader,         // headers that are not the all-zero end record
    AnimDecode,        // an animation frame's decode (sim_anim_decode_units)
    LedEncodeFrame,    // a front LED frame's encoding: pixels that are not black
    KermitEncode,      // a Kermit data field's encoding: file bytes, bytes it prefixed
    DrawRect,          // a rectangle draw task (sim_draw_rect_units)
    DrawLabel,         // a label draw task (sim_draw_label_units)
    DrawImage,         // an image draw task (sim_draw_image_units)
    KermitPacket,      // a normal Kermit packet framed around its data: data bytes
    KermitExtStart,    // an extended Kermit packet's allocation and first fields
    KermitExtFinish,   // an extended packet's length fields and block checks: data bytes
    AnimCut,           // the animation decoder's intermediate cut (sim_anim_cut_units)
    Count,
};

inline constexpr int SIM_COST_COUNTS = 7;

struct SimRoutineCost {
    const char* name;
    int64_t per_call_milli;                   // instructions per call, x 1000
    int64_t per_unit_milli[SIM_COST_COUNTS];  // instructions per unit of each count, x 1000
};

// What one call did: whether it counts as a call, and its counts.
struct SimCostUnits {
    uint64_t calls = 1;
    uint64_t n[SIM_COST_COUNTS] = {};
};

// The type of the first deflate block of a stream whose first `size` bytes
// are `p` (a gzip member, a zlib stream or raw deflate): 0 stored, 1 fixed
// Huffman codes, 2 dynamic codes; -1 when the header runs past `size`.
inline int sim_deflate_first_block_type(const uint8_t* p, uint64_t size) {
    constexpr uint8_t kNameAndComment[] = {0x08, 0x10};  // zero-terminated fields
    uint64_t at = 0;
    if (size >= 10 && p[0] == 0x1f && p[1] == 0x8b) {
        const uint8_t flags = p[3];
        at = 10;
        if ((flags & 0x04) != 0) {  // extra field
            if (at + 2 > size) return -1;
            at += 2 + (p[at] | (p[at + 1] << 8));
        }
        for (const uint8_t bit : kNameAndComment) {
            if ((flags & bit) == 0) continue;
            while (at < size && p[at] != 0) at++;
            at++;
        }
        if ((flags & 0x02) != 0) at += 2;  // header CRC
    } else if (size >= 2 && (p[0] & 0x0f) == 8 && ((p[0] << 8) | p[1]) % 31 == 0) {
        at = (p[1] & 0x20) != 0 ? 6 : 2;  // with a preset dictionary's id
    }
    if (at >= size) return -1;
    return (p[at] >> 1) & 3;
}

// The counts of one call of zlib's inflate that read `in` bytes and produced
// `out`: output bytes, compressed bytes read, output of stored blocks (a call
// that produced hardly less than it read copied stored blocks), and whether
// the call began a stream whose first block has dynamic Huffman codes
// (`first_block_type` 2; -1 for a call that did not begin the stream): the
// building of those tables does not grow with the data. The tables of later
// blocks (one per some tens of kilobytes of output) are left to the per-byte
// terms.
inline SimCostUnits sim_inflate_units(uint64_t in, uint64_t out, int first_block_type) {
    SimCostUnits u;
    const bool stored = in * 10 >= out * 9;
    u.n[0] = out;
    u.n[1] = stored ? 0 : in;
    u.n[2] = stored ? out : 0;
    u.n[3] = first_block_type == 2 ? 1 : 0;
    return u;
}

// The counts of one front LED frame encoding of `pixels` pixels of three
// bytes: those that are not black.
inline SimCostUnits sim_led_frame_units(const uint8_t* frame, uint64_t pixels) {
    SimCostUnits u;
    for (uint64_t i = 0; i < pixels; i++, frame += 3) {
        if ((frame[0] | frame[1] | frame[2]) != 0) u.n[0]++;
    }
    return u;
}

// The counts of one Kermit data encoding of `in` file bytes into `out`.
inline SimCostUnits sim_kermit_encode_units(uint64_t in, uint64_t out) {
    SimCostUnits u;
    u.n[0] = in;
    u.n[1] = out - in;
    return u;
}

// Indexed by SimRoutine.
extern const SimRoutineCost sim_routine_costs[static_cast<int>(SimRoutine::Count)];
// Core cycles per instruction, x 1000 (see the README's timing table).
extern const uint32_t sim_cycles_per_instruction_milli;

// Instructions of one call, x 1000 (never below 0).
inline uint64_t sim_routine_instructions_milli(SimRoutine routine, const SimCostUnits& units) {
    const SimRoutineCost& c = sim_routine_costs[static_cast<int>(routine)];
    int64_t milli = c.per_call_milli * static_cast<int64_t>(units.calls);
    for (int i = 0; i < SIM_COST_COUNTS; i++) {
        milli += c.per_unit_milli[i] * static_cast<int64_t>(units.n[i]);
    }
    return milli > 0 ? static_cast<uint64_t>(milli) : 0;
}
// Core cycles of one call, rounded to the nearest cycle.
inline uint64_t sim_routine_cycles(SimRoutine routine, const SimCostUnits& units) {
    return (sim_routine_instructions_milli(routine, units) * sim_cycles_per_instruction_milli +
            500000) /
           1000000;
}
