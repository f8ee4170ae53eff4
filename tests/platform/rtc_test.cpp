/*
 * Runs the clock and the battery-backed record through simulated board runs. Each test builds a
 * Board, passes firmware code as a lambda to run_on_board, and checks afterwards what the lambda
 * captured, the run's log and the board's own registers. Runs on one Board share its clock and
 * record, so a second run stands for a restart. The record is also reached directly from the test
 * between runs, so tests that depend on its contents set them first.
 */
#include <gtest/gtest.h>
#include <ll/rtc.h>
#include <toka/core/kernel.h>
#include <toka/core/memmgr.h>
#include <toka_hal/toka_hal_power.h>
#include <toka_hal/toka_hal_rtc.h>
#include <toka_hal/toka_hal_version.h>

#include <filesystem>

#include "board.h"

using platform_test::Board;
using platform_test::run_on_board;

TEST(Rtc, FirstStartSetsTheClockAndTheNextStartKeepsIt) {
    Board board;
    // Without this the clock could count as already set, and the first run would not take the
    // first-start path.
    board.rtc.power_loss();
    DateTimeMs first{};
    auto run = run_on_board([&] {
        toka_hal_rtc_init();
        first = toka_hal_rtc_get_datetime();
        toka_delay_ms(5000);
    });
    EXPECT_FINISHED(run);
    EXPECT_NE(run.log.find("[TokaHalRtc] \033[0mInit OK"), std::string::npos) << run.log;
    EXPECT_EQ(board.rtc.backup_register(0), TOKA_HAL_RTC_MARKER);
    EXPECT_EQ(first.dt.year, 2026);
    EXPECT_EQ(first.dt.month, 1);
    EXPECT_EQ(first.dt.dayofmonth, 1);
    // Weekdays count from Monday as 1, and 1 January 2026 is a Thursday.
    EXPECT_EQ(first.dt.dayofweek, 4);
    EXPECT_EQ(first.dt.hour + first.dt.minute + first.dt.second, 0);
    EXPECT_LT(first.millis, 20);

    uint64_t timestamp = 0;
    DateTimeMs later{};
    auto again = run_on_board([&] {
        toka_hal_rtc_init();
        later = toka_hal_rtc_get_datetime();
        timestamp = toka_hal_rtc_get_timestamp();
    });
    EXPECT_FINISHED(again);
    // The clock ran on through the reset: five seconds and a little more.
    EXPECT_EQ(later.dt.year, 2026);
    // The first run waited 5000 ms after its init. Had the second init set the clock again, this
    // would read 0.
    EXPECT_EQ(later.dt.second, 5);
    // 1767225600 is 2026-01-01 00:00:00 UTC in Unix seconds.
    EXPECT_EQ(timestamp, 1767225600u + 5u);
}

TEST(Rtc, SetWithMillisecondsReadsBackAtOnce) {
    Board board;
    // 999 is the tight case: if the second rolled over before the read, second would be 1 and
    // millis near 0, failing both checks below.
    const struct { uint16_t millis; } cases[] = {{500}, {0}, {999}};
    for (const auto& c : cases) {
        DateTimeMs read{};
        auto run = run_on_board([&] {
            toka_hal_rtc_init();
            DateTimeMs set{};
            utz_date_init(&set.dt, 2030, 6, 15);
            set.dt.hour = 12;
            set.millis = c.millis;
            toka_hal_rtc_set_datetime(&set);
            read = toka_hal_rtc_get_datetime();
        });
        EXPECT_FINISHED(run);
        EXPECT_EQ(read.dt.year, 2030);
        EXPECT_EQ(read.dt.dayofmonth, 15);
        EXPECT_EQ(read.dt.hour, 12);
        EXPECT_EQ(read.dt.minute, 0);
        EXPECT_EQ(read.dt.second, 0);
        EXPECT_NEAR(read.millis, c.millis, 10) << c.millis;
    }
}

TEST(Rtc, MidnightAdvancesDateAndWeekday) {
    Board board;
    DateTimeMs read{};
    auto run = run_on_board([&] {
        toka_hal_rtc_init();
        DateTimeMs set{};
        utz_date_init(&set.dt, 2028, 2, 28);  // a Monday in a leap year
        set.dt.hour = 23;
        set.dt.minute = 59;
        set.dt.second = 59;
        set.millis = 900;
        toka_hal_rtc_set_datetime(&set);
        // 23:59:59.900 plus 200 ms is 00:00:00.100 on the next day, 29 February because 2028 is a
        // leap year.
        toka_delay_ms(200);
        read = toka_hal_rtc_get_datetime();
    });
    EXPECT_FINISHED(run);
    EXPECT_EQ(read.dt.month, 2);
    EXPECT_EQ(read.dt.dayofmonth, 29);
    EXPECT_EQ(read.dt.dayofweek, 2);
    EXPECT_EQ(read.dt.hour, 0);
    EXPECT_NEAR(read.millis, 100, 10);
}

TEST(Rtc, ContractViolationsAreFatal) {
    Board board;
    // The failed check ends only the simulated run, so its log can still be examined here.
    auto null_set = run_on_board([] { toka_hal_rtc_set_datetime(nullptr); });
    EXPECT_TRUE(platform_test::crashed_with(null_set, "toka_check failed")) << null_set.log;
}

