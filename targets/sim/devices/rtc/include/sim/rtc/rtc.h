// The backup domain of the virtual board: the RTC, the tamper block's 32
// backup registers and the backup SRAM. All three outlive a reset of the
// board (a run ends, the next one starts) and the clock keeps counting across
// it; between processes they travel in a state file.
//
// The RTC counts the 32.768 kHz crystal in virtual time (the clock stands
// still between runs and between processes). Asynchronous prescaler A and
// synchronous prescaler S (PRER) give the sub-second counter SSR, which
// counts down from S at 32768 / (A + 1) Hz; when it passes 0 it reloads S and
// the calendar (TR, DR, BCD, two-digit year from 2000, weekday as written and
// advanced at midnight) moves one second. The firmware sees:
//  - write protection (WPR 0xCA, 0x53; anything else locks again);
//  - initialisation mode (ICSR INIT, INITF at once): the calendar stops and
//    TR, DR and PRER may be written; leaving it restarts the count with
//    SSR = S;
//  - RSF: cleared by software (or by leaving initialisation mode, or a
//    shift), set again two crystal periods later; reading SSR or TR freezes
//    the shadow values until DR is read;
//  - SHIFTR: ADD1S adds a second, SUBFS is added to the sub-second counter
//    (which may then read above S).
#pragma once

#include <cstdint>
#include <string>

namespace sim::rtc {

struct Calendar {
    uint16_t year = 2000;  // 2000..2099
    uint8_t month = 1;
    uint8_t day = 1;
    uint8_t weekday = 1;  // 1 Monday .. 7 Sunday, as the firmware wrote it
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint32_t subseconds = 0;  // SSR
};

struct RtcConfig {
    // State file: loaded when present, written at the end of every run and
    // when the model goes away. Empty: nothing is kept between processes.
    std::string state_path;
};

class Rtc {
  public:
    explicit Rtc(RtcConfig config = {});
    ~Rtc();
    Rtc(const Rtc&) = delete;
    Rtc& operator=(const Rtc&) = delete;

    // The calendar now (frozen between runs).
    Calendar now() const;
    uint32_t prediv_s() const;
    uint32_t prediv_a() const;
    // Sets the calendar as a running clock, as a scenario would before a run.
    void set(const Calendar& calendar);

    uint32_t backup_register(unsigned index) const;
    void set_backup_register(unsigned index, uint32_t value);

    // Battery and supply gone: the backup domain and the backup SRAM are lost
    // (clock back at its reset value 2000-01-01, registers and SRAM zero).
    void power_loss();

    // The state file: the magic "T36BKUP" and the format version '1', then
    // the clock, the registers and the backup SRAM, in a fixed size.
    bool save_state(const std::string& path) const;
    // False when the file is missing or not a state file (nothing changes).
    bool load_state(const std::string& path);
    // Whether `path` is a state file save_state wrote (magic, version, size);
    // `error` says why not.
    static bool is_state_file(const std::string& path, std::string* error);

    static uint32_t rtc_read(void* ctx, uint32_t offset, uint32_t bytes);
    static uint64_t rtc_stable(void* ctx, uint32_t offset, uint32_t bytes);
    static void rtc_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
    static uint32_t tamp_read(void* ctx, uint32_t offset, uint32_t bytes);
    static void tamp_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    uint64_t lse_now() const;
    uint64_t seconds_now(uint32_t* ss, uint8_t* weekday) const;
    void rebase(uint64_t seconds, uint32_t ss, uint8_t weekday);
    void run_ended();
    void run_started();

    RtcConfig config_;
    // Backup-domain state (what the state file holds).
    uint64_t lse_base_ = 0;     // crystal periods counted before the current run
    uint64_t ref_lse_ = 0;      // crystal time of the reference point
    uint64_t ref_seconds_ = 0;  // calendar at the reference point, seconds since 2000-01-01
    uint32_t ref_ss_ = 255;
    uint8_t ref_weekday_ = 1;
    uint32_t prer_ = 0x007F00FFu;
    uint32_t cr_ = 0;
    uint32_t rtc_privcfgr_ = 0;
    uint32_t rtc_seccfgr_ = 0;
    uint32_t calr_ = 0;
    uint32_t bkpr_[32] = {};
    uint32_t tamp_cr_[4] = {};
    uint32_t tamp_seccfgr_ = 0;
    uint32_t tamp_privcfgr_ = 0;
    // Interface state (lost at a reset of the board).
    bool unlocked_ = false;
    int wpr_step_ = 0;
    bool init_mode_ = false;
    uint64_t rsf_from_lse_ = 0;  // RSF reads set from this crystal time on
    bool shadow_locked_ = false;
    uint64_t shadow_seconds_ = 0;
    uint32_t shadow_ss_ = 0;
    uint8_t shadow_weekday_ = 0;
};

// Civil calendar helpers (2000-01-01 = day 0).
uint64_t calendar_to_seconds(const Calendar& calendar);
Calendar seconds_to_calendar(uint64_t seconds, uint8_t weekday);

}  // namespace sim::rtc
