/*
 * Brings up the USB high-speed core in steps that build on each other: clocks and PHY, supply,
 * core reset, then device settings. Each wait on the hardware is bounded by the CPU cycle counter.
 * A wait that runs out logs its error and ends the set-up there, so the later steps are not
 * carried out.
 */
#include <ll/otg.h>
#include <ll/pwr.h>
#include <ll/rcc_bits.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_usb.h>

#define TAG "TokaHalUsb"

namespace {

constexpr uint32_t kWaitUs = 10000;

// Polls until `done` holds or `timeout_us` of cycle-counter time passed.
template <class Done>
bool wait_for(Done done, uint32_t timeout_us) {
    const uint32_t start = toka_hal_cpu_get_cycle_count();
    const uint32_t limit = timeout_us * toka_hal_cpu_get_cycles_per_us();
    while (!done()) {
        // Unsigned subtraction survives a counter wrap: from 0xFFFFFFF0 to 0x10 it gives 0x20. The
        // last call of done() catches a condition that came true while this code was held up past
        // the limit.
        if (toka_hal_cpu_get_cycle_count() - start >= limit) return done();
    }
    return true;
}

bool vosr_set(uint32_t bits) { return (PWR->VOSR.read() & bits) == bits; }
bool ahb_idle() { return (USB_OTG_HS->GRSTCTL.read() & ll::OTG_GRSTCTL_AHBIDL) != 0; }
bool reset_done() { return (USB_OTG_HS->GRSTCTL.read() & ll::OTG_GRSTCTL_CSRST) == 0; }

bool power_up() {
    // Marks the USB supply as valid, which lifts the isolation of the transceiver.
    PWR->SVMCR.set(ll::PWR_SVMCR_USV);
    PWR->VOSR.set(ll::PWR_VOSR_BOOSTEN);
    if (!wait_for([] { return vosr_set(ll::PWR_VOSR_BOOSTRDY); }, kWaitUs)) {
        TOKA_LOG_E(TAG, "Failed to enable EPOD booster");
        return false;
    }
    // Asked for only once the main booster reports ready.
    PWR->VOSR.set(ll::PWR_VOSR_USBPWREN | ll::PWR_VOSR_USBBOOSTEN);
    if (!wait_for([] { return vosr_set(ll::PWR_VOSR_USBBOOSTRDY); }, kWaitUs)) {
        TOKA_LOG_E(TAG, "Failed to enable USBEPOD booster");
        return false;
    }
    return true;
}

bool core_reset() {
    if (!wait_for(ahb_idle, kWaitUs)) {
        TOKA_LOG_E(TAG, "AHB is not idle before core reset");
        return false;
    }
    // The bit clears itself when the reset is over, which reset_done waits for. The bus must be
    // idle before the reset, and again before the core is programmed.
    USB_OTG_HS->GRSTCTL.set(ll::OTG_GRSTCTL_CSRST);
    if (!wait_for(reset_done, kWaitUs)) {
        TOKA_LOG_E(TAG, "Failed to reset USB core");
        return false;
    }
    if (!wait_for(ahb_idle, kWaitUs)) {
        TOKA_LOG_E(TAG, "AHB is not idle after core reset");
        return false;
    }
    return true;
}

}  // namespace

void toka_hal_usb_init(void) {
    // 1. Clocks, PHY from the 16 MHz crystal, data pins.
    toka_hal_bus_enable(TokaHalBusUSBPHY);
    toka_hal_bus_enable(TokaHalBusOTG_HS);
    RCC->CCIPR2.modify(ll::RCC_CCIPR2_OTGHSSEL_MASK, ll::RCC_CCIPR2_OTGHSSEL_HSE);
    SYSCFG_OTGHSPHYCR.modify(ll::SYSCFG_OTGHSPHYCR_CLKSEL_MASK, ll::SYSCFG_OTGHSPHYCR_CLKSEL_16MHZ);
    // The PHY is enabled after its clock source and frequency are chosen, so that it starts on the
    // right reference.
    SYSCFG_OTGHSPHYCR.set(ll::SYSCFG_OTGHSPHYCR_EN);
    toka_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                          GpioAltFn10OTG_HS);
    toka_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                          GpioAltFn10OTG_HS);

    // 2. Supply.
    if (!power_up()) return;

    // 3. Global interrupt masked.
    USB_OTG_HS->GAHBCFG.clear(ll::OTG_GAHBCFG_GINTMSK);

    // 4. Core reset.
    if (!core_reset()) return;

    // 5. Device without VBUS sensing, B-session forced valid, disconnected.
    USB_OTG_HS->GCCFG.clear(ll::OTG_GCCFG_VBDEN);
    // Without VBUS sensing the core cannot tell that a session is valid, so the override supplies
    // that answer. SDIS then keeps the device invisible to a host.
    USB_OTG_HS->GOTGCTL.set(ll::OTG_GOTGCTL_BVALOEN | ll::OTG_GOTGCTL_BVALOVAL);
    USB_OTG_HS_DEVICE->DCTL.set(ll::OTG_DCTL_SDIS);
    TOKA_LOG_I(TAG, "Init OK");
}
