// UCPD1 of the virtual board in sink mode, on the CC pins of the Type-C
// cable to a USB-PD source peer (sim::usbpd::PdSource).
//
// Type-C: with UCPDEN, ANAMODE (sink) and a line in CCENABLE, SR's
// TYPEC_VSTATE of that line shows the source's Rp level (0 open, 1 default
// USB, 2 1.5 A, 3 3 A). While a line's detector is on (CCxTCDIS clear) every
// change of its level from the one last flagged sets TYPECEVTx; a detector
// turned back on flags a change that happened while it was off.
//
// Receive: a source frame on the selected line (PHYCCSEL) with the receiver
// on (PHYRXEN) and SOP in RXORDSETEN sets RXORDDET (RX_ORDSET 0) when it
// has ended and feeds its bytes through RXDR, one request of the receive
// DMA line a byte; RXMSGEND follows 1 us later, with RXERR and RXOVR when
// bytes were not taken by then (they are dropped). RX_PAYSZ is the frame's
// byte count. Hard Reset signalling with HARD_RESET in RXORDSETEN sets
// RXHRSTDET and aborts a transmission under way (TXMSGABT).
//
// Transmit: TXSEND takes TX_PAYSZ bytes through TXDR from the transmit DMA
// line, then, once 25 us have passed since the last activity on the line
// (the inter-frame gap), puts the frame on the line with its wire time; TXMSGSENT at
// its end, TXMSGDISC at once when the source holds the line (or a
// transmission is already under way). TXHRST sends Hard Reset signalling
// (HRSTSENT at its end), aborting a frame under way. Frames go out on the
// selected line; with no source on it they still take their time.
//
// The NVIC line (UCPD1) is asserted while a flag of SR is set whose bit is
// set in IMR. Every frame both ways can go to a bus trace as BMC on the CC
// line. A reset of the board returns the registers to their reset values.
#pragma once

#include <ll/ucpd.h>
#include <sim/cpu.h>
#include <sim/usbpd/pd_source.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace sim::trace {
class BusTrace;
}

namespace sim::ucpd {

struct UcpdCounters {
    uint64_t frames_received = 0;  // handed to the firmware
    uint64_t frames_sent = 0;
    uint64_t discarded = 0;  // transmissions discarded
    uint64_t overruns = 0;   // received bytes the DMA did not take in time
    uint64_t hard_resets_received = 0;
    uint64_t hard_resets_sent = 0;
};

class Ucpd : public sim::usbpd::SinkPhy {
  public:
    explicit Ucpd(uint32_t base = ll::UCPD1_BASE);
    ~Ucpd() override;
    Ucpd(const Ucpd&) = delete;
    Ucpd& operator=(const Ucpd&) = delete;

    // The GPDMA request lines (UCPD1_RX_DMA_REQUEST, UCPD1_TX_DMA_REQUEST).
    void set_dma_request(std::function<void(unsigned request, bool active)> request) {
        dma_request_ = std::move(request);
    }
    // The source at the cable's far end (null: nothing plugged).
    void attach_source(sim::usbpd::PdSource* source) { source_ = source; }
    // BMC of every frame on the CC line goes to `trace` (null: none).
    void set_trace(sim::trace::BusTrace* trace) { trace_ = trace; }

    const UcpdCounters& counters() const { return counters_; }

    // The source's side (device context).
    void cc_levels(uint8_t cc1, uint8_t cc2) override;
    void frame(const uint8_t* data, size_t size) override;
    void hard_reset() override;

    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    void power_on();
    void write_cr(uint32_t value);
    uint8_t vstate(unsigned line) const;  // 0 CC1, 1 CC2
    void detect();
    uint8_t selected_line() const;  // 1 or 2
    bool receiving(uint32_t ordset_bit) const;
    void start_tx();
    void begin_frame();
    void put_frame();
    void start_hard_reset();
    void abort_tx();
    void set_flags(uint32_t flags);
    void update_irq();
    void update_requests();
    static void rx_end_event(void* ctx);
    static void tx_end_event(void* ctx);
    static void gap_end_event(void* ctx);
    static void hrst_end_event(void* ctx);

    uint32_t base_;
    uint32_t cfg1_ = 0, cfg2_ = 0, cfg3_ = 0, cr_ = 0, imr_ = 0, flags_ = 0;
    uint32_t tx_ordset_ = 0, tx_paysz_ = 0, rx_ordset_ = 0, rx_paysz_ = 0;
    uint8_t cc_[2] = {0, 0};       // the source's levels on CC1, CC2
    uint8_t flagged_[2] = {0, 0};  // the level last flagged per line
    std::deque<uint8_t> rx_fifo_;
    bool rx_active_ = false;
    std::vector<uint8_t> tx_bytes_;
    bool tx_loading_ = false;  // TXSEND given, bytes coming through TXDR
    bool tx_waiting_ = false;  // bytes taken, the inter-frame gap not over
    bool tx_active_ = false;   // a frame on the line
    uint64_t line_end_ = 0;    // end of the last activity on the line
    bool hrst_active_ = false;
    SimEventId tx_event_ = 0;
    SimEventId hrst_event_ = 0;
    bool rx_request_ = false, tx_request_ = false;
    std::function<void(unsigned, bool)> dma_request_;
    sim::usbpd::PdSource* source_ = nullptr;
    sim::trace::BusTrace* trace_ = nullptr;
    UcpdCounters counters_;
};

}  // namespace sim::ucpd
