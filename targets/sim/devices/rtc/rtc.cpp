/*
 * Computes the calendar on demand instead of ticking it. A reference point (crystal time, seconds,
 * sub-second count, weekday) is kept, and seconds_now derives the present from the crystal periods
 * elapsed since then; setting, shifting or loading the time moves that point with rebase. The
 * firmware reaches the same state through the static register callbacks, while the run hooks reset
 * the register interface and add each finished run to lse_base_. The state file stores the
 * calendar already evaluated, so a load starts a fresh reference point.
 */
#include <ll/bkpsram.h>
#include <ll/rtc.h>
#include <sim/cpu.h>
#include <sim/rtc/rtc.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace sim::rtc {
namespace {

constexpr uint64_t kLseHz = 32768;
constexpr uint64_t kSecondsPerDay = 86400;
constexpr uint32_t kRtcWindow = 0x400;
constexpr uint32_t kTampWindow = 0x400;
constexpr uint32_t kRsfDelayLse = 2;
constexpr char kStateMagic[8] = {'T', '3', '6', 'B', 'K', 'U', 'P', '1'};

bool leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1..12, because it indexes the table directly; callers with raw register values
// have to check it first.
unsigned days_in_month(unsigned year, unsigned month) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Packs two decimal digits, so the value must be below 100: 59 gives 0x59.
uint32_t bcd(unsigned value) { return ((value / 10) << 4) | (value % 10); }
// The digits are not checked: 0x59 gives 59, and 0x1F gives 25.
unsigned from_bcd(uint32_t value) { return ((value >> 4) & 0xF) * 10 + (value & 0xF); }

// Rounds down to whole crystal periods. The product has to fit in 64 bits, which holds for cycle
// counts below 2^49.
uint64_t cycles_to_lse(uint64_t cycles) { return cycles * kLseHz / SIM_CPU_HZ; }

// Written to disk as raw bytes, so field order, types and BKPSRAM_SIZE are the file format. A
// change to any of them needs a new last character in kStateMagic, or older files would be taken
// for the new layout or refused for their size alone.
struct StateFile {
    char magic[8];
    uint64_t ref_seconds;
    uint32_t ref_ss;
    uint32_t ref_weekday;
    uint32_t prer;
    uint32_t cr;
    uint32_t rtc_privcfgr;
    uint32_t rtc_seccfgr;
    uint32_t calr;
    uint32_t bkpr[32];
    uint32_t tamp_cr[4];
    uint32_t tamp_seccfgr;
    uint32_t tamp_privcfgr;
    uint8_t bkpsram[ll::BKPSRAM_SIZE];
};

}  // namespace

// Counts whole days first, then adds the time of day. 2001-03-01 00:00:00 is 366 + 31 + 28 = 425
// days, or 36720000 seconds. Month and day must be at least 1; the weekday and the sub-seconds
// play no part.
uint64_t calendar_to_seconds(const Calendar& c) {
    uint64_t days = 0;
    for (unsigned y = 2000; y < c.year; y++) days += leap(y) ? 366 : 365;
    for (unsigned m = 1; m < c.month; m++) days += days_in_month(c.year, m);
    days += c.day - 1U;
    return days * kSecondsPerDay + c.hour * 3600U + c.minute * 60U + c.second;
}

// Inverse of calendar_to_seconds: day 425 loses 366 for 2000, then 31 and 28 for January and
// February 2001, and the 0 left over becomes 1 March. The weekday is passed through, not derived
// from the date, and subseconds stays 0 for the caller to fill in.
Calendar seconds_to_calendar(uint64_t seconds, uint8_t weekday) {
    Calendar c;
    uint64_t days = seconds / kSecondsPerDay;
    const uint64_t rest = seconds % kSecondsPerDay;
    c.hour = static_cast<uint8_t>(rest / 3600);
    c.minute = static_cast<uint8_t>(rest / 60 % 60);
    c.second = static_cast<uint8_t>(rest % 60);
    unsigned year = 2000;
    while (days >= (leap(year) ? 366U : 365U)) {
        days -= leap(year) ? 366 : 365;
        year++;
    }
    unsigned month = 1;
    while (days >= days_in_month(year, month)) {
        days -= days_in_month(year, month);
        month++;
    }
    c.year = static_cast<uint16_t>(year);
    c.month = static_cast<uint8_t>(month);
    c.day = static_cast<uint8_t>(days + 1);
    c.weekday = weekday;
    return c;
}

