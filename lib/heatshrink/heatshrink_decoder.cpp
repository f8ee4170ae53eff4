/*
 * Decodes an LZSS bit stream incrementally, with the caller alternating between sinking compressed
 * bytes and polling decoded ones. Sinking only fills a linear buffer; all decoding happens while
 * polling, which pulls bits through a small accumulator and drives a state machine. Every decoded
 * byte goes both to the caller's output and into a circular window that later back-references
 * read. Position, partial bits and the unfinished item live in the decoder struct, so decoding can
 * stop at any field and resume there.
 */
#include <heatshrink/heatshrink_decoder.h>

#include <cstdlib>
#include <cstring>

namespace {

// Names the field to be read next, or Copy while a back-reference still owes output. Running out
// of input leaves the state unchanged, so the next poll retries the same field.
enum class DecoderState : uint8_t {
    Tag,
    Literal,
    Distance,
    Length,
    Copy,
};

}  // namespace

struct HeatshrinkDecoder {
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    uint16_t input_capacity;
    uint16_t input_size;
    // Bytes in [input_pos, input_size) are sunk but not yet moved to the accumulator.
    uint16_t input_pos;
    DecoderState state;
    uint8_t acc_bits;
    // Only the low acc_bits bits are populated; those above are cleared after each take, so a
    // plain shift yields the next field.
    uint32_t acc;
    uint16_t distance;
    uint32_t remaining;
    // Free-running write position, masked on each access. The window size is a power of two, so
    // wrap-around of the 32-bit counter keeps the index right.
    uint32_t head;
    uint8_t* input;
    uint8_t* window;
};

bool heatshrink_params_valid(uint8_t window_sz2, uint8_t lookahead_sz2) {
    return window_sz2 >= HEATSHRINK_MIN_WINDOW_BITS && window_sz2 <= HEATSHRINK_MAX_WINDOW_BITS &&
           lookahead_sz2 >= HEATSHRINK_MIN_LOOKAHEAD_BITS && lookahead_sz2 < window_sz2;
}

HeatshrinkDecoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2,
                                            uint8_t lookahead_sz2) {
    if (input_buffer_size == 0 || !heatshrink_params_valid(window_sz2, lookahead_sz2)) {
        return nullptr;
    }
    auto* decoder = static_cast<HeatshrinkDecoder*>(calloc(1, sizeof(HeatshrinkDecoder)));
    decoder->window_sz2 = window_sz2;
    decoder->lookahead_sz2 = lookahead_sz2;
    decoder->input_capacity = input_buffer_size;
    decoder->input = static_cast<uint8_t*>(malloc(input_buffer_size));
    decoder->window = static_cast<uint8_t*>(malloc(size_t{1} << window_sz2));
    // The window comes from malloc with undefined contents; this reset zeroes it as well as
    // setting the start state.
    heatshrink_decoder_reset(decoder);
    return decoder;
}

void heatshrink_decoder_free(HeatshrinkDecoder* decoder) {
    if (decoder == nullptr) return;
    free(decoder->input);
    free(decoder->window);
    free(decoder);
}

void heatshrink_decoder_reset(HeatshrinkDecoder* decoder) {
    decoder->input_size = 0;
    decoder->input_pos = 0;
    decoder->state = DecoderState::Tag;
    decoder->acc_bits = 0;
    decoder->acc = 0;
    decoder->distance = 0;
    decoder->remaining = 0;
    decoder->head = 0;
    memset(decoder->window, 0, size_t{1} << decoder->window_sz2);
}

