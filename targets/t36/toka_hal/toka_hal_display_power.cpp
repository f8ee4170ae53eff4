#include <toka_hal/toka_hal_display_power.h>

void toka_hal_display_power_pin_init(void) {
    const GpioPin* pin = &gpio_front_display_power_en;
    // Released before the output stage is switched on, so the line never
    // glitches low. The interrupt configuration (input, both triggers) comes
    // first: with the line still masked, the output configuration after it
    // keeps the triggers.
    toka_hal_gpio_write(pin, true);
    toka_hal_gpio_init(pin, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    toka_hal_gpio_init(pin, GpioModeOutputOpenDrain, GpioPullUp, GpioSpeedLow);
}

bool toka_hal_display_power_pin_read(void) {
    return toka_hal_gpio_read(&gpio_front_display_power_en);
}

void toka_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context) {
    toka_hal_gpio_add_int_callback(&gpio_front_display_power_en, callback, context);
}

void toka_hal_display_power_pin_interrupt_enable(void) {
    toka_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void toka_hal_display_power_pin_interrupt_disable(void) {
    toka_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}

void toka_hal_display_power_enable(void) {
    toka_hal_gpio_write(&gpio_front_display_power_en, true);
}

void toka_hal_display_power_disable(void) {
    toka_hal_gpio_write(&gpio_front_display_power_en, false);
}
