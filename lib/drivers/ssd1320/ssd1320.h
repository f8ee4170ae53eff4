// SSD1320 controller of the back display: bring-up from the initialisation
// table, frame writes, contrast, grayscale table and sleep, over SPI bus 1
// with a data/command pin (low: command) and a switchable panel supply.
#pragma once

#include <cstddef>
#include <cstdint>

#define SSD1320_WIDTH 160
#define SSD1320_HEIGHT 80
#define SSD1320_FRAME_SIZE (SSD1320_WIDTH * SSD1320_HEIGHT / 2)  // 4 bits a pixel

typedef struct {
    uint8_t data[15];  // levels 1..15
} SSD1320GrayscaleTable;

// The controller's configuration: entries "n, n + 1 command bytes", "0xFE, d"
// (delay of d ms), ended by 0xFF.
extern const uint8_t display_init_table_ssd1320[66];

// Supply and data/command pins, the initialisation table, a cleared display
// memory, then the panel on.
void ssd1320_init(void);
// Sends an initialisation table as display_init_table_ssd1320 is laid out.
// A length byte above 15 (other than 0xFE, 0xFF) or a table without its end
// marker within `size` bytes is fatal.
void ssd1320_send_table(const uint8_t* table, size_t size);
// Writes a whole frame (rows top to bottom, 80 bytes a row, the left pixel
// in the low nibble). False when a transmission timed out.
bool ssd1320_draw(const uint8_t* buf);
// Zeroes the display memory.
bool ssd1320_clear(void);
bool ssd1320_set_contrast(uint8_t contrast);
bool ssd1320_set_grayscale_table(const SSD1320GrayscaleTable* table);
// Sleep: display off, then the supply low. Wake: supply high, display on.
bool ssd1320_sleep_mode(bool sleep);
