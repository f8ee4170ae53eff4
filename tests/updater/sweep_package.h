// The power-cut sweep's package and cards: 64 KiB of firmware across both
// flash banks, both SiWx917 images of 8 KiB, 40 resource files in nested
// folders, on a card (SDHC) holding an old resource set and its Manifest.
#pragma once

#include <string>

#include "sim_harness.h"

namespace updater_test {

struct SweepCard {
    bool fat32 = false;        // /ext (and /bkp) FAT32 instead of exFAT
    std::string pack_options;  // extra t36-pack options (--skip-firmware)
    bool reference = false;    // the reference package instead: 2 MiB of firmware,
                               // 3000 resource files (20 MiB), both SiWx917 images
};

// The card image, made in `dir`.
std::string make_sweep_card(const TempDir& dir, const std::string& name, const SweepCard& what);

}  // namespace updater_test
