/*
 * Turns a battery voltage and current into a charge percentage by looking the voltage up in a
 * packed table of curves, one curve per current. The built-in table is interpolated and packed at
 * compile time from a few measured curves; a loaded file supplies the same byte layout, so the
 * lookup treats both alike. CurveReader does the unpacking, and both power_bat_cal_decode_curve
 * and power_get_battery_charge read through it from point 0 upward. A loaded table belongs to the
 * caller until it is passed to power_free_bat_calibration.
 */
#include "power_bat_cal.h"

#include <storage/storage.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/record.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#define TAG "PowerSoc"

namespace {

// ---- Built-in table ---------------------------------------------------------

constexpr uint16_t kCrudePoints = 21;
// Five measured curves with four interpolated ones in each of the four gaps: 4 * 5 + 1 = 21. This
// has to change together with kMeasured and kMeasuredEvery.
constexpr uint16_t kCrudeCurves = 21;
constexpr uint16_t kCrudeRange = 3000;
constexpr uint16_t kCrudeTolerance = 10;
// Two 16-bit points at each end take 8 bytes and the 17 steps between them one byte each, which
// makes 25.
constexpr size_t kCrudeCurveBytes = kCrudePoints + 4;

using Curve = std::array<uint16_t, kCrudePoints>;

// Measured curves at -3000, -1500, 0, +1500 and +3000 mA (curves 0, 5, 10,
// 15, 20); voltages for 0, 5, ... 100 %.
constexpr std::array<Curve, 5> kMeasured = {{
    {2643, 2738, 2849, 2956, 3034, 3094, 3141, 3190, 3239, 3288, 3336,
     3384, 3419, 3472, 3512, 3560, 3609, 3649, 3678, 3705, 3893},
    {2832, 2998, 3099, 3191, 3265, 3326, 3372, 3422, 3471, 3521, 3570,
     3619, 3662, 3709, 3750, 3802, 3852, 3892, 3916, 3937, 4063},
    {3026, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755,
     3801, 3845, 3884, 3924, 3974, 4020, 4056, 4076, 4094, 4173},
    {3227, 3498, 3568, 3617, 3664, 3708, 3744, 3779, 3814, 3853, 3892,
     3931, 3969, 3999, 4033, 4074, 4113, 4143, 4157, 4176, 4223},
    {3433, 3737, 3787, 3807, 3833, 3859, 3885, 3904, 3925, 3950, 3980,
     4008, 4032, 4053, 4077, 4104, 4133, 4151, 4160, 4182, 4213},
}};
constexpr uint16_t kMeasuredEvery = 5;

// Curves between two measured ones are interpolated point by point, rounded
// to the nearest mV.
constexpr Curve crude_curve(uint16_t k) {
    // For k = 7 this gives low = 1 and t = 2, so point 0 becomes (2832 * 3 + 3026 * 2 + 2) / 5 =
    // 2910 mV.
    const uint16_t low = k / kMeasuredEvery;
    const uint16_t t = k % kMeasuredEvery;
    Curve curve{};
    for (uint16_t i = 0; i < kCrudePoints; i++) {
        // A measured curve is copied as it is; the last one, k = 20, has no neighbour at low + 1
        // to mix with.
        if (t == 0) {
            curve[i] = kMeasured[low][i];
        } else {
            const uint32_t sum =
                kMeasured[low][i] * (kMeasuredEvery - t) + kMeasured[low + 1][i] * t;
            curve[i] = static_cast<uint16_t>((sum + kMeasuredEvery / 2) / kMeasuredEvery);
        }
    }
    return curve;
}

constexpr bool crude_steps_fit() {
    for (uint16_t k = 0; k < kCrudeCurves; k++) {
        const Curve c = crude_curve(k);
        // Only the inner points are stored as steps. The outermost gaps can be too wide for a
        // signed byte, such as 3705 to 3893 mV (188) at the end of curve 0.
        for (uint16_t i = 2; i + 2 < kCrudePoints; i++) {
            const int step = c[i] - c[i - 1];
            if (step < -128 || step > 127) return false;
        }
    }
    return true;
}
static_assert(crude_steps_fit(), "a built-in curve step does not fit in a signed byte");

constexpr std::array<uint8_t, kCrudeCurves * kCrudeCurveBytes> crude_encode() {
    std::array<uint8_t, kCrudeCurves * kCrudeCurveBytes> bytes{};
    for (uint16_t k = 0; k < kCrudeCurves; k++) {
        const Curve c = crude_curve(k);
        const size_t base = k * kCrudeCurveBytes;
        auto put16 = [&](size_t at, uint16_t value) {
            bytes[base + at] = static_cast<uint8_t>(value & 0xFF);
            bytes[base + at + 1] = static_cast<uint8_t>(value >> 8);
        };
        put16(0, c[0]);
        put16(2, c[1]);
        for (uint16_t i = 2; i + 2 < kCrudePoints; i++) {
            bytes[base + 4 + (i - 2)] = static_cast<uint8_t>(static_cast<int8_t>(c[i] - c[i - 1]));
        }
        // The steps fill offsets 4 to 20, so the last two points start at offset 21, which equals
        // the point count.
        put16(kCrudePoints, c[kCrudePoints - 2]);
        put16(kCrudePoints + 2, c[kCrudePoints - 1]);
    }
    return bytes;
}

constexpr auto kCrudeCurvesBytes = crude_encode();
static_assert(kCrudeCurvesBytes.size() == 525);

const PowerBatCalibration power_crude_cal = {
    kCrudeCurvesBytes.data(), kCrudePoints, kCrudeCurves, kCrudeRange, kCrudeTolerance, true,
};

// ---- Curve decoding -----------------------------------------------------------

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Walks one packed curve point by point.
class CurveReader {
  public:
    CurveReader(const PowerBatCalibration* cal, uint16_t curve)
        : bytes_(cal->curves + static_cast<size_t>(curve) * (cal->percent_points + 4U)),
          points_(cal->percent_points) {}

