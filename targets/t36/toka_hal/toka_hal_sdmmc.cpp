/*
 * Identifies an eMMC device or SD card on SDMMC1 and moves 512-byte blocks with the controller's
 * internal DMA. toka_hal_sdmmc_init chooses how completion is signalled, then
 * toka_hal_sdmmc_init_card tries MMC, falls back to SD, and fills `sd_mmc`. Reads and writes share
 * sdmmc_transfer, which starts a DMA command, waits for sdmmc_irq_handler to raise an event, and
 * polls the card until it is ready again. Registers sent over the data lines are read from the
 * FIFO by polling instead. A transfer that fails marks the card as gone, and it must then be
 * identified again. The state lives in file-level variables without a lock, so calls must not
 * overlap.
 */
#include <ll/poll.h>
#include <ll/rcc.h>
#include <ll/sdmmc.h>
#include <toka/core/check.h>
#include <toka/core/event_flag.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_sdmmc.h>

#include <cstring>

#if __has_include(<toka_hal/toka_hal_gpio.h>)
#include <toka_hal/toka_hal_gpio.h>
#define TOKA_HAL_SDMMC_HAVE_GPIO 1
#endif
#if __has_include(<toka_hal/toka_hal_clock.h>)
#include <toka_hal/toka_hal_clock.h>
#define TOKA_HAL_SDMMC_HAVE_CLOCK 1
#endif

#define TAG "TokaHalSDMMC"

namespace {

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kIdentifyTimeoutMs = 5000;
constexpr uint32_t kOpConditionRounds = 65535;
constexpr uint32_t kStatusPolls = 65535;
// Counted in card clock periods, so the real time depends on the bus speed. At the 400 kHz
// identification clock it is 12.5 s, which means the 5 s deadline in read_fifo ends a silent read
// first.
constexpr uint32_t kDataTimeoutClocks = 5000000;
constexpr uint32_t kSdOpConditionArgument = 0xC1100000;  // busy, HCS, 1.8 V request, 3.2-3.3 V
constexpr uint32_t kMmcOpConditionArgument = 0xC0FF8000;
constexpr uint32_t kCardLocked = 1u << 25;

// Transfer kinds in SdMmcDmaContext::state.
constexpr uint32_t kStateDma = 1u << 0;
constexpr uint32_t kStateMulti = 1u << 1;
constexpr uint32_t kStateSingle = 1u << 2;
constexpr uint32_t kStateMultiAlt = 1u << 3;
// Completion events.
constexpr uint32_t kEventComplete = 1u << 0;
constexpr uint32_t kEventError = 1u << 1;
constexpr uint32_t kEventMask = kEventComplete | kEventError;

// Everything that may have to be masked when a transfer ends. sdmmc_blocks_dma enables just a few
// of these, but masking the full set leaves nothing behind.
constexpr uint32_t kDataIrqs = SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_TXUNDERR |
                               SDMMC_STA_RXOVERR | SDMMC_STA_DATAEND | SDMMC_STA_DHOLD |
                               SDMMC_STA_DBCKEND | SDMMC_STA_DABORT | SDMMC_STA_IDMATE |
                               SDMMC_STA_TXFIFOHE | SDMMC_STA_RXFIFOHF;
constexpr uint32_t kDataErrorFlags =
    SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_TXUNDERR | SDMMC_STA_RXOVERR;

// EXT_CSD switch arguments (write byte access).
constexpr uint32_t kSwitchBusWidth4 = 0x03B70100;
constexpr uint32_t kSwitchBusWidth4Ddr = 0x03B70500;
constexpr uint32_t kSwitchHsTimingOn = 0x03B90100;
constexpr uint32_t kSwitchHsTimingOff = 0x03B90000;
constexpr uint32_t kSwitchPowerClass = 0x03BB0000;

// Decoded CSD register.
struct CardCSDInfo {
    uint8_t csd_struct;
    uint8_t sys_spec_version;
    uint8_t taac;
    uint8_t nsac;
    uint8_t max_bus_clk_frec;
    uint16_t card_comd_classes;
    uint8_t rd_block_len;
    uint8_t part_block_read;
    uint8_t wr_block_misalign;
    uint8_t rd_block_misalign;
    uint8_t dsr_impl;
    uint32_t device_size;
    uint8_t max_rd_current_vdd_min;
    uint8_t max_rd_current_vdd_max;
    uint8_t max_wr_current_vdd_min;
    uint8_t max_wr_current_vdd_max;
    uint8_t device_size_mul;
    uint8_t erase_gr_size;
    uint8_t erase_gr_mul;
    uint8_t wr_protect_grsize;
    uint8_t wr_protect_grenable;
    uint8_t man_deflt_ecc;
    uint8_t wr_speed_fact;
    uint8_t max_wr_block_len;
    uint8_t write_block_pa_partial;
    uint8_t content_protect_appli;
    uint8_t file_format_group;
    uint8_t copy_flag;
    uint8_t perm_wr_protect;
    uint8_t temp_wr_protect;
    uint8_t file_format;
    uint8_t ecc;
    uint8_t csd_crc;
};

// Decoded SD status.
struct CardStatus {
    uint8_t data_bus_width;
    uint8_t secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    uint8_t speed_class;
    uint8_t performance_move;
    uint8_t allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout;
    uint8_t erase_offset;
    uint8_t uhs_speed_grade;
    uint8_t uhs_allocation_unit_size;
    uint8_t video_speed_class;
};

// The eMMC EXT_CSD register, byte for byte.
struct CardExtendedCSDRegister {
    uint8_t reserved0[160];
    uint8_t partitioning_support;  // 160
    uint8_t reserved1[22];
    uint8_t bus_width;  // 183
    uint8_t reserved2;
    uint8_t hs_timing;  // 185
    uint8_t reserved3;
    uint8_t power_class;  // 187
    uint8_t reserved4[4];
    uint8_t ext_csd_rev;  // 192
    uint8_t reserved5;
    uint8_t csd_structure;  // 194
    uint8_t reserved6;
    uint8_t device_type;      // 196
    uint8_t driver_strength;  // 197
    uint8_t out_of_interrupt_time;
    uint8_t partition_switch_time;
    uint8_t pwr_cl_52_195;  // 200
    uint8_t pwr_cl_26_195;  // 201
    uint8_t pwr_cl_52_360;  // 202
    uint8_t pwr_cl_26_360;  // 203
    uint8_t reserved7[8];
    uint8_t sec_count[4];  // 212..215, little endian
    uint8_t reserved8[22];
    uint8_t pwr_cl_ddr_52_195;  // 238
    uint8_t pwr_cl_ddr_52_360;  // 239
    uint8_t reserved9[264];
    uint8_t s_cmd_set;  // 504
    uint8_t reserved10[7];
};
static_assert(sizeof(CardExtendedCSDRegister) == 512);
static_assert(offsetof(CardExtendedCSDRegister, bus_width) == 183);
static_assert(offsetof(CardExtendedCSDRegister, power_class) == 187);
static_assert(offsetof(CardExtendedCSDRegister, device_type) == 196);
static_assert(offsetof(CardExtendedCSDRegister, pwr_cl_52_195) == 200);
static_assert(offsetof(CardExtendedCSDRegister, sec_count) == 212);
static_assert(offsetof(CardExtendedCSDRegister, pwr_cl_ddr_52_195) == 238);
static_assert(offsetof(CardExtendedCSDRegister, s_cmd_set) == 504);

// What is known about the current card. `status` is filled for SD cards and `ext_csd_reg` for MMC
// devices. `card_alive` gates block transfers and the card information: it is set after a complete
// identification and cleared by a failed transfer.
struct SdMmc {
    CardCSDInfo csd;
    CardStatus status;
    TokaHalSdInfo info;
    uint32_t card_rca;
    bool card_alive;
    alignas(4) CardExtendedCSDRegister ext_csd_reg;
};

// Shared between the transferring code and the interrupt handler, hence the volatile members. A
// non-null `event` means completion goes through the kernel's event flag; with null, `event_flags`
// is polled, which works before the kernel runs.
struct SdMmcDmaContext {
    uint8_t* rx_buffer;
    uint32_t rx_size;
    const uint8_t* tx_buffer;
    uint32_t tx_size;
    volatile uint32_t state;
    volatile uint32_t hal_error;
    TokaEventFlag* event;
    volatile uint32_t event_flags;
};

SdMmc sd_mmc;
SdMmcDmaContext sd_mmc_dma;
// Kernel clock of the controller in Hz, taken anew at each identification; the clock dividers are
// derived from it.
uint32_t sdmmc_clk;
// The response words as received, most significant word first: element 0 holds bits 127..96 of the
// register.
uint32_t card_cid[4];
uint32_t card_csd[4];

// ---- Time limits on the cycle counter --------------------------------------------

// A deadline in microseconds; elapsed time is summed in 64 bits, so long
// limits and counter wrap-around are both fine.
class Deadline {
  public:
    explicit Deadline(uint64_t microseconds)
        : limit_(microseconds * toka_hal_cpu_get_cycles_per_us()),
          last_(toka_hal_cpu_get_cycle_count()) {}
    bool expired() {
        const uint32_t now = toka_hal_cpu_get_cycle_count();
        // Unsigned subtraction gives the right difference across one counter wrap. expired() must
        // therefore be called more often than the 32-bit counter wraps, about every 26.8 s at 160
        // cycles per microsecond.
        elapsed_ += now - last_;
        last_ = now;
        return elapsed_ >= limit_;
    }

