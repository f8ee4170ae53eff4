// The back display service ("BackDisplaySrv", record "back_display"): takes
// 160 x 80 L8 frames from the GUI, keeps the upper four bits of each pixel,
// and writes the newest frame to the panel at the controller's next
// frame-sync edge, so the panel never shows a half-written frame.
#pragma once

#include <cstddef>
#include <cstdint>

#define RECORD_BACK_DISPLAY "back_display"

typedef struct BackDisplaySrv BackDisplaySrv;

typedef struct {
    uint8_t val;
} BackDisplayContrast;

typedef struct {
    uint8_t data[15];
} BackDisplayGammaTable;

typedef enum : uint32_t {
    BackDisplayEventDraw = 1,
    BackDisplayEventTearing = 2,
    BackDisplayEventUpdateContrast = 4,
    BackDisplayEventUpdateGamma = 8,
    BackDisplayEventUpdateSleep = 16,
} BackDisplayEvent;

// Converts one 12800-byte L8 frame into the draw buffer and signals the
// service; does not wait for the panel. Both arguments must be non-null.
void back_display_draw(BackDisplaySrv* instance, const uint8_t* data);
uint32_t back_display_get_width(void);   // 160
uint32_t back_display_get_height(void);  // 80

void back_display_set_contrast(BackDisplaySrv* instance, BackDisplayContrast contrast);
void back_display_set_gamma_table(BackDisplaySrv* instance, BackDisplayGammaTable table);
// true adds one sleep holder, false removes one (removing none is fatal);
// the panel sleeps while any holder is left.
void back_display_sleep_mode(BackDisplaySrv* instance, bool sleep);

// Two L8 pixels a byte become one: output byte i holds the upper four bits
// of input byte 2i + 1 high and of input byte 2i low.
void buffer_l8_to_l4(uint8_t* out, const uint8_t* in, size_t out_size);

int32_t back_display_srv(void* context);
