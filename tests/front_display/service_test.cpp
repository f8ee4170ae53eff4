// The front display service on the virtual board, with the panel's models:
// frames reach the glass, the newest wins, blanking fades, the power line.
#include <front_display/front_display.h>
#include <front_display/led_driver_encoding.h>
#include <front_panel/led_chain.h>
#include <front_panel/octospi_port.h>
#include <front_panel/panel_scan.h>
#include <gtest/gtest.h>
#include <ll/core_regs.h>
#include <ll/octospi.h>
#include <power/power_service/power.h>
#include <sim/cpu.h>
#include <sim/misc/board_models.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>
#include <toka/core/pubsub.h>
#include <toka/core/record.h>
#include <toka/core/thread.h>
#include <toka/toka.h>
#include <toka_hal/toka_hal.h>
#include <toka_hal/toka_hal_display_power.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_os.h>

#include <functional>
#include <string>
#include <vector>

// The power service as the front display sees it: the record, its hub and
// the battery report, set by the test.
struct Power {
    TokaPubSub* hub;
    bool battery_ready;
};
TokaPubSub* power_get_pubsub(Power* power) { return power->hub; }
bool power_is_battery_ready(Power* power) { return power->battery_ready; }

namespace {

struct Panel {
    sim::misc::BoardModels board;
    sim::LedChain chain;
    sim::front_panel::OctospiPort port{chain, ll::OCTOSPI1_BASE};
    sim::front_panel::PanelScan scan{chain};
    Panel() {
        port.set_dma_request([this](bool on) { board.platform.gpdma1.set_request(40, on); });
        scan.set_trigger_output([this] { board.platform.gpdma1.trigger(46); });
        scan.set_spi_request([this](bool on) { board.platform.gpdma1.set_request(9, on); });
        chain.follow_power_line(board.gpio, sim::front_panel::kPowerLinePort,
                                sim::front_panel::kPowerLinePin);
    }
};

const std::function<void(FrontDisplaySrv*)>* g_body;
std::string g_console;
bool g_finished;
bool g_battery_ready;
Power g_power;

// The service's power cut, wrapped at link time: with `g_draw_on_power_cut`
// it draws from the thread that cuts the power.
FrontDisplaySrv* g_srv;
bool g_draw_on_power_cut;

}  // namespace

// (The hardware layer has C++ linkage: the wrapped symbol is the mangled name.)
extern "C" void __real__Z30toka_hal_display_power_disablev(void);
extern "C" void __wrap__Z30toka_hal_display_power_disablev(void) {
    __real__Z30toka_hal_display_power_disablev();
    if (g_draw_on_power_cut && g_srv != nullptr) {
        static uint8_t frame[FRONT_DISPLAY_FRAME_BYTES];
        front_display_draw(g_srv, frame);
    }
}

namespace {

void console_sink(const uint8_t* data, size_t size, void*) {
    g_console.append(reinterpret_cast<const char*>(data), size);
}

int32_t init_body(void*) { toka_background(); }

int32_t test_body(void*) {
    auto* srv = static_cast<FrontDisplaySrv*>(toka_record_open(RECORD_FRONT_DISPLAY));
    (*g_body)(srv);
    g_finished = true;
    sim_request_stop();
    return 0;
}

void board_main() {
    // The image's vector table, as the reset handler installs it.
    constexpr uint32_t kVectorTable = 0x20000000U;
    const size_t vectors = toka_hal_interrupt_vector_count();
    sim_vector_table_register(kVectorTable, toka_hal_interrupt_vector_table(),
                              static_cast<uint32_t>(vectors < SIM_VECTORS ? vectors : SIM_VECTORS));
    SCB->VTOR.write(kVectorTable);
    sim_set_vector(SIM_EXC_SYSTICK, toka_hal_os_tick);
    memmgr_heap_reset();
    __toka_crash_reset();
    toka_init();
    toka_hal_init_early();
    toka_log_set_level(TokaLogLevelInfo);
    toka_log_add_handler(TokaLogHandler{console_sink, nullptr});
    g_power.hub = toka_pubsub_alloc();
    g_power.battery_ready = g_battery_ready;
    toka_record_create("power", &g_power);

    TokaThread* init = toka_thread_alloc_ex("Init", 4096, init_body, nullptr);
    toka_thread_set_priority(init, TokaThreadPriorityHighest);
    toka_thread_start(init);
    toka_thread_start(toka_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr));
    toka_thread_start(toka_thread_alloc_ex("Test", 8192, test_body, nullptr));
    toka_run();
}

