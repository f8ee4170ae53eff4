// Charge estimation: the built-in table, the estimate's edge cases, and the
// calibration file reader on an in-memory card.
#include <gtest/gtest.h>
#include <power/power_service/power_bat_cal.h>
#include <toka/core/record.h>
#include <toolbox_host/host_core.h>
#include <toolbox_host/host_storage.h>

#include <string>
#include <vector>

namespace {

// Used to store the file on the card and to open it, and expected again in the error lines.
const char* kPath = POWER_BAT_CAL_FACTORY_PATH;

// The measured curves as the table documents them (0, 5, ... 100 %).
const std::vector<std::pair<uint16_t, std::vector<uint16_t>>> kListedCurves = {
    {0, {2643, 2738, 2849, 2956, 3034, 3094, 3141, 3190, 3239, 3288, 3336,
         3384, 3419, 3472, 3512, 3560, 3609, 3649, 3678, 3705, 3893}},
    {5, {2832, 2998, 3099, 3191, 3265, 3326, 3372, 3422, 3471, 3521, 3570,
         3619, 3662, 3709, 3750, 3802, 3852, 3892, 3916, 3937, 4063}},
    {10, {3026, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755,
          3801, 3845, 3884, 3924, 3974, 4020, 4056, 4076, 4094, 4173}},
    {15, {3227, 3498, 3568, 3617, 3664, 3708, 3744, 3779, 3814, 3853, 3892,
          3931, 3969, 3999, 4033, 4074, 4113, 4143, 4157, 4176, 4223}},
    {20, {3433, 3737, 3787, 3807, 3833, 3859, 3885, 3904, 3925, 3950, 3980,
          4008, 4032, 4053, 4077, 4104, 4133, 4151, 4160, 4182, 4213}},
};

std::vector<uint16_t> decode(const PowerBatCalibration* cal, uint16_t curve) {
    // The decoder writes percent_points values through a bare pointer, so the buffer gets its size
    // from the same calibration first.
    std::vector<uint16_t> points(cal->percent_points);
    power_bat_cal_decode_curve(cal, curve, points.data());
    return points;
}

// Twenty-one curves over -3000 to +3000 mA lie 300 mA apart, so curve 10 is the one for no
// current. Every fifth curve is listed and must decode without any deviation.
TEST(BuiltInTable, DecodesToTheListedCurves) {
    const PowerBatCalibration* cal = power_get_crude_calibration();
    ASSERT_EQ(cal->percent_points, 21);
    ASSERT_EQ(cal->current_points, 21);
    EXPECT_EQ(cal->current_range, 3000);
    EXPECT_EQ(cal->tolerance, 10);
    EXPECT_TRUE(cal->is_in_flash);
    for (const auto& [curve, points] : kListedCurves) {
        EXPECT_EQ(decode(cal, curve), points) << "curve " << curve;
    }
}

TEST(BuiltInTable, CurvesBetweenMeasuredOnesAreInterpolatedToTheMillivolt) {
    const PowerBatCalibration* cal = power_get_crude_calibration();
    // Curve 1 is 1/5 of the way from curve 0 to curve 5; curve 13 3/5 from
    // 10 to 15: 2643 + 189/5 = 2680.8, 3251 + 3/5 * 247 = 3399.2.
    EXPECT_EQ(decode(cal, 1)[0], 2681);
    EXPECT_EQ(decode(cal, 13)[1], 3399);
    // Every curve rises from empty to full.
    for (uint16_t k = 0; k < cal->current_points; k++) {
        const auto points = decode(cal, k);
        for (size_t i = 1; i < points.size(); i++) EXPECT_GT(points[i], points[i - 1]) << k;
    }
}

// Raises the log level because the tests read the estimate's trace line, and puts it back to debug
// afterwards for whatever runs next.
class ChargeEstimate : public ::testing::Test {
  protected:
    void SetUp() override {
        host_core_set_log_level(TokaLogLevelTrace);
        host_core_clear_log();
    }
    void TearDown() override { host_core_set_log_level(TokaLogLevelDebug); }
};

TEST_F(ChargeEstimate, BuiltInEdgeCases) {
    // Besides the percentage, the trace shows which curve was chosen (Ibkt) and how far the
    // nearest point was (ΔmV), so a right answer from the wrong curve is noticed where both are
    // given.
    struct Case {
        int32_t mv, ma;
        uint8_t percent;
        const char* trace;  // part of the trace line
    };
    // Curve 10 has 3755 mV at 50 % and 3801 mV at 55 %. 3785 is nearer to 3801 (16 against 30),
    // but lowered to 3775 it is nearer to 3755 (20 against 26). Currents are divided by 300 mA and
    // rounded: -3100 gives -10, still curve 0, while -3150 gives -10.5 and falls outside, where
    // the end curve is used. Voltages beyond a curve's ends give 0 or 100 %.
    const Case cases[] = {
        {3800, 0, 55, "3800mV, 0mA => 55% (49%..60%), Ibkt=10, ΔmV=1"},
        {3145, -3000, 30, "Ibkt=0, ΔmV=4"},                // 3141 is nearest
        {3138, 0, 0, "=> 0% (0%..0%), Ibkt=10, ΔmV=112"},  // 112 from point 0, 113 from 1
        // A charging current of 2 mA or more searches 10 mV lower.
        {3785, 1, 55, "3785mV, 1mA => 55%"},
        {3785, 2, 50, "3775mV, 2mA => 50%"},
        // -3100 still rounds to curve 0; -3150 and +3150 lie outside.
        {3145, -3100, 30, "Ibkt=0, "},
        {3145, -3150, 30, "Ibkt=0 (out of range), "},
        {4213, 3150, 100, "Ibkt=20 (out of range), "},
        {5000, 0, 100, "Ibkt=10, "},
        {2000, 0, 0, "Ibkt=10, "},
    };
    for (const Case& c : cases) {
        // Cleared for each case, as several expect the same fragment and an older line would
        // satisfy them.
        host_core_clear_log();
        EXPECT_EQ(power_get_battery_charge(power_get_crude_calibration(), c.mv, c.ma), c.percent)
            << c.mv << " mV " << c.ma << " mA";
        EXPECT_NE(host_core_log().find(c.trace), std::string::npos) << host_core_log();
    }
}

// ---- Calibration files ------------------------------------------------------

void put16(std::vector<uint8_t>& out, uint16_t value) {
    // Low byte first: 1000, or 0x03E8, is stored as E8 03.
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// One curve in the file's packing.
std::vector<uint8_t> pack_curve(const std::vector<uint16_t>& points) {
    // The first two and last two points are stored as 16-bit values, those between as signed 8-bit
    // steps from the point before. A curve of n points thus takes n + 4 bytes, nine for five
    // points. It needs at least four points, and the inner steps must lie within -128 to 127.
    std::vector<uint8_t> out;
    put16(out, points[0]);
    put16(out, points[1]);
    // The bound is written as a sum because size() - 2 would wrap around for a very short vector.
    for (size_t i = 2; i + 2 < points.size(); i++) {
        out.push_back(static_cast<uint8_t>(static_cast<int8_t>(points[i] - points[i - 1])));
    }
    put16(out, points[points.size() - 2]);
    put16(out, points[points.size() - 1]);
    return out;
}

// The defaults describe the curves that small_file writes, so a test changes just the field it is
// about.
struct Header {
    std::string signature = "qrvbcal";
    uint8_t version = 0;
    uint16_t tolerance = 5;
    uint16_t current_range = 1000;
    uint16_t percent_points = 5;
    uint16_t current_points = 3;
};

// Seven signature bytes, one version byte and four 16-bit fields make 16 bytes; the truncation
// cases below count on that size.
std::vector<uint8_t> header_bytes(const Header& h) {
    std::vector<uint8_t> out(h.signature.begin(), h.signature.end());
    out.push_back(h.version);
    put16(out, h.tolerance);
    put16(out, h.current_range);
    put16(out, h.percent_points);
    put16(out, h.current_points);
    return out;
}

// Three curves of five points (-1000, 0, +1000 mA), 25 % apart.
std::vector<uint8_t> small_file(const Header& h = {}) {
    // The curves stay the same whatever the header says, so a changed header can contradict them.
    // The whole file is 16 + 3 * 9 = 43 bytes.
    auto out = header_bytes(h);
    for (uint16_t base : {3000, 3400, 3800}) {
        auto curve = pack_curve({base, uint16_t(base + 100), uint16_t(base + 200),
                                 uint16_t(base + 300), uint16_t(base + 400)});
        out.insert(out.end(), curve.begin(), curve.end());
    }
    return out;
}

// Gives each test a fresh in-memory card, published as the "storage" record.
class CalibrationFile : public ::testing::Test {
  protected:
    void SetUp() override {
        host_core_reset_records();
        host_core_set_log_level(TokaLogLevelDebug);
        host_core_clear_log();
        card = host_storage_alloc();
        toka_record_create("storage", card);
    }
    void TearDown() override {
        // The record refers to the card, so the records are cleared before the card is freed.
        host_core_reset_records();
        host_storage_free(card);
    }
    // Replaces the file at kPath and loads it. A result that is not null belongs to the caller,
    // who releases it with power_free_bat_calibration.
    PowerBatCalibration* load(const std::vector<uint8_t>& bytes) {
        host_storage_put(card, kPath, bytes);
        return power_load_bat_calibration(kPath);
    }
    Storage* card = nullptr;
};

TEST_F(CalibrationFile, LoadsAndEstimatesWithItsCurves) {
    auto bytes = small_file();
    bytes.push_back(0xAA);  // bytes after the curves are ignored
    PowerBatCalibration* cal = load(bytes);
    ASSERT_NE(cal, nullptr) << host_core_log();
    EXPECT_FALSE(cal->is_in_flash);
    EXPECT_EQ(decode(cal, 2), (std::vector<uint16_t>{3800, 3900, 4000, 4100, 4200}));
    // The true steps: 1000 / (3 / 2) mA and 100 / (5 - 1) %.
    EXPECT_NE(host_core_log().find(
                  "[I][PowerSoc] Loaded cal: -1000mA<=I<=1000mA, Istep=1000mA, %step=25%, "
                  "tol=+/-5%"),
              std::string::npos)
        << host_core_log();
    // Curve 1 runs 3400, 3500, 3600 and so on; 3610 is nearest to 3600, point 2 of 0 to 4, hence
    // 50 %.
    EXPECT_EQ(power_get_battery_charge(cal, 3610, 0), 50);    // curve 1, point 2
    // 900 mA rounds to the 1000 mA curve, and as a charging current it lowers 4110 to 4100, which
    // is point 3.
    EXPECT_EQ(power_get_battery_charge(cal, 4110, 900), 75);  // curve 2, 4100 after -10 mV
    // 3150 lies exactly between 3100 and 3200 on curve 0; the lower point wins the tie, so 25 and
    // not 50.
    EXPECT_EQ(power_get_battery_charge(cal, 3150, -1000), 25);
    power_free_bat_calibration(cal);
}

TEST_F(CalibrationFile, FullPointIsAHundredPercentForEveryPointCount) {
    // With 98 or 100 points, i * (100 / (points - 1)) in single precision
    // gives 99 for the last point.
    for (uint16_t points : {21, 98, 100, 201}) {
        Header h;
        h.percent_points = points;
        // With a single curve, -500 mA has to be answered from it.
        h.current_points = 1;
        std::vector<uint16_t> curve(points);
        // Steps of 5 mV fit the packed 8-bit differences, and even 201 points end at 4000 mV.
        for (uint16_t i = 0; i < points; i++) curve[i] = static_cast<uint16_t>(3000 + 5 * i);
        auto bytes = header_bytes(h);
        auto packed = pack_curve(curve);
        bytes.insert(bytes.end(), packed.begin(), packed.end());
        PowerBatCalibration* cal = load(bytes);
        ASSERT_NE(cal, nullptr) << host_core_log();
        // The current is negative so that the 10 mV shift for charging stays out and the voltage
        // hits its point exactly.
        EXPECT_EQ(power_get_battery_charge(cal, curve.back(), -500), 100) << points;
        // Integer division cuts the fraction off: with 98 points the middle one is 49 * 100 / 97 =
        // 50.5, so 50 is expected.
        EXPECT_EQ(power_get_battery_charge(cal, curve[points / 2], -500),
                  (points / 2) * 100 / (points - 1))
            << points;
        power_free_bat_calibration(cal);
    }
}

TEST_F(CalibrationFile, RejectedFilesLeaveAnErrorLine) {
    auto header = [](auto change) {
        Header h;
        change(h);
        return small_file(h);
    };
    // Cuts from the end: 15 bytes lack the last of the header, and 16 + 3 * 9 - 1 lack the last
    // byte of the third curve.
    auto truncated = [](std::vector<uint8_t> bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string line;
    };
    const std::string path = kPath;
    // The header cases keep all 43 bytes, so it is the changed field that has to be refused. The
    // limits are tested just outside: 3 and 202 points, 0 and 202 curves.
    const Case cases[] = {
        {"short header", truncated(small_file(), 15), "Incomplete header: " + path},
        {"signature", header([](Header& h) { h.signature = "qrvbcaL"; }),
         "Signature mismatch: " + path},
        {"version 1", header([](Header& h) { h.version = 1; }),
         "Unsupported version: " + path + " declares 1, we only support 0"},
        {"short curves", truncated(small_file(), 16 + 3 * 9 - 1), "Incomplete curves: " + path},
        {"3 points", header([](Header& h) { h.percent_points = 3; }), "Invalid header: " + path},
        {"202 points", header([](Header& h) { h.percent_points = 202; }),
         "Invalid header: " + path},
        {"no curves", header([](Header& h) { h.current_points = 0; }), "Invalid header: " + path},
        {"202 curves", header([](Header& h) { h.current_points = 202; }),
         "Invalid header: " + path},
        {"no range", header([](Header& h) { h.current_range = 0; }), "Invalid header: " + path},
        // (65535 + 4) * 65537 would wrap a 32-bit size.
        {"huge", header([](Header& h) { h.percent_points = h.current_points = 65535; }),
         "Invalid header: " + path},
    };
    for (const Case& c : cases) {
        host_core_clear_log();
        EXPECT_EQ(load(c.bytes), nullptr) << c.name;
        // The trailing newline makes sure that nothing follows the expected text on its line.
        EXPECT_NE(host_core_log().find("[E][PowerSoc] " + c.line + "\n"), std::string::npos)
            << c.name << ": " << host_core_log();
    }
}

// Nothing was stored on the card, so the load must stop at opening the file, with its own error
// line.
TEST_F(CalibrationFile, MissingFile) {
    EXPECT_EQ(power_load_bat_calibration("/bkp/none.bat_cal"), nullptr);
    EXPECT_NE(host_core_log().find("[E][PowerSoc] Failed to open file: /bkp/none.bat_cal"),
              std::string::npos);
}

}  // namespace
