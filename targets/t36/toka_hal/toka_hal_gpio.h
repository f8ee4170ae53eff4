// GPIO: pins by role, their configuration, and edge interrupts through the
// sixteen EXTI lines (one per pin number, shared by all ports).
#pragma once

#include <ll/gpio.h>

#include <cstdint>

typedef struct {
    ll::GpioRegs* port;  // GPIOA .. GPIOJ
    uint16_t pin;        // single-bit mask: bit n for pin n
} GpioPin;

typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum {
    GpioSpeedLow = 0,
    GpioSpeedMedium = 1,
    GpioSpeedHigh = 2,
    GpioSpeedVeryHigh = 3,
} GpioSpeed;

// Alternate functions by number and peripheral.
typedef enum {
    GpioAltFn0MCO = 0,
    GpioAltFn0SWJ = 0,
    GpioAltFn1TIM1 = 1,
    GpioAltFn1TIM2 = 1,
    GpioAltFn1LPTIM1 = 1,
    GpioAltFn2TIM3 = 2,
    GpioAltFn2TIM4 = 2,
    GpioAltFn3SPI2 = 3,
    GpioAltFn3SAI1 = 3,
    GpioAltFn3OCTOSPI1 = 3,
    GpioAltFn4I2C1 = 4,
    GpioAltFn4I2C2 = 4,
    GpioAltFn4I2C3 = 4,
    GpioAltFn5SPI1 = 5,
    GpioAltFn5SPI2 = 5,
    GpioAltFn6SPI3 = 6,
    GpioAltFn6MDF1 = 6,
    GpioAltFn7USART1 = 7,
    GpioAltFn7USART2 = 7,
    GpioAltFn7USART3 = 7,
    GpioAltFn7USART6 = 7,
    GpioAltFn8UART4 = 8,
    GpioAltFn8UART5 = 8,
    GpioAltFn8LPUART1 = 8,
    GpioAltFn9FDCAN1 = 9,
    GpioAltFn9TSC = 9,
    GpioAltFn10OTG_HS = 10,
    GpioAltFn10OCTOSPI1 = 10,
    GpioAltFn11UCPD1 = 11,
    GpioAltFn12SDMMC1 = 12,
    GpioAltFn12FMC = 12,
    GpioAltFn13SAI1 = 13,
    GpioAltFn13SAI2 = 13,
    GpioAltFn14TIM2 = 14,
    GpioAltFn14TIM15 = 14,
    GpioAltFn14LPTIM2 = 14,
    GpioAltFn15EVENTOUT = 15,
    GpioAltFnUnused = 16,
} GpioAltFn;

typedef void (*GpioExtiCallback)(void* context);

typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterrupt;

