// LZSS decoder for the heatshrink bit stream.
//
// Stream format (most significant bit first, no byte alignment between
// items): a tag bit 1 is followed by one literal byte (8 bits); a tag bit 0 is
// followed by a back-reference: (distance - 1) in `window_sz2` bits, then
// (length - 1) in `lookahead_sz2` bits. The distance counts back from the next
// output byte into the last 2^window_sz2 bytes produced; bytes before the
// start of the output read as zero. Trailing bits of the last byte that do
// not form a whole item are padding.
//
// The decoder is incremental: input is sunk into its own buffer, output is
// polled out in any amount, so neither side needs to hold a whole item.
#pragma once

#include <cstddef>
#include <cstdint>

// Parameter bounds accepted by the decoder (and written by the encoder).
#define HEATSHRINK_MIN_WINDOW_BITS 4
#define HEATSHRINK_MAX_WINDOW_BITS 15
#define HEATSHRINK_MIN_LOOKAHEAD_BITS 3

typedef struct HeatshrinkDecoder HeatshrinkDecoder;

typedef enum {
    HeatshrinkSinkOk = 0,     // some or all bytes were taken
    HeatshrinkSinkFull = 1,   // the input buffer is full; poll first
    HeatshrinkSinkError = 2,  // bad arguments
} HeatshrinkSinkResult;

typedef enum {
    HeatshrinkPollEmpty = 0,  // every byte the sunk input can produce was delivered
    HeatshrinkPollMore = 1,   // the output buffer filled up; poll again
    HeatshrinkPollError = 2,  // bad arguments
} HeatshrinkPollResult;

// True when the window and lookahead are a pair the format allows:
// window 4..15 bits, lookahead 3..window-1 bits.
bool heatshrink_params_valid(uint8_t window_sz2, uint8_t lookahead_sz2);

// Returns null when the parameters are out of range or input_buffer_size is 0.
HeatshrinkDecoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_sz2,
                                            uint8_t lookahead_sz2);
void heatshrink_decoder_free(HeatshrinkDecoder* decoder);
// Back to the state of a fresh decoder (empty input, zeroed window).
void heatshrink_decoder_reset(HeatshrinkDecoder* decoder);

// Copies as many of `size` bytes as fit into the input buffer; *input_size
// receives the count taken.
HeatshrinkSinkResult heatshrink_decoder_sink(HeatshrinkDecoder* decoder, const uint8_t* in,
                                             size_t size, size_t* input_size);
// Decodes into `out` until it is full or the buffered input is exhausted;
// *output_size receives the count produced.
HeatshrinkPollResult heatshrink_decoder_poll(HeatshrinkDecoder* decoder, uint8_t* out,
                                             size_t out_size, size_t* output_size);
// True when no buffered input and no pending back-reference bytes remain.
bool heatshrink_decoder_idle(const HeatshrinkDecoder* decoder);