  private:
    uint64_t limit_;
    uint32_t last_;
    uint64_t elapsed_ = 0;
};

// ---- Helpers -------------------------------------------------------------------------

SdmmcRegs* regs() { return SDMMC1; }

unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }
unsigned int ui(TokaHalSdError e) { return static_cast<unsigned int>(e); }

// Tells how the card is addressed: these types take a block number in read and write commands,
// while the others take a byte offset.
bool high_capacity() {
    return sd_mmc.info.type == TokaHalSdTypeHCXC ||
           sd_mmc.info.type == TokaHalSdTypeMMCHighCapacity;
}

uint32_t clock_frequency() {
#if defined(TOKA_HAL_SDMMC_HAVE_CLOCK)
    return toka_hal_clock_get_freq(TokaHalClockHwSdMmc12);
#else
    // TODO: the clock layer's toka_hal_clock_get_freq(TokaHalClockHwSdMmc12)
    // replaces this once it exists; PLL1 P is 160 MHz on this board.
    return 160000000u;
#endif
}

void configure_pins() {
#if defined(TOKA_HAL_SDMMC_HAVE_GPIO)
    const GpioPin* pins[] = {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2,
                             &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd};
    for (const GpioPin* pin : pins) {
        toka_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                              GpioAltFn12SDMMC1);
    }
#else
    // TODO: the six bus pins are configured as alternate function 12 once
    // the GPIO layer exists; the virtual board's card does not depend on them.
#endif
    // The controller's registers respond only with its bus clock on, so this has to come before
    // any SDMMC1 access.
    RCC->CCIPR2.set(ll::RCC_CCIPR2_SDMMCSEL);
    RCC->AHB2ENR2.set(ll::RCC_AHB2ENR2_SDMMC1EN);
}

void clear_static_flags() { regs()->ICR.write(SDMMC_STATIC_FLAGS); }

void mask_data_irqs() { regs()->MASK.clear(kDataIrqs); }

// Called from the interrupt handler. Events accumulate, so an error raised just before a
// completion is still there when the waiter looks.
void raise_events(uint32_t events) {
    if (sd_mmc_dma.event != nullptr) {
        toka_event_flag_set(sd_mmc_dma.event, events);
    } else {
        sd_mmc_dma.event_flags = sd_mmc_dma.event_flags | events;
    }
}

// Must run before a new command starts. An event left over from an earlier transfer would
// otherwise end the next wait at once, with the data not yet moved.
void clear_events() {
    if (sd_mmc_dma.event != nullptr) {
        toka_event_flag_clear(sd_mmc_dma.event, kEventMask);
    } else {
        sd_mmc_dma.event_flags = 0;
    }
}

// The events that arrived within `timeout_ms`, cleared; 0 on time-out.
uint32_t wait_events(size_t timeout_ms) {
    if (sd_mmc_dma.event != nullptr) {
        const uint32_t flags = toka_event_flag_wait(sd_mmc_dma.event, kEventMask, TokaFlagWaitAny,
                                                    static_cast<uint32_t>(timeout_ms));
        // The kernel reports a time-out as a value with the error bit set; it becomes 0 here, so
        // both ways of waiting look alike to the caller.
        if (flags & TokaFlagError) return 0;
        return flags & kEventMask;
    }
    ll::PollDeadline deadline = ll::poll_deadline_cycles(
        uint64_t{timeout_ms} * 1000 * toka_hal_cpu_get_cycles_per_us(), true);
    uint32_t seen = 0;
    if (!ll::poll_memory(
            sd_mmc_dma.event_flags, [](uint32_t f) { return (f & kEventMask) != 0; }, deadline,
            &seen)) {
        return 0;
    }
    const uint32_t flags = seen & kEventMask;
    sd_mmc_dma.event_flags = sd_mmc_dma.event_flags & ~flags;
    return flags;
}

}  // namespace

TokaHalSdError toka_hal_sdmmc_translate_error(uint32_t error) {
    if (error == 0) return TokaHalSdErrorNone;
    // Subtracting one and masking removes the lowest set bit, so a non-zero rest means several
    // errors at once: 0x30 & 0x2F is 0x20. This happens when the interrupt handler adds a failed
    // stop command to a data error.
    if ((error & (error - 1)) != 0) return TokaHalSdErrorOther;  // more than one bit
    if (error == SDMMC_ERROR_DATA_CRC_FAIL) return TokaHalSdErrorDataCrcFail;
    if (error == SDMMC_ERROR_DATA_TIMEOUT) return TokaHalSdErrorDataTimeout;
    // 0x10 → 3, 0x20 → 4, ... 0x80000000 → 30.
    for (uint32_t bit = 4; bit < 32; ++bit) {
        if (error == (1u << bit)) return static_cast<TokaHalSdError>(bit - 1);
    }
    return TokaHalSdErrorOther;  // command CRC (0x1) and response time-out (0x4)
}

