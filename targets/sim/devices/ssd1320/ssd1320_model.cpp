/*
 * Models a display controller driven by SPI runs and GPIO edges. The constructor registers the
 * listeners; by its D/C level a selected byte goes to the command collector or, through a window
 * cursor, to display memory. Finished commands move that window, change the display state or are
 * compared with the expected settings. The supply pin starts and stops a frame-sync event that
 * renews itself, and the cycles it records let the write path find torn frames. The picture is
 * worked out on request from memory, supply and display state.
 */
#include <sim/cpu.h>
#include <sim/ssd1320/ssd1320_model.h>

#include <algorithm>
#include <cstdio>

namespace sim::ssd1320 {

namespace {

using sim::gpio::Port;
constexpr unsigned kCsPin = 6;      // PA6
constexpr unsigned kSupplyPin = 0;  // PC0
constexpr unsigned kSyncPin = 5;    // PC5
// 20 us, far shorter than a period of 1 ms or more, so one edge_end_event_ is enough to track the
// pulse.
constexpr uint64_t kSyncPulseNs = 20000;

// Parameter bytes of every command the driver sends; -1: not one of them.
int parameter_count(uint8_t command) {
    // command_byte() collects this many bytes after the opcode, so a wrong count would make it
    // read parameters as opcodes or the reverse.
    switch (command) {
        case 0xAE:
        case 0xAF:
        case 0xA1:
        case 0xC0:
        case 0xA4:
        case 0xA6:
            return 0;
        case 0x81:
        case 0xD5:
        case 0xA8:
        case 0xD3:
        case 0xA2:
        case 0xDA:
        case 0xBC:
        case 0xD9:
        case 0xDB:
        case 0xAD:
        case 0x20:
            return 1;
        case 0x21:
        case 0x22:
            return 2;
        case 0xD8:
            return 3;
        case 0xBE:
            return 15;
        default:
            return -1;
    }
}

// The settings of the driver's initialisation table, as sent. Their meaning
// is the controller's; the model only compares.
struct Setting {
    uint8_t command;
    std::vector<uint8_t> parameters;
};
// Each entry needs as many parameters as parameter_count() gives for its command, or the
// comparison in run_command() could not succeed.
const Setting kSettings[] = {
    {0xD5, {0x22}}, {0xA8, {0x4F}}, {0xD3, {0x78}}, {0xA2, {0x00}}, {0xDA, {0x32}},
    {0xBC, {0x0C}}, {0xD9, {0x62}}, {0xDB, {0x30}}, {0xAD, {0x10}}, {0xD8, {0xD5, 0xF0, 0x21}},
    {0x20, {0x00}},
};

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof(b), "%02X ", v);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace

Ssd1320::Ssd1320(sim::spi::SpiController& spi, sim::gpio::GpioBank& gpio, Config config)
    : spi_(spi), gpio_(gpio), config_(config), ram_(kColumns * kRows, 0) {
    // The last argument is the owner under which the destructor removes the listeners again.
    spi_.add_run_listener([this](const sim::spi::SpiRun& run) { take_run(run); }, this);
    gpio_.add_listener(
        Port::A, kCsPin,
        [this](uint64_t cycle, bool level, bool) {
            if (!level) return;
            // The next byte opens a new transaction even if its D/C level is the same.
            cs_ended_ = true;
            if (!command_.empty()) {
                violation(cycle, "command cut by the end of its transaction");
                command_.clear();
            }
        },
        this);
    gpio_.add_listener(
        Port::C, kSupplyPin,
        [this](uint64_t cycle, bool level, bool) { supply_changed(cycle, level); }, this);
}

// Pending events and listeners hold a raw pointer to this object, so they have to go before it
// does.
Ssd1320::~Ssd1320() {
    if (edge_event_) sim_event_cancel(edge_event_);
    if (edge_end_event_) sim_event_cancel(edge_end_event_);
    spi_.remove_listeners(this);
    gpio_.remove_listeners(this);
}

std::vector<uint8_t> Ssd1320::picture() const {
    std::vector<uint8_t> out(kWidth * kHeight, 0);
    if (!powered_ || !display_on_) return out;
    for (unsigned y = 0; y < kHeight; y++) {
        for (unsigned x = 0; x < kWidth; x++) {
            // x / 2 picks the byte and the low bit of x the nibble: x = 5 reads the high nibble of
            // column byte 2.
            uint8_t byte = ram_[y * kColumns + x / 2];
            out[y * kWidth + x] = (x & 1) ? byte >> 4 : byte & 0x0F;
        }
    }
    return out;
}

std::vector<uint8_t> Ssd1320::recent_bytes() const {
    const uint64_t n = std::min<uint64_t>(recent_taken_, recent_.size());
    std::vector<uint8_t> out;
    // Oldest byte first: after 10 bytes k runs from 2 to 9 and reads slots 2..7, then 0 and 1.
    for (uint64_t k = recent_taken_ - n; k < recent_taken_; k++)
        out.push_back(recent_[k % recent_.size()]);
    return out;
}

void Ssd1320::violation(uint64_t cycle, const std::string& what) {
    char at[64];
    std::snprintf(at, sizeof(at), "SSD1320 at %.3f ms: ",
                  static_cast<double>(cycle) / static_cast<double>(sim_ms_to_cycles(1)));
    violations_.push_back(at + what + " (bytes: " + hex(recent_bytes()) + ")");
}

void Ssd1320::take(const sim::spi::SpiByte& byte) {
    if (byte.cs) return;  // not selected
    // Noted before the byte is handled, so that a violation it causes lists it last.
    note_recent(byte.value);
    if (cs_ended_ || transactions_.empty() || transactions_.back().data != byte.dc) {
        transactions_.push_back(Transaction{byte.dc, byte.end_cycle, {}, 0});
        cs_ended_ = false;
    }
    Transaction& t = transactions_.back();
    t.size++;
    if (!byte.dc) t.bytes.push_back(byte.value);
    if (byte.dc) {
        data_byte(byte.value, [&byte] { return byte.end_cycle; });
    } else {
        command_byte(byte.value, byte.end_cycle);
    }
}

// A run's first byte goes the whole way; its further data bytes belong to the
// transaction the first one is in, so they go straight to the memory.
void Ssd1320::take_run(const sim::spi::SpiRun& run) {
    if (run.cs || run.size == 0) return;  // not selected
    take(run.byte(0));
    if (!run.dc) {
        for (size_t i = 1; i < run.size; i++) take(run.byte(i));
        return;
    }
    // take() has just made this an open data transaction. Data bytes cannot move the window, so
    // its size is worked out once for the run.
    Transaction& t = transactions_.back();
    const size_t window = static_cast<size_t>(col_end_ - col_start_ + 1) *
                          static_cast<size_t>(row_end_ - row_start_ + 1);
    const size_t frame = std::min<size_t>(window, kColumns * kHeight);
    // With columns 0..79 and a fresh window, take() stores byte 0, a block of 78 follows, and the
    // byte for column 79 goes through data_byte(), which wraps the cursor. Later rows are a block
    // of 79 and a single byte.
    for (size_t i = 1; i < run.size;) {
        // Bytes that stay on the row, in the window, neither open nor
        // complete a frame: copied as one block, as data_byte would store them.
        size_t k = std::min<size_t>(run.size - i, static_cast<size_t>(col_end_ - col_));
        // The first byte of a window must record window_first_cycle_, and a byte past the end must
        // be reported; data_byte() does both.
        if (window_written_ == 0 || window_written_ >= window) k = 0;
        k = std::min(k, window - window_written_);
        // The - 1 leaves the completing byte to data_byte(), which looks for a torn frame and
        // reports the change.
        if (window_written_ < frame) k = std::min(k, frame - window_written_ - 1);
        if (k == 0) {
            note_recent(run.values[i]);
            t.size++;
            data_byte(run.values[i], [&run, i] { return run.end_cycle(i); });
            i++;
            continue;
        }
        std::copy(run.values + i, run.values + i + k,
                  ram_.begin() + static_cast<std::ptrdiff_t>(row_) * kColumns + col_);
        col_ = static_cast<uint8_t>(col_ + k);
        window_written_ += k;
        t.size += k;
        // Only the last 8 bytes of a block can stay in the ring, but the counter moves on by all
        // k, so each lands in the slot it would have had singly: for k = 78, 70 are just counted
        // and 8 noted.
        const size_t keep = std::min(k, recent_.size());
        recent_taken_ += k - keep;
        for (size_t j = i + k - keep; j < i + k; j++) note_recent(run.values[j]);
        i += k;
    }
}

void Ssd1320::command_byte(uint8_t byte, uint64_t cycle) {
    if (command_.empty()) {
        int count = parameter_count(byte);
        // An unknown opcode is reported but not collected, so the byte after it is read as an
        // opcode again.
        if (count < 0) {
            char text[48];
            std::snprintf(text, sizeof(text), "command 0x%02X that the driver never sends", byte);
            violation(cycle, text);
            return;
        }
        command_length_ = static_cast<size_t>(count) + 1;
    }
    command_.push_back(byte);
    if (command_.size() == command_length_) {
        run_command(cycle);
        command_.clear();
    }
}

void Ssd1320::run_command(uint64_t cycle) {
    const uint8_t op = command_[0];
    switch (op) {
        case 0xAE:
        case 0xAF:
            if (display_on_ == (op == 0xAF)) return;
            display_on_ = op == 0xAF;
            // Without supply the glass stays dark either way; supply_changed() reports the change
            // when power comes.
            if (powered_) changed(cycle);
            return;
        case 0x81:
            contrast_ = command_[1];
            return;
        case 0xBE:
            for (size_t i = 0; i < grayscale_.size(); i++) grayscale_[i] = command_[i + 1];
            return;
        case 0x21:
        case 0x22: {
            const bool columns = op == 0x21;
            const unsigned limit = columns ? kColumns : kRows;
            // A refused window leaves the old one, its cursor and its count in force. The check
            // also keeps data_byte() inside ram_: the largest index is 159 x 80 + 79 = 12799.
            if (command_[1] > command_[2] || command_[2] >= limit) {
                violation(cycle, std::string(columns ? "column" : "row") + " window " +
                                     hex({command_[1], command_[2]}) + " outside the memory");
                return;
            }
            (columns ? col_start_ : row_start_) = command_[1];
            (columns ? col_end_ : row_end_) = command_[2];
            // Either command rewinds both cursors and the count, so a frame starts after whichever
            // of the two is sent last.
            col_ = col_start_;
            row_ = row_start_;
            window_written_ = 0;
            return;
        }
        default:
            break;
    }
    // Opcodes without an entry, such as 0xA4, pass without a comparison.
    for (const Setting& s : kSettings) {
        if (s.command != op) continue;
        std::vector<uint8_t> sent(command_.begin() + 1, command_.end());
        if (sent != s.parameters) {
            violation(cycle, "setting " + hex({op}) + " sent as " + hex(sent) +
                                 ", the initialisation table has " + hex(s.parameters));
        }
    }
}

// Stores a byte at the cursor, then moves it along the columns and on to the next row. Columns
// 2..3 with rows 0..1 take four bytes; the fifth is a violation, because the count goes back to 0
// only with a window command, not when the cursor wraps.
template <class CycleOf>
void Ssd1320::data_byte(uint8_t byte, CycleOf cycle_of) {
    const size_t window = static_cast<size_t>(col_end_ - col_start_ + 1) *
                          static_cast<size_t>(row_end_ - row_start_ + 1);
    if (window_written_ >= window) {
        violation(cycle_of(), "data byte outside the window");
        return;
    }
    if (window_written_ == 0) window_first_cycle_ = cycle_of();
    ram_[static_cast<size_t>(row_) * kColumns + col_] = byte;
    window_written_++;
    if (col_ == col_end_) {
        col_ = col_start_;
        row_ = row_ == row_end_ ? row_start_ : static_cast<uint8_t>(row_ + 1);
    } else {
        col_++;
    }
    // A frame is complete when the window is full or the visible rows are.
    if (window_written_ != std::min<size_t>(window, kColumns * kHeight)) return;
    // Reached once per window command, as the test is for equality: a window of all 160 rows gets
    // here at byte 6400 of 12800, and its later bytes are stored without a report.
    const uint64_t cycle = cycle_of();
    // A frame-sync edge while the frame was written: the panel showed part
    // of the old frame and part of the new one.
    while (!edge_cycles_.empty() && edge_cycles_.front() <= window_first_cycle_)
        edge_cycles_.pop_front();
    // The edges are in time order, so the front is now the first one after the frame's first byte.
    // An edge on the last byte's own cycle counts as torn.
    if (!edge_cycles_.empty() && edge_cycles_.front() <= cycle)
        violation(cycle, "frame still being written at a frame-sync edge (torn frame)");
    if (powered_ && display_on_) changed(cycle);
}

void Ssd1320::supply_changed(uint64_t cycle, bool level) {
    if (level == powered_) return;
    powered_ = level;
    if (display_on_) changed(cycle);
    if (level) {
        schedule_edge();
        return;
    }
    // Both events are cancelled so that neither drives the pin after power-off; the low level
    // below also ends a pulse cut short.
    if (edge_event_) sim_event_cancel(edge_event_);
    if (edge_end_event_) sim_event_cancel(edge_end_event_);
    edge_event_ = edge_end_event_ = 0;
    gpio_.drive_input(Port::C, kSyncPin, false);
}

// The first edge comes a whole period after the supply rises; on_edge() calls this again, so the
// chain runs until it is cancelled.
void Ssd1320::schedule_edge() {
    edge_event_ = sim_event_schedule_in(sim_ms_to_cycles(config_.frame_sync_period_ms),
                                        &Ssd1320::on_edge, this);
}

void Ssd1320::on_edge(void* ctx) {
    auto* self = static_cast<Ssd1320*>(ctx);
    // 0 means nothing is pending, which keeps the id of a fired event away from
    // sim_event_cancel().
    self->edge_event_ = 0;
    self->edges_++;
    self->edge_cycles_.push_back(sim_now());
    // Bounds the list while no frame completes to trim it: 64 edges are 640 ms at the default
    // period.
    if (self->edge_cycles_.size() > 64) self->edge_cycles_.pop_front();
    self->gpio_.drive_input(Port::C, kSyncPin, true);
    self->edge_end_event_ =
        sim_event_schedule_in(sim_ns_to_cycles(kSyncPulseNs), &Ssd1320::on_edge_end, self);
    self->schedule_edge();
}

void Ssd1320::on_edge_end(void* ctx) {
    auto* self = static_cast<Ssd1320*>(ctx);
    self->edge_end_event_ = 0;
    self->gpio_.drive_input(Port::C, kSyncPin, false);
}

}  // namespace sim::ssd1320
