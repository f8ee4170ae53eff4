/*
 * Hands an SPI bus to one device handle at a time and sends bytes by polling the peripheral.
 * Locking, clock, pins and chip select are left to the bus and handle callbacks; the functions
 * here fix the order in which those run. A caller acquires its handle, sends as often as it likes
 * and releases it, and bus->current_handle records who holds that right in between.
 */
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_deadline.h>
#include <toka_hal/toka_hal_spi.h>

namespace {

constexpr const char* kTag = "TokaHalSpi";

void check_owner(const TokaHalSpiBusHandle* handle) {
    toka_check(handle != nullptr);
    toka_check(handle->bus != nullptr && handle->bus->current_handle == handle);
}

}  // namespace

void toka_hal_spi_bus_init(TokaHalSpiBus* bus) {
    toka_check(bus != nullptr);
    bus->callback(bus, TokaHalSpiBusEventInit);
}

void toka_hal_spi_bus_deinit(TokaHalSpiBus* bus) {
    toka_check(bus != nullptr);
    bus->callback(bus, TokaHalSpiBusEventDeinit);
}

void toka_hal_spi_bus_handle_init(TokaHalSpiBusHandle* handle) {
    toka_check(handle != nullptr);
    handle->callback(handle, TokaHalSpiBusHandleEventInit);
}

void toka_hal_spi_bus_handle_deinit(TokaHalSpiBusHandle* handle) {
    toka_check(handle != nullptr);
    handle->callback(handle, TokaHalSpiBusHandleEventDeinit);
}

void toka_hal_spi_acquire(TokaHalSpiBusHandle* handle) {
    toka_check(handle != nullptr && handle->bus != nullptr);
    TokaHalSpiBus* bus = handle->bus;
    // The lock comes first, so that only the thread holding the bus switches its clock and writes
    // current_handle. The handle's Activate comes last because it may program the peripheral,
    // which needs the bus clock.
    bus->callback(bus, TokaHalSpiBusEventLock);
    bus->callback(bus, TokaHalSpiBusEventActivate);
    toka_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    handle->callback(handle, TokaHalSpiBusHandleEventActivate);
}

void toka_hal_spi_release(TokaHalSpiBusHandle* handle) {
    check_owner(handle);
    TokaHalSpiBus* bus = handle->bus;
    // Undoes acquire in reverse, with the clock still running for the handle's Deactivate.
    // current_handle is cleared before the unlock, since the next owner checks that it is null.
    handle->callback(handle, TokaHalSpiBusHandleEventDeactivate);
    bus->current_handle = nullptr;
    bus->callback(bus, TokaHalSpiBusEventDeactivate);
    bus->callback(bus, TokaHalSpiBusEventUnlock);
}

bool toka_hal_spi_bus_tx(TokaHalSpiBusHandle* handle, const uint8_t* buffer, size_t size,
                         uint32_t timeout) {
    check_owner(handle);
    toka_check(buffer != nullptr && size != 0);
    ll::SpiRegs* spi = handle->bus->spi;
    // A peripheral that stops draining must not hold the caller (and every
    // thread below its priority) for good.
    TokaHalDeadline deadline(timeout);
    // Each byte once the FIFO has room for it.
    if (deadline.write_block(
            spi->SR, [](uint32_t sr) { return (sr & ll::SPI_SR_TXP) != 0; }, ll::spi_txdr8(spi),
            buffer, size) != size) {
        TOKA_LOG_E(kTag, "SPI1 tx timeout");
        return false;
    }
    // TXP only shows room in the FIFO; TXC shows that the last frame has left, so that the caller
    // may then release the chip select. Both waits draw on the same deadline.
    if (!deadline.poll(spi->SR, [](uint32_t sr) { return (sr & ll::SPI_SR_TXC) != 0; })) {
        TOKA_LOG_E(kTag, "SPI1 tx timeout");
        return false;
    }
    spi->IFCR.write(ll::SPI_IFCR_OVRC);
    return true;
}

void toka_hal_spi_bus_set_config(ll::SpiRegs* spi, const TokaHalSpiBusCfg* cfg) {
    toka_check(spi != nullptr && cfg != nullptr);
    // The hardware locks CFG1 and CFG2 while SPE is set.
    if (spi->CR1.read() & ll::SPI_CR1_SPE) return;
    spi->CFG1.modify(
        ll::SPI_CFG1_MBR_MASK | ll::SPI_CFG1_BPASS | ll::SPI_CFG1_CRCEN | ll::SPI_CFG1_DSIZE_MASK,
        cfg->baud_prescaller | cfg->crc_mode | cfg->data_width);
    if (cfg->nss_mode == ll::SPI_NSS_SOFT) {
        // With software slave select, SSI stands in for the pin: a master needs it high or it
        // raises a mode fault, a slave needs it low to count as selected.
        if (cfg->mode == ll::SPI_MODE_MASTER) {
            spi->CR1.set(ll::SPI_CR1_SSI);
        } else {
            spi->CR1.clear(ll::SPI_CR1_SSI);
        }
    }
    // transfer_dir carries bits for two registers: the COMM field goes to CFG2 here, and HDDIR is
    // masked off and applied to CR1 below.
    spi->CFG2.modify(ll::SPI_CFG2_SSM | ll::SPI_CFG2_CPOL | ll::SPI_CFG2_CPHA |
                         ll::SPI_CFG2_LSBFRST | ll::SPI_CFG2_MASTER | ll::SPI_CFG2_COMM_MASK,
                     cfg->nss_mode | cfg->clk_polarity | cfg->clk_phase | cfg->bit_order |
                         cfg->mode | (cfg->transfer_dir & ll::SPI_CFG2_COMM_MASK));
    if (cfg->transfer_dir & ll::SPI_CR1_HDDIR) {
        spi->CR1.set(ll::SPI_CR1_HDDIR);
    } else {
        spi->CR1.clear(ll::SPI_CR1_HDDIR);
    }
    if (cfg->crc_mode == ll::SPI_CRCCALCULATION_ENABLE) spi->CRCPOLY.write(cfg->crc_poly);
}
