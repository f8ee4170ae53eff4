// The firmware stage's reads of the DFU file on the virtual board: the CRC
// pass (stage 2) and the comparison (stage 4) must move many blocks per card
// command, also where the element data starts at an odd file offset.
#include <gtest/gtest.h>
#include <sim/cost_table.h>
#include <sim/cpu.h>

#include <algorithm>
#include <filesystem>

#include "sim_harness.h"

using namespace updater_test;
namespace fs = std::filesystem;

namespace {

TEST(FirmwareStage, DfuReadsStayNearTheCardReadLimit) {
    TempDir dir;
    const std::vector<uint8_t> image = pattern(512 * 1024, 5);
    write_file(dir / "fw.bin", image);
    const std::string package = make_package(dir, "fw", "--firmware " + quote(dir / "fw.bin"));
    const std::string dfu = package + "/firmware.dfu";
    // t36-pack's file: prefix (11), target prefix (274), element header (8):
    // the data starts at 293, 219 bytes before a sector boundary.
    const std::vector<uint8_t> bytes = read_file(dfu);
    ASSERT_GT(bytes.size(), 293u + image.size());
    ASSERT_TRUE(std::equal(image.begin(), image.end(), bytes.begin() + 293));
    const std::string card = make_card(dir, "card.img", CardLayout{package});
    const BoardRun run = run_board(scenario(card, dir / "flash.bin"));
    ASSERT_TRUE(run.child_ok);
    ASSERT_EQ(run.exit_status(), 0) << run.console();

    // Each stage reads the whole file once. Its card time for those reads
    // must be near what the reads cost in 8 KiB commands; one block per
    // command costs several times that.
    const double limit = card_read_seconds(run.report, fs::file_size(dfu), 8192);
    // The DFU check also runs the CRC over the file, after each read (the
    // CPU does not read and compute at once), in 512-byte calls.
    SimCostUnits crc;
    crc.calls = (fs::file_size(dfu) + 511) / 512;
    crc.n[0] = fs::file_size(dfu);
    const double crc_s = static_cast<double>(sim_routine_cycles(SimRoutine::Crc32, crc)) /
                         static_cast<double>(SIM_CPU_HZ);
    struct Stage {
        int number;
        const char* what;
        double cpu_s;  // computation the stage must do besides its reads
    };
    for (const Stage& stage : {Stage{2, "DFU check", crc_s}, Stage{4, "flash comparison", 0}}) {
        const StageTime time = stage_time(run.report, stage.number);
        EXPECT_GT(time.card_read_s, limit) << stage.what << ": the stage reads the whole file";
        EXPECT_LT(time.card_read_s, 1.5 * limit)
            << stage.what << ": the card spent " << time.card_read_s
            << " s of virtual time reading; reading the file in 8 KiB commands takes " << limit;
        EXPECT_GT(time.total_s, limit + stage.cpu_s) << stage.what;
        // Other threads' computation (the GUI drawing the install scene)
        // also takes the CPU during the stage.
        const double cpu_s = std::max(stage.cpu_s, time.compute_s);
        EXPECT_LT(time.total_s, 2.5 * limit + cpu_s)
            << stage.what << " took " << time.total_s << " s, of which " << cpu_s
            << " s charged computation";
    }
}

}  // namespace
