// The storage service and the update worker's card work on the device's
// CPU: the storage service thread ("StorageSrv", 8192 bytes) serves a card
// partitioned and formatted as the device's (exFAT "/bkp" and "/ext", by the
// storage's own routine, before the service starts), and a thread with the
// stack of "UpdateWorker" (5120 bytes) runs what the worker runs against it,
// through this build's firmware archives: the manifest read from the card;
// the firmware stage's file work (the DFU file's CRC, its headers, and its
// elements' blocks page by page, twice, as for programming and comparing);
// and the resources stage, the archive unpacked by the tar reader (heatshrink,
// then gzip) with the progress query and log line of the worker's unpack
// callback, and each unpacked file read back through its CRC-32. The
// kernel's fill pattern gives each thread's high-water mark; the goal leaves
// a quarter of each stack.
//
// What stands in for the device: the card (a sparse card in the board's
// second RAM, behind the five SD functions the storage uses), the real-time
// clock's timestamp, the flash's page numbering (its size register), the
// flash itself (each block's CRC is taken where the worker programs or
// compares a page) and the power service's record (storage subscribes to its
// shutdown announcements). Not in the worker's figure: its own frames above
// these calls, the flash driver's programming and the scenes its progress
// callback builds on the same stack.
#include <kernel/kernel.h>
#include <m33/board.h>
#include <m33/test.h>
#include <power/power_service/power.h>
#include <storage/storage.h>
#include <toka/core/log.h>
#include <toka/core/pubsub.h>
#include <toka/core/record.h>
#include <toka/core/thread.h>
#include <toka_hal/toka_hal_flash.h>
#include <toka_hal/toka_hal_sdmmc.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/tar/tar_archive.h>
#include <toolbox/update_lib/dfu_file.h>
#include <toolbox/update_lib/updater_manifest.h>

#include <cstring>

#include "console_sink.h"
#include "worker_inputs.h"

int32_t storage_srv(void* p);
FS_Error storage_ext_mk_partititons(void);

namespace {

// ---- The card ------------------------------------------------------------------

// 256 MiB of backup partition and 64 MiB of card after it, of which only the
// sectors written with something other than zeros are kept: slots in the
// board's SSRAM2 (Secure alias), found by an open-addressed table.
constexpr uint32_t kCardSectors = 0x80000u + 0x20000u;
constexpr uint32_t kSlots = 8192;  // 4 MiB
constexpr uint32_t kNoSector = 0xFFFFFFFFu;
uint8_t* const kSlotMemory = reinterpret_cast<uint8_t*>(0x38000000u);
uint32_t slot_sector[kSlots];
uint32_t slots_used;
bool card_full;

void card_clear() {
    for (uint32_t& s : slot_sector) s = kNoSector;
    slots_used = 0;
}

uint32_t slot_of(uint32_t sector, bool create) {
    for (uint32_t i = 0, at = (sector * 2654435761u) >> 19; i < kSlots;
         ++i, at = (at + 1) % kSlots) {
        if (slot_sector[at] == sector) return at;
        if (slot_sector[at] == kNoSector) {
            if (!create) return kNoSector;
            slot_sector[at] = sector;
            slots_used++;
            return at;
        }
    }
    card_full = true;
    return kNoSector;
}

bool all_zero(const uint8_t* block) {
    for (size_t i = 0; i < 512; ++i) {
        if (block[i] != 0) return false;
    }
    return true;
}

}  // namespace

TokaHalSdError toka_hal_sdmmc_init_card(void) { return TokaHalSdErrorNone; }

bool toka_hal_sd_alive(void) { return true; }

TokaHalSdError toka_hal_sdmmc_get_card_info(TokaHalSdInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->logical_block_count = kCardSectors;
    info->logical_block_size = 512;
    return TokaHalSdErrorNone;
}

TokaHalSdError toka_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count,
                                          size_t timeout_ms) {
    (void)timeout_ms;
    for (uint32_t i = 0; i < count; ++i, buffer += 512) {
        const uint32_t slot = slot_of(address + i, false);
        if (slot == kNoSector) {
            std::memset(buffer, 0, 512);
        } else {
            std::memcpy(buffer, kSlotMemory + slot * 512, 512);
        }
    }
    return TokaHalSdErrorNone;
}

TokaHalSdError toka_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count,
                                           size_t timeout_ms) {
    (void)timeout_ms;
    for (uint32_t i = 0; i < count; ++i, buffer += 512) {
        const bool zero = all_zero(buffer);
        const uint32_t slot = slot_of(address + i, !zero);
        if (slot == kNoSector) {
            if (!zero) return TokaHalSdErrorDataTimeout;
            continue;
        }
        std::memcpy(kSlotMemory + slot * 512, buffer, 512);
    }
    return TokaHalSdErrorNone;
}

// ---- The board's clock and crash end -------------------------------------------

