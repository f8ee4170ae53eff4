// I2C1 of the virtual board: the controller in master mode and the bus it
// drives, with the devices attached to it.
//
// Timing: a bit lasts (SCLL + 1 + SCLH + 1) x (PRESC + 1) kernel clocks
// (TIMINGR), with the kernel clock from the clock controller (I2C1SEL: the
// APB1 clock, SYSCLK, HSI16 or MSIK); 0x10F02A89 at 160 MHz is 442 kHz. A
// byte with its acknowledge takes 9 bits; a start and a stop one bit each.
// The model is event-driven: one event per byte, none per bit.
//
// Registers: CR1 (PE resets the controller: a transfer in flight is dropped
// and its device sees a stop), CR2 (START, STOP, NBYTES, RELOAD, AUTOEND,
// RD_WRN, 7-bit SADD), TIMINGR, ISR (TXE, TXIS, RXNE, NACKF, STOPF, TC,
// TCR, BUSY; writing TXE flushes TXDR), ICR, TXDR, RXDR. TXDR and the shift
// register are separate, as on the chip: TXIS asks for the next byte as soon
// as the current one has moved to the shift register. A byte still in TXDR
// when a transfer ends is sent first by the next one. A not-acknowledged
// address or byte sets NACKF and ends the transfer with a stop (STOPF).
// Interrupt lines are not modelled (the hardware layer polls).
//
// Faults a test can inject: a device that stretches the clock (for a while
// or for good), and another master holding the bus (BUSY stays set, a START
// waits).
//
// A reset of the board (sim_on_run_start) returns the registers to their
// reset values; attached devices stay attached.
#pragma once

#include <ll/i2c.h>
#include <sim/cpu.h>

#include <cstdint>
#include <vector>

namespace sim::rcc {
class Rcc;
}
namespace sim::trace {
class BusTrace;
}

namespace sim::i2c {

// SCL held low by a device until release_stretch().
inline constexpr uint64_t kStretchForever = UINT64_MAX;

// A device on the bus, as it sees the controller's transfers. Every call
// comes in device context at the virtual time the bus has reached.
class I2cDevice {
  public:
    virtual ~I2cDevice() = default;
    // Its address after a start (or repeated start); true acknowledges.
    virtual bool on_address(bool read) = 0;
    // A byte written by the master; true acknowledges.
    virtual bool on_write(uint8_t byte) = 0;
    // The next byte the master reads.
    virtual uint8_t on_read() = 0;
    // The master's answer to a byte it read: true (ACK) for more, false
    // (NACK) after the last.
    virtual void on_read_ack(bool ack) { (void)ack; }
    // A stop condition, or the transfer abandoned by a controller reset.
    virtual void on_stop() {}
    // Clock stretching: cycles the device holds SCL low before the next
    // byte (0: none; kStretchForever: until release_stretch()).
    virtual uint64_t stretch_cycles() { return 0; }
};

// One transfer on the wire, from its start to its stop (or to the next
// repeated start): the 8-bit address byte and the data bytes.
struct I2cTransfer {
    uint8_t address;  // 7-bit address << 1 | read
    std::vector<uint8_t> data;
    bool address_acked = false;
    bool data_nacked = false;  // the device refused a written byte
    bool stopped = false;      // ended with a stop
    // CR2 as the firmware programmed each chunk (the first with START).
    std::vector<uint32_t> chunks;
    uint64_t start_cycle = 0;
    uint64_t end_cycle = 0;
};

class I2cController {
  public:
    explicit I2cController(const sim::rcc::Rcc& rcc, uint32_t base = ll::I2C1_BASE);
    ~I2cController();
    I2cController(const I2cController&) = delete;
    I2cController& operator=(const I2cController&) = delete;

    // `address` is the 7-bit address. An address without a device does not
    // acknowledge. The device must outlive its attachment.
    void attach(uint8_t address, I2cDevice* device);
    void detach(uint8_t address);

    // Another master holds the bus: BUSY reads set and a start waits.
    void set_bus_held(bool held);
    // A device that stretched for good lets SCL go: the byte goes on.
    void release_stretch();
    // Level changes of SCL and SDA go to `trace` (null: none).
    void set_trace(sim::trace::BusTrace* trace) { trace_ = trace; }

    // Every transfer since the run began.
    const std::vector<I2cTransfer>& transfers() const { return transfers_; }
    void clear_transfers() { transfers_.clear(); }
    // CPU cycles per bit at the current timing and kernel clock.
    double bit_cycles() const;

    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    enum class State : uint8_t {
        Idle,
        Address,      // start and address byte on the wire
        WaitTxdr,     // SCL stretched by the controller: TXDR empty
        Writing,      // a byte being written
        Reading,      // a byte being read
        WaitRxdr,     // SCL stretched by the controller: RXDR full
        Stretched,    // a device holds SCL low for good
        Reload,       // TCR: waiting for a new NBYTES
        SoftEnd,      // TC: waiting for a start or a stop
        Stopping,     // stop condition on the wire
        PendingStart  // a start waiting for the bus
    };
    enum class Step : uint8_t { None, AddressDone, WriteDone, ReadDone, StopDone };

    void power_on();
    void reset_controller();
    uint32_t isr() const;
    void write_cr2(uint32_t value);
    void begin_start();
    void begin_stop();
    void schedule(uint64_t cycles, Step step);
    static void on_event(void* ctx);
    void address_done();
    void start_write_byte();
    void write_done();
    void start_read_byte();
    void read_done();
    void deliver_read();
    void chunk_done();
    void stop_done();
    uint64_t kernel_hz() const;
    uint64_t cycles_for_bits(double bits) const;
    I2cDevice* device_at(uint8_t address) const;
    // Trace helpers (picoseconds from `at` cycle on).
    uint64_t trace_byte(uint64_t at_ps, uint8_t byte, bool ack);
    void trace_start(uint64_t at_ps);
    void trace_stop(uint64_t at_ps);

    const sim::rcc::Rcc& rcc_;
    uint32_t base_;
    I2cDevice* devices_[128] = {};
    sim::trace::BusTrace* trace_ = nullptr;

    uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, timingr_ = 0, timeoutr_ = 0;
    bool txe_ = true, txis_ = false, rxne_ = false, nackf_ = false, stopf_ = false;
    bool tc_ = false, tcr_ = false;
    uint8_t txdr_ = 0, rxdr_ = 0;
    bool bus_held_ = false;

    State state_ = State::Idle;
    Step step_ = Step::None;
    SimEventId event_ = 0;
    bool read_ = false;
    uint8_t address_ = 0;  // 7-bit
    I2cDevice* device_ = nullptr;
    uint32_t nbytes_ = 0, count_ = 0;
    uint32_t start_cr2_ = 0;
    uint8_t shift_ = 0;       // byte in the shift register
    bool held_byte_ = false;  // a read byte waiting for RXDR
    uint64_t byte_start_ = 0;
    std::vector<I2cTransfer> transfers_;
};

}  // namespace sim::i2c