namespace {

TokaHalSdError translate(uint32_t error) { return toka_hal_sdmmc_translate_error(error); }

// ---- Register decoding ---------------------------------------------------------------

void sdmmc_parse_csd() {
    const uint32_t* w = card_csd;
    CardCSDInfo& c = sd_mmc.csd;
    c.csd_struct = static_cast<uint8_t>(w[0] >> 30);
    c.sys_spec_version = static_cast<uint8_t>((w[0] >> 26) & 0xF);
    c.taac = static_cast<uint8_t>(w[0] >> 16);
    c.nsac = static_cast<uint8_t>(w[0] >> 8);
    c.max_bus_clk_frec = static_cast<uint8_t>(w[0]);
    c.card_comd_classes = static_cast<uint16_t>(w[1] >> 20);
    c.rd_block_len = static_cast<uint8_t>((w[1] >> 16) & 0xF);
    c.part_block_read = static_cast<uint8_t>((w[1] >> 15) & 1);
    c.wr_block_misalign = static_cast<uint8_t>((w[1] >> 14) & 1);
    c.rd_block_misalign = static_cast<uint8_t>((w[1] >> 13) & 1);
    c.dsr_impl = static_cast<uint8_t>((w[1] >> 12) & 1);

    TokaHalSdInfo& info = sd_mmc.info;
    info.logical_block_size = kBlockSize;
    switch (info.type) {
        case TokaHalSdTypeSC:
        case TokaHalSdTypeMMCLowCapacity:
        case TokaHalSdTypeMMCHighCapacity: {
            // The 12-bit size field covers bits 73..62 and so straddles two words: ten bits from
            // w[1] and the top two from w[2].
            c.device_size = ((w[1] & 0x3FF) << 2) | (w[2] >> 30);
            c.max_rd_current_vdd_min = static_cast<uint8_t>((w[2] >> 27) & 7);
            c.max_rd_current_vdd_max = static_cast<uint8_t>((w[2] >> 24) & 7);
            c.max_wr_current_vdd_min = static_cast<uint8_t>((w[2] >> 21) & 7);
            c.max_wr_current_vdd_max = static_cast<uint8_t>((w[2] >> 18) & 7);
            c.device_size_mul = static_cast<uint8_t>((w[2] >> 15) & 7);
            if (info.type == TokaHalSdTypeMMCHighCapacity) {
                // The CSD size field is too small for these devices, so the count comes from the
                // EXT_CSD, where it is already in 512-byte sectors.
                const uint8_t* sc = sd_mmc.ext_csd_reg.sec_count;
                info.logical_block_count = uint32_t{sc[0]} | (uint32_t{sc[1]} << 8) |
                                           (uint32_t{sc[2]} << 16) | (uint32_t{sc[3]} << 24);
            } else {
                // The size is (device_size + 1) * 2^(device_size_mul + 2) units of 2^rd_block_len
                // bytes. With 4095, 7 and 10 that is 4096 * 512 = 2097152 units of 1024 bytes, or
                // 4194304 blocks of 512 bytes (2 GiB). The formula expects rd_block_len to be at
                // least 9.
                const uint64_t blocks = uint64_t{c.device_size + 1} << (c.device_size_mul + 2);
                info.logical_block_count =
                    static_cast<uint32_t>(blocks * ((1u << c.rd_block_len) / kBlockSize));
            }
            break;
        }
        case TokaHalSdTypeHCXC:
            c.device_size = ((w[1] & 0x3F) << 16) | (w[2] >> 16);
            // In this layout the size counts units of 512 KiB, which are 1024 blocks each. A
            // device_size of 15199 gives 15200 * 1024 = 15564800 blocks, about 7.97 GB.
            info.logical_block_count = (c.device_size + 1) * 1024;
            break;
        default:
            toka_log_print_format(TokaLogLevelError, TAG, "Unknown SD/MMC type: %d",
                                  static_cast<int>(info.type));
            toka_crash("Unknown SD/MMC type");
    }
    c.erase_gr_size = static_cast<uint8_t>((w[2] >> 14) & 1);
    c.erase_gr_mul = static_cast<uint8_t>((w[2] >> 7) & 0x7F);
    c.wr_protect_grsize = static_cast<uint8_t>(w[2] & 0x7F);
    c.wr_protect_grenable = static_cast<uint8_t>(w[3] >> 31);
    c.man_deflt_ecc = static_cast<uint8_t>((w[3] >> 29) & 3);
    c.wr_speed_fact = static_cast<uint8_t>((w[3] >> 26) & 7);
    c.max_wr_block_len = static_cast<uint8_t>((w[3] >> 22) & 0xF);
    c.write_block_pa_partial = static_cast<uint8_t>((w[3] >> 21) & 1);
    c.content_protect_appli = static_cast<uint8_t>((w[3] >> 16) & 1);
    c.file_format_group = static_cast<uint8_t>((w[3] >> 15) & 1);
    c.copy_flag = static_cast<uint8_t>((w[3] >> 14) & 1);
    c.perm_wr_protect = static_cast<uint8_t>((w[3] >> 13) & 1);
    c.temp_wr_protect = static_cast<uint8_t>((w[3] >> 12) & 1);
    c.file_format = static_cast<uint8_t>((w[3] >> 10) & 3);
    c.ecc = static_cast<uint8_t>((w[3] >> 8) & 3);
    c.csd_crc = static_cast<uint8_t>((w[3] >> 1) & 0x7F);
}

// The CID in the SD layout (used for eMMC devices as well).
void sdmmc_parse_info() {
    const uint32_t* w = card_cid;
    TokaHalSdInfo& info = sd_mmc.info;
    if (info.type > TokaHalSdTypeMMCHighCapacity) toka_crash("Unknown SD/MMC type");
    info.manufacturer_id = static_cast<uint8_t>(w[0] >> 24);
    info.oem_id[0] = static_cast<char>(w[0] >> 16);
    info.oem_id[1] = static_cast<char>(w[0] >> 8);
    info.oem_id[2] = '\0';
    info.product_name[0] = static_cast<char>(w[0]);
    info.product_name[1] = static_cast<char>(w[1] >> 24);
    info.product_name[2] = static_cast<char>(w[1] >> 16);
    info.product_name[3] = static_cast<char>(w[1] >> 8);
    info.product_name[4] = static_cast<char>(w[1]);
    info.product_name[5] = '\0';
    info.product_revision_major = static_cast<uint8_t>(w[2] >> 28);
    info.product_revision_minor = static_cast<uint8_t>((w[2] >> 24) & 0xF);
    // The serial number spans two words: 24 bits from w[2] and 8 from w[3]. With w[2] = 0x80123456
    // and w[3] = 0x78017A00 it is 0x12345678, the month is 0xA (October) and the year is 2000 +
    // 0x17 = 2023.
    info.product_serial_number = (w[2] << 8) | (w[3] >> 24);
    info.manufacturing_month = static_cast<uint8_t>((w[3] >> 8) & 0xF);
    info.manufacturing_year = static_cast<uint16_t>(2000 + ((w[3] >> 12) & 0xFF));
}

// The SD status arrives most significant byte first, so multi-byte fields are assembled big
// endian. Byte 14 holds two nibbles: 0x38 means speed grade 3 and allocation unit size 8.
// sdmmc_init_sdcard later picks the speed from these two.
void sdmmc_parse_status(const uint8_t* s) {
    CardStatus& st = sd_mmc.status;
    st.data_bus_width = static_cast<uint8_t>(s[0] >> 6);
    st.secured_mode = static_cast<uint8_t>((s[0] >> 5) & 1);
    st.card_type = static_cast<uint16_t>((s[2] << 8) | s[3]);
    st.protected_area_size =
        (uint32_t{s[4]} << 24) | (uint32_t{s[5]} << 16) | (uint32_t{s[6]} << 8) | s[7];
    st.speed_class = s[8];
    st.performance_move = s[9];
    st.allocation_unit_size = static_cast<uint8_t>(s[10] >> 4);
    st.erase_size = static_cast<uint16_t>((s[11] << 8) | s[12]);
    st.erase_timeout = static_cast<uint8_t>(s[13] >> 2);
    st.erase_offset = static_cast<uint8_t>(s[13] & 3);
    st.uhs_speed_grade = static_cast<uint8_t>(s[14] >> 4);
    st.uhs_allocation_unit_size = static_cast<uint8_t>(s[14] & 0xF);
    st.video_speed_class = s[15];
}

// ---- Polled data reads (registers that come over the data lines) ---------------------

// Starts the data path for `bytes` from the card; the next command moves them.
void config_register_read(uint32_t bytes, uint32_t block_size_log2) {
    regs()->DCTRL.write(0);
    const SdmmcData data{kDataTimeoutClocks, bytes, block_size_log2, true, false};
    SDMMC_ConfigData(regs(), data);
    regs()->IDMACTRL.write(0);
    regs()->CMD.set(SDMMC_CMD_CMDTRANS);
}

// Reads `bytes` through the FIFO, 8 words per half-full signal, within 5 s.
// Returns a command-layer error word.
uint32_t read_fifo(uint8_t* out, uint32_t bytes) {
    uint32_t done = 0;
    // Splits a word into bytes, lowest first, which is the order in which the card sent them. The
    // bound on `done` keeps surplus FIFO words out of the caller's buffer.
    auto store = [&](uint32_t word) {
        for (int i = 0; i < 4 && done < bytes; ++i)
            out[done++] = static_cast<uint8_t>(word >> (8 * i));
    };
    Deadline deadline(uint64_t{kIdentifyTimeoutMs} * 1000);
    constexpr uint32_t kStop =
        SDMMC_STA_RXOVERR | SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_DATAEND;
    uint32_t sta = 0;
    while (((sta = regs()->STA.read()) & kStop) == 0) {
        if (sta & SDMMC_STA_RXFIFOHF) {
            for (int i = 0; i < 8; ++i) store(SDMMC_ReadFIFO(regs()));
        }
        if (deadline.expired()) {
            regs()->CMD.clear(SDMMC_CMD_CMDTRANS);
            clear_static_flags();
            return SDMMC_ERROR_TIMEOUT;
        }
    }
    // What is left in the FIFO after the end of the data.
    while (done < bytes && (regs()->STA.read() & SDMMC_STA_RXFIFOE) == 0) {
        store(SDMMC_ReadFIFO(regs()));
    }
    regs()->CMD.clear(SDMMC_CMD_CMDTRANS);
    uint32_t error = SDMMC_ERROR_NONE;
    // `sta` is the value that ended the main loop. When several errors are set, the time-out is
    // reported ahead of the CRC error, and that ahead of the overrun.
    if (sta & SDMMC_STA_DTIMEOUT) {
        error = SDMMC_ERROR_DATA_TIMEOUT;
    } else if (sta & SDMMC_STA_DCRCFAIL) {
        error = SDMMC_ERROR_DATA_CRC_FAIL;
    } else if (sta & SDMMC_STA_RXOVERR) {
        error = SDMMC_ERROR_RX_OVERRUN;
    }
    // These flags stay set until cleared; a leftover DATAEND would make the next read stop before
    // its data arrived.
    clear_static_flags();
    return error;
}

// ---- Card state ----------------------------------------------------------------------

TokaHalSdError sdmmc_wait_for_transfer_state(uint32_t timeout_ms) {
    ll::PollDeadline deadline = ll::poll_deadline_cycles(
        uint64_t{timeout_ms} * 1000 * toka_hal_cpu_get_cycles_per_us(), true);
    // One status command per iteration; the card answers the same while it
    // is programming, so the board can take such iterations in one step.
    uint32_t error = SDMMC_ERROR_NONE;
    const bool ended = ll::poll_steps(
        regs()->CMD,
        [&error] {
            error = SDMMC_CmdSendStatus(regs(), sd_mmc.card_rca << 16);
            if (error != SDMMC_ERROR_NONE) return true;
            // Bits 12..9 of the card status hold its state. A response of 0x900 gives 4, ready for
            // the next transfer, while 0xE00 gives 7, still programming, and polling goes on. A
            // failed status command ends the polling too, so `error` has to be examined separately
            // afterwards.
            return ((SDMMC_GetResponse(regs(), 1) >> 9) & 0xF) == 4;  // SdCardStateTransfer
        },
        deadline);
    if (!ended) {
        toka_log_print_format(TokaLogLevelError, TAG, "sdmmc_get_card_state failed");
        return TokaHalSdErrorTimeout;
    }
    if (error != SDMMC_ERROR_NONE) {
        toka_log_print_format(TokaLogLevelError, TAG,
                              "SDMMC_CmdSendStatus failed with error 0x%08lx", ul(error));
        toka_log_print_format(TokaLogLevelError, TAG, "sdmmc_send_status failed with error 0x%08x",
                              ui(translate(error)));
        return translate(error);
    }
    return TokaHalSdErrorNone;
}

// ---- SD identification ---------------------------------------------------------------

void sdmmc_init_card_lowspeed() {
    toka_check(sdmmc_clk != 0);
    // The card clock is the kernel clock divided by 2 * div. At 160 MHz, div is 200 and the card
    // runs at 400 kHz, the limit for identification. The delay below is then 74000000 / 400000 =
    // 185 us, the 74 clock cycles a card needs before its first command.
    const uint32_t div = sdmmc_clk / 800000;
    const SdmmcInit init{0, 0, SDMMC_CLKCR_WIDBUS_1, SDMMC_CLKCR_HWFC_EN, div};
    SDMMC_Init(regs(), init);
    SDMMC_PowerState_ON(regs());
    const uint32_t card_clock = sdmmc_clk / (2 * div);
    toka_delay_us(74000000u / card_clock);
}

// Resets the card, tells version 1 from version 2 by its answer to CMD8, and then repeats the
// operating condition command until the card reports that power-up is complete. The final response
// also decides between standard and high capacity.
TokaHalSdError sdmmc_power_on() {
    uint32_t error = SDMMC_CmdGoIdleState(regs());
    if (error != SDMMC_ERROR_NONE) return translate(error);
    error = SDMMC_CmdOperCond(regs());
    if (error == SDMMC_ERROR_CMD_RSP_TIMEOUT) {
        toka_log_print_format(TokaLogLevelDebug, TAG, "No response to CMD8, assume SD card v1.x");
        sd_mmc.info.version = TokaHalSdVersion1;
        // A version 1 card treats CMD8 as an illegal command, so it is reset once more before the
        // next step.
        error = SDMMC_CmdGoIdleState(regs());
        if (error != SDMMC_ERROR_NONE) return translate(error);
    } else if (error != SDMMC_ERROR_NONE) {
        toka_log_print_format(TokaLogLevelError, TAG, "Error sending CMD8");
        return translate(error);
    } else {
        toka_log_print_format(TokaLogLevelDebug, TAG, "Response to CMD8, assume SD card v2.x");
        sd_mmc.info.version = TokaHalSdVersion2;
        if (SDMMC_CmdAppCommand(regs(), 0) != SDMMC_ERROR_NONE) {
            return TokaHalSdErrorUnsupportedFeature;
        }
    }
    uint32_t response = 0;
    for (uint32_t round = 0;; ++round) {
        if (round >= kOpConditionRounds) return TokaHalSdErrorInvalidVoltRange;
        // The operating condition command is application specific and needs its prefix command in
        // every round. The card has no address yet, so the prefix goes to address 0.
        error = SDMMC_CmdAppCommand(regs(), 0);
        if (error != SDMMC_ERROR_NONE) return translate(error);
        error = SDMMC_CmdAppOperCommand(regs(), kSdOpConditionArgument);
        if (error != SDMMC_ERROR_NONE) return TokaHalSdErrorUnsupportedFeature;
        response = SDMMC_GetResponse(regs(), 1);
        // Bit 31 is set once power-up has finished, and only then is bit 30 valid. A response of
        // 0xC0FF8000 means high capacity, 0x80FF8000 standard capacity.
        if (response & (1u << 31)) break;
    }
    sd_mmc.info.type = (response & (1u << 30)) ? TokaHalSdTypeHCXC : TokaHalSdTypeSC;
    return TokaHalSdErrorNone;
}

// Reads just the CSD; the callers have fetched the CID before. The card answers this command only
// while it is not selected, so it must precede SDMMC_CmdSelDesel. The relative address occupies
// the upper 16 bits of the argument.
TokaHalSdError sdmmc_read_cid_csd(uint32_t rca) {
    uint32_t error = SDMMC_CmdSendCSD(regs(), rca << 16);
    if (error != SDMMC_ERROR_NONE) return translate(error);
    for (uint32_t i = 0; i < 4; ++i) card_csd[i] = SDMMC_GetResponse(regs(), i + 1);
    return TokaHalSdErrorNone;
}

// Takes an SD card from identification to the selected state. The order follows the card's state
// machine: CID, relative address, CSD, then selection. Parsing needs the card type that
// sdmmc_power_on has stored.
TokaHalSdError sdmmc_init_card() {
    if (SDMMC_GetPowerState(regs()) == SDMMC_POWER_OFF) return TokaHalSdErrorRequestNotApplicable;
    uint32_t error = SDMMC_CmdSendCID(regs());
    if (error != SDMMC_ERROR_NONE) return translate(error);
    for (uint32_t i = 0; i < 4; ++i) card_cid[i] = SDMMC_GetResponse(regs(), i + 1);

    uint16_t rca = 0;
    Deadline deadline(uint64_t{kIdentifyTimeoutMs} * 1000);
    while (rca == 0) {
        // The card chooses its own address here. Address 0 is reserved for deselecting all cards,
        // so the request is repeated until another value comes back or 5 s have passed.
        error = SDMMC_CmdSetRelAdd(regs(), &rca);
        if (error != SDMMC_ERROR_NONE) return translate(error);
        if (rca == 0 && deadline.expired()) return TokaHalSdErrorTimeout;
    }
    sd_mmc.card_rca = rca;
    const TokaHalSdError result = sdmmc_read_cid_csd(rca);
    if (result != TokaHalSdErrorNone) return result;
    sdmmc_parse_csd();
    sdmmc_parse_info();
    error = SDMMC_CmdSelDesel(regs(), uint32_t{rca} << 16);
    return translate(error);
}

TokaHalSdError block_length(uint32_t length) {
    const uint32_t error = SDMMC_CmdBlockLength(regs(), length);
    if (error != SDMMC_ERROR_NONE) {
        toka_log_print_format(TokaLogLevelError, TAG,
                              "SDMMC_CmdBlockLength failed with error 0x%08lx", ul(error));
    }
    return translate(error);
}

// Announces that the next command is application specific. It applies to that one command, so
// nothing may be sent in between.
TokaHalSdError app_command() {
    const uint32_t error = SDMMC_CmdAppCommand(regs(), sd_mmc.card_rca << 16);
    if (error != SDMMC_ERROR_NONE) {
        toka_log_print_format(TokaLogLevelError, TAG,
                              "SDMMC_CmdAppCommand failed with error 0x%08lx", ul(error));
    }
    return translate(error);
}

// Fetches the 64-byte SD status. It leaves the card's block length at 64, which
// sdmmc_config_wide_bus_operation sets back to 512 at the end. The data path is armed before the
// command because the card may start sending right after its response.
TokaHalSdError sdmmc_send_status_command(uint8_t* status) {
    TokaHalSdError result = block_length(64);
    if (result != TokaHalSdErrorNone) return result;
    result = app_command();
    if (result != TokaHalSdErrorNone) return result;
    config_register_read(64, 6);
    uint32_t error = SDMMC_CmdStatusRegister(regs());
    if (error != SDMMC_ERROR_NONE) {
        regs()->CMD.clear(SDMMC_CMD_CMDTRANS);
        toka_log_print_format(TokaLogLevelError, TAG,
                              "SDMMC_CmdStatusRegister failed with error 0x%08lx", ul(error));
        return translate(error);
    }
    return translate(read_fifo(status, 64));
}

TokaHalSdError sd_mmc_get_card_status() {
    // Looks at the response of the command sent last, here the block length command from
    // sdmmc_init_sdcard, so no other command may be put between the two.
    if (SDMMC_GetResponse(regs(), 1) & kCardLocked) return TokaHalSdErrorLockUnlockFailed;
    uint8_t status[64];
    const TokaHalSdError result = sdmmc_send_status_command(status);
    if (result != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelError, TAG,
                              "sdmmc_send_status_command failed with error 0x%08x", ui(result));
        return result;
    }
    sdmmc_parse_status(status);
    return TokaHalSdErrorNone;
}

