/*
 * Boots the firmware against simulated hardware and lets a test body run as one of its threads.
 * boot builds the models, registers a table of services, runs the board from Reset_Handler and
 * then gives the models, the outcome and the captured console to the spec's after hook. The client
 * thread gets its spec through a global, so that pointer must be set before the board runs. When
 * the body returns, the client asks the simulator to stop; a body that crashes the firmware never
 * gets that far. The remaining functions prepare a card image for a boot or read its console text.
 */
#include "display_board.h"

#include <back_display/back_display.h>
#include <board.h>
#include <child_process.h>
#include <power/power_service/power.h>
#include <toka/core/check.h>
#include <toka/core/event_loop.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/pubsub.h>
#include <toka/core/record.h>
#include <toka_hal/toka_hal_rtc.h>
#include <vornel.h>

#include <cstdlib>
#include <filesystem>

// The generated tables are not linked: every boot brings its own.
const VornelInternalApplication VORNEL_SERVICES[] = {
    {nullptr, nullptr, nullptr, 0, VornelInternalApplicationFlagDefault}};
// The array above holds one blank entry because C++ has no zero-length arrays; the count of 0
// keeps it from being taken for a service. boot supplies the real table through vornel_set_tables.
const size_t VORNEL_SERVICES_COUNT = 0;
const VornelInternalOnStartHook VORNEL_ON_SYSTEM_START[] = {{nullptr, 0}};
const size_t VORNEL_ON_SYSTEM_START_COUNT = 0;

int32_t storage_srv(void* context);
int32_t back_display_srv(void* context);
int32_t front_display_srv(void* context);
int32_t font_registry_startup(void);

// The power service's record, as the storage service needs it: an event
// hub that publishes nothing and a battery reported present.
struct Power {
    TokaPubSub* pubsub;
};

TokaPubSub* power_get_pubsub(Power* power) {
    toka_check(power != nullptr);
    return power->pubsub;
}

bool power_is_battery_ready(Power* power) {
    toka_check(power != nullptr);
    return true;
}

