/*
 * Moves bytes for the DMA channels of a simulated board, driven by register writes, request levels
 * and trigger edges. Those inputs change channel state and then ask for service, which runs bursts
 * on each channel that is ready until none can go on. A burst reads into a local buffer, writes it
 * out and advances the channel registers; when the byte count reaches 0 it hands over to the block
 * end, which either stops the channel or loads the next list item into the same registers. Status
 * flags accumulate per channel, and the interrupt level is recomputed from them after they change.
 */
#include <sim/gpdma/gpdma.h>

#include <cstring>

namespace sim::gpdma {

namespace {

constexpr uint32_t kChannelsAt = 0x50, kChannelStride = 0x80;
// Channel register offsets.
constexpr uint32_t kLbar = 0x00, kFcr = 0x0C, kSr = 0x10, kCr = 0x14, kTr1 = 0x40, kTr2 = 0x44,
                   kBr1 = 0x48, kSar = 0x4C, kDar = 0x50, kTr3 = 0x54, kBr2 = 0x58, kLlr = 0x7C;
// CR
constexpr uint32_t kEn = 1u << 0, kReset = 1u << 1, kSusp = 1u << 2;
// SR flags (and their enables in CR, at the same positions)
constexpr uint32_t kIdlef = 1u << 0, kTcf = 1u << 8, kHtf = 1u << 9, kDtef = 1u << 10,
                   kUlef = 1u << 11, kUsef = 1u << 12, kSuspf = 1u << 13, kTof = 1u << 14;
// Bits 8 to 14. IDLEF at bit 0 is left out because it is computed on read, not stored, and FCR
// cannot clear it.
constexpr uint32_t kFlags = 0x7F00u;
// TR1
constexpr uint32_t kSinc = 1u << 3, kDinc = 1u << 19;
// TR2
constexpr uint32_t kSwreq = 1u << 9;
// LLR update bits
constexpr uint32_t kUt1 = 1u << 31, kUt2 = 1u << 30, kUb1 = 1u << 29, kUsa = 1u << 28,
                   kUda = 1u << 27, kUt3 = 1u << 26, kUb2 = 1u << 25, kUll = 1u << 16;
constexpr uint32_t kLaMask = 0xFFFCu;
// Bus addresses the board gives host memory (sim_bus_address).
constexpr uint32_t kBusFirst = 0xC0000000u, kBusEnd = 0xE0000000u;
constexpr uint32_t kPeripheralsFirst = 0x40000000u, kPeripheralsEnd = 0x60000000u;

// The width fields are log2 of the bytes per beat, so a field of 2 gives 4 bytes.
uint32_t sdw(uint32_t tr1) { return 1u << (tr1 & 3u); }
uint32_t ddw(uint32_t tr1) { return 1u << ((tr1 >> 16) & 3u); }
// The burst length is stored minus one: a field of 3 means 4 beats.
uint32_t dbl(uint32_t tr1) { return ((tr1 >> 20) & 0x3Fu) + 1; }
uint32_t bndt(uint32_t br1) { return br1 & 0xFFFFu; }
uint32_t reqsel(uint32_t tr2) { return tr2 & 0x7Fu; }
uint32_t trigm(uint32_t tr2) { return (tr2 >> 14) & 3u; }
uint32_t trigsel(uint32_t tr2) { return (tr2 >> 16) & 0x3Fu; }
uint32_t trigpol(uint32_t tr2) { return (tr2 >> 24) & 3u; }
uint32_t tcem(uint32_t tr2) { return tr2 >> 30; }

}  // namespace

Gpdma::Gpdma(uint32_t base) : base_(base) {
    sim_mmio_map(base_, 0x1000, read, write, this);
    // The hook carries this object's pointer, as the register mapping does, so the destructor has
    // to remove both.
    sim_on_run_start([](void* ctx) { static_cast<Gpdma*>(ctx)->power_on(); }, this);
}

Gpdma::~Gpdma() {
    // A pending event would call back into the destroyed object.
    if (event_ != 0) sim_event_cancel(event_);
    sim_remove_run_hooks(this);
    sim_mmio_unmap(base_);
}

// Assigning a fresh Channel also zeroes its counters, so they count from the start of the run.
// Request lines drop too, so a peripheral has to raise its line again after this.
void Gpdma::power_on() {
    event_ = 0;
    seccfgr_ = privcfgr_ = rcfglockr_ = 0;
    for (Channel& ch : channels_) ch = Channel{};
    for (bool& r : requests_) r = false;
    in_service_ = again_ = false;
}

// Only a rising or repeated active level needs service. A dropped line takes effect by itself,
// because ready() reads the level again before each burst.
void Gpdma::set_request(unsigned request, bool active) {
    if (request >= kRequests) return;
    requests_[request] = active;
    if (active) service_soon();
}

// One edge can arm several channels, since each enabled channel that selects this input is
// checked. Edges that reach a disabled channel are lost, not remembered.
void Gpdma::trigger(unsigned input, bool rising) {
    bool any = false;
    for (unsigned n = 0; n < ll::GPDMA1_CHANNELS; ++n) {
        Channel& ch = channels_[n];
        const uint32_t pol = trigpol(ch.tr2);
        if (!ch.enabled || pol == 0 || pol == 3 || trigsel(ch.tr2) != input) continue;
        // Polarity 1 takes rising edges and 2 falling ones; 0 and 3 were skipped above as
        // untriggered.
        if ((pol == 1) != rising) continue;
        if (ch.triggered) {
            ch.flags |= kTof;  // the last trigger is still pending
            update_irq(n);
            continue;
        }
        ch.triggered = true;
        ch.counters.triggers++;
        any = true;
    }
    if (any) service_soon();
}

// In device context the moves happen before this returns. Elsewhere one zero-delay event is
// queued, and further calls before it runs share it, as event_ stays nonzero until then.
void Gpdma::service_soon() {
    if (sim_in_device_context()) {
        service();
    } else if (event_ == 0) {
        // From firmware or test context: the moves happen as a device event.
        event_ = sim_event_schedule_in(0, on_event, this);
    }
}

void Gpdma::on_event(void* ctx) {
    auto* self = static_cast<Gpdma*>(ctx);
    // Cleared before servicing, so that a later call can queue a new event.
    self->event_ = 0;
    self->service();
}

// Tested before each burst, so a suspend, a lost request or a used-up trigger stops a channel
// between bursts, never inside one.
bool Gpdma::ready(const Channel& ch) const {
    if (!ch.enabled || (ch.cr & kSusp) != 0 || bndt(ch.br1) == 0) return false;
    if ((ch.tr2 & kSwreq) == 0 && !requests_[reqsel(ch.tr2)]) return false;
    const uint32_t pol = trigpol(ch.tr2);
    return pol == 0 || pol == 3 || ch.triggered;
}

// Moving data can write a peripheral register whose model changes a request line and calls back in
// here. The nested call only sets again_, and the outer loop then makes another pass, so bursts
// never nest and no change is missed. Lower-numbered channels go first, and each runs until it is
// no longer ready.
void Gpdma::service() {
    if (in_service_) {
        again_ = true;  // a request or trigger changed while moving
        return;
    }
    in_service_ = true;
    do {
        again_ = false;
        for (unsigned n = 0; n < ll::GPDMA1_CHANNELS; ++n) {
            while (ready(channels_[n]) && burst(n)) {
            }
        }
    } while (again_);
    in_service_ = false;
}

// Returns false when the address lies in neither window or the bus has no memory there; burst()
// turns that into DTEF.
bool Gpdma::move(uint32_t address, uint8_t* data, uint32_t bytes, bool to_device) {
    if (address >= kBusFirst && address < kBusEnd) {
        void* p = sim_bus_pointer(address, bytes);
        if (p == nullptr) return false;
        if (to_device) {
            std::memcpy(p, data, bytes);
        } else {
            std::memcpy(data, p, bytes);
        }
        return true;
    }
    if (address < kPeripheralsFirst || address >= kPeripheralsEnd) return false;
    if (to_device) {
        uint32_t value = 0;
        // Register values are assembled with the lowest address in the low byte: bytes 0x34, 0x12
        // become 0x1234.
        for (uint32_t i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
        sim_mmio_write(address, value, bytes);
    } else {
        const uint32_t value = sim_mmio_read(address, bytes);
        for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return true;
}

// The size comes from the destination side: DBL field 3 with 4-byte beats gives 16 bytes, which a
// 1-byte source supplies in 16 reads and the destination takes in 4 writes. A false return means
// the channel was stopped by an error; true can also mean that it ended normally.
bool Gpdma::burst(unsigned n) {
    Channel& ch = channels_[n];
    const uint32_t src_width = sdw(ch.tr1), dst_width = ddw(ch.tr1);
    uint32_t size = dbl(ch.tr1) * dst_width;
    // The last burst shrinks to what is left of the block.
    if (size > bndt(ch.br1)) size = bndt(ch.br1);
    uint8_t buffer[64 * 4];
    for (uint32_t i = 0; i < size; i += src_width) {
        const uint32_t at = ch.sar + ((ch.tr1 & kSinc) ? i : 0);
        if (!move(at, buffer + i, src_width, false)) {
            // SAR, DAR and BNDT are not yet advanced here, so after an error they still describe
            // the start of the failed burst.
            finish(n, kDtef);
            return false;
        }
    }
    for (uint32_t i = 0; i < size; i += dst_width) {
        const uint32_t at = ch.dar + ((ch.tr1 & kDinc) ? i : 0);
        if (!move(at, buffer + i, dst_width, true)) {
            finish(n, kDtef);
            return false;
        }
    }
    // The advanced addresses stay in the registers, so a list item that does not update SAR or DAR
    // carries on where this block stopped.
    if (ch.tr1 & kSinc) ch.sar += size;
    if (ch.tr1 & kDinc) ch.dar += size;
    ch.br1 = (ch.br1 & ~0xFFFFu) | (bndt(ch.br1) - size);
    ch.counters.bytes += size;
    // Raised once per block, at the first burst that leaves half or less. With 100 bytes in bursts
    // of 16, what remains goes 84, 68, 52, 36, so it happens at 36.
    if (!ch.half_done && bndt(ch.br1) <= ch.block_size / 2) {
        ch.half_done = true;
        if (tcem(ch.tr2) != 3) {
            ch.flags |= kHtf;
            ch.counters.ht++;
        }
    }
    // In burst mode each trigger pays for one burst; the other modes keep it until block_done().
    if (trigm(ch.tr2) == 3) ch.triggered = false;
    if (bndt(ch.br1) == 0) block_done(n);
    update_irq(n);
    return true;
}

void Gpdma::block_done(unsigned n) {
    Channel& ch = channels_[n];
    ch.counters.blocks++;
    // TRIGM and TCEM are read here before load_node() can replace TR2, so the finished block is
    // judged by its own settings.
    if (trigm(ch.tr2) != 3) ch.triggered = false;
    const bool last = ch.llr == 0;
    if (last || tcem(ch.tr2) != 3) {
        ch.flags |= kTcf;
        ch.counters.tc++;
    }
    if (last) {
        finish(n, 0);
        return;
    }
    if (!load_node(n)) {
        finish(n, kUlef);
        return;
    }
    // BNDT is 0 at this point unless the item supplied a new BR1, so an item without UB1 also ends
    // here.
    if (bndt(ch.br1) == 0) {
        finish(n, kUsef);
        return;
    }
    ch.block_size = bndt(ch.br1);
    ch.half_done = false;
}

// Items are packed: only registers whose update bit is set take a word, in table order. With UB1,
// USA and ULL set, node[0] is BR1, node[1] SAR and node[2] LLR. LBAR 0xC0010000 with LLR address
// bits 0x0120 reads from 0xC0010120. On failure no register is changed.
bool Gpdma::load_node(unsigned n) {
    Channel& ch = channels_[n];
    const uint32_t address = (ch.lbar & 0xFFFF0000u) | (ch.llr & kLaMask);
    struct Field {
        uint32_t bit;
        uint32_t* reg;
    };
    // Below channel 12 the TR3 and BR2 entries get bit 0, which drops them from both the count and
    // the copy.
    const bool two_d = n >= 12;
    Field fields[] = {{kUt1, &ch.tr1},
                      {kUt2, &ch.tr2},
                      {kUb1, &ch.br1},
                      {kUsa, &ch.sar},
                      {kUda, &ch.dar},
                      {two_d ? kUt3 : 0u, &ch.tr3},
                      {two_d ? kUb2 : 0u, &ch.br2},
                      {kUll, &ch.llr}};
    uint32_t words = 0;
    for (const Field& f : fields) words += (f.bit != 0 && (ch.llr & f.bit)) ? 1 : 0;
    auto* node = static_cast<const uint32_t*>(sim_bus_pointer(address, words * 4));
    if (node == nullptr) return false;
    // The update bits are kept in a local because ch.llr is cleared, and perhaps reloaded, while
    // they are still needed.
    const uint32_t llr = ch.llr;
    // Without ULL the list ends after this item.
    ch.llr = 0;
    uint32_t at = 0;
    for (const Field& f : fields) {
        if (f.bit != 0 && (llr & f.bit)) *f.reg = node[at++];
    }
    return true;
}

// An empty BR1 with a nonzero LLR is a valid start: the first item is loaded before anything
// moves. CR must already hold the new value, since finish() clears EN in it on failure.
void Gpdma::enable(unsigned n) {
    Channel& ch = channels_[n];
    ch.enabled = true;
    ch.triggered = false;
    if (bndt(ch.br1) == 0) {
        if (ch.llr == 0) {
            finish(n, kUsef);
            return;
        }
        if (!load_node(n)) {
            finish(n, kUlef);
            return;
        }
        if (bndt(ch.br1) == 0) {
            finish(n, kUsef);
            return;
        }
    }
    ch.block_size = bndt(ch.br1);
    ch.half_done = false;
    service_soon();
}

void Gpdma::finish(unsigned n, uint32_t error_flag) {
    Channel& ch = channels_[n];
    ch.enabled = false;
    ch.triggered = false;
    // EN has to read 0 again, or the next write of EN would not count as a 0 to 1 change and would
    // not start the channel.
    ch.cr &= ~kEn;
    ch.flags |= error_flag;
    update_irq(n);
}

void Gpdma::update_irq(unsigned n) {
    const Channel& ch = channels_[n];
    // Enables sit at the same bit positions as their flags, so one AND pairs them. The output is a
    // level, which falls when the flag is cleared or its enable removed.
    sim_irq_set_level(channel_irq(n), (ch.flags & ch.cr & kFlags) != 0);
}

uint32_t Gpdma::channel_read(unsigned n, uint32_t offset) const {
    const Channel& ch = channels_[n];
    switch (offset) {
        case kLbar:
            return ch.lbar;
        case kSr:
            // A suspended channel reads as idle although it is still enabled.
            return ch.flags | ((ch.enabled && (ch.cr & kSusp) == 0) ? 0 : kIdlef);
        case kCr:
            return ch.cr;
        case kTr1:
            return ch.tr1;
        case kTr2:
            return ch.tr2;
        case kBr1:
            return ch.br1;
        case kSar:
            return ch.sar;
        case kDar:
            return ch.dar;
        case kTr3:
            return ch.tr3;
        case kBr2:
            return ch.br2;
        case kLlr:
            return ch.llr;
        default:
            return 0;
    }
}

void Gpdma::channel_write(unsigned n, uint32_t offset, uint32_t value) {
    Channel& ch = channels_[n];
    switch (offset) {
        case kLbar:
            ch.lbar = value & 0xFFFF0000u;
            break;
        case kFcr:
            ch.flags &= ~(value & kFlags);
            break;
        case kCr: {
            // Reset wins over the other bits of the same write. Flags and address registers
            // survive, but with CR at 0 the interrupt drops in update_irq() below.
            if (value & kReset) {
                ch.cr = 0;
                ch.enabled = false;
                ch.triggered = false;
                break;
            }
            const bool was_on = (ch.cr & kEn) != 0;
            const bool was_suspended = (ch.cr & kSusp) != 0;
            ch.cr = value;
            if ((value & kSusp) && !was_suspended) ch.flags |= kSuspf;
            // Only a change of EN starts or stops the channel; writing 1 again while it runs does
            // not restart the block.
            if (!was_on && (value & kEn)) {
                enable(n);
            } else if (was_on && (value & kEn) == 0) {
                ch.enabled = false;
            } else if (was_suspended && (value & kSusp) == 0) {
                // A request that stayed active during the suspend brings no new call, so resuming
                // has to look for work itself.
                service_soon();
            }
            break;
        }
        case kTr1:
            ch.tr1 = value;
            break;
        case kTr2:
            ch.tr2 = value;
            break;
        case kBr1:
            ch.br1 = value;
            break;
        case kSar:
            ch.sar = value;
            break;
        case kDar:
            ch.dar = value;
            break;
        case kTr3:
            ch.tr3 = value;
            break;
        case kBr2:
            ch.br2 = value;
            break;
        case kLlr:
            ch.llr = value;
            break;
        default:
            return;
    }
    update_irq(n);
}

uint32_t Gpdma::read(void* ctx, uint32_t offset, uint32_t) {
    auto* self = static_cast<Gpdma*>(ctx);
    offset &= ~3u;
    if (offset >= kChannelsAt) {
        // Offset 0xE4 gives rel 0x94, which is channel 1, register 0x14 (CR).
        const uint32_t rel = offset - kChannelsAt;
        const unsigned n = rel / kChannelStride;
        if (n >= ll::GPDMA1_CHANNELS) return 0;
        return self->channel_read(n, rel % kChannelStride);
    }
    switch (offset) {
        case 0x00:
            return self->seccfgr_;
        case 0x04:
            return self->privcfgr_;
        case 0x08:
            return self->rcfglockr_;
        case 0x0C: {
            // Built on demand with the same test as update_irq(), so bit n matches the interrupt
            // level of channel n.
            uint32_t misr = 0;
            for (unsigned n = 0; n < ll::GPDMA1_CHANNELS; ++n) {
                const Channel& ch = self->channels_[n];
                if (ch.flags & ch.cr & kFlags) misr |= 1u << n;
            }
            return misr;
        }
        default:
            return 0;
    }
}

void Gpdma::write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* self = static_cast<Gpdma*>(ctx);
    offset &= ~3u;
    if (offset >= kChannelsAt) {
        const uint32_t rel = offset - kChannelsAt;
        const unsigned n = rel / kChannelStride;
        if (n < ll::GPDMA1_CHANNELS) self->channel_write(n, rel % kChannelStride, value);
        return;
    }
    // These three registers are only stored for reading back; nothing in this class acts on them.
    switch (offset) {
        case 0x00:
            self->seccfgr_ = value;
            break;
        case 0x04:
            self->privcfgr_ = value;
            break;
        case 0x08:
            self->rcfglockr_ = value;
            break;
        default:
            break;
    }
}

}  // namespace sim::gpdma
