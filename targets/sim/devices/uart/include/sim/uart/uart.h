// A U(S)ART port of the virtual board in FIFO mode, with its far end on the
// host.
//
// Timing: a frame is a start bit, the word length (7, 8 or 9 bits; a parity
// bit counts in it), and 0.5 to 2 stop bits: 10 bits for 8N1. At the rate the
// firmware programmed (kernel clock / prescaler / BRR, 8 or 16 times
// oversampling) a byte written to TDR leaves the line one frame time after
// the previous one (8-byte transmit FIFO), and a byte sent towards the
// firmware arrives in the 8-byte receive FIFO at the end of its frame.
//
// The far end: every byte the firmware sends is handed to the listeners with
// the virtual time its stop bit ended, and kept in a log. A listener is
// called at that instant, by an event of the byte's own. A peer (LinePeer)
// takes the bytes later, in batches, each with its own instant: the port
// keeps no event per byte for it and works out its FIFO and flags from the
// instants the bytes leave, so a byte costs an event only where the peer says
// it must see it at once. `send` queues bytes
// towards the firmware at the port's rate or at a rate of the peer's own; a
// receiver set to another rate samples the peer's frame at its own bit times,
// so it reads what a real receiver would (framing errors included). With a
// full FIFO the byte is lost and ORE is set.
//
// Automatic baud detection (CR2 ABREN, armed when the port is enabled or by
// RQR ABRRQ): the next frame is measured. When it matches the mode's pattern
// (start-bit mode: bit 0 set; falling-edge mode: bits 1..0 = 01; 0x7F; 0x55)
// BRR takes the peer's rate and ABRF is set; otherwise ABRE and ABRF are set.
// The measured byte itself is received.
//
// Configuration bits (BRR, PRESC, CR1 word length, parity, oversampling,
// FIFO mode, CR2) only change while the port is disabled (UE = 0); disabling
// it also empties both FIFOs and stops any transfer. The interrupt line is
// level-triggered: asserted while an enabled condition holds (RXFNE, TC,
// TXFNF, IDLE, PE, and with EIE FE, NE, ORE).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct SimBlockWrite;

namespace sim::uart {

struct UartConfig {
    const char* name = "USART";
    uint32_t base = 0;
    uint32_t irq_line = 0;
    uint64_t kernel_clock_hz = 160'000'000;  // the system clock
};

// The ports of the board.
UartConfig usart1_config();
UartConfig usart2_config();
UartConfig usart3_config();
UartConfig uart4_config();
UartConfig uart5_config();
UartConfig usart6_config();

struct LineByte {
    uint8_t byte;
    uint64_t cycle;  // end of the frame
};

using ByteListener = std::function<void(uint8_t byte, uint64_t cycle)>;

// A byte on its way to a peer: the rate the port sent it at and the cycle its
// frame ended.
struct PeerByte {
    uint8_t byte;
    uint32_t baud;
    uint64_t cycle;
};

// A far end that may be handed the firmware's bytes after their instants.
// Its promise: taking a byte late changes nothing outside the peer, except
// for a byte it has not declared quiet. The port hands over, in order, every
// byte whose frame has ended: at the instant of the first byte that is not
// quiet (by an event), whenever the peer asks (Uart::deliver, which it must
// do before it acts at an instant of its own), and at the end of a run.
class LinePeer {
  public:
    // The coming bytes, counted from the first one not yet handed over, that
    // may be taken late: the first `count` of them, up to (not including) the
    // first one whose value is `stop` (-1: none) or one of `stops`.
    struct Quiet {
        size_t count = 0;
        int stop = -1;
        std::bitset<256> stops;
    };
    virtual void take(const std::vector<PeerByte>& bytes) = 0;
    virtual Quiet quiet() const = 0;