namespace display_test {

namespace {

// The console's FIFO and the frame on its line: 9 frames, 0.4 ms at 230400 baud.
constexpr uint32_t kConsoleDrainMs = 1;

int32_t test_power_srv(void*) {
    // The record hands out this pointer, so the object must live as long as any service may use
    // it. It is never deleted and goes with the child process.
    Power* power = new Power{toka_pubsub_alloc()};
    toka_record_create(RECORD_POWER, power);
    toka_event_loop_run(toka_event_loop_alloc());
    return 0;
}

// Services start through plain function pointers, so the client cannot capture its spec. boot sets
// this inside the child, and the caller's Spec outlives the run because boot waits for the child.
const Spec* g_spec;

int32_t test_client(void*) {
    Gui* gui = nullptr;
    if (g_spec->with_gui) {
        gui = static_cast<Gui*>(toka_record_open(RECORD_GUI));
    } else {
        // Without the GUI there is no gui record to open, so the back display's record is opened
        // instead and the body receives null.
        toka_record_open(RECORD_BACK_DISPLAY);
    }
    if (g_spec->body) g_spec->body(gui);
    // What the console port still holds goes out before the run ends.
    toka_delay_ms(kConsoleDrainMs);
    sim_request_stop();
    sim_halt("sim_request_stop returned");
}

// Drops the int32_t status, since a start hook returns nothing.
void font_registry_hook(void) { font_registry_startup(); }

}  // namespace

// The base member is declared before spi, and both before panel, so each exists when the next one
// takes a reference to it. Reordering the members would break that. The callbacks below capture
// this, so the object must stay where it was built.
DisplayModels::DisplayModels(sim::ssd1320::Config config) : panel(spi, base.gpio, config) {
    spi.set_dma_request([this](bool active) {
        base.platform.gpdma1.set_request(sim::gpdma::kRequestSpi1Tx, active);
    });
    front_port.set_dma_request([this](bool active) {
        base.platform.gpdma1.set_request(sim::front_panel::kRequestOctospi1, active);
    });
    front_scan.set_trigger_output(
        [this] { base.platform.gpdma1.trigger(sim::gpdma::kTriggerTim5Update); });
    front_scan.set_spi_request([this](bool active) {
        base.platform.gpdma1.set_request(sim::front_panel::kRequestSpi2Tx, active);
    });
    front_chain.follow_power_line(base.gpio, sim::front_panel::kPowerLinePort,
                                  sim::front_panel::kPowerLinePin);
}

bool boot(const Spec& spec) {
    const t36_test::ChildResult child = t36_test::run_in_child([&]() -> std::string {
        DisplayModels models(spec.panel_config);
        if (!spec.card_image.empty()) {
            sim::sdcard::CardConfig card;
            card.image_path = spec.card_image;
            card.private_image = true;  // the image file stays as the test made it
            models.card = std::make_unique<sim::sdcard::Card>(card);
            models.base.sdmmc.insert(models.card.get());
        }
        if (spec.before) spec.before(models);
        // The console: what the firmware sends on USART6.
        sim::uart::Console usart6(*models.base.uarts.back());
        std::string console;
        g_spec = &spec;
        VornelInternalApplication services[] = {
            {storage_srv, "StorageSrv", "storage", 8192, VornelInternalApplicationFlagDefault},
            {test_power_srv, "PowerSrv", "power_srv", 2048, VornelInternalApplicationFlagDefault},
            {back_display_srv, "BackDisplaySrv", "back_display", 4096,
             VornelInternalApplicationFlagDefault},
            {front_display_srv, "FrontDisplaySrv", "front_display", 4096,
             VornelInternalApplicationFlagDefault},
            {gui_srv, "Gui", "gui", 8192, VornelInternalApplicationFlagDefault},
            {test_client, "UpdateExecutorSvc", "update_executor", 8192,
             VornelInternalApplicationFlagDefault},
        };
        const size_t count = sizeof(services) / sizeof(services[0]);
        // The client is the last of 6 entries and the GUI the one before it. Without the GUI the
        // client is copied over slot 4 and the count becomes 5, so the duplicate in slot 5 is left
        // out. A service added to the table must keep these two positions or change this index.
        if (!spec.with_gui) services[4] = services[5];
        const VornelInternalOnStartHook hooks[] = {{font_registry_hook, 1024}};
        VornelTables tables{services, spec.with_gui ? count : count - 1, hooks, 1};
        vornel_set_tables(&tables);
        toka_hal_nvm_reset();
        SimBoardConfig config;
        config.limit_cycles = sim_ms_to_cycles(spec.limit_ms);
        sim_board_config(config);
        SimOutcome outcome = sim_board_run(Reset_Handler);
        // The tables, services and hooks are locals of this lambda, so the registration is cleared
        // before they go out of scope.
        vornel_set_tables(nullptr);
        console = usart6.captured();
        if (spec.after) spec.after(models, outcome, console);
        return std::string();
    });
    EXPECT_TRUE(child.ran && child.passed) << "the child process reported failures (above)";
    return child.ran && child.passed;
}

// Integer division drops the started millisecond: 2.9 ms of cycles gives 2.
uint64_t now_ms() { return sim_now() / sim_ms_to_cycles(1); }

std::vector<std::string> log_messages(const std::string& console, const std::string& tag) {
    // A line reads "<tick> ESC[..m[L][tag] ESC[0m<message>\r\n".
    std::vector<std::string> result;
    // For the tag Gui this matches from the bracket closing the level up to the colour reset, so
    // the message starts right after it.
    const std::string marker = "][" + tag + "] \x1b[0m";
    size_t at = 0;
    while ((at = console.find(marker, at)) != std::string::npos) {
        size_t start = at + marker.size();
        size_t end = console.find("\r\n", start);
        // If the last line has no line end, end is npos and the length is huge; substr then cuts
        // it at the end of the text, so the partial line is still returned.
        result.push_back(console.substr(start, end - start));
        at = start;
    }
    return result;
}

std::string ui_asset_card(const std::string& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    const std::string image = (std::filesystem::path(dir) / name).string();
    // An image left by an earlier run is removed, so the card holds nothing but what is put on it
    // here.
    std::filesystem::remove(image);
    const std::string tool = T36_CARD_TOOL;
    const std::string assets = std::string(T36_UI_ASSET_DIR) + "/..";
    const std::string command = tool + " create '" + image +
                                "' --size 64M --bkp-size 16M >/dev/null && " + tool + " put '" +
                                assets + "' '" + image + ":/ext' >/dev/null";
    // A failure is recorded but does not stop the function: the path comes back even if no usable
    // image was made.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return image;
}

}  // namespace display_test
