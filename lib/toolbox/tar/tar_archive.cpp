/*
 * Opens a tar archive, plain or compressed, and walks its entries to unpack or list them. The
 * ustar layer works through one of two tables: the plain one reads from the read-ahead block or
 * writes straight to the file, the compressed one reads from a decoder that draws its input from
 * the same block. Opening must succeed before a walk, and a walk starts with a rewind, so an open
 * archive can be walked again. The block, the decoder and the open file last until close_archive.
 */
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toolbox/compress.h>
#include <toolbox/path.h>
#include <toolbox/tar/tar_archive.h>
#include <ustar/ustar.h>

#include <cstdlib>
#include <cstring>

#define TAG "TarArch"

namespace {

// Must stay a multiple of kSector: extract_file rounds the last piece up to whole sectors inside
// this buffer.
constexpr size_t kCopyBuffer = 16384;
constexpr uint16_t kHeatshrinkInput = 16384;
// The archive file is read in blocks of this size that end on sector
// boundaries, into a word-aligned buffer, so that each becomes one
// multi-sector transfer on the card (small or misaligned requests become one
// command per sector).
constexpr size_t kReadAhead = 16384;
constexpr size_t kSector = 512;
// Bounds the wait for one file: a failed open costs 25 ms, so ten of them cost 250 ms.
constexpr int kOpenAttempts = 10;
constexpr uint32_t kOpenRetryDelayMs = 25;

// Read-ahead over the archive file: data[first, end) holds the file's bytes
// from offset `start` + first on, and `pos` is the next one to hand out.
struct ReadAhead {
    // Null in write mode, which is how plain_read and plain_seek know to go to the file directly.
    uint8_t* data;
    uint64_t start;
    size_t first, pos, end;
};

// The ustar context of a compressed archive. It owns the decoder but borrows the file and the
// block from the archive; compressed_close frees it.
struct CompressStream {
    File* stream;
    CompressStreamDecoder* decoder;
    // Where compressed data starts in the file: after the Heatshrink header, or 0 for gzip.
    size_t header_skip;
    ReadAhead* ahead;  // the archive's, emptied on a rewind
};

}  // namespace

struct TarArchive {
    Storage* storage;
    File* stream;
    // Its context is the archive itself in the plain modes and a CompressStream in the compressed
    // ones, so code that casts it must know the mode.
    Ustar tar;
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
    TarOpenMode mode;
    bool is_open;
    ReadAhead ahead;
};

