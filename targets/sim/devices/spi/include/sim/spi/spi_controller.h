// SPI1 of the virtual board as a master transmitter.
//
// Frames written to TXDR go into a 16-frame FIFO that drains, once the
// transfer is started (SPE, then CSTART), at the kernel clock (the APB2
// clock) divided by the prescaler (CFG1 MBR, or 1 with BPASS): 80 MHz with
// PCLK2 at 160 MHz, 100 ns a byte (the clock as it was when the transfer
// started). SR: TXP while the FIFO has room for a
// packet (FTHLV + 1 frames), TXC once every frame has left, EOT after TSIZE
// frames (TSIZE 0: no end), OVR (cleared by IFCR; a transmit-only master
// never sets it). Time is kept lazily: frames are handed out when the
// firmware looks or a pin changes, else by an event shortly (50 us) after
// the last has left; never an event per bit or per frame.
//
// Listeners get every frame once it has left, with the levels of the chip
// select (PA6) and data/command (PC4) pins while it was sent and the clock
// mode (CPOL << 1 | CPHA). Run listeners get them as runs of frames sent
// back to back (a whole stream between two events in one call); byte
// listeners one by one. Runs come in time order; inside one run each
// listener sees all its frames before the next listener does. With TXDMAEN the transmit request
// line follows TXP (set_dma_request).
//
// A fault a test can inject: a FIFO that never drains.
// A reset of the board returns the registers to their reset values.
#pragma once

#include <ll/spi.h>
#include <sim/cpu.h>
#include <sim/gpio/gpio.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace sim::rcc {
class Rcc;
}
namespace sim::trace {
class BusTrace;
}

namespace sim::spi {

struct SpiByte {
    uint8_t value;       // the frame as written
    bool cs;             // chip select level while it was sent
    bool dc;             // data/command level (high: data)
    uint8_t mode;        // CPOL << 1 | CPHA
    bool lsb_first;      // bit order on the wire
    uint64_t end_cycle;  // when its last bit left
};

// Frames that left one after another with the same pins and clock mode:
// frame i is values[i], its last bit left at first_end_ps + i * step_ps.
struct SpiRun {
    const uint8_t* values;
    size_t size;
    bool cs, dc;
    uint8_t mode;
    bool lsb_first;
    uint64_t first_end_ps;
    uint64_t step_ps;

    uint64_t end_cycle(size_t i) const {
        constexpr uint64_t kPsPerCycle = 1000000000000ull / SIM_CPU_HZ;
        return (first_end_ps + i * step_ps + kPsPerCycle - 1) / kPsPerCycle;
    }
    SpiByte byte(size_t i) const { return {values[i], cs, dc, mode, lsb_first, end_cycle(i)}; }
};

using SpiListener = std::function<void(const SpiByte& byte)>;
using SpiRunListener = std::function<void(const SpiRun& run)>;

class SpiController {
  public:
    SpiController(const sim::rcc::Rcc& rcc, sim::gpio::GpioBank& gpio,
                  uint32_t base = ll::SPI1_BASE);
    ~SpiController();
    SpiController(const SpiController&) = delete;
    SpiController& operator=(const SpiController&) = delete;

    // `owner` tags the listener for remove_listeners.
    void add_listener(SpiListener listener, const void* owner = nullptr);
    void add_run_listener(SpiRunListener listener, const void* owner = nullptr);
    void remove_listeners(const void* owner);
    // The transmit DMA request line (level).
    void set_dma_request(std::function<void(bool active)> request) {
        dma_request_ = std::move(request);
    }
    // The FIFO stops draining (true) or goes on (false).
    void set_stall(bool stall);
    // SCLK, MOSI, CS and D/C changes go to `trace` (null: none).
    void set_trace(sim::trace::BusTrace* trace) { trace_ = trace; }

    uint64_t frames_sent() const { return frames_sent_; }
    // Picoseconds per bit at the current configuration.
    uint64_t bit_ps() const;

    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    struct Frame {
        uint8_t value;
        uint64_t start_ps;  // UINT64_MAX: not scheduled (not started, or stalled)
        uint64_t end_ps;
    };
    // The FIFO and the frame in the shift register (at most 17 at a time).
    class FrameRing {
      public:
        void clear() { head_ = size_ = 0; }
        bool empty() const { return size_ == 0; }
        size_t size() const { return size_; }
        Frame& operator[](size_t i) { return frames_[(head_ + i) & kMask]; }
        const Frame& operator[](size_t i) const { return frames_[(head_ + i) & kMask]; }
        Frame& front() { return (*this)[0]; }
        Frame& back() { return (*this)[size_ - 1]; }
        const Frame& back() const { return (*this)[size_ - 1]; }
        void pop_front() {
            head_ = (head_ + 1) & kMask;
            size_--;
        }
        void push_back(const Frame& frame) {
            frames_[(head_ + size_) & kMask] = frame;
            size_++;
        }

      private:
        static constexpr size_t kMask = 31;
        Frame frames_[kMask + 1];
        size_t head_ = 0, size_ = 0;
    };
    void power_on();
    void push(uint8_t value, uint64_t now_ps);
    void schedule_waiting(uint64_t from_ps);
    void flush_later();
    void catch_up();
    void catch_up(uint64_t now_ps);
    void deliver(const Frame& frame);
    void emit(const Frame& frame, uint8_t mode, bool lsb_first);
    void emit_run(const SpiRun& run);
    size_t steady_run(const SimBlockWrite& block, size_t next, uint32_t flags, uint8_t mode,
                      bool lsb_first);
    void trace_frame(const Frame& frame, uint8_t mode, bool lsb_first);
    size_t stream(const SimBlockWrite& block);
    size_t waiting(uint64_t now_ps) const;
    uint32_t sr();
    uint32_t sr(uint64_t now_ps);
    void write_txdr(uint32_t value, uint32_t bytes, uint64_t now_ps);
    static size_t write_block(void* ctx, const SimBlockWrite& block);
    uint64_t sr_stable_until() const;
    void update_request();
    void wake_at(uint64_t ps);
    static void on_event(void* ctx);
    void pin_changed(bool is_cs, uint64_t cycle, bool level);
    uint64_t kernel_hz() const;

    const sim::rcc::Rcc& rcc_;
    sim::gpio::GpioBank& gpio_;
    uint32_t base_;
    std::vector<std::pair<const void*, SpiRunListener>> listeners_;
    std::function<void(bool)> dma_request_;
    sim::trace::BusTrace* trace_ = nullptr;

    uint32_t cr1_ = 0, cr2_ = 0, cfg1_ = 0, cfg2_ = 0, ier_ = 0, crcpoly_ = 0, autocr_ = 0;
    bool eot_ = false, ovr_ = false;
    bool started_ = false;
    bool stalled_ = false;
    bool request_ = false;
    bool cs_ = true, dc_ = false;
    uint32_t sent_in_transfer_ = 0;
    FrameRing fifo_;
    uint64_t line_free_ps_ = 0;  // when the shifter has sent every scheduled frame
    uint64_t frame_ps_ = 0;      // at the clock the transfer started with
    uint64_t frames_sent_ = 0;
    SimEventId event_ = 0;
    uint64_t event_cycle_ = 0;
};

}  // namespace sim::spi
