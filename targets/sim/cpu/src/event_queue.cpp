/*
 * Keeps pending events in slots and orders them through a binary min-heap of slot numbers. Each
 * slot records its heap position, which place() updates along with the heap, so an event can leave
 * the middle of the heap without a search. Popping and cancelling both go through remove_at(),
 * which hands the slot back for reuse.
 */
#include "event_queue.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

SimEventId EventQueue::schedule(uint64_t at_cycle, SimEventFn fn, void* ctx) {
    uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        if (slots_.size() >= (1u << kSlotBits)) {
            std::fprintf(stderr, "sim: more than %u events pending\n", 1u << kSlotBits);
            std::abort();
        }
        slot = static_cast<uint32_t>(slots_.size());
        slots_.push_back({});
    }
    // The id carries the slot, so cancelling needs no lookup table; the
    // sequence number in its upper bits keeps ids in scheduling order.
    const SimEventId id = (next_seq_++ << kSlotBits) | slot;
    // The slot must be filled before sifting, since before() reads its cycle and id. Sequence 3 in
    // slot 2 gives id 0x3000002.
    slots_[slot] = Slot{at_cycle, id, fn, ctx, 0};
    heap_.push_back(slot);
    place(static_cast<uint32_t>(heap_.size() - 1), slot);
    sift_up(static_cast<uint32_t>(heap_.size() - 1));
    scheduled_++;
    return id;
}

bool EventQueue::cancel(SimEventId id) {
    const uint64_t slot = id & ((1u << kSlotBits) - 1);
    // A free slot holds id 0, so 0 must be refused; an old id fails on its sequence number once
    // the slot is reused.
    if (id == 0 || slot >= slots_.size() || slots_[slot].id != id) return false;
    remove_at(slots_[slot].heap_index);
    return true;
}

EventQueue::Event EventQueue::pop() {
    const Slot& s = slots_[heap_[0]];
    const Event event{s.fn, s.ctx};
    remove_at(0);
    return event;
}

// next_seq_ keeps counting, so ids from before a clear match no later event.
void EventQueue::clear() {
    slots_.clear();
    free_.clear();
    heap_.clear();
}

void EventQueue::remove_at(uint32_t index) {
    const uint32_t slot = heap_[index];
    slots_[slot].id = 0;
    free_.push_back(slot);
    const uint32_t last = heap_.back();
    heap_.pop_back();
    if (index == heap_.size()) return;
    place(index, last);
    // The moved entry may come from another subtree, so it can belong lower or higher; at most one
    // of the two sifts moves it.
    sift_down(index);
    sift_up(slots_[last].heap_index);
}

void EventQueue::sift_up(uint32_t index) {
    const uint32_t slot = heap_[index];
    while (index > 0) {
        const uint32_t parent = (index - 1) / 2;
        if (!before(slot, heap_[parent])) break;
        place(index, heap_[parent]);
        index = parent;
    }
    place(index, slot);
}

void EventQueue::sift_down(uint32_t index) {
    const uint32_t slot = heap_[index];
    const uint32_t size = static_cast<uint32_t>(heap_.size());
    for (;;) {
        uint32_t child = 2 * index + 1;
        if (child >= size) break;
        if (child + 1 < size && before(heap_[child + 1], heap_[child])) child++;
        if (!before(heap_[child], slot)) break;
        place(index, heap_[child]);
        index = child;
    }
    place(index, slot);
}

}  // namespace sim
