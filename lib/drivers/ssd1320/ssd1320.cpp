/*
 * Drives the back display's controller over SPI, with a separate pin telling command bytes from
 * pixel data. Two helpers do the transfers: one sends with the bus already held, the other takes
 * and releases the bus around a single command. Frame writes hold the bus from the window command
 * to the last pixel byte. ssd1320_init must run first, since it sets up the supply and
 * data/command pins the other calls switch.
 */
#include "ssd1320.h"

#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_spi_config.h>

#include <cstring>

#define TAG "SSD1320"

namespace {

constexpr uint32_t kSpiTimeoutMs = 100;
constexpr uint8_t kDelayEntry = 0xFE;
constexpr uint8_t kEndEntry = 0xFF;
// Divides the frame evenly: 6400 bytes make 200 chunks.
constexpr size_t kClearChunk = 32;

TokaHalSpiBusHandle* const bus = &toka_hal_spi_bus_handle_back_display;

// One transaction: the bytes with data/command at `data`.
bool send(bool data, const uint8_t* bytes, size_t size) {
    // The pin must be at its level before the bytes are clocked out. The caller holds the bus.
    toka_hal_gpio_write(&gpio_back_display_dc, data);
    return toka_hal_spi_bus_tx(bus, bytes, size, kSpiTimeoutMs);
}

bool command(const uint8_t* bytes, size_t size) {
    toka_hal_spi_acquire(bus);
    bool ok = send(false, bytes, size);
    toka_hal_spi_release(bus);
    return ok;
}

// Column window 0..79 (two pixels a byte), row window 0..159.
const uint8_t kWindow[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

}  // namespace

// Each leading number is the count of bytes after the command byte: "1, 0xD5, 0x22" sends two
// bytes and "15, 0xBE, ..." sends sixteen. Display on (0xAF) is absent; ssd1320_sleep_mode sends
// it once the memory is cleared.
const uint8_t display_init_table_ssd1320[66] = {
    0,         0xAE,                    // display off
    1,         0xD5, 0x22,              // clock divide ratio, oscillator frequency
    1,         0xA8, 0x4F,              // multiplex ratio 80
    1,         0xD3, 0x78,              // display offset
    1,         0xA2, 0x00,              // start line 0
    0,         0xA1,                    // segment re-map
    0,         0xC0,                    // COM scan direction
    1,         0xDA, 0x32,              // SEG pins hardware configuration
    1,         0x81, 0x27,              // contrast
    1,         0xBC, 0x0C,              // pre-charge voltage
    1,         0xD9, 0x62,              // pre-charge period
    1,         0xDB, 0x30,              // VCOMH deselect level
    1,         0xAD, 0x10,              // IREF selection
    3,         0xD8, 0xD5, 0xF0, 0x21,  // as the panel maker gives it
    15,        0xBE, 0x02, 0x04, 0x07, 0x0A, 0x0E, 0x12, 0x16,
    0x1B,      0x1F, 0x24, 0x29, 0x2F, 0x34, 0x3A, 0x3F,  // grayscale levels 1..15
    1,         0x20, 0x00,                                // horizontal addressing
    0,         0xA4,                                      // display follows RAM
    0,         0xA6,                                      // normal display
    kEndEntry,
};

// Walks the table entry by entry, checking the bounds before each read. A command the bus loses is
// logged and the walk goes on with the next one.
void ssd1320_send_table(const uint8_t* table, size_t size) {
    toka_check(table != nullptr);
    size_t at = 0;
    for (;;) {
        toka_check(at < size);
        uint8_t entry = table[at++];
        if (entry == kEndEntry) return;
        if (entry == kDelayEntry) {
            toka_check(at < size);
            toka_delay_ms(table[at++]);
            continue;
        }
        toka_check(entry <= 15);
        size_t length = static_cast<size_t>(entry) + 1;
        toka_check(at + length <= size);
        if (!command(table + at, length)) TOKA_LOG_E(TAG, "init command 0x%02X lost", table[at]);
        at += length;
    }
}

// Sends the window and then 200 chunks of zeros under one bus acquisition, stopping at the first
// failed transfer. The small chunk avoids a zeroed buffer of a whole frame.
bool ssd1320_clear(void) {
    static const uint8_t zeros[kClearChunk] = {};
    toka_hal_spi_acquire(bus);
    bool ok = send(false, kWindow, sizeof(kWindow));
    for (size_t sent = 0; ok && sent < SSD1320_FRAME_SIZE; sent += kClearChunk)
        ok = send(true, zeros, kClearChunk);
    toka_hal_spi_release(bus);
    return ok;
}

bool ssd1320_draw(const uint8_t* buf) {
    toka_check(buf != nullptr);
    toka_hal_spi_acquire(bus);
    // Setting the window again restarts writing at the top left, so each frame is independent of
    // where the last one stopped.
    bool ok = send(false, kWindow, sizeof(kWindow)) && send(true, buf, SSD1320_FRAME_SIZE);
    toka_hal_spi_release(bus);
    return ok;
}

bool ssd1320_set_contrast(uint8_t contrast) {
    const uint8_t bytes[] = {0x81, contrast};
    return command(bytes, sizeof(bytes));
}

bool ssd1320_set_grayscale_table(const SSD1320GrayscaleTable* table) {
    toka_check(table != nullptr);
    // The command byte is followed by levels 1..15; level 0 has no entry.
    uint8_t bytes[16] = {0xBE};
    memcpy(bytes + 1, table->data, sizeof(table->data));
    return command(bytes, sizeof(bytes));
}

bool ssd1320_sleep_mode(bool sleep) {
    static const uint8_t off = 0xAE, on = 0xAF;
    if (sleep) {
        // The panel goes dark before its supply drops.
        bool ok = command(&off, 1);
        // The supply is cut even if the display-off command failed; only the result tells.
        toka_hal_gpio_write(&gpio_back_display_vcc_en, false);
        return ok;
    }
    toka_hal_gpio_write(&gpio_back_display_vcc_en, true);
    return command(&on, 1);
}

// The order matters: supply off, table, cleared memory, supply on, display on. Clearing while the
// panel is dark keeps leftover memory contents from showing.
void ssd1320_init(void) {
    toka_hal_gpio_init_simple(&gpio_back_display_vcc_en, GpioModeOutputPushPull);
    toka_hal_gpio_write(&gpio_back_display_vcc_en, false);
    toka_hal_gpio_write(&gpio_back_display_dc, true);
    toka_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedLow);
    toka_delay_ms(1);
    ssd1320_send_table(display_init_table_ssd1320, sizeof(display_init_table_ssd1320));
    if (!ssd1320_clear()) TOKA_LOG_E(TAG, "clear lost");
    toka_hal_gpio_write(&gpio_back_display_vcc_en, true);
    toka_delay_ms(5);
    // Waking also drives the supply high, which it already is here.
    if (!ssd1320_sleep_mode(false)) TOKA_LOG_E(TAG, "display on lost");
    toka_delay_ms(10);
}
