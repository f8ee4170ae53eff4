// The CRC of a whole open file. A file of its own: its calls of
// crc32_calc_buffer then go between objects, where the virtual board's cost
// routing reaches them.
#include <toka/core/check.h>
#include <toolbox/crc32_calc.h>

#include <cstdlib>

namespace {

// The CRC and its progress go in 512-byte steps; the file is read in larger
// pieces so that the card moves many blocks per command.
constexpr size_t kFileChunk = 512;
constexpr size_t kFileRead = 16 * kFileChunk;

}  // namespace

uint32_t crc32_calc_file(File* file, Crc32ProgressCallback progress_cb, void* context) {
    toka_check(file != nullptr && storage_file_is_open(file));
    toka_check(storage_file_seek(file, 0, true));
    const uint64_t size = storage_file_size(file);
    auto* buffer = static_cast<uint8_t*>(malloc(kFileRead));
    uint32_t crc = 0;
    uint64_t total = 0;
    while (total < size) {
        const size_t got = storage_file_read(file, buffer, kFileRead);
        if (got == 0) break;
        for (size_t at = 0; at < got; at += kFileChunk) {
            const size_t piece = got - at < kFileChunk ? got - at : kFileChunk;
            crc = crc32_calc_buffer(crc, buffer + at, piece);
            total += piece;
            if (progress_cb != nullptr && total % kFileChunk == 0) {
                progress_cb(static_cast<uint8_t>(total * 100 / size), context);
            }
        }
    }
    free(buffer);
    return crc;
}