// Reads the 8-byte SCR the same way as the SD status, leaving the block length at 8. The switch
// only selects the log text; the error itself is passed on translated.
TokaHalSdError sdmmc_find_scr(uint8_t* scr) {
    TokaHalSdError result = block_length(8);
    if (result != TokaHalSdErrorNone) return result;
    result = app_command();
    if (result != TokaHalSdErrorNone) return result;
    config_register_read(8, 3);
    uint32_t error = SDMMC_CmdSendSCR(regs());
    if (error != SDMMC_ERROR_NONE) {
        regs()->CMD.clear(SDMMC_CMD_CMDTRANS);
        toka_log_print_format(TokaLogLevelError, TAG, "SDMMC_CmdSendSCR failed with error 0x%08lx",
                              ul(error));
        return translate(error);
    }
    error = read_fifo(scr, 8);
    switch (error) {
        case SDMMC_ERROR_NONE:
            break;
        case SDMMC_ERROR_TIMEOUT:
            toka_log_print_format(TokaLogLevelError, TAG, "SDMMC_ReadFIFO failed with timeout");
            break;
        case SDMMC_ERROR_DATA_TIMEOUT:
            toka_log_print_format(TokaLogLevelError, TAG, "SDTIMEOUT");
            break;
        case SDMMC_ERROR_DATA_CRC_FAIL:
            toka_log_print_format(TokaLogLevelError, TAG, "SDCRCFAIL");
            break;
        default:
            toka_log_print_format(TokaLogLevelError, TAG, "SDRXOVERR");
            break;
    }
    return translate(error);
}

