/*
 * Turns command lines into animation files, text listings and PNG pictures. Encoding gathers the
 * frames of all inputs in one list, encodes them in memory and renames the finished file into
 * place; inspecting parses the bytes itself and then runs them through the decoder; rendering
 * relies on the decoder alone. Both decoder paths load the bytes into a host storage, and they set
 * the log level and clear the log before opening so that the messages printed later belong to this
 * file. The animation handle is freed before its storage.
 */
#include "anim_tool.h"

#include <anim_file/anim_file.h>
#include <toolbox_host/host_core.h>
#include <toolbox_host/host_storage.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "asset.h"

namespace {

// Returns the exit code, so a caller can report and leave in one statement.
int fail(const std::string& msg) {
    fprintf(stderr, "t36-asset: %s\n", msg.c_str());
    return 1;
}

// Whole or not at all: a temporary file beside the target, then a rename.
bool write_whole(const std::string& path, const std::vector<uint8_t>& data, std::string* err) {
    // Staying in the target's directory keeps the rename within one file system, and the process
    // id keeps two simultaneous runs from sharing a temporary file.
    std::string tmp = path + ".tmp-" + std::to_string(getpid());
    FILE* f = fopen(tmp.c_str(), "wb");
    bool ok = f && fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered bytes may reach the disk only in fclose, so its result counts too. It stands first
    // in the expression so that the file is closed even after a failed write.
    if (f) ok = fclose(f) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        remove(tmp.c_str());
        *err = "cannot write " + path;
    }
    return ok;
}

// The same scheme as write_whole, needed separately because png_write takes a path and not a block
// of bytes.
bool write_png_whole(const std::string& path, const Picture& pic, std::string* err) {
    std::string tmp = path + ".tmp-" + std::to_string(getpid()) + ".png";
    if (!png_write(tmp, pic, err)) {
        remove(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        *err = "cannot write " + path;
        return false;
    }
    return true;
}

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    // The length test must come first, as s.size() - n would wrap around for a string shorter than
    // the suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// "--opt value" or "--opt=value".
bool take_value(const std::vector<std::string>& args, size_t* i, const char* opt,
                std::string* value) {
    const std::string& a = args[*i];
    size_t n = strlen(opt);
    // The separate form moves the caller's index onto the value, and the caller's own loop step
    // then passes it. An option that ends the list has no value and does not match, so it falls
    // through to the caller's unknown-option error.
    if (a == opt && *i + 1 < args.size()) {
        *value = args[++*i];
        return true;
    }
    // Requiring '=' right after the name keeps "--fpsx=3" from matching "--fps". An empty value
    // such as "--fps=" does match and is left for the caller to judge.
    if (a.size() > n && a.compare(0, n, opt) == 0 && a[n] == '=') {
        *value = a.substr(n + 1);
        return true;
    }
    return false;
}

// Accepts digits only, which shuts out the signs and leading blanks strtoul would take. The output
// is written even when the number is then refused for exceeding max.
bool parse_uint(const std::string& s, unsigned long max, unsigned long* out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = strtoul(s.c_str(), nullptr, 10);
    return *out <= max;
}

// The position in this table is the colour format's value: anim_command casts the index to the
// enum and anim_inspect looks up the header byte, so the order must follow the enum.
const char* kFormatNames[] = {"bgr888", "gray4", "bgra8888"};
// Indexed by the high four bits of a frame's first byte.
const char* kMaskNames[] = {"fully black", "fully white", "run-length first black",
                            "run-length first white", "bitmap"};
// Indexed by the low four bits of the same byte.
const char* kPixelNames[] = {"raw", "run-length", "qoi-like"};

// Little-endian, so 10 01 00 00 (hex) reads as 272. A read past the end gives 0, which lets
// anim_inspect go on printing a truncated file.
uint32_t rd32(const std::vector<uint8_t>& d, size_t o) {
    return o + 4 <= d.size()
               ? uint32_t(d[o]) | d[o + 1] << 8 | d[o + 2] << 16 | uint32_t(d[o + 3]) << 24
               : 0;
}
uint16_t rd16(const std::vector<uint8_t>& d, size_t o) {
    return o + 2 <= d.size() ? uint16_t(d[o] | d[o + 1] << 8) : 0;
}

// Clears the log after printing, so a later call shows new messages only.
void print_decoder_log() {
    std::istringstream in(host_core_log());
    std::string line;
    while (std::getline(in, line)) printf("  log: %s\n", line.c_str());
    host_core_clear_log();
}

}  // namespace

