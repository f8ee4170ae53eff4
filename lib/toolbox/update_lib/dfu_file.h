// DFU files in the DfuSe layout: whole-file CRC check, header check and the
// walk over targets and image elements that drives page programming.
#pragma once

#include <storage/storage.h>

#include <cstdint>

typedef struct __attribute__((packed)) {
    char szSignature[5];  // "DfuSe"
    uint8_t bVersion;
    uint32_t DFUImageSize;  // file size without the suffix
    uint8_t bTargets;
} DfuPrefix;
static_assert(sizeof(DfuPrefix) == 11, "DfuSe prefix is 11 bytes");

typedef struct __attribute__((packed)) {
    char szSignature[6];  // "Target"
    uint8_t bAlternateSetting;
    uint8_t bTargetNamed;
    uint8_t padding[3];
    char szTargetName[255];
    uint32_t dwTargetSize;
    uint32_t dwNbElements;
} TargetPrefix;
static_assert(sizeof(TargetPrefix) == 274, "DfuSe target prefix is 274 bytes");

typedef struct __attribute__((packed)) {
    uint32_t dwElementAddress;
    uint32_t dwElementSize;
} ImageElementHeader;
static_assert(sizeof(ImageElementHeader) == 8, "DfuSe element header is 8 bytes");

typedef struct __attribute__((packed)) {
    uint16_t bcdDevice;
    uint16_t idProduct;
    uint16_t idVendor;
    uint16_t bcdDFU;
    uint8_t ucDfuSignature_U;
    uint8_t ucDfuSignature_F;
    uint8_t ucDfuSignature_D;
    uint8_t bLength;
    uint32_t dwCRC;
} DfuSuffix;
static_assert(sizeof(DfuSuffix) == 16, "DFU suffix is 16 bytes");

#define DFU_BCD_DFU 0x011A
#define DFU_SUFFIX_LENGTH 16
#define DFU_ELEMENT_ALIGNMENT 8192u

typedef struct {
    uint16_t vendor;
    uint16_t product;
    uint16_t device;
} DfuValidationParams;

// The parameters the updater accepts: vendor 0x0483, product 0xDF11, device 0xFFFF.
extern const DfuValidationParams qrv_dfu_params;

typedef enum {
    UpdateBlockResult_Unknown = 0,
    UpdateBlockResult_OK = 1,
    UpdateBlockResult_Skipped = 2,
    UpdateBlockResult_Failed = 3,
} DfuUpdateBlockResult;

// Handles the first `update_block_len` bytes of flash page `i_page`. Page
// numbers are 16 bits wide so that every page of a 4 MiB part can be named.
typedef bool (*DfuPageTaskCallback)(uint16_t i_page, const uint8_t* update_block,
                                    uint16_t update_block_len);
typedef void (*DfuProgressCallback)(uint8_t progress, void* context);
typedef bool (*DfuAddressCallback)(uint32_t address);

typedef struct {
    DfuPageTaskCallback task_cb;
    DfuProgressCallback progress_cb;
    DfuAddressCallback address_cb;  // may be null: every address is accepted
    void* context;
} DfuUpdateTask;

// CRC-32 over the whole file, suffix CRC included, is 0xFFFFFFFF.
bool dfu_file_validate_crc(File* dfuf, DfuProgressCallback progress_cb, void* context);
// Number of targets, or 0 when the file is not acceptable.
uint8_t dfu_file_validate_headers(File* dfuf, const DfuValidationParams* reference_params);
// Runs the page task on every element of the first `n_targets` targets.
bool dfu_file_process_targets(const DfuUpdateTask* task, File* dfuf, uint8_t n_targets);
