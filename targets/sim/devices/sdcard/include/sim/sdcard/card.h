// The memory card behind the SDMMC host of the virtual board: an SD card
// (standard capacity or high capacity) or an eMMC device, answering bus
// commands from a card image file on the host.
//
// This class is the card alone: commands in, responses out, data blocks in
// and out, with the card's state machine and registers (CID, CSD, SCR, SD
// status, OCR, EXT_CSD). It knows nothing of the controller's registers; the
// controller model frames commands and times the bus. Time is passed in as
// nanoseconds of virtual time so that busy periods (power-up, programming)
// end when they should.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::sdcard {

inline constexpr uint32_t kBlockSize = 512;

enum class CardKind : uint8_t {
    Sdsc,  // standard capacity SD: byte addresses, CSD version 1
    Sdhc,  // high capacity SD: block addresses, CSD version 2
    Emmc,  // eMMC: CMD1, EXT_CSD, SWITCH
};

// Card state as reported in CURRENT_STATE of the card status.
enum class CardState : uint8_t {
    Idle = 0,
    Ready = 1,
    Ident = 2,
    Stby = 3,
    Tran = 4,
    Data = 5,
    Rcv = 6,
    Prg = 7,
    Dis = 8,
    Inactive = 15,
};

// Card status bits (R1).
namespace status {
inline constexpr uint32_t kOutOfRange = 1u << 31;
inline constexpr uint32_t kAddressError = 1u << 30;
inline constexpr uint32_t kBlockLenError = 1u << 29;
inline constexpr uint32_t kComCrcError = 1u << 23;
inline constexpr uint32_t kIllegalCommand = 1u << 22;
inline constexpr uint32_t kCardIsLocked = 1u << 25;
inline constexpr uint32_t kReadyForData = 1u << 8;
inline constexpr uint32_t kSwitchError = 1u << 7;  // eMMC
inline constexpr uint32_t kAppCmd = 1u << 5;
}  // namespace status

struct CardIdentity {
    uint8_t manufacturer_id = 0x1D;
    char oem_id[3] = "TK";
    char product_name[7] = "T36SD";  // 5 characters on SD, 6 on eMMC
    uint8_t revision = 0x21;         // major in the high nibble
    uint32_t serial = 0x12345678;
    uint8_t month = 7;
    uint16_t year = 2023;
};

// How long the card takes for the things that are not bus bits. The
// controller model adds the bus time at its configured clock and width.
struct CardTiming {
    uint64_t command_latency_ns = 2'000;   // from command end to response start, every command
    uint64_t power_up_ns = 4'000'000;      // ACMD41/CMD1 report busy this long after the first one
    uint64_t read_access_ns = 60'000;      // before the first block of a read
    uint64_t read_gap_ns = 200;            // between blocks of a multi-block read
    uint64_t write_block_busy_ns = 4'000;  // programming after each written block
    uint64_t write_finish_ns = 150'000;    // programming after the last block of a write
    uint64_t switch_busy_ns = 50'000;      // eMMC SWITCH and select/deselect busy
};

struct CardConfig {
    CardKind kind = CardKind::Sdhc;
    std::string image_path;  // created sparse when missing; extended when too short
    // Keeps every written block in this process's memory instead of the file
    // (the file is only read): a fork then holds the card as it was at that
    // instant, and save_image() writes it out. Used by the power-cut sweep.
    bool private_image = false;
    uint64_t capacity_blocks = 0;  // 0: the image file's size
    bool sd_v1 = false;            // SDSC only: a v1.x card that leaves CMD8 unanswered
    bool scr_4bit = true;          // SCR offers the 4-bit bus
    uint8_t uhs_speed_grade = 0;   // SD status fields
    uint8_t uhs_au_size = 0;
    uint8_t speed_class = 4;
    bool locked = false;                 // CARD_IS_LOCKED in every status
    bool emmc_high_capacity = true;      // sector addressing, capacity from SEC_COUNT
    uint8_t emmc_device_type = 0x07;     // EXT_CSD DEVICE_TYPE: 26 MHz, 52 MHz, DDR 52 MHz
    uint8_t emmc_power_class_26 = 0x11;  // EXT_CSD 201, 200, 238 (4-bit in the low nibble)
    uint8_t emmc_power_class_52 = 0x22;
    uint8_t emmc_power_class_ddr52 = 0x33;
    uint32_t rca = 0xB368;  // relative address an SD card publishes
    CardIdentity id;
    CardTiming timing;
};

