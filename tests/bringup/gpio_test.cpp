// Pins and EXTI lines on the virtual board.
#include <gtest/gtest.h>
#include <ll/core_regs.h>
#include <ll/exti.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_display_power.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_resources.h>

#include <vector>

#include "bringup_board.h"

using namespace bringup_test;
using sim::gpio::Port;

namespace {

constexpr uint32_t kPin6 = 1u << 6;

// Shared by the tests of this file, so a test that checks the count sets it to zero before its
// run.
int edges;
void count_edge(void* context) { ++*static_cast<int*>(context); }

// The part of the start-up that pins need. It leaves out the clock set-up, so these tests run on
// the clock the chip starts with.
void early() {
    toka_hal_bus_init_early();
    toka_hal_resources_init_early();
}

TEST(Gpio, InterruptLineLifecycle) {
    Models models;
    auto& exti = models.platform.exti;
    // The pin is configured without a pull of its own, so this one gives the line its high level
    // at rest; the first drive to low is then a real falling edge.
    models.gpio.set_external_pull(Port::C, 6, true);  // the charger's open-drain line
    // These are sampled inside the task because later steps change the same registers: adding the
    // callback unmasks the line and disabling it masks it again.
    uint32_t imr_configured = 0, imr_added = 0, ftsr_configured = 0, routed = 0;
    int edges_while_enabled = 0;
    uint32_t falling_pending_while_masked = 0;
    edges = 0;
    TaskRun run = run_task([&] {
        early();
        toka_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
        imr_configured = exti.imr();
        ftsr_configured = exti.falling_trigger();
        routed = exti.routed_port(6);
        toka_hal_gpio_add_int_callback(&gpio_bq25798_irq, count_edge, &edges);
        imr_added = exti.imr();
        // Two falling edges reach the callback; the rising one does not.
        for (int i = 0; i < 2; i++) {
            models.gpio.drive_input(Port::C, 6, false);
            // Lets the interrupt run before the line moves on. The pending flag is a single bit,
            // so a second falling edge before it is cleared would merge with the first and the
            // count would fall short.
            toka_delay_ms(1);
            models.gpio.drive_input(Port::C, 6, true);
            toka_delay_ms(1);
        }
        edges_while_enabled = edges;
        toka_hal_gpio_disable_int_callback(&gpio_bq25798_irq);
        models.gpio.drive_input(Port::C, 6, false);  // pending, but masked
        falling_pending_while_masked = exti.falling_pending();
        // The line is already masked here, so this call is made for the edge latched since the
        // first disable. The count has to stay at 2, which shows that this edge never reached the
        // callback.
        toka_hal_gpio_disable_int_callback(&gpio_bq25798_irq);
        toka_hal_gpio_remove_int_callback(&gpio_bq25798_irq);
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_EQ(imr_configured & kPin6, 0u);  // masked until a callback is added
    EXPECT_EQ(ftsr_configured & kPin6, kPin6);
    EXPECT_EQ(exti.rising_trigger() & kPin6, 0u);
    // Ports are numbered from A = 0, which makes C 2.
    EXPECT_EQ(routed, 2u);  // port C
    EXPECT_EQ(imr_added & kPin6, kPin6);
    EXPECT_EQ(edges_while_enabled, 2);
    EXPECT_EQ(falling_pending_while_masked & kPin6, kPin6);
    EXPECT_EQ(exti.imr() & kPin6, 0u);
    EXPECT_EQ(exti.falling_pending() & kPin6, 0u);  // disabling clears pending edges
    EXPECT_EQ(edges, 2);
}

TEST(Gpio, BothEdgesCallTwiceAndReconfiguringMasksTheLine) {
    Models models;
    uint32_t triggers_before = 0;
    edges = 0;
    TaskRun run = run_task([&] {
        early();
        toka_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRiseFall, GpioPullDown,
                           GpioSpeedLow);
        // ANDing the two trigger registers leaves bit 5 set only if the line listens to both
        // edges.
        triggers_before =
            models.platform.exti.rising_trigger() & models.platform.exti.falling_trigger();
        toka_hal_gpio_add_int_callback(&gpio_back_display_fr, count_edge, &edges);
        // Both edges inside one masked stretch: one interrupt, two calls.
        {
            // Saves the mask and puts it back afterwards instead of simply clearing it, so the
            // block also fits into code that already runs with interrupts masked.
            const bool masked = ll::primask_get();
            ll::primask_set(true);
            // Rising and falling edges latch in separate pending flags, so neither hides the
            // other. When the mask is lifted, one interrupt finds both flags and has to call the
            // callback for each.
            models.gpio.drive_input(Port::C, 5, true);
            models.gpio.drive_input(Port::C, 5, false);
            ll::primask_set(masked);
        }
        toka_delay_ms(1);
        // The callback is still attached at this point, so the change to an output has to switch
        // off the line's mask and triggers by itself, without a disable call first.
        toka_hal_gpio_init_simple(&gpio_back_display_fr, GpioModeOutputPushPull);
        toka_hal_gpio_remove_int_callback(&gpio_back_display_fr);
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    const uint32_t pin5 = 1u << 5;
    EXPECT_EQ(triggers_before & pin5, pin5);
    EXPECT_EQ(edges, 2);
    EXPECT_EQ(models.platform.exti.imr() & pin5, 0u);
    EXPECT_EQ(models.platform.exti.rising_trigger() & pin5, 0u);
    EXPECT_EQ(models.platform.exti.falling_trigger() & pin5, 0u);
    EXPECT_EQ(models.gpio.mode(Port::C, 5), ll::GPIO_MODE_OUTPUT);
}

TEST(Gpio, ConfigurationReachesPortAndStandbyPulls) {
    Models models;
    bool read_back = false;
    TaskRun run = run_task([&] {
        early();
        toka_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullUp,
                              GpioSpeedVeryHigh, GpioAltFn4I2C1);
        toka_hal_gpio_init(&gpio_audio_en, GpioModeOutputPushPull, GpioPullDown, GpioSpeedMedium);
        toka_hal_gpio_write(&gpio_audio_en, true);
        read_back = toka_hal_gpio_read(&gpio_audio_en);
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    // PB9: alternate function 4 in the high register, open-drain, pull-up.
    EXPECT_EQ(models.gpio.mode(Port::B, 9), ll::GPIO_MODE_ALTERNATE);
    EXPECT_EQ(models.gpio.alternate_function(Port::B, 9), 4u);
    EXPECT_TRUE(models.gpio.open_drain(Port::B, 9));
    EXPECT_EQ(models.gpio.pull(Port::B, 9), ll::GPIO_PULL_UP);
    EXPECT_EQ(models.gpio.speed(Port::B, 9), 3u);
    // Both standby registers of port B are compared whole: the pull-up of pin 9 has to be the only
    // bit in one, and the other has to be empty.
    EXPECT_EQ(models.platform.pwr.standby_pull_up(Port::B), 1u << 9);
    EXPECT_EQ(models.platform.pwr.standby_pull_down(Port::B), 0u);
    // PH3: push-pull output driven high, pull-down mirrored.
    EXPECT_TRUE(models.gpio.driven(Port::H, 3));
    EXPECT_TRUE(models.gpio.level(Port::H, 3));
    EXPECT_TRUE(read_back);
    EXPECT_EQ(models.platform.pwr.standby_pull_down(Port::H), 1u << 3);
    EXPECT_EQ(models.gpio.speed(Port::H, 3), 1u);
}

// The panel's power-enable line: edges seen by its callback, with the level
// the callback read each time.
struct PowerLine {
    // The callback drives the line through this pointer, so it must be set before the run if
    // during_first_call holds any levels.
    sim::gpio::GpioBank* gpio = nullptr;
    std::vector<bool> levels;
    // Edges another party makes on the line while the first callback runs.
    std::vector<bool> during_first_call;
};

void power_line_edge(void* context) {
    auto* line = static_cast<PowerLine*>(context);
    // The level is stored before any further edge is made, so the first entry is what the first
    // call found. The size then tells the first call from later ones, which keeps the calls caused
    // by the edges below from making edges of their own.
    line->levels.push_back(toka_hal_display_power_pin_read());
    if (line->levels.size() == 1) {
        for (bool level : line->during_first_call) line->gpio->drive_input(Port::B, 12, level);
    }
}

TEST(Gpio, PowerLineEdgesReachTheCallback) {
    struct Case {
        const char* name;
        // The line starts high, so the first level has to be low to make an edge; driving the
        // level it already has would make none.
        std::vector<bool> edges;  // levels driven one after another, masked
        std::vector<bool> during_first_call;
        std::vector<bool> levels_seen;
    };
    // In the second case the line goes low and high again before a callback can run. Both calls
    // come after that and read the final level, so the result is high twice and not low, then
    // high.
    const Case cases[] = {
        // High and low again while the first (falling-edge) call runs: a call
        // for each edge, the later ones after the last edge. Clearing the flag
        // after the call would lose the second falling edge (two calls).
        {"an edge during the callback is not lost", {false}, {true, false}, {false, false, false}},
        {"both edges in one masked stretch give two calls", {false, true}, {}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Models models;
        PowerLine line;
        line.gpio = &models.gpio;
        line.during_first_call = c.during_first_call;
        bool released_level = false;
        TaskRun run = run_task([&] {
            early();
            toka_hal_display_power_pin_init();
            // Read before any edge is driven: the pin is an open-drain output and has to read high
            // while nobody pulls it low.
            released_level = toka_hal_display_power_pin_read();
            // Attached before interrupts are masked, so the edges driven below are latched for a
            // callback that already exists and are delivered when the mask is restored.
            toka_hal_display_power_pin_attach_callback(power_line_edge, &line);
            const bool masked = ll::primask_get();
            ll::primask_set(true);
            for (bool level : c.edges) models.gpio.drive_input(Port::B, 12, level);
            ll::primask_set(masked);
            toka_delay_ms(1);
            toka_hal_display_power_pin_interrupt_disable();
        });
        // A failed assertion returns from the whole test, so the remaining cases are not run; the
        // trace names the one that stopped it.
        ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
        EXPECT_TRUE(released_level);
        EXPECT_TRUE(models.gpio.open_drain(Port::B, 12));
        EXPECT_EQ(models.gpio.mode(Port::B, 12), ll::GPIO_MODE_OUTPUT);
        EXPECT_EQ(line.levels, c.levels_seen);
    }
}

TEST(Gpio, MisuseIsFatal) {
    // The pins are static because the case bodies are plain function pointers: a lambda can
    // convert to one only if it captures nothing, and it may use static objects without a capture.
    // The mask 0x0003 selects pins 0 and 1 at once, where a pin must be a single bit.
    static const GpioPin two_bits = {ll::gpio_port(0), 0x0003};
    static const GpioPin port_k = {ll::gpio_port(10), 0x0001};
    static const GpioPin pc13 = {ll::gpio_port(2), 1u << 13};
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    } cases[] = {
        {"mask with two bits", [] { toka_hal_gpio_init_simple(&two_bits, GpioModeInput); },
         "Invalid argument"},
        {"port beyond J", [] { toka_hal_gpio_init_simple(&port_k, GpioModeInput); },
         "Invalid argument"},
        {"bad pull",
         [] {
             toka_hal_gpio_init(&gpio_917_rst, GpioModeInput, static_cast<GpioPull>(3),
                                GpioSpeedLow);
         },
         "Incorrect GpioPull"},
        {"alternate mode without a function",
         [] {
             toka_hal_gpio_init(&gpio_917_rst, GpioModeAltFunctionPushPull, GpioPullNo,
                                GpioSpeedLow);
         },
         "toka_check failed"},
        {"null callback", [] { toka_hal_gpio_add_int_callback(&gpio_917_rst, nullptr, nullptr); },
         "toka_check failed"},
        // The slot of a pin number is shared by every port.
        {"pin 13 of a second port",
         [] {
             // The first call takes the slot of pin 13 and is expected to succeed. The second asks
             // for the same slot from port C, and that is the call meant to crash.
             toka_hal_gpio_add_int_callback(&gpio_front_display_scan_clk, count_edge, &edges);
             toka_hal_gpio_add_int_callback(&pc13, count_edge, &edges);
         },
         "toka_check failed"},
    };
    // Each case gets fresh models and its own run, since a crash ends the run with a reset. The
    // message has to match as well, because the outcome alone is the same for every kind of
    // misuse.
    for (const Case& c : cases) {
        Models models;
        TaskRun run = run_task([&] {
            early();
            c.body();
        });
        EXPECT_EQ(run.outcome, SimOutcome::Reset) << c.name;
        EXPECT_NE(run.log.find(c.message), std::string::npos) << c.name << run.log;
    }
}

}  // namespace