Rtc::Rtc(RtcConfig config) : config_(std::move(config)) {
    ll::bkpsram();  // the backup SRAM exists from here on
    // Loaded before the registers are mapped, so the first access already sees the restored state.
    // A missing or foreign file leaves the member defaults in force.
    if (!config_.state_path.empty()) load_state(config_.state_path);
    sim_mmio_map(ll::RTC_BASE, kRtcWindow, rtc_read, rtc_write, this);
    sim_mmio_set_stable(ll::RTC_BASE, rtc_stable);
    sim_mmio_map(ll::TAMP_BASE, kTampWindow, tamp_read, tamp_write, this);
    sim_on_run_start([](void* ctx) { static_cast<Rtc*>(ctx)->run_started(); }, this);
    sim_on_run_end([](void* ctx) { static_cast<Rtc*>(ctx)->run_ended(); }, this);
    // Called by hand as well, so that the interface state and the RSF time are right before any
    // run has begun.
    run_started();
}

Rtc::~Rtc() {
    // The hooks go first, so that no run event can reach an object being torn down. The state is
    // saved last, when the registers are no longer reachable but the members still hold their
    // values.
    sim_remove_run_hooks(this);
    sim_mmio_unmap(ll::TAMP_BASE);
    sim_mmio_unmap(ll::RTC_BASE);
    if (!config_.state_path.empty()) save_state(config_.state_path);
}

uint64_t Rtc::lse_now() const {
    // sim_now() counts within the current run, so the periods of the earlier runs come from
    // lse_base_. Between runs only the base counts, which makes the clock stand still.
    return lse_base_ + (sim_board_running() ? cycles_to_lse(sim_now()) : 0);
}

void Rtc::run_started() {
    // The interface comes out of reset; the counters in the backup domain run on.
    unlocked_ = false;
    wpr_step_ = 0;
    init_mode_ = false;
    shadow_locked_ = false;
    // Uses the crystal time at the start of the run, so the firmware sees RSF clear at first and
    // has to wait two periods for it.
    rsf_from_lse_ = lse_now() + kRsfDelayLse;
}

void Rtc::run_ended() {
    if (init_mode_) {
        // The calendar was stopped; it restarts from where it stood.
        ref_lse_ = lse_base_ + cycles_to_lse(sim_board_end_cycles());
        init_mode_ = false;
    }
    lse_base_ += cycles_to_lse(sim_board_end_cycles());
    if (!config_.state_path.empty()) save_state(config_.state_path);
}

// Turns the elapsed crystal periods into ticks of A + 1 periods and runs the down-counter
// arithmetically. With S = 255 and a reference count of 255, 255 ticks bring SSR to 0 in the same
// second; tick 256 gives after = 0, so one second more and SSR = 255 again. In initialisation mode
// the reference itself is returned, which is how the calendar stops. Either output pointer may be
// null.
uint64_t Rtc::seconds_now(uint32_t* ss, uint8_t* weekday) const {
    const uint32_t s = prer_ & ll::RTC_PRER_PREDIV_S_MASK;
    const uint64_t a = ((prer_ & ll::RTC_PRER_PREDIV_A_MASK) >> ll::RTC_PRER_PREDIV_A_POS) + 1;
    uint64_t seconds = ref_seconds_;
    uint32_t counter = ref_ss_;
    if (!init_mode_) {
        const uint64_t now = lse_now();
        // The comparison keeps the unsigned difference from wrapping when the reference is not in
        // the past.
        const uint64_t ticks = now > ref_lse_ ? (now - ref_lse_) / a : 0;
        if (ticks <= counter) {
            // A shift can leave the reference count above S; it then counts down from there, and S
            // matters only from the first reload on.
            counter -= static_cast<uint32_t>(ticks);
        } else {
            const uint64_t after = ticks - counter - 1;  // ticks after the first reload
            seconds += 1 + after / (s + 1U);
            counter = s - static_cast<uint32_t>(after % (s + 1U));
        }
    }
    // Counts the midnights between the reference and now, not whole 24-hour spans, so a weekday
    // changes at 00:00 even if the reference was at 23:59. Weekday 7 plus one midnight gives (6 +
    // 1) % 7 + 1 = 1. A weekday of 0 is returned unchanged.
    const uint64_t days = seconds / kSecondsPerDay - ref_seconds_ / kSecondsPerDay;
    uint8_t wd = ref_weekday_;
    if (wd >= 1 && wd <= 7) wd = static_cast<uint8_t>((wd - 1 + days) % 7 + 1);
    if (ss != nullptr) *ss = counter;
    if (weekday != nullptr) *weekday = wd;
    return seconds;
}

