// The whole virtual board: the firmware image booted on the virtual CPU with
// every device model it talks to, configured by a scenario.
//
// Attached models: the flash controller over its 4 MiB array (flash image
// file), the SDMMC1 host with the card (card image file), the RTC with the
// backup registers and backup SRAM (state file), the factory data block (OTP,
// unique ID, flash size), the GPIO ports with their EXTI lines, I2C1, SPI1
// (its transmit request wired to GPDMA1), GPDMA1, the U(S)ART ports with the
// console on USART6, the clock and power controllers, and a plain read-back
// register file for SYSCFG.
//
// The board works on the files it is given, in place, as the device works on
// its card: whatever the firmware writes is in the card and flash files when
// the run ends; the backup domain is saved to the state file.
//
// The firmware keeps static state between boots, so one process should boot
// the image once (tests fork a child per boot).
#pragma once

#include <sim/charger/bq25798_model.h>
#include <sim/cpu.h>
#include <sim/siwx917/siwx917.h>
#include <sim/usbpd/cable.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::board {

enum class CardKind : uint8_t { Sdhc, Sdsc, Emmc };

// When a run has done what was asked.
struct Until {
    enum Kind : uint8_t { Reset, Halt, LogText, Time } kind = Reset;
    std::string text;      // LogText
    uint64_t time_ms = 0;  // Time
};

struct Scenario {
    // The card image; required while a card is in the slot.
    std::string card_path;
    // False: the slot is empty. The card image, if one is given, is not
    // opened; the firmware's commands go unanswered (time-outs), as on the
    // device with no card.
    bool card_inserted = true;
    std::string flash_path;  // empty: an erased flash that is not kept
    std::string state_path;  // backup domain between processes; empty: not kept
    CardKind card_kind = CardKind::Sdhc;
    // OTP blocks 1..4 (empty: erased), the unique ID, the flash size register.
    std::array<std::vector<uint8_t>, 4> otp;
    bool have_unique_id = false;
    uint8_t unique_id[12] = {};
    uint16_t flash_size_kib = 4096;
    bool debug_flag = false;         // persistent debug flag: log level Debug, halt on crash
    bool debugger_attached = false;  // a debugger on the board: halt on crash
    // Clock at power-on, "YYYY-MM-DD HH:MM:SS" (empty: as the backup domain has it).
    std::string rtc_datetime;
    Until until;
    uint64_t limit_ms = 30ull * 60 * 1000;  // virtual-time limit
    // The console the run shows, both from USART6: the bytes on its line,
    // each when its frame ends, or each as the firmware writes it into the
    // port (log: nothing waits for the line; the board takes each write at
    // its own instant, so this is the slower one).
    enum class ConsoleSource : uint8_t { Log, Usart6 } console = ConsoleSource::Usart6;
    // The SiWx917 module on USART2 and its reset/boot-select lines; absent
    // when unset (tests that attach their own). "siwx917_<key>" lines set it.
    std::optional<sim::siwx917::Scenario> siwx917;
    // The BQ25798 charger on I2C1; absent when unset (the board then has no
    // charger). "charger_<key>" lines set it (see sim/charger/bq25798_model.h).
    std::optional<sim::charger::ChargerScenario> charger;
    // The Type-C cable with a USB-PD source at its far end; absent when
    // unset (nothing plugged into UCPD1). "usbpd_<key>" lines set it (see
    // sim/usbpd/cable.h).
    std::optional<sim::usbpd::CableScenario> usbpd;
    // The card's writes stay in this process's memory (the image file is
    // only read; Board::models().card->save_image writes them out). For the
    // power-cut sweep, whose forks each hold the card as it was at a cut.
    bool card_in_memory = false;
    // Power-cut sweep: a cut inside a card write tears the block being
    // written (its first 256 bytes new, the rest old) instead of leaving it
    // whole or absent ("powercut_torn_blocks = true").
    bool powercut_torn_blocks = false;
    // Period of the back display controller's frame-sync output.
    uint64_t back_display_frame_sync_ms = 10;
};

// One write to the board's persistent stores, the unit a power cut lands
// before or after: a card block (whole or not at all), a flash page erase,
// a flash programming unit (a quad-word or a burst of 8), a SiWx917 image
// committed to the module's store.
struct WriteUnit {
    enum Kind : uint8_t { CardBlock, FlashErase, FlashProgram, SiwxCommit } kind;
    uint64_t address;     // card block; flash offset from 0x08000000; commit: 0 NWP, 1 M4
    uint32_t index;       // card: position within its write command
    uint32_t quad_words;  // flash program: 1 or 8
    bool multi;           // card: inside a multi-block command
    int stage;            // update stage current at the time (0 before the first)
    const uint8_t* data;  // card: 512 bytes; flash program: the unit's bytes
};
using WriteUnitListener = std::function<void(const WriteUnit& unit, bool after)>;

// Parses "key = value" lines ('#' starts a comment) on top of `scenario`.
// Keys: card, card_inserted (true|false), flash, state, card_kind
// (sdhc|sdsc|emmc), otp1..otp4 (hex bytes), unique_id (24 hex digits),
// flash_size_kib, debug_flag, debugger (true|false), rtc ("YYYY-MM-DD
// HH:MM:SS"), until, limit, console (log|usart6),
// siwx917_<key> for the SiWx917 module (see sim/siwx917/board_attach.h),
// back_display_frame_sync (the controller's frame-sync period, default 10ms),
// powercut_torn_blocks (true|false, the sweep's torn-block variant),
// charger_<key> for the charger (see sim/charger/bq25798_model.h),
// battery_ready_at = TIME (a charger whose battery arrives at TIME) and
// usbpd_<key> for the USB-PD source on the Type-C cable (sim/usbpd/cable.h).
// Relative paths are taken relative to `base_dir` when it is given.
bool parse_scenario(const std::string& text, Scenario* scenario, std::string* error,
                    const std::string& base_dir = "");
