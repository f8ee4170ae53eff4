/*
 * Takes the front panel's stream of LE and SDI clocks, keeps what nine driver chips would hold
 * after it, and reports when a whole frame is stored. feed() splits bytes into clocks for cycle(),
 * which shifts the data and counts how long LE stays high; when LE falls, the count goes to
 * command(), which acts on the words then in the shift registers. Data latches move a shared
 * pointer through the memory, and its wrap to 0 goes to memory_filled(). The port feeds ahead of
 * the board's time, so fills wait in a queue, with one event for the oldest. A power change clears
 * the chips and that queue.
 */
#include "front_panel/led_chain.h"

#include <cstdio>

namespace sim {

namespace {

// Commands by their LE clock count.
enum : uint32_t {
    // Counts 5, 7, 9 and 11 have no entry: command() stores nothing for them, but they still
    // cancel a PreActive and restart the bit count.
    kDataLatch = 1,
    kCfg5Dbg = 2,
    kVsync = 3,
    kWriteCfg1 = 4,
    kWriteCfg4 = 10,
    kEnOp = 12,
    kDisOp = 13,
    kPreactive = 14,
    kMbist = 15,
};

constexpr uint32_t kChainBits = LedChain::kChips * 16;

}  // namespace

// The colour matters for register 2 alone and must be 0..2 there. An n outside 1..3 gets the value
// of register 4.
uint16_t LedChain::expected_cfg(int colour, int n) {
    switch (n) {
        case 1:
            return 0x1730;
        case 2: {
            static constexpr uint16_t kCfg2[3] = {0x5FFF, 0x73FF, 0x7FFF};
            return kCfg2[colour];
        }
        case 3:
            return 0x41F7;
        default:
            return 0x4001;
    }
}

void LedChain::violation(uint64_t t_ns, const std::string& what) {
    char at[48];
    // Whole microseconds and the remaining nanoseconds: 1234567 ns prints as "at 1234.567 us: ".
    snprintf(at, sizeof at, "at %llu.%03llu us: ", static_cast<unsigned long long>(t_ns / 1000),
             static_cast<unsigned long long>(t_ns % 1000));
    violations_.push_back(at + what);
}

void LedChain::command(uint32_t clocks, uint64_t t_ns) {
    // PreActive covers just the command right after it, so the flag is read and cleared before the
    // count is looked at.
    const bool after_preactive = preactive_;
    preactive_ = false;
    if (clocks > 15) {
        violation(t_ns, "LE pulse of " + std::to_string(clocks) + " clocks");
    } else if (clocks == kDataLatch) {
        // A short latch is reported but still stored, with older bits left in the far chips. More
        // than 144 bits is no fault: the surplus has left the far end.
        if (bits_since_ < kChainBits) {
            violation(t_ns,
                      "data latch after " + std::to_string(bits_since_) + " of 144 shifted bits");
        }
        for (int k = 0; k < kChips; k++) mem_[k][pointer_] = shift_[k];
        pointer_ = (pointer_ + 1) % kSlots;
        latches_++;
        if (pointer_ == 0) memory_filled(t_ns);
    } else if (clocks == kVsync) {
        pointer_ = 0;
        vsyncs_++;
    } else if (clocks >= kWriteCfg1 && clocks <= kWriteCfg4 && clocks % 2 == 0) {
        // Counts 4, 6, 8 and 10 give registers 1, 2, 3 and 4.
        const int n = static_cast<int>(clocks - kWriteCfg1) / 2 + 1;
        if (!after_preactive) {
            violation(t_ns, "configuration write " + std::to_string(n) + " without PreActive");
        }
        // The shifted words are stored even when the write is reported, so cfg() shows what was
        // really sent.
        for (int k = 0; k < kChips; k++) {
            cfg_[k][n - 1] = shift_[k];
            cfg_mask_[k] |= static_cast<uint8_t>(1u << (n - 1));
            if (shift_[k] != expected_cfg(k % 3, n)) {
                char v[64];
                snprintf(v, sizeof v, "chip %d register %d written 0x%04X", k, n, shift_[k]);
                violation(t_ns, v);
            }
        }
    } else if (clocks == kPreactive) {
        preactive_ = true;
    } else if (clocks == kEnOp) {
        op_enabled_ = true;
    } else if (clocks == kDisOp) {
        op_enabled_ = false;
    } else if (clocks == kCfg5Dbg || clocks == kMbist) {
        violation(t_ns, "test command of " + std::to_string(clocks) + " clocks");
    }
    // Register reads shift the register out; nothing to store.
    bits_since_ = 0;
}

void LedChain::cycle(bool le, bool sdi, uint64_t t_ns) {
    // The command must run before this clock's bit is shifted in, because it works on the words as
    // they stood at the last clock with LE high. The bit of this clock then counts towards the
    // next command.
    if (!le && le_clocks_ > 0) {
        command(le_clocks_, t_ns);
        le_clocks_ = 0;
    }
    // Going from the far end, each chip takes the top bit of its nearer neighbour before that
    // neighbour is shifted itself.
    for (int k = 0; k < kChips - 1; k++) {
        shift_[k] = static_cast<uint16_t>((shift_[k] << 1) | (shift_[k + 1] >> 15));
    }
    shift_[kChips - 1] = static_cast<uint16_t>((shift_[kChips - 1] << 1) | (sdi ? 1 : 0));
    bits_since_++;
    if (le) le_clocks_++;
}

void LedChain::feed(const uint8_t* bytes, size_t count, uint64_t t_ns, uint64_t ns_per_byte) {
    if (!powered_) return;  // unpowered chips take no clocks
    // Rounded down: a 25 ns byte has its clocks at 0, 6, 12 and 18 ns. The error does not add up,
    // since each byte starts at a multiple of ns_per_byte.
    const uint64_t ns_per_cycle = ns_per_byte / 4;
    for (size_t i = 0; i < count; i++, t_ns += ns_per_byte) {
        const uint8_t b = bytes[i];
        // 0xAA covers the four LE bits. With a pulse still open the slow path is needed even
        // without LE, as its first clock is the falling edge that ends the pulse. Byte 0x41 has
        // SDI bits 1, 0, 0, 1 and gives nibble 9.
        if ((b & 0xAA) == 0 && le_clocks_ == 0) {
            // No LE in this byte: four data bits at once.
            uint32_t nibble = ((b >> 3) & 8u) | ((b >> 2) & 4u) | ((b >> 1) & 2u) | (b & 1u);
            for (int k = 0; k < kChips - 1; k++) {
                shift_[k] = static_cast<uint16_t>((shift_[k] << 4) | (shift_[k + 1] >> 12));
            }
            shift_[kChips - 1] = static_cast<uint16_t>((shift_[kChips - 1] << 4) | nibble);
            bits_since_ += 4;
            continue;
        }
        for (int c = 0; c < 4; c++) {
            const int shift = 6 - 2 * c;
            cycle(((b >> (shift + 1)) & 1) != 0, ((b >> shift) & 1) != 0,
                  t_ns + ns_per_cycle * static_cast<uint64_t>(c));
        }
    }
}

void LedChain::idle(uint64_t t_ns) {
    if (!powered_) return;
    // No clock comes to show LE low, so the pulse is closed here without shifting a bit.
    if (le_clocks_ > 0) {
        command(le_clocks_, t_ns);
        le_clocks_ = 0;
    }
}

LedChain::LedChain() {
    // Events belong to a run: the reports still due went with the last one.
    sim_on_run_start(
        [](void* ctx) {
            auto* self = static_cast<LedChain*>(ctx);
            self->fills_.clear();
            self->fill_event_ = 0;
        },
        this);
}

LedChain::~LedChain() {
    // The event, the run hook and the line listener hold a pointer to this object and must go
    // before it does.
    if (fill_event_ != 0) sim_event_cancel(fill_event_);
    sim_remove_run_hooks(this);
    if (power_gpio_ != nullptr) power_gpio_->remove_listeners(this);
}

void LedChain::memory_filled(uint64_t t_ns) {
    if (memory_filled_.empty()) return;
    const uint64_t cycle = sim_ns_to_cycles(t_ns);
    // Outside a run, or when the instant has come, listeners are called directly. If older fills
    // still wait, a due one joins the queue behind them, so reports keep their order.
    if (!sim_board_running() || (fills_.empty() && cycle <= sim_now())) {
        for (const auto& listener : memory_filled_) listener.second(cycle);
        return;
    }
    fills_.push_back(cycle);
    if (fill_event_ == 0) fill_event_ = sim_event_schedule(cycle, on_filled, this);
}

void LedChain::on_filled(void* ctx) {
    auto* self = static_cast<LedChain*>(ctx);
    self->fill_event_ = 0;
    const uint64_t cycle = self->fills_.front();
    self->fills_.pop_front();
    // The queue and the next event are put in order before the listeners run.
    if (!self->fills_.empty()) {
        self->fill_event_ = sim_event_schedule(self->fills_.front(), on_filled, self);
    }
    for (const auto& listener : self->memory_filled_) listener.second(cycle);
}

void LedChain::follow_power_line(sim::gpio::GpioBank& gpio, sim::gpio::Port port, unsigned pin) {
    if (power_gpio_ != nullptr) power_gpio_->remove_listeners(this);
    power_gpio_ = &gpio;
    // Both edges clear the chips. If the line is low at this call, the chips lose power now and
    // the first rise makes power_ups() 1.
    const auto set = [this](bool level) {
        if (level == powered_) return;
        power_cycle();
        powered_ = level;
        if (level) power_ups_++;
    };
    set(gpio.level(port, pin));
    gpio.add_listener(
        port, pin, [set](uint64_t, bool level, bool) { set(level); }, this);
}

void LedChain::remove_memory_filled_listeners(const void* owner) {
    std::erase_if(memory_filled_, [owner](const auto& l) { return l.first == owner; });
}

void LedChain::power_cycle() {
    // A frame not yet reported is gone with the memory.
    if (fill_event_ != 0) sim_event_cancel(fill_event_);
    fill_event_ = 0;
    fills_.clear();
    // The listeners, the recorded violations and the power-up count outlive a power cut.
    shift_ = {};
    cfg_ = {};
    cfg_mask_ = {};
    for (auto& m : mem_) m.fill(0);
    le_clocks_ = bits_since_ = 0;
    preactive_ = op_enabled_ = false;
    pointer_ = vsyncs_ = latches_ = 0;
}

uint16_t LedChain::pwm(int x, int y, int colour) const {
    // Column group G (chips 3G..3G+2) spans columns 48 - 24G .. 71 - 24G, one
    // per scan line; rows 15..8 are outputs 0..7, rows 0..7 outputs 8..15.
    const int group = 2 - x / 24;
    const int line = x % 24;
    const int output = y >= 8 ? 15 - y : y + 8;
    return word(3 * group + colour, line, output);
}

}  // namespace sim
