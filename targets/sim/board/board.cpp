/*
 * Boots the firmware on the virtual CPU against a set of device models and turns what happened
 * into a RunReport. Models builds and wires the devices, the Board constructor subscribes to
 * console bytes and charger power switches, and run() prepares the persistent record and the
 * clock, starts the engine and collects the totals once it stops. While the engine runs,
 * take_console splits the output into lines, from which the stage marks, the failure text and the
 * log-text stop condition are taken. The callbacks write to the same report_ and line_ that run()
 * clears at its start, so listeners have to be installed before run() to see the whole boot.
 */
#include <board.h>
#include <ll/rcc.h>
#include <sim/board/board.h>
#include <sim/board/models.h>
#include <sim/cost_stats.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_rtc.h>

#include <cstdio>
#include <cstring>

namespace sim::board {

namespace {

// Compared with the engine's end reason in run(): a halt with exactly this text is the firmware
// stopping itself, while other halts can count as a crash. The wording must match the engine's.
constexpr const char* kFirmwareHaltReason = "wait for interrupt with interrupts disabled";
constexpr const char* kCrashMarker = "[CRASH]";
// The colour reset sequence is part of the match, and the stage number must follow the final space
// directly because take_console parses from there.
constexpr const char* kStageMarker = "[UpdExecWorker] \x1b[0mStage ";
// The update executor's console trace of the error report: its status is
// the failure text, then a line with the code ("#[stage-progress]").
constexpr const char* kFrontendMarker = "[UpdExecutor] ";
// What follows this text up to the line end is the failure text, so "...] stage 13: Manifest load
// error" yields "Manifest load error".
constexpr const char* kErrorReport = "] stage 13: ";

// Called only when a card is inserted, so the path is not used for an empty slot.
sim::sdcard::CardConfig card_config(const Scenario& scenario) {
    sim::sdcard::CardConfig config;
    switch (scenario.card_kind) {
        case CardKind::Sdhc:
            config.kind = sim::sdcard::CardKind::Sdhc;
            break;
        case CardKind::Sdsc:
            config.kind = sim::sdcard::CardKind::Sdsc;
            break;
        case CardKind::Emmc:
            config.kind = sim::sdcard::CardKind::Emmc;
            break;
    }
    config.image_path = scenario.card_path;
    config.private_image = scenario.card_in_memory;
    return config;
}

sim::flash::FlashConfig flash_config(const Scenario& scenario) {
    sim::flash::FlashConfig config;
    config.image_path = scenario.flash_path;
    return config;
}

sim::rtc::RtcConfig rtc_config(const Scenario& scenario) {
    sim::rtc::RtcConfig config;
    config.state_path = scenario.state_path;
    return config;
}

// Busy time so far, exception lines named after their vectors.
std::vector<SimBusyLine> busy_snapshot() {
    // A local copy, so the names can be rewritten without touching the engine's own lines.
    std::vector<SimBusyLine> lines = sim_busy_lines();
    for (SimBusyLine& line : lines) {
        // Number 0 marks a line that belongs to no exception; it keeps the name it came with.
        if (line.exception == 0) continue;
        const char* name = toka_hal_interrupt_get_name(static_cast<uint8_t>(line.exception));
        if (name != nullptr) {
            std::snprintf(line.name, sizeof line.name, "%s", name);
        } else {
            std::snprintf(line.name, sizeof line.name, "exception %u", line.exception);
        }
    }
    return lines;
}

// 1 Monday .. 7 Sunday.
uint8_t weekday_of(unsigned year, unsigned month, unsigned day) {
    // Month offsets for the Gregorian weekday formula, where 0 is Sunday. For 2026-01-01 the year
    // becomes 2025, and 2025 + 506 - 20 + 5 + 0 + 1 = 2517, which leaves 4 modulo 7: Thursday. The
    // month indexes this table, so it must be 1 to 12.
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, so a leap day affects only the dates after
    // it.
    if (month < 3) year -= 1;
    int sunday_based = static_cast<int>(
        (year + year / 4 - year / 100 + year / 400 + offsets[month - 1] + day) % 7);
    return static_cast<uint8_t>(sunday_based == 0 ? 7 : sunday_based);
}

std::vector<std::string> power_summary(const Board::Models& models) {
    std::vector<std::string> lines;
    char line[200];
    auto secs = [](uint64_t cycle) { return static_cast<double>(cycle) / SIM_CPU_HZ; };
    if (models.cable) {
        const sim::usbpd::PdSource& source = models.cable->source();
        std::snprintf(line, sizeof(line),
                      "usb-pd: source %s on CC%u: %zu contracts, %u hard resets from the sink, "
                      "%u from the source, %zu violations",
                      source.profile().name.c_str(), source.profile().cc_pin,
                      source.contracts().size(), source.hard_resets_received(),
                      source.hard_resets_sent(), source.violations().size());
        lines.push_back(line);
        for (const sim::usbpd::Contract& c : source.contracts()) {
            std::snprintf(line, sizeof(line), "usb-pd: contract %.3f V %.3f A (%s object %u)",
                          c.millivolts / 1000.0, c.milliamps / 1000.0, c.pps ? "PPS" : "fixed",
                          c.position);
            lines.push_back(line);
        }
        const sim::usbpd::Contract& now = source.contract();
        // Looks at the contract in force at the end, not at the history above: a run can list
        // contracts and still finish without one.
        if (!now.explicit_contract) lines.push_back("usb-pd: no contract at the end");
    }
    if (models.charger) {
        // Indexed by the charge state masked to three bits, so the table needs all eight entries,
        // including the placeholder at 5.
        static const char* const states[] = {"not charging", "trickle", "pre-charge", "fast",
                                             "taper",        "?",       "top-off",    "done"};
        std::snprintf(line, sizeof(line), "charger: USB %s, charge state %s at the end",
                      models.charger->usb_present() ? "in" : "out",
                      states[models.charger->charge_state() & 7]);
        lines.push_back(line);
        for (const auto& change : models.charger->limit_history()) {
            std::snprintf(line, sizeof(line),
                          "charger: at %.3f s input limit %u mA, charge limit %u mA",
                          secs(change.cycle), change.input_ma, change.charge_ma);
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace

// Storage is one word per four bytes (0x400 bytes give 256 words), all zero at first. The mapping
// keeps this object's address as its context, so the object must not move while it is mapped.
RegisterFile::RegisterFile(uint32_t base, uint32_t size) : base_(base), words_(size / 4) {
    sim_mmio_map(base, size, &RegisterFile::read, &RegisterFile::write, this);
}

// Unmaps before words_ is destroyed, so no access can reach freed storage through the callbacks.
RegisterFile::~RegisterFile() { sim_mmio_unmap(base_); }

// The byte offset selects the word it falls in: offset 0x08 reads words_[2].
uint32_t RegisterFile::read(void* ctx, uint32_t offset, uint32_t) {
    return static_cast<RegisterFile*>(ctx)->words_[offset / 4];
}

void RegisterFile::write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    static_cast<RegisterFile*>(ctx)->words_[offset / 4] = value;
}

// The order is relied on by Models: index 1 is USART2, where the SiWx917 module attaches, and the
// last entry is USART6, the console. The ports are held by pointer, so their addresses stay fixed
// while the vector grows.
static std::vector<std::unique_ptr<sim::uart::Uart>> make_uarts() {
    std::vector<std::unique_ptr<sim::uart::Uart>> ports;
    for (const auto& config :
         {sim::uart::usart1_config(), sim::uart::usart2_config(), sim::uart::usart3_config(),
          sim::uart::uart4_config(), sim::uart::uart5_config(), sim::uart::usart6_config()}) {
        ports.push_back(std::make_unique<sim::uart::Uart>(config));
    }
    return ports;
}

// Members are initialised in their declaration order, whatever the order here. The console is
// built from the last port and the back display from spi and gpio, so those members must be
// declared before their users.
Board::Models::Models(const Scenario& scenario)
    : syscfg(ll::SYSCFG_BASE, 0x400),
      rtc(rtc_config(scenario)),
      flash(flash_config(scenario)),
      card(scenario.card_inserted ? std::make_unique<sim::sdcard::Card>(card_config(scenario))
                                  : nullptr),
      uarts(make_uarts()),
      console(*uarts.back(), scenario.console == Scenario::ConsoleSource::Log
                                 ? sim::uart::Console::Tap::Written
                                 : sim::uart::Console::Tap::Line),
      back_display(spi, gpio, sim::ssd1320::Config{scenario.back_display_frame_sync_ms}) {
    // The pointer is null for an empty slot. Ownership stays with the card member.
    sdmmc.insert(card.get());
    // The peripherals do not know the DMA controller; these lambdas carry each request level to
    // its GPDMA request number. They capture this, so a Models object has to stay at one address,
    // which Board ensures by holding it through a pointer.
    spi.set_dma_request(
        [this](bool active) { gpdma.set_request(sim::gpdma::kRequestSpi1Tx, active); });
    front_port.set_dma_request(
        [this](bool active) { gpdma.set_request(sim::front_panel::kRequestOctospi1, active); });
    // A trigger is a single event without a level, unlike the requests around it.
    front_scan.set_trigger_output([this] { gpdma.trigger(sim::gpdma::kTriggerTim5Update); });
    front_scan.set_spi_request(
        [this](bool active) { gpdma.set_request(sim::front_panel::kRequestSpi2Tx, active); });
    front_chain.follow_power_line(gpio, sim::front_panel::kPowerLinePort,
                                  sim::front_panel::kPowerLinePin);
    // The scenario's array counts from 0 and the OTP blocks from 1, so otp[0] fills block 1. An
    // empty entry leaves its block as the model made it.
    for (unsigned block = 0; block < 4; block++) {
        if (!scenario.otp[block].empty()) info.set_otp_block(block + 1, scenario.otp[block]);
    }
    if (scenario.have_unique_id) info.set_unique_id(scenario.unique_id);
    info.set_flash_size_kib(scenario.flash_size_kib);
    if (scenario.siwx917) {
        siwx917 = sim::siwx917::siwx917_board_attach(*uarts[1], gpio, *scenario.siwx917);
    }
    if (scenario.charger) {
        charger = std::make_unique<sim::charger::Bq25798Model>(i2c, gpio, *scenario.charger);
    }
    // This model passes the request number itself, so one callback serves all its requests.
    ucpd.set_dma_request(
        [this](unsigned request, bool active) { gpdma.set_request(request, active); });
    if (scenario.usbpd) {
        // The cable owns the source, so it has to exist before the port is given the source's
        // address.
        cable = std::make_unique<sim::usbpd::Cable>(*scenario.usbpd, &ucpd);
        ucpd.attach_source(&cable->source());
    }
}

Board::Board(const Scenario& scenario)
    : scenario_(scenario), models_(std::make_unique<Models>(scenario)) {
    // The console's bytes come late, in batches, except those whose
    // instant counts: a line's end (the stage marks, and the stage that a
    // write unit belongs to) and the last character of the text to stop at.
    models_->console.on_byte([this](uint8_t byte, uint64_t) { take_console(byte); });
    models_->console.watch('\n');
    // The check for empty text is needed because back() on an empty string is undefined.
    if (scenario_.until.kind == Until::LogText && !scenario_.until.text.empty()) {
        models_->console.watch(static_cast<uint8_t>(scenario_.until.text.back()));
    }
    if (models_->charger) {
        models_->charger->set_power_switch_listener(
            [this](sim::charger::PowerSwitch which) { on_power_switch(which); });
    }
}

// Defined here, where Models is a complete type; the header only declares it, and the unique_ptr
// needs the full type to delete it.
Board::~Board() = default;

void Board::on_power_switch(sim::charger::PowerSwitch which) {
    // The names follow the order of the PowerSwitch enumerators, whose value is the index.
    static const char* const names[] = {"ship mode", "shutdown", "power reset"};
    report_.power_switch = names[static_cast<int>(which)];
    report_.power_switch_cycle = sim_now();
    sim_request_stop();
}

void Board::on_write_unit(WriteUnitListener listener) {
    // The callbacks below share one listener object, so any state it carries is common to card,
    // flash and module writes instead of being split between copies.
    auto shared = std::make_shared<WriteUnitListener>(std::move(listener));
    if (models_->card) {
        models_->card->set_write_listener(
            [this, shared](const sim::sdcard::BlockWrite& w, bool after) {
                WriteUnit u{WriteUnit::CardBlock, w.block, w.index, 0, w.multi,
                            current_stage(),      w.data};
                (*shared)(u, after);
            });
    }
    models_->flash.set_write_listener([this, shared](const sim::flash::FlashWrite& w, bool after) {
        const bool erase = w.kind == sim::flash::FlashOperation::PageErase;
        // The address becomes an offset from the start of flash, and the size a count of 16-byte
        // quad-words: 16 bytes give 1, a 128-byte burst gives 8, and an erase gives 0. The stage
        // is read at each call, so it is the one current at that write.
        WriteUnit u{erase ? WriteUnit::FlashErase : WriteUnit::FlashProgram,
                    w.address - sim::flash::kFlashBase,
                    0,
                    erase ? 0 : w.bytes / 16,
                    false,
                    current_stage(),
                    w.data};
        (*shared)(u, after);
    });
    if (models_->siwx917) {
        models_->siwx917->set_commit_listener(
            [this, shared](const sim::siwx917::StoredImage& image, bool after) {
                // Every image type other than Wireless is reported as address 1.
                const bool m4 = image.type != sim::siwx917::ImageType::Wireless;
                WriteUnit u{WriteUnit::SiwxCommit, m4 ? 1u : 0u,     0, 0, false,
                            current_stage(),       image.data.data()};
                (*shared)(u, after);
            });
    }
}

// Runs once per console byte. At a line end the order matters: the failure report and the stage
// mark are taken from line_ first, then the sink gets the line, and only then is it cleared. The
// stop text is checked after every byte, since it need not end a line.
void Board::take_console(uint8_t byte) {
    const char c = static_cast<char>(byte);
    report_.console.push_back(c);
    line_.push_back(c);
    if (c == '\n') {
        take_failure_report();
        size_t at = line_.find(kStageMarker);
        if (at != std::string::npos) {
            // atoi stops at the first character that is not a digit, so "Stage 3, progress 0"
            // gives 3.
            int stage = std::atoi(line_.c_str() + at + std::strlen(kStageMarker));
            uint64_t flash_busy = 0;
            for (const auto& op : models_->flash.operations())
                flash_busy += op.end_cycle - op.start_cycle;
            const auto& sd = models_->sdmmc.counters();
            const std::chrono::duration<double> wall =
                std::chrono::steady_clock::now() - run_start_;
            // At the board's instant of the line end (the first moment the
            // board looks after the frame ended), with the totals then.
            report_.stages.push_back(StageMark{stage, sim_now(), sd.bus_cycles, sd.card_cycles,
                                               sd.card_read_cycles, sd.card_write_cycles,
                                               flash_busy, wall.count(), busy_snapshot(),
                                               sim_cost_total_cycles() - compute_at_start_});
        }
        // Comes after the stage mark is stored, so a sink that asks current_stage() on a stage
        // line already gets the new stage.
        if (console_sink_) console_sink_(line_);
        line_.clear();
    }
    const std::string& text = scenario_.until.text;
    // Comparing the last character first avoids a string comparison for most bytes. The match is
    // against the tail of the whole console text, so the wanted text may span lines. Once
    // until_met is set, no further stop is requested.
    if (scenario_.until.kind == Until::LogText && !report_.until_met && !text.empty() &&
        c == text.back() && report_.console.size() >= text.size() &&
        report_.console.compare(report_.console.size() - text.size(), text.size(), text) == 0) {
        report_.until_met = true;
        sim_request_stop();
    }
}

void Board::take_failure_report() {
    // Drops the newline that the caller has just seen, so line_ is never empty here; a carriage
    // return before it goes too.
    std::string line = line_.substr(0, line_.size() - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The code is accepted only on the line right after the failure text. The flag is cleared
    // first, so any other line ends the wait and is then examined as a possible new report.
    if (failure_code_next_) {
        failure_code_next_ = false;
        if (line.compare(0, 2, "#[") == 0) {
            report_.failure_code = line;
            return;
        }
    }
    size_t at = line.find(kFrontendMarker);
    if (at == std::string::npos) return;
    // The search starts at the executor's marker, so the same words earlier in the line do not
    // count.
    size_t error = line.find(kErrorReport, at);
    if (error == std::string::npos) return;
    report_.failure_text = line.substr(error + std::strlen(kErrorReport));
    // A later report replaces an earlier one; clearing the code keeps the old code from being
    // paired with the new text.
    report_.failure_code.clear();
    failure_code_next_ = true;
}

RunReport Board::run() {
    report_ = RunReport{};
    line_.clear();
    failure_code_next_ = false;

    // The persistent record as the scenario wants it: a record that does not
    // validate is started afresh, and the debug flag set or cleared.
    NvmData* nvm = toka_hal_nvm_get_data();
    if (nvm->magic != TOKA_HAL_NVM_MAGIC || nvm->version != TOKA_HAL_NVM_VERSION) {
        toka_hal_nvm_reset();
    }
    if (scenario_.debug_flag) {
        nvm->flags |= 1U << TokaHalNvmFlagDebug;
    } else {
        nvm->flags &= ~(1U << TokaHalNvmFlagDebug);
    }

    if (!scenario_.rtc_datetime.empty()) {
        sim::rtc::Calendar calendar;
        // Fields that sscanf does not reach keep these defaults, so "2026-03-05" alone means
        // midnight on that day.
        unsigned year = 2026, month = 1, day = 1, hour = 0, minute = 0, second = 0;
        std::sscanf(scenario_.rtc_datetime.c_str(), "%u-%u-%u %u:%u:%u", &year, &month, &day, &hour,
                    &minute, &second);
        calendar.year = static_cast<uint16_t>(year);
        calendar.month = static_cast<uint8_t>(month);
        calendar.day = static_cast<uint8_t>(day);
        calendar.weekday = weekday_of(year, month, day);
        calendar.hour = static_cast<uint8_t>(hour);
        calendar.minute = static_cast<uint8_t>(minute);
        calendar.second = static_cast<uint8_t>(second);
        models_->rtc.set(calendar);
    }

    uint64_t limit_ms = scenario_.limit_ms;
    // A time condition can only shorten the run. With a limit of 30 minutes, "5 s" stops at 5 s,
    // while "2 h" still stops at 30 minutes and is then judged not met below.
    if (scenario_.until.kind == Until::Time && scenario_.until.time_ms < limit_ms) {
        limit_ms = scenario_.until.time_ms;
    }
    SimBoardConfig config;
    config.limit_cycles = sim_ms_to_cycles(limit_ms);
    config.debugger_attached = scenario_.debugger_attached;
    sim_board_config(config);

    // The engine's counters are not reset here, so this snapshot is subtracted afterwards to leave
    // only this run's work.
    const SimStats engine_before = sim_stats();
    run_start_ = std::chrono::steady_clock::now();
    compute_at_start_ = sim_cost_total_cycles();
    // Returns when the engine stops. The console, stage and power-switch fields of report_ are
    // filled by callbacks during this call; the rest is gathered below.
    report_.outcome = sim_board_run(Reset_Handler);
    report_.wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start_).count();
    const SimStats engine_after = sim_stats();
    report_.engine = SimStats{engine_after.accesses - engine_before.accesses,
                              engine_after.events - engine_before.events,
                              engine_after.exceptions - engine_before.exceptions,
                              engine_after.switches - engine_before.switches};
    report_.end_reason = sim_board_end_reason();
    report_.end_cycle = sim_board_end_cycles();
    if (const char* error = sim_board_model_error()) report_.model_error = error;
    report_.busy = busy_snapshot();
    report_.compute_cycles = sim_cost_total_cycles() - compute_at_start_;
    report_.asleep_cycles = sim_busy_asleep_cycles();
    // The end of a line that never ended (the run stopped in it).
    if (console_sink_ && !line_.empty()) console_sink_(line_);
    models_->flash.flush();
    report_.card_bus_cycles = models_->sdmmc.counters().bus_cycles;
    report_.card_cycles = models_->sdmmc.counters().card_cycles;
    report_.card_read_cycles = models_->sdmmc.counters().card_read_cycles;
    report_.card_write_cycles = models_->sdmmc.counters().card_write_cycles;
    report_.card_clock_hz = models_->sdmmc.card_clock_hz();
    report_.card_bus_width = models_->sdmmc.bus_width();
    // Without a card the counters take their default values, so the code below needs no separate
    // case.
    const sim::sdcard::CardCounters card =
        models_->card ? models_->card->counters() : sim::sdcard::CardCounters{};
    report_.card_commands = card.commands;
    report_.card_status_commands = card.by_index[13];
    report_.card_read_commands = card.read_commands;
    report_.card_write_commands = card.write_commands;
    report_.card_blocks_read = card.blocks_read;
    report_.card_blocks_written = card.blocks_written;
    for (const auto& op : models_->flash.operations()) {
        // Adds to a field that the reset of report_ at the start of run() set to zero.
        report_.flash_busy_cycles += op.end_cycle - op.start_cycle;
    }
    if (!scenario_.state_path.empty()) models_->rtc.save_state(scenario_.state_path);

    report_.power = power_summary(*models_);

    report_.heap_total = xPortGetTotalHeapSize();
    // The least heap ever free marks the moment of highest use: a total of 100000 with a minimum
    // of 30000 free gives 70000.
    report_.heap_high_water = report_.heap_total - xPortGetMinimumEverFreeHeapSize();

    // A crash is either the printed marker or a halt for a reason other than the firmware's own. A
    // halt with a model error is left out, since that failure lies in the simulation and has its
    // own exit status.
    report_.crashed = report_.console.find(kCrashMarker) != std::string::npos ||
                      (report_.outcome == SimOutcome::Halt &&
                       report_.end_reason != kFirmwareHaltReason && report_.model_error.empty());
    switch (scenario_.until.kind) {
        case Until::Reset:
            report_.until_met = report_.outcome == SimOutcome::Reset;
            break;
        case Until::Halt:
            report_.until_met = report_.outcome == SimOutcome::Halt;
            break;
        case Until::Time:
            // Both parts are needed: reaching a limit shorter than the requested time also ends
            // with Limit, but at an earlier cycle.
            report_.until_met = report_.outcome == SimOutcome::Limit &&
                                report_.end_cycle >= sim_ms_to_cycles(scenario_.until.time_ms);
            break;
        case Until::LogText:
            break;  // set when the text was printed
    }
    // Returns a copy; report_ keeps its contents, so current_stage() still answers after the run.
    return report_;
}

}  // namespace sim::board
