/*
 * Runs blocking I2C master transactions by polling the controller's status register on behalf of
 * the handle that owns the bus. The public read and write helpers all end in one routine, which
 * programs CR2 for each chunk, moves the bytes through RXDR or TXDR and waits for the closing
 * flag, with a single deadline shared by its waits. A handle has to be acquired before a
 * transaction and released afterwards; both steps go through the bus and handle callbacks. A
 * failed transaction is logged, the controller is recovered, and the caller gets false while still
 * owning the bus.
 */
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_deadline.h>
#include <toka_hal/toka_hal_i2c.h>

namespace {

constexpr const char* kTag = "TokaHalI2c";
// The controller's NBYTES field is eight bits wide, so one CR2 setup covers no more than this.
constexpr size_t kMaxChunk = 255;

// Compares against the handle stored by acquire, so using a handle that was not acquired, or was
// already released, is fatal rather than a false result.
void check_owner(const TokaHalI2cBusHandle* handle) {
    toka_check(handle != nullptr);
    toka_check(handle->bus != nullptr && handle->bus->current_handle == handle);
}

// The transaction's deadline: `timeout` ms in 64 bits, within what the
// cycle counter's deadline holds.
TokaHalDeadline transaction_deadline(uint32_t timeout) {
    // Widened before multiplying, since a large `timeout` times 1000 would wrap in 32 bits. At 160
    // cycles per microsecond, 26843 ms gives 4294880000 cycles and passes, while 26844 ms gives
    // 4295040000 and is fatal.
    const uint64_t timeout_us = static_cast<uint64_t>(timeout) * 1000U;
    toka_check(timeout_us * toka_hal_cpu_get_cycles_per_us() <= UINT32_MAX);
    return TokaHalDeadline(timeout);
}

// A not-acknowledged address or byte ends the transfer with a stop of the
// controller's own: the stop flag without transfer-complete(-reload).
bool aborted(uint32_t isr) {
    // A normal automatic stop looks the same here, so this test means an abort only where no final
    // stop is expected or the transfer is already known to have failed.
    return (isr & ll::I2C_ISR_STOPF) != 0 && (isr & (ll::I2C_ISR_TC | ll::I2C_ISR_TCR)) == 0;
}

// Waits for any of `flags`; false on a time-out, or on an abort when
// `stop_on_abort`.
bool wait_flags(ll::I2cRegs* i2c, uint32_t flags, TokaHalDeadline& deadline, bool stop_on_abort) {
    uint32_t isr = 0;
    const bool seen = deadline.poll(
        i2c->ISR,
        [flags, stop_on_abort](uint32_t v) {
            return (v & flags) != 0 || (stop_on_abort && aborted(v));
        },
        &isr);
    // The poll also ends on an abort, so the status it stopped at is tested again for the wanted
    // flags.
    return seen && (isr & flags) != 0;
}

// Used only before a fresh start: a restart or resume continues on a bus this controller still
// holds, where BUSY would stay set.
bool wait_bus_free(ll::I2cRegs* i2c, TokaHalDeadline& deadline) {
    return deadline.poll(i2c->ISR, [](uint32_t v) { return (v & ll::I2C_ISR_BUSY) == 0; });
}

// After a failure nothing of it may leak into the next transaction under
// the same ownership: the flags are cleared and a byte left in the transmit
// register is flushed. A transfer that timed out is still running in the
// controller (a device stretching the clock, say), so the controller is
// reset as well.
void recover(ll::I2cRegs* i2c, bool timed_out) {
    i2c->ICR.write(ll::I2C_ICR_STOPCF | ll::I2C_ICR_NACKCF);
    i2c->ISR.write(ll::I2C_ISR_TXE);
    if (timed_out) {
        // Clearing PE resets the controller's state machine but keeps its settings such as the
        // timing. Reading it back until it is low makes sure the reset took hold before PE is set
        // again.
        i2c->CR1.clear(ll::I2C_CR1_PE);
        while (i2c->CR1.read() & ll::I2C_CR1_PE) {
        }
        i2c->CR1.set(ll::I2C_CR1_PE);
    }
}

// A non-null `rx` selects a read, otherwise `tx` is written. 600 bytes go out as chunks of 255,
// 255 and 90: only the first may carry START, and the first two carry RELOAD so that the transfer
// stays open between them.
bool transfer(TokaHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* rx,
              const uint8_t* tx, size_t size, TokaHalI2cBegin begin, TokaHalI2cEnd end,
              uint32_t timeout) {
    check_owner(handle);
    toka_check(size > 0 && (rx != nullptr || tx != nullptr));
    toka_check(static_cast<uint32_t>(begin) <= TokaHalI2cBeginResume);
    toka_check(static_cast<uint32_t>(end) <= TokaHalI2cEndPause);
    TokaHalDeadline deadline = transaction_deadline(timeout);
    ll::I2cRegs* i2c = handle->bus->i2c;
    const bool read = rx != nullptr;

    // If the bus never becomes free, the loop is skipped and the failure is handled as a time-out,
    // which includes the controller reset.
    bool ok = begin != TokaHalI2cBeginStart || wait_bus_free(i2c, deadline);
    bool timed_out = !ok;
    size_t done = 0;
    bool first = true;
    while (ok && done < size) {
        const size_t remaining = size - done;
        const size_t chunk = remaining > kMaxChunk ? kMaxChunk : remaining;
        const bool last = remaining <= kMaxChunk;
        uint32_t cr2 = (address & ll::I2C_CR2_SADD_MASK) |
                       (static_cast<uint32_t>(chunk) << ll::I2C_CR2_NBYTES_POS);
        if (ten_bit) cr2 |= ll::I2C_CR2_ADD10;
        if (read) cr2 |= ll::I2C_CR2_RD_WRN;
        // RELOAD keeps the transfer open once NBYTES have passed, which Pause also needs on the
        // last chunk. AUTOEND sends the stop by itself. With neither, as for AwaitRestart, the
        // controller holds the bus and reports TC.
        if (!last || end == TokaHalI2cEndPause) {
            cr2 |= ll::I2C_CR2_RELOAD;
        } else if (end == TokaHalI2cEndStop) {
            cr2 |= ll::I2C_CR2_AUTOEND;
        }
        if (first && begin != TokaHalI2cBeginResume) {
            cr2 |= ll::I2C_CR2_START;
            // On a repeated start the device has already received the full ten-bit address, so
            // only the header with the read direction is sent.
            if (begin == TokaHalI2cBeginRestart && read && ten_bit) cr2 |= ll::I2C_CR2_HEAD10R;
        }
        // Count, mode and START go in with one write, because START acts on the settings beside
        // it. For a later chunk, writing the new count lets the held transfer go on.
        i2c->CR2.write(cr2);
        first = false;

        const uint32_t data_flag = read ? ll::I2C_ISR_RXNE : ll::I2C_ISR_TXIS;
        for (size_t i = 0; i < chunk && ok; ++i) {
            // A refused address or byte is noticed here at once instead of after the whole
            // time-out.
            ok = wait_flags(i2c, data_flag, deadline, true);
            if (!ok) break;
            if (read) {
                rx[done + i] = static_cast<uint8_t>(i2c->RXDR.read());
            } else {
                i2c->TXDR.write(tx[done + i]);
            }
        }
        if (ok) {
            // Only the last chunk of a Stop transaction ends in STOPF; there the stop is the
            // expected result, so the abort test is switched off for that wait.
            const uint32_t end_flags = last && end == TokaHalI2cEndStop
                                           ? ll::I2C_ISR_STOPF
                                           : (ll::I2C_ISR_TC | ll::I2C_ISR_TCR);
            ok = wait_flags(i2c, end_flags, deadline, end_flags != ll::I2C_ISR_STOPF);
            // A refused last byte ends with a stop too: only NACKF tells.
            if (ok && (i2c->ISR.read() & ll::I2C_ISR_NACKF)) ok = false;
        }
        // Read before recover clears the flags: a stop that is already there means a refusal, and
        // its absence means the time ran out.
        if (!ok) timed_out = !aborted(i2c->ISR.read());
        done += chunk;
    }
    if (ok) {
        // A STOPF left set would look like an abort to the next transaction's first wait.
        i2c->ICR.write(ll::I2C_ICR_STOPCF);
    } else {
        TOKA_LOG_E(kTag, "%s of %u bytes to 0x%02x failed: %s", read ? "Read" : "Write",
                   static_cast<unsigned>(size), static_cast<unsigned>(address),
                   timed_out ? "time-out" : "not acknowledged");
        recover(i2c, timed_out);
    }
    return ok;
}

}  // namespace

