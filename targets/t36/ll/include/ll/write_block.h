// "Write a run of bytes to a data register, each once a status register says
// there is room": the transmit loop of a byte-wide FIFO.
//
//     ll::PollDeadline d = ll::poll_deadline_cycles(timeout_cycles, false);
//     const size_t sent = ll::write_block(SPI->SR, has_room, txdr8, bytes, n, d);
//     if (sent != n) { time-out }
//
// Byte by byte: poll `status` until `ready` accepts it (ll::poll, with the
// one deadline for the whole run), then write the byte to `data` (a register
// of any width: the byte is its value). Gives the
// number of bytes written: `size`, or fewer when the deadline passed first.
// On the device this is the loop itself. On the virtual board it is one call
// (sim_mmio_write_block) in which the model of the data register takes the
// bytes that need no wait at once, at the very cycles the loop writes them.
// `ready` must be a pure function of the value, the status register one
// whose reads have no side effect.
#pragma once

#include <ll/mmio.h>
#include <ll/poll.h>

#include <cstddef>
#include <cstdint>

namespace ll {

template <class T, class D, class Ready>
size_t write_block(const Reg<T>& status, Ready ready, Reg<D>& data, const uint8_t* bytes,
                   size_t size, PollDeadline& d) {
#if defined(__arm__)
    for (size_t i = 0; i < size; ++i) {
        if (!poll(status, ready, d)) return i;
        data.write(bytes[i]);
    }
    return size;
#else
    return sim_mmio_write_block(
        status.address(), sizeof(T),
        [](const void* ctx, uint32_t value) {
            return (*static_cast<const Ready*>(ctx))(static_cast<T>(value));
        },
        &ready, &d, data.address(), sizeof(D), bytes, size);
#endif
}

}  // namespace ll