TokaHalSdError sdmmc_wide_bus_enable() {
    if (SDMMC_GetResponse(regs(), 1) & kCardLocked) {
        toka_log_print_format(TokaLogLevelError, TAG, "SD Card unlock failed");
        return TokaHalSdErrorLockUnlockFailed;
    }
    uint8_t scr[8] = {};
    TokaHalSdError result = sdmmc_find_scr(scr);
    if (result != TokaHalSdErrorNone) return result;
    // SD_BUS_WIDTHS (SCR bits 51..48): bit 2 is the 4-bit bus.
    if ((scr[1] & 0x04) == 0) return TokaHalSdErrorRequestNotApplicable;
    result = app_command();
    if (result != TokaHalSdErrorNone) return result;
    // The argument 2 selects the 4-bit bus; 0 would be the 1-bit bus.
    const uint32_t error = SDMMC_CmdBusWidth(regs(), 2);
    if (error != SDMMC_ERROR_NONE) {
        toka_log_print_format(TokaLogLevelError, TAG, "SDMMC_CmdBusWidth failed with error 0x%08lx",
                              ul(error));
    }
    return translate(error);
}

TokaHalSdError sdmmc_config_wide_bus_operation() {
    const TokaHalSdError wide = sdmmc_wide_bus_enable();
    if (wide != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelError, TAG,
                              "sdmmc_wide_bus_enable failed with error 0x%08x", ui(wide));
    }
    uint32_t div = 0;
    if (sdmmc_clk < 50000000u || sd_mmc.info.speed == TokaHalSdSpeedUltraHigh) {
        div = 0;
    } else if (sd_mmc.info.speed == TokaHalSdSpeedHigh) {
        div = sdmmc_clk <= 50000000u ? 0 : sdmmc_clk / 100000000u;
    } else {
        div = sdmmc_clk / 50000000u;
    }
    const SdmmcInit init{0, SDMMC_CLKCR_PWRSAV, SDMMC_CLKCR_WIDBUS_4, SDMMC_CLKCR_HWFC_EN, div};
    SDMMC_Init(regs(), init);
    // The status and SCR reads shrank the block length to 64 and 8 bytes, so it has to return to
    // 512 before blocks are transferred.
    const TokaHalSdError length = block_length(kBlockSize);
    // When both steps fail, the bus width error is the one returned.
    return wide != TokaHalSdErrorNone ? wide : length;
}

// Runs the complete SD identification. Going through the low-speed start again matters, because a
// preceding MMC attempt may have left the bus wider or faster. The SD status must be read before
// the speed is chosen, and the speed before the bus is configured.
TokaHalSdError sdmmc_init_sdcard() {
    sdmmc_init_card_lowspeed();
    TokaHalSdError result = sdmmc_power_on();
    if (result != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelError, TAG, "sdmmc_power_on failed with error 0x%08x",
                              ui(result));
    } else {
        result = sdmmc_init_card();
        if (result != TokaHalSdErrorNone) {
            toka_log_print_format(TokaLogLevelError, TAG,
                                  "sdmmc_init_card failed with error 0x%08x", ui(result));
        } else {
            result = block_length(kBlockSize);
        }
    }
    if (result != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelError, TAG, "sdmmc_init_card failed");
        return result;
    }
    result = sd_mmc_get_card_status();
    if (result != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelError, TAG, "sd_mmc_get_card_status failed");
        return result;
    }
    if (sd_mmc.info.type == TokaHalSdTypeHCXC) {
        // A non-zero value in either UHS field is enough for the ultra-high setting; cards that
        // are not high capacity stay at normal speed whatever their status says.
        sd_mmc.info.speed =
            (sd_mmc.status.uhs_speed_grade != 0 || sd_mmc.status.uhs_allocation_unit_size != 0)
                ? TokaHalSdSpeedUltraHigh
                : TokaHalSdSpeedHigh;
    } else {
        sd_mmc.info.speed = TokaHalSdSpeedNormal;
    }
    result = sdmmc_config_wide_bus_operation();
    if (result != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelError, TAG, "sdmmc_config_wide_bus_operation failed");
        return result;
    }
    result = sdmmc_wait_for_transfer_state(kIdentifyTimeoutMs);
    if (result != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelError, TAG, "sdmmc_wait_for_transfer_state failed");
    }
    return result;
}

// ---- MMC identification --------------------------------------------------------------

TokaHalSdError sdmmc_mmc_power_on() {
    uint32_t error = SDMMC_CmdGoIdleState(regs());
    if (error != SDMMC_ERROR_NONE) return translate(error);
    uint32_t response = 0;
    for (uint32_t round = 0;; ++round) {
        // The limit is a number of rounds and not a time, so the wait grows with the duration of
        // one command.
        if (round >= kOpConditionRounds) return TokaHalSdErrorInvalidVoltRange;
        error = SDMMC_CmdOpCondition(regs(), kMmcOpConditionArgument);
        if (error != SDMMC_ERROR_NONE) return translate(error);
        response = SDMMC_GetResponse(regs(), 1);
        if (response & (1u << 31)) break;
    }
    // The top byte carries the ready bit and, next to it, the sector addressing bit. 0xC0FF8080 is
    // therefore a high-capacity device and 0x80FF8080 a low-capacity one.
    if ((response >> 24) == 0xC0) {
        toka_log_print_format(TokaLogLevelDebug, TAG, "Found high capacity MMC");
        sd_mmc.info.type = TokaHalSdTypeMMCHighCapacity;
    } else {
        toka_log_print_format(TokaLogLevelDebug, TAG, "Found low capacity MMC");
        sd_mmc.info.type = TokaHalSdTypeMMCLowCapacity;
    }
    return TokaHalSdErrorNone;
}

// Overwrites the whole of `ext_csd_reg` with the card's current values. The card must already be
// selected.
TokaHalSdError sdmmc_mmc_read_ext_csd() {
    config_register_read(kBlockSize, 9);
    uint32_t error = SDMMC_CmdSendEXTCSD(regs(), sd_mmc.card_rca << 16);
    if (error != SDMMC_ERROR_NONE) {
        regs()->CMD.clear(SDMMC_CMD_CMDTRANS);
        return translate(error);
    }
    return translate(read_fifo(reinterpret_cast<uint8_t*>(&sd_mmc.ext_csd_reg), kBlockSize));
}

TokaHalSdError send_status_r1(uint32_t* status) {
    const uint32_t error = SDMMC_CmdSendStatus(regs(), sd_mmc.card_rca << 16);
    if (error != SDMMC_ERROR_NONE) return translate(error);
    *status = SDMMC_GetResponse(regs(), 1);
    return TokaHalSdErrorNone;
}

