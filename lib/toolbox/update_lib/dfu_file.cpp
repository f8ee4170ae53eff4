/*
 * Checks a DfuSe image and hands its contents, page by page, to a callback supplied by the caller.
 * dfu_file_validate_headers yields the target count that dfu_file_process_targets takes; the walk
 * repeats neither the header nor the CRC checks, so a caller has to run those first. The walk
 * reads target and element headers in sequence, and process_element consumes the data behind each
 * element header. They share the file position, so an element that succeeds must leave it exactly
 * at the next header.
 */
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/toolbox_hal.h>
#include <toolbox/update_lib/dfu_file.h>

#include <cstdlib>
#include <cstring>

#define TAG "DfuFile"

const DfuValidationParams qrv_dfu_params = {0x0483, 0xDF11, 0xFFFF};

namespace {

constexpr size_t kBlockBuffer = 8192;

void report(const DfuUpdateTask* task, uint8_t progress) {
    if (task->progress_cb != nullptr) task->progress_cb(progress, task->context);
}

// `image_end` is the offset of the suffix: element data must end before it.
DfuUpdateBlockResult process_element(const DfuUpdateTask* task, File* file,
                                     const ImageElementHeader* element, uint64_t image_end) {
    const uint32_t address = element->dwElementAddress;
    const uint32_t size = element->dwElementSize;
    report(task, 0);
    if ((address & (DFU_ELEMENT_ALIGNMENT - 1)) != 0) return UpdateBlockResult_Failed;
    const uint64_t data_start = storage_file_tell(file);
    if (data_start + size > image_end) {
        toka_log_print_format(
            TokaLogLevelError, TAG, "Element at 0x%08lX, size %lu runs past the end of the image",
            static_cast<unsigned long>(address), static_cast<unsigned long>(size));
        return UpdateBlockResult_Failed;
    }
    // The sum is taken in 64 bits so that an element reaching past the 32-bit address space is
    // refused instead of wrapping; the cast in the callback below then loses nothing.
    const uint64_t end_address = uint64_t{address} + size;
    if (end_address > UINT32_MAX) return UpdateBlockResult_Failed;
    // The callback is asked about the start and the exclusive end, so it must also accept the
    // first address after the element: 0x08008000 with size 0x2000 asks about 0x0800A000.
    if (task->address_cb != nullptr &&
        (!task->address_cb(address) || !task->address_cb(static_cast<uint32_t>(end_address)))) {
        // Skipping still has to step over the data, or the next header would be read from the
        // middle of it.
        if (!storage_file_seek(file, size, false)) return UpdateBlockResult_Failed;
        report(task, 100);
        toka_log_print_format(
            TokaLogLevelWarn, TAG,
            "Update task address callback failed for element at 0x%08lX, size %lu, skipping",
            static_cast<unsigned long>(address), static_cast<unsigned long>(size));
        return UpdateBlockResult_Skipped;
    }

    // The filesystem reads the whole sectors of a request straight into the
    // buffer, at buffer + (distance to the next sector boundary). Giving the
    // buffer the file offset's alignment keeps them 4-byte aligned for the
    // card's DMA, which otherwise moves one block per command through a
    // bounce buffer. Every block is a multiple of 4 bytes, so this holds for
    // the whole element.
    auto* allocation = static_cast<uint8_t*>(malloc(kBlockBuffer + 3));
    // The first element's data starts at 11 + 274 + 8 = 293, and 293 & 3 is 1, so the buffer
    // address must also be 1 modulo 4. The shift is at most 3 bytes, which the allocation allows
    // for.
    uint8_t* buffer =
        allocation +
        ((static_cast<uintptr_t>(data_start) - reinterpret_cast<uintptr_t>(allocation)) & 3);
    toka_log_print_format(TokaLogLevelDebug, TAG, "Processing update element at 0x%08lX, size %lu",
                          static_cast<unsigned long>(address), static_cast<unsigned long>(size));
    uint32_t page_size = toka_hal_flash_get_page_size();
    if (page_size > kBlockBuffer) page_size = kBlockBuffer;
    uint32_t offset = 0;
    while (offset < size) {
        // The last block may be shorter than a page. With 4096-byte pages, 10000 bytes go out as
        // 4096, 4096 and 1808, reporting 40, 81 and 100 percent.
        uint32_t want = size - offset < page_size ? size - offset : page_size;
        size_t got = storage_file_read(file, buffer, want);
        // A short block would make the next one start inside a page.
        if (got != want) break;
        int16_t page = toka_hal_flash_get_page_number(address + offset);
        if (page < 0) break;
        if (!task->task_cb(static_cast<uint16_t>(page), buffer, static_cast<uint16_t>(got))) break;
        offset += static_cast<uint32_t>(got);
        report(task, static_cast<uint8_t>(uint64_t{offset} * 100 / size));
    }
    free(allocation);
    // Each break leaves offset below size and so reports failure, while an element of size 0 never
    // enters the loop and counts as OK.
    return offset == size ? UpdateBlockResult_OK : UpdateBlockResult_Failed;
}

}  // namespace

