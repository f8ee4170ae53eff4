/*
 * Keeps the calendar on the low-speed crystal, converts dates to and from seconds since 1970, and
 * holds a small record in backup SRAM. The early RTC step selects the clock source and opens the
 * bus clock, which the later step needs to program the prescalers. Setting the time writes whole
 * seconds and then shifts the counter by the milliseconds; reading undoes that shift while it
 * still shows. The record's early step validates or migrates it before acting on its debug flag,
 * and its later step logs the outcome.
 */
#include <ll/bkpsram.h>
#include <ll/poll.h>
#include <ll/pwr.h>
#include <ll/rcc.h>
#include <ll/rcc_bits.h>
#include <ll/rtc.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>
#include <toka/core/thread.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_rtc.h>
#include <toka_hal/toka_hal_version.h>

#include <cstring>

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
// The crystal's 32768 Hz divided by (127 + 1) and then by (255 + 1) gives 1 Hz, so the sub-second
// counter moves in steps of 1/256 s.
constexpr uint32_t kAsyncPrescaler = 127;
constexpr uint32_t kSyncPrescaler = 255;
constexpr uint32_t kSyncTimeoutMs = 1000;
constexpr uint16_t kFirstYear = 1970;

// RCC backup-domain control (BDCR) and the RTC's bus clock.
constexpr uint32_t kBdcrLseOn = 1U << 0;
constexpr uint32_t kBdcrLseRdy = 1U << 1;
constexpr uint32_t kBdcrLseDrvMask = 3U << 3;
constexpr uint32_t kBdcrRtcSelMask = 3U << 8;
constexpr uint32_t kBdcrRtcSelLse = 1U << 8;
constexpr uint32_t kBdcrRtcEn = 1U << 15;
constexpr uint32_t kBdcrBdRst = 1U << 16;
constexpr uint32_t kApb3EnrRtcApbEn = 1U << 21;
constexpr uint32_t kAhb3EnrPwrEn = 1U << 2;
// The crystal gets the clock layer's limit (its start-up is the same wait).
constexpr uint32_t kLseReadyMs = 5000;

// Packs two decimal digits into one byte, tens in the high nibble: 59 becomes 0x59. Values must
// stay below 100.
uint32_t bcd(uint32_t value) { return ((value / 10U) << 4) | (value % 10U); }
uint32_t from_bcd(uint32_t value) { return ((value >> 4) & 0xFU) * 10U + (value & 0xFU); }

// The RTC accepts protected writes only after both keys arrive in this order; write_protection_on
// must close the sequence.
void write_protection_off() {
    RTC->WPR.write(ll::RTC_WPR_KEY1);
    RTC->WPR.write(ll::RTC_WPR_KEY2);
}

void write_protection_on() { RTC->WPR.write(ll::RTC_WPR_LOCK); }

// The calendar stands still once INITF is set, which is when the time and the prescalers may be
// written. exit_init_mode starts it again.
void enter_init_mode() {
    RTC->ICSR.set(ll::RTC_ICSR_INIT);
    ll::PollDeadline forever = ll::poll_forever();
    ll::poll(
        RTC->ICSR, [](uint32_t v) { return (v & ll::RTC_ICSR_INITF) != 0; }, forever);
}

void exit_init_mode() { RTC->ICSR.clear(ll::RTC_ICSR_INIT); }

void wait_sync_no_limit() {
    ll::PollDeadline forever = ll::poll_forever();
    ll::poll(
        RTC->ICSR, [](uint32_t v) { return (v & ll::RTC_ICSR_RSF) != 0; }, forever);
}

// ---- Persistent record ------------------------------------------------------------

bool nvm_was_reset;

// The record is laid directly over the backup SRAM, so every access through this pointer touches
// the stored data.
NvmData* nvm() { return reinterpret_cast<NvmData*>(const_cast<uint8_t*>(ll::bkpsram())); }

// Version 0 is refused even with the right magic; any other version is accepted here and sorted
// out by the early init.
bool nvm_is_valid() { return nvm()->magic == TOKA_HAL_NVM_MAGIC && nvm()->version != 0; }

