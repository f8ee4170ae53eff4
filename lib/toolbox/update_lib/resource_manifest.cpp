/*
 * Reads a line-based manifest into a single entry that the reader owns and overwrites on each
 * step. Forward and backward reading both go through parse_line, which works on the shared line
 * buffer and decides whether a line is an entry, is passed over or stops forward reading. The
 * stream position drives forward reading, while entry_line_start drives backward reading, so both
 * must be kept in step. A reader is allocated, opened, stepped and finally freed.
 */
#include <toka/core/check.h>
#include <toolbox/hex.h>
#include <toolbox/stream/buffered_file_stream.h>
#include <toolbox/strint.h>
#include <toolbox/update_lib/resource_manifest.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kHashDigits = 32;

// Skip passes over the line in both directions. Stop ends forward reading with null, but backward
// reading treats it like Skip.
enum class LineResult { Entry, Skip, Stop };

}  // namespace

struct ResourceManifestReader {
    Storage* storage;
    Stream* stream;
    TokaString* linebuf;
    ResourceManifestEntry entry;
    // Where the line of the most recently returned entry starts; backward
    // reading looks at the lines before it.
    size_t entry_line_start;
};

namespace {

void clear_entry(ResourceManifestEntry* entry) {
    entry->type = ResourceManifestEntryTypeUnknown;
    toka_string_reset(entry->name);
    entry->size = 0;
    memset(entry->hash, 0, sizeof(entry->hash));
}

// Parses the line in linebuf into the entry.
LineResult parse_line(ResourceManifestReader* reader) {
    TokaString* line = reader->linebuf;
    ResourceManifestEntry* entry = &reader->entry;
    clear_entry(entry);
    // Trimming changes linebuf itself, and the cuts further down consume it piece by piece, so the
    // original line is gone after parsing.
    toka_string_trim(line, " \t\r\n");
    if (toka_string_size(line) == 0) return LineResult::Skip;
    char kind = toka_string_get_char(line, 0);
    switch (kind) {
        case 'V':
            entry->type = ResourceManifestEntryTypeVersion;
            break;
        case 'T':
            entry->type = ResourceManifestEntryTypeTimestamp;
            break;
        case 'D':
            entry->type = ResourceManifestEntryTypeDirectory;
            break;
        case 'F':
            entry->type = ResourceManifestEntryTypeFile;
            break;
        default:
            return LineResult::Skip;
    }
    // Drops the kind letter and the one character after it. For a file line this leaves the hash,
    // the size and the path, separated by colons.
    toka_string_right(line, 2);
    if (entry->type != ResourceManifestEntryTypeFile) {
        toka_string_set(entry->name, line);
        return LineResult::Entry;
    }
    // Finding the first colon at index 32 proves that the hash field has its full length, so the
    // copy below stays within the string.
    if (toka_string_search_char(line, ':', 0) != kHashDigits) {
        clear_entry(entry);
        return LineResult::Skip;
    }
    char digits[kHashDigits + 1];
    memcpy(digits, toka_string_get_cstr(line), kHashDigits);
    digits[kHashDigits] = '\0';
    hex_chars_to_uint8(digits, entry->hash);
    toka_string_right(line, kHashDigits + 1);
    uint32_t size = 0;
    if (strint_to_uint32(toka_string_get_cstr(line), nullptr, &size, 10) != StrintParseNoError) {
        clear_entry(entry);
        return LineResult::Stop;
    }
    // Only the first colon after the size separates, so a path may contain colons itself:
    // "1024:apps/a:b.txt" gives size 1024 and name "apps/a:b.txt".
    size_t colon = toka_string_search_char(line, ':', 0);
    if (colon == TOKA_STRING_FAILURE) {
        // No path after the size: nothing to name.
        clear_entry(entry);
        return LineResult::Skip;
    }
    toka_string_right(line, colon + 1);
    entry->size = size;
    toka_string_set(entry->name, line);
    return LineResult::Entry;
}

}  // namespace