// Makes the given calendar the truth as of this moment. The arguments must be worked out
// beforehand, because seconds_now depends on the fields overwritten here. Prescaler A starts over
// too: a part of a tick that has already elapsed is dropped.
void Rtc::rebase(uint64_t seconds, uint32_t ss, uint8_t weekday) {
    ref_lse_ = lse_now();
    ref_seconds_ = seconds;
    ref_ss_ = ss;
    ref_weekday_ = weekday;
}

Calendar Rtc::now() const {
    uint32_t ss = 0;
    uint8_t wd = 0;
    const uint64_t seconds = seconds_now(&ss, &wd);
    Calendar c = seconds_to_calendar(seconds, wd);
    c.subseconds = ss;
    return c;
}

uint32_t Rtc::prediv_s() const { return prer_ & ll::RTC_PRER_PREDIV_S_MASK; }
uint32_t Rtc::prediv_a() const {
    return (prer_ & ll::RTC_PRER_PREDIV_A_MASK) >> ll::RTC_PRER_PREDIV_A_POS;
}

// The fields are taken unchecked and must form a valid date. subseconds is the raw SSR count, so
// with the default 0 the second moves on at the very next tick.
void Rtc::set(const Calendar& c) { rebase(calendar_to_seconds(c), c.subseconds, c.weekday); }

uint32_t Rtc::backup_register(unsigned index) const { return index < 32 ? bkpr_[index] : 0; }

void Rtc::set_backup_register(unsigned index, uint32_t value) {
    if (index < 32) bkpr_[index] = value;
}

void Rtc::power_loss() {
    prer_ = 0x007F00FFu;
    cr_ = 0;
    rtc_privcfgr_ = rtc_seccfgr_ = calr_ = 0;
    std::memset(bkpr_, 0, sizeof(bkpr_));
    std::memset(tamp_cr_, 0, sizeof(tamp_cr_));
    tamp_seccfgr_ = tamp_privcfgr_ = 0;
    init_mode_ = false;
    // prer_ has to be back at its reset value by now, since prediv_s() reads it; the count starts
    // at 255.
    rebase(0, prediv_s(), 6);  // 2000-01-01 was a Saturday
    volatile uint8_t* sram = ll::bkpsram();
    for (uint32_t i = 0; i < ll::BKPSRAM_SIZE; i++) sram[i] = 0;
}

// Evaluates the calendar as of this moment instead of storing the reference point, whose crystal
// time means nothing in another process.
bool Rtc::save_state(const std::string& path) const {
    StateFile f{};
    std::memcpy(f.magic, kStateMagic, sizeof(kStateMagic));
    uint8_t wd = 0;
    f.ref_seconds = seconds_now(&f.ref_ss, &wd);
    f.ref_weekday = wd;
    f.prer = prer_;
    f.cr = cr_;
    f.rtc_privcfgr = rtc_privcfgr_;
    f.rtc_seccfgr = rtc_seccfgr_;
    f.calr = calr_;
    std::memcpy(f.bkpr, bkpr_, sizeof(bkpr_));
    std::memcpy(f.tamp_cr, tamp_cr_, sizeof(tamp_cr_));
    f.tamp_seccfgr = tamp_seccfgr_;
    f.tamp_privcfgr = tamp_privcfgr_;
    const volatile uint8_t* sram = ll::bkpsram();
    for (uint32_t i = 0; i < ll::BKPSRAM_SIZE; i++) f.bkpsram[i] = sram[i];
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(&f, sizeof(f), 1, file) == 1;
    // fclose stands on the left so that it runs even after a failed write. Its result counts
    // because buffered data may reach the file only there.
    return std::fclose(file) == 0 && ok;
}