namespace {

// ---- read-ahead ----

void ahead_drop(ReadAhead* ra) { ra->first = ra->pos = ra->end = 0; }

// Refills the block from the file's position up to the next block boundary
// of the file, placing each byte at its offset within the block so whole
// sectors land on sector boundaries of the buffer. False at the end of the
// file or on an error.
bool ahead_fill(TarArchive* archive) {
    ReadAhead* ra = &archive->ahead;
    uint64_t at = storage_file_tell(archive->stream);
    // At file position 700, skip is 188 and start becomes 512. The read asks for 16196 bytes and
    // ends at 16896, a sector boundary, so the next fill begins aligned.
    size_t skip = static_cast<size_t>(at % kSector);
    // Emptied before the read, so that a failed one leaves no old bytes to hand out.
    ahead_drop(ra);
    size_t got = storage_file_read(archive->stream, ra->data + skip, kReadAhead - skip);
    if (got == 0) return false;
    ra->start = at - skip;
    ra->first = ra->pos = skip;
    ra->end = skip + got;
    return true;
}

// Up to `size` bytes from the archive file; 0 at its end, -1 on an error.
int32_t ahead_read(TarArchive* archive, uint8_t* out, size_t size) {
    ReadAhead* ra = &archive->ahead;
    size_t done = 0;
    while (done < size) {
        if (ra->pos == ra->end && !ahead_fill(archive)) {
            // Bytes already copied win over an error: the caller then gets the short count, and -1
            // is returned just when nothing was copied.
            if (done == 0 && storage_file_get_error(archive->stream) != FSE_OK) return -1;
            break;
        }
        size_t n = ra->end - ra->pos;
        if (n > size - done) n = size - done;
        memcpy(out + done, ra->data + ra->pos, n);
        ra->pos += n;
        done += n;
    }
    return static_cast<int32_t>(done);
}

bool ahead_seek(TarArchive* archive, uint32_t position) {
    ReadAhead* ra = &archive->ahead;
    // A target inside the block moves pos without touching the card. The end itself is allowed
    // too, because the file already stands there and the next read refills from it. With start
    // 512, first 188 and end 16384, positions 700 to 16896 stay in the block.
    if (ra->end > ra->first && position >= ra->start + ra->first &&
        position <= ra->start + ra->end) {
        ra->pos = static_cast<size_t>(position - ra->start);
        return true;
    }
    ahead_drop(ra);
    return storage_file_seek(archive->stream, position, true);
}

// Bytes of the archive file handed out so far.
uint32_t ahead_tell(TarArchive* archive) {
    const ReadAhead* ra = &archive->ahead;
    // The file stands at the end of the block, so the bytes not yet handed out are taken off. With
    // the file at 16896, end 16384 and pos 1188, that is 16896 - 15196 = 1700.
    return static_cast<uint32_t>(storage_file_tell(archive->stream) - (ra->end - ra->pos));
}

// ---- plain adapter over the archive file ----

int plain_read(Ustar* tar, void* data, size_t size) {
    auto* archive = static_cast<TarArchive*>(tar->context);
    if (archive->ahead.data == nullptr) {
        return storage_file_read(archive->stream, data, size) == size ? UstarOk : UstarReadFail;
    }
    // End of file, an error and a short count all differ from size and become the same failure.
    return ahead_read(archive, static_cast<uint8_t*>(data), size) == static_cast<int32_t>(size)
               ? UstarOk
               : UstarReadFail;
}

int plain_write(Ustar* tar, const void* data, size_t size) {
    auto* archive = static_cast<TarArchive*>(tar->context);
    return storage_file_write(archive->stream, data, size) == size ? UstarOk : UstarWriteFail;
}

int plain_seek(Ustar* tar, uint64_t position) {
    auto* archive = static_cast<TarArchive*>(tar->context);
    // File positions are 32 bits wide here; without this test 4294967296 would be cut to 0 and
    // seek to the start.
    if (position > UINT32_MAX) return UstarSeekFail;
    if (archive->ahead.data != nullptr) {
        return ahead_seek(archive, static_cast<uint32_t>(position)) ? UstarOk : UstarSeekFail;
    }
    return storage_file_seek(archive->stream, static_cast<uint32_t>(position), true)
               ? UstarOk
               : UstarSeekFail;
}

// Leaves the read-ahead block alone; close_archive frees it for both tables.
int plain_close(Ustar* tar) {
    auto* archive = static_cast<TarArchive*>(tar->context);
    return storage_file_close(archive->stream) ? UstarOk : UstarFailure;
}

const UstarOps kPlainOps = {plain_read, plain_write, plain_seek, plain_close};

// ---- compressed adapter over a decoder ----

int32_t file_read_cb(void* context, uint8_t* buffer, size_t size) {
    // The decoder's input comes through the block too, so compressed archives get the same large
    // transfers.
    return ahead_read(static_cast<TarArchive*>(context), buffer, size);
}

int compressed_read(Ustar* tar, void* data, size_t size) {
    auto* cs = static_cast<CompressStream*>(tar->context);
    int32_t got = compress_stream_decoder_read(cs->decoder, static_cast<uint8_t*>(data), size);
    // A short read means the archive ended inside a header or a file's data.
    return got == static_cast<int32_t>(size) ? UstarOk : UstarReadFail;
}

int compressed_write(Ustar*, const void*, size_t) { return UstarWriteFail; }

// A decoder runs forward, so going back is possible just to position 0, by starting over.
int compressed_seek(Ustar* tar, uint64_t position) {
    auto* cs = static_cast<CompressStream*>(tar->context);
    if (position == 0) {
        // Order matters: the block still holds later compressed bytes, and the decoder must find
        // the first one after the header when it restarts.
        ahead_drop(cs->ahead);
        if (!storage_file_seek(cs->stream, static_cast<uint32_t>(cs->header_skip), true)) {
            return UstarSeekFail;
        }
        return compress_stream_decoder_reset(cs->decoder) ? UstarOk : UstarSeekFail;
    }
    // Positions here count unpacked bytes, not bytes of the file. The current position itself is
    // accepted.
    if (position < compress_stream_decoder_tell(cs->decoder)) return UstarSeekFail;
    return compress_stream_decoder_seek(cs->decoder, static_cast<size_t>(position)) ? UstarOk
                                                                                    : UstarSeekFail;
}

int compressed_close(Ustar* tar) {
    auto* cs = static_cast<CompressStream*>(tar->context);
    // The decoder goes before the struct that holds its pointer. The file is closed but its object
    // stays with the archive for the next open.
    compress_stream_decoder_free(cs->decoder);
    bool closed = storage_file_close(cs->stream);
    free(cs);
    tar->context = nullptr;
    return closed ? UstarOk : UstarFailure;
}

const UstarOps kCompressedOps = {compressed_read, compressed_write, compressed_seek,
                                 compressed_close};

// A file too short for the range gives false, which detect_mode takes as no match.
bool read_at(File* file, uint32_t offset, void* data, size_t size) {
    return storage_file_seek(file, offset, true) && storage_file_read(file, data, size) == size;
}

// Mode 'a': which of the three formats the file starts like.
bool detect_mode(TarArchive* archive, const char* path, TarOpenMode* mode) {
    // Uses a file object of its own, so the archive's stream is still closed when tar_archive_open
    // opens it.
    File* file = storage_file_alloc(archive->storage);
    if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        toka_log_print_format(TokaLogLevelError, TAG, "Cannot open file: %s", path);
        storage_file_free(file);
        return false;
    }
    uint8_t magic[8];
    static const uint8_t kGzip[3] = {0x1F, 0x8B, 0x08};
    static const uint8_t kUstar[8] = {'u', 's', 't', 'a', 'r', 0, '0', '0'};
    uint32_t hs_magic = HEATSHRINK_MAGIC;
    if (read_at(file, 0, magic, 4) && memcmp(magic, &hs_magic, 4) == 0) {
        toka_log_print_format(TokaLogLevelDebug, TAG, "Heatshrink detected");
        *mode = TarOpenModeReadHeatshrink;
    } else if (read_at(file, 0, magic, 3) && memcmp(magic, kGzip, 3) == 0) {
        // The marks at the start of the file are tried before the one at offset 257, which needs
        // at least 265 bytes to match.
        toka_log_print_format(TokaLogLevelDebug, TAG, "Gzip detected");
        *mode = TarOpenModeReadGzip;
    } else if (read_at(file, 257, magic, 8) && memcmp(magic, kUstar, 8) == 0) {
        toka_log_print_format(TokaLogLevelDebug, TAG, "Tarball detected");
        *mode = TarOpenModeRead;
    } else {
        // Not a failure: the file is opened as plain tar, and the walk reports an error if its
        // headers cannot be read. False is returned just when the file cannot be opened.
        toka_log_print_format(TokaLogLevelWarn, TAG,
                              "File format cannot be recognized, assuming TAR");
        *mode = TarOpenModeRead;
    }
    storage_file_free(file);
    return true;
}

