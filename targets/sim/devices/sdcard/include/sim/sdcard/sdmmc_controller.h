// The SDMMC1 host controller of the virtual board, with the card slot.
//
// Maps the controller's register block, runs its command and data path state
// machines against the card in the slot (or an empty slot), moves data
// through the internal DMA into firmware memory or through the FIFO, raises
// the controller's interrupt line while an unmasked flag is set, and times
// everything on the card clock the firmware configured:
//
//  - a command costs 48 bits on the command line, then the card's stated
//    latency (CardTiming::command_latency_ns) plus 8 clocks of turnaround,
//    then the response (48 or 136 bits); an unanswered command times out
//    after 64 clocks;
//  - a block costs its data bits spread over the bus width (halved in DDR
//    mode), 16 CRC clocks and the start and end bits, after the card's access
//    time (first block) or gap; a written block adds the CRC status token and
//    the card's busy time.
//
// Card clock = kernel clock / (2 * CLKDIV), or the kernel clock for CLKDIV 0.
#pragma once

#include <sim/cpu.h>
#include <sim/sdcard/card.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace sim::sdcard {

struct ControllerConfig {
    uint32_t base = 0x420C8000u;
    uint32_t irq_line = 78;
    uint64_t kernel_clock_hz = 160'000'000;  // SDMMC kernel clock (PLL1 P)
};

struct ControllerCounters {
    uint64_t commands = 0;     // commands started by the firmware
    uint64_t data_blocks = 0;  // blocks moved on the data lines (both ways)
    uint64_t bus_cycles = 0;   // CPU cycles the data lines were busy with block data
    // CPU cycles the card was occupied with the firmware's commands: command
    // and response, read access time, blocks and gaps, CRC status, and the
    // programming busy it signals on DAT0. Overlapping spans count once.
    // Split by the command a span belongs to: block reads (CMD17/18 and
    // their stop), block writes (CMD24/25 and their stop), and the rest.
    uint64_t card_cycles = 0;
    uint64_t card_read_cycles = 0;
    uint64_t card_write_cycles = 0;
};

class SdmmcController {
  public:
    explicit SdmmcController(ControllerConfig config = {});
    ~SdmmcController();
    SdmmcController(const SdmmcController&) = delete;
    SdmmcController& operator=(const SdmmcController&) = delete;

    // Puts a card in the slot (the controller does not own it); null empties it.
    void insert(Card* card) { card_ = card; }
    Card* card() const { return card_; }

    // The card clock as configured now, and the time `clocks` of it take.
    uint64_t card_clock_hz() const;
    uint64_t clocks_to_cycles(uint64_t clocks) const;
    // Bus width (1, 4, 8) and DDR as the controller is set.
    uint32_t bus_width() const;
    bool ddr() const;

    const ControllerCounters& counters() const { return counters_; }
    void reset_counters() { counters_ = {}; }

  private:
    static uint32_t mmio_read(void* ctx, uint32_t offset, uint32_t bytes);
    static void mmio_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
    static void on_run_start(void* ctx);
    static void on_command_done(void* ctx);
    static void on_data_step(void* ctx);
    static void on_data_timeout(void* ctx);
    static uint64_t repeat(void* ctx, const SimRepeat& repeat);

    void power_on_reset();
    uint32_t status() const;
    void update_irq();
    void write_cmd(uint32_t value);
    void start_data();
    void schedule_data_step(uint64_t delay_cycles);
    void finish_data(uint32_t flags);
    void abort_data();
    void fail_data_after_timeout();
    uint64_t block_cycles(uint32_t bytes) const;
    enum class Use : uint8_t { Read, Write, Other };
    void occupy(uint64_t start, uint64_t end);
    void occupy_card_busy(uint64_t at);
    uint32_t block_size() const;

    ControllerConfig config_;
    Card* card_ = nullptr;

    // Registers.
    uint32_t power_ = 0, clkcr_ = 0, arg_ = 0, cmd_ = 0, respcmd_ = 0;
    uint32_t resp_[4] = {};
    uint32_t dtimer_ = 0, dlen_ = 0, dctrl_ = 0, dcount_ = 0;
    uint32_t flags_ = 0, mask_ = 0, acktime_ = 0;
    uint32_t idmactrl_ = 0, idmabsize_ = 0, idmabase0_ = 0, idmabase1_ = 0;

    // Command path.
    bool cpsm_active_ = false;
    uint64_t command_event_ = 0;
    uint32_t pending_flags_ = 0;
    Response pending_response_;
    bool pending_data_ = false;
    // The last two commands started: their cycles, and the last one's CMD
    // value, argument and length (a status poll's repeats copy them).
    uint64_t last_command_at_ = 0;
    uint64_t previous_command_at_ = 0;
    uint32_t last_command_ = 0;
    uint32_t last_argument_ = 0;
    uint64_t last_command_cycles_ = 0;

    // Data path.
    bool dpsm_active_ = false;
    bool data_to_host_ = true;
    uint32_t data_done_ = 0;  // bytes moved so far
    bool first_block_ = true;
    uint64_t data_event_ = 0;
    std::vector<uint8_t> block_;
    std::deque<uint8_t> rx_fifo_;
    std::deque<uint8_t> tx_fifo_;

    ControllerCounters counters_;
    uint64_t occupied_until_ = 0;  // end of the last span counted in card_cycles
    Use use_ = Use::Other;         // what the spans of the current command count as
};

}  // namespace sim::sdcard