bool anim_is_animation(const std::vector<uint8_t>& d) {
    return d.size() >= 8 && memcmp(d.data(), ANIM_FILE_SIGNATURE, 8) == 0;
}

// Options and inputs may be mixed in any order. The inputs' order is the frame order, and a GIF
// contributes its whole run of frames at its place.
int anim_command(const std::vector<std::string>& args) {
    AnimEncodeOptions o;
    std::vector<std::string> inputs;
    std::string out, v;
    bool have_fps = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (take_value(args, &i, "-o", &v)) {
            out = v;
        } else if (take_value(args, &i, "--fps", &v)) {
            unsigned long fps;
            if (!parse_uint(v, 255, &fps) || fps == 0) return fail("anim: --fps is 1 to 255");
            o.fps = uint8_t(fps);
            have_fps = true;
        } else if (take_value(args, &i, "--format", &v)) {
            int found = -1;
            for (int f = 0; f < 3; f++)
                if (v == kFormatNames[f]) found = f;
            if (found < 0) return fail("anim: --format is bgr888, gray4 or bgra8888");
            o.color_format = AnimFileColorFormat(found);
        } else if (take_value(args, &i, "--section", &v)) {
            // The last colon separates the name and the dash is searched from there, so names may
            // contain both characters: "a-b:3-7" has its colon at 3 and its dash at 5, giving
            // "a-b", 3 and 7.
            size_t colon = v.rfind(':'), dash = v.find('-', colon == std::string::npos ? 0 : colon);
            unsigned long s = 0, e = 0;
            if (colon == std::string::npos || colon == 0 || dash == std::string::npos ||
                !parse_uint(v.substr(colon + 1, dash - colon - 1), 0xFFFFFFFF, &s) ||
                !parse_uint(v.substr(dash + 1), 0xFFFFFFFF, &e))
                return fail("anim: --section takes NAME:START-END, not " + v);
            o.sections.push_back({v.substr(0, colon), uint32_t(s), uint32_t(e)});
        } else if (a == "--exact") {
            o.exact = true;
        } else if (a == "--flatten") {
            o.flatten = true;
        } else if (a.rfind("-", 0) == 0) {
            return fail("anim: unknown or incomplete option " + a);
        } else {
            inputs.push_back(a);
        }
    }
    if (inputs.empty() || out.empty() || !have_fps)
        return fail("anim: needs FRAMES..., -o OUT.anim and --fps N");
    std::vector<AnimSourceFrame> frames;
    std::string err;
    for (const std::string& in : inputs) {
        if (ends_with(in, ".gif") || ends_with(in, ".GIF")) {
            if (!gif_read_frames(in, &frames, &err)) return fail(err);
        } else {
            Picture pic;
            if (!png_read(in, &pic, &err)) return fail(err);
            frames.push_back({pic.w, pic.h, pic.rgba});
        }
    }
    std::vector<uint8_t> file;
    AnimEncodeReport report;
    if (!anim_encode(frames, o, &file, &report, &err)) return fail("anim: " + err);
    // Nothing touches the output before encoding has succeeded, so an error up to here leaves an
    // existing file as it was.
    if (!write_whole(out, file, &err)) return fail(err);
    if (report.quantised_pixels)
        printf("quantised %zu pixels to the nearest of the 16 grey levels\n",
               report.quantised_pixels);
    // frames[0] exists: there is at least one input, and each reader either fails or leaves a
    // frame in the list.
    printf("%s: %zu frames, %u x %u, %s, %u fps, %zu bytes\n", out.c_str(), frames.size(),
           frames[0].w, frames[0].h, kFormatNames[o.color_format], o.fps, file.size());
    return 0;
}

