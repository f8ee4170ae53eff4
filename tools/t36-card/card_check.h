// Consistency check of the FAT/exFAT volumes of a card image, read straight
// from the image (independently of the filesystem code that wrote it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat/fat_host_disk.h"

namespace t36_card {

struct CheckReport {
    std::vector<std::string> problems;
    std::vector<std::string> notes;  // summary lines (type, files, dirs)
};

// Checks the volume at [start, start + sectors) of `dev`.
void check_volume(fat_host::BlockDevice* dev, uint64_t start, uint64_t sectors,
                  CheckReport* report);

}  // namespace t36_card