HeatshrinkSinkResult heatshrink_decoder_sink(HeatshrinkDecoder* decoder, const uint8_t* in,
                                             size_t size, size_t* input_size) {
    if (decoder == nullptr || in == nullptr || input_size == nullptr) return HeatshrinkSinkError;
    *input_size = 0;
    // With everything consumed, rewinding frees the whole buffer without moving a byte.
    if (decoder->input_pos == decoder->input_size) {
        decoder->input_pos = 0;
        decoder->input_size = 0;
    } else if (decoder->input_pos > 0 && decoder->input_size == decoder->input_capacity) {
        // Compacts only once the tail is used up. With capacity 8 and input_pos 5, the 3 unread
        // bytes move to the front and 5 become free. The two ranges can overlap, hence memmove.
        size_t left = decoder->input_size - decoder->input_pos;
        memmove(decoder->input, decoder->input + decoder->input_pos, left);
        decoder->input_pos = 0;
        decoder->input_size = static_cast<uint16_t>(left);
    }
    size_t room = decoder->input_capacity - decoder->input_size;
    if (room == 0) return HeatshrinkSinkFull;
    size_t take = size < room ? size : room;
    memcpy(decoder->input + decoder->input_size, in, take);
    decoder->input_size = static_cast<uint16_t>(decoder->input_size + take);
    *input_size = take;
    return HeatshrinkSinkOk;
}

namespace {

// Takes `count` bits (1..15) from the input; -1 when the buffered input does
// not hold them yet (the bits gathered so far are kept).
inline int32_t take_bits(HeatshrinkDecoder* d, uint8_t count) {
    // At most 14 bits are held when another byte is added, so the accumulator never exceeds 22
    // bits. Taking 1 bit from an empty accumulator and byte 0xA0 returns 1 and leaves 7 bits,
    // 0x20.
    while (d->acc_bits < count) {
        if (d->input_pos == d->input_size) return -1;
        d->acc = (d->acc << 8) | d->input[d->input_pos++];
        d->acc_bits = static_cast<uint8_t>(d->acc_bits + 8);
    }
    d->acc_bits = static_cast<uint8_t>(d->acc_bits - count);
    uint32_t value = d->acc >> d->acc_bits;
    d->acc &= (uint32_t{1} << d->acc_bits) - 1;
    return static_cast<int32_t>(value);
}

// take_bits when the input is known to hold them (no starvation check).
inline uint32_t take_buffered_bits(HeatshrinkDecoder* d, uint8_t count) {
    while (d->acc_bits < count) {
        d->acc = (d->acc << 8) | d->input[d->input_pos++];
        d->acc_bits = static_cast<uint8_t>(d->acc_bits + 8);
    }
    d->acc_bits = static_cast<uint8_t>(d->acc_bits - count);
    const uint32_t value = d->acc >> d->acc_bits;
    d->acc &= (uint32_t{1} << d->acc_bits) - 1;
    return value;
}

// Copies `n` bytes from `distance` back in the window to its head and to
// `out`, as the byte-by-byte loop does: in pieces that neither wrap the
// window nor read a byte the same piece writes.
void window_copy(HeatshrinkDecoder* d, uint8_t* out, uint32_t n, uint32_t distance) {
    const uint32_t size = uint32_t{1} << d->window_sz2;
    const uint32_t mask = size - 1;
    uint8_t* const window = d->window;
    uint32_t head = d->head;
    // Short distances overlap heavily and would give tiny pieces. Going byte by byte lets a copy
    // read what it has just written, so distance 1 repeats the last byte.
    if (distance < 16) {
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t c = window[(head - distance) & mask];
            window[head & mask] = c;
            head++;
            out[i] = c;
        }
        d->head = head;
        return;
    }
    // In a 256-byte window with head 250, distance 20 and n 30, the pieces are 6 (window end), 20
    // (source end) and 4.
    while (n > 0) {
        const uint32_t dst = head & mask;
        const uint32_t src = (head - distance) & mask;
        uint32_t run = n;
        if (run > size - dst) run = size - dst;
        if (run > size - src) run = size - src;
        // A source behind the destination would run into bytes this piece writes, so the piece
        // ends at the distance. With the source ahead after a wrap, each byte is read before it is
        // overwritten, which memmove reproduces.
        if (dst > src && run > distance) run = distance;
        memmove(window + dst, window + src, run);
        // Reads from the destination because the move may have overwritten part of the source.
        memcpy(out, window + dst, run);
        out += run;
        head += run;
        n -= run;
    }
    d->head = head;
}

