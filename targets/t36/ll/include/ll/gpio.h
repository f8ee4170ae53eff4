// General-purpose I/O ports A..J: register block and field helpers.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct GpioRegs {
    Reg32 MODER;    // 0x00 two bits per pin: input, output, alternate, analog
    Reg32 OTYPER;   // 0x04 push-pull / open-drain
    Reg32 OSPEEDR;  // 0x08
    Reg32 PUPDR;    // 0x0C two bits per pin: none, up, down
    Reg32 IDR;      // 0x10
    Reg32 ODR;      // 0x14
    Reg32 BSRR;     // 0x18 bits 0..15 set, 16..31 reset
    Reg32 LCKR;     // 0x1C
    Reg32 AFR[2];   // 0x20 four bits per pin, pins 0..7 then 8..15
    Reg32 BRR;      // 0x28
};
static_assert(offsetof(GpioRegs, BSRR) == 0x18);
static_assert(offsetof(GpioRegs, BRR) == 0x28);

inline constexpr uint32_t GPIOA_BASE = 0x42020000u;
inline constexpr uint32_t GPIO_PORT_STRIDE = 0x400u;
inline constexpr uint32_t GPIO_PORT_COUNT = 10;  // A..J

inline constexpr uint32_t GPIO_MODE_INPUT = 0;
inline constexpr uint32_t GPIO_MODE_OUTPUT = 1;
inline constexpr uint32_t GPIO_MODE_ALTERNATE = 2;
inline constexpr uint32_t GPIO_MODE_ANALOG = 3;
inline constexpr uint32_t GPIO_PULL_NONE = 0;
inline constexpr uint32_t GPIO_PULL_UP = 1;
inline constexpr uint32_t GPIO_PULL_DOWN = 2;
inline constexpr uint32_t GPIO_SPEED_HIGH = 2;

inline GpioRegs* gpio_port(uint32_t index) {
    return periph<GpioRegs>(GPIOA_BASE + index * GPIO_PORT_STRIDE);
}

}  // namespace ll