  protected:
    ~LinePeer() = default;
};

class Uart {
  public:
    explicit Uart(UartConfig config);
    ~Uart();
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    const UartConfig& config() const { return config_; }
    bool enabled() const;
    // The rate the registers give now (0 when they give none).
    uint32_t baud_rate() const;
    // Frame length in half bits and in CPU cycles at `baud` (0: the port's).
    uint32_t frame_half_bits() const;
    uint64_t frame_cycles(uint32_t baud = 0) const;

    // Firmware -> host.
    void add_listener(ByteListener listener);
    // Called with every byte the port takes into its transmit FIFO, at the
    // instant the firmware writes it (null removes it). Each write then
    // happens at its own instant (the transmit loop is not taken in one call).
    void set_write_listener(ByteListener listener) { write_listener_ = std::move(listener); }
    // The peer (one at most; null removes it). It must outlive its setting.
    void set_peer(LinePeer* peer);
    // Hands the peer every byte whose frame ended by `up_to` (a cycle).
    void deliver(uint64_t up_to);
    // The peer's quiet() may say something else now (after its own event).
    void peer_changed();
    // Bytes whose frames have ended (those still held for the peer included).
    const std::vector<LineByte>& transmitted() const;
    std::string transmitted_text() const;
    void clear_transmitted() { transmitted_.clear(); }

    // Host -> firmware: queued behind bytes still on their way. `peer_baud`
    // 0 sends at the port's rate as it is when each byte starts.
    void send(const uint8_t* data, size_t size, uint32_t peer_baud = 0);
    void send(const std::string& text, uint32_t peer_baud = 0);
    size_t send_pending() const { return rx_queue_.size() + (rx_busy_ ? 1 : 0); }
    // Bytes received by the port, with their arrival times.
    const std::vector<LineByte>& received() const { return received_; }
    uint64_t overruns() const { return overruns_; }
    uint64_t framing_errors() const { return framing_errors_; }

    static uint32_t reg_read(void* ctx, uint32_t offset, uint32_t bytes);
    static void reg_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
    // The transmit loop (poll ISR, write TDR) as one call (sim/cpu.h).
    static size_t write_block(void* ctx, const SimBlockWrite& block);

  private:
    struct Pending {
        uint8_t byte;
        uint32_t peer_baud;
    };
    // A byte written to TDR: it leaves the FIFO at `start` and the line at
    // `end` (the frames follow each other on the line).
    struct Frame {
        uint8_t byte;
        uint32_t baud;
        uint64_t start, end;
    };
    void power_on();
    void disable();
    void push_frame(uint8_t byte, uint64_t now);
    size_t fifo_level(uint64_t now, bool* busy) const;
    void drop_frames_after(uint64_t now, bool started_too);
    void flush(uint64_t up_to);
    bool chained() const;
    void classify();
    void schedule_tx_event();
    static void tx_event(void* ctx);
    void start_rx(uint64_t earliest);
    static void rx_done(void* ctx);
    static void idle_check(void* ctx);
    uint32_t isr(uint64_t now) const;
    void update_irq();
    uint32_t brr_for(uint32_t baud) const;
    uint32_t compute_baud_rate() const;
    uint64_t compute_frame_cycles(uint32_t baud) const;
    void refresh_timing();  // after a change of BRR, PRESC, CR1 or CR2
    uint8_t sample(uint8_t byte, uint32_t peer_baud, bool* framing_error) const;

