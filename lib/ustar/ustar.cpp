/*
 * Walks a ustar archive through the caller's read and seek operations. header_position marks the
 * current header and position the place where the source stands; a seek is made before reading
 * only when the source is not where the read must start. After ustar_init, ustar_read_header makes
 * an entry current, ustar_read_data takes its bytes in order, and ustar_next moves header_position
 * past it without touching the source if the header is already known. Data can be read only while
 * header_valid is set.
 */
#include <ustar/ustar.h>

#include <cstring>

namespace {

// Field offsets and sizes of a ustar header block.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100, kOwner = 108, kSize = 124, kMtime = 136, kChecksum = 148;
constexpr size_t kType = 156, kLink = 157, kLinkLen = 100;
constexpr size_t kMagic = 257, kPrefix = 345, kPrefixLen = 155;
// Entries beyond this size are refused so that offsets cannot overflow.
constexpr uint64_t kMaxEntrySize = uint64_t{1} << 40;

// Octal number field: optional leading blanks, digits, then blanks or NULs
// to the end. GNU's base-256 form (top bit of the first byte) is accepted.
bool parse_number(const uint8_t* field, size_t len, uint64_t* out) {
    uint64_t value = 0;
    if (field[0] & 0x80) {
        if ((field[0] & 0x40) != 0) return false;  // negative
        // The first byte contributes six bits and each later one eight, most significant first, so
        // a field ending in 0x01 0x00 after an otherwise empty value gives 256.
        value = field[0] & 0x3F;
        for (size_t i = 1; i < len; i++) {
            if (value > (UINT64_MAX >> 8)) return false;
            value = (value << 8) | field[i];
        }
        *out = value;
        return true;
    }
    // The text "0000644" with a closing NUL gives 420, and a field of blanks alone gives 0.
    size_t i = 0;
    while (i < len && field[i] == ' ') i++;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; i++) {
        if (value > (UINT64_MAX >> 3)) return false;
        value = (value << 3) | static_cast<uint64_t>(field[i] - '0');
    }
    // A character such as '8' ends the digit loop and is refused here.
    for (; i < len; i++) {
        if (field[i] != ' ' && field[i] != '\0') return false;
    }
    *out = value;
    return true;
}

// A completely filled field has no NUL, so the scan stops at len and dst needs len + 1 bytes.
void copy_field(char* dst, const uint8_t* src, size_t len) {
    size_t n = 0;
    while (n < len && src[n] != '\0') n++;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The offset advances by the full size on success, so the source must deliver every byte or report
// an error.
int do_read(Ustar* tar, void* data, size_t size) {
    int err = tar->ops->read(tar, data, size);
    if (err == UstarOk) tar->position += size;
    return err;
}

int do_seek(Ustar* tar, uint64_t position) {
    int err = tar->ops->seek(tar, position);
    if (err == UstarOk) tar->position = position;
    return err;
}

}  // namespace

// Both offsets become 0 without a seek, so the source must already stand at the start of the
// archive. The operations table is kept by pointer and must outlive the walker.
void ustar_init(Ustar* tar, const UstarOps* ops, void* context) {
    memset(tar, 0, sizeof(*tar));
    tar->ops = ops;
    tar->context = context;
}

const char* ustar_strerror(int error) {
    switch (error) {
        case UstarOk:
            return "success";
        case UstarFailure:
            return "failure";
        case UstarOpenFail:
            return "could not open";
        case UstarReadFail:
            return "could not read";
        case UstarWriteFail:
            return "could not write";
        case UstarSeekFail:
            return "could not seek";
        case UstarBadChecksum:
            return "bad checksum";
        case UstarNullRecord:
            return "null record";
        case UstarNotFound:
            return "file not found";
        case UstarBadHeader:
            return "bad header field";
        default:
            return "unknown error";
    }
}