uint32_t running_version_address() { return memmgr_device_address(version_get()); }

// Version 2 added the address of the running image's version record.
void nvm_migrate_1_to_2() { nvm()->version_record = running_version_address(); }

}  // namespace

// ---- RTC ------------------------------------------------------------------------

void toka_hal_rtc_init_early(void) {
    ll::RccRegs* rcc = LL_PERIPH(ll::RccRegs, ll::RCC_BASE);
    // The backup domain outlives a system reset. If the crystal is already selected, this block is
    // skipped and the running calendar is left alone.
    if ((rcc->BDCR.read() & kBdcrRtcSelMask) != kBdcrRtcSelLse) {
        // The backup domain opened for writing, with the power controller's
        // clock on for as long as that takes.
        const bool pwr_clock_was_on = (rcc->AHB3ENR.read() & kAhb3EnrPwrEn) != 0;
        if (!pwr_clock_was_on) rcc->AHB3ENR.set(kAhb3EnrPwrEn);
        PWR->DBPR.set(ll::PWR_DBPR_DBP);
        // The clock source can be changed again only after a backup-domain reset. That reset also
        // wipes the calendar and the backup registers, so the marker test in toka_hal_rtc_init
        // then sets the first date.
        rcc->BDCR.set(kBdcrBdRst);
        rcc->BDCR.clear(kBdcrBdRst);
        rcc->BDCR.modify(kBdcrLseDrvMask, kBdcrLseOn);  // lowest drive strength
        // The limit is counted in CPU cycles: at 160 cycles per microsecond, for example, 5000 ms
        // comes to 800,000,000.
        ll::PollDeadline deadline = ll::poll_deadline_cycles(
            static_cast<uint64_t>(kLseReadyMs) * 1000U * toka_hal_cpu_get_cycles_per_us(), false);
        if (!ll::poll(
                rcc->BDCR, [](uint32_t v) { return (v & kBdcrLseRdy) != 0; }, deadline)) {
            toka_crash("LSE not ready");
        }
        rcc->BDCR.modify(kBdcrRtcSelMask, kBdcrRtcSelLse);
        if (!pwr_clock_was_on) rcc->AHB3ENR.clear(kAhb3EnrPwrEn);
    }
    rcc->BDCR.set(kBdcrRtcEn);
    // The RTC's bus clock, also in autonomous mode.
    rcc->APB3ENR.set(kApb3EnrRtcApbEn);
    rcc->SRDAMR.set(ll::RCC_SRDAMR_RTCAPBAMEN);
}

void toka_hal_rtc_deinit_early(void) {}

void toka_hal_rtc_init(void) {
    write_protection_off();
    enter_init_mode();
    // 24-hour format: the reader decodes hours 0 to 23 and looks at no AM/PM bit.
    RTC->CR.clear(ll::RTC_CR_FMT);
    RTC->PRER.write((kAsyncPrescaler << ll::RTC_PRER_PREDIV_A_POS) | kSyncPrescaler);
    exit_init_mode();
    write_protection_on();

    // Backup registers: unprivileged, non-secure.
    TAMP->PRIVCFGR.clear(ll::TAMP_PRIVCFGR_BKPRWPRIV | ll::TAMP_PRIVCFGR_BKPWPRIV);
    TAMP->SECCFGR.clear(ll::TAMP_SECCFGR_BKPRWSEC_MASK | ll::TAMP_SECCFGR_BKPWSEC_MASK);

    // The marker sits in a backup register, so it survives a reset along with the calendar. Only
    // when it is absent is the clock set, to 2026-01-01 00:00:00.
    if (TAMP->BKPR[0].read() != TOKA_HAL_RTC_MARKER) {
        TAMP->BKPR[0].write(TOKA_HAL_RTC_MARKER);
        DateTimeMs first{};
        utz_date_init(&first.dt, 2026, 1, 1);
        toka_hal_rtc_set_datetime(&first);
    }
    TOKA_LOG_I("TokaHalRtc", "Init OK");
}

