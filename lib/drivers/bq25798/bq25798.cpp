/*
 * Configures and reads a battery charger through single register transfers on I2C. The small
 * helpers at the top fix the device address and timeout, and the public calls build register
 * values on them. No state is kept between calls: what must be preserved in a register is read
 * back from the chip first. Null pointers and out-of-range limits are fatal, while bus failures
 * come back as false.
 */
#include "bq25798.h"

#include <toka/core/check.h>
#include <toka/core/log.h>

#include <cstring>

#define TAG "bq25798"

namespace {

constexpr uint8_t kRegChargeVoltageLimit = 0x01;
constexpr uint8_t kRegChargeCurrentLimit = 0x03;
constexpr uint8_t kRegInputCurrentLimit = 0x06;
constexpr uint8_t kRegTermination = 0x09;
constexpr uint8_t kRegChargerControl0 = 0x0F;
constexpr uint8_t kRegChargerControl1 = 0x10;
constexpr uint8_t kRegChargerControl2 = 0x11;
constexpr uint8_t kRegChargerControl3 = 0x12;
constexpr uint8_t kRegChargerControl5 = 0x14;
constexpr uint8_t kRegNtcControl0 = 0x17;
constexpr uint8_t kRegNtcControl1 = 0x18;
constexpr uint8_t kRegStatus0 = 0x1B;
constexpr uint8_t kRegFault0 = 0x20;
constexpr uint8_t kRegFlag0 = 0x22;
constexpr uint8_t kRegMask0 = 0x28;
constexpr uint8_t kRegAdcControl = 0x2E;
constexpr uint8_t kRegIbusAdc = 0x31;
constexpr uint8_t kRegVbatAdc = 0x3B;
constexpr uint8_t kRegPartInformation = 0x48;

// This bit is written to kRegTermination, which also carries the chip's reset.
constexpr uint8_t kRegisterReset = 0x40;
constexpr uint8_t kChargeEnable = 1 << 5;
constexpr uint8_t kWatchdogReset = 1 << 3;
constexpr uint8_t kWatchdogTimer = 0x07;
constexpr uint8_t kAdcEnable = 1 << 7;

bool read(TokaHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size) {
    return toka_hal_i2c_read_mem(handle, BQ25798_ADDRESS, reg, data, size, BQ25798_TIMEOUT_MS);
}

bool write8(TokaHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    return toka_hal_i2c_write_reg_8(handle, BQ25798_ADDRESS, reg, value, BQ25798_TIMEOUT_MS);
}

bool write16(TokaHalI2cBusHandle* handle, uint8_t reg, uint16_t value) {
    return toka_hal_i2c_write_reg_16(handle, BQ25798_ADDRESS, reg, value, BQ25798_TIMEOUT_MS);
}

// Read-modify-write; a failed read starts from 0.
bool modify8(TokaHalI2cBusHandle* handle, uint8_t reg, uint8_t clear, uint8_t set) {
    uint8_t value = 0;
    if (!read(handle, reg, &value, 1)) value = 0;
    // Clearing comes before setting, so a bit named in both masks ends up set.
    return write8(handle, reg, static_cast<uint8_t>((value & ~clear) | set));
}

// The chip sends the high byte first: 0x01, 0xF4 gives 500.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

bool bq25798_init(TokaHalI2cBusHandle* handle) {
    toka_check(handle != nullptr);
    uint8_t info = 0;
    const bool ret = read(handle, kRegPartInformation, &info, 1);
    TOKA_LOG_I(TAG, "ret: %u pn: %u rev: %u", ret ? 1U : 0U, (info >> 3) & 7U, info & 7U);
    // Bits 5..3 hold the part number, which must be 3 (0x18 >> 3). The revision in bits 2..0 is
    // logged but not compared.
    return ret && (info & 0x38) == 0x18;
}

bool bq25798_reset(TokaHalI2cBusHandle* handle) {
    toka_check(handle != nullptr);
    return write8(handle, kRegTermination, kRegisterReset);
}

// Each call stands before "&& ok", so a failed write does not stop the later ones; the result is
// true only if they all succeeded.
bool bq25798_set_cfg(TokaHalI2cBusHandle* handle) {
    toka_check(handle != nullptr);
    // Zeroes the three timer bits and sets the watchdog reset bit in the same write.
    bool ok = modify8(handle, kRegChargerControl1, kWatchdogTimer, kWatchdogReset);
    // Only the input-presence flag may raise the interrupt pin.
    ok = write8(handle, kRegMask0, 0xFE) && ok;
    // The other three mask registers are fully masked.
    ok = write8(handle, kRegMask0 + 1, 0xFF) && ok;
    ok = write8(handle, kRegMask0 + 2, 0xFF) && ok;
    ok = write8(handle, kRegMask0 + 3, 0xFF) && ok;
    ok = write8(handle, kRegAdcControl, kAdcEnable) && ok;
    ok = write8(handle, kRegChargerControl2, 0x00) && ok;
    ok = modify8(handle, kRegChargerControl3, 0, 1 << 4) && ok;
    // Bit 1 is cleared while bits 5 and 7 are set; the rest of the register keeps its value.
    ok = modify8(handle, kRegChargerControl5, 1 << 1, (1 << 5) | (1 << 7)) && ok;
    ok = write8(handle, kRegNtcControl0, 0x72) && ok;
    ok = write8(handle, kRegNtcControl1, 0x34) && ok;
    ok = bq25798_set_input_current_limit(handle, 500) && ok;
    return ok;
}

bool bq25798_adc_enable(TokaHalI2cBusHandle* handle, bool enabled) {
    toka_check(handle != nullptr);
    return write8(handle, kRegAdcControl, enabled ? kAdcEnable : 0);
}

bool bq25798_get_charger_status(TokaHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    toka_check(handle != nullptr && status != nullptr);
    // The raw bytes are copied over the bit-fields, so the struct must keep its size and register
    // order, with the first field of each byte in bit 0. On a failed read the caller's struct is
    // untouched.
    uint8_t bytes[sizeof(Bq25798ChargerStatus)];
    if (!read(handle, kRegStatus0, bytes, sizeof(bytes))) return false;
    memcpy(status, bytes, sizeof(bytes));
    return true;
}

bool bq25798_get_charger_fault(TokaHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    toka_check(handle != nullptr && fault != nullptr);
    uint8_t bytes[sizeof(Bq25798ChargerFault)];
    if (!read(handle, kRegFault0, bytes, sizeof(bytes))) return false;
    memcpy(fault, bytes, sizeof(bytes));
    return true;
}

bool bq25798_get_charger_irq_flags(TokaHalI2cBusHandle* handle, uint32_t* flags) {
    toka_check(handle != nullptr && flags != nullptr);
    uint8_t bytes[4];
    if (!read(handle, kRegFlag0, bytes, sizeof(bytes))) return false;
    *flags = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
             (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
}

// Two block reads cover 0x31..0x36 and 0x3B..0x42, skipping the registers between. Values are
// stored only after both succeed, so a failure leaves the caller's struct as it was.
bool bq25798_get_adc_values(TokaHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    toka_check(handle != nullptr && values != nullptr);
    uint8_t first[6];
    uint8_t second[8];
    if (!read(handle, kRegIbusAdc, first, sizeof(first)) ||
        !read(handle, kRegVbatAdc, second, sizeof(second))) {
        return false;
    }
    values->usb_i = be16(first);
    // The battery current is signed: 0xFF9C reads as -100.
    values->bat_i = static_cast<int16_t>(be16(first + 2));
    values->usb_v = be16(first + 4);
    values->bat_v = be16(second);
    values->sys_v = be16(second + 2);
    // One step is about 0.0977 percent, so a raw 512 gives 50 percent.
    values->temp_bat_pct = static_cast<float>(be16(second + 4)) * 0.0976563f;
    // The die temperature is two's complement: below 0 degrees C too.
    values->temp_charger = static_cast<float>(static_cast<int16_t>(be16(second + 6))) * 0.5f;
    return true;
}

// The register counts in steps of 10 mA: 500 becomes 50, and 505 does too because the division
// drops the remainder.
bool bq25798_set_input_current_limit(TokaHalI2cBusHandle* handle, uint32_t value_ma) {
    toka_check(handle != nullptr);
    toka_check(value_ma <= 3300);
    return write16(handle, kRegInputCurrentLimit, static_cast<uint16_t>(value_ma / 10));
}

bool bq25798_set_charge_current_limit(TokaHalI2cBusHandle* handle, uint32_t value_ma) {
    toka_check(handle != nullptr);
    toka_check(value_ma <= 5000);
    return write16(handle, kRegChargeCurrentLimit, static_cast<uint16_t>(value_ma / 10));
}

bool bq25798_set_charge_voltage_limit(TokaHalI2cBusHandle* handle, uint32_t value_mv) {
    toka_check(handle != nullptr);
    toka_check(value_mv <= 4200);
    // Steps of 10 mV: 4200 becomes 420.
    return write16(handle, kRegChargeVoltageLimit, static_cast<uint16_t>(value_mv / 10));
}

bool bq25798_charge_enable(TokaHalI2cBusHandle* handle, bool enabled) {
    toka_check(handle != nullptr);
    uint8_t value = 0;
    // Unlike modify8, a failed read ends here without a write, so the register's other bits are
    // not replaced by zeros.
    if (!read(handle, kRegChargerControl0, &value, 1)) return false;
    value = static_cast<uint8_t>(enabled ? (value | kChargeEnable) : (value & ~kChargeEnable));
    return write8(handle, kRegChargerControl0, value);
}

bool bq25798_is_charge_enabled(TokaHalI2cBusHandle* handle) {
    toka_check(handle != nullptr);
    uint8_t value = 0;
    return read(handle, kRegChargerControl0, &value, 1) && (value & kChargeEnable) != 0;
}

bool bq25798_power_switch(TokaHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    toka_check(handle != nullptr);
    // The mode must fit the two bits it is shifted into; a larger value would spill into bit 3.
    toka_check(static_cast<uint32_t>(mode) <= Bq25798PowerReset);
    uint8_t value = 0;
    if (!read(handle, kRegChargerControl2, &value, 1)) return false;
    // Bit 0: act without the extra delay; bits 2-1: the switch.
    value = static_cast<uint8_t>((value & ~0x07) | (static_cast<uint32_t>(mode) << 1) | 1);
    return write8(handle, kRegChargerControl2, value);
}
