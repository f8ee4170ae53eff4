/*
 * Defines the board's pins, configures, drives and reads them, and passes EXTI edges to callbacks.
 * Calls that take a pin put it through validate(), which yields its port index and number and is
 * fatal for a bad pin. Callbacks sit in a table with one slot per pin number, shared by the ports
 * and read by the interrupt, so it is changed inside critical sections. An interrupt pin is first
 * configured, which routes its line and picks the edges, and then given a callback, which unmasks
 * the line; each vector hands its line to dispatch().
 */
#include <ll/exti.h>
#include <ll/pwr.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka_hal/toka_hal_gpio.h>

namespace {

ll::GpioRegs* port(uint32_t index) { return ll::gpio_port(index); }

}  // namespace

// ---- Pins of the board ----------------------------------------------------------

#define TOKA_HAL_PIN(name, port_index, number) \
    const GpioPin name = {port(port_index), static_cast<uint16_t>(1U << (number))}

// The order matters: the index picks the port's registers and is also the value written to the
// EXTI routing field, where 0 is port A.
enum : uint32_t { PA = 0, PB, PC, PD, PE, PF, PG, PH, PI, PJ };

TOKA_HAL_PIN(gpio_sd_card_d0, PC, 8);
TOKA_HAL_PIN(gpio_sd_card_d1, PC, 9);
TOKA_HAL_PIN(gpio_sd_card_d2, PC, 10);
TOKA_HAL_PIN(gpio_sd_card_d3, PC, 11);
TOKA_HAL_PIN(gpio_sd_card_ck, PC, 12);
TOKA_HAL_PIN(gpio_sd_card_cmd, PD, 2);
TOKA_HAL_PIN(gpio_i2c_scl, PB, 8);
TOKA_HAL_PIN(gpio_i2c_sda, PB, 9);
TOKA_HAL_PIN(gpio_bq25798_irq, PC, 6);
TOKA_HAL_PIN(gpio_ucpd_cc1, PA, 15);
TOKA_HAL_PIN(gpio_ucpd_cc2, PB, 15);
TOKA_HAL_PIN(gpio_usb_dm, PA, 11);
TOKA_HAL_PIN(gpio_usb_dp, PA, 12);
TOKA_HAL_PIN(gpio_i2s_sck, PA, 8);
TOKA_HAL_PIN(gpio_i2s_fs, PA, 9);
TOKA_HAL_PIN(gpio_i2s_sd, PA, 10);
TOKA_HAL_PIN(gpio_audio_en, PH, 3);
TOKA_HAL_PIN(gpio_back_display_spi_sclk, PA, 5);
TOKA_HAL_PIN(gpio_back_display_cs, PA, 6);
TOKA_HAL_PIN(gpio_back_display_spi_sdin, PA, 7);
TOKA_HAL_PIN(gpio_back_display_vcc_en, PC, 0);
TOKA_HAL_PIN(gpio_back_display_dc, PC, 4);
TOKA_HAL_PIN(gpio_back_display_fr, PC, 5);
TOKA_HAL_PIN(gpio_front_display_scan_latch, PA, 1);
TOKA_HAL_PIN(gpio_front_display_le_ospi_d1, PB, 0);
TOKA_HAL_PIN(gpio_front_display_sdi_ospi_d0, PB, 1);
TOKA_HAL_PIN(gpio_front_display_gclk, PB, 2);
TOKA_HAL_PIN(gpio_front_display_dclk_ospi_clk, PB, 10);
TOKA_HAL_PIN(gpio_front_display_power_en, PB, 12);
TOKA_HAL_PIN(gpio_front_display_scan_clk, PB, 13);
TOKA_HAL_PIN(gpio_front_display_scan_sdi, PC, 1);
TOKA_HAL_PIN(gpio_usart1_rts, PB, 3);
TOKA_HAL_PIN(gpio_usart1_cts, PB, 4);
TOKA_HAL_PIN(gpio_usart1_tx, PB, 6);
TOKA_HAL_PIN(gpio_usart1_rx, PB, 7);
TOKA_HAL_PIN(gpio_917_rst, PA, 4);
TOKA_HAL_PIN(gpio_917_swo, PC, 7);
TOKA_HAL_PIN(gpio_usart2_tx, PA, 2);
TOKA_HAL_PIN(gpio_usart2_rx, PA, 3);
TOKA_HAL_PIN(gpio_log_usart_rx, PC, 2);
TOKA_HAL_PIN(gpio_log_usart_tx, PC, 3);

