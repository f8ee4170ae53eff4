// The update worker's routines on the device's CPU: a task with the stack of
// "UpdateWorker" (5120 bytes) runs, through this build's firmware archives,
// what the worker runs below the file system: the manifest's parse, its log
// lines through the console, and the resources archive's reading (the
// compressed stream decoder, heatshrink and gzip, under the tar reader) with
// the CRC-32 of every file. The kernel's fill pattern gives the task's
// high-water mark; the goal leaves a quarter of the stack.
//
// Not in it: the worker's own frames above these routines, the storage calls
// (the card is not on this board), the flash programming, and the scenes the
// progress callback builds on this stack. So this is the routines' share of
// the worker's stack, not the thread's figure.
#include <kernel/kernel.h>
#include <m33/board.h>
#include <m33/test.h>
#include <toka/core/log.h>
#include <toolbox/compress.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/update_lib/updater_manifest.h>
#include <ustar/ustar.h>

#include <cstring>

#include "console_sink.h"
#include "worker_inputs.h"

namespace {

constexpr uint32_t kWorkerStackBytes = 5120;
constexpr uint32_t kGoalBytes = kWorkerStackBytes * 3 / 4;
// The tar reader's data reads, as the archive's extraction makes them.
constexpr size_t kChunk = 512;

// The compressed archive as the decoder's source.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t at;
};

int32_t source_read(void* context, uint8_t* buffer, size_t size) {
    auto* source = static_cast<Source*>(context);
    const size_t n = size < source->size - source->at ? size : source->size - source->at;
    std::memcpy(buffer, source->data + source->at, n);
    source->at += n;
    return static_cast<int32_t>(n);
}

// The tar reader's adapter over a decoder, as the archive's: a short read is
// a damaged archive, seeks go forward only.
int tar_read(Ustar* tar, void* data, size_t size) {
    const int32_t got = compress_stream_decoder_read(
        static_cast<CompressStreamDecoder*>(tar->context), static_cast<uint8_t*>(data), size);
    return got == static_cast<int32_t>(size) ? UstarOk : UstarReadFail;
}

int tar_write(Ustar*, const void*, size_t) { return UstarWriteFail; }

int tar_seek(Ustar* tar, uint64_t position) {
    auto* decoder = static_cast<CompressStreamDecoder*>(tar->context);
    if (position < compress_stream_decoder_tell(decoder)) return UstarSeekFail;
    return compress_stream_decoder_seek(decoder, static_cast<size_t>(position)) ? UstarOk
                                                                                : UstarSeekFail;
}

int tar_close(Ustar*) { return UstarOk; }

// Reads every entry of one compressed archive; counts the files whose size
// and CRC-32 are the packed ones.
uint32_t read_archive(CompressType type, const uint8_t* data, size_t size) {
    Source source = {data, size, 0};
    const CompressConfigHeatshrink config = {worker_inputs::kWindow, worker_inputs::kLookahead,
                                             512};
    CompressStreamDecoder* decoder =
        compress_stream_decoder_alloc(type, &config, source_read, &source);
    M33_EXPECT(decoder != nullptr);
    if (decoder == nullptr) return 0;
    const UstarOps ops = {tar_read, tar_write, tar_seek, tar_close};
    // The walker and the data buffer live in the heap in the archive's
    // reader, the header on the stack.
    static Ustar tar;
    ustar_init(&tar, &ops, decoder);
    uint32_t good = 0;
    static uint8_t chunk[kChunk];
    UstarHeader header;
    while (ustar_read_header(&tar, &header) == 0) {
        toka_log_print_format(TokaLogLevelInfo, "UpdExecTask", "Extracting %s", header.name);
        uint32_t crc = 0;
        uint64_t total = 0;
        while (ustar_data_remaining(&tar) > 0) {
            const size_t n = ustar_data_remaining(&tar) < kChunk
                                 ? static_cast<size_t>(ustar_data_remaining(&tar))
                                 : kChunk;
            if (ustar_read_data(&tar, chunk, n) != 0) break;
            crc = crc32_calc_buffer(crc, chunk, n);
            total += n;
        }
        for (const auto& file : worker_inputs::kFiles) {
            if (std::strcmp(file.name, header.name) == 0 && file.size == total &&
                file.crc32 == crc) {
                good++;
            }
        }
        if (ustar_next(&tar) != 0) break;
    }
    ustar_close(&tar);
    compress_stream_decoder_free(decoder);
    return good;
}

volatile bool worker_done;

// The mark after each step of the workload (it only grows).
struct Step {
    const char* what;
    uint32_t used;
};
Step steps[3];

uint32_t used_so_far() { return kWorkerStackBytes - k_task_stack_high_water_words(nullptr) * 4; }

void worker(void*) {
    UpdateManifest* manifest = updater_manifest_alloc();
    M33_EXPECT(updater_manifest_init_from_memory(manifest, worker_inputs::manifest,
                                                 sizeof worker_inputs::manifest));
    M33_EXPECT_EQ(updater_manifest_get_target(manifest), 7);
    toka_log_print_format(TokaLogLevelInfo, "UpdExecWorker", "Stage %d, progress %d", 3, 0);
    steps[0] = {"manifest and log lines", used_so_far()};
    M33_EXPECT_EQ(
        read_archive(CompressTypeHeatshrink, worker_inputs::tar_hs, sizeof worker_inputs::tar_hs),
        3);
    steps[1] = {"heatshrink archive", used_so_far()};
    toka_log_print_format(TokaLogLevelInfo, "UpdExecWorker", "Stage %d, progress %d", 3, 100);
    M33_EXPECT_EQ(
        read_archive(CompressTypeGzip, worker_inputs::tar_gz, sizeof worker_inputs::tar_gz), 3);
    steps[2] = {"gzip archive", used_so_far()};
    updater_manifest_free(manifest);
    worker_done = true;
    k_task_suspend(nullptr);
}

KStaticTask worker_block;
uint32_t worker_stack[kWorkerStackBytes / 4];

M33_TEST(WorkerRoutinesLeaveAQuarterOfTheWorkersStack) {
    toka_log_init();
    toka_log_add_handler(m33_console_log_handler());
    KTask* task = k_task_create_static(worker, "UpdateWorker", kWorkerStackBytes / 4, nullptr, 10,
                                       worker_stack, &worker_block);
    for (int i = 0; i < 1000 && !worker_done; ++i) k_task_delay(10);
    M33_EXPECT(worker_done);
    // The kernel gives the least the task ever had free.
    const uint32_t used = kWorkerStackBytes - k_task_stack_high_water_words(task) * 4;
    k_task_delete(task);
    for (const Step& step : steps) {
        m33::put("  after the ");
        m33::put(step.what);
        m33::put(": ");
        m33::put_u32(step.used);
        m33::put("\r\n");
    }
    m33::put("\"UpdateWorker\" routines on the device CPU: ");
    m33::put_u32(used);
    m33::put(" of ");
    m33::put_u32(kWorkerStackBytes);
    m33::put(" bytes (goal <= ");
    m33::put_u32(kGoalBytes);
    m33::put(")\r\n");
    M33_EXPECT(used <= kGoalBytes);
}

}  // namespace