void close_archive(TarArchive* archive) {
    // Makes the call harmless on a closed archive, so open and free can both make it without
    // asking.
    if (!archive->is_open) return;
    // Must come before the block is freed, since the decoder that this closes reads through it.
    ustar_close(&archive->tar);
    free(archive->ahead.data);
    archive->ahead = {};
    archive->is_open = false;
}

// "./" at the front of a name means the same as no prefix.
const char* strip_dot_slash(const char* name) {
    // Repeats, so "././a" and ".//a" both become "a" and "./" becomes empty, while "../a" is left
    // as it is. The result points into the given name and lives no longer than it.
    while (name[0] == '.' && name[1] == '/') {
        name += 2;
        while (name[0] == '/') name++;
    }
    return name;
}

bool extract_file(TarArchive* archive, const char* target) {
    File* out = storage_file_alloc(archive->storage);
    TokaString* parent = toka_string_alloc();
    // The parent is created for each file, because an archive may hold a file without an entry for
    // its directory.
    path_extract_dirname(target, parent);
    bool opened = false;
    for (int attempt = 0; attempt < kOpenAttempts && !opened; attempt++) {
        int retries = kOpenAttempts - attempt - 1;
        // A failed path creation uses up an attempt and tries again at once; a failed open waits
        // before the next one.
        if (!storage_simply_mkpath(archive->storage, toka_string_get_cstr(parent))) {
            toka_log_print_format(TokaLogLevelWarn, TAG,
                                  "Failed to create parent path '%s', retries: %d",
                                  toka_string_get_cstr(parent), retries);
            continue;
        }
        if (storage_file_open(out, target, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            opened = true;
            break;
        }
        toka_log_print_format(TokaLogLevelWarn, TAG, "Failed to open '%s', retries: %d", target,
                              retries);
        // Closed so that the same object can be opened again on the next attempt.
        storage_file_close(out);
        toka_delay_ms(kOpenRetryDelayMs);
    }
    toka_string_free(parent);
    bool ok = opened;
    if (opened) {
        auto* buffer = static_cast<uint8_t*>(malloc(kCopyBuffer));
        // Zero for an empty file: the loop is skipped, and the file just created is the whole
        // result.
        uint64_t remaining = ustar_data_remaining(&archive->tar);
        uint64_t written = 0;
        while (remaining > 0) {
            size_t chunk = remaining < kCopyBuffer ? static_cast<size_t>(remaining) : kCopyBuffer;
            int err = ustar_read_data(&archive->tar, buffer, chunk);
            if (err != UstarOk) {
                toka_log_print_format(TokaLogLevelError, TAG, "Failed to read '%s': %s", target,
                                      ustar_strerror(err));
                ok = false;
                break;
            }
            // The last piece goes out as whole sectors (zero-padded) in the
            // same transfer as the rest, and the file is then cut back to its
            // size: a trailing partial sector would cost a transfer of its own.
            // The padding never needs another cluster.
            size_t padded = chunk;
            // Earlier pieces are full buffers, so this can apply to the last one alone. A file of
            // 20000 bytes is written as 16384 and then 3616, padded with 480 zeros to 4096. The
            // seek to 20000 must precede the truncation, which cuts at the current position.
            if (chunk == remaining && chunk % kSector != 0) {
                padded = (chunk + kSector - 1) / kSector * kSector;
                memset(buffer + chunk, 0, padded - chunk);
            }
            // A short write would leave a silently shortened file.
            if (storage_file_write(out, buffer, padded) != padded ||
                (padded != chunk &&
                 !(storage_file_seek(out, static_cast<uint32_t>(written + chunk), true) &&
                   storage_file_truncate(out)))) {
                toka_log_print_format(TokaLogLevelError, TAG, "Failed to write '%s'", target);
                ok = false;
                break;
            }
            // Gives the offset of the next piece, from which the final size is worked out.
            written += chunk;
            remaining -= chunk;
        }
        free(buffer);
    }
    storage_file_free(out);
    return ok;
}

// True lets the walk go on, also for entries that are skipped; false ends the whole unpacking.
// Data that is not read here is passed over by the ustar_next call that follows.
bool unpack_entry(TarArchive* archive, const UstarHeader* header, const char* destination,
                  TarArchiveNameConverter converter) {
    const char* name = strip_dot_slash(header->name);
    const bool is_dir = header->type == USTAR_TYPE_DIRECTORY;
    // The filter sees the name without its "./" but before the converter has changed it.
    if (archive->unpack_cb != nullptr &&
        !archive->unpack_cb(name, is_dir, archive->unpack_cb_context)) {
        toka_log_print_format(TokaLogLevelWarn, TAG, "filter: skipping entry \"%s\"", name);
        return true;
    }
    if (is_dir) {
        // An entry "./" is empty by now and stands for the destination itself, so there is nothing
        // to create.
        if (strcmp(name, "/") == 0 || name[0] == '\0') return true;
        // Directory names do not go through the converter, so the stored name is the one to check.
        if (tar_archive_name_has_parent_ref(name)) {
            toka_log_print_format(TokaLogLevelError, TAG,
                                  "Refusing entry outside the target: \"%s\"", name);
            return false;
        }
        TokaString* path = toka_string_alloc();
        path_concat(destination, name, path);
        bool ok = storage_simply_mkpath(archive->storage, toka_string_get_cstr(path));
        if (!ok) {
            toka_log_print_format(TokaLogLevelError, TAG, "Failed to create directory '%s'",
                                  toka_string_get_cstr(path));
        }
        toka_string_free(path);
        return ok;
    }
    if (header->type == USTAR_TYPE_FILE || header->type == USTAR_TYPE_FILE_OLD) {
        toka_log_print_format(TokaLogLevelDebug, TAG, "Extracting %u bytes to '%s'",
                              static_cast<unsigned>(header->size), name);
        TokaString* converted = toka_string_alloc_set_str(name);
        // Runs before the check below, so that a ".." brought in by the converter is caught as
        // well. The C string is fetched afterwards because changing the string may move its
        // buffer.
        if (converter != nullptr) converter(converted);
        const char* final_name = toka_string_get_cstr(converted);
        bool ok = false;
        // An empty name is refused too, since the path would be the destination directory itself.
        if (tar_archive_name_has_parent_ref(final_name) || final_name[0] == '\0') {
            toka_log_print_format(TokaLogLevelError, TAG,
                                  "Refusing entry outside the target: \"%s\"", final_name);
        } else {
            TokaString* path = toka_string_alloc();
            path_concat(destination, final_name, path);
            ok = extract_file(archive, toka_string_get_cstr(path));
            toka_string_free(path);
        }
        toka_string_free(converted);
        return ok;
    }
    // Other types, such as links, do not stop the walk.
    toka_log_print_format(TokaLogLevelWarn, TAG, "not extracting unsupported type \"%s\"", name);
    return true;
}

// A gzip archive is read to the end of its stream after the end-of-archive
// record, so that its trailer (length and CRC) is checked too.
bool finish_compressed(TarArchive* archive) {
    // Must come before the cast: in plain mode the context is not a CompressStream.
    if (archive->mode != TarOpenModeReadGzip) return true;
    auto* cs = static_cast<CompressStream*>(archive->tar.context);
    // The unpacked bytes are thrown away; reading on is what brings the decoder to the trailer.
    uint8_t scratch[256];
    int32_t got;
    do {
        got = compress_stream_decoder_read(cs->decoder, scratch, sizeof(scratch));
    } while (got > 0);
    // The entries have been handled by now, yet the walk still returns false. A result of 0 is the
    // normal end.
    if (got < 0) {
        toka_log_print_format(TokaLogLevelError, TAG, "Archive stream is damaged after its end");
        return false;
    }
    return true;
}

}  // namespace

