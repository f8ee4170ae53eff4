// Factory data of the virtual board, flash-mapped at 0x0BFA0000: the four
// one-time-programmable blocks (128 bytes each at 0x0BFA0000), the 96-bit
// unique ID (three words at 0x0BFA0700) and the flash size in KiB (16 bits
// at 0x0BFA07A0). Read-only for the firmware; a scenario sets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::rtc {

class InfoBlock {
  public:
    InfoBlock();  // OTP erased, unique ID 0x00..0x0B, 4096 KiB of flash
    ~InfoBlock();
    InfoBlock(const InfoBlock&) = delete;
    InfoBlock& operator=(const InfoBlock&) = delete;

    // Block 1..4; bytes beyond `data` stay as they were.
    void set_otp_block(unsigned block, const std::vector<uint8_t>& data);
    void erase_otp();
    // The 12 bytes in address order (byte 0 at 0x0BFA0700).
    void set_unique_id(const uint8_t (&bytes)[12]);
    void set_flash_size_kib(uint16_t kib);

    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    uint8_t bytes_[0x800];
};

}  // namespace sim::rtc
