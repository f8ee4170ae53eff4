// NS4168 audio amplifier: only its enable pin is driven here.
#pragma once

#include <toka_hal/toka_hal_gpio.h>

typedef struct {
    const GpioPin* gpio_pin;  // enable pin: high turns the amplifier on
} NS4168;

// Heap-allocated handle on `gpio_pin`; a null pin is fatal.
NS4168* ns4168_alloc(const GpioPin* gpio_pin);
void ns4168_free(NS4168* ns4168);
// Enable pin low, push-pull output: the amplifier is off.
void ns4168_init(NS4168* ns4168);
