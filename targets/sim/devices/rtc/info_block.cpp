/*
 * Serves the board's factory-data window from a byte array that holds just what the firmware
 * reads. The constructor fills the array and then maps it, the setters patch it in place at
 * offsets from the window's base, and read copies straight out of it, so a later change shows at
 * the next read.
 */
#include <ll/flash.h>
#include <sim/cpu.h>
#include <sim/rtc/info_block.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim::rtc {
namespace {

constexpr uint32_t kOtpBlockSize = 0x80;
constexpr uint32_t kUidOffset = ll::UID_BASE - ll::FLASH_INFO_BASE;
constexpr uint32_t kSizeOffset = ll::FLASHSIZE_BASE - ll::FLASH_INFO_BASE;

}  // namespace

InfoBlock::InfoBlock() {
    std::memset(bytes_, 0xFF, sizeof(bytes_));
    const uint8_t uid[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    set_unique_id(uid);
    set_flash_size_kib(4096);
    // Mapped last, once the defaults are in place; the mapping holds this object's address, so the
    // destructor has to unmap it.
    sim_mmio_map(ll::FLASH_INFO_BASE, ll::FLASH_INFO_SIZE, read, write, this);
}

InfoBlock::~InfoBlock() { sim_mmio_unmap(ll::FLASH_INFO_BASE); }

void InfoBlock::set_otp_block(unsigned block, const std::vector<uint8_t>& data) {
    if (block < 1 || block > 4 || data.size() > kOtpBlockSize) {
        std::fprintf(stderr, "sim info: bad OTP block %u (%zu bytes)\n", block, data.size());
        std::abort();
    }
    // Block 2, for example, starts at byte 0x80.
    std::memcpy(bytes_ + (block - 1) * kOtpBlockSize, data.data(), data.size());
}

void InfoBlock::erase_otp() { std::memset(bytes_, 0xFF, ll::FLASH_OTP_SIZE); }

void InfoBlock::set_unique_id(const uint8_t (&bytes)[12]) {
    std::memcpy(bytes_ + kUidOffset, bytes, sizeof(bytes));
}

void InfoBlock::set_flash_size_kib(uint16_t kib) {
    std::memcpy(bytes_ + kSizeOffset, &kib, sizeof(kib));
}

uint32_t InfoBlock::read(void* ctx, uint32_t offset, uint32_t bytes) {
    // Preset to zero so that a narrow read leaves the upper bytes clear.
    uint32_t value = 0;
    std::memcpy(&value, static_cast<InfoBlock*>(ctx)->bytes_ + offset, bytes);
    return value;
}

void InfoBlock::write(void*, uint32_t, uint32_t, uint32_t) {
    // Factory data: writes have no effect.
}

}  // namespace sim::rtc
