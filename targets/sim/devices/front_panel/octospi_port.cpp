/*
 * Accepts register accesses to the OCTOSPI block and turns data bytes into timed clocks for the
 * LED chain. A write to DLR opens a transfer; push() then checks each data byte, feeds it to the
 * chain at the time the wire becomes free and moves that time on. No bytes are stored: the FIFO
 * level, the busy flag and the DMA request follow from how far the wire's end lies ahead of now.
 * Mode and prescaler must be set before the data, because push() reads them for each byte. Two
 * events cover what happens later, the end of a transfer and the return of room.
 */
#include "front_panel/octospi_port.h"

#include <ll/octospi.h>

#include <cstdio>

namespace sim::front_panel {

namespace {
constexpr uint32_t kCr = 0x00, kDcr1 = 0x08, kDcr2 = 0x0C, kSr = 0x20, kFcr = 0x24, kDlr = 0x40,
                   kAr = 0x48, kDr = 0x50, kCcr = 0x100, kTcr = 0x108, kIr = 0x110;
}

OctospiPort::OctospiPort(LedChain& chain, uint32_t base) : chain_(chain), base_(base) {
    sim_mmio_map(base_, ll::OCTOSPI_BLOCK_SIZE, read, write, this);
    sim_on_run_start([](void* ctx) { static_cast<OctospiPort*>(ctx)->power_on(); }, this);
}

OctospiPort::~OctospiPort() {
    // Pending events carry this object as their context, so they are cancelled before it goes.
    if (room_event_ != 0) sim_event_cancel(room_event_);
    if (done_event_ != 0) sim_event_cancel(done_event_);
    sim_remove_run_hooks(this);
    sim_mmio_unmap(base_);
}

void OctospiPort::power_on() {
    cr_ = dcr1_ = dcr2_ = ccr_ = tcr_ = dlr_ = ir_ = ar_ = 0;
    tcf_ = in_transfer_ = request_active_ = false;
    remaining_ = 0;
    wire_end_ns_ = 0;
    bytes_sent_ = 0;
    // Events end with their run, so the old ids are just forgotten. The wired request callback is
    // kept and is not called here.
    room_event_ = done_event_ = 0;
    faults_.clear();
}

void OctospiPort::fault(const std::string& what) {
    char at[48];
    const uint64_t t = sim_now_ns();
    snprintf(at, sizeof at, "at %llu.%03llu us: ", static_cast<unsigned long long>(t / 1000),
             static_cast<unsigned long long>(t % 1000));
    faults_.push_back(at + what);
}

uint64_t OctospiPort::ns_per_byte() const {
    // Four port clocks a byte; the port clock is the kernel clock / (PRESCALER + 1).
    const uint64_t div = (dcr2_ & ll::OCTOSPI_DCR2_PRESCALER_MASK) + 1;
    // That is 25 ns times the divider: a PRESCALER of 3 divides by 4 and gives 100 ns a byte.
    return 4 * div * 1000000000ull / kKernelHz;
}

uint64_t OctospiPort::fifo_level() const {
    const uint64_t now = sim_now_ns();
    if (wire_end_ns_ <= now) return 0;
    const uint64_t per = ns_per_byte();
    // Rounded up, so a byte partly on the wire still counts: 1030 ns left at 100 ns a byte is a
    // level of 11. The level uses the present prescaler, even for bytes fed under another one.
    return (wire_end_ns_ - now + per - 1) / per;
}

uint32_t OctospiPort::read(void* ctx, uint32_t offset, uint32_t) {
    auto* p = static_cast<OctospiPort*>(ctx);
    switch (offset) {
        case kCr:
            return p->cr_;
        case kDcr1:
            return p->dcr1_;
        case kDcr2:
            return p->dcr2_;
        case kSr: {
            uint32_t sr = p->tcf_ ? ll::OCTOSPI_SR_TCF : 0;
            // Busy lasts past the last write to DR, until the wire has drained.
            if (p->in_transfer_ || p->wire_end_ns_ > sim_now_ns()) sr |= ll::OCTOSPI_SR_BUSY;
            if (p->fifo_level() < kFifoBytes) sr |= ll::OCTOSPI_SR_FTF;
            return sr;
        }
        case kDlr:
            return p->dlr_;
        case kAr:
            return p->ar_;
        case kCcr:
            return p->ccr_;
        case kTcr:
            return p->tcr_;
        case kIr:
            return p->ir_;
        default:
            return 0;
    }
}

void OctospiPort::write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes) {
    auto* p = static_cast<OctospiPort*>(ctx);
    switch (offset) {
        case kCr:
            // An abort drops the bytes not yet written. Those already pushed are in the chain and
            // stay there. The bit is masked out, so CR reads back without it, and update_request()
            // then lets the DMA line fall.
            if (value & ll::OCTOSPI_CR_ABORT) {
                p->in_transfer_ = false;
                p->remaining_ = 0;
                value &= ~ll::OCTOSPI_CR_ABORT;
            }
            p->cr_ = value;
            p->update_request();
            break;
        case kDcr1:
            p->dcr1_ = value;
            break;
        case kDcr2:
            p->dcr2_ = value;
            break;
        case kFcr:
            if (value & ll::OCTOSPI_FCR_CTCF) p->tcf_ = false;
            break;
        case kDlr:
            // A new transfer starts with its length.
            p->dlr_ = value;
            // DLR holds the length less one: 143 means 144 bytes. The transfer must be open before
            // update_request(), which raises the line for an open transfer only.
            p->remaining_ = value + 1;
            p->in_transfer_ = true;
            p->tcf_ = false;
            p->update_request();
            break;
        case kAr:
            p->ar_ = value;
            break;
        case kDr:
            // The access width sets the number of bytes, lowest first: a 32-bit write of
            // 0x44332211 sends 0x11, 0x22, 0x33, 0x44.
            for (uint32_t i = 0; i < bytes; i++) p->push(static_cast<uint8_t>(value >> (8 * i)));
            break;
        case kCcr:
            p->ccr_ = value;
            break;
        case kTcr:
            p->tcr_ = value;
            break;
        case kIr:
            p->ir_ = value;
            break;
        default:
            break;
    }
}

