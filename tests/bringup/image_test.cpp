// The whole image (board start-up and the generated service table) boots on
// the virtual board through the full early and thread start-up.
#include <gtest/gtest.h>
#include <sim/board/board.h>
#include <sim/board/models.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string temp_card() {
    auto dir = std::filesystem::temp_directory_path() / ("bringup_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / "card.img";
    std::filesystem::remove(path);
    // A blank 32 MiB card: start-up does not need a filesystem.
    std::filesystem::resize_file(
        [&] {
            std::ofstream(path).flush();
            return path;
        }(),
        32u << 20);
    return path.string();
}

TEST(Image, BootsThroughTheWholeStartUp) {
    sim::board::Scenario scenario;
    scenario.card_path = temp_card();
    scenario.until.kind = sim::board::Until::LogText;
    scenario.until.text = "Startup complete";
    scenario.limit_ms = 20000;
    // Every line the log formats, also those before the console port runs.
    scenario.console = sim::board::Scenario::ConsoleSource::Log;
    sim::board::Board board(scenario);
    sim::board::RunReport report = board.run();
    const std::string& console = report.console;
    ASSERT_TRUE(report.until_met) << sim_outcome_name(report.outcome) << " " << report.end_reason
                                  << "\n"
                                  << console;
    EXPECT_FALSE(report.crashed) << console;

    // The start-up lines of the hardware layer, in the order of its sequence.
    const std::vector<std::string> in_order = {
        "[MPU] \x1b[0mInitialization successful",
        "[TokaHalOs] \x1b[0mInit OK",
        "[TokaHalClock] \x1b[0mInit OK",
        "[TokaHalUsb] \x1b[0mInit OK",
        "[TokaHalSAI] \x1b[0mmckdiv: 14, real_freq: 44642",
        "[TokaHalSAI] \x1b[0merror: 1.23%",
        "[TokaHalSAI] \x1b[0mtoka_hal_sai_init done",
        "[Vornel] \x1b[0mBoot mode 0",
        "[Vornel] \x1b[0mStartup complete",
    };
    size_t at = 0;
    for (const std::string& line : in_order) {
        const size_t found = console.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n"
                                            << console;
        at = found;
    }

    // The clock tree the board runs on.
    auto& models = board.models();
    EXPECT_EQ(models.rcc.sysclk_hz(), 160000000u);
}

}  // namespace