// Gives two views of the file: the fields as read here, as far as the bytes reach, and then the
// decoder's verdict. Warnings are collected on the way and printed last; only a refusal or a
// failing frame in the decoder makes the result 2.
int anim_inspect(const std::string& path, const std::vector<uint8_t>& d) {
    printf("file: %s (%zu bytes)\n", path.c_str(), d.size());
    printf("kind: animation\n");
    std::vector<std::string> warnings;
    // The last header field is the frame count, four bytes at offset 30, so section records begin
    // at 34.
    if (d.size() < 34) {
        printf("header: too short\n");
    } else {
        uint32_t sl = rd32(d, 18), fl = rd32(d, 22);
        printf("size: %u x %u\n", d[9], d[10]);
        printf("color format: %s (%u)\n", d[11] < 3 ? kFormatNames[d[11]] : "unknown", d[11]);
        printf("flags: %u\n", d[8]);
        printf("fps: %u\n", d[16]);
        printf("max mask length: %u bits\n", rd16(d, 12));
        printf("max pixel length: %u bytes\n", rd16(d, 14));
        printf("sections chunk: %u bytes, %u sections\n", sl, rd32(d, 26));
        printf("frames chunk: %u bytes, %u frames\n", fl, rd32(d, 30));
        if (d[16] == 0) warnings.push_back("fps 0: a player shows the first frame only");
        // Section records, as far as they lie inside the file.
        std::vector<std::pair<uint32_t, std::string>> starts;
        size_t end = 34 + size_t(std::min<uint32_t>(sl, 16384));
        // A record is three 32-bit numbers followed by a zero-terminated name. With the name
        // "default" it takes 12 + 7 + 1 = 20 bytes, so a first record at 34 puts the next at 54.
        for (size_t p = 34; p + 12 < end && p + 12 < d.size();) {
            std::string name;
            size_t q = p + 12;
            while (q < d.size() && q < end && d[q]) name += char(d[q++]);
            printf("section \"%s\": frames %u-%u at offset %u\n", name.c_str(), rd32(d, p),
                   rd32(d, p + 4), rd32(d, p + 8));
            starts.push_back({rd32(d, p), name});
            p = q + 1;
        }
        // Frames.
        size_t off = 34 + size_t(sl);
        uint32_t count = rd32(d, 30);
        std::vector<uint8_t> keys;
        // The walk also stops where the file has no room for another 5-byte frame header, whatever
        // count is declared.
        for (uint32_t i = 0; i < count && off + 5 <= d.size(); i++) {
            uint8_t j = d[off];
            uint16_t ml = rd16(d, off + 1), pl = rd16(d, off + 3);
            uint8_t m = j >> 4, px = j & 0x0F;
            // The mask length is in bits and is rounded up to whole bytes, the pixel length is in
            // bytes already: 10 bits and 20 bytes make 5 + 2 + 20 = 27.
            size_t bytes = 5 + (ml + 7u) / 8u + pl;
            printf("frame %u: offset %zu, %zu bytes, mask %s (%u bits), pixels %s (%u bytes)%s\n",
                   i, off, bytes, m < 5 ? kMaskNames[m] : "invalid", ml,
                   px < 3 ? kPixelNames[px] : "invalid", pl,
                   m == AnimFileMaskEncodingFullyWhite ? ", key frame" : "");
            // A fully white mask replaces the whole picture, so such a frame does not depend on
            // the one before.
            keys.push_back(m == AnimFileMaskEncodingFullyWhite);
            off += bytes;
        }
        // Sections that start beyond the frames walked above are passed over, as nothing is known
        // about their first frame.
        for (auto& [start, name] : starts)
            if (start < keys.size() && !keys[start])
                warnings.push_back("section \"" + name + "\" starts on frame " +
                                   std::to_string(start) +
                                   ", not a key frame: switching to it shows a mixed picture");
    }
    // What the firmware's decoder says, with every frame drawn once.
    host_core_set_log_level(TokaLogLevelDebug);
    host_core_clear_log();
    Storage* storage = host_storage_alloc();
    host_storage_put(storage, "/ext/x.anim", d);
    AnimFile* f = anim_file_alloc(storage, "/ext/x.anim", AnimFileOptionNone);
    int rc = 0;
    if (!f) {
        printf("firmware: refused\n");
        rc = 2;
    } else {
        AnimFileInfo info = anim_file_info(f);
        std::vector<uint8_t> out(info.width * info.height * 4);
        anim_file_set_out_buf(f, info.width, info.height, out.data());
        size_t errors = 0;
        for (size_t i = 0; i < info.frames; i++)
            if (anim_file_frame(f).flags & AnimFileFrameFlagError) {
                errors++;
                warnings.push_back("frame " + std::to_string(i) + " fails to decode");
            }
        printf("firmware: %s\n", errors ? "accepted, with frames that fail" : "accepted");
        if (errors) rc = 2;
        anim_file_free(f);
    }
    // Comes after the handle is freed so that anything logged while closing is shown as well.
    print_decoder_log();
    host_storage_free(storage);
    for (const std::string& w : warnings) printf("warning: %s\n", w.c_str());
    return rc;
}

