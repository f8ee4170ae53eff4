// The asset tool's animation commands: encoding frames, inspecting and
// rendering animation files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "anim_encode.h"

// Frames of an animated GIF, coalesced: each frame is the whole picture as
// shown, after the previous frames' disposal.
bool gif_read_frames(const std::string& path, std::vector<AnimSourceFrame>* frames,
                     std::string* err);

int anim_command(const std::vector<std::string>& args);
// `inspect` and `render` of a file that starts with the animation signature.
int anim_inspect(const std::string& path, const std::vector<uint8_t>& data);
int anim_render(const std::vector<std::string>& args);
bool anim_is_animation(const std::vector<uint8_t>& data);
