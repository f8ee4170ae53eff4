/*
 * Wraps one amplifier enable pin in a heap handle that ns4168_alloc creates and ns4168_free
 * releases.
 */
#include "ns4168.h"

#include <toka/core/check.h>

#include <cstdlib>

NS4168* ns4168_alloc(const GpioPin* gpio_pin) {
    toka_check(gpio_pin != nullptr);
    NS4168* ns4168 = static_cast<NS4168*>(malloc(sizeof(NS4168)));
    ns4168->gpio_pin = gpio_pin;
    return ns4168;
}

void ns4168_free(NS4168* ns4168) {
    toka_check(ns4168 != nullptr);
    free(ns4168);
}

void ns4168_init(NS4168* ns4168) {
    toka_check(ns4168 != nullptr);
    // The low level is set before the pin becomes an output, so it does not start out high.
    toka_hal_gpio_write(ns4168->gpio_pin, false);
    toka_hal_gpio_init_simple(ns4168->gpio_pin, GpioModeOutputPushPull);
}
