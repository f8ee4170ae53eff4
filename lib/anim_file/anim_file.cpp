// The animation file object: opening, the output buffer, section requests
// and frames.
#include "anim_file.h"

#include <toka/core/check.h>

#include <cstdlib>
#include <cstring>

#include "components/anim_file_i.h"

namespace {

// Opens an animation file, checks its header, sections and frames, and then plays it section by
// section. anim_file_alloc selects the "default" section itself; the caller must set an output
// buffer before asking for frames. Selecting a section walks the section records with
// find_section, which leaves its result in a Lookup, and starts playback only if that record
// passed the frame walk.
struct Lookup {
    const char* name;
    bool found;
    size_t record;
    AnimFileSection section;
};

void find_section(size_t index, const AnimFileSection* section, const char* name, void* context) {
    auto* l = static_cast<Lookup*>(context);
    // The last record with the name counts.
    if (strcmp(name, l->name) == 0) {
        l->found = true;
        l->record = index;
        l->section = *section;
    }
}

// Also used for objects that failed halfway through anim_file_alloc, so it must cope with parts
// that were never set up.
void release(AnimFile* anim) {
    anim_file_img_deinit(anim);
    anim_file_mask_deinit(anim);
    free(anim->meta.sections);
    free(anim->meta.section_ok);
    storage_file_close(anim->file);
    storage_file_free(anim->file);
    free(anim);
}

}  // namespace

AnimFile* anim_file_alloc(Storage* storage, const char* path, AnimFileOption options) {
    toka_check(storage && path && options < AnimFileOptionMAX);
    File* f = storage_file_alloc(storage);
    AnimFileHeader header;
    uint8_t* sections = nullptr;
    bool ok = storage_file_open(f, path, FSAM_READ, FSOM_OPEN_EXISTING) || anim_file_detail("open");
    ok = ok && anim_file_load_header(f, &header);
    ok = ok && (sections = anim_file_load_sections(f, &header)) != nullptr;
    ok = ok && anim_file_load_validate_section_0(&header, sections);
    // No AnimFile exists yet, so the file and the sections are freed by hand; sections is still
    // null if an earlier step failed.
    if (!ok) {
        anim_file_log_error();
        free(sections);
        storage_file_close(f);
        storage_file_free(f);
        return nullptr;
    }
    // Zeroed memory matters: if the frame walk fails, release() runs before the mask or an output
    // buffer has been set up. From here on the object owns f and sections, and release() frees
    // both.
    auto* anim = static_cast<AnimFile*>(calloc(1, sizeof(AnimFile)));
    anim->file = f;
    anim->options = options;
    anim->meta.header = header;
    anim->meta.info = {header.width, header.height, header.fps, header.frame_count};
    anim->meta.sections = sections;
    anim->meta.color_format = static_cast<AnimFileColorFormat>(header.color_format);
    if (!anim_file_load_walk_frames(f, &anim->meta)) {
        anim_file_log_error();
        release(anim);
        return nullptr;
    }
    // Section 0 is "default", so a failure here is a malformed chunk (logged).
    if (!anim_file_set_section(anim, AnimFilePlayFlagNone, "default")) {
        release(anim);
        return nullptr;
    }
    anim_file_mask_init(anim);
    return anim;
}

void anim_file_free(AnimFile* file) {
    toka_check(file);
    release(file);
}

AnimFileInfo anim_file_info(AnimFile* file) {
    toka_check(file);
    return file->meta.info;
}

void anim_file_set_out_buf(AnimFile* file, size_t width, size_t height, uint8_t* buffer) {
    toka_check(file && buffer);
    anim_file_img_init(file, width, height, buffer);
}

bool anim_file_set_section(AnimFile* file, uint8_t play_flags, const char* name) {
    toka_check(file && name);
    Lookup l{name, false, 0, {}};
    if (!anim_file_load_iterate_sections(&file->meta, find_section, &l)) {
        anim_file_log_error();
        return false;
    }
    // An unknown name returns false without a log entry, unlike the malformed cases around it.
    if (!l.found) return false;
    // The index is checked against section_records before it is used in section_ok.
    if (l.record >= file->meta.section_records || !file->meta.section_ok[l.record]) {
        anim_file_detail("section record does not match the frames");
        anim_file_log_error();
        return false;
    }
    return anim_file_start_set_precomputed(file, play_flags, &l.section);
}

AnimFileFrameInfo anim_file_frame(AnimFile* file) {
    // An output buffer must have been set with anim_file_set_out_buf first.
    toka_check(file && file->img.buffer_cutout.data);
    return anim_file_seq_draw_requested_and_go_to_next(file);
}

void anim_file_set_offset(AnimFile* file, float x, float y) {
    toka_check(file && (file->options & AnimFileOptionIntermediateInternalBuffer));
    anim_file_img_set_cutout(file, x, y);
}