int ustar_parse_header(const uint8_t block[512], UstarHeader* header) {
    bool all_zero = true;
    for (size_t i = 0; i < 512; i++) {
        if (block[i] != 0) {
            all_zero = false;
            break;
        }
    }
    // Decided before the checksum, which a zero block would fail: its stored value is 0, but the
    // sum is 8 * 32 = 256.
    if (all_zero) return UstarNullRecord;

    uint64_t stored = 0;
    if (!parse_number(block + kChecksum, 8, &stored)) return UstarBadChecksum;
    uint32_t sum_unsigned = 0;
    // Some old writers summed signed characters, so either sum is accepted. A byte 0xE9 adds 233
    // to one and -23 to the other.
    int32_t sum_signed = 0;
    for (size_t i = 0; i < 512; i++) {
        uint8_t b = (i >= kChecksum && i < kChecksum + 8) ? ' ' : block[i];
        sum_unsigned += b;
        sum_signed += static_cast<int8_t>(b);
    }
    if (stored != sum_unsigned && static_cast<int64_t>(stored) != sum_signed) {
        return UstarBadChecksum;
    }

    // The numbers go to locals first, so a refused block leaves *header untouched.
    uint64_t mode = 0, owner = 0, size = 0, mtime = 0;
    if (!parse_number(block + kMode, 8, &mode) || !parse_number(block + kOwner, 8, &owner) ||
        !parse_number(block + kSize, 12, &size) || !parse_number(block + kMtime, 12, &mtime) ||
        size > kMaxEntrySize) {
        return UstarBadHeader;
    }
    header->mode = static_cast<uint32_t>(mode);
    header->owner = static_cast<uint32_t>(owner);
    header->size = size;
    header->mtime = mtime;
    header->type = static_cast<char>(block[kType]);

    // POSIX ustar keeps the leading part of long names in the prefix field;
    // other formats use those bytes for something else.
    bool posix = memcmp(block + kMagic, "ustar\0", 6) == 0;
    // GNU headers have a blank after "ustar" instead of the NUL, so their prefix is ignored and n
    // stays 0. Otherwise prefix "usr/share" and name "doc" give "usr/share/doc", the slash
    // replacing the prefix's terminator.
    size_t n = 0;
    if (posix && block[kPrefix] != '\0') {
        copy_field(header->name, block + kPrefix, kPrefixLen);
        n = strlen(header->name);
        header->name[n++] = '/';
    }
    copy_field(header->name + n, block + kName, kNameLen);
    copy_field(header->linkname, block + kLink, kLinkLen);
    return UstarOk;
}

int ustar_rewind(Ustar* tar) {
    tar->header_position = 0;
    tar->header_valid = false;
    tar->data_remaining = 0;
    return do_seek(tar, 0);
}

int ustar_read_header(Ustar* tar, UstarHeader* header) {
    // Cleared first, so that after any failure no entry is current.
    tar->header_valid = false;
    tar->data_remaining = 0;
    if (tar->position != tar->header_position) {
        int err = do_seek(tar, tar->header_position);
        if (err != UstarOk) return err;
    }
    int err = do_read(tar, tar->block, sizeof(tar->block));
    if (err != UstarOk) return err;
    err = ustar_parse_header(tar->block, &tar->header);
    if (err != UstarOk) return err;
    tar->header_valid = true;
    tar->data_remaining = tar->header.size;
    if (header != nullptr) *header = tar->header;
    return UstarOk;
}

int ustar_next(Ustar* tar) {
    // The entry's size is needed to step over it. At the end of the archive the null record is
    // returned and the position stays.
    if (!tar->header_valid) {
        int err = ustar_read_header(tar, nullptr);
        if (err != UstarOk) return err;
    }
    // Data is padded to whole blocks: 1000 bytes take two, so the next header lies 512 + 1024 =
    // 1536 bytes further on.
    uint64_t data_blocks = (tar->header.size + 511) / 512;
    tar->header_position += 512 + data_blocks * 512;
    tar->header_valid = false;
    tar->data_remaining = 0;
    return UstarOk;
}

int ustar_read_data(Ustar* tar, void* data, size_t size) {
    // A request for more than remains is refused whole, not shortened.
    if (!tar->header_valid || size > tar->data_remaining) return UstarFailure;
    // With the header at 1024, a size of 1000 and 400 bytes remaining, reading resumes at 1024 +
    // 512 + 600 = 2136.
    uint64_t at = tar->header_position + 512 + (tar->header.size - tar->data_remaining);
    if (tar->position != at) {
        int err = do_seek(tar, at);
        if (err != UstarOk) return err;
    }
    if (size == 0) return UstarOk;
    int err = do_read(tar, data, size);
    if (err != UstarOk) return err;
    tar->data_remaining -= size;
    return UstarOk;
}

uint64_t ustar_data_remaining(const Ustar* tar) {
    return tar->header_valid ? tar->data_remaining : 0;
}

int ustar_close(Ustar* tar) { return tar->ops->close(tar); }
