// The board's event queue: events ordered by (cycle, id), ids growing in
// scheduling order, so events of one cycle run in the order they were
// scheduled. Slots and the heap are vectors that keep their capacity: once
// the queue has reached its largest size, scheduling, cancelling and taking
// events allocate nothing.
#pragma once

#include <sim/cpu.h>

#include <cstdint>
#include <vector>

namespace sim {

class EventQueue {
  public:
    struct Event {
        SimEventFn fn;
        void* ctx;
    };

    SimEventId schedule(uint64_t at_cycle, SimEventFn fn, void* ctx);
    bool cancel(SimEventId id);
    bool empty() const { return heap_.empty(); }
    // Cycle of the earliest event; UINT64_MAX when there is none.
    uint64_t next_cycle() const { return heap_.empty() ? UINT64_MAX : slots_[heap_[0]].cycle; }
    // Removes the earliest event and returns it (the queue must not be empty).
    Event pop();
    void clear();
    uint64_t scheduled() const { return scheduled_; }  // events scheduled so far

  private:
    struct Slot {
        uint64_t cycle;
        SimEventId id;  // 0: free
        SimEventFn fn;
        void* ctx;
        uint32_t heap_index;
    };
    static constexpr unsigned kSlotBits = 24;
    bool before(uint32_t a, uint32_t b) const {
        const Slot& x = slots_[a];
        const Slot& y = slots_[b];
        return x.cycle != y.cycle ? x.cycle < y.cycle : x.id < y.id;
    }
    void place(uint32_t index, uint32_t slot) {
        heap_[index] = slot;
        slots_[slot].heap_index = index;
    }
    void sift_up(uint32_t index);
    void sift_down(uint32_t index);
    void remove_at(uint32_t index);

    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    std::vector<uint32_t> heap_;  // slot numbers, a binary min-heap
    uint64_t next_seq_ = 1;
    uint64_t scheduled_ = 0;
};

}  // namespace sim