// The storage handle is borrowed: the reader keeps the pointer and resource_manifest_reader_free
// does not release it.
ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage) {
    toka_check(storage != nullptr);
    auto* reader = static_cast<ResourceManifestReader*>(calloc(1, sizeof(ResourceManifestReader)));
    reader->storage = storage;
    reader->stream = buffered_file_stream_alloc(storage);
    reader->linebuf = toka_string_alloc();
    reader->entry.name = toka_string_alloc();
    return reader;
}

void resource_manifest_reader_free(ResourceManifestReader* reader) {
    toka_check(reader != nullptr);
    buffered_file_stream_close(reader->stream);
    stream_free(reader->stream);
    toka_string_free(reader->linebuf);
    toka_string_free(reader->entry.name);
    free(reader);
}

bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* filename) {
    toka_check(reader != nullptr && filename != nullptr);
    reader->entry_line_start = 0;
    return buffered_file_stream_open(reader->stream, filename, FSAM_READ, FSOM_OPEN_EXISTING);
}

ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader) {
    toka_check(reader != nullptr);
    clear_entry(&reader->entry);
    for (;;) {
        // Taken before the read, because reading moves the stream past the line whose start is
        // needed.
        size_t line_start = stream_tell(reader->stream);
        if (!stream_read_line(reader->stream, reader->linebuf)) {
            // Past the last line: walking back starts with the last entry.
            reader->entry_line_start = line_start;
            return nullptr;
        }
        switch (parse_line(reader)) {
            case LineResult::Entry:
                reader->entry_line_start = line_start;
                return &reader->entry;
            case LineResult::Stop:
                // Backward reading will begin with the line before the bad one, while another
                // forward call carries on from where this read left the stream.
                reader->entry_line_start = line_start;
                return nullptr;
            case LineResult::Skip:
                break;
        }
    }
}

// On success the stream stays behind the line just returned. With entries A, B and C, after C this
// gives B, and the next forward call gives C again. When nothing precedes, the stream returns to
// where it was and entry_line_start is unchanged.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader) {
    toka_check(reader != nullptr);
    Stream* stream = reader->stream;
    const size_t origin = stream_tell(stream);
    size_t end = reader->entry_line_start;
    // Lines before the current one, nearest first; lines that are not
    // entries are passed over so that every call moves back.
    while (end > 0) {
        // end - 1 is the newline closing the preceding line, and the search looks for the one
        // before it. With "V:1" and "D:a" on the first two lines, end = 8 seeks to 7, finds the
        // newline at 3 and sets start to 4. If none is found, start stays 0, the first line.
        toka_check(stream_seek(stream, static_cast<int32_t>(end - 1), StreamOffsetFromStart));
        size_t start = 0;
        if (stream_seek_to_char(stream, '\n', StreamDirectionBackward)) {
            start = stream_tell(stream) + 1;
        }
        toka_check(stream_seek(stream, static_cast<int32_t>(start), StreamOffsetFromStart));
        if (stream_read_line(reader->stream, reader->linebuf) &&
            parse_line(reader) == LineResult::Entry) {
            reader->entry_line_start = start;
            return &reader->entry;
        }
        end = start;
    }
    clear_entry(&reader->entry);
    stream_seek(stream, static_cast<int32_t>(origin), StreamOffsetFromStart);
    return nullptr;
}

bool resource_manifest_rewind(ResourceManifestReader* reader) {
    toka_check(reader != nullptr);
    reader->entry_line_start = 0;
    return stream_rewind(reader->stream);
}

// Compares whole components between slashes, so "a/../b" is refused while "a..b" and "..." pass.
// Empty components, as from a leading or doubled slash, are accepted.
bool resource_manifest_path_is_safe(const char* path) {
    toka_check(path != nullptr);
    if (path[0] == '\0') return false;
    const char* p = path;
    for (;;) {
        const char* slash = strchr(p, '/');
        size_t len = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return false;
        if (slash == nullptr) return true;
        p = slash + 1;
    }
}