// Tests the magic, then the version character, then the size, so that the message names the most
// basic mismatch. `error` must not be null; it is written only on failure.
bool Rtc::is_state_file(const std::string& path, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot be read";
        return false;
    }
    StateFile f{};
    const size_t got = std::fread(&f, 1, sizeof(f), file);
    // The read above stops at sizeof(f), so one more byte tells an exact file from a longer one.
    const bool longer = std::fgetc(file) != EOF;
    std::fclose(file);
    if (got < sizeof(kStateMagic) ||
        std::memcmp(f.magic, kStateMagic, sizeof(kStateMagic) - 1) != 0) {
        *error = "not a state file written by t36-sim (no T36BKUP magic)";
        return false;
    }
    if (f.magic[sizeof(kStateMagic) - 1] != kStateMagic[sizeof(kStateMagic) - 1]) {
        *error = std::string("state file of another version ('") +
                 f.magic[sizeof(kStateMagic) - 1] + "', this t36-sim writes '" +
                 kStateMagic[sizeof(kStateMagic) - 1] + "')";
        return false;
    }
    if (got != sizeof(f) || longer) {
        *error = "state file of the wrong size (" + std::to_string(sizeof(f)) + " bytes expected)";
        return false;
    }
    return true;
}

bool Rtc::load_state(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    StateFile f{};
    const bool ok = std::fread(&f, sizeof(f), 1, file) == 1;
    std::fclose(file);
    // The last check before any member changes; from here on the load cannot fail, so a refused
    // file leaves the clock and the registers as they were.
    if (!ok || std::memcmp(f.magic, kStateMagic, sizeof(kStateMagic)) != 0) return false;
    prer_ = f.prer;
    cr_ = f.cr;
    rtc_privcfgr_ = f.rtc_privcfgr;
    rtc_seccfgr_ = f.rtc_seccfgr;
    calr_ = f.calr;
    std::memcpy(bkpr_, f.bkpr, sizeof(bkpr_));
    std::memcpy(tamp_cr_, f.tamp_cr, sizeof(tamp_cr_));
    tamp_seccfgr_ = f.tamp_seccfgr;
    tamp_privcfgr_ = f.tamp_privcfgr;
    init_mode_ = false;
    // The stored calendar is tied to the present crystal time, so the time between saving and
    // loading does not count.
    rebase(f.ref_seconds, f.ref_ss, static_cast<uint8_t>(f.ref_weekday));
    volatile uint8_t* sram = ll::bkpsram();
    for (uint32_t i = 0; i < ll::BKPSRAM_SIZE; i++) sram[i] = f.bkpsram[i];
    return true;
}

uint32_t Rtc::rtc_read(void* ctx, uint32_t offset, uint32_t) {
    auto* self = static_cast<Rtc*>(ctx);
    // Takes a fresh sample unless an earlier SSR or TR read has frozen one. Without this, firmware
    // reading SSR, TR and DR across a second or midnight could combine values from different
    // moments.
    auto snapshot = [self] {
        if (!self->shadow_locked_) {
            self->shadow_seconds_ = self->seconds_now(&self->shadow_ss_, &self->shadow_weekday_);
        }
    };
    switch (offset) {
        case 0x00: {  // TR
            snapshot();
            self->shadow_locked_ = true;
            const uint64_t rest = self->shadow_seconds_ % kSecondsPerDay;
            return (bcd(static_cast<unsigned>(rest / 3600)) << 16) |
                   (bcd(static_cast<unsigned>(rest / 60 % 60)) << 8) |
                   bcd(static_cast<unsigned>(rest % 60));
        }
        case 0x04: {  // DR: releases the shadow registers
            snapshot();
            self->shadow_locked_ = false;
            const Calendar c = seconds_to_calendar(self->shadow_seconds_, self->shadow_weekday_);
            // Weekday in bits 15..13, the rest BCD: Thursday 2024-02-29 reads as 0x248229.
            return (bcd(c.year % 100U) << 16) | ((c.weekday & 7U) << 13) | (bcd(c.month) << 8) |
                   bcd(c.day);
        }
        case 0x08:  // SSR
            snapshot();
            self->shadow_locked_ = true;
            return self->shadow_ss_;
        case 0x0C: {  // ICSR
            uint32_t value = ll::RTC_ICSR_INITS;
            if (self->init_mode_) value |= ll::RTC_ICSR_INIT | ll::RTC_ICSR_INITF;
            if (!self->init_mode_ && self->lse_now() >= self->rsf_from_lse_) {
                value |= ll::RTC_ICSR_RSF;
            }
            return value;
        }
        case 0x10:
            return self->prer_;
        case 0x18:
            return self->cr_;
        case 0x1C:
            return self->rtc_privcfgr_;
        case 0x20:
            return self->rtc_seccfgr_;
        case 0x28:
            return self->calr_;
        default:
            return 0;
    }
}