namespace {

// The interrupt reads the table: every access goes through volatile.
volatile GpioInterrupt gpio_interrupt[ll::EXTI_GPIO_LINES];

struct PinRef {
    uint32_t port_index;
    uint32_t number;
};

PinRef validate(const GpioPin* gpio) {
    if (gpio == nullptr) toka_crash("Invalid argument");
    const uint32_t base = gpio->port->MODER.address();
    // Wraps to a large value for an address below port A, so the base is compared as well. A port
    // two strides above port A has index 2.
    const uint32_t offset = base - ll::GPIOA_BASE;
    if (base < ll::GPIOA_BASE || offset % ll::GPIO_PORT_STRIDE != 0 ||
        offset / ll::GPIO_PORT_STRIDE >= ll::GPIO_PORT_COUNT) {
        toka_crash("Invalid argument");
    }
    const uint32_t mask = gpio->pin;
    // Taking away the lowest set bit must leave nothing: 0x0100 & 0x00FF is 0, while 0x0300 &
    // 0x02FF leaves 0x0200 and is refused.
    if (mask == 0 || (mask & (mask - 1)) != 0) toka_crash("Invalid argument");
    return PinRef{offset / ll::GPIO_PORT_STRIDE, static_cast<uint32_t>(__builtin_ctz(mask))};
}

uint32_t routed_port(uint32_t line) {
    return (EXTI->EXTICR[ll::exti_cr_index(line)].read() >> ll::exti_cr_shift(line)) & 0xFFU;
}

// A line listens to one port at a time, so routing it here takes it away from the same pin number
// on another port.
void route_line(uint32_t line, uint32_t port_index) {
    EXTI->EXTICR[ll::exti_cr_index(line)].modify(0xFFU << ll::exti_cr_shift(line),
                                                 port_index << ll::exti_cr_shift(line));
}

// Writing a one clears a flag, and the zeros leave the other lines' pending edges alone. A
// read-modify-write would wipe those out too.
void clear_pending(uint32_t bit) {
    EXTI->RPR1.write(bit);
    EXTI->FPR1.write(bit);
}

// Keeps the pull registers of the power controller in step with the port's own. The port field has
// two bits per pin: a pull-up on pin 12 puts 1 at bit 24. A bad value is fatal before either is
// touched.
void set_pull(const PinRef& ref, GpioPull pull) {
    ll::GpioRegs* regs = port(ref.port_index);
    ll::PwrPortPull& standby = PWR->PORT[ref.port_index];
    const uint32_t bit = 1U << ref.number;
    switch (pull) {
        case GpioPullNo:
            standby.PUCR.clear(bit);
            standby.PDCR.clear(bit);
            break;
        case GpioPullUp:
            standby.PUCR.set(bit);
            standby.PDCR.clear(bit);
            break;
        case GpioPullDown:
            standby.PDCR.set(bit);
            standby.PUCR.clear(bit);
            break;
        default:
            toka_crash("Incorrect GpioPull");
    }
    regs->PUPDR.modify(3U << (ref.number * 2), static_cast<uint32_t>(pull) << (ref.number * 2));
}

void set_mode_bits(ll::GpioRegs* regs, uint32_t number, uint32_t mode) {
    regs->MODER.modify(3U << (number * 2), mode << (number * 2));
}

// Each pending flag is cleared before its callback runs: an edge that
// arrives while the callback runs sets the flag again and is taken after it,
// instead of being wiped out unseen.
void dispatch(uint32_t line) {
    const uint32_t bit = 1U << line;
    // Rising is served before falling, and with both pending the callback runs twice. It is not
    // told which edge it was.
    if (EXTI->RPR1.read() & bit) {
        EXTI->RPR1.write(bit);
        // Read after the flag is cleared, so a line with an empty slot drops its edge instead of
        // raising the interrupt again and again.
        GpioExtiCallback cb = gpio_interrupt[line].callback;
        if (cb != nullptr) cb(gpio_interrupt[line].context);
    }
    if (EXTI->FPR1.read() & bit) {
        EXTI->FPR1.write(bit);
        GpioExtiCallback cb = gpio_interrupt[line].callback;
        if (cb != nullptr) cb(gpio_interrupt[line].context);
    }
}

}  // namespace

