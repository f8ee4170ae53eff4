// Header and sections chunk: reading and validating them.
#include <toka/core/check.h>
#include <toka/core/log.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "anim_file_i.h"

// A chunk holds at least the "default" record; larger ones are not made by
// the encoder and would only be a way to exhaust the heap.
static constexpr uint32_t kSectionsMin = sizeof(AnimFileSection) + sizeof("default");
static constexpr uint32_t kSectionsMax = 16384;

bool anim_file_detail(const char* check) {
#ifdef ANIM_FILE_DETAILED_ERRORS
    TOKA_LOG_D(ANIM_FILE_TAG, "check failed: %s", check);
#else
    (void)check;
#endif
    return false;
}

void anim_file_log_error(void) {
    TOKA_LOG_E(ANIM_FILE_TAG, "Error! Enable ANIM_FILE_DETAILED_ERRORS for detail");
}

// Establishes what the later loading steps rely on. The lower bound on the sections chunk, 12 + 8
// = 20 bytes, lets anim_file_load_validate_section_0 copy a whole record without a length test of
// its own.
bool anim_file_load_header(File* file, AnimFileHeader* header) {
    if (!storage_file_seek(file, 0, true)) return anim_file_detail("seek to header");
    if (storage_file_read(file, header, sizeof(*header)) != sizeof(*header))
        return anim_file_detail("header read");
    if (memcmp(header->signature, ANIM_FILE_SIGNATURE, sizeof(header->signature)) != 0)
        return anim_file_detail("signature");
    if (header->color_format >= AnimFileColorFormatMAX) return anim_file_detail("color format");
    if (header->flags != 0) return anim_file_detail("flags");
    if (header->width == 0 || header->height == 0) return anim_file_detail("frame size 0");
    if (header->section_count == 0) return anim_file_detail("section count 0");
    if (header->frame_count == 0) return anim_file_detail("frame count 0");
    if (header->sections_chunk_length < kSectionsMin ||
        header->sections_chunk_length > kSectionsMax)
        return anim_file_detail("sections chunk length");
    // In 64 bits: a wrapped 32-bit sum would let a short file pass.
    uint64_t expected = (uint64_t)sizeof(AnimFileHeader) + header->sections_chunk_length +
                        header->frames_chunk_length;
    // An exact match, so a file with trailing bytes is rejected as well as a short one.
    if (storage_file_size(file) != expected) return anim_file_detail("file size");
    // Frame offsets are 32-bit.
    if (expected > UINT32_MAX) return anim_file_detail("file above 4 GiB");
    return true;
}

// The returned block comes from calloc and passes to the caller, who must free it.
uint8_t* anim_file_load_sections(File* file, const AnimFileHeader* header) {
    size_t length = header->sections_chunk_length;
    uint8_t* sections = static_cast<uint8_t*>(calloc(1, length));
    if (!storage_file_seek(file, sizeof(AnimFileHeader), true) ||
        storage_file_read(file, sections, length) != length) {
        anim_file_detail("sections chunk read");
        free(sections);
        return nullptr;
    }
    // This final zero is what stops strcmp and strlen inside the chunk when they run over a name.
    if (sections[length - 1] != 0) {
        anim_file_detail("sections chunk not terminated");
        free(sections);
        return nullptr;
    }
    return sections;
}

// The first record must cover the whole file. With a 20-byte sections chunk and 5 frames it has to
// hold start 0, end 4 and offset 34 + 20 = 54.
bool anim_file_load_validate_section_0(const AnimFileHeader* header, const uint8_t* sections) {
    AnimFileSection s;
    memcpy(&s, sections, sizeof(s));
    if (strcmp(reinterpret_cast<const char*>(sections + sizeof(s)), "default") != 0)
        return anim_file_detail("section 0 name");
    if (s.start != 0 || s.end != header->frame_count - 1)
        return anim_file_detail("section 0 range");
    if (s.frame_offs != sizeof(AnimFileHeader) + header->sections_chunk_length)
        return anim_file_detail("section 0 offset");
    return true;
}

