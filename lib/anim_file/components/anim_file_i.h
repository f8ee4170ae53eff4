// The decoder's inside: the object, its parts and the operations each
// component file provides.
#pragma once

#include <toolbox/dsp.h>

#include "../anim_file.h"
#include "../anim_file_format.h"

#define ANIM_FILE_TAG "AnimFile"

typedef enum : uint8_t {
    AnimFileBufferContentUninitialized = 0,
    AnimFileBufferContentFromFile = 1,
    AnimFileBufferContentDecoded = 2,
    AnimFileBufferContentFullColor = 3,
    AnimFileBufferContentDispersed = 4,
    AnimFileBufferContentCut = 5,
} AnimFileBufferContent;

typedef struct {
    uint8_t* data;
    size_t max_bytes;
    size_t filled_bytes;
    AnimFileBufferContent content;
} AnimFileBuffer;

typedef struct {
    AnimFileHeader header;
    AnimFileInfo info;
    uint8_t* sections;  // the whole chunk, its last byte 0
    AnimFileColorFormat color_format;
    // One entry per record of the chunk: 1 when its frame range and offset
    // agree with the frames chunk.
    uint8_t* section_ok;
    size_t section_records;
} AnimFileMeta;

typedef struct {
    AnimFileBuffer buffer_a;
    AnimFileBuffer buffer_b;
    AnimFileBuffer buffer_persistent;
    AnimFileBuffer buffer_cutout;
    size_t cutout_w;
    size_t cutout_h;
    int32_t cutout_x;
    int32_t cutout_y;
    float cutout_kernel[9];
} AnimFileImg;

typedef struct {
    uint32_t requested_frame_offset;
    uint32_t loaded_frame_offset;
    AnimFileFrameHeader frame_hdr;
    size_t frame_idx;
    size_t last_frame_idx;
    uint8_t external_flags;
} AnimFileSeq;

typedef struct {
    size_t start;
    size_t end;
    uint32_t start_offset;
    uint8_t flags;
} AnimFileRange;

typedef struct {
    AnimFileRange active;
    AnimFileRange pending;
    bool is_pending;
} AnimFileStart;

typedef struct {
    uint8_t* mask_buffer;
} AnimFileMask;

struct AnimFile {
    File* file;
    AnimFileOption options;
    AnimFileMeta meta;
    AnimFileImg img;
    AnimFileSeq seq;
    AnimFileStart start;
    AnimFileMask mask;
};

typedef struct {
    size_t y;
    size_t x_start;
    size_t x_end;  // exclusive
} AnimFileMaskPixelRange;

typedef struct {
    const char* name;
    AnimFileBuffer* (*perform)(AnimFile* file, const AnimFileFrameHeader* header,
                               AnimFileBuffer* input);
} AnimFileImgPipelineStep;

// Names the failed check: a debug line with ANIM_FILE_DETAILED_ERRORS, nothing
// otherwise. Returns false so that checks read `return anim_file_detail(...)`.
bool anim_file_detail(const char* check);
// The one error line of every file or frame problem.
void anim_file_log_error(void);

// Header and sections.
bool anim_file_load_header(File* file, AnimFileHeader* header);
uint8_t* anim_file_load_sections(File* file, const AnimFileHeader* header);
bool anim_file_load_validate_section_0(const AnimFileHeader* header, const uint8_t* sections);
typedef void (*AnimFileSectionCallback)(size_t index, const AnimFileSection* section,
                                        const char* name, void* context);
bool anim_file_load_iterate_sections(const AnimFileMeta* meta, AnimFileSectionCallback callback,
                                     void* context);
// Walks the frame headers: the frames must fill the frames chunk exactly.
// Marks which section records point at their start frame.
bool anim_file_load_walk_frames(File* file, AnimFileMeta* meta);

// Image pipeline.
void anim_file_img_init(AnimFile* file, size_t width, size_t height, uint8_t* buffer);
void anim_file_img_deinit(AnimFile* file);
void anim_file_img_set_cutout(AnimFile* file, float x, float y);
AnimFileBuffer* anim_file_img_initial_buffer(AnimFile* file);
bool anim_file_img_full_decode(AnimFile* file, const AnimFileFrameHeader* header);

// Masks.
void anim_file_mask_init(AnimFile* file);
void anim_file_mask_deinit(AnimFile* file);
uint8_t* anim_file_mask_buffer(AnimFile* file);
typedef void (*AnimFileMaskPixelRangeCallback)(AnimFileMaskPixelRange range, void* context);
void anim_file_mask_iterate(AnimFile* file, const AnimFileFrameHeader* header,
                            AnimFileMaskPixelRangeCallback callback, void* context);

// Sequencing.
bool anim_file_seq_render_frame(AnimFile* file, uint32_t offset);
void anim_file_seq_new_active(AnimFile* file, const AnimFileRange* range);
size_t anim_file_seq_frame_idx(AnimFile* file);
AnimFileFrameInfo anim_file_seq_draw_requested_and_go_to_next(AnimFile* file);

// Section switching.
void anim_file_start_set_requested(AnimFile* file, const AnimFileRange* range);
// At the last frame of the active range: activates the pending range or
// restarts a looping one (true), or reports that nothing follows (false).
bool anim_file_start_last_frame(AnimFile* file);
bool anim_file_start_set_precomputed(AnimFile* file, uint8_t flags, const AnimFileSection* section);

static inline size_t anim_file_frame_bytes(const AnimFileFrameHeader* h) {
    return sizeof(AnimFileFrameHeader) + (h->mask_length + 7u) / 8u + h->pixel_length;
}