// "reset", "halt", a time (a number with ms, s, m or h) or else a log text;
// "log:TEXT" is always a log text.
bool parse_until(const std::string& text, Until* until, std::string* error);
// A number with unit ms, s, m or h; false when it is not one.
bool parse_time_ms(const std::string& text, uint64_t* ms);

// Entry of an update stage (the worker's "Stage N, progress P" line).
struct StageMark {
    int stage;
    uint64_t cycle;
    // Totals from the start of the run up to this mark: CPU cycles the card's
    // data lines carried block data, cycles the card was occupied with the
    // firmware's commands (commands, access, data, programming busy; in all,
    // and the part that belongs to block reads and to block writes), and
    // cycles the flash was busy erasing or programming.
    uint64_t card_bus_cycles;
    uint64_t card_cycles;
    uint64_t card_read_cycles;
    uint64_t card_write_cycles;
    uint64_t flash_busy_cycles;
    // Host wall time from the start of the board run to this mark, seconds.
    double wall_s = 0;
    // Busy time per context and per exception handler up to this mark
    // (exception lines carry the vector's name).
    std::vector<SimBusyLine> busy;
    // Cycles charged for the firmware's heavy routines up to this mark.
    uint64_t compute_cycles = 0;
};

struct RunReport {
    SimOutcome outcome = SimOutcome::Halt;
    std::string end_reason;
    uint64_t end_cycle = 0;
    bool until_met = false;
    bool crashed = false;  // a crash report was printed, or the board faulted
    // A device model's callback threw this message, which ended the run at
    // once (sim_board_model_error); empty when no model failed.
    std::string model_error;
    std::string console;
    std::vector<StageMark> stages;
    uint64_t card_bus_cycles = 0;  // totals at the end of the run
    uint64_t card_cycles = 0, card_read_cycles = 0, card_write_cycles = 0;
    uint64_t card_clock_hz = 0;  // card clock and bus width as the firmware left them
    uint32_t card_bus_width = 0;
    uint64_t flash_busy_cycles = 0;
    uint64_t card_read_commands = 0, card_write_commands = 0;
    uint64_t card_commands = 0, card_status_commands = 0;  // every command; CMD13 of them
    uint64_t card_blocks_read = 0, card_blocks_written = 0;
    size_t heap_total = 0;
    size_t heap_high_water = 0;     // most heap ever in use
    double wall_s = 0;              // host wall time of the board run alone, seconds
    SimStats engine{};              // the engine's work in the board run (sim_stats)
    std::vector<SimBusyLine> busy;  // busy time per line at the end of the run
    uint64_t asleep_cycles = 0;     // cycles the core slept in wait-for-interrupt
    uint64_t compute_cycles = 0;    // cycles charged for the firmware's heavy routines
    // The update's failure as the executor's console trace reported it: its text
    // ("Manifest load error") and code ("#[1-25]"); empty when none.
    std::string failure_text, failure_code;
    // The charger switched the board's power: "ship mode", "shutdown" or
    // "power reset". The run ends there; after a power reset run_boots
    // (sim/board/power_cut.h) boots the board again in a new process.
    std::string power_switch;
    uint64_t power_switch_cycle = 0;
    // The power lines of the summary: the USB-PD source and its contracts,
    // the charger's state and the limits the firmware gave it over time.
    std::vector<std::string> power;
    // 0: until met; 1: a device model failed (as the runner's usage or input
    // error); 2: the update failed; 3: the limit passed first or nothing could
    // happen any more; 4: crash.
    int exit_status() const {
        return !model_error.empty()    ? 1
               : crashed               ? 4
               : until_met             ? 0
               : !failure_text.empty() ? 2
                                       : 3;
    }
    // Mark `index`, or past the last mark the run's end with its totals.
    StageMark mark_or_end(size_t index) const {
        if (index < stages.size()) return stages[index];
        return StageMark{0,
                         end_cycle,
                         card_bus_cycles,
                         card_cycles,
                         card_read_cycles,
                         card_write_cycles,
                         flash_busy_cycles,
                         wall_s,
                         busy,
                         compute_cycles};
    }
};

class Board {
  public:
    explicit Board(const Scenario& scenario);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Console text as it arrives (for printing live): each line with its
    // line end, and at the end of the run what is left of an unfinished one.
    void on_console(std::function<void(const std::string& text)> sink) {
        console_sink_ = std::move(sink);
    }
    // Boots the image once and runs until the scenario's condition, a crash,
    // the limit, or until nothing can happen any more. Card, flash and state
    // files are written when it returns.
    RunReport run();

    struct Models;
    Models& models() { return *models_; }

    // Reports every write unit before and after it lands.
    void on_write_unit(WriteUnitListener listener);
    // The update stage of the last stage line seen (0 before the first).
    int current_stage() const { return report_.stages.empty() ? 0 : report_.stages.back().stage; }

  private:
    void take_console(uint8_t byte);
    void take_failure_report();  // looks at the completed line_
    void on_power_switch(sim::charger::PowerSwitch which);

    Scenario scenario_;
    std::unique_ptr<Models> models_;
    std::function<void(const std::string&)> console_sink_;
    RunReport report_;
    std::string line_;
    std::chrono::steady_clock::time_point run_start_;
    bool failure_code_next_ = false;  // the failure text was the last line
    uint64_t compute_at_start_ = 0;   // charged computation before this run
};

// The per-stage summary of a run, as the runner prints it.
std::string format_summary(const RunReport& report);
// Names of the update stages ("Loading update manifest"...).
const char* stage_name(int stage);

}  // namespace sim::board