DateTimeMs toka_hal_rtc_get_datetime(void) {
    // The wait below yields to other tasks, which needs thread context with interrupts open.
    toka_check(!toka_kernel_is_irq_or_masked());
    uint32_t ssr;
    uint32_t prescaler;
    uint32_t tr;
    uint32_t dr;
    // Taken once, outside the loop, so the limit covers all retries together. The unsigned
    // difference stays right when the tick counter wraps.
    const uint32_t start = toka_get_tick();
    for (;;) {
        // Other tasks run while the shadow registers resynchronise.
        ll::poll_between(
            RTC->ICSR, [](uint32_t icsr) { return (icsr & ll::RTC_ICSR_RSF) != 0; },
            [start] {
                if (toka_get_tick() - start > kSyncTimeoutMs) {
                    toka_crash("RTC sync timeout: RS flag not set in time");
                }
                toka_thread_yield();
                return true;
            });
        // Scoped to the loop body: `continue` leaves the critical section before the next wait
        // yields.
        TokaCriticalSection critical;
        if ((RTC->ICSR.read() & ll::RTC_ICSR_RSF) == 0) {
            continue;  // the shadow registers were cleared meanwhile
        }
        // Reading SSR freezes the shadow TR and DR until DR is read, so this order yields one
        // consistent moment.
        ssr = RTC->SSR.read();
        prescaler = RTC->PRER.read() & ll::RTC_PRER_PREDIV_S_MASK;
        tr = RTC->TR.read();
        dr = RTC->DR.read();
        // Makes the next call wait for a fresh copy instead of reading these values again.
        RTC->ICSR.clear(ll::RTC_ICSR_RSF);
        break;
    }

    DateTimeMs result{};
    // The fields are BCD. For example, DR 0x268101 is year 26, weekday 4, month 1, day 1:
    // Thursday, 2026-01-01.
    result.dt.year = static_cast<uint16_t>(2000U + from_bcd((dr >> 16) & 0xFFU));
    result.dt.month = static_cast<uint8_t>(from_bcd((dr >> 8) & 0x1FU));
    result.dt.dayofmonth = static_cast<uint8_t>(from_bcd(dr & 0x3FU));
    result.dt.dayofweek = static_cast<uint8_t>((dr >> 13) & 0x7U);
    result.dt.hour = static_cast<uint8_t>(from_bcd((tr >> 16) & 0x3FU));
    result.dt.minute = static_cast<uint8_t>(from_bcd((tr >> 8) & 0x7FU));
    result.dt.second = static_cast<uint8_t>(from_bcd(tr & 0x7FU));
    if (ssr > prescaler) {
        // Right after a shift the counter lies above the prescaler: the
        // calendar is one second ahead of the time it shows.
        ssr %= prescaler + 1U;
        const uint8_t weekday = result.dt.dayofweek;
        // Taking one second off 00:00:00 lands on the previous day, so the weekday must step back
        // too, from Monday (1) to Sunday (7). Otherwise the weekday from the register replaces the
        // one the conversion computed.
        const bool midnight = result.dt.hour == 0 && result.dt.minute == 0 && result.dt.second == 0;
        result.dt = datetime_timestamp_to_datetime(datetime_datetime_to_timestamp(&result.dt) - 1U);
        result.dt.dayofweek = midnight && weekday != 0
                                  ? static_cast<uint8_t>(weekday == 1 ? 7 : weekday - 1)
                                  : weekday;
    }
    // The counter runs down: with prescaler 255, a count of 255 gives 0 ms and 0 gives 996 ms, so
    // the result never reaches 1000.
    result.millis = static_cast<uint16_t>((prescaler - ssr) * 1000U / (prescaler + 1U));
    return result;
}

uint64_t toka_hal_rtc_get_timestamp(void) {
    const DateTimeMs now = toka_hal_rtc_get_datetime();
    return datetime_datetime_to_timestamp(&now.dt);
}