// Compares whole parts between slashes: "a/../b" and ".." match, "a..b" and "..." do not.
bool tar_archive_name_has_parent_ref(const char* name) {
    toka_check(name != nullptr);
    const char* p = name;
    while (*p != '\0') {
        const char* end = strchr(p, '/');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return true;
        if (end == nullptr) break;
        // A leading or doubled slash gives a part of length 0, which is passed over.
        p = end + 1;
    }
    return false;
}

TarArchive* tar_archive_alloc(Storage* storage) {
    toka_check(storage != nullptr);
    auto* archive = static_cast<TarArchive*>(calloc(1, sizeof(TarArchive)));
    archive->storage = storage;
    // One file object serves all later opens. The zeroed struct starts out closed and without a
    // block.
    archive->stream = storage_file_alloc(storage);
    return archive;
}

void tar_archive_free(TarArchive* archive) {
    toka_check(archive != nullptr);
    // Has to come first, because closing still uses the stream and the storage behind it.
    close_archive(archive);
    storage_file_free(archive->stream);
    free(archive);
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    toka_check(archive != nullptr && path != nullptr);
    // The previous archive is closed even if the new one then fails to open.
    close_archive(archive);
    // Detection replaces the mode with a definite one, so neither the switch below nor the stored
    // mode sees the automatic one.
    if (mode == TarOpenModeReadAuto && !detect_mode(archive, path, &mode)) return false;

    FS_AccessMode access;
    FS_OpenMode open_mode;
    switch (mode) {
        case TarOpenModeRead:
        case TarOpenModeReadHeatshrink:
        case TarOpenModeReadGzip:
            access = FSAM_READ;
            open_mode = FSOM_OPEN_EXISTING;
            break;
        case TarOpenModeWrite:
            access = FSAM_WRITE;
            open_mode = FSOM_CREATE_ALWAYS;
            break;
        default:
            return false;
    }
    if (!storage_file_open(archive->stream, path, access, open_mode)) {
        storage_file_close(archive->stream);
        return false;
    }
    archive->ahead = {};
    if (mode != TarOpenModeWrite) {
        archive->ahead.data = static_cast<uint8_t*>(malloc(kReadAhead));
    }
    // For failures after the file was opened. is_open is still false then, so close_archive would
    // release nothing.
    auto fail = [archive]() {
        storage_file_close(archive->stream);
        free(archive->ahead.data);
        archive->ahead = {};
        return false;
    };

    if (mode == TarOpenModeRead || mode == TarOpenModeWrite) {
        ustar_init(&archive->tar, &kPlainOps, archive);
    } else {
        CompressStreamDecoder* decoder = nullptr;
        size_t header_skip = 0;
        if (mode == TarOpenModeReadHeatshrink) {
            HeatshrinkStreamHeader header{};
            // Read straight from the file while the block is empty, so the first fill starts right
            // after the header.
            if (storage_file_read(archive->stream, &header, sizeof(header)) != sizeof(header) ||
                header.magic != HEATSHRINK_MAGIC) {
                return fail();
            }
            CompressConfigHeatshrink config{header.window_sz2, header.lookahead_sz2,
                                            kHeatshrinkInput};
            // The decoder gets the archive as its context and reads through the block, which
            // therefore has to exist by now.
            decoder = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, file_read_cb,
                                                    archive);
            header_skip = sizeof(header);
        } else {
            decoder =
                compress_stream_decoder_alloc(CompressTypeGzip, nullptr, file_read_cb, archive);
        }
        if (decoder == nullptr) {
            return fail();
        }
        auto* cs = static_cast<CompressStream*>(calloc(1, sizeof(CompressStream)));
        cs->stream = archive->stream;
        cs->decoder = decoder;
        cs->header_skip = header_skip;
        // Points into the archive, which closes this stream before it is freed itself.
        cs->ahead = &archive->ahead;
        ustar_init(&archive->tar, &kCompressedOps, cs);
    }
    archive->mode = mode;
    // Set last, so the walks and close_archive see just a fully opened archive.
    archive->is_open = true;
    return true;
}

