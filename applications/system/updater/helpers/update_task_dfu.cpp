/*
 * Installs the firmware from one opened DFU file in a fixed order: the CRC and headers are
 * checked, pages are programmed, and then the flash is compared with the file. The first failing
 * step returns false, so no page is programmed unless the file has passed both checks. Programming
 * and comparison walk the same targets with the same address check and differ only in the page
 * callback.
 */
#include "update_task_dfu.h"

#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_flash.h>
#include <toolbox/update_lib/dfu_file.h>
#include <update_executor/worker/update_executor_task_i.h>

#include <cstring>

#define TAG "UpdExecTask"

namespace {

// Pages are counted from the flash base, not from address 0: with 4 KiB pages, page 3 would start
// 0x3000 above the base.
uint32_t page_address(uint16_t page) {
    return toka_hal_flash_get_base() + static_cast<uint32_t>(page) * toka_hal_flash_get_page_size();
}

}  // namespace

// Serves both the CRC check and the page walker, so the context given to either must be the
// UpdateExecutorTask.
void update_task_file_progress(uint8_t progress, void* context) {
    auto* task = static_cast<UpdateExecutorTask*>(context);
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, progress);
}

bool check_address_boundaries(uint32_t address) {
    const uint32_t base = toka_hal_flash_get_base();
    const uint32_t end = toka_hal_flash_get_free_end_address();
    TOKA_LOG_D(TAG, "Checking address 0x%08X against boundaries: 0x%08X - 0x%08X",
               static_cast<unsigned>(address), static_cast<unsigned>(base),
               static_cast<unsigned>(end));
    return address >= base && address < end;
}

// The result is true whatever happened during programming; a page that did not take the data shows
// up in the later comparison.
bool update_task_flash_program_page(uint16_t i_page, const uint8_t* update_block,
                                    uint16_t update_block_len) {
    TOKA_LOG_D(TAG, "Programming flash page %u at address 0x%08X with update block of length %u",
               static_cast<unsigned>(i_page), static_cast<unsigned>(page_address(i_page)),
               static_cast<unsigned>(update_block_len));
    toka_hal_flash_program_page(i_page, update_block, update_block_len);
    return true;
}

bool update_task_compare_flash(uint16_t i_page, const uint8_t* update_block,
                               uint16_t update_block_len) {
    TOKA_LOG_D(TAG, "Comparing flash page %u at address 0x%08X with update block of length %u",
               static_cast<unsigned>(i_page), static_cast<unsigned>(page_address(i_page)),
               static_cast<unsigned>(update_block_len));
    // Only update_block_len bytes are compared, so what follows a short last block in its page
    // does not matter.
    const uint8_t* flash = toka_hal_flash_get_pointer(page_address(i_page));
    return std::memcmp(flash, update_block, update_block_len) == 0;
}

bool update_task_write_dfu(UpdateExecutorTask* update_task) {
    toka_check(update_task != nullptr);
    update_executor_task_set_progress(update_task, UpdateExecutorTaskStageValidateDFUImage, 0);
    const UpdateManifest* manifest = update_config_get_manifest(update_task->config);
    const TokaString* dfu_path = updater_manifest_get_path(manifest, UpdateManifestPathDfu);
    if (!update_executor_task_open_file(update_task, toka_string_get_cstr(dfu_path))) {
        return false;
    }
    // The opened file belongs to the task, and all three passes read through this one handle.
    File* file = update_task->file;
    if (!dfu_file_validate_crc(file, update_task_file_progress, update_task)) return false;

    uint8_t targets = dfu_file_validate_headers(file, &qrv_dfu_params);
    TOKA_LOG_I(TAG, "DFU targets: %u", static_cast<unsigned>(targets));
    if (targets == 0) return false;

    DfuUpdateTask page_task = {};
    page_task.progress_cb = update_task_file_progress;
    page_task.address_cb = check_address_boundaries;
    page_task.context = update_task;

    update_executor_task_set_progress(update_task, UpdateExecutorTaskStageFlashWrite, 0);
    page_task.task_cb = update_task_flash_program_page;
    if (!dfu_file_process_targets(&page_task, file, targets)) return false;

    update_executor_task_set_progress(update_task, UpdateExecutorTaskStageFlashValidate, 0);
    // Only the callback changes; boundaries, progress and context stay as set for programming.
    page_task.task_cb = update_task_compare_flash;
    return dfu_file_process_targets(&page_task, file, targets);
}