    // Must be called with i = 0, 1, 2 and so on without gaps: an inner point is last_ plus its own
    // step, so a skipped or repeated call would shift the inner points after it. In curve 0, point
    // 2 is 2738 + 111 = 2849 mV.
    int32_t point(uint16_t i) {
        if (i == 0) {
            last_ = get16(bytes_);
        } else if (i == 1) {
            last_ = get16(bytes_ + 2);
        } else if (i + 2 < points_) {
            last_ += static_cast<int8_t>(bytes_[4 + (i - 2)]);
        } else {
            // With 21 points, i = 19 reads at offset 21 and i = 20 at offset 23.
            last_ = get16(bytes_ + points_ + 2 * (i - (points_ - 2)));
        }
        return last_;
    }

  private:
    const uint8_t* bytes_;
    uint16_t points_;
    int32_t last_ = 0;
};

// Four points is the least at which the two full points at either end do not overlap. The lower
// limits also keep the divisions by range and by points - 1 defined, and the upper ones cap the
// curve data at 205 * 201 = 41205 bytes.
bool header_usable(uint16_t percent_points, uint16_t current_points, uint16_t current_range) {
    return percent_points >= POWER_BAT_CAL_PERCENT_POINTS_MIN &&
           percent_points <= POWER_BAT_CAL_PERCENT_POINTS_MAX && current_points >= 1 &&
           current_points <= POWER_BAT_CAL_CURRENT_POINTS_MAX && current_range > 0;
}

}  // namespace

const PowerBatCalibration* power_get_crude_calibration(void) { return &power_crude_cal; }

void power_bat_cal_decode_curve(const PowerBatCalibration* cal, uint16_t curve, uint16_t* points) {
    toka_check(cal != nullptr && points != nullptr);
    toka_check(curve < cal->current_points);
    CurveReader reader(cal, curve);
    for (uint16_t i = 0; i < cal->percent_points; i++) {
        points[i] = static_cast<uint16_t>(reader.point(i));
    }
}

