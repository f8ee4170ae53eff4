// The SSD1320 controller of the back display, on SPI1 of the virtual board.
//
// It takes bytes while its chip select (PA6) is low: commands while
// data/command (PC4) is low, display-memory data while it is high. Memory is
// 80 column bytes x 160 rows (two 4-bit pixels a byte, the left one in the
// low nibble), written in horizontal addressing inside the column (0x21) and
// row (0x22) windows; a frame is the 6400 bytes of rows 0..79. Display on/off (0xAF/0xAE), contrast
// (0x81) and the grayscale table (0xBE) are kept; the other settings are recorded as sent, not
// interpreted. The panel supply enable is PC0; while it is high the controller raises its
// frame-sync output (PC5) once every period.
//
// Violations, each with the virtual time and the bytes around it: a data
// byte beyond the window, a frame still being written at a frame-sync edge
// (a torn frame), a command byte the driver never sends, a setting that
// differs from the driver's initialisation table.
#pragma once

#include <sim/gpio/gpio.h>
#include <sim/spi/spi_controller.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace sim::ssd1320 {

constexpr unsigned kWidth = 160;
constexpr unsigned kHeight = 80;
constexpr unsigned kColumns = 80;  // memory bytes a row
constexpr unsigned kRows = 160;

struct Config {
    uint64_t frame_sync_period_ms = 10;
};

// One chip-select-low stretch of bytes of one kind.
struct Transaction {
    bool data;
    uint64_t start_cycle;
    std::vector<uint8_t> bytes;  // data transactions keep only their size
    size_t size;
};

class Ssd1320 {
  public:
    Ssd1320(sim::spi::SpiController& spi, sim::gpio::GpioBank& gpio, Config config = {});
    ~Ssd1320();
    Ssd1320(const Ssd1320&) = delete;
    Ssd1320& operator=(const Ssd1320&) = delete;

    // The glass: 160 x 80 gray levels 0..15 from memory rows 0..79, all 0
    // while the display is off or unpowered.
    std::vector<uint8_t> picture() const;
    bool powered() const { return powered_; }
    bool display_on() const { return display_on_; }
    uint8_t contrast() const { return contrast_; }
    const std::array<uint8_t, 15>& grayscale() const { return grayscale_; }

    const std::vector<Transaction>& transactions() const { return transactions_; }
    const std::vector<std::string>& violations() const { return violations_; }
    uint64_t frame_sync_edges() const { return edges_; }
    // Called whenever the glass may show something new: a frame write
    // completed (the window, or its part that is on the glass, rows 0..79,
    // is full; with the cycle of its last byte), the display was turned on
    // or off, the supply came or went.
    void on_change(std::function<void(uint64_t cycle)> sink) { change_sink_ = std::move(sink); }

  private:
    void take(const sim::spi::SpiByte& byte);
    void take_run(const sim::spi::SpiRun& run);
    void note_recent(uint8_t byte) { recent_[recent_taken_++ % recent_.size()] = byte; }
    void command_byte(uint8_t byte, uint64_t cycle);
    void run_command(uint64_t cycle);
    // `cycle_of()` gives the byte's cycle; asked only when it is needed.
    template <class CycleOf>
    void data_byte(uint8_t byte, CycleOf cycle_of);
    void supply_changed(uint64_t cycle, bool level);
    void schedule_edge();
    static void on_edge(void* ctx);
    static void on_edge_end(void* ctx);
    void violation(uint64_t cycle, const std::string& what);
    std::vector<uint8_t> recent_bytes() const;
    void changed(uint64_t cycle) {
        if (change_sink_) change_sink_(cycle);
    }

    sim::spi::SpiController& spi_;
    sim::gpio::GpioBank& gpio_;
    Config config_;
    std::vector<uint8_t> ram_;
    bool powered_ = false;
    bool display_on_ = false;
    uint8_t contrast_ = 0x7F;
    std::array<uint8_t, 15> grayscale_{};
    // Command being collected.
    std::vector<uint8_t> command_;
    size_t command_length_ = 0;
    // Window and address.
    uint8_t col_start_ = 0, col_end_ = kColumns - 1, row_start_ = 0, row_end_ = kRows - 1;
    uint8_t col_ = 0, row_ = 0;
    size_t window_written_ = 0;
    uint64_t window_first_cycle_ = 0;
    std::vector<Transaction> transactions_;
    bool cs_ended_ = true;
    // The last bytes taken (for violation reports), a ring.
    std::array<uint8_t, 8> recent_{};
    uint64_t recent_taken_ = 0;
    std::vector<std::string> violations_;
    std::deque<uint64_t> edge_cycles_;
    uint64_t edges_ = 0;
    SimEventId edge_event_ = 0;
    SimEventId edge_end_event_ = 0;
    std::function<void(uint64_t)> change_sink_;
};

}  // namespace sim::ssd1320