void toka_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn) {
    const PinRef ref = validate(gpio);
    toka_check(static_cast<uint32_t>(mode) <= GpioModeEventRiseFall);
    toka_check(static_cast<uint32_t>(speed) <= GpioSpeedVeryHigh);
    const uint32_t n = ref.number;
    const uint32_t bit = 1U << n;
    ll::GpioRegs* regs = gpio->port;

    TokaCriticalSection critical;
    regs->OSPEEDR.modify(3U << (n * 2), static_cast<uint32_t>(speed) << (n * 2));
    set_pull(ref, pull);

    // Relies on the order of the enum: 6 and up are the interrupt and event modes, 9 and up the
    // events.
    if (mode >= GpioModeInterruptRise) {
        set_mode_bits(regs, n, ll::GPIO_MODE_INPUT);
        route_line(n, ref.port_index);
        const bool rise = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall ||
                          mode == GpioModeEventRise || mode == GpioModeEventRiseFall;
        const bool fall = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall ||
                          mode == GpioModeEventFall || mode == GpioModeEventRiseFall;
        if (rise) {
            EXTI->RTSR1.set(bit);
        } else {
            EXTI->RTSR1.clear(bit);
        }
        if (fall) {
            EXTI->FTSR1.set(bit);
        } else {
            EXTI->FTSR1.clear(bit);
        }
        if (mode >= GpioModeEventRise) EXTI->EMR1.set(bit);
        return;
    }

    // A line left routed here and unmasked would fire on this pin's new use.
    if (routed_port(n) == ref.port_index && (EXTI->IMR1.read() & bit) != 0) {
        // The port test above spares a line in use by the same pin number on another port. Masking
        // comes first, so an edge arriving during the clean-up cannot fire.
        EXTI->IMR1.clear(bit);
        clear_pending(bit);
        EXTI->RTSR1.clear(bit);
        EXTI->FTSR1.clear(bit);
    }

    if (mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain) {
        toka_check(static_cast<uint32_t>(alt_fn) < GpioAltFnUnused);
        const uint32_t shift = (n % 8) * 4;
        // Each register holds eight pins of four bits: pin 12 uses AFR[1] at shift 16.
        regs->AFR[n / 8].modify(0xFU << shift, static_cast<uint32_t>(alt_fn) << shift);
    }
    if (mode == GpioModeOutputOpenDrain || mode == GpioModeAltFunctionOpenDrain) {
        regs->OTYPER.set(bit);
    } else if (mode == GpioModeOutputPushPull || mode == GpioModeAltFunctionPushPull) {
        regs->OTYPER.clear(bit);
    }
    uint32_t moder = ll::GPIO_MODE_INPUT;
    switch (mode) {
        case GpioModeOutputPushPull:
        case GpioModeOutputOpenDrain:
            moder = ll::GPIO_MODE_OUTPUT;
            break;
        case GpioModeAltFunctionPushPull:
        case GpioModeAltFunctionOpenDrain:
            moder = ll::GPIO_MODE_ALTERNATE;
            break;
        case GpioModeAnalog:
            moder = ll::GPIO_MODE_ANALOG;
            break;
        default:
            break;
    }
    // The mode goes last, so the pin enters its new role with the function, output type, pull and
    // speed already set.
    set_mode_bits(regs, n, moder);
}