// The real-time clock's timestamp (files' times): a fixed instant.
extern "C" uint64_t __wrap__Z26toka_hal_rtc_get_timestampv() { return 1767225600u; }

// A crash (its report is on the console) ends the run as a failure.
bool toka_crash_handler(bool debug) { return !debug; }
extern "C" void __wrap__Z27toka_hal_nvm_set_fault_datam(uint32_t) {}
extern "C" [[noreturn]] void __wrap__Z28toka_hal_cortex_system_resetv() {
    m33::put("crashed\r\n");
    m33::exit(1);
}

// The flash's page of an address, as on a 4 MiB part (the device reads the
// part's size from a register this board does not have).
extern "C" int16_t __wrap__Z30toka_hal_flash_get_page_numberm(uint32_t address) {
    constexpr uint32_t kBase = 0x08000000u;
    constexpr uint32_t kSize = 4u * 1024u * 1024u;
    if (address < kBase || address - kBase >= kSize) return -1;
    return static_cast<int16_t>((address - kBase) / toka_hal_flash_get_page_size());
}

// ---- The power service's record --------------------------------------------------

namespace {
TokaPubSub* power_pubsub;
}  // namespace

TokaPubSub* power_get_pubsub(Power* power) {
    (void)power;
    return power_pubsub;
}

namespace {

// ---- The worker ------------------------------------------------------------------

constexpr uint32_t kWorkerStackBytes = 5120;
constexpr uint32_t kStorageStackBytes = 8192;

bool put_file(Storage* storage, const char* path, const uint8_t* data, size_t size) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, data, size) == size;
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    return ok;
}

// The worker's unpack callback: the archive's read progress for each entry.
bool unpack_progress(const char* name, bool is_directory, void* context) {
    (void)name;
    (void)is_directory;
    int32_t consumed = 0;
    int32_t size = 0;
    tar_archive_get_read_progress(static_cast<TarArchive*>(context), &consumed, &size);
    toka_log_print_format(TokaLogLevelInfo, "UpdExecWorker", "Stage %d, progress %d", 6,
                          static_cast<int>(static_cast<int64_t>(consumed) * 100 / (size + 1)));
    return true;
}

// Unpacks one archive into /ext; counts the files read back with the packed
// sizes and CRC-32s.
uint32_t unpack(Storage* storage, const char* path) {
    TarArchive* archive = tar_archive_alloc(storage);
    uint32_t good = 0;
    if (tar_archive_open(archive, path, TarOpenModeReadAuto)) {
        tar_archive_set_file_callback(archive, unpack_progress, archive);
        M33_EXPECT(tar_archive_unpack_to(archive, STORAGE_EXT_PATH_PREFIX, nullptr));
    } else {
        m33::expect_failed(__FILE__, __LINE__, "the archive opens");
    }
    tar_archive_free(archive);
    File* file = storage_file_alloc(storage);
    for (const auto& entry : worker_inputs::kFiles) {
        char name[64] = STORAGE_EXT_PATH_PREFIX "/";
        std::strncat(name, entry.name, sizeof name - std::strlen(name) - 1);
        if (storage_file_open(file, name, FSAM_READ, FSOM_OPEN_EXISTING)) {
            if (storage_file_size(file) == entry.size &&
                crc32_calc_file(file, nullptr, nullptr) == entry.crc32) {
                good++;
            }
            storage_file_close(file);
        }
        storage_common_remove(storage, name);
    }
    storage_file_free(file);
    return good;
}

// The firmware stage's file work, as the worker's: the whole file's CRC, the
// headers, then the elements' blocks page by page, twice (program, then
// compare); here each pass takes the blocks' CRC-32 instead of the flash.
uint32_t block_crc;
uint8_t last_progress;

bool take_block(uint16_t page, const uint8_t* block, uint16_t size) {
    (void)page;
    block_crc = crc32_calc_buffer(block_crc, block, size);
    return true;
}

bool address_in_flash(uint32_t address) {
    return address >= toka_hal_flash_get_base() && address <= toka_hal_flash_get_base() + 0x400000u;
}

void file_progress(uint8_t progress, void* context) {
    (void)context;
    last_progress = progress;
}

void firmware_stage(Storage* storage) {
    File* file = storage_file_alloc(storage);
    M33_EXPECT(storage_file_open(file, STORAGE_EXT_PATH_PREFIX "/update/firmware.dfu", FSAM_READ,
                                 FSOM_OPEN_EXISTING));
    M33_EXPECT(dfu_file_validate_crc(file, file_progress, nullptr));
    const uint8_t targets = dfu_file_validate_headers(file, &qrv_dfu_params);
    toka_log_print_format(TokaLogLevelInfo, "UpdExecTask", "DFU targets: %u",
                          static_cast<unsigned>(targets));
    M33_EXPECT_EQ(targets, 1);
    DfuUpdateTask task = {};
    task.progress_cb = file_progress;
    task.address_cb = address_in_flash;
    task.task_cb = take_block;
    for (int pass = 0; pass < 2; ++pass) {
        block_crc = 0;
        M33_EXPECT(dfu_file_process_targets(&task, file, targets));
        M33_EXPECT_EQ(block_crc, worker_inputs::kDfuDataCrc32);
    }
    storage_file_close(file);
    storage_file_free(file);
}

