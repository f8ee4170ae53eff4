// Card images for the board runs: a FAT16 "/bkp" and a FAT32 "/ext" partition,
// with host files copied onto "/ext" (folders made as needed).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage_board.h"

namespace gfx_board {

struct GfxCard {
    storage_test::TempDir dir;
    storage_test::CardImage image;
    // Path on "/ext" (without the "/ext" prefix) → contents.
    explicit GfxCard(const std::map<std::string, std::vector<uint8_t>>& files);
    // A file read back from "/ext" with the host tools; empty when missing.
    std::vector<uint8_t> host_read(const std::string& path);
};

// A 1-bit binary font of the printable ASCII range, made with the asset tool
// from the 6x10 X11 misc font.
std::vector<uint8_t> tool_font();

std::vector<uint8_t> bytes(const std::string& text);

}  // namespace gfx_board