bool dfu_file_validate_crc(File* dfuf, DfuProgressCallback progress_cb, void* context) {
    toka_check(dfuf != nullptr);
    return crc32_calc_file(dfuf, progress_cb, context) == 0xFFFFFFFFu;
}

uint8_t dfu_file_validate_headers(File* dfuf, const DfuValidationParams* reference_params) {
    toka_check(dfuf != nullptr && reference_params != nullptr);
    toka_check(storage_file_is_open(dfuf));
    if (!storage_file_seek(dfuf, 0, true)) return 0;
    const uint64_t size = storage_file_size(dfuf);
    DfuPrefix prefix;
    if (storage_file_read(dfuf, &prefix, sizeof(prefix)) != sizeof(prefix)) return 0;
    if (memcmp(prefix.szSignature, "DfuSe", 5) != 0 || prefix.bVersion != 1) return 0;
    // The length test comes first because the subtraction is unsigned and would wrap for a tiny
    // file. A 1000-byte file must state an image size of 984.
    if (size < DFU_SUFFIX_LENGTH || prefix.DFUImageSize != size - DFU_SUFFIX_LENGTH) return 0;

    DfuSuffix suffix;
    if (size > UINT32_MAX || !storage_file_seek(dfuf, static_cast<uint32_t>(size - 16), true)) {
        return 0;
    }
    if (storage_file_read(dfuf, &suffix, sizeof(suffix)) != sizeof(suffix)) return 0;
    if (suffix.bLength != DFU_SUFFIX_LENGTH || suffix.bcdDFU != DFU_BCD_DFU) return 0;
    if (suffix.idVendor != reference_params->vendor ||
        suffix.idProduct != reference_params->product ||
        suffix.bcdDevice != reference_params->device) {
        return 0;
    }
    return prefix.bTargets;
}

// Skipped elements count as success. The first failure ends the walk, but pages already passed to
// the task callback are not undone.
bool dfu_file_process_targets(const DfuUpdateTask* task, File* dfuf, uint8_t n_targets) {
    toka_check(task != nullptr && task->task_cb != nullptr && dfuf != nullptr);
    const uint64_t size = storage_file_size(dfuf);
    const uint64_t image_end = size >= DFU_SUFFIX_LENGTH ? size - DFU_SUFFIX_LENGTH : 0;
    if (!storage_file_seek(dfuf, sizeof(DfuPrefix), true)) return false;
    for (uint8_t t = 0; t < n_targets; t++) {
        TargetPrefix target;
        // The header may end exactly at image_end but not beyond it, which also stops a walk whose
        // element or target count is larger than the image can hold.
        if (storage_file_tell(dfuf) + sizeof(target) > image_end ||
            storage_file_read(dfuf, &target, sizeof(target)) != sizeof(target)) {
            return false;
        }
        for (uint32_t e = 0; e < target.dwNbElements; e++) {
            ImageElementHeader element;
            if (storage_file_tell(dfuf) + sizeof(element) > image_end ||
                storage_file_read(dfuf, &element, sizeof(element)) != sizeof(element)) {
                return false;
            }
            if (process_element(task, dfuf, &element, image_end) == UpdateBlockResult_Failed) {
                return false;
            }
        }
    }
    return true;
}