// Whole tokens while the buffered input holds the longest one (1 + 15 + 14
// bits, fewer than the 32 of four bytes): the same steps as the state
// machine below, without its per-field checks. Stops at a copy that does
// not fit the output, leaving it to the state machine.
size_t decode_buffered_tokens(HeatshrinkDecoder* d, uint8_t* out, size_t out_size,
                              size_t produced) {
    const uint32_t mask = (uint32_t{1} << d->window_sz2) - 1;
    uint8_t* const window = d->window;
    while (produced < out_size && d->input_size - d->input_pos >= 4) {
        if (take_buffered_bits(d, 1) != 0) {
            const auto byte = static_cast<uint8_t>(take_buffered_bits(d, 8));
            window[d->head & mask] = byte;
            d->head++;
            out[produced++] = byte;
            continue;
        }
        const uint32_t distance = take_buffered_bits(d, d->window_sz2) + 1;
        const uint32_t length = take_buffered_bits(d, d->lookahead_sz2) + 1;
        d->distance = static_cast<uint16_t>(distance);
        // The item's bits are already consumed, so its length and distance must be stored before
        // leaving; the Copy state then delivers it in parts.
        if (length > out_size - produced) {
            d->remaining = length;
            d->state = DecoderState::Copy;
            return produced;
        }
        window_copy(d, out + produced, length, distance);
        produced += length;
    }
    return produced;
}

}  // namespace

HeatshrinkPollResult heatshrink_decoder_poll(HeatshrinkDecoder* decoder, uint8_t* out,
                                             size_t out_size, size_t* output_size) {
    if (decoder == nullptr || out == nullptr || output_size == nullptr) return HeatshrinkPollError;
    HeatshrinkDecoder* d = decoder;
    const uint32_t mask = (uint32_t{1} << d->window_sz2) - 1;
    size_t produced = 0;
    while (produced < out_size) {
        switch (d->state) {
            case DecoderState::Tag: {
                produced = decode_buffered_tokens(d, out, out_size, produced);
                // This break leaves only the switch. The loop condition then ends a full output,
                // or the next pass handles the parked copy.
                if (produced == out_size || d->state != DecoderState::Tag) break;
                int32_t bit = take_bits(d, 1);
                if (bit < 0) goto starved;
                d->state = bit ? DecoderState::Literal : DecoderState::Distance;
                break;
            }
            case DecoderState::Literal: {
                int32_t byte = take_bits(d, 8);
                if (byte < 0) goto starved;
                d->window[d->head & mask] = static_cast<uint8_t>(byte);
                d->head++;
                out[produced++] = static_cast<uint8_t>(byte);
                d->state = DecoderState::Tag;
                break;
            }
            case DecoderState::Distance: {
                int32_t value = take_bits(d, d->window_sz2);
                if (value < 0) goto starved;
                // The stored value is one less than the distance: 0 means the previous byte, and
                // 15 bits reach 32768, which still fits uint16_t.
                d->distance = static_cast<uint16_t>(value + 1);
                d->state = DecoderState::Length;
                break;
            }
            case DecoderState::Length: {
                int32_t value = take_bits(d, d->lookahead_sz2);
                if (value < 0) goto starved;
                d->remaining = static_cast<uint32_t>(value) + 1;
                d->state = DecoderState::Copy;
                break;
            }
            case DecoderState::Copy: {
                // With 4 output bytes left and 10 remaining, 4 are copied and 6 wait for the next
                // poll. The distance stays valid because it is relative to head, which advances
                // with the copy.
                size_t n = out_size - produced;
                if (n > d->remaining) n = d->remaining;
                window_copy(d, out + produced, static_cast<uint32_t>(n), d->distance);
                produced += n;
                d->remaining -= static_cast<uint32_t>(n);
                if (d->remaining == 0) d->state = DecoderState::Tag;
                break;
            }
        }
    }
    *output_size = produced;
    // A filled output reports More even if nothing else is pending; a further poll with room then
    // produces 0 bytes and reports Empty.
    return HeatshrinkPollMore;
starved:
    *output_size = produced;
    return HeatshrinkPollEmpty;
}

// States other than Tag must count as idle, since zero padding reads as the start of a
// back-reference. The shortest one takes 1 + 4 + 3 = 8 bits, so up to 7 padding bits never
// complete it. Bits held in the accumulator are not considered.
bool heatshrink_decoder_idle(const HeatshrinkDecoder* decoder) {
    return decoder->input_pos == decoder->input_size && decoder->state != DecoderState::Copy;
}
