/*
 * Checks the date routines with fixed dates at the edges of the calendar rules, then with a sweep
 * compared against the host's gmtime_r. The calls need no simulated board and the tests share no
 * state. Weekdays count from 1 for Monday to 7 for Sunday.
 */
#include <gtest/gtest.h>
#include <toka_hal/toka_hal_rtc.h>

#include <ctime>

TEST(Calendar, LeapYearsAndMonthLengths) {
    const struct {
        uint16_t year;
        bool leap;
    } years[] = {{2000, true}, {2100, false}, {1900, false}, {2024, true}, {2026, false}};
    // The century years separate the rules: 1900 and 2100 divide by 100 but not by 400 and are
    // common years, while 2000 divides by 400 and is a leap year.
    for (const auto& y : years) {
        EXPECT_EQ(datetime_is_leap_year(y.year), y.leap) << y.year;
        EXPECT_EQ(datetime_get_days_per_year(y.year), y.leap ? 366 : 365) << y.year;
    }
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
}

TEST(Calendar, WeekdaysFrom1970On) {
    const struct {
        uint16_t year;
        uint8_t month, day, weekday;
    } dates[] = {
        {1970, 1, 1, 4},    // Thursday: the weekday rule holds before 2000-03-01 too
        {1999, 12, 31, 5},  // Friday
        {2000, 2, 29, 2},   // Tuesday
        {2026, 1, 1, 4},    // Thursday
        {2026, 3, 1, 7},    // Sunday
        {2100, 3, 1, 1},    // Monday
    };
    for (const auto& d : dates) {
        EXPECT_EQ(utz_dayofweek(d.year, d.month, d.day), d.weekday)
            << d.year << "-" << int(d.month) << "-" << int(d.day);
        DateTime dt{};
        utz_date_init(&dt, d.year, d.month, d.day);
        EXPECT_EQ(dt.dayofweek, d.weekday);
        EXPECT_EQ(dt.year, d.year);
    }
}

TEST(Calendar, TimestampEdgeCases) {
    DateTime epoch = datetime_timestamp_to_datetime(0);
    EXPECT_EQ(epoch.year, 1970);
    EXPECT_EQ(epoch.month, 1);
    EXPECT_EQ(epoch.dayofmonth, 1);
    EXPECT_EQ(epoch.dayofweek, 4);
    EXPECT_EQ(epoch.hour + epoch.minute + epoch.second, 0);

    // 951782400 is 11016 days of 86400 seconds: 10957 days from 1970 to the end of 1999, then 31
    // of January and 28 of February, which lands on the 29th at midnight.
    DateTime leap_day = datetime_timestamp_to_datetime(951782400);
    EXPECT_EQ(leap_day.year, 2000);
    EXPECT_EQ(leap_day.month, 2);
    EXPECT_EQ(leap_day.dayofmonth, 29);
    EXPECT_EQ(leap_day.hour + leap_day.minute + leap_day.second, 0);
    EXPECT_EQ(datetime_datetime_to_timestamp(&leap_day), 951782400u);
}

// Against the C library's UTC calendar, from 1970 to past 2100.
TEST(Calendar, ConversionsAgreeWithTheHostCalendar) {
    // The step is 90 days plus 1777 seconds, so the time of day shifts with each sample as well as
    // the date. The sweep ends in 2103, past the missing leap day of 2100, and stays below 2^32
    // seconds.
    for (uint64_t t = 0; t < 4200000000ull; t += 7777777ull) {
        const time_t host_t = static_cast<time_t>(t);
        struct tm tm {};
        gmtime_r(&host_t, &tm);
        const DateTime dt = datetime_timestamp_to_datetime(t);
        ASSERT_EQ(dt.year, tm.tm_year + 1900) << t;
        ASSERT_EQ(dt.month, tm.tm_mon + 1) << t;
        ASSERT_EQ(dt.dayofmonth, tm.tm_mday) << t;
        ASSERT_EQ(dt.hour, tm.tm_hour) << t;
        ASSERT_EQ(dt.minute, tm.tm_min) << t;
        ASSERT_EQ(dt.second, tm.tm_sec) << t;
        // The C library counts Sunday as 0, the firmware as 7; the other days agree.
        ASSERT_EQ(dt.dayofweek, tm.tm_wday == 0 ? 7 : tm.tm_wday) << t;
        ASSERT_EQ(datetime_datetime_to_timestamp(&dt), t);
    }
}
