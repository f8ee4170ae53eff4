// The front LED matrix's scan: TIM5 paces the 24 scan lines (18 us each) and
// latches the line's shift-register byte, TIM8 gives 138 grayscale clocks a
// line, and SPI2, fed by a circular DMA on TIM5's update, shifts each line's
// byte into the 74HC595 chain.
#pragma once

// Fills the scan table with the off code and sets up TIM5, TIM8, SPI2 and the
// scan DMA (which starts running).
void front_display_scan_init(void);
// Starts the scan timer.
void front_display_scan_start(void);
// Rewrites the scan table with the line codes (true) or the off code.
void front_display_scan_output_enable(bool enable);
// Arms the frame-start synchronisation: at the end of the next pass over the
// 24 lines, the compare-1 interrupt of the first line of the next pass calls
// the hook below once.
void front_display_scan_data_sync_enable(void);
// Undoes the set-up: timers and SPI stopped, the DMA channel freed, the
// timer's interrupt disabled. A scan that is not initialised is left alone.
void front_display_scan_deinit(void);

// Called by the scan timer's interrupt at the synchronised frame start (the
// LED driver sends its VSYNC and enables the frame's transfer there).
void front_display_driver_frame_start_isr(void);
