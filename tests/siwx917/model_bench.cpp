/*
 * Drives a simulated chip and a Kermit upload on one virtual clock, with no real waiting. Sent
 * bytes are queued with the instant their last bit ends, and a private step moves the clock to the
 * next queued byte or model event, hands over what is due and collects the output. The waiting
 * functions are loops around that step. An upload hooks into the delivery callback, so received
 * bytes feed the sender, whose replies go back into the queue.
 */
#include "model_bench.h"

#include <algorithm>
#include <optional>
#include <random>

namespace t36_test {

using sim::siwx917::kNsPerSecond;

void ModelBench::reset_into(bool bootloader) {
    model.set_boot_select_line(!bootloader, now);
    model.set_reset_line(false, now);
    run_for(20'000'000);
    model.set_reset_line(true, now);
    // The boot-select line keeps its level for 150 ms after reset is released when the boot ROM is
    // wanted. It then goes back high in both cases.
    run_for(bootloader ? 150'000'000 : 0);
    model.set_boot_select_line(true, now);
}

void ModelBench::send(const std::vector<uint8_t>& bytes) {
    // Bytes queued while earlier ones are still on the wire follow directly after them; on an idle
    // line they start now.
    uint64_t t = std::max(now, tx_free_ns_);
    for (uint8_t b : bytes) {
        // Ten bits per byte, with start and stop bit: at 115200 baud that is 86805 ns. The rate is
        // stored with the byte, so a later change of baud leaves queued bytes alone.
        t += 10ULL * kNsPerSecond / baud;
        outgoing_.push_back(Outgoing{b, baud, t});
    }
    tx_free_ns_ = t;
}

// Moves to the next event (a byte reaching the model, or the model's next
// action or byte) no later than `until_ns`; false when none was due.
bool ModelBench::step(uint64_t until_ns) {
    std::optional<uint64_t> next;
    if (!outgoing_.empty()) next = outgoing_.front().at_ns;
    if (auto m = model.next_event_ns()) next = next ? std::min(*next, *m) : *m;
    const bool due = next && *next <= until_ns;
    // The clock never runs backwards, even for an event dated in the past. With nothing due it
    // jumps to the limit.
    now = due ? std::max(now, *next) : until_ns;
    while (!outgoing_.empty() && outgoing_.front().at_ns <= now) {
        const Outgoing o = outgoing_.front();
        outgoing_.pop_front();
        model.receive(o.byte, o.baud, o.at_ns);
    }
    std::vector<uint8_t> delivered;
    while (auto b = model.pop_output(now)) {
        log.push_back(*b);
        // A byte at the wrong rate stays in log and is counted, but reaches neither rx nor the
        // callback.
        if (b->baud != baud) {
            broken_bytes++;
            continue;
        }
        delivered.push_back(b->value);
        rx.push_back(static_cast<char>(b->value));
    }
    // Called after the output loop, so whatever the callback sends is queued for a later step.
    if (!delivered.empty() && on_bytes) on_bytes(delivered);
    return due;
}

void ModelBench::run_for(uint64_t ns) {
    const uint64_t until = now + ns;
    while (step(until)) {
    }
}

bool ModelBench::run_until(const std::function<bool()>& done, uint64_t limit_ns) {
    const uint64_t until = now + limit_ns;
    while (!done()) {
        // The last step has moved the clock to the limit, so the condition gets one final check.
        if (!step(until)) return done();
    }
    return true;
}

bool ModelBench::wait_for(const std::string& text, uint64_t limit_ns) {
    const bool found = run_until([&] { return rx.find(text) != std::string::npos; }, limit_ns);
    // On a timeout rx is left as it was, so the text can still be inspected or waited for again.
    if (found) rx.erase(0, rx.find(text) + text.size());
    return found;
}

bool walk_to_upload_prompt(ModelBench& b, char rate_key, uint32_t rate, bool wireless) {
    constexpr uint64_t kS = kNsPerSecond;
    b.reset_into(true);
    if (!b.wait_for("Enter 'U'", kS)) return false;
    b.send("U");
    if (!b.wait_for("Change UART Baud Rate\r\n", kS)) return false;
    b.send("b");
    if (!b.wait_for("5 115200\r\n", kS)) return false;
    b.send(std::string(1, rate_key));
    // The rate key must be queued at the old rate and the 'U' after it at the new one, so the
    // change belongs between the two sends.
    b.baud = rate;
    b.send("U");
    if (!b.wait_for("U", kS)) return false;
    if (!b.wait_for("Baud Rate was updated successfully!", kS)) return false;
    if (!b.wait_for("Enter Next Command", kS)) return false;
    b.send(wireless ? "B" : "4");
    if (!b.wait_for(wireless ? "Enter Wireless Image No(0-f)" : "Enter M4 Image No(1-f)", kS)) {
        return false;
    }
    b.send(wireless ? "0" : "1");
    return b.wait_for(wireless ? "Send NWP firmware(*.rps) " : "Send MCU firmware(*.rps)", kS);
}

std::vector<uint8_t> random_image(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    std::mt19937 rng(seed);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

namespace {

int32_t upload_read(void* c, uint8_t* buffer, size_t size) {
    auto* u = static_cast<Upload*>(c);
    const size_t n = std::min(size, u->image.size() - u->position);
    std::copy_n(u->image.data() + u->position, n, buffer);
    u->position += n;
    return static_cast<int32_t>(n);
}

size_t upload_send(void* c, const uint8_t* data, size_t size) {
    auto* u = static_cast<Upload*>(c);
    if (u->wire_bytes == 0) u->first_byte_ns = u->bench.now;
    u->wire_bytes += size;
    // A length field of zero marks an extended packet. Its nine bytes around the data are MARK,
    // LEN, SEQ, TYPE, two length digits, header check, block check and carriage return.
    if (size > 9 && data[1] == kermit_tochar(0) && data[3] == 'D')
        u->encoded_data_bytes += size - 9;
    u->bench.send(std::vector<uint8_t>(data, data + size));
    return size;
}

const KermitIo upload_io = {upload_read, upload_send};

}  // namespace

Upload::Upload(ModelBench& b, std::vector<uint8_t> file) : bench(b), image(std::move(file)) {
    kermit = kermit_alloc(&upload_io, this);
    bench.on_bytes = [this](const std::vector<uint8_t>& in) {
        // Once a feed has failed, later bytes are ignored and failed stays set for run to report.
        if (!failed && kermit_is_active(kermit)) {
            failed = !kermit_feed_serial_data(kermit, in.data(), in.size());
        }
    };
}

Upload::~Upload() {
    // The callback holds this object's address and uses the sender, so it is removed before the
    // sender is freed.
    bench.on_bytes = nullptr;
    kermit_free(kermit);
}

bool Upload::run(uint64_t limit_ns) {
    bench.run_until([this] { return failed || !kermit_is_active(kermit); }, limit_ns);
    return !failed && !kermit_is_active(kermit);
}

}  // namespace t36_test