// Plays one section from its start, keeps the pictures in memory and writes them once the decoder
// is closed, either as numbered files or side by side in one strip.
int anim_render(const std::vector<std::string>& args) {
    std::string section = "default", v;
    bool strip = false;
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); i++) {
        if (take_value(args, &i, "--section", &v))
            section = v;
        else if (args[i] == "--strip")
            strip = true;
        else if (args[i].rfind("--", 0) == 0)
            return fail("render: unknown option " + args[i] + " for an animation");
        else
            pos.push_back(args[i]);
    }
    if (pos.size() != 2) return fail("render: needs X.anim and OUT.png");
    FILE* in = fopen(pos[0].c_str(), "rb");
    if (!in) return fail("render: cannot read " + pos[0]);
    std::vector<uint8_t> d;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), in)) > 0;) d.insert(d.end(), buf, buf + n);
    fclose(in);
    host_core_set_log_level(TokaLogLevelDebug);
    host_core_clear_log();
    Storage* storage = host_storage_alloc();
    host_storage_put(storage, "/ext/x.anim", d);
    AnimFile* f = anim_file_alloc(storage, "/ext/x.anim", AnimFileOptionNone);
    if (!f) {
        print_decoder_log();
        host_storage_free(storage);
        return fail("render: the animation is refused");
    }
    if (!anim_file_set_section(f, AnimFilePlayFlagNone, section.c_str())) {
        print_decoder_log();
        anim_file_free(f);
        host_storage_free(storage);
        return fail("render: no usable section " + section);
    }
    AnimFileInfo info = anim_file_info(f);
    std::vector<uint8_t> out(info.width * info.height * 4);
    anim_file_set_out_buf(f, info.width, info.height, out.data());
    std::vector<Picture> pics;
    bool bad = false;
    // Allows one call more than the file has frames: a section of n frames takes n calls for
    // pictures and one that reports the end. The bound ends the loop even if that report never
    // comes.
    for (size_t guard = 0; guard <= info.frames; guard++) {
        AnimFileFrameInfo fi = anim_file_frame(f);
        if (fi.flags & AnimFileFrameFlagFinished) break;
        // The picture is stored all the same, which keeps the output numbers in step with the
        // frames; the exit code becomes 2.
        if (fi.flags & AnimFileFrameFlagError) bad = true;
        Picture p;
        p.w = uint32_t(info.width);
        p.h = uint32_t(info.height);
        p.rgba.resize(out.size());
        // The decoder's bytes are blue, green, red, alpha, while Picture wants red first: 10 20 30
        // 255 becomes 30 20 10 255.
        for (size_t i = 0; i < out.size(); i += 4) {
            p.rgba[i] = out[i + 2];
            p.rgba[i + 1] = out[i + 1];
            p.rgba[i + 2] = out[i];
            p.rgba[i + 3] = out[i + 3];
        }
        pics.push_back(p);
    }
    anim_file_free(f);
    print_decoder_log();
    host_storage_free(storage);
    std::string err;
    std::string base = pos[1];
    // Only the numbered files use the shortened name: "out.png" leads to "out_000.png",
    // "out_001.png" and so on.
    if (ends_with(base, ".png")) base.resize(base.size() - 4);
    if (strip) {
        Picture s;
        s.w = uint32_t(info.width * pics.size());
        s.h = uint32_t(info.height);
        s.rgba.assign(size_t(s.w) * s.h * 4, 0);
        // Copies row by row, since a picture's rows are not adjacent in the strip. With three
        // pictures 32 wide the strip is 96 wide, and row 2 of picture 1 goes from byte 2 * 32 * 4
        // = 256 to byte (2 * 96 + 32) * 4 = 896.
        for (size_t k = 0; k < pics.size(); k++)
            for (size_t y = 0; y < info.height; y++)
                memcpy(&s.rgba[(y * s.w + k * info.width) * 4], &pics[k].rgba[y * info.width * 4],
                       info.width * 4);
        if (!write_png_whole(pos[1], s, &err)) return fail(err);
    } else {
        for (size_t k = 0; k < pics.size(); k++) {
            char name[32];
            snprintf(name, sizeof(name), "_%03zu.png", k);
            if (!write_png_whole(base + name, pics[k], &err)) return fail(err);
        }
    }
    printf("%zu frames of section \"%s\"%s\n", pics.size(), section.c_str(),
           strip ? " in one strip" : "");
    return bad ? 2 : 0;
}