TEST(Rtc, StateFileCarriesClockAndBackupSramToTheNextProcess) {
    const std::string path = platform_test::temp_path("backup.state");
    // A file left by an earlier execution would otherwise supply the first board's state.
    std::filesystem::remove(path);
    {
        Board board({}, {path});
        board.rtc.power_loss();
        auto run = run_on_board([] {
            toka_hal_rtc_init();
            toka_hal_nvm_set_fault_data(0xCAFE);
            toka_delay_ms(3000);
        });
        EXPECT_FINISHED(run);
    }
    // The next process: power cycle of the host, battery kept.
    toka_hal_nvm_get_data()->fault_data = 0;
    // No firmware runs on this board, so the values below must come from constructing it with the
    // same path. The record was zeroed just above, so 0xCAFE cannot be a leftover in memory.
    Board board({}, {path});
    EXPECT_EQ(toka_hal_nvm_get_data()->fault_data, 0xCAFEu);
    EXPECT_EQ(board.rtc.backup_register(0), TOKA_HAL_RTC_MARKER);
    const sim::rtc::Calendar now = board.rtc.now();
    EXPECT_EQ(now.year, 2026);
    // The 3000 ms delay is all that counts; the change of boards adds no time.
    EXPECT_EQ(now.second, 3);
}

TEST(Nvm, RecordIsValidatedResetOrMigrated) {
    struct Case {
        const char* what;
        uint32_t magic;
        uint32_t version;
        bool reset;
    };
    const Case cases[] = {
        {"version 0", TOKA_HAL_NVM_MAGIC, 0, true},
        {"wrong magic", 0x12345678, 2, true},
        {"version 1", TOKA_HAL_NVM_MAGIC, 1, false},
        {"version 2", TOKA_HAL_NVM_MAGIC, 2, false},
    };
    Board board;
    for (const Case& c : cases) {
        NvmData* nvm = toka_hal_nvm_get_data();
        nvm->magic = c.magic;
        nvm->version = c.version;
        nvm->flags = 1u << TokaHalNvmFlagStorageFormatInternal;
        nvm->boot_mode = TokaHalNvmBootModeUpdate;
        // Cleared so that a match after the run proves init wrote the field.
        nvm->version_record = 0;
        bool format_flag = false;
        TokaHalNvmBootMode mode = TokaHalNvmBootModeNormal;
        uint32_t expected_record = 0;
        auto run = run_on_board([&] {
            toka_hal_nvm_init();
            format_flag = toka_hal_nvm_is_flag_set(TokaHalNvmFlagStorageFormatInternal);
            mode = toka_hal_nvm_get_boot_mode();
            expected_record = memmgr_device_address(version_get());
        });
        EXPECT_FINISHED(run);
        // Checks both directions: the message must appear for a reset and be absent when the
        // record is kept or migrated.
        EXPECT_EQ(run.log.find("Data was reset") != std::string::npos, c.reset) << c.what;
        EXPECT_EQ(nvm->magic, TOKA_HAL_NVM_MAGIC) << c.what;
        EXPECT_EQ(nvm->version, 2u) << c.what;
        EXPECT_EQ(nvm->version_record, expected_record) << c.what;
        // A zero here would let the cleared field match without being written.
        EXPECT_NE(expected_record, 0u);
        EXPECT_EQ(format_flag, !c.reset) << c.what;
        EXPECT_EQ(mode, c.reset ? TokaHalNvmBootModeNormal : TokaHalNvmBootModeUpdate) << c.what;
    }
}

TEST(Nvm, RecordSurvivesAResetOfTheBoard) {
    Board board;
    // Starts from a valid record, so a reset message in the second run's log would mean the data
    // was lost.
    toka_hal_nvm_reset();
    auto first = run_on_board([] {
        toka_hal_nvm_set_fault_data(0x0800ABCDu);
        toka_hal_power_reset();
    });
    EXPECT_EQ(first.end, platform_test::RunEnd::Reset);
    uint32_t fault = 0;
    auto second = run_on_board([&] { fault = toka_hal_nvm_get_data()->fault_data; });
    EXPECT_FINISHED(second);
    EXPECT_EQ(fault, 0x0800ABCDu);
    EXPECT_EQ(second.log.find("Data was reset"), std::string::npos);
}

TEST(Nvm, DebugFlagSelectsTheLogLevel) {
    Board board;
    toka_hal_nvm_reset();
    // Set before the run because the lambda only reads the level, which must already have been
    // chosen from the flag.
    toka_hal_nvm_get_data()->flags = 1u << TokaHalNvmFlagDebug;
    TokaLogLevel level = TokaLogLevelNone;
    auto run = run_on_board([&] { level = toka_log_get_level(); }, TokaLogLevelDefault);
    EXPECT_FINISHED(run);
    EXPECT_EQ(level, TokaLogLevelDebug);
    // The count is not itself a flag, so asking for it must trip the check.
    auto bad = run_on_board([] { toka_hal_nvm_is_flag_set(TokaHalNvmFlagCount); });
    EXPECT_TRUE(platform_test::crashed_with(bad, "toka_check failed"));
}