void toka_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    toka_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
    toka_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void toka_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    toka_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

void toka_hal_gpio_write(const GpioPin* gpio, bool state) {
    validate(gpio);
    // The low half of the register sets pins and the high half resets them, so one write changes
    // this pin alone and needs no critical section. Driving pin 12 low writes 0x10000000.
    gpio->port->BSRR.write(state ? gpio->pin : static_cast<uint32_t>(gpio->pin) << 16);
}

bool toka_hal_gpio_read(const GpioPin* gpio) {
    validate(gpio);
    return (gpio->port->IDR.read() & gpio->pin) != 0;
}

uint32_t toka_hal_gpio_pin_number(const GpioPin* gpio) { return validate(gpio).number; }

void toka_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx) {
    toka_check(gpio != nullptr && cb != nullptr);
    const PinRef ref = validate(gpio);
    TokaCriticalSection critical;
    volatile GpioInterrupt& slot = gpio_interrupt[ref.number];
    // The slot goes by pin number alone, so PA12 and PB12 cannot both have a callback.
    toka_check(slot.callback == nullptr);
    slot.context = ctx;
    slot.callback = cb;
    EXTI->IMR1.set(1U << ref.number);
}

void toka_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    toka_check(gpio != nullptr);
    const PinRef ref = validate(gpio);
    TokaCriticalSection critical;
    const uint32_t bit = 1U << ref.number;
    // Masked before the slot is emptied, and edges already latched are dropped, so a later
    // callback in this slot does not get them.
    EXTI->IMR1.clear(bit);
    clear_pending(bit);
    gpio_interrupt[ref.number].callback = nullptr;
    gpio_interrupt[ref.number].context = nullptr;
}

void toka_hal_gpio_clear_int_callbacks(void) {
    TokaCriticalSection critical;
    for (volatile GpioInterrupt& slot : gpio_interrupt) {
        slot.callback = nullptr;
        slot.context = nullptr;
    }
}

void toka_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    toka_check(gpio != nullptr);
    const PinRef ref = validate(gpio);
    TokaCriticalSection critical;
    EXTI->IMR1.set(1U << ref.number);
}

void toka_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    toka_check(gpio != nullptr);
    const PinRef ref = validate(gpio);
    TokaCriticalSection critical;
    const uint32_t bit = 1U << ref.number;
    // The slot keeps its callback, so enabling the line again resumes with the same one.
    EXTI->IMR1.clear(bit);
    clear_pending(bit);
}

// ---- EXTI vectors ---------------------------------------------------------------

#define TOKA_HAL_EXTI_VECTOR(n) \
    extern "C" void EXTI##n##_IRQHandler(void) { dispatch(n); }

// Each line has its own vector, so a handler looks at just the flags of its own line.
TOKA_HAL_EXTI_VECTOR(0)
TOKA_HAL_EXTI_VECTOR(1)
TOKA_HAL_EXTI_VECTOR(2)
TOKA_HAL_EXTI_VECTOR(3)
TOKA_HAL_EXTI_VECTOR(4)
TOKA_HAL_EXTI_VECTOR(5)
TOKA_HAL_EXTI_VECTOR(6)
TOKA_HAL_EXTI_VECTOR(7)
TOKA_HAL_EXTI_VECTOR(8)
TOKA_HAL_EXTI_VECTOR(9)
TOKA_HAL_EXTI_VECTOR(10)
TOKA_HAL_EXTI_VECTOR(11)
TOKA_HAL_EXTI_VECTOR(12)
TOKA_HAL_EXTI_VECTOR(13)
TOKA_HAL_EXTI_VECTOR(14)
TOKA_HAL_EXTI_VECTOR(15)
