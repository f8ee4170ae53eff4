// Animation files: a delta-compressed frame format with named sections,
// decoded one frame at a time from storage into a 32-bit output buffer.
#pragma once

#include <storage/storage.h>

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    AnimFileOptionNone = 0,
    // Keeps the picture in an internal canvas and cuts the output out of it,
    // which allows a smaller output and a sub-pixel offset.
    AnimFileOptionIntermediateInternalBuffer = 1,
    AnimFileOptionMAX = 2,
} AnimFileOption;

typedef enum : uint8_t {
    AnimFilePlayFlagNone = 0,
    AnimFilePlayFlagFinishCurrent = 1,
    AnimFilePlayFlagLoop = 2,
} AnimFilePlayFlag;

typedef enum : uint8_t {
    AnimFileFrameFlagNone = 0,
    AnimFileFrameFlagError = 1,
    AnimFileFrameFlagLast = 2,
    AnimFileFrameFlagFinished = 4,
    AnimFileFrameFlagLooping = 8,
    AnimFileFrameFlagSwitchToRequested = 16,
    AnimFileFrameFlagNoChange = 32,  // for clients; never set by the decoder
} AnimFileFrameFlag;

typedef struct {
    size_t width;
    size_t height;
    size_t fps;
    size_t frames;
} AnimFileInfo;

typedef struct {
    uint8_t flags;  // AnimFileFrameFlag bits
    size_t index;   // the frame index before the advance of this call
} AnimFileFrameInfo;

typedef struct AnimFile AnimFile;

// Opens and validates a file and selects its "default" section; null on any
// file problem (one error line is logged).
AnimFile* anim_file_alloc(Storage* storage, const char* path, AnimFileOption options);
void anim_file_free(AnimFile* file);
AnimFileInfo anim_file_info(AnimFile* file);
// The output: width x height pixels of 4 bytes (blue, green, red, alpha).
// Work buffers are allocated on the first call.
void anim_file_set_out_buf(AnimFile* file, size_t width, size_t height, uint8_t* buffer);
// False when no section has that name or its record is malformed.
bool anim_file_set_section(AnimFile* file, uint8_t play_flags, const char* name);
AnimFileFrameInfo anim_file_frame(AnimFile* file);
// Moves the cut-out window (intermediate option only).
void anim_file_set_offset(AnimFile* file, float x, float y);
