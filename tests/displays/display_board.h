// The displays on the virtual board: boots the firmware with the storage
// service (a card image, or an empty card slot: the themes then fall back to
// their built-in fonts and pictures from the card stay blank), a stand-in of the power service's
// record, the back and front display services, the GUI service (optional) and a client thread that
// runs the test body, with SPI1, the SSD1320 model and the front panel's
// models attached. Each boot runs in a child process (the firmware keeps
// static state between boots); the child's test failures fail the parent.
#pragma once

#include <front_panel/led_chain.h>
#include <front_panel/octospi_port.h>
#include <front_panel/panel_scan.h>
#include <gtest/gtest.h>
#include <gui/gui.h>
#include <ll/octospi.h>
#include <sim/cpu.h>
#include <sim/misc/board_models.h>
#include <sim/sdcard/card.h>
#include <sim/spi/spi_controller.h>
#include <sim/ssd1320/ssd1320_model.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace display_test {

struct DisplayModels {
    explicit DisplayModels(sim::ssd1320::Config config);
    sim::misc::BoardModels base;
    sim::spi::SpiController spi{base.platform.rcc, base.gpio};
    sim::ssd1320::Ssd1320 panel;
    // The front panel, which the front display service starts.
    sim::LedChain front_chain;
    sim::front_panel::OctospiPort front_port{front_chain, ll::OCTOSPI1_BASE};
    sim::front_panel::PanelScan front_scan{front_chain};
    std::unique_ptr<sim::sdcard::Card> card;  // when the run names a card image
};

struct Spec {
    bool with_gui = true;
    std::string card_image;  // SD card image; empty: the slot is empty
    sim::ssd1320::Config panel_config{};
    // Client thread ("UpdateExecutorSvc"); the run stops when it returns.
    // With the GUI, `gui` is the opened record; otherwise null.
    std::function<void(Gui* gui)> body;
    // In the child, before the boot and after the run.
    std::function<void(DisplayModels& models)> before;
    std::function<void(DisplayModels& models, SimOutcome outcome, const std::string& console)>
        after;
    uint64_t limit_ms = 60000;
};

// Runs the boot in a child; false when the child failed or died.
bool boot(const Spec& spec);

// A fresh card image `name` in `dir` with the UI assets under
// /ext/apps_assets/shared, as the update installs them; returns its path.
std::string ui_asset_card(const std::string& dir, const std::string& name);

// Client helpers (firmware side).
uint64_t now_ms();
// The console lines of one tag, as "message" texts.
std::vector<std::string> log_messages(const std::string& console, const std::string& tag);

}  // namespace display_test
