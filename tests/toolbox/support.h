// Shared helpers of the toolbox tests: a fresh in-memory card published as
// "storage", captured log lines, host tools.
#pragma once

#include <gtest/gtest.h>
#include <toolbox_host/host_core.h>
#include <toolbox_host/host_hal.h>
#include <toolbox_host/host_storage.h>

#include <cstdint>
#include <string>
#include <vector>

namespace toolbox_test {

// Every test starts with an empty card and an empty log.
class CardTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& log() const { return host_core_log(); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    size_t count_logged(const std::string& text) const;

    Storage* card = nullptr;
};

std::vector<uint8_t> bytes(const std::string& text);
std::vector<uint8_t> random_bytes(size_t size, uint32_t seed);
// Some compressible text (words, numbers, line breaks).
std::vector<uint8_t> sample_text(size_t size);

// A fresh temporary directory on the host (removed at exit of the process).
std::string make_temp_dir();
void write_host_file(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> read_host_file(const std::string& path);
// Runs a shell command; returns its exit status. Fails the test loudly when
// the program is missing.
int run(const std::string& command);
void require_program(const std::string& name, const std::string& package);

}  // namespace toolbox_test