// One block the host writes, reported to the write listener before and
// after it lands in the image (a block is written whole or not at all).
struct BlockWrite {
    uint64_t block;       // card block number
    uint32_t index;       // position within its write command (0 for the first)
    bool multi;           // inside a CMD25 (multi-block) write
    const uint8_t* data;  // the 512 bytes
};
using WriteListener = std::function<void(const BlockWrite& write, bool after)>;

// A response as the card drives it on the command line.
struct Response {
    enum class Kind : uint8_t { None, Short, Long };
    Kind kind = Kind::None;
    bool busy = false;                // R1b: the card holds DAT0 low afterwards
    bool crc_valid = true;            // R3 carries no CRC; a fault may corrupt others
    uint8_t index = 0;                // command index echoed in short responses (0x3F for R2/R3)
    std::array<uint32_t, 4> words{};  // Short: words[0]; Long: bits 127..0, words[0] first
};

// The data phase a command has started.
enum class DataPhase : uint8_t { None, CardToHost, HostToCard };

// Result of moving one block (or register payload) over the data lines.
enum class DataResult : uint8_t {
    Ok,
    Timeout,   // the card sent no start bit (or the write's CRC status never came)
    CrcError,  // the block arrived with a bad CRC, or the card rejected the written block's CRC
    Absent,    // the card is gone
};

// Faults injected into the next data blocks. A fault fires once on the
// data block after `after_blocks` good ones (counted from arming, register
// payloads included).
enum class FaultKind : uint8_t { DataTimeout, DataCrc, Removal };

struct CardCounters {
    uint64_t commands = 0;  // every command the card saw while present
    uint64_t blocks_read = 0;
    uint64_t blocks_written = 0;
    uint64_t read_commands = 0;   // CMD17 + CMD18
    uint64_t write_commands = 0;  // CMD24 + CMD25
    std::array<uint64_t, 64> by_index{};
};

class Card {
  public:
    explicit Card(CardConfig config);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Handles a command. `app` is true for the command after an accepted
    // CMD55. Unanswered commands give Kind::None.
    Response command(uint8_t index, uint32_t argument, uint64_t now_ns);
    // True while the last command has an application-specific successor.
    bool app_pending() const { return app_next_; }

    // The data phase started by the last command, and its payload size:
    // the block size for block transfers, the register's size otherwise.
    DataPhase data_phase() const { return phase_; }
    uint32_t data_unit() const;
    // Delay from command end to the first data block, and between blocks.
    uint64_t data_access_ns() const;
    uint64_t data_gap_ns() const;

    // Moves one unit of data. A read fills `out` with `data_unit()` bytes.
    DataResult read_unit(uint8_t* out, uint64_t now_ns);
    DataResult write_unit(const uint8_t* in, uint64_t now_ns);
    // Busy time the card holds DAT0 after a written block (write_unit Ok).
    uint64_t write_busy_ns() const { return config_.timing.write_block_busy_ns; }

    // Bus width and DDR the card itself is set to; the controller must agree.
    uint8_t bus_width() const { return bus_width_; }
    bool ddr() const { return ddr_; }

    // Board power-on: back to the idle state (the image keeps its data).
    void power_on_reset() {
        if (present_) power_cycle();
    }

    // Presence and faults.
    bool present() const { return present_; }
    void set_present(bool present);
    void arm_fault(FaultKind kind, uint64_t after_blocks = 0);
    void clear_faults();
    // The next `count` commands are answered with a bad CRC.
    void corrupt_responses(uint32_t count) { corrupt_responses_ = count; }

    CardState state(uint64_t now_ns);
    // A SEND_STATUS with `argument` given now and repeated: the nanosecond
    // before which every repeat is answered exactly as the last command was
    // and does nothing but count (the end of the programming busy;
    // UINT64_MAX when the state holds), or 0 when a repeat may differ (the
    // last command was not such a status, an error or a corrupted response
    // is due, the card is not addressed by it).
    uint64_t status_repeats_until_ns(uint32_t argument) const;
    // Counts `count` such repeats (as command() would have).
    void count_repeated_status(uint64_t count);
    // End of the programming busy the card is in (0 when it is not busy).
    uint64_t busy_until_ns() const { return state_ == CardState::Prg ? busy_until_ns_ : 0; }
    uint64_t capacity_blocks() const { return capacity_blocks_; }
    const CardConfig& config() const { return config_; }
    const CardCounters& counters() const { return counters_; }
    void reset_counters() { counters_ = {}; }
    const std::array<uint8_t, 512>& ext_csd() const { return ext_csd_; }
    const std::array<uint8_t, 16>& cid() const { return cid_; }
    const std::array<uint8_t, 16>& csd() const { return csd_; }