void toka_hal_rtc_set_datetime(const DateTimeMs* datetime_ms) {
    toka_check(!toka_kernel_is_irq_or_masked());
    toka_check(datetime_ms != nullptr);
    const DateTime& dt = datetime_ms->dt;
    // Held to the end, so no other task meets the RTC unlocked, stopped or not yet shifted.
    TokaCriticalSection critical;
    write_protection_off();
    enter_init_mode();
    RTC->TR.write((bcd(dt.hour) << 16) | (bcd(dt.minute) << 8) | bcd(dt.second));
    // The weekday is stored as given, not derived from the date, so callers must fill it in with 1
    // to 7.
    RTC->DR.write((bcd(static_cast<uint32_t>(dt.year - 2000U) % 100U) << 16) |
                  ((dt.dayofweek & 0x7U) << 13) | (bcd(dt.month) << 8) | bcd(dt.dayofmonth));
    exit_init_mode();
    // Init mode clears RSF; waiting for it means the shadow registers show the new time.
    wait_sync_no_limit();
    // The calendar restarted at the whole second: shift it forward by the
    // milliseconds (one second ahead, minus the rest of that second). The
    // rest is counted from prescaler + 1, so the clock does not run 1/256 s
    // ahead (a set .999 would otherwise read back as the next second).
    if (datetime_ms->millis != 0) {
        const uint32_t prescaler = RTC->PRER.read() & ll::RTC_PRER_PREDIV_S_MASK;
        // For 500 ms: 256 - 128 = 128, which lifts a fresh count of 255 to 383 with the second one
        // ahead. The reader takes 383 % 256 = 127, giving 500 ms, and subtracts the second.
        const uint32_t subfs = prescaler + 1U - datetime_ms->millis * (prescaler + 1U) / 1000U;
        RTC->SHIFTR.write(ll::RTC_SHIFTR_ADD1S | (subfs & ll::RTC_SHIFTR_SUBFS_MASK));
    }
    write_protection_on();
}

// ---- Calendar ---------------------------------------------------------------------

