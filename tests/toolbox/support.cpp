/*
 * Gives each toolbox test a fresh card and provides data and host tools. SetUp() resets the log,
 * the records and the hardware values, then creates the card and publishes it as the "storage"
 * record; TearDown() undoes this in reverse. The remaining functions build repeatable test data,
 * exchange files with the host and run shell commands there.
 */
#include "support.h"

#include <toka/core/record.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace toolbox_test {

void CardTest::SetUp() {
    host_core_clear_log();
    host_core_set_log_level(TokaLogLevelDebug);
    host_core_reset_records();
    host_hal_set_hw_target(7);
    host_hal_set_flash_kib(4096);
    card = host_storage_alloc();
    toka_record_create("storage", card);
}

void CardTest::TearDown() {
    // Drops the record before the card it points to is freed.
    host_core_reset_records();
    host_storage_free(card);
}

size_t CardTest::count_logged(const std::string& text) const {
    size_t count = 0;
    // Continues one character after each match, so overlapping matches count too.
    for (size_t pos = log().find(text); pos != std::string::npos; pos = log().find(text, pos + 1)) {
        count++;
    }
    return count;
}

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

std::vector<uint8_t> sample_text(size_t size) {
    static const char* words[] = {"update ",   "package ", "firmware ", "resource ",
                                  "manifest ", "the ",     "a ",        "card ",
                                  "flash ",    "page ",    "\n"};
    std::mt19937 rng(1234);
    std::string text;
    while (text.size() < size) {
        // The 11 must equal the number of words above.
        text += words[rng() % 11];
        if (rng() % 7 == 0) text += std::to_string(rng() % 1000) + " ";
    }
    // The last word may overshoot the size; cut it off.
    text.resize(size);
    return bytes(text);
}

std::string make_temp_dir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/toolbox_test_XXXXXX";
    char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    static std::vector<std::string> dirs;
    // Declared after the list, so it is destroyed before it at exit and can still read the paths.
    static struct Cleanup {
        ~Cleanup() {
            std::error_code ec;
            for (auto& d : dirs) std::filesystem::remove_all(d, ec);
        }
    } cleanup;
    dirs.push_back(dir);
    return dir;
}

void write_host_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run(const std::string& command) {
    int status = std::system(command.c_str());
    // A command ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void require_program(const std::string& name, const std::string& package) {
    if (run("command -v " + name + " > /dev/null 2>&1") != 0) {
        FAIL() << name << " is missing: install the Debian package " << package;
    }
}

}  // namespace toolbox_test
