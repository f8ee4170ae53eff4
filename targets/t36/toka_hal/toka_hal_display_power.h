// The front panel's power-enable line (PB12): an open-drain output with a
// pull-up that is read back and raises an interrupt on both edges. Enabling
// releases it (high through the pull-up), disabling drives it low; reading
// gives the level on the pin, so it reads low also while another party
// pulls the line low.
#pragma once

#include <toka_hal/toka_hal_gpio.h>

void toka_hal_display_power_pin_init(void);
bool toka_hal_display_power_pin_read(void);
// Once per boot (the pin's EXTI slot); unmasks the line.
void toka_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context);
void toka_hal_display_power_pin_interrupt_enable(void);
// Masks the line and drops edges seen so far.
void toka_hal_display_power_pin_interrupt_disable(void);
void toka_hal_display_power_enable(void);
void toka_hal_display_power_disable(void);