// Differs from the SD sequence in two ways. The host assigns the relative address instead of
// asking for it, and the CSD is parsed only after the card has been selected and the EXT_CSD read,
// because the sector count of high-capacity devices comes from there.
TokaHalSdError sdmmc_mmc_init_card() {
    if (SDMMC_GetPowerState(regs()) == SDMMC_POWER_OFF) return TokaHalSdErrorRequestNotApplicable;
    uint32_t error = SDMMC_CmdSendCID(regs());
    if (error != SDMMC_ERROR_NONE) return translate(error);
    for (uint32_t i = 0; i < 4; ++i) card_cid[i] = SDMMC_GetResponse(regs(), i + 1);
    constexpr uint16_t kMmcRca = 2;
    error = SDMMC_CmdSetRelAddMmc(regs(), kMmcRca);
    if (error != SDMMC_ERROR_NONE) return translate(error);
    sd_mmc.card_rca = kMmcRca;
    TokaHalSdError result = sdmmc_read_cid_csd(kMmcRca);
    if (result != TokaHalSdErrorNone) return result;
    error = SDMMC_CmdSelDesel(regs(), uint32_t{kMmcRca} << 16);
    if (error != SDMMC_ERROR_NONE) return translate(error);
    uint32_t status = 0;
    result = send_status_r1(&status);
    if (result != TokaHalSdErrorNone) return result;
    result = sdmmc_mmc_read_ext_csd();
    if (result != TokaHalSdErrorNone) return result;
    sdmmc_parse_csd();
    sdmmc_parse_info();
    // One more status request confirms that the device still answers after the long register read;
    // the status value itself is not examined.
    return send_status_r1(&status);
}

// Polls CMD13 until the card is ready for data again after a SWITCH.
TokaHalSdError mmc_switch_poll(bool report) {
    for (uint32_t poll = 0; poll < kStatusPolls; ++poll) {
        uint32_t status = 0;
        const TokaHalSdError result = send_status_r1(&status);
        if (result != TokaHalSdErrorNone) return result;
        // Bit 8 says the card is ready for data, and bit 7 that it rejected the switch. With
        // `report` false, a rejected switch and running out of polls both count as success, so the
        // power class stays optional; a failed status command is an error either way.
        if (status & (1u << 8)) {
            if (report && (status & (1u << 7))) return TokaHalSdErrorUnsupportedFeature;
            return TokaHalSdErrorNone;
        }
    }
    return report ? TokaHalSdErrorTimeout : TokaHalSdErrorNone;
}

TokaHalSdError mmc_switch(uint32_t argument) {
    const uint32_t error = SDMMC_CmdSwitch(regs(), argument);
    if (error != SDMMC_ERROR_NONE) return translate(error);
    return mmc_switch_poll(true);
}

enum class MmcMode { Normal, HighSpeed, Ddr };

// The power class the card asks for at the current 4-bit bus in `mode`.
TokaHalSdError sdmm_mmc_pwr_class_update(uint32_t wide, MmcMode mode) {
    if (wide != SDMMC_CLKCR_WIDBUS_4 && wide != SDMMC_CLKCR_WIDBUS_8) return TokaHalSdErrorNone;
    const CardExtendedCSDRegister& ext = sd_mmc.ext_csd_reg;
    const uint8_t byte = mode == MmcMode::Ddr         ? ext.pwr_cl_ddr_52_195
                         : mode == MmcMode::HighSpeed ? ext.pwr_cl_52_195
                                                      : ext.pwr_cl_26_195;
    // Each byte holds two classes, the high nibble for the 8-bit bus and the low nibble for the
    // 4-bit bus. A byte of 0x53 asks for class 3 on four lines, which makes the switch argument
    // 0x03BB0300.
    const uint8_t power_class =
        wide == SDMMC_CLKCR_WIDBUS_8 ? static_cast<uint8_t>(byte >> 4) : (byte & 0x0F);
    if (power_class == ext.power_class) return TokaHalSdErrorNone;
    const uint32_t error =
        SDMMC_CmdSwitch(regs(), kSwitchPowerClass | (uint32_t{power_class} << 8));
    if (error != SDMMC_ERROR_NONE) return translate(error);
    const TokaHalSdError result = mmc_switch_poll(false);
    if (result != TokaHalSdErrorNone) return result;
    // Reading the register back keeps `power_class` current, so the comparison above works for the
    // next mode change.
    return sdmmc_mmc_read_ext_csd();
}

// The power class is raised first, then the card is switched, and the host follows last. The
// switch and its status polls use only the command line, so the differing widths in between do no
// harm as long as no data is moved.
TokaHalSdError sdmmc_mmc_wide_bus_mode() {
    TokaHalSdError result = sdmm_mmc_pwr_class_update(SDMMC_CLKCR_WIDBUS_4, MmcMode::Normal);
    if (result != TokaHalSdErrorNone) return result;
    result = mmc_switch(kSwitchBusWidth4);
    if (result != TokaHalSdErrorNone) return result;
    regs()->CLKCR.modify(SDMMC_CLKCR_WIDBUS, SDMMC_CLKCR_WIDBUS_4);
    return TokaHalSdErrorNone;
}

TokaHalSdError sdmmc_mmc_high_speed(bool on) {
    // The host's own register serves as the record of the current mode, so asking for the mode
    // already in use sends nothing to the card.
    const bool is_on = (regs()->CLKCR.read() & SDMMC_CLKCR_BUSSPEED) != 0;
    if (is_on == on) return TokaHalSdErrorNone;
    if (sdmmc_clk == 0) return TokaHalSdErrorParam;
    const uint32_t wide = regs()->CLKCR.read() & SDMMC_CLKCR_WIDBUS;
    TokaHalSdError result =
        sdmm_mmc_pwr_class_update(wide, on ? MmcMode::HighSpeed : MmcMode::Normal);
    if (result != TokaHalSdErrorNone) return result;
    result = mmc_switch(on ? kSwitchHsTimingOn : kSwitchHsTimingOff);
    if (result != TokaHalSdErrorNone) return result;
    if (on) {
        // Adding one keeps the card clock below 52 MHz: 160 MHz gives 1 + 1 = 2 and so 160 / 4 =
        // 40 MHz. A kernel clock of 52 MHz or less is passed on undivided.
        const uint32_t div = sdmmc_clk <= 52000000u ? 0 : sdmmc_clk / 104000000u + 1;
        const SdmmcInit init{0, SDMMC_CLKCR_PWRSAV, wide, SDMMC_CLKCR_HWFC_EN, div};
        SDMMC_Init(regs(), init);
        regs()->CLKCR.set(SDMMC_CLKCR_BUSSPEED);
    } else {
        // Leaving high speed returns to the slow identification clock, 400 kHz at 160 MHz.
        const SdmmcInit init{0, SDMMC_CLKCR_PWRSAV, wide, SDMMC_CLKCR_HWFC_EN, sdmmc_clk / 800000u};
        SDMMC_Init(regs(), init);
        regs()->CLKCR.clear(SDMMC_CLKCR_BUSSPEED);
    }
    return TokaHalSdErrorNone;
}

TokaHalSdError sdmmc_mmc_ddr_mode(bool on) {
    const uint32_t wide = regs()->CLKCR.read() & SDMMC_CLKCR_WIDBUS;
    TokaHalSdError result = sdmm_mmc_pwr_class_update(wide, on ? MmcMode::Ddr : MmcMode::HighSpeed);
    if (result != TokaHalSdErrorNone) return result;
    const bool eight = wide == SDMMC_CLKCR_WIDBUS_8;
    // The bus width byte also encodes the data rate: 5 and 6 are double rate on 4 and 8 lines, 1
    // and 2 the same widths at single rate. On a 4-bit bus, switching on sends 0x03B70500 and
    // switching off 0x03B70100.
    const uint32_t value = on ? (eight ? 6u : 5u) : (eight ? 2u : 1u);
    result = mmc_switch((kSwitchBusWidth4Ddr & ~0xFF00u) | (value << 8));
    if (result != TokaHalSdErrorNone) return result;
    if (on) {
        regs()->CLKCR.set(SDMMC_CLKCR_DDR);
    } else {
        regs()->CLKCR.clear(SDMMC_CLKCR_DDR);
    }
    return TokaHalSdErrorNone;
}