// Boots the board with the service and runs `body` on a test thread; the
// run must end with the body (or, with `crash`, with a crash report that
// holds this text).
void run(Panel&, bool battery_ready, const std::function<void(FrontDisplaySrv*)>& body,
         const char* crash = nullptr) {
    g_body = &body;
    g_console.clear();
    g_finished = false;
    g_battery_ready = battery_ready;
    SimBoardConfig config;
    config.limit_cycles = SIM_CPU_HZ * 30;
    sim_board_config(config);
    const SimOutcome outcome = sim_board_run(board_main);
    sim_board_config(SimBoardConfig{});
    if (crash) {
        EXPECT_EQ(outcome, SimOutcome::Reset) << g_console;
        EXPECT_FALSE(g_finished);
        EXPECT_NE(g_console.find(crash), std::string::npos) << g_console;
        return;
    }
    ASSERT_EQ(outcome, SimOutcome::Stopped)
        << sim_outcome_name(outcome) << ": "
        << (sim_board_end_reason() ? sim_board_end_reason() : "") << "\n"
        << g_console;
    ASSERT_TRUE(g_finished) << g_console;
}

using Frame = std::vector<uint8_t>;

Frame solid(uint8_t b, uint8_t g, uint8_t r) {
    Frame f(FRONT_DISPLAY_FRAME_BYTES);
    for (size_t i = 0; i < f.size(); i += 3) {
        f[i] = b;
        f[i + 1] = g;
        f[i + 2] = r;
    }
    return f;
}

// Whether the glass shows `frame` at `brightness`, LED for LED.
bool glass_shows(const Panel& p, const Frame& frame, uint8_t brightness) {
    uint16_t gamma[FRONT_DISPLAY_GAMMA_ENTRIES];
    front_display_gamma_lut_generate(gamma, brightness);
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 72; x++) {
            for (int c = 0; c < 3; c++) {
                if (p.scan.glass(x, y, c) != gamma[frame[3 * (y * 72 + x) + c]]) return false;
            }
        }
    }
    return true;
}

TEST(FrontDisplayService, FramesBlankingAndTheNewestFrame) {
    Panel p;
    const Frame a = solid(10, 20, 30), b = solid(200, 0, 0), c = solid(0, 0, 255),
                d = solid(1, 2, 3);
    bool shows_a = false, shows_c = false, dark_after_fade = false, c_after_unblank = false;
    uint64_t latches_before_bc = 0, latches_after_bc = 0;
    run(p, true, [&](FrontDisplaySrv* srv) {
        front_display_draw(srv, a.data());
        toka_delay_ms(10);
        shows_a = glass_shows(p, a, 100);
        // Two draws while the frame before them is in flight: only the
        // second goes out after it.
        latches_before_bc = p.chain.latch_count();
        front_display_draw(srv, a.data());
        front_display_draw(srv, b.data());
        front_display_draw(srv, c.data());
        toka_delay_ms(20);
        latches_after_bc = p.chain.latch_count();
        shows_c = glass_shows(p, c, 100);
        // Blanking fades to black in 13 ticks of 16 ms; a draw meanwhile is
        // dropped.
        front_display_set_blanked(srv, true);
        front_display_draw(srv, d.data());
        toka_delay_ms(13 * 16 + 20);
        dark_after_fade = glass_shows(p, solid(0, 0, 0), 100);
        front_display_set_blanked(srv, false);
        toka_delay_ms(13 * 16 + 20);
        c_after_unblank = glass_shows(p, c, 100);
    });
    EXPECT_NE(g_console.find("Front Display Service started"), std::string::npos) << g_console;
    EXPECT_TRUE(p.port.faults().empty()) << p.port.faults().front();
    EXPECT_TRUE(p.chain.violations().empty()) << p.chain.violations().front();
    EXPECT_TRUE(p.scan.violations().empty()) << p.scan.violations().front();
    EXPECT_EQ(p.chain.vsync_count(), 10u);
    EXPECT_TRUE(shows_a);
    EXPECT_TRUE(shows_c);
    EXPECT_EQ(latches_after_bc - latches_before_bc, 2u * 384) << "frames a and c only";
    EXPECT_TRUE(dark_after_fade);
    EXPECT_TRUE(c_after_unblank);
}

