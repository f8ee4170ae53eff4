/*
 * Turns pin level changes into latched pending bits and interrupt levels for a simulated external
 * interrupt controller. The bank calls a listener for each pin, which compares the level with the
 * last one seen and latches a rising or falling bit if the pin's port is routed to that line and
 * the edge is selected. Register writes change selection, routing, mask and pending bits, and both
 * paths end by recomputing the interrupt outputs.
 */
#include <ll/exti.h>
#include <sim/cpu.h>
#include <sim/gpio/exti.h>

namespace sim::gpio {

Exti::Exti(GpioBank& bank) : bank_(bank) {
    for (unsigned port = 0; port < 10; port++) {
        for (unsigned pin = 0; pin < 16; pin++) {
            // The starting level is sampled before listening, so the first callback has a real
            // level to compare with.
            last_level_[port][pin] = bank_.level(static_cast<Port>(port), pin);
            bank_.add_listener(
                static_cast<Port>(port), pin,
                [this, port, pin](uint64_t, bool level, bool) { edge(port, pin, level); }, this);
        }
    }
    sim_mmio_map(ll::EXTI_BASE, 0x400, read, write, this);
    sim_on_run_start([](void* ctx) { static_cast<Exti*>(ctx)->power_on(); }, this);
}

Exti::~Exti() {
    sim_remove_run_hooks(this);
    // The listeners capture this object, so they must go before it does; it is also the key they
    // were added under.
    bank_.remove_listeners(this);
    sim_mmio_unmap(ll::EXTI_BASE);
}

// Levels are sampled again so that a pin that differs from its last recorded level is not taken
// for an edge. Zeroed routing sends each line back to port 0.
void Exti::power_on() {
    rtsr_ = ftsr_ = rpr_ = fpr_ = imr_ = emr_ = 0;
    seccfgr_ = privcfgr_ = lockr_ = 0;
    for (auto& cr : exticr_) cr = 0;
    for (unsigned port = 0; port < 10; port++) {
        for (unsigned pin = 0; pin < 16; pin++) {
            last_level_[port][pin] = bank_.level(static_cast<Port>(port), pin);
        }
    }
}

uint32_t Exti::routed_port(unsigned line) const {
    return (exticr_[ll::exti_cr_index(line)] >> ll::exti_cr_shift(line)) & 0xFFu;
}

// The pin number is also the line number, so pin 5 of any port can only reach bit 0x20.
void Exti::edge(unsigned port, unsigned pin, bool level) {
    const bool was = last_level_[port][pin];
    // Recorded even for ports that are not routed, so that changing the route later does not
    // compare against a stale level.
    last_level_[port][pin] = level;
    if (was == level || routed_port(pin) != port) return;
    const uint32_t bit = 1u << pin;
    // Latched whatever the mask says; an edge that arrives while masked raises the interrupt once
    // IMR enables the line.
    if (level && (rtsr_ & bit)) rpr_ |= bit;
    if (!level && (ftsr_ & bit)) fpr_ |= bit;
    update_irqs();
}

void Exti::update_irqs() {
    // Rising and falling bits share one output per line, which stays high until both are cleared
    // or the line is masked.
    const uint32_t active = (rpr_ | fpr_) & imr_;
    for (unsigned line = 0; line < ll::EXTI_GPIO_LINES; line++) {
        sim_irq_set_level(ll::EXTI_IRQ_FIRST + line, ((active >> line) & 1u) != 0);
    }
}

uint32_t Exti::read(void* ctx, uint32_t offset, uint32_t) {
    auto* self = static_cast<Exti*>(ctx);
    switch (offset & ~3u) {
        case 0x00:
            return self->rtsr_;
        case 0x04:
            return self->ftsr_;
        case 0x08:
            return 0;
        case 0x0C:
            return self->rpr_;
        case 0x10:
            return self->fpr_;
        case 0x14:
            return self->seccfgr_;
        case 0x18:
            return self->privcfgr_;
        case 0x60:
            return self->exticr_[0];
        case 0x64:
            return self->exticr_[1];
        case 0x68:
            return self->exticr_[2];
        case 0x6C:
            return self->exticr_[3];
        case 0x70:
            return self->lockr_;
        case 0x80:
            return self->imr_;
        case 0x84:
            return self->emr_;
        default:
            return 0;
    }
}

void Exti::write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* self = static_cast<Exti*>(ctx);
    constexpr uint32_t kLines = 0xFFFFu;
    switch (offset & ~3u) {
        case 0x00:
            self->rtsr_ = value & kLines;
            break;
        case 0x04:
            self->ftsr_ = value & kLines;
            break;
        case 0x08:
            // Software sets the rising pending bit directly, without needing the line selected in
            // RTSR.
            self->rpr_ |= value & kLines;
            break;
        case 0x0C:
            // Writing 1 clears a pending bit and writing 0 leaves it alone, so one line can be
            // acknowledged without losing others.
            self->rpr_ &= ~value;
            break;
        case 0x10:
            self->fpr_ &= ~value;
            break;
        case 0x14:
            self->seccfgr_ = value;
            break;
        case 0x18:
            self->privcfgr_ = value;
            break;
        case 0x60:
            self->exticr_[0] = value;
            break;
        case 0x64:
            self->exticr_[1] = value;
            break;
        case 0x68:
            self->exticr_[2] = value;
            break;
        case 0x6C:
            self->exticr_[3] = value;
            break;
        case 0x70:
            self->lockr_ = value;
            break;
        case 0x80:
            self->imr_ = value & kLines;
            break;
        case 0x84:
            self->emr_ = value & kLines;
            break;
        default:
            return;
    }
    // Needed after mask and pending writes, which can raise or drop an output with no pin moving.
    self->update_irqs();
}

}  // namespace sim::gpio
