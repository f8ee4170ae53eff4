// t36-asset: converts pictures and fonts into the firmware's formats, tells
// what an asset file holds and previews it through the graphics library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "anim_tool.h"
#include "asset.h"
#include "lvgl.h"
#include "tool_cli.h"

namespace {

// The first argument picks a command, and main hands the remaining ones to its function, which
// parses its own options and returns the exit status. image and font convert a source into an
// output file; inspect and render first look at the file's content to decide how to treat it, and
// pass animations on to the animation code. For images and fonts those two start LVGL on the host,
// so that the library itself accepts or refuses the file, with its log lines collected in g_log
// for printing. This text is shown for --help, for no arguments and for an unknown command.
const char* kUsage =
    "usage: t36-asset COMMAND ...\n"
    "  image PNG OUT.image [--format FMT] [--legacy]\n"
    "        FMT: ARGB8888 (default), XRGB8888, RGB888, RGB565, L8, A1, A2, A4, A8,\n"
    "             I1, I2, I4, I8 (indexed: at most 2, 4, 16 or 256 colours)\n"
    "        --legacy writes the older header whose first byte is the colour format\n"
    "  font SOURCE OUT [--format bin|c] [--bpp N] [--size PX] [--range A-B]...\n"
    "       [--line-height N] [--base-line N] [--proportional] [--name NAME]\n"
    "        SOURCE: a BDF or PCF pixel font (.gz allowed), or an outline font\n"
    "        (TrueType and others, through FreeType; --size required)\n"
    "  anim FRAMES... -o OUT.anim --fps N [--format bgr888|gray4|bgra8888]\n"
    "       [--section NAME:START-END]... [--exact] [--flatten]\n"
    "        FRAMES: PNG files, or an animated GIF (coalesced); --exact refuses grey\n"
    "        levels that need rounding, --flatten puts translucent pixels on black\n"
    "  inspect FILE                 what an image, font or animation file holds\n"
    "  render FILE [TEXT] OUT.png [--scale N]\n"
    "        a picture of an image, or of TEXT in a font, drawn by the library\n"
    "  render X.anim OUT.png [--section S] [--strip]\n"
    "        the frames of a section through the decoder: OUT_000.png, ... or one strip\n"
    "  --version                    the build this tool comes from\n"
    "Options also take the form --option=value.\n"
    "Exit status: 0 done, 1 usage or input error, 2 rejected by a check (the\n"
    "firmware refuses the file).\n";

// Returns the exit status, so a command can report and leave in one statement: return fail(...).
int fail(const std::string& msg) {
    fprintf(stderr, "t36-asset: %s\n", msg.c_str());
    return t36_tool::kExitInput;
}

// The input was read and the firmware's own checks refuse it.
int refused(const std::string& msg) {
    fprintf(stderr, "t36-asset: %s\n", msg.c_str());
    return t36_tool::kExitRejected;
}

/*---------------------------------------------------------------------------
 * The library on the host: files straight from the host file system.
 *-------------------------------------------------------------------------*/
std::vector<std::string> g_log;

// Log lines are stored instead of printed, so a command can show them after its own verdict. The
// line break is dropped because print_log_since adds one.
void log_cb(lv_log_level_t level, const char* buf) {
    (void)level;
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    g_log.push_back(s);
}

// A failed fopen gives null, which LVGL takes as a failed open. Modes other than plain reading
// need an existing file, since "r+b" creates none.
void* fs_open(lv_fs_drv_t*, const char* path, lv_fs_mode_t mode) {
    return fopen(path, mode == LV_FS_MODE_RD ? "rb" : "r+b");
}
lv_fs_res_t fs_close(lv_fs_drv_t*, void* f) {
    fclose(static_cast<FILE*>(f));
    return LV_FS_RES_OK;
}
// Reaching the end of the file is not an error; the caller sees it from a count in br smaller than
// btr.
lv_fs_res_t fs_read(lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
    *br = (uint32_t)fread(buf, 1, btr, static_cast<FILE*>(f));
    return LV_FS_RES_OK;
}
// From the end, pos counts backwards: in a file of 100 bytes, 10 leads to byte 90. A distance
// beyond the file's size leads to its start.
lv_fs_res_t fs_seek(lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t whence) {
    FILE* fp = static_cast<FILE*>(f);
    if (whence == LV_FS_SEEK_END) {
        fseek(fp, 0, SEEK_END);
        long size = ftell(fp);
        fseek(fp, (long)pos > size ? 0 : size - (long)pos, SEEK_SET);
    } else {
        fseek(fp, (long)pos, whence == LV_FS_SEEK_CUR ? SEEK_CUR : SEEK_SET);
    }
    return LV_FS_RES_OK;
}
lv_fs_res_t fs_tell(lv_fs_drv_t*, void* f, uint32_t* pos) {
    *pos = (uint32_t)ftell(static_cast<FILE*>(f));
    return LV_FS_RES_OK;
}

// Must live as long as the library, which keeps a pointer to the driver once it is registered.
lv_fs_drv_t g_drv;

// Has to run before other LVGL calls. lv_init comes first because the log and driver registrations
// are part of the state it sets up.
void library_start() {
    lv_init();
    lv_log_register_print_cb(log_cb);
    lv_fs_drv_init(&g_drv);
    g_drv.letter = 'C';
    g_drv.open_cb = fs_open;
    g_drv.close_cb = fs_close;
    g_drv.read_cb = fs_read;
    g_drv.seek_cb = fs_seek;
    g_drv.tell_cb = fs_tell;
    lv_fs_drv_register(&g_drv);
}

// Replaces what out held. An empty file counts as success and gives an empty vector, so callers
// check the size before looking at bytes.
bool read_all(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

/*---------------------------------------------------------------------------
 * image
 *-------------------------------------------------------------------------*/
struct FormatName {
    const char* name;
    lv_color_format_t cf;
};
// Searched by name for --format and by value in format_name.
const FormatName kFormats[] = {
    {"ARGB8888", LV_COLOR_FORMAT_ARGB8888},
    {"XRGB8888", LV_COLOR_FORMAT_XRGB8888},
    {"RGB888", LV_COLOR_FORMAT_RGB888},
    {"RGB565", LV_COLOR_FORMAT_RGB565},
    {"L8", LV_COLOR_FORMAT_L8},
    {"A1", LV_COLOR_FORMAT_A1},
    {"A2", LV_COLOR_FORMAT_A2},
    {"A4", LV_COLOR_FORMAT_A4},
    {"A8", LV_COLOR_FORMAT_A8},
    {"I1", LV_COLOR_FORMAT_I1},
    {"I2", LV_COLOR_FORMAT_I2},
    {"I4", LV_COLOR_FORMAT_I4},
    {"I8", LV_COLOR_FORMAT_I8},
};

// Takes the raw byte from a file header, so values outside the table have to be expected.
const char* format_name(uint8_t cf) {
    for (const FormatName& f : kFormats)
        if (f.cf == cf) return f.name;
    if (cf == LV_COLOR_FORMAT_RGB565A8) return "RGB565A8";
    return "unknown";
}

// Converts pixel by pixel into a zeroed buffer, then writes header, palette and pixels. The output
// is opened only after the whole picture has been converted, so a picture with too many colours
// leaves no partial file.
int cmd_image(std::vector<std::string> args) {
    std::string format = "ARGB8888";
    bool legacy = false;
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); i++) {
        // An option that lacks its value fails this test and ends up in the unknown option branch.
        if (args[i] == "--format" && i + 1 < args.size())
            format = args[++i];
        else if (args[i] == "--legacy")
            legacy = true;
        else if (args[i].rfind("--", 0) == 0)
            return fail("image: unknown option " + args[i]);
        else
            pos.push_back(args[i]);
    }
    if (pos.size() != 2) return fail("image: needs PNG and OUT.image");
    const FormatName* fmt = nullptr;
    for (const FormatName& f : kFormats)
        if (format == f.name) fmt = &f;
    if (!fmt) return fail("image: unknown format " + format);
    Picture pic;
    std::string err;
    if (!png_read(pos[0], &pic, &err)) return fail(err);
    // Keeps sizes within their fields: 4096 pixels of 4 bytes make a row of 16384 bytes, which
    // fits the header's 16-bit stride, and 4096 such rows are 64 MiB, within 32 bits.
    if (pic.w > 4096 || pic.h > 4096) return fail("image: pictures are limited to 4096 x 4096");
    lv_color_format_t cf = fmt->cf;
    uint32_t bpp = lv_color_format_get_bpp(cf);
    // The library sets the row length, which may include padding, so rows are addressed by stride
    // and not by width.
    uint32_t stride = lv_draw_buf_width_to_stride(pic.w, cf);
    std::vector<uint8_t> palette_bytes, data(stride * pic.h, 0);
    std::map<uint32_t, uint32_t> palette;  // RGBA -> index
    for (uint32_t y = 0; y < pic.h; y++) {
        for (uint32_t x = 0; x < pic.w; x++) {
            const uint8_t* p = &pic.rgba[(y * pic.w + x) * 4];
            uint8_t r = p[0], g = p[1], b = p[2], a = p[3];
            uint8_t* row = &data[y * stride];
            // Leftmost pixel in the highest bits. With 2 bits per pixel, x = 5 starts at bit 10:
            // byte 1, shifted left by 8 - 2 - 2 = 4. The depths used here divide 8, so a value
            // never crosses a byte. It only sets bits and depends on the buffer starting at zero.
            auto put_bits = [&](uint32_t v) {
                uint32_t bit = x * bpp;
                row[bit >> 3] |= (uint8_t)(v << (8 - bpp - (bit & 7)));
            };
            switch (cf) {
                case LV_COLOR_FORMAT_ARGB8888:
                case LV_COLOR_FORMAT_XRGB8888:
                    row[x * 4] = b;
                    row[x * 4 + 1] = g;
                    row[x * 4 + 2] = r;
                    // XRGB has no alpha, so its fourth byte is filled with 0xFF.
                    row[x * 4 + 3] = cf == LV_COLOR_FORMAT_ARGB8888 ? a : 0xFF;
                    break;
                case LV_COLOR_FORMAT_RGB888:
                    row[x * 3] = b;
                    row[x * 3 + 1] = g;
                    row[x * 3 + 2] = r;
                    break;
                case LV_COLOR_FORMAT_RGB565: {
                    // Drops the low bits of each channel: 255, 128, 0 becomes 0xFC00, stored low
                    // byte first as 00 FC.
                    uint16_t v = (uint16_t)((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
                    row[x * 2] = (uint8_t)v;
                    row[x * 2 + 1] = (uint8_t)(v >> 8);
                    break;
                }
                case LV_COLOR_FORMAT_L8:
                    row[x] = lv_color_luminance(lv_color_make(r, g, b));
                    break;
                case LV_COLOR_FORMAT_A1:
                case LV_COLOR_FORMAT_A2:
                case LV_COLOR_FORMAT_A4:
                case LV_COLOR_FORMAT_A8:
                    // Only alpha is kept, and the colour is ignored. Rounds to nearest as quantize
                    // does for fonts: alpha 128 in A2 gives 2.
                    put_bits((a * ((1u << bpp) - 1) + 127) / 255);
                    break;
                default: {  // indexed
                    // Alpha is part of the key, so one colour at two opacities takes two palette
                    // entries.
                    uint32_t key = (uint32_t)r << 24 | g << 16 | b << 8 | a;
                    auto it = palette.find(key);
                    if (it == palette.end()) {
                        // Tested only when a new colour turns up: I2 accepts exactly four colours
                        // and fails on the fifth.
                        if (palette.size() >= (1u << bpp))
                            return fail("image: more than " + std::to_string(1u << bpp) +
                                        " colours for " + format);
                        // The size before insertion is the new index, so colours are numbered from
                        // 0 in the order they first appear.
                        it = palette.emplace(key, (uint32_t)palette.size()).first;
                    }
                    put_bits(it->second);
                }
            }
        }
    }
    if (lv_color_format_is_indexed(cf)) {
        // The palette is written at full size however few colours are used, 64 bytes for I4, so
        // the pixels start at a fixed place. Unused entries stay zero.
        palette_bytes.assign(4 * (1u << bpp), 0);
        for (auto& [key, idx] : palette) {
            // The key holds red, green, blue, alpha from the top byte down; the file wants blue,
            // green, red, alpha.
            palette_bytes[idx * 4] = (uint8_t)(key >> 8);
            palette_bytes[idx * 4 + 1] = (uint8_t)(key >> 16);
            palette_bytes[idx * 4 + 2] = (uint8_t)(key >> 24);
            palette_bytes[idx * 4 + 3] = (uint8_t)key;
        }
    }
    lv_image_header_t h{};
    // The older header has the format code in the byte where the newer one has the magic number.
    // inspect_image tells the two apart by this byte.
    h.magic = legacy ? (uint8_t)cf : LV_IMAGE_HEADER_MAGIC;
    h.cf = legacy ? 0 : (uint8_t)cf;
    h.w = (uint16_t)pic.w;
    h.h = (uint16_t)pic.h;
    h.stride = (uint16_t)stride;
    std::ofstream out(pos[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(&h), sizeof(h));
    out.write(reinterpret_cast<const char*>(palette_bytes.data()),
              (std::streamsize)palette_bytes.size());
    out.write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
    if (!out) return fail("image: cannot write " + pos[1]);
    return 0;
}

/*---------------------------------------------------------------------------
 * font
 *-------------------------------------------------------------------------*/
bool parse_range(const std::string& s, FontRange* r) {
    size_t dash = s.find('-', 1);
    char* end = nullptr;
    r->first = (uint32_t)strtoul(s.c_str(), &end, 0);
    if (end == s.c_str()) return false;
    if (dash == std::string::npos) {
        r->last = r->first;
        return *end == '\0';
    }
    const char* second = s.c_str() + dash + 1;
    r->last = (uint32_t)strtoul(second, &end, 0);
    return end != second && *end == '\0' && r->last >= r->first;
}

// Options are checked before the source is loaded, and the output is written last. The FontSource
// lives here for the whole call because the writers keep pointers to its glyphs.
int cmd_font(std::vector<std::string> args) {
    FontOutOptions o;
    std::string format = "bin";
    int size = 0;
    bool proportional = false;
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        bool has = i + 1 < args.size();
        if (a == "--format" && has)
            format = args[++i];
        else if (a == "--bpp" && has)
            o.bpp = atoi(args[++i].c_str());
        else if (a == "--size" && has)
            size = atoi(args[++i].c_str());
        else if (a == "--line-height" && has)
            o.line_height = atoi(args[++i].c_str());
        else if (a == "--base-line" && has)
            o.base_line = atoi(args[++i].c_str());
        else if (a == "--name" && has)
            o.name = args[++i];
        else if (a == "--proportional")
            proportional = true;
        else if (a == "--range" && has) {
            FontRange r;
            if (!parse_range(args[++i], &r)) return fail("font: bad range " + args[i]);
            o.ranges.push_back(r);
        } else if (a.rfind("--", 0) == 0)
            return fail("font: unknown or incomplete option " + a);
        else
            pos.push_back(a);
    }
    if (pos.size() != 2) return fail("font: needs SOURCE and OUT");
    // atoi gives 0 for text that is not a number, so such input is refused here as well.
    if (o.bpp != 1 && o.bpp != 2 && o.bpp != 4 && o.bpp != 8)
        return fail("font: --bpp is 1, 2, 4 or 8");
    if (format != "bin" && format != "c") return fail("font: --format is bin or c");
    FontSource src;
    std::string err;
    const std::string& in = pos[0];
    // Only these two endings, in lower case, lead to the outline loader; other names go to the
    // bitmap loader. The length test keeps size() - 4 from wrapping below zero.
    bool outline = in.size() > 4 && (in.compare(in.size() - 4, 4, ".ttf") == 0 ||
                                     in.compare(in.size() - 4, 4, ".otf") == 0);
    if (outline) {
        if (size <= 0) return fail("font: outline fonts need --size");
        if (!font_load_outline(in, size, o.bpp, &src, &err)) return fail(err);
    } else if (!font_load_bitmap(in, &src, &err)) {
        return fail(err);
    }
    // Has to come before writing, since the writers take widths and advances from src as they find
    // them.
    if (proportional) font_make_proportional(&src);
    bool ok =
        format == "bin" ? font_write_bin(pos[1], src, o, &err) : font_write_c(pos[1], src, o, &err);
    return ok ? 0 : fail(err);
}

/*---------------------------------------------------------------------------
 * inspect
 *-------------------------------------------------------------------------*/
uint32_t rd32(const std::vector<uint8_t>& d, size_t o) {
    return o + 4 <= d.size()
               ? (uint32_t)d[o] | d[o + 1] << 8 | d[o + 2] << 16 | (uint32_t)d[o + 3] << 24
               : 0;
}
uint16_t rd16(const std::vector<uint8_t>& d, size_t o) {
    return o + 2 <= d.size() ? (uint16_t)(d[o] | d[o + 1] << 8) : 0;
}

// Callers note g_log.size() before a library call and pass it here, which limits the output to
// that call's messages.
void print_log_since(size_t from) {
    for (size_t i = from; i < g_log.size(); i++) printf("  log: %s\n", g_log[i].c_str());
}

// Prints the header as stored, even when its values make no sense; the verdict comes separately,
// from opening the file with the library's decoder.
int inspect_image(const std::string& path, const std::vector<uint8_t>& d) {
    printf("file: %s (%zu bytes)\n", path.c_str(), d.size());
    if (d.size() >= 12) {
        lv_image_header_t h;
        // Copied because the byte buffer need not be aligned for the header type.
        memcpy(&h, d.data(), 12);
        bool legacy = h.magic != LV_IMAGE_HEADER_MAGIC;
        uint8_t cf = legacy ? h.magic : h.cf;
        printf("kind: image%s\n", legacy ? " (older header)" : "");
        printf("size: %u x %u\n", h.w, h.h);
        printf("color format: %s (0x%02x)\n", format_name(cf), cf);
        printf("stride: %u\n", h.stride);
        printf("flags: 0x%04x%s\n", h.flags,
               (h.flags & LV_IMAGE_FLAGS_COMPRESSED) ? " (compressed)" : "");
    } else {
        printf("kind: image, header too short\n");
    }
    size_t mark = g_log.size();
    lv_image_decoder_dsc_t dsc;
    bool ok = lv_image_decoder_open(&dsc, path.c_str(), nullptr) == LV_RESULT_OK;
    // Only a successful open leaves something to close.
    if (ok) lv_image_decoder_close(&dsc);
    printf("firmware: %s\n", ok ? "accepted" : "refused");
    print_log_since(mark);
    return ok ? 0 : 2;
}

// Walks the tables in the layout font_write_bin produces, then lets the library load the file for
// the verdict. The printed values are not checked against each other.
int inspect_font(const std::string& path, const std::vector<uint8_t>& d) {
    printf("file: %s (%zu bytes)\n", path.c_str(), d.size());
    printf("kind: font (binary format)\n");
    uint32_t head_len = rd32(d, 0);
    if (d.size() >= 48 && head_len >= 48) {
        // The descent is stored negative, so subtracting it adds: 12 - (-3) is a line height of
        // 15, with the base line at 3.
        int16_t ascent = (int16_t)rd16(d, 16), descent = (int16_t)rd16(d, 18);
        printf("line height: %d\n", ascent - descent);
        printf("base line: %d\n", -descent);
        printf("bits per pixel: %u\n", d[37]);
        printf("compression: %u\n", d[41]);
        size_t cmap = head_len;
        uint32_t cmap_len = rd32(d, cmap);
        uint32_t maps = rd32(d, cmap + 8);
        // A damaged count could reach billions; such a list is left out instead of printed.
        if (maps < 1000) {
            printf("character maps: %u\n", maps);
            for (uint32_t i = 0; i < maps; i++) {
                // Entries follow the 12 header bytes of cmap at 16 bytes each: with a 48-byte head
                // the first is at 60 and the second at 76.
                size_t e = cmap + 12 + i * 16;
                uint32_t start = rd32(d, e + 4);
                uint16_t len = rd16(d, e + 8), entries = rd16(d, e + 12);
                // The length includes the first code: 0x20 with length 95 ends at 0x7E. A length
                // of 0 would otherwise wrap below the start.
                printf("  U+%04X..U+%04X (%u glyphs)\n", start, start + (len ? len - 1 : 0),
                       entries);
            }
        }
        uint32_t loca = (uint32_t)cmap + cmap_len;
        uint32_t count = rd32(d, loca + 8);
        // The count includes the empty glyph 0, which is not reported.
        printf("glyphs: %u\n", count > 0 ? count - 1 : 0);
    }
    size_t mark = g_log.size();
    lv_font_t* f = lv_binfont_create(path.c_str());
    printf("firmware: %s\n", f ? "accepted" : "refused");
    print_log_since(mark);
    lv_binfont_destroy(f);
    return f ? 0 : 2;
}

// Content decides before the name does. Animations need no library and are handled first. Fonts
// show their tag at byte 4. Images with the older header have no magic number, so for them the
// file extension has to be enough.
int cmd_inspect(std::vector<std::string> args) {
    if (args.size() != 1) return fail("inspect: needs FILE");
    std::vector<uint8_t> d;
    if (!read_all(args[0], &d)) return fail("inspect: cannot read " + args[0]);
    if (anim_is_animation(d)) return anim_inspect(args[0], d);
    library_start();
    if (d.size() >= 8 && memcmp(d.data() + 4, "head", 4) == 0) return inspect_font(args[0], d);
    if (strcmp(lv_fs_get_ext(args[0].c_str()), "image") == 0 ||
        (d.size() >= 1 && d[0] == LV_IMAGE_HEADER_MAGIC))
        return inspect_image(args[0], d);
    return fail("inspect: " + args[0] + " is neither an image nor a font file");
}

/*---------------------------------------------------------------------------
 * render
 *-------------------------------------------------------------------------*/
void flush_cb(lv_display_t* disp, const lv_area_t*, uint8_t*) { lv_display_flush_ready(disp); }

// Finds the size of the content, creates a display of just that size in memory, lets LVGL draw one
// frame and saves it enlarged as a PNG.
int cmd_render(std::vector<std::string> args) {
    std::vector<uint8_t> head;
    // Comes before option parsing because animations have options of their own, such as --section,
    // which the loop below would refuse. It works only when the file is the first argument.
    if (!args.empty() && read_all(args[0], &head) && anim_is_animation(head))
        return anim_render(args);
    int scale = 1;
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--scale" && i + 1 < args.size())
            scale = atoi(args[++i].c_str());
        else if (args[i].rfind("--", 0) == 0)
            return fail("render: unknown option " + args[i]);
        else
            pos.push_back(args[i]);
    }
    if (pos.size() < 2 || pos.size() > 3) return fail("render: needs FILE [TEXT] OUT.png");
    if (scale < 1 || scale > 32) return fail("render: --scale is 1 to 32");
    library_start();
    std::string file = pos[0], out = pos.back();
    std::vector<uint8_t> d;
    if (!read_all(file, &d)) return fail("render: cannot read " + file);
    bool is_font = d.size() >= 8 && memcmp(d.data() + 4, "head", 4) == 0;
    lv_font_t* font = nullptr;
    int32_t w = 1, h = 1;
    std::string text = pos.size() == 3 ? pos[1] : "The quick brown fox 0123456789";
    if (is_font) {
        font = lv_binfont_create(file.c_str());
        if (!font) {
            print_log_since(0);
            return refused("render: the font is refused");
        }
        lv_point_t size;
        lv_text_get_size(&size, text.c_str(), font, 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE);
        // Room for 2 pixels on each side, matching the label's position at 2, 2: text of 100 x 16
        // needs 104 x 20.
        w = size.x + 4;
        h = size.y + 4;
    } else {
        lv_image_header_t header;
        if (lv_image_decoder_get_info(file.c_str(), &header) != LV_RESULT_OK) {
            print_log_since(0);
            return refused("render: the image is refused");
        }
        // The decoder checks the header's size and format; nothing is
        // allocated for a picture it would refuse.
        lv_image_decoder_dsc_t dsc;
        if (lv_image_decoder_open(&dsc, file.c_str(), nullptr) != LV_RESULT_OK) {
            print_log_since(0);
            return refused("render: the image is refused");
        }
        lv_image_decoder_close(&dsc);
        w = header.w;
        h = header.h;
    }
    // A preview is at most 64 megapixels.
    if ((uint64_t)w * scale * (uint64_t)h * scale > (64u << 20)) {
        return fail("render: " + std::to_string(w) + " x " + std::to_string(h) + " at scale " +
                    std::to_string(scale) + " is too large a picture (at most 64 megapixels)");
    }
    lv_display_t* disp = lv_display_create(w, h);
    lv_display_set_default(disp);
    // One full frame at 3 bytes per pixel, as direct mode needs. The display draws straight into
    // it, so it must not be resized or freed while drawing can still happen.
    std::vector<uint8_t> buf((size_t)w * h * 3);
    lv_display_set_flush_cb(disp, flush_cb);
    lv_display_set_color_format(disp, LV_COLOR_FORMAT_RGB888);
    lv_display_set_buffers(disp, buf.data(), nullptr, (uint32_t)buf.size(),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_obj_t* scr = lv_display_get_screen_active(disp);
    // An opaque black ground gives translucent pixels something defined to blend with, and makes
    // the white text readable.
    lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    if (is_font) {
        lv_obj_t* label = lv_label_create(scr);
        lv_obj_set_style_text_font(label, font, 0);
        lv_obj_set_style_text_color(label, lv_color_white(), 0);
        lv_label_set_text(label, text.c_str());
        lv_obj_set_pos(label, 2, 2);
    } else {
        lv_obj_t* img = lv_image_create(scr);
        lv_image_set_src(img, file.c_str());
    }
    // Draws at once, without a timer loop; buf holds the finished picture when it returns.
    lv_refr_now(disp);
    Picture pic;
    pic.w = (uint32_t)(w * scale);
    pic.h = (uint32_t)(h * scale);
    pic.rgba.assign((size_t)pic.w * pic.h * 4, 0);
    for (uint32_t y = 0; y < pic.h; y++)
        for (uint32_t x = 0; x < pic.w; x++) {
            // Each source pixel is repeated scale times both ways: at scale 3, columns 0 to 2 read
            // pixel 0 and columns 3 to 5 read pixel 1.
            const uint8_t* s = &buf[((y / scale) * w + x / scale) * 3];
            uint8_t* p = &pic.rgba[(y * pic.w + x) * 4];
            // LVGL stores RGB888 as blue, green, red, while the PNG picture wants red first.
            p[0] = s[2];
            p[1] = s[1];
            p[2] = s[0];
            p[3] = 255;
        }
    std::string err;
    if (!png_write(out, pic, &err)) return fail(err);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = t36_tool::arguments(argc, argv);
    // --help and --version count anywhere on the line, even after a command, and the first one
    // found wins.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            fputs(t36_tool::version_text("t36-asset").c_str(), stdout);
            return 0;
        }
    }
    if (args.empty()) {
        fputs(kUsage, stderr);
        return t36_tool::kExitInput;
    }
    std::string cmd = args[0];
    // With the command name removed, each command finds its own arguments from index 0.
    args.erase(args.begin());
    if (cmd == "image") return cmd_image(args);
    if (cmd == "font") return cmd_font(args);
    if (cmd == "inspect") return cmd_inspect(args);
    if (cmd == "anim") return anim_command(args);
    if (cmd == "render") return cmd_render(args);
    fprintf(stderr, "t36-asset: unknown command %s\n%s", cmd.c_str(), kUsage);
    return 1;
}
