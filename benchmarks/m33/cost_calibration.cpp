// Instruction counts of the firmware's heavy routines on the emulated
// Cortex-M33 (QEMU, -icount shift=0: one instruction is one nanosecond), for
// the virtual board's cost table. For every routine, input kind (text,
// random, zeros) and size it prints
//     cost <routine> <kind> <size> <units> <instructions x 1000>
// which scripts/calibrate_costs.py fits; then, at the sizes the fit leaves
// out, the table's prediction against the count (goal within 25 %).
#include <cjson/cJSON.h>
#include <front_display/led_driver_encoding.h>
#include <heatshrink/heatshrink_decoder.h>
#include <kermit_i.h>
#include <m33/board.h>
#include <m33/test.h>
#include <sim/cost_table.h>
#include <toka/core/memmgr.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/dsp.h>
#include <ustar/ustar.h>
#include <zlib.h>

#include <cstring>

#include "anim_file_units.h"
#include "cost_inputs.h"
#include "draw_units.h"

extern const lv_font_t lv_font_tind_regular_5;  // the shipped fonts (lib/lvgl_addons)
extern const lv_font_t lv_font_tind_regular_7;
extern const lv_font_t lv_font_tind_regular_9;

// A bump heap for the routines' allocations (they are measured without the
// firmware's allocator, which is not one of them); emptied between calls.
namespace {

alignas(8) uint8_t arena[512 * 1024];
size_t arena_used = 0;

void arena_reset() { arena_used = 0; }

}  // namespace

extern "C" void* fw_malloc(size_t size) {
    size = (size + 7) & ~size_t{7};
    if (arena_used + size + 8 > sizeof arena) return nullptr;
    auto* block = arena + arena_used;
    std::memcpy(block, &size, sizeof size);
    arena_used += size + 8;
    return block + 8;
}
extern "C" void fw_free(void*) {}
extern "C" void* fw_calloc(size_t count, size_t size) {
    void* p = fw_malloc(count * size);
    if (p != nullptr) std::memset(p, 0, count * size);
    return p;
}
extern "C" void* fw_realloc(void* old, size_t size) {
    void* p = fw_malloc(size);
    if (p != nullptr && old != nullptr) {
        size_t was = 0;
        std::memcpy(&was, static_cast<uint8_t*>(old) - 8, sizeof was);
        std::memcpy(p, old, was < size ? was : size);
    }
    return p;
}

// A failed check in the routines ends the run (the runtime core's crash path
// is not part of this program).
[[noreturn]] void __toka_crash_implementation(const char* message) {
    m33::put("crash in a measured routine\r\n");
    (void)message;
    m33::exit(1);
}

