// OCTOSPI1 of the virtual board as the front panel's synchronous port: in
// indirect write mode with two data lines it clocks each byte written to DR
// out as four cycles of (LE, SDI) into the LED chain, at kernel clock /
// (DCR2 PRESCALER + 1), one byte per four port clocks.
//
// Bytes are put on the wire as they arrive, each at the end of the one
// before (no event per byte); the FIFO holds what is not yet on the wire.
// The DMA request line is active while a transfer (DLR + 1 bytes) has bytes
// left and the FIFO has room for a burst; a full FIFO drops the line and one
// event raises it again when a burst's room has drained. TCF sets when the
// transfer's last byte has left the wire. A byte written while the port is
// not enabled, not in two-line indirect write mode, or with an instruction,
// address or dummy phase configured is a fault of the stream and reported
// with its virtual time.
#pragma once

#include <front_panel/led_chain.h>
#include <sim/cpu.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::front_panel {

// GPDMA1 request lines of the panel's port and of SPI2's transmitter.
inline constexpr unsigned kRequestOctospi1 = 40;
inline constexpr unsigned kRequestSpi2Tx = 9;

class OctospiPort {
  public:
    static constexpr uint32_t kFifoBytes = 64;
    static constexpr uint64_t kKernelHz = 160000000;

    OctospiPort(LedChain& chain, uint32_t base);
    ~OctospiPort();
    OctospiPort(const OctospiPort&) = delete;
    OctospiPort& operator=(const OctospiPort&) = delete;

    // The DMA request line (wired by the board to the GPDMA).
    void set_dma_request(std::function<void(bool)> request) { request_ = std::move(request); }

    uint64_t bytes_sent() const { return bytes_sent_; }
    // Virtual time (ns) at which the wire goes idle.
    uint64_t wire_end_ns() const { return wire_end_ns_; }
    const std::vector<std::string>& faults() const { return faults_; }

  private:
    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
    static void on_room(void* ctx);
    static void on_done(void* ctx);
    void power_on();
    void push(uint8_t byte);
    void update_request();
    uint64_t ns_per_byte() const;
    uint64_t fifo_level() const;
    void fault(const std::string& what);

    LedChain& chain_;
    uint32_t base_;
    uint32_t cr_ = 0, dcr1_ = 0, dcr2_ = 0, ccr_ = 0, tcr_ = 0, dlr_ = 0, ir_ = 0, ar_ = 0;
    bool tcf_ = false;
    uint32_t remaining_ = 0;  // bytes of the transfer not yet written
    bool in_transfer_ = false;
    uint64_t wire_end_ns_ = 0;
    uint64_t bytes_sent_ = 0;
    bool request_active_ = false;
    SimEventId room_event_ = 0, done_event_ = 0;
    std::function<void(bool)> request_;
    std::vector<std::string> faults_;
};

}  // namespace sim::front_panel