// PWM of a full-scale channel at `brightness` percent.
uint16_t full_scale(uint8_t brightness) {
    uint16_t gamma[FRONT_DISPLAY_GAMMA_ENTRIES];
    front_display_gamma_lut_generate(gamma, brightness);
    return gamma[255];
}

TEST(FrontDisplayService, FadeStepsOnTheGlass) {
    struct Case {
        uint8_t override_percent;
        std::vector<uint8_t> steps;  // brightness after each 16 ms tick
    };
    const Case cases[] = {
        {100, {92, 84, 76, 68, 60, 52, 44, 36, 28, 20, 12, 4, 0}},
        {6, {5, 4, 3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.override_percent));
        Panel p;
        const Frame white = solid(255, 255, 255);
        std::vector<uint16_t> seen;
        uint16_t after_end = 1;
        run(p, true, [&](FrontDisplaySrv* srv) {
            front_display_set_brightness(srv, FrontDisplayBrightness{c.override_percent});
            front_display_draw(srv, white.data());
            toka_delay_ms(10);
            seen.push_back(p.scan.glass(0, 0, 2));
            front_display_set_blanked(srv, true);
            const uint64_t t0 = sim_now_ns();
            // Sample half-way between ticks: each tick's frame is out by then.
            for (size_t k = 1; k <= c.steps.size(); k++) {
                while (sim_now_ns() < t0 + (16 * k + 8) * 1000000ull) toka_delay_ms(1);
                seen.push_back(p.scan.glass(0, 0, 2));
            }
            toka_delay_ms(100);
            after_end = p.scan.glass(0, 0, 2);
        });
        std::vector<uint16_t> want{full_scale(c.override_percent)};
        for (uint8_t b : c.steps) want.push_back(full_scale(b));
        EXPECT_EQ(seen, want);
        EXPECT_EQ(after_end, 0);
    }
}

TEST(FrontDisplayService, UnblankingMidFadeTurnsRound) {
    Panel p;
    const Frame white = solid(255, 255, 255);
    uint16_t low = 0, back = 0;
    run(p, true, [&](FrontDisplaySrv* srv) {
        front_display_draw(srv, white.data());
        toka_delay_ms(10);
        front_display_set_blanked(srv, true);
        const uint64_t t0 = sim_now_ns();
        while (sim_now_ns() < t0 + (3 * 16 + 8) * 1000000ull) toka_delay_ms(1);
        low = p.scan.glass(0, 0, 2);  // three ticks: 76 %
        front_display_set_blanked(srv, false);
        while (sim_now_ns() < t0 + (4 * 16 + 8) * 1000000ull) toka_delay_ms(1);
        back = p.scan.glass(0, 0, 2);  // one tick up: 84 %
        toka_delay_ms(200);
    });
    EXPECT_EQ(low, full_scale(76));
    EXPECT_EQ(back, full_scale(84));
    EXPECT_EQ(p.scan.glass(0, 0, 2), full_scale(100));
}

