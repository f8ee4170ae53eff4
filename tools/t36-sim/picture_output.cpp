/*
 * Turns changes of the two simulated panels into PNG files, an animated GIF and a live view in the
 * terminal. Callbacks from the back display, the front scan and a GPIO pin all end in look(),
 * which compares what the panels show with the state it kept and acts only on a real difference.
 * It then writes the PNGs and passes the new picture to Gif and View. Write errors do not stop the
 * run; they are kept until finish() reports them. finish() has to be called while the board still
 * exists, and without it the GIF is discarded.
 */
#include "picture_output.h"

#include <fcntl.h>
#include <front_panel/front_glass.h>
#include <gif_lib.h>
#include <png.h>
#include <sim/cpu.h>
#include <sim/ssd1320/back_glass.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr unsigned kFrameScale = 4;  // --frames and --gif
constexpr unsigned kGap = 4;         // dark rows between the panels in the GIF, before scaling
constexpr unsigned kGifWidth = sim::ssd1320::kWidth * kFrameScale;
constexpr unsigned kFrontTop = (sim::ssd1320::kHeight + kGap) * kFrameScale;
// Top to bottom: back panel, gap, front panel, gap. With 4 rows at scale 4 the dark strips between
// and below the panels are 16 GIF rows each.
constexpr unsigned kGifHeight =
    kFrontTop + sim::front_panel::kGlassHeight * kFrameScale + kGap * kFrameScale;
// Half of the spare width. The arithmetic is unsigned, so the front glass must not be wider than
// the back one.
constexpr unsigned kFrontLeft =
    (kGifWidth - sim::front_panel::kGlassWidth * kFrameScale) / 2;  // centred below the back
// At 40 ms the view is redrawn about 25 times a second at most.
constexpr auto kViewInterval = std::chrono::milliseconds(40);       // terminal redraws

// Virtual time as "00012.345678s".
std::string time_name(uint64_t cycle) {
    // Whole microseconds, rounded down. 12345678 of them split into 12 seconds and 345678, giving
    // 00012.345678s; the leading zeros make the file names sort by time.
    const uint64_t us = cycle / sim_ns_to_cycles(1000);
    char text[32];
    std::snprintf(text, sizeof(text), "%05llu.%06llus",
                  static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000));
    return text;
}

// Tries it out by creating a file and removing it, which also finds a read-only file system. The
// process number in the name keeps two runs in the same folder apart.
bool can_create_in(const fs::path& dir, std::string* why) {
    const fs::path probe = dir / (".t36-sim-probe-" + std::to_string(getpid()));
    FILE* f = std::fopen(probe.c_str(), "wb");
    if (f == nullptr) {
        *why = "cannot create files in " + dir.string();
        return false;
    }
    std::fclose(f);
    fs::remove(probe);
    return true;
}