PowerBatCalibration* power_load_bat_calibration(const char* path) {
    toka_check(path != nullptr);
    auto* storage = static_cast<Storage*>(toka_record_open("storage"));
    File* file = storage_file_alloc(storage);
    PowerBatCalibration* cal = nullptr;
    uint8_t* curves = nullptr;

    // Runs once; a failed step breaks out to the shared cleanup below with cal still null.
    do {
        if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            TOKA_LOG_E(TAG, "Failed to open file: %s", path);
            break;
        }
        uint8_t header[16];
        if (storage_file_read(file, header, sizeof(header)) != sizeof(header)) {
            TOKA_LOG_E(TAG, "Incomplete header: %s", path);
            break;
        }
        if (memcmp(header, "qrvbcal", 7) != 0) {
            TOKA_LOG_E(TAG, "Signature mismatch: %s", path);
            break;
        }
        const uint8_t version = header[7];
        if (version != 0) {
            TOKA_LOG_E(TAG, "Unsupported version: %s declares %hhu, we only support %d", path,
                       version, 0);
            break;
        }
        const uint16_t tolerance = get16(header + 8);
        const uint16_t current_range = get16(header + 10);
        const uint16_t percent_points = get16(header + 12);
        const uint16_t current_points = get16(header + 14);
        // Fewer than four points, no curve or no range cannot be decoded
        // (and the size product must stay small).
        if (!header_usable(percent_points, current_points, current_range)) {
            TOKA_LOG_E(TAG, "Invalid header: %s", path);
            break;
        }
        const size_t size = (static_cast<size_t>(percent_points) + 4) * current_points;
        curves = static_cast<uint8_t*>(malloc(size));
        if (storage_file_read(file, curves, size) != size) {
            TOKA_LOG_E(TAG, "Incomplete curves: %s", path);
            break;
        }
        // The true steps: curves lie range / (curves / 2) apart and points
        // 100 / (points - 1) percent (a single curve has no step).
        const uint16_t half = current_points / 2;
        TOKA_LOG_I(TAG, "Loaded cal: -%hdmA<=I<=%hdmA, Istep=%hdmA, %%step=%hd%%, tol=+/-%hd%%",
                   static_cast<int16_t>(current_range), static_cast<int16_t>(current_range),
                   static_cast<int16_t>(half ? current_range / half : 0),
                   static_cast<int16_t>(100 / (percent_points - 1)),
                   static_cast<int16_t>(tolerance));
        cal = static_cast<PowerBatCalibration*>(malloc(sizeof(PowerBatCalibration)));
        cal->curves = curves;
        cal->percent_points = percent_points;
        cal->current_points = current_points;
        cal->current_range = current_range;
        cal->tolerance = tolerance;
        cal->is_in_flash = false;
        // Ownership has moved to cal, so the free below must find null here; after an incomplete
        // curve read it releases the buffer instead.
        curves = nullptr;
    } while (false);

    free(curves);
    storage_file_free(file);
    toka_record_close("storage");
    return cal;
}

void power_free_bat_calibration(PowerBatCalibration* cal) {
    if (cal == nullptr || cal->is_in_flash) return;
    free(const_cast<uint8_t*>(cal->curves));
    free(cal);
}

uint8_t power_get_battery_charge(const PowerBatCalibration* cal, int32_t voltage_mv,
                                 int32_t current_ma) {
    toka_check(cal != nullptr);
    int32_t v = voltage_mv;
    if (current_ma >= 2) v -= 10;

    // Index of the zero-current curve: 10 of 21. At 1500 mA in a 3000 mA range the position is 10
    // + 10 * 1500 / 3000 = 15.
    const int32_t h = static_cast<int32_t>(cal->current_points * 0.5f);
    const float position = static_cast<float>(h) + static_cast<float>(h) *
                                                       static_cast<float>(current_ma) /
                                                       static_cast<float>(cal->current_range);
    int32_t bucket = static_cast<int32_t>(roundf(position));
    const bool out_of_range = bucket < 0 || bucket >= cal->current_points;
    // Currents beyond the range use the outermost curve: -3200 mA rounds to bucket -1 and is read
    // from curve 0.
    if (bucket < 0) bucket = 0;
    if (bucket >= cal->current_points) bucket = cal->current_points - 1;

    CurveReader reader(cal, static_cast<uint16_t>(bucket));
    int32_t best = INT32_MAX;
    int32_t result = 0;
    for (uint16_t i = 0; i < cal->percent_points; i++) {
        const int32_t distance = abs(reader.point(i) - v);
        // The nearest point wins, and on a tie the lower percentage. With the built-in table, 3700
        // mV at 0 mA is 9 mV from point 9 (3709), giving 9 * 100 / 20 = 45 %.
        if (distance < best) {
            best = distance;
            result = i * 100 / (cal->percent_points - 1);
        }
    }

    // The band is relative to the result and only logged: 45 % with a tolerance of 10 shows as
    // 40..49.
    const float tolerance = static_cast<float>(cal->tolerance) / 100.0f;
    TOKA_LOG_T(TAG, "%ldmV, %ldmA => %ld%% (%ld%%..%ld%%), Ibkt=%ld%s, ΔmV=%ld",
               static_cast<long>(v), static_cast<long>(current_ma), static_cast<long>(result),
               static_cast<long>(static_cast<float>(result) * (1.0f - tolerance)),
               static_cast<long>(static_cast<float>(result) * (1.0f + tolerance)),
               static_cast<long>(bucket), out_of_range ? " (out of range)" : "",
               static_cast<long>(best));
    return static_cast<uint8_t>(result);
}
