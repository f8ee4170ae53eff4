// What the firmware's heavy routines cost on the device's Cortex-M33, in
// instructions: a per call plus b per unit of up to three counts the routine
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
    Inflate,           // bytes produced, compressed bytes read, bytes produced from stored blocks
    JsonParse,         // bytes of JSON text, numbers in it, digits in it
    JsonPrint,         // bytes of JSON text written, numbers in it
    TarHeader,         // headers that are not the all-zero end record
    Count,
};

inline constexpr int SIM_COST_COUNTS = 3;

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

// The counts of one call of zlib's inflate that read `in` bytes and produced
// `out`: a call that produced hardly less than it read copied stored blocks.
inline SimCostUnits sim_inflate_units(uint64_t in, uint64_t out) {
    SimCostUnits u;
    const bool stored = in * 10 >= out * 9;
    u.n[0] = out;
    u.n[1] = stored ? 0 : in;
    u.n[2] = stored ? out : 0;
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
