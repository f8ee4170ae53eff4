// The front display's side of the frame hand-off, served by a stand-in until
// the front display service exists: it publishes the record
// "front_display", takes every frame the GUI draws (a copy of the newest is
// kept) and drives no panel. It takes the front display service's place in
// the service table ("FrontDisplaySrv").
#pragma once

#include <cstddef>
#include <cstdint>

#define RECORD_FRONT_DISPLAY "front_display"
#define FRONT_DISPLAY_FRAME_SIZE (72 * 16 * 3)  // RGB888, blue first

typedef struct FrontDisplaySrv FrontDisplaySrv;

// Copies one whole frame and returns; both arguments must be non-null.
void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer);

// Stand-in only: the newest frame taken and how many were taken.
const uint8_t* front_display_standin_frame(FrontDisplaySrv* instance);
uint32_t front_display_standin_frames(FrontDisplaySrv* instance);

int32_t front_display_srv(void* context);
