// The firmware stage: the package's DFU file checked, programmed page by
// page into internal flash, then compared with the flash.
#pragma once

#include <cstdint>

typedef struct UpdateExecutorTask UpdateExecutorTask;

bool update_task_write_dfu(UpdateExecutorTask* update_task);
// A stage-0 report of `progress` for the current stage.
void update_task_file_progress(uint8_t progress, void* context);
// Flash base <= address < end of usable flash.
bool check_address_boundaries(uint32_t address);
bool update_task_flash_program_page(uint16_t i_page, const uint8_t* update_block,
                                    uint16_t update_block_len);
bool update_task_compare_flash(uint16_t i_page, const uint8_t* update_block,
                               uint16_t update_block_len);
