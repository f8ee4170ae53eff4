// The embedded flash of the virtual board: the non-secure flash controller
// and the 4 MiB array behind it, plus the instruction cache block.
//
// The array is the raw 4 MiB from 0x08000000 of a flash image file (erased
// bytes 0xFF), created erased when missing and written through as the
// firmware programs it, so it persists between runs. The firmware reads it
// as memory (the array is mapped read-only at its device address in the
// register window) and writes it through the register layer:
//
//  - keys unlock the controller (NSKEYR) and the option bytes (OPTKEYR);
//  - page erase: PER, page number (PNB, 8 bits) and bank (BKER), then STRT;
//    BSY for the page erase time;
//  - programming: PG, then four words of one quad-word (BSY for the
//    quad-word time once the fourth is written), or with BWR 32 words of one
//    128-byte burst (BSY for the burst time); WDW is set while a quad-word or
//    burst is incomplete. A quad-word that is not erased is not written and
//    sets PROGERR; writes without PG, while busy, outside the started unit
//    or while locked set PGSERR.
//  - option bytes: OPTR is written while unlocked, stored by OPTSTRT and
//    reloaded by OBL_LAUNCH, which restarts the chip.
//
// EOP is set at the end of an operation when EOPIE is enabled. The board's
// instruction cache completes an invalidation (CACHEINV) at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::flash {

// Typical figures of the STM32U5 datasheet (flash memory characteristics):
// page (8 KiB) erase 1.5 ms, 128-bit (quad-word) programming 118 us, burst
// of 8 quad-words 338 us. Option-byte programming is given the page erase
// time.
struct FlashTiming {
    uint64_t page_erase_ns;
    uint64_t quad_word_ns;
    uint64_t burst_ns;
    uint64_t option_program_ns;
};
inline constexpr FlashTiming kFlashTiming = {1'500'000, 118'000, 338'000, 1'500'000};

inline constexpr uint32_t kFlashBase = 0x08000000u;
inline constexpr uint32_t kFlashSize = 4u * 1024u * 1024u;
inline constexpr uint32_t kFlashPageSize = 8192u;
inline constexpr uint32_t kFlashPagesPerBank = 256u;

struct FlashConfig {
    std::string image_path;       // empty: an erased array that is not kept
    uint32_t optr = 0x0FEFF8AAu;  // stored option bytes (bit 28 clear)
};

struct FlashOperation {
    enum Kind { PageErase, QuadWord, Burst, OptionProgram } kind;
    uint32_t address;  // first byte written or erased (0 for option bytes)
    uint64_t start_cycle;
    uint64_t end_cycle;
    bool failed;  // not carried out (PROGERR)
};

// An erase or a programming unit as it lands in the array, reported to the
// write listener before and after.
struct FlashWrite {
    FlashOperation::Kind kind;  // PageErase, QuadWord or Burst
    uint32_t address;           // first byte
    const uint8_t* data;        // the unit's bytes (null for an erase)
    uint32_t bytes;             // 8192, 16 or 128
};
using FlashWriteListener = std::function<void(const FlashWrite& write, bool after)>;

class FlashController {
  public:
    explicit FlashController(FlashConfig config = {});
    ~FlashController();
    FlashController(const FlashController&) = delete;
    FlashController& operator=(const FlashController&) = delete;

    // The array, as host memory (index 0 is 0x08000000).
    uint8_t* data() { return array_; }
    const uint8_t* data() const { return array_; }
    // Writes the array to the image file now.
    void flush();

    // Option bytes as stored (what the next reset loads).
    uint32_t stored_optr() const { return optr_stored_; }
    void set_stored_optr(uint32_t value) { optr_stored_ = value; }

    // Every erase and program operation the firmware started, in order.
    const std::vector<FlashOperation>& operations() const { return operations_; }
    void clear_operations() { operations_.clear(); }
    uint64_t icache_invalidations() const { return icache_invalidations_; }

    // Called around every erase and programming unit the firmware completes.
    void set_write_listener(FlashWriteListener listener) { write_listener_ = std::move(listener); }

    // Quad-words whose programming was cut: their ECC does not match. A
    // firmware read of one, through the register layer or through a plain
    // pointer (the host pages holding corrupt quad-words are guarded by the
    // CPU's read traps), sets ECCD in ECCR with the quad-word's index in its
    // bank (ADDR_ECC) and its bank (BK_ECC), and raises the NMI, which stays
    // up until the firmware clears ECCD (a later error while ECCD is set
    // keeps the first address). An erase of the page clears them. Offsets
    // from 0x08000000, 16-aligned. With an image file they are kept beside
    // it in IMAGE.ecc (one hex offset per line) and loaded with it.
    void mark_ecc_corrupt(uint32_t offset);
    const std::vector<uint32_t>& ecc_corrupt() const { return ecc_corrupt_; }
    // The firmware read [offset, offset + bytes) of the array; raises the
    // error when that covers a corrupt quad-word. True when it did.
    bool check_read(uint32_t offset, uint32_t bytes);
    // ECCR as the firmware reads it.
    uint32_t eccr() const { return eccr_; }

    // Register-window callbacks (public for the C-style table).
    static uint32_t reg_read(void* ctx, uint32_t offset, uint32_t bytes);
    static void reg_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
    static uint32_t mem_read(void* ctx, uint32_t offset, uint32_t bytes);
    static void mem_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
    static uint32_t icache_read(void* ctx, uint32_t offset, uint32_t bytes);
    static void icache_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    void power_on();
    void write_cr(uint32_t value);
    void write_word(uint32_t offset, uint32_t value);
    void start(FlashOperation::Kind kind, uint32_t address, uint64_t ns);
    static void finish(void* ctx);
    static void read_trap(void* ctx, uint32_t address, uint32_t bytes);

    FlashConfig config_;
    int fd_ = -1;
    uint8_t* array_ = nullptr;   // read-write host mapping
    uint8_t* mapped_ = nullptr;  // read-only mapping at the device address

    // Controller state.
    uint32_t sr_ = 0;
    uint32_t cr_ = 0;
    uint32_t acr_ = 0;
    uint32_t optr_ = 0;
    uint32_t optr_stored_ = 0;
    int key_step_ = 0;
    int optkey_step_ = 0;
    bool key_fault_ = false;  // a wrong key locks until the next reset
    // The unit being filled: start address, words written (mask of words).
    uint32_t unit_start_ = 0;
    uint32_t unit_words_ = 0;  // words expected: 4 or 32
    uint64_t unit_mask_ = 0;
    uint8_t unit_data_[128] = {};
    bool busy_ = false;
    FlashOperation pending_{};

    uint32_t icache_cr_ = 0;
    uint32_t icache_sr_ = 0;
    uint64_t icache_invalidations_ = 0;

    std::vector<FlashOperation> operations_;
    FlashWriteListener write_listener_;
    std::vector<uint32_t> ecc_corrupt_;  // sorted
    uint32_t eccr_ = 0;
};

// The corrupt quad-word list of a flash image (IMAGE.ecc), for tools.
std::vector<uint32_t> load_ecc_list(const std::string& image_path);
bool save_ecc_list(const std::string& image_path, const std::vector<uint32_t>& offsets);

}  // namespace sim::flash