TokaHalSdError sdmmc_mmc_config_speed_bus_mode() {
    const uint32_t wide = regs()->CLKCR.read() & SDMMC_CLKCR_WIDBUS;
    const uint8_t device_type = sd_mmc.ext_csd_reg.device_type;
    TokaHalSdError result = TokaHalSdErrorNone;
    // Bit 2 of the device type announces double data rate and bit 1 plain high speed at 52 MHz.
    // Double rate also needs a wide bus, so a 1-bit bus falls through to the second test.
    if (wide != SDMMC_CLKCR_WIDBUS_1 && (device_type & 0x04)) {
        result = sdmmc_mmc_high_speed(true);
        // The controller can run double data rate only with a divided clock. At 160 MHz the
        // divider is 2 and the mode is used; with a kernel clock of up to 52 MHz it is 0 and the
        // card stays at single rate.
        if (result == TokaHalSdErrorNone && (regs()->CLKCR.read() & SDMMC_CLKCR_CLKDIV) != 0) {
            result = sdmmc_mmc_ddr_mode(true);
        }
    } else if (device_type & 0x02) {
        result = sdmmc_mmc_high_speed(true);
    }
    if (result != TokaHalSdErrorNone) return result;
    return sdmmc_wait_for_transfer_state(kIdentifyTimeoutMs);
}

// Runs the complete MMC identification, then widens the bus and raises the speed. The order
// counts: sdmmc_mmc_config_speed_bus_mode reads the bus width back from the controller to choose
// the mode and the power class.
TokaHalSdError sdmmc_init_mmc() {
    sdmmc_init_card_lowspeed();  // sdmmc_init_mmc_lowspeed: the same start
    TokaHalSdError result = sdmmc_mmc_power_on();
    if (result != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelError, TAG, "sdmmc_mmc_power_on failed with error 0x%08x",
                              ui(result));
    } else {
        result = sdmmc_mmc_init_card();
        if (result != TokaHalSdErrorNone) {
            toka_log_print_format(TokaLogLevelError, TAG,
                                  "sdmmc_mmc_init_card failed with error 0x%08x", ui(result));
        } else {
            const uint32_t error = SDMMC_CmdBlockLength(regs(), kBlockSize);
            if (error != SDMMC_ERROR_NONE) {
                toka_log_print_format(TokaLogLevelError, TAG,
                                      "SDMMC_CmdBlockLength failed with error 0x%08x",
                                      static_cast<unsigned int>(error));
            }
            result = translate(error);
        }
    }
    if (result != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelError, TAG, "sdmmc_init_mmc failed");
        return result;
    }
    result = sdmmc_mmc_wide_bus_mode();
    if (result != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelError, TAG, "sdmmc_mmc_wide_bus_mode failed");
        return result;
    }
    result = sdmmc_mmc_config_speed_bus_mode();
    if (result != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelError, TAG, "sdmmc_mmc_config_speed_bus_mode failed");
    }
    return result;
}

// ---- Block transfers -----------------------------------------------------------------

void sdmmc_irq_handler(void* context) {
    auto* dma = static_cast<SdMmcDmaContext*>(context);
    SdmmcRegs* r = regs();
    const uint32_t sta = r->STA.read();
    if (sta & SDMMC_STA_DATAEND) {
        r->ICR.write(SDMMC_STA_DATAEND);
        r->MASK.clear(kDataIrqs);
        r->CMD.clear(SDMMC_CMD_CMDTRANS);
        if (dma->state & kStateDma) {
            r->DLEN.write(0);
            r->DCTRL.write(0);
            r->IDMACTRL.write(0);
        }
        // A multi-block command has no end of its own: the card stays in its data state until it
        // gets a stop command. Single blocks end by themselves and skip this.
        if (dma->state & (kStateMulti | kStateMultiAlt)) {
            const uint32_t error = SDMMC_CmdStopTransfer(r);
            if (error != SDMMC_ERROR_NONE) {
                dma->hal_error = dma->hal_error | error;
                // The completion event below is raised as well; sdmmc_transfer tests for the error
                // first, so the transfer still counts as failed.
                raise_events(kEventError);
            }
        }
        r->ICR.write(SDMMC_STATIC_DATA_FLAGS);
        raise_events(kEventComplete);
    } else if (sta & kDataErrorFlags) {
        uint32_t error = 0;
        if (sta & SDMMC_STA_DCRCFAIL) error |= SDMMC_ERROR_DATA_CRC_FAIL;
        if (sta & SDMMC_STA_DTIMEOUT) error |= SDMMC_ERROR_DATA_TIMEOUT;
        if (sta & SDMMC_STA_RXOVERR) error |= SDMMC_ERROR_RX_OVERRUN;
        if (sta & SDMMC_STA_TXUNDERR) error |= SDMMC_ERROR_TX_UNDERRUN;
        dma->hal_error = dma->hal_error | error;
        r->ICR.write(SDMMC_STATIC_DATA_FLAGS);
        r->MASK.clear(kDataIrqs);
        r->CMD.clear(SDMMC_CMD_CMDTRANS);
        // Drops whatever is left in the FIFO, so that bytes from the broken transfer cannot turn
        // up in the next one.
        r->DCTRL.set(SDMMC_DCTRL_FIFORST);
        // The stop command is sent here for single blocks too. If it also fails, two error bits
        // are set and the translation yields TokaHalSdErrorOther.
        dma->hal_error = dma->hal_error | SDMMC_CmdStopTransfer(r);
        r->ICR.write(SDMMC_STA_DABORT);
        if ((dma->state & kStateDma) && dma->hal_error != 0) {
            r->IDMACTRL.write(0);
            raise_events(kEventError);
        }
    }
}

// Starts one DMA transfer and returns without waiting for its end; the caller waits for the
// events. `buffer` must be word aligned and stay valid until then. For writes the DMA only reads
// from it.
TokaHalSdError sdmmc_blocks_dma(bool read, uint8_t* buffer, uint32_t block, uint32_t blocks) {
    if (reinterpret_cast<uintptr_t>(buffer) & 3) {
        toka_crash(read ? "sdmmc_read_blocks_dma: data pointer is not aligned"
                        : "sdmmc_write_blocks_dma: data pointer is not aligned");
    }
    SdmmcRegs* r = regs();
    r->DCTRL.write(0);
    const uint32_t size = blocks * kBlockSize;
    if (read) {
        sd_mmc_dma.rx_buffer = buffer;
        sd_mmc_dma.rx_size = size;
    } else {
        sd_mmc_dma.tx_buffer = buffer;
        sd_mmc_dma.tx_size = size;
    }
    // Block 8 is sent as 8 to a high-capacity card and as byte offset 4096 to others.
    const uint32_t argument = high_capacity() ? block : block * kBlockSize;
    const SdmmcData data{kDataTimeoutClocks, size, 9, read, false};
    SDMMC_ConfigData(r, data);
    r->CMD.set(SDMMC_CMD_CMDTRANS);
    // The DMA address and enable have to be in place before the command goes out, since the
    // command itself sets the data path going.
    r->IDMABASE0.write(ll::bus_address(buffer, size));
    r->IDMACTRL.write(SDMMC_IDMA_IDMAEN);

    uint32_t error = 0;
    if (blocks > 1) {
        // Set before the command because the interrupt handler uses it to decide about the stop
        // command.
        sd_mmc_dma.state = kStateDma | kStateMulti;
        error = read ? SDMMC_CmdReadMultiBlock(r, argument) : SDMMC_CmdWriteMultiBlock(r, argument);
    } else {
        sd_mmc_dma.state = kStateDma | kStateSingle;
        error =
            read ? SDMMC_CmdReadSingleBlock(r, argument) : SDMMC_CmdWriteSingleBlock(r, argument);
    }
    if (error != SDMMC_ERROR_NONE) {
        clear_static_flags();
        // The data path must not move data for a command the card refused.
        r->CMD.clear(SDMMC_CMD_CMDTRANS);
        r->IDMACTRL.write(0);
        r->DCTRL.write(0);
        if (read) {
            toka_log_print_format(TokaLogLevelError, TAG,
                                  "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08lx",
                                  ul(error));
        } else {
            toka_log_print_format(TokaLogLevelError, TAG,
                                  "sdmmc_write_blocks_dma failed with error 0x%08lx", ul(error));
        }
        return translate(error);
    }
    // Enabled only once the command has been accepted. A transfer that ended in the meantime is
    // not missed: its flag is still set in STA and raises the interrupt now.
    r->MASK.set(SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_DATAEND |
                (read ? SDMMC_STA_RXOVERR : SDMMC_STA_TXUNDERR));
    return TokaHalSdErrorNone;
}