// The filter stays in place when another archive is opened, and null removes it. It applies to
// unpacking, not to listing.
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback,
                                   void* context) {
    toka_check(archive != nullptr);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

bool tar_archive_unpack_to(TarArchive* archive, const char* destination,
                           TarArchiveNameConverter converter) {
    toka_check(archive != nullptr && destination != nullptr && archive->is_open);
    toka_log_print_format(TokaLogLevelInfo, TAG, "Restoring '%s'", destination);
    int err = ustar_rewind(&archive->tar);
    while (err == UstarOk) {
        UstarHeader header;
        err = ustar_read_header(&archive->tar, &header);
        if (err != UstarOk) break;
        // Entries unpacked before the failure stay where they are.
        if (!unpack_entry(archive, &header, destination, converter)) return false;
        err = ustar_next(&archive->tar);
    }
    // The end-of-archive record is the one good way out of the loop; any other result is logged as
    // an error.
    if (err == UstarNullRecord) return finish_compressed(archive);
    toka_log_print_format(TokaLogLevelError, TAG, "Archive walk failed: %s", ustar_strerror(err));
    return false;
}

bool tar_archive_list(TarArchive* archive, TarArchiveListCallback callback, void* context) {
    toka_check(archive != nullptr && archive->is_open);
    int err = ustar_rewind(&archive->tar);
    uint8_t chunk[512];
    while (err == UstarOk) {
        UstarHeader header;
        err = ustar_read_header(&archive->tar, &header);
        if (err != UstarOk) break;
        // A callback that returns false ends the listing with false, the same result as a damaged
        // archive.
        if (callback != nullptr &&
            !callback(strip_dot_slash(header.name), header.type, header.size, context)) {
            return false;
        }
        // Reads the data instead of skipping it, so an archive that breaks off inside an entry
        // fails the listing. An entry of 1300 bytes is read as 512, 512 and 276.
        while (err == UstarOk && ustar_data_remaining(&archive->tar) > 0) {
            uint64_t left = ustar_data_remaining(&archive->tar);
            err =
                ustar_read_data(&archive->tar, chunk, left < sizeof(chunk) ? left : sizeof(chunk));
        }
        if (err == UstarOk) err = ustar_next(&archive->tar);
    }
    if (err == UstarNullRecord) return finish_compressed(archive);
    toka_log_print_format(TokaLogLevelError, TAG, "Archive walk failed: %s", ustar_strerror(err));
    return false;
}

TarOpenMode tar_archive_get_mode(TarArchive* archive) {
    toka_check(archive != nullptr);
    // Changes just on a successful open, so it keeps the last mode after a close or a failed open.
    return archive->mode;
}

bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total) {
    toka_check(archive != nullptr);
    if (!archive->is_open || archive->mode == TarOpenModeWrite) return false;
    // For a compressed archive this counts compressed bytes taken from the file, which makes it
    // comparable with the file size below.
    if (processed != nullptr) *processed = static_cast<int32_t>(ahead_tell(archive));
    if (total != nullptr) *total = static_cast<int32_t>(storage_file_size(archive->stream));
    return true;
}
