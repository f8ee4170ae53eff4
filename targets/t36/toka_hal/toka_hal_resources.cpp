/*
 * Switches on the GPIO port clocks and opens the EXTI interrupt lines; the counterpart turns the
 * clocks off again.
 */
#include <ll/core_regs.h>
#include <ll/exti.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_resources.h>

namespace {

constexpr uint32_t kExtiPriority = 10;
constexpr TokaHalBus kFirstPort = TokaHalBusGPIOA;
constexpr TokaHalBus kLastPort = TokaHalBusGPIOJ;

}  // namespace

void toka_hal_resources_init_early(void) {
    // Cleared before the lines are enabled below, so an early interrupt finds no stale callback.
    toka_hal_gpio_clear_int_callbacks();
    // Walking the enum relies on ports A to J having consecutive values.
    for (int bus = kFirstPort; bus <= kLastPort; ++bus) {
        toka_hal_bus_enable(static_cast<TokaHalBus>(bus));
    }
    for (uint32_t line = 0; line < ll::EXTI_GPIO_LINES; ++line) {
        ll::nvic_set_priority(ll::EXTI_IRQ_FIRST + line, kExtiPriority);
        ll::nvic_enable(ll::EXTI_IRQ_FIRST + line);
    }
}

void toka_hal_resources_deinit_early(void) {
    for (int bus = kFirstPort; bus <= kLastPort; ++bus) {
        toka_hal_bus_disable(static_cast<TokaHalBus>(bus));
    }
}