// ICSR changes without a write only when RSF comes up; the calendar
// registers are not read without effect, so they are never stable.
uint64_t Rtc::rtc_stable(void* ctx, uint32_t offset, uint32_t) {
    const auto* self = static_cast<const Rtc*>(ctx);
    // Zero tells the caller that a repeated read may differ or have an effect; UINT64_MAX means
    // that the value holds until something is written.
    if (offset != 0x0C) return 0;
    if (self->init_mode_ || self->lse_now() >= self->rsf_from_lse_) return UINT64_MAX;
    // The first cycle whose crystal count reaches rsf_from_lse_.
    const uint64_t periods = self->rsf_from_lse_ - self->lse_base_;
    // Rounded up, because cycles_to_lse rounds down: one cycle earlier it would still yield a
    // period too few. lse_base_ was taken off since cycles are counted from the start of the run.
    return (periods * SIM_CPU_HZ + kLseHz - 1) / kLseHz;
}

void Rtc::rtc_write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* self = static_cast<Rtc*>(ctx);
    // Handled ahead of the lock check, as this is the register that opens the lock. A wrong value
    // locks and also restarts the key sequence, so both keys have to be written again.
    if (offset == 0x24) {  // WPR
        if (self->wpr_step_ == 0 && value == ll::RTC_WPR_KEY1) {
            self->wpr_step_ = 1;
        } else if (self->wpr_step_ == 1 && value == ll::RTC_WPR_KEY2) {
            self->wpr_step_ = 0;
            self->unlocked_ = true;
        } else {
            self->wpr_step_ = 0;
            self->unlocked_ = false;
        }
        return;
    }
    if (offset == 0x0C) {  // ICSR: INIT needs the key, RSF clears by writing 0
        // Takes effect even while the registers are locked, unlike INIT below.
        if ((value & ll::RTC_ICSR_RSF) == 0) self->rsf_from_lse_ = self->lse_now() + kRsfDelayLse;
        if (!self->unlocked_) return;
        const bool init = (value & ll::RTC_ICSR_INIT) != 0;
        if (init && !self->init_mode_) {
            uint32_t ss = 0;
            uint8_t wd = 0;
            // Evaluated while the clock still counts as running. Once init_mode_ is set,
            // seconds_now returns the reference point, so that point has to hold the present time
            // first.
            const uint64_t seconds = self->seconds_now(&ss, &wd);
            self->rebase(seconds, ss, wd);
            self->init_mode_ = true;
        } else if (!init && self->init_mode_) {
            self->init_mode_ = false;
            // Starts counting from whatever TR and DR writes left in the reference, with the
            // prescaler now in PRER. The time spent in initialisation mode is skipped, because
            // rebase moves the crystal reference to now.
            self->rebase(self->ref_seconds_, self->prediv_s(), self->ref_weekday_);
            self->rsf_from_lse_ = self->lse_now() + kRsfDelayLse;
        }
        return;
    }
    if (!self->unlocked_) return;
    switch (offset) {
        case 0x00:  // TR
            if (self->init_mode_) {
                const uint64_t day = self->ref_seconds_ / kSecondsPerDay;
                // Replaces the time of day and keeps the date: 0x123456 becomes 12:34:56, or 45296
                // seconds into the day. The hour mask leaves out bit 22, so hours are taken as
                // 24-hour values.
                self->ref_seconds_ = day * kSecondsPerDay + from_bcd((value >> 16) & 0x3F) * 3600U +
                                     from_bcd((value >> 8) & 0x7F) * 60U + from_bcd(value & 0x7F);
            }
            break;
        case 0x04:  // DR
            if (self->init_mode_) {
                // Starts from the current reference so that the time of day survives; TR and DR
                // can therefore be written in either order.
                Calendar c = seconds_to_calendar(self->ref_seconds_, self->ref_weekday_);
                c.year = static_cast<uint16_t>(2000 + from_bcd((value >> 16) & 0xFF));
                c.month = static_cast<uint8_t>(from_bcd((value >> 8) & 0x1F));
                c.day = static_cast<uint8_t>(from_bcd(value & 0x3F));
                // The month is put in range first because days_in_month indexes its table with it.
                // A day that the month lacks, such as 30 February, becomes the 1st.
                if (c.month < 1 || c.month > 12) c.month = 1;
                if (c.day < 1 || c.day > days_in_month(c.year, c.month)) c.day = 1;
                self->ref_seconds_ = calendar_to_seconds(c);
                self->ref_weekday_ = static_cast<uint8_t>((value >> 13) & 7);
            }
            break;
        case 0x10:
            if (self->init_mode_) self->prer_ = value & 0x007F7FFFu;
            break;
        case 0x18:
            self->cr_ = value;
            break;
        case 0x1C:
            self->rtc_privcfgr_ = value;
            break;
        case 0x20:
            self->rtc_seccfgr_ = value;
            break;
        case 0x28:
            self->calr_ = value;
            break;
        case 0x2C: {  // SHIFTR
            if (self->init_mode_) break;
            uint32_t ss = 0;
            uint8_t wd = 0;
            uint64_t seconds = self->seconds_now(&ss, &wd);
            if ((value & ll::RTC_SHIFTR_ADD1S) != 0) {
                seconds++;
                // The new reference already lies on the next day, so seconds_now will not count
                // this midnight; the weekday has to be advanced here.
                if (seconds % kSecondsPerDay == 0 && wd >= 1 && wd <= 7) {
                    wd = static_cast<uint8_t>(wd % 7 + 1);
                }
            }
            // A larger count takes longer to reach 0, which delays the clock. With S = 255, SSR at
            // 100 and SUBFS = 200, the counter becomes 300 and the next second comes 200/256 s
            // later; with ADD1S as well, the net effect is an advance of 56/256 s.
            ss += value & ll::RTC_SHIFTR_SUBFS_MASK;
            self->rebase(seconds, ss, wd);
            self->rsf_from_lse_ = self->lse_now() + kRsfDelayLse;
            break;
        }
        default:
            break;
    }
}

