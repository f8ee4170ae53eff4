// Internal flash: geometry, page erase and page programming, the start-up
// option-byte correction, and the addresses of the one-time-programmable
// blocks.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    TokaHalOtpBlockOtp1 = 1,
    TokaHalOtpBlockOtp2 = 2,
    TokaHalOtpBlockOtp3 = 3,
    TokaHalOtpBlockOtp4 = 4,
} TokaHalFlashOtpBlock;

// 0x08000000.
uint32_t toka_hal_flash_get_base(void);
// 8192.
uint32_t toka_hal_flash_get_page_size(void);
// End of the usable flash: base + (size in KiB / 16) x 16 KiB, 4 MiB above the
// base when the size register reads 0 or 0xFFFF.
uint32_t toka_hal_flash_get_free_end_address(void);
// Page of `address`, or -1 below the base or at or beyond the end of flash.
int16_t toka_hal_flash_get_page_number(uint32_t address);

// Erases one page. Pages are numbered across both banks: pages at or beyond
// the pages per bank are erased in bank 2. A page beyond the flash is fatal.
void toka_hal_flash_erase(uint16_t page);
// Erases `page` and writes `length` (1..8192) bytes of `data` at its start,
// whole 128-byte bursts first, the tail as 16-byte quad-words padded with
// 0xFF. Contract violations and hardware errors are fatal; a call that
// returns has succeeded.
void toka_hal_flash_program_page(uint16_t page, const uint8_t* data, size_t length);

// Start-up correction: clears option bit 28 and reloads the option bytes
// (which restarts the chip) when the bit is set.
void toka_hal_flash_init(void);

// Address of an OTP block; anything but 1..4 is fatal.
uint32_t toka_hal_flash_otp_get_block_address(TokaHalFlashOtpBlock block);

// The flash as the processor sees it in its memory map, for plain reads such
// as comparing programmed pages: `address` must lie inside the flash.
const uint8_t* toka_hal_flash_get_pointer(uint32_t address);
