// GPDMA1 of the virtual board: 16 channels with linear addressing (the
// 2D addressing of channels 12..15 is not modelled).
//
// A channel, once enabled (CR EN), moves its block of BR1 BNDT bytes from
// SAR to DAR in bursts: TR1 gives the source and destination beat widths
// (SDW, DDW), burst lengths (SBL, DBL) and whether each address increments
// (SINC, DINC). Memory is reached through sim_bus_pointer (bus addresses
// the firmware got from ll::bus_address); anything else is a peripheral
// register, read and written through its model.
//
// Pace: with TR2 SWREQ a channel runs as fast as it can (memory to memory;
// the moves take no virtual time). Otherwise it moves a burst whenever the
// peripheral request line REQSEL is active; the peripheral drops its line
// when it has no room, which is the flow control. With a trigger (TR2
// TRIGPOL rising or falling on input TRIGSEL), each trigger edge releases
// one block (TRIGM 0, 1), one linked-list item (2) or one burst (3); an edge
// while the last is still pending sets TOF.
//
// At the end of a block the channel loads the next linked-list item from
// (LBAR high half | LLR LA), the registers its update bits name (TR1, TR2,
// BR1, SAR, DAR, LLR), and goes on; a node that links to itself makes a
// circular list. With LLR 0 the channel ends: EN clears and IDLEF sets.
// Flags (SR): TCF at the end of each block (TR2 TCEM 0..2) or only at the
// channel's end (TCEM 3), HTF at half of a block, DTEF on an unreachable
// address, ULEF on an unreachable list item, USEF on an empty block, TOF,
// SUSPF; FCR clears them. The channel's NVIC line (GPDMA1_Channel n) is
// asserted while a flag is set whose enable is set in CR.
//
// CR RESET returns the channel's control register to 0 at once. A reset of
// the board returns every register to 0.
#pragma once

#include <ll/gpdma.h>
#include <sim/cpu.h>

#include <cstdint>

namespace sim::gpdma {

// Request lines and trigger inputs this board wires (model choices).
inline constexpr unsigned kRequestSpi1Tx = 7;
inline constexpr unsigned kTriggerTim5Update = 46;
inline constexpr unsigned kRequests = 128;
inline constexpr unsigned kTriggers = 64;

// NVIC line of channel n.
constexpr uint32_t channel_irq(unsigned channel) {
    return channel < 8 ? 29 + channel : 80 + (channel - 8);
}

struct ChannelCounters {
    uint64_t bytes = 0;   // moved since the run began
    uint64_t blocks = 0;  // blocks completed
    uint64_t tc = 0;      // times TCF was raised
    uint64_t ht = 0;      // times HTF was raised
    uint64_t triggers = 0;
};

class Gpdma {
  public:
    explicit Gpdma(uint32_t base = ll::GPDMA1_BASE);
    ~Gpdma();
    Gpdma(const Gpdma&) = delete;
    Gpdma& operator=(const Gpdma&) = delete;

    // A peripheral's request line (a level). Callable from any context.
    void set_request(unsigned request, bool active);
    // An edge on a trigger input. Callable from any context.
    void trigger(unsigned input, bool rising = true);

    const ChannelCounters& counters(unsigned channel) const { return channels_[channel].counters; }
    // The register at `offset` in the block, as the firmware reads it.
    uint32_t reg(uint32_t offset) const { return read(const_cast<Gpdma*>(this), offset, 4); }

    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);

  private:
    struct Channel {
        uint32_t lbar = 0, cr = 0, tr1 = 0, tr2 = 0, br1 = 0, sar = 0, dar = 0, tr3 = 0, br2 = 0,
                 llr = 0;
        uint32_t flags = 0;  // SR event flags (bits 8..14)
        bool enabled = false;
        bool triggered = false;
        uint32_t block_size = 0;  // BNDT at the start of the block
        bool half_done = false;
        ChannelCounters counters;
    };
    void power_on();
    void channel_write(unsigned n, uint32_t offset, uint32_t value);
    uint32_t channel_read(unsigned n, uint32_t offset) const;
    void enable(unsigned n);
    void finish(unsigned n, uint32_t error_flag);
    bool ready(const Channel& ch) const;
    bool burst(unsigned n);
    bool load_node(unsigned n);
    void block_done(unsigned n);
    void service();
    void service_soon();
    static void on_event(void* ctx);
    void update_irq(unsigned n);
    bool move(uint32_t address, uint8_t* data, uint32_t bytes, bool write);

    uint32_t base_;
    uint32_t seccfgr_ = 0, privcfgr_ = 0, rcfglockr_ = 0;
    Channel channels_[ll::GPDMA1_CHANNELS];
    bool requests_[kRequests] = {};
    bool in_service_ = false;
    bool again_ = false;
    SimEventId event_ = 0;
};

}  // namespace sim::gpdma