bool datetime_is_leap_year(uint16_t year) {
    return (year % 4U == 0 && year % 100U != 0) || year % 400U == 0;
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return datetime_is_leap_year(year) ? 366 : 365;
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    static const uint8_t kDays[2][12] = {
        {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
        {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    };
    // `month - 1` indexes the table, so anything outside 1 to 12 has to stop here.
    toka_check(month >= 1 && month <= 12);
    return kDays[leap_year ? 1 : 0][month - 1];
}

// Adds up whole years, then whole months, then days, which count from 1. 1970-03-01 is 31 + 28 + 0
// = 59 days, or 5,097,600 s. The weekday is ignored.
uint64_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    toka_check(datetime != nullptr);
    uint64_t days = 0;
    for (uint16_t year = kFirstYear; year < datetime->year; year++) {
        days += datetime_get_days_per_year(year);
    }
    const bool leap = datetime_is_leap_year(datetime->year);
    for (uint8_t month = 1; month < datetime->month; month++) {
        days += datetime_get_days_per_month(leap, month);
    }
    days += datetime->dayofmonth - 1U;
    return days * kSecondsPerDay + datetime->hour * 3600U + datetime->minute * 60U +
           datetime->second;
}

// The inverse: peels off years, then months, until the rest fits. 59 days become 28 after January
// and 0 after February, hence March 1. The month cannot pass 12, because `days` is already below
// the length of the year.
DateTime datetime_timestamp_to_datetime(uint64_t timestamp) {
    DateTime result{};
    uint64_t days = timestamp / kSecondsPerDay;
    const uint32_t seconds = static_cast<uint32_t>(timestamp % kSecondsPerDay);
    uint16_t year = kFirstYear;
    while (days >= datetime_get_days_per_year(year)) {
        days -= datetime_get_days_per_year(year);
        year++;
    }
    const bool leap = datetime_is_leap_year(year);
    uint8_t month = 1;
    while (days >= datetime_get_days_per_month(leap, month)) {
        days -= datetime_get_days_per_month(leap, month);
        month++;
    }
    utz_date_init(&result, year, month, static_cast<uint8_t>(days + 1U));
    result.hour = static_cast<uint8_t>(seconds / 3600U);
    result.minute = static_cast<uint8_t>(seconds / 60U % 60U);
    result.second = static_cast<uint8_t>(seconds % 60U);
    return result;
}

uint8_t utz_dayofweek(uint16_t year, uint8_t month, uint8_t dayofmonth) {
    static const uint8_t kT[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    toka_check(month >= 1 && month <= 12);
    // January and February count with the preceding year, so a leap day falls at its end. For
    // 2026-01-01: 2025 + 506 - 20 + 5 + 0 + 1 = 2517, and 2517 % 7 = 4, Thursday. Sunday comes out
    // as 0 and is stored as 7.
    const uint32_t y = month < 3 ? year - 1U : year;
    const uint32_t weekday = (y + y / 4U - y / 100U + y / 400U + kT[month - 1] + dayofmonth) % 7U;
    return static_cast<uint8_t>(weekday == 0 ? 7 : weekday);
}

// Sets only the date and its weekday; the time fields keep what they held, so callers start from a
// zeroed value.
void utz_date_init(DateTime* date, uint16_t year, uint8_t month, uint8_t dayofmonth) {
    toka_check(date != nullptr);
    date->year = year;
    date->month = month;
    date->dayofmonth = dayofmonth;
    date->dayofweek = utz_dayofweek(year, month, dayofmonth);
}

// ---- Persistent record ------------------------------------------------------------

void toka_hal_nvm_reset(void) {
    NvmData* data = nvm();
    // Clears the flags and the version record address as well; the early init fills in the address
    // afterwards.
    memset(data, 0, sizeof(*data));
    data->magic = TOKA_HAL_NVM_MAGIC;
    data->version = TOKA_HAL_NVM_VERSION;
    data->boot_mode = TokaHalNvmBootModeNormal;
}

void toka_hal_nvm_init_early(void) {
    // TODO: the power controller's part (its bus clock, the backup-SRAM
    // retention regulator and backup-domain write access, each waited for)
    // once the register layer describes PWR; the board keeps the backup SRAM
    // powered and writable until then.
    nvm_was_reset = false;
    if (!nvm_is_valid()) {
        toka_hal_nvm_reset();
        nvm_was_reset = true;
    } else if (nvm()->version == 1) {
        nvm_migrate_1_to_2();
        nvm()->version = TOKA_HAL_NVM_VERSION;
    }
    // Refreshed on every start, since another image may keep its version record elsewhere.
    nvm()->version_record = running_version_address();
    // Read only now, when the record is known to be valid or freshly reset; a reset record leaves
    // debug off.
    if (toka_hal_nvm_is_flag_set(TokaHalNvmFlagDebug)) {
        toka_hal_debug_enable();
        toka_log_set_level(TokaLogLevelDebug);
    } else {
        toka_hal_debug_disable();
        toka_log_set_level(TokaLogLevelDefault);
    }
}

void toka_hal_nvm_init(void) {
    // Reports what the early step noted in nvm_was_reset.
    if (nvm_was_reset) {
        TOKA_LOG_W("TokaHalNvm", "Data was reset");
    }
    TOKA_LOG_I("TokaHalNvm", "Init OK");
}

TokaHalNvmBootMode toka_hal_nvm_get_boot_mode(void) { return nvm()->boot_mode; }

bool toka_hal_nvm_is_flag_set(TokaHalNvmFlag flag) {
    toka_check(flag < TokaHalNvmFlagCount);
    return (nvm()->flags & (1U << flag)) != 0;
}

void toka_hal_nvm_set_fault_data(uint32_t value) { nvm()->fault_data = value; }

// Hands out the live record, not a copy: writes through it change the stored data at once.
NvmData* toka_hal_nvm_get_data(void) { return nvm(); }
