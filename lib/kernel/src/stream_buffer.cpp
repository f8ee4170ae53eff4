// Stream buffers: a byte ring for one writer and one reader. A blocked party
// waits on notification slot 0; the receiver is woken once the trigger level
// is reached, the sender once bytes were taken out.
#include <cstring>
#include <new>

#include "kernel_i.h"

using kern::k;

namespace {

constexpr uint32_t kSlot = 0;

KStreamBuffer* checked(KStreamBuffer* sb) {
    K_ASSERT(sb != nullptr && sb->magic == kern::STREAM_MAGIC);
    return sb;
}

// Adding the ring size first keeps the unsigned difference from going below zero: with ring 9,
// write index 2 and read index 7 the result is 4.
size_t available(const KStreamBuffer* sb) {
    return (sb->write_index + sb->ring - sb->read_index) % sb->ring;
}

// One byte always stays unused, so equal indexes can only mean empty. A ring of 9 holds at most 8
// bytes.
size_t space(const KStreamBuffer* sb) { return sb->ring - 1 - available(sb); }

// Stores what fits and returns that number. The copy is split at the end of the storage: with ring
// 9, write index 7 and 4 bytes to store, 2 go to the end, 2 to the start, and the index becomes 2.
size_t write_bytes(KStreamBuffer* sb, const uint8_t* data, size_t length) {
    size_t n = length < space(sb) ? length : space(sb);
    size_t first = sb->ring - sb->write_index;
    if (first > n) first = n;
    std::memcpy(sb->storage + sb->write_index, data, first);
    std::memcpy(sb->storage, data + first, n - first);
    sb->write_index = (sb->write_index + n) % sb->ring;
    return n;
}

size_t read_bytes(KStreamBuffer* sb, uint8_t* data, size_t length) {
    size_t n = length < available(sb) ? length : available(sb);
    size_t first = sb->ring - sb->read_index;
    if (first > n) first = n;
    std::memcpy(data, sb->storage + sb->read_index, first);
    std::memcpy(data + first, sb->storage, n - first);
    sb->read_index = (sb->read_index + n) % sb->ring;
    return n;
}

// Wakes a blocked party (lock held); true when it outranks the running task.
bool signal(KTask* t) {
    if (t == nullptr) return false;
    bool woken = false;
    k_notify_from_isr(t, kSlot, 0, KNotifyAction::NoAction, nullptr, &woken);
    return woken;
}

// Blocks the running task on notification slot 0 until `deadline` (lock held).
void wait(uint64_t deadline) {
    KTask* c = k.current;
    c->notify_state[kSlot] = KNotifyWaiting;
    kern::block_current(nullptr, deadline);
}

}  // namespace

KStreamBuffer* k_stream_buffer_create_static(size_t size, size_t trigger_level, uint8_t* storage,
                                             KStaticStreamBuffer* block) {
    K_ASSERT(block != nullptr && storage != nullptr && size > 0);
    K_ASSERT(trigger_level <= size);
    auto* sb = new (block) KStreamBuffer();
    std::memset(static_cast<void*>(sb), 0, sizeof *sb);
    sb->magic = kern::STREAM_MAGIC;
    sb->storage = storage;
    // The storage must therefore have size + 1 bytes, one more than the buffer can hold.
    sb->ring = size + 1;
    // A trigger of 0 would mean nothing to wait for, so it counts as 1.
    sb->trigger = trigger_level == 0 ? 1 : trigger_level;
    return sb;
}

size_t k_stream_buffer_send(KStreamBuffer* stream, const void* data, size_t length, KTick timeout) {
    KStreamBuffer* sb = checked(stream);
    K_ASSERT(data != nullptr || length == 0);
    kern::check_may_block(timeout);
    uint64_t deadline = kern::deadline_for(timeout);
    size_t capacity = sb->ring - 1;
    // Waits for room for the whole message, or for an empty buffer if it is longer than that. With
    // capacity 8 and length 12 it waits for 8 free bytes, writes 8 and returns 8.
    size_t required = length < capacity ? length : capacity;
    for (;;) {
        kern::Lock lock;
        // Once time is up the write goes ahead with whatever room there is, so the result may be
        // short or 0.
        if (space(sb) >= required || timeout == 0 || k.tick >= deadline) {
            // Withdraws the registration, so that a later receive does not notify a task that is
            // no longer waiting here.
            sb->sender = nullptr;
            size_t n = write_bytes(sb, static_cast<const uint8_t*>(data), length);
            // Below the trigger level the bytes stay in the ring and a blocked receiver sleeps on.
            if (n > 0 && available(sb) >= sb->trigger) kern::yield_if(signal(sb->receiver));
            return n;
        }
        // There is only one field for the blocked writer, so a second one would overwrite the
        // first and leave it without a wake-up.
        K_ASSERT(sb->sender == nullptr || sb->sender == k.current);
        sb->sender = k.current;
        wait(deadline);
    }
}

size_t k_stream_buffer_send_from_isr(KStreamBuffer* stream, const void* data, size_t length,
                                     bool* woken) {
    KStreamBuffer* sb = checked(stream);
    K_ASSERT(data != nullptr || length == 0);
    kern::Lock lock;
    size_t n = write_bytes(sb, static_cast<const uint8_t*>(data), length);
    if (n > 0 && available(sb) >= sb->trigger && signal(sb->receiver) && woken != nullptr) {
        *woken = true;
    }
    return n;
}

size_t k_stream_buffer_receive(KStreamBuffer* stream, void* data, size_t length, KTick timeout) {
    KStreamBuffer* sb = checked(stream);
    K_ASSERT(data != nullptr || length == 0);
    kern::check_may_block(timeout);
    uint64_t deadline = kern::deadline_for(timeout);
    for (;;) {
        kern::Lock lock;
        // The trigger level governs only the wake-up of a blocked receiver. With trigger 4 and 1
        // byte present, a call arriving now returns that byte at once, and a timed-out one takes
        // what has gathered.
        if (available(sb) > 0 || timeout == 0 || k.tick >= deadline) {
            sb->receiver = nullptr;
            size_t n = read_bytes(sb, static_cast<uint8_t*>(data), length);
            // Any byte taken wakes the sender, which blocks again if its required room is still
            // not there.
            if (n > 0) kern::yield_if(signal(sb->sender));
            return n;
        }
        K_ASSERT(sb->receiver == nullptr || sb->receiver == k.current);
        sb->receiver = k.current;
        wait(deadline);
    }
}

// Never waits and ignores the trigger level; an empty buffer gives 0 and leaves the flag at woken
// untouched.
size_t k_stream_buffer_receive_from_isr(KStreamBuffer* stream, void* data, size_t length,
                                        bool* woken) {
    KStreamBuffer* sb = checked(stream);
    K_ASSERT(data != nullptr || length == 0);
    kern::Lock lock;
    size_t n = read_bytes(sb, static_cast<uint8_t*>(data), length);
    if (n > 0 && signal(sb->sender) && woken != nullptr) *woken = true;
    return n;
}

size_t k_stream_buffer_bytes_available(KStreamBuffer* stream) {
    KStreamBuffer* sb = checked(stream);
    kern::Lock lock;
    return available(sb);
}

size_t k_stream_buffer_spaces_available(KStreamBuffer* stream) {
    KStreamBuffer* sb = checked(stream);
    kern::Lock lock;
    return space(sb);
}