    // Direct access to the image, for tests and tools (not timed, not counted).
    void peek(uint64_t block, uint8_t* out, uint32_t count) const;
    // Asks the host to bring blocks that a read will take next into its
    // cache: a block's copy otherwise waits for memory, and the card image
    // is far larger than the cache. No effect on what the card does.
    void prefetch(uint64_t block, uint32_t count) const;
    void poke(uint64_t block, const uint8_t* in, uint32_t count);

    // Called around every block the host writes (not for poke).
    void set_write_listener(WriteListener listener) { write_listener_ = std::move(listener); }
    // With `private_image`: writes the card as this process holds it to
    // `path` (the image file's blocks, then every block written since),
    // through a temporary file renamed into place. False on an I/O error.
    bool save_image(const std::string& path) const;

  private:
    void build_registers();
    void power_cycle();
    uint32_t card_status(uint64_t now_ns, uint32_t extra = 0);
    Response r1(uint8_t index, uint64_t now_ns, uint32_t extra = 0, bool busy = false);
    Response illegal();
    Response sd_command(uint8_t index, uint32_t argument, uint64_t now_ns);
    Response app_command(uint8_t index, uint32_t argument, uint64_t now_ns);
    Response mmc_command(uint8_t index, uint32_t argument, uint64_t now_ns);
    Response common_command(uint8_t index, uint32_t argument, uint64_t now_ns, bool* handled);
    Response start_read(uint8_t index, uint32_t argument, bool multi, uint64_t now_ns);
    Response start_write(uint8_t index, uint32_t argument, bool multi, uint64_t now_ns);
    Response stop(uint8_t index, uint64_t now_ns);
    Response mmc_switch(uint32_t argument, uint64_t now_ns);
    bool block_address(uint32_t argument, uint64_t* block) const;
    DataResult take_fault();
    bool high_capacity() const;

    CardConfig config_;
    int fd_ = -1;
    uint8_t* map_ = nullptr;  // the image (private_image: copy-on-write)
    size_t map_bytes_ = 0;
    std::vector<uint8_t> written_;  // private_image: 1 per block written
    WriteListener write_listener_;
    uint32_t command_index_ = 0;  // blocks written by the current command
    uint64_t capacity_blocks_ = 0;
    bool present_ = true;

    CardState state_ = CardState::Idle;
    uint64_t busy_until_ns_ = 0;  // Prg ends here
    CardState after_busy_ = CardState::Tran;
    uint64_t power_up_start_ns_ = 0;  // first ACMD41/CMD1
    bool power_up_started_ = false;
    bool app_next_ = false;
    bool if_cond_seen_ = false;
    uint32_t sticky_errors_ = 0;  // reported (and cleared) with the next status
    bool switch_error_pending_ = false;
    uint32_t rca_ = 0;
    uint32_t block_len_ = kBlockSize;
    uint8_t bus_width_ = 1;
    bool ddr_ = false;

    DataPhase phase_ = DataPhase::None;
    enum class Payload : uint8_t { Blocks, SdStatus, Scr, ExtCsd } payload_ = Payload::Blocks;
    bool multi_ = false;
    uint64_t next_block_ = 0;

    bool fault_armed_ = false;
    FaultKind fault_kind_ = FaultKind::DataTimeout;
    uint64_t fault_countdown_ = 0;
    uint32_t corrupt_responses_ = 0;

    std::array<uint8_t, 16> cid_{};
    std::array<uint8_t, 16> csd_{};
    std::array<uint8_t, 8> scr_{};
    std::array<uint8_t, 64> sd_status_{};
    std::array<uint8_t, 512> ext_csd_{};
    uint32_t ocr_ = 0;

    CardCounters counters_;
};

// Bit-field helpers over big-endian register images (bit 0 is the last
// byte's lowest bit), as the card registers are laid out on the bus.
void set_field(uint8_t* reg, size_t bytes, unsigned hi, unsigned lo, uint64_t value);
uint64_t get_field(const uint8_t* reg, size_t bytes, unsigned hi, unsigned lo);
uint8_t crc7(const uint8_t* data, size_t length);

}  // namespace sim::sdcard
