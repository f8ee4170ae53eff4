// An in-memory card with one animation file on it, and the decoder's log.
#pragma once

#include <anim_file/anim_file.h>

#include <cstdint>
#include <string>
#include <vector>

namespace anim_test {

struct Card {
    Storage* storage;
    Card();
    ~Card();
    // Writes the file to "/ext/a.anim" and opens it.
    AnimFile* open(const std::vector<uint8_t>& bytes, AnimFileOption options = AnimFileOptionNone);
};

// Error lines of the decoder logged since the last clear.
int error_lines();
// The failed checks named since the last clear, one per line.
std::string detail_lines();
void log_clear();

// Frames of `file` drawn into a buffer of the animation's size; each element
// is one frame's output (4 bytes per pixel).
struct Played {
    std::vector<AnimFileFrameInfo> infos;
    std::vector<std::vector<uint8_t>> pictures;
};
Played play(AnimFile* file, size_t calls);

}  // namespace anim_test