// Has to run before the first acquire, whose Lock event needs the mutex made here.
void toka_hal_i2c_init_early(void) {
    toka_hal_i2c_bus_1.callback(&toka_hal_i2c_bus_1, TokaHalI2cBusEventInit);
}

void toka_hal_i2c_deinit_early(void) {
    toka_hal_i2c_bus_1.callback(&toka_hal_i2c_bus_1, TokaHalI2cBusEventDeinit);
}

void toka_hal_i2c_init(void) { TOKA_LOG_I(kTag, "Init OK"); }

// The lock comes first, so the owner field is tested and set under it. The bus is activated before
// the handle, whose callback works on the controller's registers.
void toka_hal_i2c_acquire(TokaHalI2cBusHandle* handle) {
    toka_check(handle != nullptr && handle->bus != nullptr);
    TokaHalI2cBus* bus = handle->bus;
    bus->callback(bus, TokaHalI2cBusEventLock);
    toka_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    bus->callback(bus, TokaHalI2cBusEventActivate);
    handle->callback(handle, TokaHalI2cBusHandleEventActivate);
}

// Undoes acquire in reverse: the handle is shut down while the bus is still active, and the owner
// is cleared before the unlock so that the next acquirer finds it null.
void toka_hal_i2c_release(TokaHalI2cBusHandle* handle) {
    check_owner(handle);
    TokaHalI2cBus* bus = handle->bus;
    handle->callback(handle, TokaHalI2cBusHandleEventDeactivate);
    bus->callback(bus, TokaHalI2cBusEventDeactivate);
    bus->current_handle = nullptr;
    bus->callback(bus, TokaHalI2cBusEventUnlock);
}