// Stops a data path that is still running after the waiter gave up, so the
// internal DMA cannot write into a buffer the caller has taken back.
void stop_data_path() {
    SdmmcRegs* r = regs();
    // Masked first, so that the interrupt handler cannot step in and send its own stop command
    // during this sequence.
    r->MASK.clear(kDataIrqs);
    r->IDMACTRL.write(0);
    r->CMD.clear(SDMMC_CMD_CMDTRANS);
    SDMMC_CmdStopTransfer(r);
    r->DCTRL.write(SDMMC_DCTRL_FIFORST);
}

// Common path for reads and writes; `address` and `count` are in 512-byte blocks. Aligned buffers
// go out as a single command, others block by block through a bounce buffer. `timeout_ms` applies
// separately to each command and to each wait for the card afterwards, so the total can be a
// multiple of it.
TokaHalSdError sdmmc_transfer(bool read, uint8_t* rx, const uint8_t* tx, uint32_t address,
                              uint32_t count, size_t timeout_ms) {
    // An empty request succeeds even without a card, because this test comes first.
    if (count == 0) return TokaHalSdErrorNone;
    if (!sd_mmc.card_alive) return TokaHalSdErrorCardAbsent;
    // The sum is formed in 64 bits; in 32 bits, address 0xFFFFFFFF with count 2 would wrap to 1
    // and pass. A request out of range is refused without giving up the card.
    if (uint64_t{address} + count > sd_mmc.info.logical_block_count) {
        toka_log_print_format(TokaLogLevelError, TAG, "Address out of range");
        return TokaHalSdErrorParam;
    }
    // Old flags are masked and cleared before the handler is installed, so it cannot run for an
    // earlier transfer.
    mask_data_irqs();
    clear_static_flags();
    toka_hal_interrupt_set_isr_ex(TokaHalInterruptIdSdMmc1, TokaHalInterruptPriorityNormal,
                                  sdmmc_irq_handler, &sd_mmc_dma);

    TokaHalSdError result = TokaHalSdErrorNone;
    uint8_t* rx_cursor = rx;
    const uint8_t* tx_cursor = tx;
    while (count > 0) {
        const uintptr_t cursor =
            read ? reinterpret_cast<uintptr_t>(rx_cursor) : reinterpret_cast<uintptr_t>(tx_cursor);
        const bool unaligned = (cursor & 3) != 0;
        // The cursor moves in steps of 512 bytes, so its alignment stays the same for the whole
        // request: 8 blocks to an odd address take eight single-block commands, and to an aligned
        // address one multi-block command.
        const uint32_t blocks = unaligned ? 1 : count;
        // Takes 512 bytes of the calling thread's stack, whether it is used or not.
        alignas(4) uint8_t bounce[kBlockSize];
        uint8_t* target = nullptr;
        if (unaligned) {
            if (!read) std::memcpy(bounce, tx_cursor, kBlockSize);
            target = bounce;
        } else {
            // Dropping const is acceptable because the DMA only reads from this buffer during a
            // write.
            target = read ? rx_cursor : const_cast<uint8_t*>(tx_cursor);
        }

        clear_events();
        sd_mmc_dma.hal_error = 0;
        result = sdmmc_blocks_dma(read, target, address, blocks);
        if (result != TokaHalSdErrorNone) {
            toka_log_print_format(
                TokaLogLevelError, TAG,
                read ? "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx"
                     : "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx",
                ul(blocks), ul(address));
            break;
        }
        const uint32_t events = wait_events(timeout_ms);
        if (events == 0) {
            // The DMA must be halted before leaving, as its target may be the bounce buffer on
            // this stack frame.
            stop_data_path();
            toka_log_print_format(TokaLogLevelError, TAG,
                                  "DMA operation timeout for %lu blocks at 0x%08lx", ul(blocks),
                                  ul(address));
            result = TokaHalSdErrorTimeout;
            break;
        }
        if (events & kEventError) {
            toka_log_print_format(TokaLogLevelError, TAG,
                                  "DMA operation error 0x%08lx for %lu blocks at 0x%08lx",
                                  ul(sd_mmc_dma.hal_error), ul(blocks), ul(address));
            result = translate(sd_mmc_dma.hal_error);
            break;
        }
        // Copied only after the completion event, when the DMA has filled the buffer.
        if (read && unaligned) std::memcpy(rx_cursor, bounce, kBlockSize);

        // After the data has ended, the card may still be programming it and would not accept the
        // next data command, so its state is polled before going on.
        const TokaHalSdError state =
            sdmmc_wait_for_transfer_state(static_cast<uint32_t>(timeout_ms));
        if (state != TokaHalSdErrorNone) {
            if (read) {
                toka_log_print_format(
                    TokaLogLevelError, TAG,
                    "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx: %u",
                    ul(blocks), ul(address), ui(state));
            } else {
                toka_log_print_format(
                    TokaLogLevelError, TAG,
                    "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                    ul(blocks), ul(address));
            }
        }
        address += blocks;
        if (read) {
            rx_cursor += size_t{blocks} * kBlockSize;
        } else {
            tx_cursor += size_t{blocks} * kBlockSize;
        }
        count -= blocks;
    }

    // Reached on success and failure alike, since the loop is left with break and not return; the
    // handler is therefore removed in both cases.
    toka_hal_interrupt_set_isr_ex(TokaHalInterruptIdSdMmc1, TokaHalInterruptPriorityNormal, nullptr,
                                  nullptr);
    if (result != TokaHalSdErrorNone) {
        mask_data_irqs();
        clear_static_flags();
        // After a failure the state of the card is unknown. Later transfers report an absent card
        // until toka_hal_sdmmc_init_card has succeeded again.
        sd_mmc.card_alive = false;
    }
    return result;
}

}  // namespace

// Call this before identifying a card, since it marks the card as absent. With the kernel running,
// the event object is created once and reused by later calls; without it, completion is polled.
void toka_hal_sdmmc_init(bool have_rtos) {
    if (have_rtos) {
        if (sd_mmc_dma.event == nullptr) sd_mmc_dma.event = toka_event_flag_alloc();
    } else {
        sd_mmc_dma.event = nullptr;
        sd_mmc_dma.event_flags = 0;
    }
    sd_mmc.card_alive = false;
    toka_log_print_format(TokaLogLevelInfo, TAG, "Init OK");
}

// Identifies whatever card is present, and may be called again after a failed transfer. The card
// is marked absent at the start and alive only at the very end, so no early return leaves a
// half-identified card usable.
TokaHalSdError toka_hal_sdmmc_init_card(void) {
    sd_mmc.card_alive = false;
    configure_pins();
    toka_delay_ms(135);  // card supply settling; there is no supply switch
    sdmmc_clk = clock_frequency();

    // A fresh identification: nothing of the last card carries over.
    std::memset(&sd_mmc.csd, 0, sizeof(sd_mmc.csd));
    std::memset(&sd_mmc.status, 0, sizeof(sd_mmc.status));
    std::memset(&sd_mmc.info, 0, sizeof(sd_mmc.info));
    std::memset(&sd_mmc.ext_csd_reg, 0, sizeof(sd_mmc.ext_csd_reg));
    sd_mmc.card_rca = 0;

    // MMC comes first: an SD card does not take part in the MMC operating condition exchange, so
    // this attempt fails and the SD sequence begins with a fresh reset.
    TokaHalSdError result = sdmmc_init_mmc();
    if (result != TokaHalSdErrorNone) {
        toka_log_print_format(TokaLogLevelInfo, TAG, "MMC init failed, trying SD card");
        // The MMC attempt may already have stored a type and a size, which must not mix with the
        // SD results.
        std::memset(&sd_mmc.info, 0, sizeof(sd_mmc.info));
        result = sdmmc_init_sdcard();
        if (result != TokaHalSdErrorNone) {
            toka_log_print_format(TokaLogLevelError, TAG, "SD card init failed");
            return result;
        }
    }
    sd_mmc.card_alive = true;
    return TokaHalSdErrorNone;
}

TokaHalSdError toka_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count,
                                          size_t timeout_ms) {
    return sdmmc_transfer(true, buffer, nullptr, address, count, timeout_ms);
}

TokaHalSdError toka_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count,
                                           size_t timeout_ms) {
    return sdmmc_transfer(false, nullptr, buffer, address, count, timeout_ms);
}

TokaHalSdError toka_hal_sdmmc_get_card_info(TokaHalSdInfo* info) {
    toka_check(info != nullptr);
    if (!sd_mmc.card_alive) return TokaHalSdErrorCardAbsent;
    *info = sd_mmc.info;
    return TokaHalSdErrorNone;
}

// Reports the outcome of the last identification or transfer without asking the card, so a removed
// card is noticed only when a transfer fails.
bool toka_hal_sd_alive(void) { return sd_mmc.card_alive; }
