// The USB-PD sink's PHY on the virtual board, for tests: the port operations
// the sink calls (firmware context), the PHY side the source peer talks to
// (device context), and the UCPD interrupt line between them. Frames keep
// their wire time; a transmission that would collide with the source's is
// discarded, as the peripheral does.
#pragma once

#include <power/power_service/power_usb_pd.h>
#include <sim/usbpd/pd_source.h>

#include <deque>
#include <vector>

namespace power_test {

class PdTestPort : public sim::usbpd::SinkPhy {
  public:
    PdTestPort();
    ~PdTestPort() override;

    static const PowerUsbPdPort kOps;

    void attach_source(sim::usbpd::PdSource* source) { source_ = source; }

    // Device side.
    void cc_levels(uint8_t cc1, uint8_t cc2) override;
    void frame(const uint8_t* data, size_t size) override;
    void hard_reset() override;
    // A frame as the receiver delivers it (any ordered set, any bytes).
    void inject_rx(uint8_t ord_set, const std::vector<uint8_t>& bytes);
    void inject_rx_error();
    void inject_tx_done(PdTxResult result);

    // Faults on the sink's next transmissions of one message type (data
    // or control): discarded, or sent without its end being reported.
    struct Fault {
        uint8_t type = 0;
        bool data = false;
        uint32_t count = 0;
        bool matches(const uint8_t* bytes);
    };
    Fault discard;
    Fault lose_tx_done;

    // What the sink handed to the line (GoodCRC included), with the time.
    struct Sent {
        uint32_t at_ms;
        std::vector<uint8_t> bytes;
    };
    std::vector<Sent> sent;
    uint32_t hard_resets_sent = 0;
    uint8_t line() const { return line_; }
    bool cc_detect() const { return detect_; }

  private:
    struct Event {
        enum Kind { Cc, Rx, RxError, HardReset, TxDone } kind;
        uint8_t ord_set = 0;
        std::vector<uint8_t> bytes;
        PdTxResult result = PdTxSent;
    };

    static void op_init(void* context, PowerUsbPd* pd);
    static void op_read_cc(void* context, uint8_t* cc1, uint8_t* cc2);
    static void op_set_cc_detect(void* context, bool enabled);
    static void op_set_line(void* context, uint8_t line);
    static bool op_transmit(void* context, const uint8_t* data, size_t size);
    static bool op_transmit_hard_reset(void* context);
    static void isr();
    static void tx_end_event(void* context);
    static void hrst_end_event(void* context);

    void push(Event event);
    void abort_tx();

    sim::usbpd::PdSource* source_ = nullptr;
    PowerUsbPd* pd_ = nullptr;
    std::deque<Event> events_;
    uint8_t cc1_ = 0, cc2_ = 0;
    uint8_t reported_ = 0xFF;  // CC state last handed to the interrupt
    bool detect_ = true;
    uint8_t line_ = 0;
    bool tx_busy_ = false;
    bool tx_lose_done_ = false;
    SimEventId tx_event_ = 0;
};

}  // namespace power_test
