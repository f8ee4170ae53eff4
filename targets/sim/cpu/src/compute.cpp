// Computation that costs virtual time: the firmware's own work, charged as a
// number of cycles of the running context, interruptible at every event.
#include "internal.h"

void sim_compute(uint64_t cycles) {
    if (!sim::firmware_ready()) return;
    using sim::cpu;
    while (cycles > 0) {
        // Up to the next event or tick (or the whole rest), then whatever
        // falls due there: handlers and preempting contexts run inside the
        // checkpoint and move time on without using up this computation.
        const uint64_t due = sim::next_due();
        uint64_t step = cycles;
        if (due > cpu.now && due - cpu.now < step) step = due - cpu.now;
        if (due <= cpu.now) step = 0;
        cpu.now += step;
        cycles -= step;
        sim::checkpoint();
    }
}