void OctospiPort::push(uint8_t byte) {
    const bool two_lines = ((ccr_ & ll::OCTOSPI_CCR_DMODE_MASK) >> ll::OCTOSPI_CCR_DMODE_POS) ==
                           ll::OCTOSPI_DMODE_TWO_LINES;
    // A refused byte takes no wire time and does not count towards the transfer.
    if ((cr_ & ll::OCTOSPI_CR_EN) == 0 || (cr_ & ll::OCTOSPI_CR_FMODE_MASK) != 0 || !two_lines ||
        (ccr_ & ll::OCTOSPI_CCR_PHASES_MASK) != 0 || (tcr_ & ll::OCTOSPI_TCR_DCYC_MASK) != 0) {
        fault("byte written with the port not in two-line indirect write mode");
        return;
    }
    if (!in_transfer_ || remaining_ == 0) {
        fault("byte written beyond the transfer's length");
        return;
    }
    const uint64_t now = sim_now_ns();
    const uint64_t per = ns_per_byte();
    // The wire ran dry before this byte, so the chain is told when its clock stopped, which ends a
    // pulse still high. If the byte arrives exactly at the wire's end there is no gap and a pulse
    // runs on across the two bytes.
    if (wire_end_ns_ < now) {
        chain_.idle(wire_end_ns_);
        wire_end_ns_ = now;
    }
    // The chain takes the byte now, although its clocks may lie in the future; the time passed
    // along is when they happen.
    chain_.feed(&byte, 1, wire_end_ns_, per);
    wire_end_ns_ += per;
    bytes_sent_++;
    if (--remaining_ == 0) {
        // The port stops clocking after the transfer's last byte: LE falls.
        chain_.idle(wire_end_ns_);
        in_transfer_ = false;
        // An earlier transfer may still be draining; its pending event is replaced, so TCF waits
        // for the later end.
        if (done_event_ != 0) sim_event_cancel(done_event_);
        done_event_ = sim_event_schedule(sim_ns_to_cycles(wire_end_ns_), on_done, this);
    }
    update_request();
}

void OctospiPort::on_done(void* ctx) {
    auto* p = static_cast<OctospiPort*>(ctx);
    p->done_event_ = 0;
    p->tcf_ = true;
}

void OctospiPort::update_request() {
    bool want =
        (cr_ & ll::OCTOSPI_CR_EN) && (cr_ & ll::OCTOSPI_CR_DMAEN) && in_transfer_ && remaining_ > 0;
    // This comes to a level above 64: at 64 bytes the line stays up, at 65 it drops.
    if (want && fifo_level() + kFifoBytes > 2 * kFifoBytes) {
        // No room for a burst: ask again once the wire has drained one.
        want = false;
        // One event is enough: if more bytes have moved the wire's end by then, on_room() comes
        // back here and schedules the next. Its time is when exactly 64 bytes are left.
        if (room_event_ == 0) {
            const uint64_t at_ns = wire_end_ns_ - kFifoBytes * ns_per_byte();
            room_event_ = sim_event_schedule(sim_ns_to_cycles(at_ns), on_room, this);
        }
    }
    if (want != request_active_) {
        // Stored before the call, so that a callback which writes DR at once meets the new level
        // in the nested update. The callback hears changes only.
        request_active_ = want;
        if (request_) request_(want);
    }
}

void OctospiPort::on_room(void* ctx) {
    auto* p = static_cast<OctospiPort*>(ctx);
    p->room_event_ = 0;
    p->update_request();
}

}  // namespace sim::front_panel