// Writes under a temporary name and renames at the end, so a file with the final name is complete.
// rgb must hold w * h * 3 bytes, rows from the top without padding.
bool write_png(const std::string& path, const std::vector<uint8_t>& rgb, unsigned w, unsigned h,
               std::string* error) {
    const std::string temp = path + ".part";
    // libpng's simplified interface needs the rest of the structure zeroed before its first use.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGB;
    // The second 0 is the row stride and tells libpng that the rows are tightly packed.
    if (!png_image_write_to_file(&image, temp.c_str(), 0, rgb.data(), 0, nullptr)) {
        *error = "cannot write " + path + ": " + image.message;
        fs::remove(temp);
        return false;
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        *error = "cannot write " + path + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

// Returns an empty string when the outputs can be written. It can leave a trace on disk: the
// frames folder is made here if it is missing.
std::string picture_check(const PictureOptions& options) {
    std::string why;
    std::error_code ec;
    if (!options.frames_dir.empty()) {
        const fs::path dir(options.frames_dir);
        if (fs::exists(dir, ec) && !fs::is_directory(dir, ec))
            return "--frames: " + options.frames_dir + " is not a folder";
        // Makes one level only; the parent folder has to exist.
        if (!fs::exists(dir, ec) && !fs::create_directory(dir, ec))
            return "--frames: cannot make the folder " + options.frames_dir + ": " + ec.message();
        if (!can_create_in(dir, &why)) return "--frames: " + why;
    }
    if (!options.gif_path.empty()) {
        const fs::path path(options.gif_path);
        if (fs::is_directory(path, ec)) return "--gif: " + options.gif_path + " is a folder";
        // A bare file name such as run.gif has no parent part, so the current folder is tested
        // instead.
        fs::path dir = path.parent_path();
        if (dir.empty()) dir = ".";
        if (!fs::is_directory(dir, ec)) return "--gif: no folder " + dir.string();
        if (!can_create_in(dir, &why)) return "--gif: " + why;
    }
    return "";
}

// One glass as look() sees it. state gives the bytes to compare, rgb draws the picture when one is
// needed. Both callables refer to the board's models and must not be called after these are gone.
struct PictureOutput::Panel {
    std::string name;
    unsigned width, height;                             // at scale 1
    std::function<std::vector<uint8_t>()> state;        // what the glass shows, for comparing
    std::function<std::vector<uint8_t>(unsigned)> rgb;  // the picture at a scale
    std::vector<uint8_t> last;
    uint64_t changes = 0;
};

// The animated GIF, written as the run goes: a frame is written once the
// next one (or the run's end) gives its delay. One fixed palette: the 16
// gray levels of the back glass exactly, then a 6x6x6 colour cube for the
// front glass.
class PictureOutput::Gif {
  public:
    // Does not throw on failure: the error is kept in error_, put() then writes nothing, and
    // finish() hands the message on.
    explicit Gif(const std::string& path) : path_(path), temp_(path + ".part") {
        int error = 0;
        // Made with the usual mode (giflib's own open makes it owner-only).
        const int fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        gif_ = fd < 0 ? nullptr : EGifOpenFileHandle(fd, &error);
        if (gif_ == nullptr) {
            error_ = "cannot write " + path_ + ": " + GifErrorString(error);
            return;
        }
        // Selects GIF89a, which the delay extension in put() needs. It has to be set before the
        // screen descriptor, since that call writes the file header.
        EGifSetGifVersion(gif_, true);
        // 16 grays and 216 cube colours use entries 0 to 231; the remaining 24 stay black, as a
        // GIF colour table has a power of two as its size.
        ColorMapObject* map = GifMakeMapObject(256, nullptr);
        for (int i = 0; i < 256; i++) map->Colors[i] = GifColorType{0, 0, 0};
        for (int i = 0; i < 16; i++) {
            // 17 spreads the 16 levels evenly over the byte range: level 5 gives 85 and level 15
            // gives 255.
            const GifByteType v = static_cast<GifByteType>(i * 17);
            map->Colors[i] = GifColorType{v, v, v};
        }
        // Red counts slowest and blue fastest, in steps of 51. For i = 100 the digits are 2, 4 and
        // 4, so entry 116 is (102, 204, 204). index_of() relies on this order.
        for (int i = 0; i < 216; i++) {
            map->Colors[16 + i] = GifColorType{static_cast<GifByteType>((i / 36) * 51),
                                               static_cast<GifByteType>((i / 6 % 6) * 51),
                                               static_cast<GifByteType>((i % 6) * 51)};
        }
        if (EGifPutScreenDesc(gif_, kGifWidth, kGifHeight, 8, 0, map) != GIF_OK) fail();
        GifFreeMapObject(map);
    }
    // After finish() the handle is already null. Unless finish() succeeded, the temporary file is
    // removed, so an aborted run leaves no partial GIF.
    ~Gif() {
        if (gif_ != nullptr) {
            int error = 0;
            EGifCloseFile(gif_, &error);
        }
        if (!done_) fs::remove(temp_);
    }

    // Grays that are multiples of 17 map exactly: (85, 85, 85) gives 5. Other colours are rounded
    // to the nearest cube level: (200, 30, 0) becomes levels 4, 1 and 0, so 16 + 144 + 6 = 166.
    static uint8_t index_of(const uint8_t* rgb) {
        if (rgb[0] == rgb[1] && rgb[1] == rgb[2] && rgb[0] % 17 == 0) return rgb[0] / 17;
        auto level = [](uint8_t v) { return (v + 25) / 51; };
        return static_cast<uint8_t>(16 + level(rgb[0]) * 36 + level(rgb[1]) * 6 + level(rgb[2]));
    }

    // A new picture at `cycle` (palette indices, kGifWidth x kGifHeight).
    void frame(std::vector<uint8_t> pixels, uint64_t cycle) {
        // The start of the new picture is the end of the waiting one. On the first call there is
        // nothing waiting.
        if (have_pending_) put(cycle);
        pending_ = std::move(pixels);
        pending_cycle_ = cycle;
        have_pending_ = true;
    }

    bool finish(uint64_t end_cycle, std::string* error) {
        // Should the end lie before the last change, the frame gets a delay of 0 rather than a
        // negative difference in unsigned arithmetic.
        if (have_pending_) put(std::max(end_cycle, pending_cycle_));
        if (gif_ != nullptr) {
            int code = 0;
            if (EGifCloseFile(gif_, &code) != GIF_OK && error_.empty())
                error_ = "cannot write " + path_ + ": " + GifErrorString(code);
            // Cleared whether or not closing worked, so the destructor does not close the handle
            // again.
            gif_ = nullptr;
        }
        if (error_.empty()) {
            std::error_code ec;
            fs::rename(temp_, path_, ec);
            if (ec) error_ = "cannot write " + path_ + ": " + ec.message();
        }
        done_ = error_.empty();
        if (!done_) *error = error_;
        return done_;
    }

  private:
    // Keeps the first error, which is the one that explains the later ones. gif_ must not be null
    // here.
    void fail() {
        if (error_.empty()) error_ = "cannot write " + path_ + ": " + GifErrorString(gif_->Error);
    }
    // Writes the pending frame, shown until `until_cycle`; delays in
    // hundredths from the run's start, so rounding does not add up.
    void put(uint64_t until_cycle) {
        if (gif_ == nullptr || !error_.empty()) return;
        const uint64_t cs = sim_ms_to_cycles(10);
        // Both ends are rounded to the nearest hundredth on the run's own time scale. Changes at
        // 14, 28 and 42 ms become 1, 3 and 4, so the delays are 2 and 1; rounding each 14 ms gap
        // by itself would give 1 and 1.
        const uint64_t from = (pending_cycle_ + cs / 2) / cs, to = (until_cycle + cs / 2) / cs;
        // After the first frame only the rectangle that differs from the
        // frame before is stored; the rest stays on the screen.
        unsigned left = 0, top = 0, right = kGifWidth, bottom = kGifHeight;
        if (!written_.empty()) {
            // Starts as an inside-out rectangle, so the first differing pixel sets all four edges.
            // right and bottom are exclusive.
            left = kGifWidth, top = kGifHeight, right = 0, bottom = 0;
            for (unsigned y = 0; y < kGifHeight; y++) {
                const uint8_t* a = &pending_[size_t{y} * kGifWidth];
                const uint8_t* b = &written_[size_t{y} * kGifWidth];
                for (unsigned x = 0; x < kGifWidth; x++) {
                    if (a[x] == b[x]) continue;
                    left = std::min(left, x);
                    right = std::max(right, x + 1);
                    top = std::min(top, y);
                    bottom = y + 1;
                }
            }
            // right is still 0 when no pixel differed. One pixel is stored then, because the frame
            // has to exist to carry its delay.
            if (right == 0) left = top = 0, right = bottom = 1;  // same after the palette
        }
        GraphicsControlBlock gcb{};
        // Leaves the frame on the screen when its time is up; storing only the changed rectangle
        // depends on this.
        gcb.DisposalMode = DISPOSE_DO_NOT;
        // The delay field has 16 bits, so a pause longer than 655.35 seconds is shortened to that.
        gcb.DelayTime = static_cast<int>(std::min<uint64_t>(to - from, 65535));
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        const size_t n = EGifGCBToExtension(&gcb, ext);
        // The extension applies to the image that follows it, so it has to be written before the
        // image descriptor.
        if (EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) != GIF_OK ||
            EGifPutImageDesc(gif_, static_cast<int>(left), static_cast<int>(top),
                             static_cast<int>(right - left), static_cast<int>(bottom - top), false,
                             nullptr) != GIF_OK) {
            fail();
            return;
        }
        for (unsigned y = top; y < bottom; y++) {
            if (EGifPutLine(gif_, &pending_[size_t{y} * kGifWidth + left],
                            static_cast<int>(right - left)) != GIF_OK) {
                fail();
                return;
            }
        }
        // The frame just written becomes the base for the next comparison. Swapping avoids a copy;
        // the old content left in pending_ is replaced by the next frame().
        written_.swap(pending_);
        have_pending_ = false;
    }

    std::string path_, temp_, error_;
    GifFileType* gif_ = nullptr;
    std::vector<uint8_t> pending_, written_;  // the frame to write; the last one written
    uint64_t pending_cycle_ = 0;
    bool have_pending_ = false;
    bool done_ = false;
};

// The panels in the terminal: a fixed area at the top (each character cell
// two pixels, upper as foreground, lower as background, 24-bit colour), the
// console scrolling below it. Half size when the terminal is too small.
class PictureOutput::View {
  public:
    explicit View(const std::vector<Panel>& panels) : panels_(panels) {
        winsize ws{};
        // Used when standard output is not a terminal or reports no width.
        unsigned cols = 200, rows = 60;
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
            cols = ws.ws_col;
            rows = ws.ws_row;
        }
        unsigned height = 0;
        for (const Panel& p : panels_) height += p.height / 2 + 1;
        // Full size needs the back panel's width in columns and six rows left over for the
        // console. Step 2 shows every second pixel in both directions.
        step_ = (cols < sim::ssd1320::kWidth || rows < height + 6) ? 2 : 1;
        area_rows_ = 0;
        for (const Panel& p : panels_) area_rows_ += p.height / (2 * step_) + 1;
        // Clears the screen, limits scrolling to the rows below the panels and puts the cursor on
        // the first of them, so console lines scroll without moving the pictures.
        std::printf("\x1b[2J\x1b[%u;%ur\x1b[%u;1H", area_rows_ + 1, rows, area_rows_ + 1);
        rows_ = rows;
        draw(true);
    }
    // Draws once more, which brings in a redraw held back by the interval, then gives the whole
    // screen back to scrolling. The panels are read here, so the models must still exist.
    ~View() {
        draw(true);
        std::printf("\x1b[r\x1b[%u;1H\n", rows_);
        std::fflush(stdout);
    }
    // Redraws at most every kViewInterval of wall time, unless `now`.
    void draw(bool now) {
        const auto t = std::chrono::steady_clock::now();
        // A skipped redraw is only noted in dirty_; look() makes up for it on a later call.
        if (!now && t - last_ < kViewInterval) {
            dirty_ = true;
            return;
        }
        last_ = t;
        dirty_ = false;
        // ESC 7 saves the cursor and ESC 8 at the end restores it, so console text continues where
        // it was. The literals are split because a hex escape would take the digit 7 or 8 as part
        // of its number.
        std::string out =
            "\x1b"
            "7\x1b[H";
        // The longest cell is 39 bytes: 36 for the colours with three digits in each value and 3
        // for the block character in UTF-8. The closing zero makes it 40.
        char cell[48];
        for (const Panel& p : panels_) {
            const std::vector<uint8_t> rgb = p.rgb(1);
            auto at = [&](unsigned x, unsigned y) { return &rgb[(size_t{y} * p.width + x) * 3]; };
            // Stops before a cell whose lower pixel would lie outside the picture: at step 1 a
            // height of 5 gives the rows at 0 and 2, and the last pixel row is left out.
            for (unsigned y = 0; y + 2 * step_ <= p.height; y += 2 * step_) {
                for (unsigned x = 0; x < p.width; x += step_) {
                    const uint8_t* u = at(x, y);
                    const uint8_t* l = at(x, y + step_);
                    std::snprintf(cell, sizeof(cell), "\x1b[38;2;%u;%u;%u;48;2;%u;%u;%um\u2580",
                                  u[0], u[1], u[2], l[0], l[1], l[2]);
                    out += cell;
                }
                // Colours are reset before the rest of the line is cleared, otherwise it would be
                // filled with the last background colour.
                out += "\x1b[0m\x1b[K\r\n";
            }
            // The empty line under a panel is the + 1 per panel in area_rows_.
            out += "\x1b[K\r\n";
        }
        out +=
            "\x1b"
            "8";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    bool dirty() const { return dirty_; }

  private:
    const std::vector<Panel>& panels_;
    unsigned step_ = 1, area_rows_ = 0, rows_ = 0;
    std::chrono::steady_clock::time_point last_{};
    bool dirty_ = false;
};

PictureOutput::PictureOutput(const PictureOptions& options, sim::board::Board::Models& models)
    : options_(options), models_(models) {
    sim::ssd1320::Ssd1320& back = models_.back_display;
    // The order matters: look() takes index 0 as the back panel and index 1 as the front one when
    // it builds a GIF picture.
    panels_.push_back(
        Panel{"back",
              sim::ssd1320::kWidth,
              sim::ssd1320::kHeight,
              [&back] { return back.picture(); },
              [&back](unsigned scale) { return sim::ssd1320::back_glass_rgb(back, scale); },
              {},
              0});
    sim::front_panel::PanelScan& scan = models_.front_scan;
    panels_.push_back(
        Panel{"front",
              sim::front_panel::kGlassWidth,
              sim::front_panel::kGlassHeight,
              [&scan] {
                  // The duty values are compared as raw bytes, and they are copied out because d
                  // ends with the call.
                  const sim::front_panel::GlassDuty d = sim::front_panel::glass_duty(scan);
                  const auto* b = reinterpret_cast<const uint8_t*>(d.data());
                  return std::vector<uint8_t>(b, b + sizeof(d));
              },
              [&scan](unsigned scale) { return sim::front_panel::front_glass_rgb(scan, scale); },
              {},
              0});
    // What both show at power-on is the start of the run, not a change.
    for (Panel& p : panels_) p.last = p.state();
    if (!options_.gif_path.empty()) gif_ = std::make_unique<Gif>(options_.gif_path);
    // View keeps a reference to panels_ and draws at once, so the panels must be complete by now.
    if (options_.view) view_ = std::make_unique<View>(panels_);

    back.on_change([this](uint64_t cycle) { look(cycle); });
    scan.on_glass_change([this](uint64_t cycle) { look(cycle); });
    // The pin's levels are ignored; an edge is only a reason to look again. Passing this as the
    // owner lets the destructor remove the listener.
    models_.gpio.add_listener(
        sim::gpio::Port::B, 12, [this](uint64_t cycle, bool, bool) { look(cycle); }, this);
}

// The callbacks hold this object's address, so they are removed before it goes. The board must
// outlive it.
PictureOutput::~PictureOutput() {
    models_.back_display.on_change(nullptr);
    models_.front_scan.on_glass_change(nullptr);
    models_.gpio.remove_listeners(this);
}

uint64_t PictureOutput::changes(const std::string& panel) const {
    for (const Panel& p : panels_)
        if (p.name == panel) return p.changes;
    return 0;
}

// May be called more often than the glass changes; a call that finds the same state changes no
// count and writes no file.
void PictureOutput::look(uint64_t cycle) {
    bool any = false;
    for (Panel& p : panels_) {
        std::vector<uint8_t> now = p.state();
        if (now == p.last) continue;
        p.last = std::move(now);
        p.changes++;
        any = true;
        if (!options_.frames_dir.empty()) write_frame(p, cycle);
    }
    if (!any) {
        // Events without a visible change are used to catch up on a redraw that the interval held
        // back.
        if (view_ && view_->dirty()) view_->draw(false);
        return;
    }
    if (gif_) {
        // Index 0 is black, so the gaps and the sides of the front panel need no drawing.
        std::vector<uint8_t> pixels(size_t{kGifWidth} * kGifHeight, 0);
        const std::vector<uint8_t> back = panels_[0].rgb(kFrameScale);
        // The back picture is exactly as wide as the GIF and starts at its top left, so both share
        // the same index.
        for (size_t i = 0; i < back.size() / 3; i++) pixels[i] = Gif::index_of(&back[i * 3]);
        const std::vector<uint8_t> front = panels_[1].rgb(kFrameScale);
        const unsigned fw = sim::front_panel::kGlassWidth * kFrameScale;
        for (size_t i = 0; i < front.size() / 3; i++) {
            // i / fw is the row and i % fw the column inside the front picture, shifted to its
            // place in the GIF.
            pixels[(kFrontTop + i / fw) * kGifWidth + kFrontLeft + i % fw] =
                Gif::index_of(&front[i * 3]);
        }
        gif_->frame(std::move(pixels), cycle);
    }
    if (view_) view_->draw(false);
}

void PictureOutput::write_frame(const Panel& panel, uint64_t cycle) {
    // After the first failure no more PNGs are tried; finish() returns that error at the end of
    // the run.
    if (!error_.empty()) return;
    const std::string path =
        (fs::path(options_.frames_dir) / (panel.name + "_" + time_name(cycle) + ".png")).string();
    write_png(path, panel.rgb(kFrameScale), panel.width * kFrameScale, panel.height * kFrameScale,
              &error_);
}

bool PictureOutput::finish(uint64_t end_cycle, std::string* error) {
    // Catches a last change that came without a callback, before the outputs are closed.
    look(end_cycle);
    // Ends the view first, so that error messages and the summary are printed on a terminal that
    // scrolls normally again.
    view_.reset();
    // A GIF error is reported ahead of a PNG error; a failed PNG still makes the result false when
    // the GIF was saved.
    if (gif_ && !gif_->finish(end_cycle, error)) return false;
    if (!error_.empty()) {
        *error = error_;
        return false;
    }
    return true;
}