volatile bool worker_done;
uint32_t worker_free_words;  // the worker's least free stack, read before it returns

int32_t worker(void*) {
    auto* storage = static_cast<Storage*>(toka_record_open(RECORD_STORAGE));
    M33_EXPECT(storage_simply_mkdir(storage, STORAGE_EXT_PATH_PREFIX "/update"));
    M33_EXPECT(put_file(storage, STORAGE_EXT_PATH_PREFIX "/update/update.json",
                        worker_inputs::manifest, sizeof worker_inputs::manifest));
    M33_EXPECT(put_file(storage, STORAGE_EXT_PATH_PREFIX "/update/firmware.dfu", worker_inputs::dfu,
                        sizeof worker_inputs::dfu));
    M33_EXPECT(put_file(storage, STORAGE_EXT_PATH_PREFIX "/update/resources.tar.hs",
                        worker_inputs::tar_hs, sizeof worker_inputs::tar_hs));
    M33_EXPECT(put_file(storage, STORAGE_EXT_PATH_PREFIX "/update/resources.tar.gz",
                        worker_inputs::tar_gz, sizeof worker_inputs::tar_gz));

    File* file = storage_file_alloc(storage);
    UpdateManifest* manifest = updater_manifest_alloc();
    M33_EXPECT(storage_file_open(file, STORAGE_EXT_PATH_PREFIX "/update/update.json", FSAM_READ,
                                 FSOM_OPEN_EXISTING));
    M33_EXPECT(updater_manifest_init_from_file(manifest, file));
    M33_EXPECT_EQ(updater_manifest_get_target(manifest), 7);
    storage_file_close(file);
    storage_file_free(file);
    updater_manifest_free(manifest);

    firmware_stage(storage);
    M33_EXPECT_EQ(unpack(storage, STORAGE_EXT_PATH_PREFIX "/update/resources.tar.hs"), 3);
    M33_EXPECT_EQ(unpack(storage, STORAGE_EXT_PATH_PREFIX "/update/resources.tar.gz"), 3);
    toka_record_close(RECORD_STORAGE);
    worker_free_words = k_task_stack_high_water_words(nullptr);
    worker_done = true;
    return 0;
}

// `free_words`: the least the thread ever had free, from the kernel.
uint32_t report(const char* name, uint32_t free_words, uint32_t stack_bytes) {
    const uint32_t used = stack_bytes - free_words * 4;
    m33::put("\"");
    m33::put(name);
    m33::put("\" on the device CPU: ");
    m33::put_u32(used);
    m33::put(" of ");
    m33::put_u32(stack_bytes);
    m33::put(" bytes (goal <= ");
    m33::put_u32(stack_bytes * 3 / 4);
    m33::put(")\r\n");
    return used;
}

M33_TEST(StorageAndWorkerLeaveAQuarterOfTheirStacks) {
    toka_thread_init();
    toka_log_init();
    toka_record_init();
    toka_log_add_handler(m33_console_log_handler());
    card_clear();
    M33_EXPECT_EQ(storage_ext_mk_partititons(), FSE_OK);

    power_pubsub = toka_pubsub_alloc();
    static int power_record;
    toka_record_create(RECORD_POWER, &power_record);

    TokaThread* storage =
        toka_thread_alloc_ex("StorageSrv", kStorageStackBytes, storage_srv, nullptr);
    toka_thread_start(storage);
    TokaThread* worker_thread =
        toka_thread_alloc_ex("UpdateWorker", kWorkerStackBytes, worker, nullptr);
    toka_thread_start(worker_thread);
    for (int i = 0; i < 3000 && !worker_done; ++i) k_task_delay(10);
    M33_EXPECT(worker_done);
    M33_EXPECT(!card_full);
    m33::put("card sectors kept: ");
    m33::put_u32(slots_used);
    m33::put("\r\n");
    // A thread's address is its task's handle.
    KTask* storage_task = reinterpret_cast<KTask*>(storage);
    M33_EXPECT(std::strcmp(k_task_name(storage_task), "StorageSrv") == 0);
    const uint32_t storage_free = k_task_stack_high_water_words(storage_task);
    M33_EXPECT(report("StorageSrv", storage_free, kStorageStackBytes) <=
               kStorageStackBytes * 3 / 4);
    M33_EXPECT(report("UpdateWorker", worker_free_words, kWorkerStackBytes) <=
               kWorkerStackBytes * 3 / 4);
}

}  // namespace
