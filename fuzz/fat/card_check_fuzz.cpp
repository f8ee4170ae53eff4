// The card tool's consistency check over any volume. The input is the size
// of the volume in sectors (4 bytes, little-endian, at most 8 MiB) and then
// its first bytes; the rest of the volume reads as zeros, so a seed holds a
// volume's metadata without its empty data area. Every run must end, in
// bounded memory and time, with findings or none.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "card_check.h"
#include "fat/fat_host_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t sectors =
        (data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24) %
        (16384 + 1);
    if (sectors == 0) return 0;
    std::vector<uint8_t> volume(static_cast<size_t>(sectors) * 512, 0);
    memcpy(volume.data(), data + 4, std::min(volume.size(), size - 4));
    fat_host::MemoryDisk disk(std::move(volume));
    t36_card::CheckReport report;
    t36_card::check_volume(&disk, 0, disk.sector_count(), &report);
    return 0;
}