// The formatter prints pointers as device addresses; here they are ones.
uint32_t memmgr_device_address(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

namespace {

using cost_inputs::kKinds;
using cost_inputs::kSizeCount;
using cost_inputs::kSizes;

uint32_t counts_per_kilo_instruction = 0;

void calibrate_counter() {
    constexpr uint32_t kPasses = 1000000;
    const uint32_t from = m33::counter_read();
    __asm volatile(
        "1: subs %0, %0, #1\n"
        "bne 1b\n" ::"r"(kPasses)
        : "cc");
    const uint32_t counts = m33::counter_read() - from;
    counts_per_kilo_instruction = static_cast<uint32_t>(uint64_t{counts} * 1000 / (2 * kPasses));
}

const uint8_t* raw(int kind) {
    return kind == 0   ? cost_inputs::raw_text
           : kind == 1 ? cost_inputs::raw_random
                       : cost_inputs::raw_zeros;
}

alignas(8) uint8_t out_buffer[65536];
alignas(8) uint8_t work_buffer[20000];
volatile uint32_t sink;

// One call of a routine on input (kind, size index); returns its counts.
using Routine = SimCostUnits (*)(int kind, size_t index);

SimCostUnits bytes(size_t n) {
    SimCostUnits u;
    u.n[0] = n;
    return u;
}

SimCostUnits run_memcpy(int kind, size_t i) {
    std::memcpy(out_buffer + 1, raw(kind), kSizes[i]);  // the copies the firmware makes are
    __asm volatile("" ::: "memory");                    // rarely both aligned
    return bytes(kSizes[i]);
}

SimCostUnits run_memmove(int kind, size_t i) {
    std::memcpy(work_buffer, raw(kind), 8);
    std::memmove(work_buffer + 3, work_buffer, kSizes[i]);  // overlapping, upwards
    __asm volatile("" ::: "memory");
    return bytes(kSizes[i]);
}

SimCostUnits run_memset(int kind, size_t i) {
    std::memset(out_buffer + 1, raw(kind)[0], kSizes[i]);
    __asm volatile("" ::: "memory");
    return bytes(kSizes[i]);
}

SimCostUnits run_crc32(int kind, size_t i) {
    sink = crc32_calc_buffer(0, raw(kind), kSizes[i]);
    return bytes(kSizes[i]);
}

HeatshrinkDecoder* decoder = nullptr;

SimCostUnits run_heatshrink(int kind, size_t i) {
    const cost_inputs::Blob& in = cost_inputs::k_hs[kind * kSizeCount + i];
    heatshrink_decoder_reset(decoder);
    size_t taken = 0, produced = 0, polls = 0;
    while (taken < in.size) {
        size_t n = 0;
        heatshrink_decoder_sink(decoder, in.data + taken, in.size - taken, &n);
        taken += n;
        for (;;) {
            size_t got = 0;
            heatshrink_decoder_poll(decoder, out_buffer + produced, sizeof out_buffer - produced,
                                    &got);
            produced += got;
            polls++;
            if (got == 0) break;
        }
    }
    M33_EXPECT(produced >= kSizes[i] && produced < kSizes[i] + 8);
    SimCostUnits u;  // the board charges each poll for its output, each sink for its input
    u.calls = polls;
    u.n[0] = produced;
    u.n[1] = taken;
    return u;
}

z_stream zs;

SimCostUnits run_inflate(int kind, size_t i) {
    const cost_inputs::Blob& in = cost_inputs::k_gz[kind * kSizeCount + i];
    inflateReset(&zs);
    zs.next_in = const_cast<Bytef*>(in.data);
    zs.avail_in = static_cast<uInt>(in.size);
    zs.next_out = out_buffer;
    zs.avail_out = sizeof out_buffer;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    M33_EXPECT(ret == Z_STREAM_END);
    M33_EXPECT(zs.total_out == kSizes[i]);
    return sim_inflate_units(in.size, kSizes[i], sim_deflate_first_block_type(in.data, in.size));
}

uint64_t count_numbers(const cJSON* item) {
    uint64_t n = 0;
    for (; item != nullptr; item = item->next) {
        if (cJSON_IsNumber(item)) n++;
        n += count_numbers(item->child);
    }
    return n;
}

SimCostUnits run_json_parse(int kind, size_t i) {
    const cost_inputs::Blob& in = cost_inputs::k_json[kind * kSizeCount + i];
    arena_reset();
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(in.data), in.size);
    M33_EXPECT(root != nullptr);
    SimCostUnits u;
    u.n[0] = in.size;
    u.n[1] = count_numbers(root);
    for (size_t k = 0; k < in.size; k++) u.n[2] += in.data[k] >= '0' && in.data[k] <= '9';
    return u;
}

cJSON* print_root = nullptr;
size_t print_index = SIZE_MAX;
int print_kind = -1;

SimCostUnits run_json_print(int kind, size_t i) {
    // The document is parsed once per input; only the printing is measured
    // (the arena keeps the tree below the printer's allocations).
    static size_t tree_end = 0;
    if (print_index != i || print_kind != kind) {
        const cost_inputs::Blob& in = cost_inputs::k_json[kind * kSizeCount + i];
        arena_reset();
        print_root = cJSON_ParseWithLength(reinterpret_cast<const char*>(in.data), in.size);
        tree_end = arena_used;
        print_index = i;
        print_kind = kind;
    }
    arena_used = tree_end;
    char* text = cJSON_Print(print_root);
    M33_EXPECT(text != nullptr);
    SimCostUnits u;
    u.n[0] = text != nullptr ? std::strlen(text) : 0;
    u.n[1] = count_numbers(print_root);
    return u;
}

// A tar header: a regular file whose name is `size` % 100 bytes of the
// kind's data made printable (text and random), or the all-zero end record.
uint8_t header_block[512];
void put_octal(uint8_t* at, int digits, unsigned value) {
    for (int d = digits - 1; d >= 0; d--, value >>= 3)
        at[d] = static_cast<uint8_t>('0' + (value & 7));
    at[digits] = 0;
}
void make_header(int kind, size_t size) {
    std::memset(header_block, 0, sizeof header_block);
    if (kind == 2) return;
    const size_t name = 1 + size % 99;
    for (size_t k = 0; k < name; k++) {
        header_block[k] = static_cast<uint8_t>('a' + raw(kind)[k] % 26);
    }
    std::memcpy(header_block + 100, "0000644", 8);
    std::memcpy(header_block + 108, "0001750", 8);
    std::memcpy(header_block + 116, "0001750", 8);
    put_octal(header_block + 124, 11, static_cast<unsigned>(size));
    std::memcpy(header_block + 136, "14712345670", 12);
    header_block[156] = '0';
    std::memcpy(header_block + 257, "ustar", 6);
    std::memcpy(header_block + 263, "00", 2);
    std::memset(header_block + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : header_block) sum += b;
    put_octal(header_block + 148, 6, sum);
}

UstarHeader parsed_header;
SimCostUnits run_tar_header(int, size_t) {
    const int result = ustar_parse_header(header_block, &parsed_header);
    sink = static_cast<uint32_t>(result);
    SimCostUnits u;
    u.n[0] = result == UstarNullRecord ? 0 : 1;
    return u;
}

// One frame of the animation decoder, without the file around it: the
// frame's mask and pixels as the sequencer leaves them before the decode.
AnimFile anim_file;
AnimFileFrameHeader anim_header;
uint8_t anim_mask[2048];
SimCostUnits anim_units;
int anim_kind = -1;
size_t anim_index = SIZE_MAX;
size_t anim_keep = 0;  // the arena below the frame's work buffers

SimCostUnits run_anim_decode(int kind, size_t i) {
    const cost_inputs::AnimFrame& f = cost_inputs::k_anim[kind * kSizeCount + i];
    const bool fresh = anim_kind != kind || anim_index != i;
    if (fresh) {
        arena_used = anim_keep;
        anim_file = AnimFile{};
        anim_file.meta.info.width = f.width;
        anim_file.meta.info.height = f.height;
        anim_file.meta.color_format = static_cast<AnimFileColorFormat>(f.color_format);
        anim_file_img_init(&anim_file, f.width, f.height, out_buffer);
        M33_EXPECT(anim_file.img.buffer_a.data != nullptr &&
                   sizeof out_buffer >= size_t{f.width} * f.height * 4u);
        std::memcpy(anim_mask, f.mask, (f.mask_bits + 7u) / 8u);
        anim_file.mask.mask_buffer = anim_mask;
        anim_header = AnimFileFrameHeader{f.joint_encoding, f.mask_bits, f.pixel_length};
        anim_kind = kind;
        anim_index = i;
    }
    // The pixels as read from the file (the run-length path overwrites them).
    AnimFileBuffer* in = anim_file_img_initial_buffer(&anim_file);
    std::memcpy(in->data, f.pixels, f.pixel_length);
    in->filled_bytes = f.pixel_length;
    in->content = AnimFileBufferContentFromFile;
    if (fresh) anim_units = sim_anim_decode_units(&anim_file, &anim_header);
    M33_EXPECT(anim_file_img_full_decode(&anim_file, &anim_header));
    return anim_units;
}

// The intermediate option's cut of a canvas of about size pixels, as the
// decoder's last step makes it (src inside the canvas's zero border). The
// kinds differ in shape, as the cost does not depend on the pixels, so that
// the counts vary apart: text a square cut at the origin, random a picture
// of one to three rows cut one pixel right, zeros one of one or two columns
// cut a quarter of its height down (those output rows stay clear).
alignas(8) uint8_t cut_canvas[200 * 1024];
AnimFile cut_file;
SimCostUnits cut_units;
int cut_kind = -1;
size_t cut_index = SIZE_MAX;

SimCostUnits run_anim_cut(int kind, size_t i) {
    AnimFileImg& img = cut_file.img;
    const uint32_t w = static_cast<uint32_t>(cut_file.meta.info.width);
    const uint32_t h = static_cast<uint32_t>(cut_file.meta.info.height);
    if (cut_kind != kind || cut_index != i) {
        uint32_t side = 1;
        while ((side + 1) * (side + 1) <= kSizes[i]) side++;
        const uint32_t size = static_cast<uint32_t>(kSizes[i]);
        const uint32_t cw = kind == 0 ? side : kind == 1 ? size / (1 + i % 3) : 1 + i % 2;
        const uint32_t ch = size / cw;
        cut_file = AnimFile{};
        cut_file.options = AnimFileOptionIntermediateInternalBuffer;
        cut_file.meta.info.width = static_cast<uint16_t>(cw);
        cut_file.meta.info.height = static_cast<uint16_t>(ch);
        M33_EXPECT((cw + 2) * (ch + 2) * 4 <= sizeof cut_canvas &&
                   cw * ch * 4 <= sizeof out_buffer);
        std::memset(cut_canvas, 0, sizeof cut_canvas);
        const uint32_t picture = cw * ch * 4 < 16384 ? cw * ch * 4 : 16384;
        std::memcpy(cut_canvas + (cw + 2) * 4 * 2, raw(kind), picture);
        img.cutout_w = cw;
        img.cutout_h = ch;
        img.cutout_x = kind == 1 ? 1 : 0;
        img.cutout_y = kind == 2 ? static_cast<int32_t>(ch / 4) : 0;
        dsp_2d_kernel_subpixel_translate(3, img.cutout_kernel, -0.25f, -0.5f);
        cut_units = sim_anim_cut_units(&cut_file);
        cut_kind = kind;
        cut_index = i;
        return run_anim_cut(kind, i);
    }
    DspImageBuffer src{cut_canvas + ((w + 2) + 1) * 4, w, w + 2, h, 4};
    DspImageBuffer dst{out_buffer, static_cast<uint32_t>(img.cutout_w),
                       static_cast<uint32_t>(img.cutout_w), static_cast<uint32_t>(img.cutout_h), 4};
    dsp_2d_kernel_apply(3, img.cutout_kernel, &src, &dst, img.cutout_x, img.cutout_y);
    return cut_units;
}

// A front LED frame whose first size / 16 pixels are the kind's bytes, the
// rest black.
alignas(4) uint8_t led_frame[FRONT_DISPLAY_FRAME_BYTES];
uint16_t led_index_lut[FRONT_DISPLAY_PIXELS];
uint16_t led_gamma_lut[FRONT_DISPLAY_GAMMA_ENTRIES];
SimCostUnits led_units;
size_t led_index = SIZE_MAX;
int led_kind = -1;

SimCostUnits run_led_encode_frame(int kind, size_t i) {
    if (led_kind != kind || led_index != i) {
        size_t lit = kSizes[i] / 16;
        if (lit > FRONT_DISPLAY_PIXELS) lit = FRONT_DISPLAY_PIXELS;
        std::memset(led_frame, 0, sizeof led_frame);
        std::memcpy(led_frame, raw(kind), lit * 3);
        led_units = sim_led_frame_units(led_frame, FRONT_DISPLAY_PIXELS);
        led_kind = kind;
        led_index = i;
    }
    led_driver_encode_frame(work_buffer, led_frame, led_index_lut, led_gamma_lut);
    return led_units;
}

SimCostUnits run_kermit_encode(int kind, size_t i) {
    const size_t n = kermit_encode_data(raw(kind), kSizes[i], out_buffer);
    return sim_kermit_encode_units(kSizes[i], n);
}

// The renderer's executors, one draw task into a frame buffer. A size is
// about that many pixels (a square of side sqrt(size)) for rectangles and
// images, and size / 32 letters of text for labels.
namespace draw {

alignas(8) uint8_t image_pixels[128 * 128 * 4];
alignas(4) lv_color32_t palette[2] = {{0, 0, 0, 255}, {255, 255, 255, 255}};
char text[16384 / 32 + 1];
lv_draw_sw_target_t target;
lv_draw_task_t task;
SimCostUnits units;
const char* routine = nullptr;
int kind = -1;
size_t index = SIZE_MAX;

int32_t side(size_t size) {
    int32_t s = 1;
    while ((s + 1) * (s + 1) <= static_cast<int32_t>(size)) s++;
    return s;
}

void set_target(lv_color_format_t cf, int32_t w, int32_t h) {
    const uint32_t stride = static_cast<uint32_t>(w) * sim_draw_units::bytes_per_pixel(cf);
    M33_EXPECT(stride * static_cast<uint32_t>(h) <= sizeof out_buffer);
    std::memset(out_buffer, 0x40, sizeof out_buffer);
    target = lv_draw_sw_target_t{out_buffer, cf, stride, {0, 0, w - 1, h - 1}};
    task.clip_area = target.buf_area;
}

struct Kind {
    const char* name;
    void (*setup)(size_t size);
};

// Rectangles: plain fills, gradients, rounded corners with a border, an
// outline ring alone.
void rect_common(lv_color_format_t cf, size_t size) {
    set_target(cf, 140, 140);
    const int32_t s = side(size);
    task.type = LV_DRAW_TASK_TYPE_RECT;
    task.area = lv_area_t{4, 4, 4 + s - 1, 4 + s - 1};
    lv_draw_rect_dsc_t& d = task.dsc.rect;
    d = lv_draw_rect_dsc_t{};
    d.bg_color = lv_color_make(200, 120, 40);
    d.bg_opa = LV_OPA_COVER;
    d.border_opa = LV_OPA_COVER;
    d.outline_opa = LV_OPA_COVER;
}
void rect_fill_l8(size_t size) { rect_common(LV_COLOR_FORMAT_L8, size); }
// A quarter of the side: the short rows of small widgets, where the per-call
// and per-row costs weigh.
void rect_small_l8(size_t size) {
    rect_common(LV_COLOR_FORMAT_L8, size);
    const int32_t s = side(size) / 4;
    task.area = lv_area_t{4, 4, 4 + s - 1, 4 + s - 1};
}
void rect_fill_rgb(size_t size) {
    rect_common(LV_COLOR_FORMAT_RGB888, size);
    task.dsc.rect.bg_opa = LV_OPA_50;
}
void rect_gradient(lv_color_format_t cf, lv_grad_dir_t dir, size_t size) {
    rect_common(cf, size);
    lv_grad_dsc_t& g = task.dsc.rect.bg_grad;
    g.dir = dir;
    g.stops_count = 2;
    g.stops[0] = lv_gradient_stop_t{lv_color_make(0, 0, 0), LV_OPA_COVER, 0};
    g.stops[1] = lv_gradient_stop_t{lv_color_make(255, 200, 100), LV_OPA_COVER, 255};
}
void rect_vgrad_l8(size_t size) { rect_gradient(LV_COLOR_FORMAT_L8, LV_GRAD_DIR_VER, size); }
void rect_hgrad_rgb(size_t size) { rect_gradient(LV_COLOR_FORMAT_RGB888, LV_GRAD_DIR_HOR, size); }
void rect_rounded_l8(size_t size) {
    rect_common(LV_COLOR_FORMAT_L8, size);
    task.dsc.rect.radius = side(size) / 4;
    task.dsc.rect.border_width = 2;
    task.dsc.rect.border_color = lv_color_make(255, 255, 255);
}
void rect_outline_rgb(size_t size) {
    rect_common(LV_COLOR_FORMAT_RGB888, size);
    lv_draw_rect_dsc_t& d = task.dsc.rect;
    d.bg_opa = LV_OPA_TRANSP;
    d.radius = 3;
    d.border_width = 1;
    d.outline_width = 2;
    d.outline_pad = 1;
    d.outline_color = lv_color_make(0, 255, 0);
}
const Kind kRectKinds[] = {
    {"fill_l8", rect_fill_l8},         {"small_l8", rect_small_l8},
    {"fill_rgb", rect_fill_rgb},       {"vgrad_l8", rect_vgrad_l8},
    {"hgrad_rgb", rect_hgrad_rgb},     {"rounded_l8", rect_rounded_l8},
    {"outline_rgb", rect_outline_rgb},
};

// Labels: the kind's text in each of the shipped fonts, wrapped to the
// width, left-aligned or centred.
void label_common(const lv_font_t* font, lv_color_format_t cf, int32_t w, int32_t h,
                  lv_text_align_t align, size_t size) {
    set_target(cf, w, h);
    const size_t n = size / 32;
    std::memcpy(text, cost_inputs::raw_text, n);
    text[n] = '\0';
    task.type = LV_DRAW_TASK_TYPE_LABEL;
    task.area = target.buf_area;
    lv_draw_label_dsc_t& d = task.dsc.label;
    d = lv_draw_label_dsc_t{};
    d.text = text;
    d.font = font;
    d.color = lv_color_make(255, 255, 255);
    d.opa = LV_OPA_COVER;
    d.align = align;
}
void label_font5_l8(size_t size) {
    label_common(&lv_font_tind_regular_5, LV_COLOR_FORMAT_L8, 160, 400, LV_TEXT_ALIGN_LEFT, size);
}
void label_font7_l8(size_t size) {
    label_common(&lv_font_tind_regular_7, LV_COLOR_FORMAT_L8, 160, 400, LV_TEXT_ALIGN_CENTER, size);
}
void label_font9_rgb(size_t size) {
    label_common(&lv_font_tind_regular_9, LV_COLOR_FORMAT_RGB888, 72, 280, LV_TEXT_ALIGN_LEFT,
                 size);
}
// Translucent text: its pixels are blended, not written, on either target.
void label_font7_half_rgb(size_t size) {
    label_common(&lv_font_tind_regular_7, LV_COLOR_FORMAT_RGB888, 72, 280, LV_TEXT_ALIGN_LEFT,
                 size);
    task.dsc.label.opa = LV_OPA_50;
}
void label_font5_half_l8(size_t size) {
    label_common(&lv_font_tind_regular_5, LV_COLOR_FORMAT_L8, 160, 400, LV_TEXT_ALIGN_LEFT, size);
    task.dsc.label.opa = LV_OPA_50;
}
const Kind kLabelKinds[] = {
    {"font5_l8", label_font5_l8},           {"font7_l8", label_font7_l8},
    {"font9_rgb", label_font9_rgb},         {"font7_half_rgb", label_font7_half_rgb},
    {"font5_half_l8", label_font5_half_l8},
};

// Images: a 1-bit indexed icon, an ARGB8888 canvas with transparent pixels,
// a recoloured L8 picture, an RGB888 picture on the RGB888 target.
void image_common(lv_color_format_t cf, lv_color_format_t target_cf, size_t size) {
    set_target(target_cf, 140, 140);
    const int32_t s = side(size);
    const uint32_t bpp = lv_color_format_get_bpp(cf);
    const uint32_t stride = (static_cast<uint32_t>(s) * bpp + 7) / 8;
    M33_EXPECT(stride * static_cast<uint32_t>(s) <= sizeof image_pixels);
    std::memcpy(image_pixels, cost_inputs::raw_random, stride * static_cast<uint32_t>(s));
    task.type = LV_DRAW_TASK_TYPE_IMAGE;
    task.area = lv_area_t{4, 4, 4 + s - 1, 4 + s - 1};
    task.img_header = lv_image_header_t{
        LV_IMAGE_HEADER_MAGIC,    static_cast<uint8_t>(cf),      0, static_cast<uint16_t>(s),
        static_cast<uint16_t>(s), static_cast<uint16_t>(stride), 0};
    task.img_data = image_pixels;
    task.img_palette = palette;
    task.img_stride = stride;
    lv_draw_image_dsc_t& d = task.dsc.image;
    d = lv_draw_image_dsc_t{};
    d.opa = LV_OPA_COVER;
}
void image_i1_l8(size_t size) { image_common(LV_COLOR_FORMAT_I1, LV_COLOR_FORMAT_L8, size); }
void image_argb_l8(size_t size) {
    image_common(LV_COLOR_FORMAT_ARGB8888, LV_COLOR_FORMAT_L8, size);
    // A quarter of the pixels transparent.
    for (size_t k = 3; k < sizeof image_pixels; k += 16) image_pixels[k] = 0;
}
void image_l8_recolor(size_t size) {
    image_common(LV_COLOR_FORMAT_L8, LV_COLOR_FORMAT_L8, size);
    task.dsc.image.recolor = lv_color_make(255, 0, 0);
    task.dsc.image.recolor_opa = LV_OPA_50;
}
void image_rgb_rgb(size_t size) {
    image_common(LV_COLOR_FORMAT_RGB888, LV_COLOR_FORMAT_RGB888, size);
}
const Kind kImageKinds[] = {
    {"i1_l8", image_i1_l8},
    {"argb_l8", image_argb_l8},
    {"l8_recolor", image_l8_recolor},
    {"rgb_rgb", image_rgb_rgb},
};

struct Executor {
    const char* name;
    SimRoutine routine;
    void (*exec)(const lv_draw_sw_target_t&, const lv_draw_task_t*);
    SimCostUnits (*units)(const lv_draw_sw_target_t&, const lv_draw_task_t*);
    const Kind* kinds;
    size_t kind_count;
};

const Executor kExecutors[] = {
    {"draw_rect", SimRoutine::DrawRect, lv_draw_sw_exec_rect, sim_draw_rect_units, kRectKinds,
     sizeof kRectKinds / sizeof kRectKinds[0]},
    {"draw_label", SimRoutine::DrawLabel, lv_draw_sw_exec_label, sim_draw_label_units, kLabelKinds,
     sizeof kLabelKinds / sizeof kLabelKinds[0]},
    {"draw_image", SimRoutine::DrawImage, lv_draw_sw_exec_image, sim_draw_image_units, kImageKinds,
     sizeof kImageKinds / sizeof kImageKinds[0]},
};

const Executor* current = nullptr;

// One draw of the current executor's task; the task is set up (and its
// counts taken) when the kind or the size changes.
SimCostUnits run(int k, size_t i) {
    if (routine != current->name || kind != k || index != i) {
        task = lv_draw_task_t{};
        current->kinds[k].setup(kSizes[i]);
        units = current->units(target, &task);
        routine = current->name;
        kind = k;
        index = i;
    }
    current->exec(target, &task);
    return units;
}

}  // namespace draw

// The sender's framing at the maximums it offers: a normal packet carries
// 1 + size % 91 bytes, an extended one size / 2 (up to 8192 of its 9024).
Kermit kermit_sender = [] {
    Kermit k{};
    k.max_packet_length = KERMIT_MAX_PACKET_LENGTH;
    k.max_ext_packet_length = KERMIT_MAX_EXT_PACKET_LENGTH;
    return k;
}();

SimCostUnits run_kermit_packet(int kind, size_t i) {
    const size_t n = 1 + kSizes[i] % 91;
    sink = kermit_make_packet(&kermit_sender, KermitPacketTypeFile, raw(kind), n)->bytes[4 + n];
    return bytes(n);
}

SimCostUnits run_kermit_ext_start(int, size_t i) {
    sink = kermit_alloc_ext_packet(&kermit_sender, KermitPacketTypeData, kSizes[i] / 2)->bytes[2];
    return SimCostUnits{};
}

KermitPacket* ext_packet = nullptr;
size_t ext_index = SIZE_MAX;
int ext_kind = -1;

SimCostUnits run_kermit_ext_finish(int kind, size_t i) {
    const size_t n = kSizes[i] / 2;
    if (ext_kind != kind || ext_index != i) {
        ext_packet = kermit_alloc_ext_packet(&kermit_sender, KermitPacketTypeData, n);
        std::memcpy(ext_packet->bytes + 7, raw(kind), n);
        ext_kind = kind;
        ext_index = i;
    }
    kermit_finish_ext_packet(&kermit_sender, ext_packet, n);
    return bytes(n);
}

struct Measured {
    const char* name;
    SimRoutine routine;
    Routine run;
};

const Measured kRoutines[] = {
    {"memcpy", SimRoutine::Memcpy, run_memcpy},
    {"memmove", SimRoutine::Memmove, run_memmove},
    {"memset", SimRoutine::Memset, run_memset},
    {"crc32", SimRoutine::Crc32, run_crc32},
    {"heatshrink_decode", SimRoutine::HeatshrinkDecode, run_heatshrink},
    {"inflate", SimRoutine::Inflate, run_inflate},
    {"json_parse", SimRoutine::JsonParse, run_json_parse},
    {"json_print", SimRoutine::JsonPrint, run_json_print},
    {"tar_header", SimRoutine::TarHeader, run_tar_header},
    {"anim_decode", SimRoutine::AnimDecode, run_anim_decode},
    {"led_encode_frame", SimRoutine::LedEncodeFrame, run_led_encode_frame},
    {"kermit_encode", SimRoutine::KermitEncode, run_kermit_encode},
    {"kermit_packet", SimRoutine::KermitPacket, run_kermit_packet},
    {"kermit_ext_start", SimRoutine::KermitExtStart, run_kermit_ext_start},
    {"kermit_ext_finish", SimRoutine::KermitExtFinish, run_kermit_ext_finish},
    {"anim_cut", SimRoutine::AnimCut, run_anim_cut},
};

void put_milli(uint64_t milli) {
    m33::put_u32(static_cast<uint32_t>(milli / 1000));
    m33::put(".");
    const uint32_t frac = static_cast<uint32_t>(milli % 1000);
    m33::put_u32(frac / 100);
    m33::put_u32(frac / 10 % 10);
    m33::put_u32(frac % 10);
}

// Instructions x 1000 of one call, averaged over enough calls that the
// counter's resolution (50 instructions) is far below the result.
uint64_t measure(Routine run, int kind, size_t i, SimCostUnits* units) {
    *units = run(kind, i);  // warm: first-call set-up is not measured
    const uint32_t reps = kSizes[i] >= 8192 ? 4 : static_cast<uint32_t>(32768 / kSizes[i]);
    const uint32_t from = m33::counter_read();
    for (uint32_t r = 0; r < reps; r++) run(kind, i);
    const uint32_t counts = m33::counter_read() - from;
    // Less the loop's own few instructions per pass (call, compare, branch).
    const uint64_t milli = uint64_t{counts} * 1000000 / counts_per_kilo_instruction / reps;
    return milli > 6000 ? milli - 6000 : 0;
}

// One line of the table: the counts and the instructions, and at the sizes
// the fit did not use the table's prediction against them.
void report(const char* name, SimRoutine routine, const char* kind, size_t i,
            const SimCostUnits& units, uint64_t milli) {
    m33::put("cost ");
    m33::put(name);
    m33::put(" ");
    m33::put(kind);
    m33::put(" ");
    m33::put_u32(static_cast<uint32_t>(kSizes[i]));
    m33::put(" ");
    m33::put_u32(static_cast<uint32_t>(units.calls));
    for (uint64_t n : units.n) {
        m33::put(" ");
        m33::put_u32(static_cast<uint32_t>(n));
    }
    m33::put(" ");
    put_milli(milli);
    const uint64_t predicted = sim_routine_instructions_milli(routine, units);
    if (!cost_inputs::kFit[i] && milli > 0) {
        m33::put(" predicted ");
        put_milli(predicted);
        const int64_t diff = static_cast<int64_t>(predicted) - static_cast<int64_t>(milli);
        const int64_t permille = diff * 1000 / static_cast<int64_t>(milli);
        m33::put(permille < 0 ? " error -" : " error +");
        put_milli(static_cast<uint64_t>(permille < 0 ? -permille : permille) * 100);
        m33::put(" %");
        if (permille > 250 || permille < -250) {
            m33::put(" OUTSIDE 25 %");
            m33::expect_failed(__FILE__, __LINE__, name);
        }
    }
    m33::put("\r\n");
}

M33_TEST(RoutineCosts) {
    calibrate_counter();
    M33_EXPECT(counts_per_kilo_instruction > 0);
    decoder = heatshrink_decoder_alloc(256, 11, 4);
    M33_EXPECT(decoder != nullptr);
    std::memset(&zs, 0, sizeof zs);
    M33_EXPECT(inflateInit2(&zs, 31) == Z_OK);
    const size_t keep = arena_used;  // the decoder's and inflate's state stay
    anim_keep = keep;
    front_display_index_lut_generate(led_index_lut);
    front_display_gamma_lut_generate(led_gamma_lut, 60);

    for (const Measured& m : kRoutines) {
        for (int kind = 0; kind < 3; kind++) {
            for (size_t i = 0; i < kSizeCount; i++) {
                if (m.routine == SimRoutine::JsonParse || m.routine == SimRoutine::JsonPrint) {
                    arena_used = keep;
                    print_index = SIZE_MAX;
                }
                SimCostUnits units;
                if (m.routine == SimRoutine::TarHeader) make_header(kind, kSizes[i]);
                const uint64_t milli = measure(m.run, kind, i, &units);
                if (m.routine != SimRoutine::AnimDecode) arena_used = keep;
                report(m.name, m.routine, kKinds[kind], i, units, milli);
            }
        }
    }
    for (const draw::Executor& e : draw::kExecutors) {
        draw::current = &e;
        for (size_t k = 0; k < e.kind_count; k++) {
            for (size_t i = 0; i < kSizeCount; i++) {
                SimCostUnits units;
                const uint64_t milli = measure(draw::run, static_cast<int>(k), i, &units);
                report(e.name, e.routine, e.kinds[k].name, i, units, milli);
            }
        }
    }
    heatshrink_decoder_free(decoder);
    inflateEnd(&zs);
}

}  // namespace
