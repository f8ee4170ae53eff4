// What the SD host and interrupt tests need of the virtual board: the
// board's device models with a card in the SDMMC controller, plain register
// files for tests that set up a block's registers themselves, and the
// console captured from the log.
#pragma once

#include <ll/gpdma.h>
#include <ll/rcc.h>
#include <ll/sdmmc.h>
#include <sim/cpu.h>
#include <sim/misc/board_models.h>
#include <sim/sdcard/card.h>
#include <sim/sdcard/sdmmc_controller.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_clock.h>
#include <toka_hal/toka_hal_cortex.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sdhost_test {

// Registers that read back what was written.
class RegisterFile {
  public:
    RegisterFile(uint32_t base, uint32_t size) : base_(base), words_(size / 4) {
        sim_mmio_map(base, size, &RegisterFile::read, &RegisterFile::write, this);
    }
    ~RegisterFile() { sim_mmio_unmap(base_); }
    uint32_t& at(uint32_t offset) { return words_[offset / 4]; }

  private:
    static uint32_t read(void* ctx, uint32_t offset, uint32_t) {
        return static_cast<RegisterFile*>(ctx)->words_[offset / 4];
    }
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
        static_cast<RegisterFile*>(ctx)->words_[offset / 4] = value;
    }
    uint32_t base_;
    std::vector<uint32_t> words_;
};

// Everything the log prints during a run.
inline std::string& console() {
    static std::string text;
    return text;
}

inline void console_sink(const uint8_t* data, size_t size, void*) {
    console().append(reinterpret_cast<const char*>(data), size);
}

// Call first thing in a firmware task: crash state cleared and cycle
// counter running (as reset and the platform's early start leave them), log
// to the captured console.
inline void start_console(TokaLogLevel level = TokaLogLevelInfo) {
    __toka_crash_reset();  // as the reset handler does
    toka_hal_cortex_init_early();
    toka_log_init();
    toka_log_set_level(level);
    toka_log_add_handler(TokaLogHandler{console_sink, nullptr});
}

// Call in a firmware task on a Board, before the SD host: the clock tree and
// the peripheral clocks as the hardware layer's start-up leaves them (PLL1
// feeds the SDMMC kernel clock).
inline void start_clock_tree() {
    toka_hal_clock_init_early();
    toka_hal_bus_init_early();
    toka_hal_clock_init();
}

inline std::string temp_path(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("sdhost_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

// The board around the SD host: the board's standard device models (clocks,
// GPIO, DMA... everything the driver touches besides the controller), the
// controller among them, and one card.
struct Board {
    sim::misc::BoardModels models;
    sim::sdcard::SdmmcController& controller = models.sdmmc;
    std::unique_ptr<sim::sdcard::Card> card;

    Board() { console().clear(); }

    sim::sdcard::Card& insert(sim::sdcard::CardConfig config) {
        if (config.image_path.empty()) {
            config.image_path = temp_path("card.img");
            std::filesystem::remove(config.image_path);
        }
        if (config.capacity_blocks == 0) config.capacity_blocks = 65536;  // 32 MiB
        card = std::make_unique<sim::sdcard::Card>(config);
        controller.insert(card.get());
        return *card;
    }
};

}  // namespace sdhost_test