TEST(FrontDisplayService, SleepAndThePowerLine) {
    Panel p;
    const Frame f = solid(0, 99, 0);
    bool dark_asleep = false, line_low_asleep = true, shows_after_cancel = false;
    bool shows_after_wake = false, shows_after_line = false, dark_while_low = false;
    // The chips follow the line: unpowered, they forget their registers.
    bool chips_off_asleep = false, chips_off_while_low = false;
    uint64_t line_back_ns = 0, lit_again_ns = 0;
    run(p, true, [&](FrontDisplaySrv* srv) {
        front_display_draw(srv, f.data());
        toka_delay_ms(10);
        // Sleep(false) before the cut: the panel lights again, the power stays.
        front_display_sleep_mode(srv, true);
        front_display_sleep_mode(srv, false);
        toka_delay_ms(10);
        shows_after_cancel = glass_shows(p, f, 100) && toka_hal_display_power_pin_read();
        // Sleep: one black frame, then the power is cut.
        front_display_sleep_mode(srv, true);
        toka_delay_ms(20);
        dark_asleep = glass_shows(p, solid(0, 0, 0), 100);
        line_low_asleep = toka_hal_display_power_pin_read();
        chips_off_asleep = !p.chain.powered() && !p.chain.cfg_written(0, 1);
        // Waking powers the panel up again (a power reset) and shows the frame.
        front_display_sleep_mode(srv, false);
        toka_delay_ms(250);
        shows_after_wake = glass_shows(p, f, 100);
        // Another party pulls the line low, then lets it go.
        p.board.gpio.drive_input(sim::gpio::Port::B, 12, false);
        toka_delay_ms(20);
        dark_while_low = !p.scan.scan_on() || glass_shows(p, solid(0, 0, 0), 100);
        chips_off_while_low = !p.chain.powered() && !p.chain.outputs_enabled();
        p.board.gpio.drive_input(sim::gpio::Port::B, 12, true);
        line_back_ns = sim_now_ns();
        while (!glass_shows(p, f, 100) && sim_now_ns() - line_back_ns < 1000000000ull) {
            toka_delay_ms(1);
        }
        lit_again_ns = sim_now_ns();
        shows_after_line = glass_shows(p, f, 100);
    });
    EXPECT_TRUE(shows_after_cancel);
    EXPECT_TRUE(dark_asleep);
    EXPECT_FALSE(line_low_asleep);
    EXPECT_TRUE(shows_after_wake);
    EXPECT_TRUE(dark_while_low);
    EXPECT_TRUE(chips_off_asleep);
    EXPECT_TRUE(chips_off_while_low);
    EXPECT_TRUE(p.chain.powered() && p.chain.cfg_written(8, 4));  // configured again
    EXPECT_TRUE(shows_after_line);
    // The power reset alone is 100 ms.
    EXPECT_GE(lit_again_ns - line_back_ns, 100000000u);
    EXPECT_TRUE(p.chain.violations().empty()) << p.chain.violations().front();
    EXPECT_TRUE(p.scan.violations().empty()) << p.scan.violations().front();
}

TEST(FrontDisplayService, MisuseIsAFailedCheck) {
    struct Case {
        const char* name;
        std::function<void(FrontDisplaySrv*)> body;
        const char* crash;  // the crash report names the failing context
        bool draw_from_service_thread = false;
    };
    const Case cases[] = {
        {"null frame", [](FrontDisplaySrv* srv) { front_display_draw(srv, nullptr); },
         "[CRASH][Test] toka_check failed"},
        {"null instance",
         [](FrontDisplaySrv*) {
             static uint8_t frame[FRONT_DISPLAY_FRAME_BYTES];
             front_display_draw(nullptr, frame);
         },
         "[CRASH][Test] toka_check failed"},
        // A draw that would wait for the service from its own thread: the
        // service cuts the panel's power after Sleep's black frame, and the
        // power cut draws (on the service's thread).
        {"draw from the service's thread",
         [](FrontDisplaySrv* srv) {
             g_srv = srv;
             front_display_sleep_mode(srv, true);
             toka_delay_ms(100);
         },
         "[CRASH][FrontDisplaySrv] toka_check failed", true},
        {"draw from an interrupt",
         [](FrontDisplaySrv* srv) {
             g_srv = srv;
             // A free NVIC line stands in for any interrupt.
             sim_set_vector(SIM_EXC_IRQ0 + 120, [] {
                 static uint8_t frame[FRONT_DISPLAY_FRAME_BYTES];
                 front_display_draw(g_srv, frame);
             });
             sim_irq_set_priority(120, 6);
             sim_irq_enable(120, true);
             sim_irq_raise(120);
             toka_delay_ms(1);
         },
         "[CRASH][ISR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        g_srv = nullptr;
        g_draw_on_power_cut = c.draw_from_service_thread;
        run(p, true, c.body, c.crash);
    }
}

TEST(FrontDisplayService, StartWaitsForTheBatteryReport) {
    Panel p;
    const Frame f = solid(7, 8, 9);
    bool configured_before = true, shows_after = false;
    uint32_t vsyncs_after_late_report = 0;
    run(p, false, [&](FrontDisplaySrv* srv) {
        front_display_draw(srv, f.data());
        toka_delay_ms(50);
        configured_before = p.chain.cfg_written(0, 1);
        PowerEvent event{PowerEventBatteryPresent};
        toka_pubsub_publish(g_power.hub, &event);
        toka_delay_ms(200);
        shows_after = glass_shows(p, f, 100);
        // A second report after the start changes nothing.
        toka_pubsub_publish(g_power.hub, &event);
        toka_delay_ms(200);
        vsyncs_after_late_report = p.chain.vsync_count();
    });
    EXPECT_FALSE(configured_before);
    EXPECT_TRUE(shows_after);
    EXPECT_EQ(vsyncs_after_late_report, 10u);
}

}  // namespace