bool toka_hal_i2c_tx_ext(TokaHalI2cBusHandle* handle, uint16_t address, bool ten_bit,
                         const uint8_t* data, size_t size, TokaHalI2cBegin begin, TokaHalI2cEnd end,
                         uint32_t timeout) {
    toka_check(data != nullptr);
    return transfer(handle, address, ten_bit, nullptr, data, size, begin, end, timeout);
}

bool toka_hal_i2c_rx_ext(TokaHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data,
                         size_t size, TokaHalI2cBegin begin, TokaHalI2cEnd end, uint32_t timeout) {
    toka_check(data != nullptr);
    return transfer(handle, address, ten_bit, data, nullptr, size, begin, end, timeout);
}

bool toka_hal_i2c_tx(TokaHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout) {
    toka_check(handle != nullptr && timeout != 0);
    return toka_hal_i2c_tx_ext(handle, address, false, data, size, TokaHalI2cBeginStart,
                               TokaHalI2cEndStop, timeout);
}

// The halves are separate transactions with a stop between them, not a repeated start. Each gets
// the full `timeout`, so a value of 100 can take about 200 ms in all.
bool toka_hal_i2c_trx(TokaHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data,
                      size_t tx_size, uint8_t* rx_data, size_t rx_size, uint32_t timeout) {
    toka_check(handle != nullptr && timeout != 0);
    if (!toka_hal_i2c_tx(handle, address, tx_data, tx_size, timeout)) return false;
    return toka_hal_i2c_rx_ext(handle, address, false, rx_data, rx_size, TokaHalI2cBeginStart,
                               TokaHalI2cEndStop, timeout);
}

bool toka_hal_i2c_read_reg_8(TokaHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr,
                             uint8_t* data, uint32_t timeout) {
    return toka_hal_i2c_trx(handle, address, &reg_addr, 1, data, 1, timeout);
}

// The memory address is a single byte, and `len` must be at least 1 because an empty transfer is
// fatal.
bool toka_hal_i2c_read_mem(TokaHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr,
                           uint8_t* data, size_t len, uint32_t timeout) {
    return toka_hal_i2c_trx(handle, address, &mem_addr, 1, data, len, timeout);
}

bool toka_hal_i2c_write_reg_8(TokaHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr,
                              uint8_t data, uint32_t timeout) {
    // Register and value travel in one transaction, with no stop between them.
    const uint8_t bytes[2] = {reg_addr, data};
    return toka_hal_i2c_tx(handle, address, bytes, sizeof bytes, timeout);
}

bool toka_hal_i2c_write_reg_16(TokaHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr,
                               uint16_t data, uint32_t timeout) {
    // Writing 0x1234 to register 0x10 sends 0x10, 0x12, 0x34.
    const uint8_t bytes[3] = {reg_addr, static_cast<uint8_t>(data >> 8),
                              static_cast<uint8_t>(data & 0xFFU)};
    return toka_hal_i2c_tx(handle, address, bytes, sizeof bytes, timeout);
}
