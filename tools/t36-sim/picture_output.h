// t36-sim's pictures of the two panels as a person sees them: the back OLED
// (gray level n as n x 17) and the front LED matrix.
//
// The panels are looked at whenever either glass may have changed: the back
// controller's frame writes and display or supply changes, the front scan's
// whole frames and scan on or off, and the front panel's power line; a panel
// whose picture differs from the last one it showed has changed at that
// virtual time. Outputs:
//   --frames DIR  one PNG per panel per change, scaled 4x, named by virtual
//                 time: back_00012.345678s.png, front_00012.345678s.png
//   --gif FILE    an animated GIF of the whole run, back above front, one
//                 frame per change, each frame shown for the virtual time
//                 until the next one (GIF delays are hundredths of seconds)
//   --view        both panels live in the terminal (24-bit colour, two
//                 pixels a character cell) above the console lines
// Every file is written whole: to a temporary name, then renamed.
#pragma once

#include <sim/board/models.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct PictureOptions {
    std::string frames_dir;
    std::string gif_path;
    bool view = false;
    bool any() const { return !frames_dir.empty() || !gif_path.empty() || view; }
};

// Before the run: the frames folder (made when missing) and the GIF's folder
// must take new files. Empty when they do, otherwise why not.
std::string picture_check(const PictureOptions& options);

class PictureOutput {
  public:
    PictureOutput(const PictureOptions& options, sim::board::Board::Models& models);
    ~PictureOutput();  // drops an unfinished GIF
    PictureOutput(const PictureOutput&) = delete;
    PictureOutput& operator=(const PictureOutput&) = delete;

    // At the end of the run: the last look, the GIF's last frame and its
    // rename, the terminal given back. False with `error` when a file could
    // not be written.
    bool finish(uint64_t end_cycle, std::string* error);
    // Changes seen so far, per panel ("back", "front").
    uint64_t changes(const std::string& panel) const;

  private:
    struct Panel;
    class Gif;
    class View;
    void look(uint64_t cycle);
    void write_frame(const Panel& panel, uint64_t cycle);

    PictureOptions options_;
    sim::board::Board::Models& models_;
    std::vector<Panel> panels_;
    std::unique_ptr<Gif> gif_;
    std::unique_ptr<View> view_;
    std::string error_;
};
