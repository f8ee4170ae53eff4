// The controller's end of USART2 against the SiWx917 model, in virtual
// nanoseconds: bytes sent at the controller's rate, bytes received with the
// instant their stop bit ended, and the lines driven as the board does.
#pragma once

#include <kermit.h>
#include <sim/siwx917/siwx917.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace t36_test {

class ModelBench {
  public:
    explicit ModelBench(sim::siwx917::Scenario scenario = {}) : model(std::move(scenario)) {}

    sim::siwx917::Siwx917 model;
    uint64_t now = 0;
    uint32_t baud = sim::siwx917::kBootBaud;
    std::string rx;                         // text received and not yet taken
    std::vector<sim::siwx917::TxByte> log;  // every byte received, with its instant
    uint64_t broken_bytes = 0;              // bytes received at a rate other than ours
    std::function<void(const std::vector<uint8_t>&)> on_bytes;  // called per delivery instant

    // The board's reset sequence: boot-select low for the boot ROM, reset low for 20 ms.
    void reset_into(bool bootloader);
    void send(const std::vector<uint8_t>& bytes);
    void send(const std::string& text) { send(std::vector<uint8_t>(text.begin(), text.end())); }
    // Runs until `text` has arrived (it and what came before are taken from
    // rx) or `limit_ns` of virtual time have passed.
    bool wait_for(const std::string& text, uint64_t limit_ns);
    void run_for(uint64_t ns);
    // Runs until `done` holds or `limit_ns` has passed.
    bool run_until(const std::function<bool()>& done, uint64_t limit_ns);

  private:
    struct Outgoing {
        uint8_t byte;
        uint32_t baud;
        uint64_t at_ns;
    };
    bool step(uint64_t until_ns);
    std::deque<Outgoing> outgoing_;
    uint64_t tx_free_ns_ = 0;
};

// Walks the boot ROM from reset to the upload prompt (rate key and rate of
// the baud menu, wireless or M4 image); false when a text did not come.
bool walk_to_upload_prompt(ModelBench& b, char rate_key, uint32_t rate, bool wireless);

std::vector<uint8_t> random_image(size_t size, uint32_t seed);

// The Kermit sender on the bench's wire, reading `image`.
struct Upload {
    ModelBench& bench;
    std::vector<uint8_t> image;
    size_t position = 0;
    Kermit* kermit = nullptr;
    bool failed = false;
    uint64_t first_byte_ns = 0;       // when the first packet was handed to the wire
    uint64_t wire_bytes = 0;          // every byte the sender sent
    uint64_t encoded_data_bytes = 0;  // data fields of the data packets

    Upload(ModelBench& b, std::vector<uint8_t> file);
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    // After kermit_start: runs until the transfer ends or `limit_ns` passes;
    // true when it completed.
    bool run(uint64_t limit_ns);
};

}  // namespace t36_test