// ---- Pins of the board ----------------------------------------------------------
// SD card bus
extern const GpioPin gpio_sd_card_d0;   // PC8
extern const GpioPin gpio_sd_card_d1;   // PC9
extern const GpioPin gpio_sd_card_d2;   // PC10
extern const GpioPin gpio_sd_card_d3;   // PC11
extern const GpioPin gpio_sd_card_ck;   // PC12
extern const GpioPin gpio_sd_card_cmd;  // PD2
// I2C1
extern const GpioPin gpio_i2c_scl;  // PB8
extern const GpioPin gpio_i2c_sda;  // PB9
// Charger interrupt
extern const GpioPin gpio_bq25798_irq;  // PC6
// USB-PD CC lines
extern const GpioPin gpio_ucpd_cc1;  // PA15
extern const GpioPin gpio_ucpd_cc2;  // PB15
// USB data
extern const GpioPin gpio_usb_dm;  // PA11
extern const GpioPin gpio_usb_dp;  // PA12
// Audio
extern const GpioPin gpio_i2s_sck;   // PA8
extern const GpioPin gpio_i2s_fs;    // PA9
extern const GpioPin gpio_i2s_sd;    // PA10
extern const GpioPin gpio_audio_en;  // PH3
// Back display
extern const GpioPin gpio_back_display_spi_sclk;  // PA5
extern const GpioPin gpio_back_display_cs;        // PA6
extern const GpioPin gpio_back_display_spi_sdin;  // PA7
extern const GpioPin gpio_back_display_vcc_en;    // PC0
extern const GpioPin gpio_back_display_dc;        // PC4
extern const GpioPin gpio_back_display_fr;        // PC5
// Front display
extern const GpioPin gpio_front_display_scan_latch;     // PA1
extern const GpioPin gpio_front_display_le_ospi_d1;     // PB0
extern const GpioPin gpio_front_display_sdi_ospi_d0;    // PB1
extern const GpioPin gpio_front_display_gclk;           // PB2
extern const GpioPin gpio_front_display_dclk_ospi_clk;  // PB10
extern const GpioPin gpio_front_display_power_en;       // PB12
extern const GpioPin gpio_front_display_scan_clk;       // PB13
extern const GpioPin gpio_front_display_scan_sdi;       // PC1
// Wireless module link
extern const GpioPin gpio_usart1_rts;  // PB3
extern const GpioPin gpio_usart1_cts;  // PB4
extern const GpioPin gpio_usart1_tx;   // PB6
extern const GpioPin gpio_usart1_rx;   // PB7
extern const GpioPin gpio_917_rst;     // PA4, module reset (low: in reset)
extern const GpioPin gpio_917_swo;     // PC7, module boot-select (low: bootloader)
// Other serial ports
extern const GpioPin gpio_usart2_tx;     // PA2
extern const GpioPin gpio_usart2_rx;     // PA3
extern const GpioPin gpio_log_usart_rx;  // PC2
extern const GpioPin gpio_log_usart_tx;  // PC3

// ---- Configuration ------------------------------------------------------------
// Full configuration. A port other than GPIOA..GPIOJ or a mask without
// exactly one bit is the fatal check "Invalid argument"; a bad pull is
// "Incorrect GpioPull". Interrupt modes leave the EXTI line masked until a
// callback is added.
void toka_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn);
// Without an alternate function; the alternate-function modes are fatal here.
void toka_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
// No pull, low speed.
void toka_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);

// Output latch through the port's set/reset register.
void toka_hal_gpio_write(const GpioPin* gpio, bool state);
// Input data bit.
bool toka_hal_gpio_read(const GpioPin* gpio);

// Number (0..15) of the pin.
uint32_t toka_hal_gpio_pin_number(const GpioPin* gpio);

// ---- Edge interrupts -------------------------------------------------------------
// Stores the callback in the slot of the pin number and unmasks the line. A
// null pin or callback, or a slot already taken, is fatal.
void toka_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx);
// Frees the slot and masks the line.
void toka_hal_gpio_remove_int_callback(const GpioPin* gpio);
void toka_hal_gpio_enable_int_callback(const GpioPin* gpio);
// Masks the line and clears its pending edges.
void toka_hal_gpio_disable_int_callback(const GpioPin* gpio);

// Empties every slot (start-up, before any line is unmasked).
void toka_hal_gpio_clear_int_callbacks(void);

extern "C" {
void EXTI0_IRQHandler(void);
void EXTI1_IRQHandler(void);
void EXTI2_IRQHandler(void);
void EXTI3_IRQHandler(void);
void EXTI4_IRQHandler(void);
void EXTI5_IRQHandler(void);
void EXTI6_IRQHandler(void);
void EXTI7_IRQHandler(void);
void EXTI8_IRQHandler(void);
void EXTI9_IRQHandler(void);
void EXTI10_IRQHandler(void);
void EXTI11_IRQHandler(void);
void EXTI12_IRQHandler(void);
void EXTI13_IRQHandler(void);
void EXTI14_IRQHandler(void);
void EXTI15_IRQHandler(void);
}
