/*
 * Keeps the register and pin state of the simulated ports and turns register writes, outside
 * inputs and board pulls into pin levels. Register writes arrive through the memory-mapped
 * write(), which stores the value and then calls update(); the calls for outside drivers go the
 * same way. update() asks compute() for the level of each pin, caches it in the Pin and tells the
 * listeners about differences. Level queries and IDR reads use that cache, so code that changes
 * anything compute() looks at must refresh it afterwards.
 */
#include <ll/gpio.h>
#include <sim/cpu.h>
#include <sim/gpio/gpio.h>

namespace sim::gpio {

GpioBank::GpioBank() {
    for (unsigned p = 0; p < ll::GPIO_PORT_COUNT; p++) {
        // write() is static and gets only a PortState as its context, so each port carries the way
        // back to its bank and its own number for update().
        ports_[p].owner = this;
        ports_[p].index = p;
    }
    power_on();
    for (uint32_t p = 0; p < ll::GPIO_PORT_COUNT; p++) {
        // The region keeps a pointer into ports_, so the array must stay in place as long as the
        // mapping exists.
        sim_mmio_map(ll::GPIOA_BASE + p * ll::GPIO_PORT_STRIDE, ll::GPIO_PORT_STRIDE, read, write,
                     &ports_[p]);
    }
    sim_on_run_start([](void* ctx) { static_cast<GpioBank*>(ctx)->power_on(); }, this);
}

GpioBank::~GpioBank() {
    // The run hook holds `this` and the mappings hold pointers into ports_, so both go before the
    // object does.
    sim_remove_run_hooks(this);
    for (uint32_t p = 0; p < ll::GPIO_PORT_COUNT; p++) {
        sim_mmio_unmap(ll::GPIOA_BASE + p * ll::GPIO_PORT_STRIDE);
    }
}

void GpioBank::power_on() {
    // A reset returns every port to its reset state; the board around the
    // pins (pulls, devices driving them, listeners, history) stays.
    for (unsigned p = 0; p < ll::GPIO_PORT_COUNT; p++) {
        PortState& port = ports_[p];
        port.moder = 0xFFFFFFFFu;
        port.otyper = port.ospeedr = port.pupdr = port.odr = port.lckr = 0;
        port.afr[0] = port.afr[1] = 0;
        // Lets listeners see the reset: an output that drove high, with no pull or outside driver,
        // is reported as low and not driven.
        update(p);
    }
}

// Tries the sources in order of strength and changes no state. An open-drain output with its latch
// at 1 does not drive, so an outside driver or a pull decides: with a pull-up the result is high,
// but *driven is false.
bool GpioBank::compute(const PortState& port, unsigned pin, bool* driven) const {
    const uint32_t mode = (port.moder >> (pin * 2)) & 3u;
    const bool latch = (port.odr >> pin) & 1u;
    const bool open_drain = (port.otyper >> pin) & 1u;
    const Pin& p = port.pins[pin];
    *driven = mode == ll::GPIO_MODE_OUTPUT && (!open_drain || !latch);
    if (*driven) return latch;
    if (p.input_driven) return p.input_level;
    const uint32_t pull = (port.pupdr >> (pin * 2)) & 3u;
    // Analog mode disables the internal pulls, while the board's external pull still counts.
    if (mode != ll::GPIO_MODE_ANALOG && pull == ll::GPIO_PULL_UP) return true;
    if (mode != ll::GPIO_MODE_ANALOG && pull == ll::GPIO_PULL_DOWN) return false;
    return p.external_pull_known && p.external_pull_high;
}

void GpioBank::update(unsigned port_index) {
    PortState& port = ports_[port_index];
    for (unsigned pin = 0; pin < 16; pin++) {
        bool driven = false;
        const bool level = compute(port, pin, &driven);
        Pin& p = port.pins[pin];
        // A change of driver alone also counts: an input pulled high that becomes a push-pull
        // output with its latch at 1 keeps its level, but is recorded because driven flips.
        if (level == p.level && driven == p.driven) continue;
        // Stored before the listeners run, so one that calls level() for this pin gets the new
        // value; higher pins of the port may not be recomputed yet.
        p.level = level;
        p.driven = driven;
        const uint64_t now = sim_now();
        p.history.push_back({now, level, driven});
        for (auto& listener : p.listeners) listener.second(now, level, driven);
    }
}

bool GpioBank::level(Port port, unsigned pin) const { return ports_[port].pins[pin].level; }
bool GpioBank::driven(Port port, unsigned pin) const { return ports_[port].pins[pin].driven; }
uint32_t GpioBank::mode(Port port, unsigned pin) const {
    return (ports_[port].moder >> (pin * 2)) & 3u;
}
uint32_t GpioBank::alternate_function(Port port, unsigned pin) const {
    // Four bits per pin, eight pins per register: pin 10 is in afr[1], bits 8 to 11.
    return (ports_[port].afr[pin / 8] >> ((pin % 8) * 4)) & 0xFu;
}

void GpioBank::set_external_pull(Port port, unsigned pin, bool high) {
    Pin& p = ports_[port].pins[pin];
    p.external_pull_known = true;
    p.external_pull_high = high;
    // The initial level is not a change.
    bool driven = false;
    const bool level = compute(ports_[port], pin, &driven);
    // With an empty history the pull only sets the starting level, with no record and no listener
    // call.
    if (p.history.empty()) {
        p.level = level;
        p.driven = driven;
    } else {
        update(port);
    }
}

void GpioBank::drive_input(Port port, unsigned pin, bool level) {
    Pin& p = ports_[port].pins[pin];
    // Has no visible effect while the firmware drives the pin, but the value is kept and applies
    // once the output lets go.
    p.input_driven = true;
    p.input_level = level;
    update(port);
}

void GpioBank::release_input(Port port, unsigned pin) {
    ports_[port].pins[pin].input_driven = false;
    update(port);
}

void GpioBank::add_listener(Port port, unsigned pin, PinListener listener, const void* owner) {
    ports_[port].pins[pin].listeners.emplace_back(owner, std::move(listener));
}

void GpioBank::remove_listeners(const void* owner) {
    for (auto& port : ports_) {
        for (auto& pin : port.pins) {
            auto& list = pin.listeners;
            // Walks backwards so that an erase shifts only entries already checked. A null owner
            // removes the listeners added without a tag.
            for (size_t i = list.size(); i-- > 0;) {
                if (list[i].first == owner) list.erase(list.begin() + static_cast<long>(i));
            }
        }
    }
}

uint32_t GpioBank::pull(Port port, unsigned pin) const {
    return (ports_[port].pupdr >> (pin * 2)) & 3u;
}
uint32_t GpioBank::speed(Port port, unsigned pin) const {
    return (ports_[port].ospeedr >> (pin * 2)) & 3u;
}
bool GpioBank::open_drain(Port port, unsigned pin) const {
    return (ports_[port].otyper >> pin) & 1u;
}
bool GpioBank::output_latch(Port port, unsigned pin) const {
    return (ports_[port].odr >> pin) & 1u;
}

const std::vector<PinChange>& GpioBank::history(Port port, unsigned pin) const {
    return ports_[port].pins[pin].history;
}

void GpioBank::clear_history() {
    for (auto& port : ports_) {
        for (auto& pin : port.pins) pin.history.clear();
    }
}

uint32_t GpioBank::read(void* ctx, uint32_t offset, uint32_t) {
    auto* port = static_cast<PortState*>(ctx);
    switch (offset) {
        case 0x00:
            return port->moder;
        case 0x04:
            return port->otyper;
        case 0x08:
            return port->ospeedr;
        case 0x0C:
            return port->pupdr;
        case 0x10: {
            // IDR is not stored but built from the cached levels: pins 0 and 3 high read as 0x9.
            uint32_t idr = 0;
            for (unsigned pin = 0; pin < 16; pin++) {
                if (port->pins[pin].level) idr |= 1u << pin;
            }
            return idr;
        }
        case 0x14:
            return port->odr;
        case 0x1C:
            return port->lckr;
        case 0x20:
            return port->afr[0];
        case 0x24:
            return port->afr[1];
        default:
            return 0;
    }
}

void GpioBank::write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* port = static_cast<PortState*>(ctx);
    switch (offset) {
        case 0x00:
            port->moder = value;
            break;
        case 0x04:
            port->otyper = value & 0xFFFFu;
            break;
        case 0x08:
            port->ospeedr = value;
            break;
        case 0x0C:
            port->pupdr = value;
            break;
        case 0x14:
            port->odr = value & 0xFFFFu;
            break;
        case 0x18:
            port->odr = (port->odr | (value & 0xFFFFu)) & ~(value >> 16);
            break;
        case 0x1C:
            port->lckr = value;
            break;
        case 0x20:
            port->afr[0] = value;
            break;
        case 0x24:
            port->afr[1] = value;
            break;
        case 0x28:
            // Bits written as 0 leave their pins alone: with odr 0x00FF, writing 0x000F leaves
            // 0x00F0.
            port->odr &= ~(value & 0xFFFFu);
            break;
        default:
            return;
    }
    // Runs even for registers that cannot affect a level; update() skips unchanged pins, so this
    // adds no false records.
    port->owner->update(port->index);
}

}  // namespace sim::gpio