bool anim_file_load_iterate_sections(const AnimFileMeta* meta, AnimFileSectionCallback callback,
                                     void* context) {
    const size_t length = meta->header.sections_chunk_length;
    size_t pos = 0, index = 0;
    while (pos < length) {
        // A remainder of 12 bytes or fewer cannot hold a record and its name, so it is passed over
        // and the walk still succeeds.
        if (length - pos <= sizeof(AnimFileSection)) return true;
        if (index >= meta->header.section_count)
            return anim_file_detail("more sections than count");
        AnimFileSection s;
        // Copied out because a record can start at any byte, depending on the lengths of the names
        // before it.
        memcpy(&s, meta->sections + pos, sizeof(s));
        const char* name = reinterpret_cast<const char*>(meta->sections + pos + sizeof(s));
        if (callback) callback(index, &s, name, context);
        // The chunk's last byte is 0, so the name ends inside it.
        pos += sizeof(s) + strlen(name) + 1;
        index++;
    }
    return true;
}

namespace {
struct SectionStart {
    uint32_t start;
    uint32_t end;
    uint32_t frame_offs;
    size_t record;
};

void collect_section(size_t index, const AnimFileSection* section, const char* name,
                     void* context) {
    (void)name;
    auto* starts = static_cast<SectionStart*>(context);
    starts[index] = {section->start, section->end, section->frame_offs, index};
}

void count_section(size_t index, const AnimFileSection*, const char*, void* context) {
    *static_cast<size_t*>(context) = index + 1;
}
}  // namespace

// Finds each frame's offset by adding up the sizes of the frames before it, and compares the
// section records with it on the way. A record that disagrees only gets a 0 in section_ok, while
// frames that do not fit the chunk fail the whole walk. Run anim_file_load_header first, as the
// offsets here depend on its size checks.
bool anim_file_load_walk_frames(File* file, AnimFileMeta* meta) {
    const AnimFileHeader& h = meta->header;
    size_t records = 0;
    if (!anim_file_load_iterate_sections(meta, count_section, &records)) return false;
    auto* starts = static_cast<SectionStart*>(calloc(records ? records : 1, sizeof(SectionStart)));
    anim_file_load_iterate_sections(meta, collect_section, starts);
    // With the records sorted by start, a single pass over the frames meets them in turn; the
    // record field keeps the place in the chunk, by which section_ok is indexed.
    std::sort(starts, starts + records,
              [](const SectionStart& a, const SectionStart& b) { return a.start < b.start; });
    // Entries begin as 0, so a record that starts beyond the last frame stays marked as bad
    // without being visited.
    meta->section_ok = static_cast<uint8_t*>(calloc(records ? records : 1, 1));
    meta->section_records = records;

    const uint64_t end =
        (uint64_t)sizeof(AnimFileHeader) + h.sections_chunk_length + h.frames_chunk_length;
    uint64_t offset = sizeof(AnimFileHeader) + h.sections_chunk_length;
    size_t next = 0;
    bool ok = true;
    for (uint32_t i = 0; i < h.frame_count; i++) {
        if (offset + sizeof(AnimFileFrameHeader) > end) {
            ok = anim_file_detail("frame count beyond the frames chunk");
            break;
        }
        // A loop, because several sections may begin at the same frame.
        while (next < records && starts[next].start == i) {
            const SectionStart& s = starts[next++];
            meta->section_ok[s.record] =
                s.frame_offs == offset && s.end >= s.start && s.end < h.frame_count;
        }
        while (next < records && starts[next].start < i) next++;
        AnimFileFrameHeader fh;
        if (!storage_file_seek(file, (uint32_t)offset, true) ||
            storage_file_read(file, &fh, sizeof(fh)) != sizeof(fh)) {
            ok = anim_file_detail("frame header read");
            break;
        }
        // Steps over the payload unread: 9 mask bits and 12 pixel bytes make a frame of 5 + 2 + 12
        // = 19 bytes.
        offset += anim_file_frame_bytes(&fh);
    }
    // Also catches a last frame whose payload runs past the chunk, which the test at the top of
    // the loop does not see.
    if (ok && offset != end) ok = anim_file_detail("frames do not fill the frames chunk");
    free(starts);
    return ok;
}
