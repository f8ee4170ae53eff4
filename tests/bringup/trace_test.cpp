// The pin-level trace of I2C1 and SPI1, decoded by sigrok-cli (a peer we
// did not write): the bytes on the wire are the bytes the hardware layer
// was asked to send.
#include <gtest/gtest.h>
#include <sim/trace/vcd.h>
#include <toka_hal/toka_hal_i2c.h>
#include <toka_hal/toka_hal_spi_config.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bus_board.h"

using namespace bringup_test;

namespace {

// The 7-bit bus address. The device model and the decoder's output use it as it stands; the
// hardware layer's write takes it shifted left by one, 0xD6.
constexpr uint8_t kCharger = 0x6B;
constexpr uint8_t kChargerReg = 0x0F, kChargerValue = 0xA5;
constexpr size_t kFrameBytes = 6406;

// Runs `command`, returning its standard output; fails the test when it
// does not exit 0.
std::string run(const std::string& command) {
    std::string out;
    // Standard error joins the captured text, so a failure shows the tool's own message;
    // bytes_after skips such lines as long as they lack its tag.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command << "\n" << out.substr(0, 2000);
    return out;
}

// The hexadecimal bytes of every output line that contains `tag`, in order.
std::vector<uint8_t> bytes_after(const std::string& output, const std::string& tag) {
    std::vector<uint8_t> bytes;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(tag);
        if (at == std::string::npos) continue;
        // Each word after the tag must be a hexadecimal number: "Data write: 0F" gives 0x0F, while
        // std::stoul throws on a word that is not one.
        std::istringstream words(line.substr(at + tag.size()));
        std::string word;
        while (words >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
    return bytes;
}

TEST(Buses, TraceDecodesWithSigrok) {
    ASSERT_EQ(std::system("command -v sigrok-cli >/dev/null"), 0)
        << "sigrok-cli is missing: bash scripts/deps.sh installs it";
    BusModels m;
    RegisterDevice charger;
    m.i2c.attach(kCharger, &charger);
    sim::trace::BusTrace trace;
    // Both buses record into one trace, so a single file serves both decoder runs, each picking
    // its signals by name.
    m.i2c.set_trace(&trace);
    m.spi.set_trace(&trace);
    std::vector<uint8_t> frame(kFrameBytes);
    // 37 * i alone repeats every 256 bytes; the i >> 7 term shifts the pattern, so byte 0 is 0 but
    // byte 256 is 2, and a lost or repeated block of 256 shows up.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37 + (i >> 7));
    bool ok_i2c = false, ok_spi = false;
    TaskRun task = run_task([&] {
        platform_start();
        toka_hal_i2c_init_early();
        toka_hal_spi_config_init_early();
        toka_hal_i2c_acquire(&toka_hal_i2c_handle_1);
        ok_i2c = toka_hal_i2c_write_reg_8(&toka_hal_i2c_handle_1, kCharger << 1, kChargerReg,
                                          kChargerValue, 10);
        toka_hal_i2c_release(&toka_hal_i2c_handle_1);
        toka_hal_gpio_init_simple(&gpio_back_display_dc, GpioModeOutputPushPull);
        toka_hal_spi_acquire(&toka_hal_spi_bus_handle_back_display);
        toka_hal_gpio_write(&gpio_back_display_dc, true);
        ok_spi = toka_hal_spi_bus_tx(&toka_hal_spi_bus_handle_back_display, frame.data(),
                                     frame.size(), 100);
        toka_hal_spi_release(&toka_hal_spi_bus_handle_back_display);
    });
    ASSERT_EQ(task.outcome, SimOutcome::Stopped) << task.log;
    ASSERT_TRUE(ok_i2c && ok_spi);

    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/t36-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/t.vcd";
    std::string error;
    ASSERT_TRUE(trace.write_file(path, &error)) << error;

    const std::string i2c = run("sigrok-cli -I vcd -i " + path +
                                " -P i2c:scl=scl:sda=sda -A i2c=address-write:data-write");
    EXPECT_EQ(bytes_after(i2c, "Address write:"), std::vector<uint8_t>{kCharger}) << i2c;
    // The register number travels as an ordinary data byte ahead of the value, hence two data
    // writes: 0F, then A5.
    EXPECT_EQ(bytes_after(i2c, "Data write:"), (std::vector<uint8_t>{kChargerReg, kChargerValue}))
        << i2c;
    // cpol=1 and cpha=1 tell the decoder that the clock idles high and data is sampled on the
    // second edge; other settings could shift the decoded bits.
    const std::string spi = run("sigrok-cli -I vcd -i " + path +
                                " -P spi:clk=sclk:mosi=mosi:cs=cs:cpol=1:cpha=1 -A spi=mosi-data");
    EXPECT_EQ(bytes_after(spi, "spi-1:"), frame) << spi.substr(0, 500);
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}

// With the parent directory absent, both the check made in advance and the write itself report
// failure, and the check's error text names the path.
TEST(Buses, TraceFileThatCannotBeWritten) {
    std::string error;
    EXPECT_FALSE(sim::trace::BusTrace::can_write("/nonexistent-dir/t.vcd", &error));
    EXPECT_NE(error.find("/nonexistent-dir/t.vcd"), std::string::npos) << error;
    sim::trace::BusTrace trace;
    EXPECT_FALSE(trace.write_file("/nonexistent-dir/t.vcd", &error));
}

}  // namespace