uint32_t Rtc::tamp_read(void* ctx, uint32_t offset, uint32_t) {
    auto* self = static_cast<Rtc*>(ctx);
    // One word per register: offset 0x100 is register 0 and 0x17C is register 31.
    if (offset >= 0x100 && offset < 0x180) return self->bkpr_[(offset - 0x100) / 4];
    switch (offset) {
        case 0x00:
        case 0x04:
        case 0x08:
        case 0x0C:
            return self->tamp_cr_[offset / 4];
        case 0x20:
            return self->tamp_seccfgr_;
        case 0x24:
            return self->tamp_privcfgr_;
        default:
            return 0;
    }
}

void Rtc::tamp_write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* self = static_cast<Rtc*>(ctx);
    // The RTC's write protection does not apply here: backup registers can be written without the
    // WPR keys.
    if (offset >= 0x100 && offset < 0x180) {
        self->bkpr_[(offset - 0x100) / 4] = value;
        return;
    }
    switch (offset) {
        case 0x00:
        case 0x04:
        case 0x08:
        case 0x0C:
            self->tamp_cr_[offset / 4] = value;
            break;
        case 0x20:
            self->tamp_seccfgr_ = value;
            break;
        case 0x24:
            self->tamp_privcfgr_ = value;
            break;
        default:
            break;
    }
}

}  // namespace sim::rtc
