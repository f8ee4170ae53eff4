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
#include <kermit.h>
#include <m33/board.h>
#include <m33/test.h>
#include <sim/cost_table.h>
#include <toka/core/memmgr.h>
#include <toolbox/crc32_calc.h>
#include <ustar/ustar.h>
#include <zlib.h>

#include <cstring>

#include "anim_file_units.h"
#include "cost_inputs.h"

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
uint64_t measure(const Measured& m, int kind, size_t i, SimCostUnits* units) {
    if (m.routine == SimRoutine::TarHeader) make_header(kind, kSizes[i]);
    *units = m.run(kind, i);  // warm: first-call set-up is not measured
    const uint32_t reps = kSizes[i] >= 8192 ? 4 : static_cast<uint32_t>(32768 / kSizes[i]);
    const uint32_t from = m33::counter_read();
    for (uint32_t r = 0; r < reps; r++) m.run(kind, i);
    const uint32_t counts = m33::counter_read() - from;
    // Less the loop's own few instructions per pass (call, compare, branch).
    const uint64_t milli = uint64_t{counts} * 1000000 / counts_per_kilo_instruction / reps;
    return milli > 6000 ? milli - 6000 : 0;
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
                const uint64_t milli = measure(m, kind, i, &units);
                if (m.routine != SimRoutine::AnimDecode) arena_used = keep;
                m33::put("cost ");
                m33::put(m.name);
                m33::put(" ");
                m33::put(kKinds[kind]);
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
                // The table's prediction, at the sizes the fit did not use.
                const uint64_t predicted = sim_routine_instructions_milli(m.routine, units);
                if (!cost_inputs::kFit[i] && milli > 0) {
                    m33::put(" predicted ");
                    put_milli(predicted);
                    const int64_t diff =
                        static_cast<int64_t>(predicted) - static_cast<int64_t>(milli);
                    const int64_t permille = diff * 1000 / static_cast<int64_t>(milli);
                    m33::put(permille < 0 ? " error -" : " error +");
                    put_milli(static_cast<uint64_t>(permille < 0 ? -permille : permille) * 100);
                    m33::put(" %");
                    if (permille > 250 || permille < -250) {
                        m33::put(" OUTSIDE 25 %");
                        m33::expect_failed(__FILE__, __LINE__, m.name);
                    }
                }
                m33::put("\r\n");
            }
        }
    }
    heatshrink_decoder_free(decoder);
    inflateEnd(&zs);
}

}  // namespace
