/*
 * Reads factory blocks from flash byte by byte and decides whether they hold valid data. Each
 * query copies its block's whole layout to the stack through otp_read_block, then tests the
 * contents and header.
 */
#include <ll/mmio.h>
#include <toka/core/check.h>
#include <toka_hal/toka_hal_otp.h>

#include <cstring>

namespace {

constexpr size_t kLargestBlock = sizeof(Otp4Data);

// A block counts as erased only if all `size` bytes read 0xFF. Comparing the index also rejects a
// well-formed header that belongs to another block.
bool provisioned(TokaHalFlashOtpBlock block, size_t size) {
    uint8_t bytes[kLargestBlock];
    otp_read_block(block, bytes, size);
    bool erased = true;
    for (size_t i = 0; i < size; i++) {
        erased = erased && bytes[i] == 0xFF;
    }
    TokaHalFlashOtpHeader header;
    memcpy(&header, bytes, sizeof(header));
    return !erased && header.magic == TOKA_HAL_OTP_MAGIC &&
           header.index == static_cast<uint8_t>(block);
}

}  // namespace

void otp_read_block(TokaHalFlashOtpBlock block, void* out, size_t size) {
    // The largest layout, 128 bytes, caps reads for outside callers too.
    toka_check(out != nullptr && size <= kLargestBlock);
    const uint32_t address = toka_hal_flash_otp_get_block_address(block);
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < size; i++) {
        bytes[i] = LL_PERIPH(ll::Reg8, address + static_cast<uint32_t>(i))->read();
    }
}

bool otp_is_otp1_provisioned(void) { return provisioned(TokaHalOtpBlockOtp1, sizeof(Otp1Data)); }
bool otp_is_otp2_provisioned(void) { return provisioned(TokaHalOtpBlockOtp2, sizeof(Otp2Data)); }
bool otp_is_otp3_provisioned(void) { return provisioned(TokaHalOtpBlockOtp3, sizeof(Otp3Data)); }
bool otp_is_otp4_provisioned(void) { return provisioned(TokaHalOtpBlockOtp4, sizeof(Otp4Data)); }