    UartConfig config_;
    uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, presc_ = 0, gtpr_ = 0, rtor_ = 0;
    uint32_t flags_ = 0;         // sticky ISR flags: PE FE NE ORE IDLE ABRE ABRF
    uint32_t baud_ = 0;          // baud_rate() for the registers as they are
    uint64_t frame_cycles_ = 0;  // frame_cycles() at the port's own rate
    uint32_t frame_half_bits_ = 0;
    // Written and not yet handed over: in the FIFO, on the line, or ended
    // and waiting for the peer.
    // A queue in one block (the peer's batches make it a packet long; the
    // status reads index it at every poll).
    class Frames {
      public:
        bool empty() const { return head_ == items_.size(); }
        size_t size() const { return items_.size() - head_; }
        const Frame& operator[](size_t i) const { return items_[head_ + i]; }
        const Frame& front() const { return items_[head_]; }
        const Frame& back() const { return items_.back(); }
        void push_back(const Frame& f) { items_.push_back(f); }
        void pop_back() { items_.pop_back(); }
        void pop_front() {
            // The frame on the line usually stays: drop the taken ones in
            // bulk so the block does not grow with every byte of a run.
            if (++head_ == items_.size()) {
                clear();
            } else if (head_ >= 4096 && 2 * head_ >= items_.size()) {
                items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
        }
        void clear() {
            items_.clear();
            head_ = 0;
        }

      private:
        std::vector<Frame> items_;
        size_t head_ = 0;
    };
    Frames frames_;
    mutable size_t started_ = 0;        // frames_[0, started_) have started (as last looked at)
    mutable uint64_t level_until_ = 0;  // the frame on the line ends then (0: none)
    uint64_t tx_line_free_ = 0;         // end of the last frame on the line
    uint64_t tx_event_ = 0;             // the one transmit event: at a frame's end
    uint64_t tx_event_at_ = 0;
    LinePeer* peer_ = nullptr;
    std::vector<PeerByte> batch_;
    // The peer's quiet bytes: frames_[0, classified_) are looked at; the
    // first one that is not quiet (if found) ends at urgent_at_.
    size_t classified_ = 0;
    size_t quiet_left_ = 0;
    int quiet_stop_ = -1;
    std::bitset<256> quiet_stops_;
    bool urgent_ = false;
    uint64_t urgent_at_ = 0;
    std::deque<uint8_t> rx_fifo_;
    std::deque<Pending> rx_queue_;
    bool rx_busy_ = false;
    Pending rx_current_{};
    uint64_t rx_event_ = 0;
    uint64_t rx_end_ = 0;
    uint64_t idle_event_ = 0;
    uint64_t last_rx_end_ = 0;
    bool autobaud_armed_ = false;
    std::vector<ByteListener> listeners_;
    ByteListener write_listener_;
    std::vector<LineByte> transmitted_;
    std::vector<LineByte> received_;
    uint64_t overruns_ = 0;
    uint64_t framing_errors_ = 0;
};

// The console: what the firmware writes to its port, as bytes and as lines
// (without the line end), each with the virtual time it reached the far end,
// plus a capture of everything for tests.
//
// On the line (the default) the console is the port's peer: a byte counts
// when its frame ends, and the port hands the bytes over in batches, later
// than their instants, so the console costs no event per byte. A watched
// byte value is handed over at the instant its frame ends, together with
// everything before it: watch what a sink must see at its instant (the line
// end for marks taken at a line's time, the last character of a text to stop
// at). `Written` sees each byte at the instant the firmware writes it into
// the port's transmit FIFO instead, before the line carries it.
class Console final : private LinePeer {
  public:
    enum class Tap : uint8_t { Line, Written };
    explicit Console(Uart& uart, Tap tap = Tap::Line);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    void on_byte(ByteListener sink) { byte_sinks_.push_back(std::move(sink)); }
    void on_line(std::function<void(const std::string& line, uint64_t cycle)> sink) {
        line_sinks_.push_back(std::move(sink));
    }
    void watch(uint8_t byte);
    // Takes every byte whose frame has ended by now.
    void catch_up();
    // Everything taken so far.
    const std::string& captured() const { return captured_; }
    void clear() { captured_.clear(); }

  private:
    void take(const std::vector<PeerByte>& bytes) override;
    Quiet quiet() const override;
    void take(uint8_t byte, uint64_t cycle);
    Uart& uart_;
    Tap tap_;
    std::bitset<256> watched_;
    std::string captured_;
    std::string line_;
    std::vector<ByteListener> byte_sinks_;
    std::vector<std::function<void(const std::string&, uint64_t)>> line_sinks_;
};

}  // namespace sim::uart
