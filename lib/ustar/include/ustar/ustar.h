// A walker over POSIX ustar archives (512-byte blocks): header by header,
// with the data of the current entry readable in pieces. The byte source is
// a table of operations, so the archive can be a plain file or a decoder.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    UstarOk = 0,
    UstarFailure = -1,
    UstarOpenFail = -2,
    UstarReadFail = -3,
    UstarWriteFail = -4,
    UstarSeekFail = -5,
    UstarBadChecksum = -6,
    UstarNullRecord = -7,  // the end-of-archive record (a block of zeros)
    UstarNotFound = -8,
    UstarBadHeader = -9,  // a numeric field that is not octal
} UstarError;

// Entry types the reader cares about (the type flag byte).
#define USTAR_TYPE_FILE '0'
#define USTAR_TYPE_FILE_OLD '\0'
#define USTAR_TYPE_HARDLINK '1'
#define USTAR_TYPE_SYMLINK '2'
#define USTAR_TYPE_DIRECTORY '5'

// prefix (155) + "/" + name (100) + terminator
#define USTAR_NAME_MAX 257

typedef struct {
    uint32_t mode;
    uint32_t owner;
    uint64_t size;
    uint64_t mtime;
    char type;
    char name[USTAR_NAME_MAX];
    char linkname[101];
} UstarHeader;

typedef struct Ustar Ustar;

typedef struct {
    // Each returns UstarOk or one of the errors.
    int (*read)(Ustar* tar, void* data, size_t size);
    int (*write)(Ustar* tar, const void* data, size_t size);
    int (*seek)(Ustar* tar, uint64_t position);  // absolute, from the start
    int (*close)(Ustar* tar);
} UstarOps;

struct Ustar {
    const UstarOps* ops;
    void* context;
    uint64_t position;         // archive offset the source stands at
    uint64_t header_position;  // offset of the current header
    uint64_t data_remaining;   // bytes of the current entry not read yet
    bool header_valid;
    UstarHeader header;
    uint8_t block[512];
};

void ustar_init(Ustar* tar, const UstarOps* ops, void* context);
const char* ustar_strerror(int error);

// Back to the first header.
int ustar_rewind(Ustar* tar);
// Reads the header at the current header position into *header (may be
// null). UstarNullRecord at the end of the archive.
int ustar_read_header(Ustar* tar, UstarHeader* header);
// Moves to the header after the current entry.
int ustar_next(Ustar* tar);
// Reads `size` bytes of the current entry's data (no more than remain).
int ustar_read_data(Ustar* tar, void* data, size_t size);
// Bytes of the current entry's data not read yet.
uint64_t ustar_data_remaining(const Ustar* tar);
int ustar_close(Ustar* tar);

// Parses one 512-byte header block; exposed for tools and tests.
int ustar_parse_header(const uint8_t block[512], UstarHeader* header);
