// The runner t36-sim as a user calls it: options, exit status, summary.
#include <gtest/gtest.h>

#include "sim_harness.h"

using namespace updater_test;

namespace {

TEST(Runner, SummaryAndExitStatus) {
    TempDir dir;
    write_file(dir / "fw.bin", pattern(16384, 5));
    write_text(dir / "res/a.txt", "a");
    std::string pkg = make_package(
        dir, "pkg", "--firmware " + quote(dir / "fw.bin") + " --resources " + quote(dir / "res"));
    std::string card = make_card(dir, "card.img", {pkg});
    std::string flash = dir / "flash.bin";
    const std::string sim = bin("t36-sim") + " --card " + quote(card) + " --flash " + quote(flash);

    Shell done = sh(sim);
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_NE(done.out.find("== t36-sim summary"), std::string::npos);
    for (const char* stage : {"Checking DFU file", "Writing flash", "Validating flash",
                              "Extracting resources", "heap high-water mark"}) {
        EXPECT_NE(done.out.find(stage), std::string::npos) << stage << "\n" << done.out;
    }
    // The flash file was created and written in place.
    EXPECT_EQ(read_file(flash).size(), 4u * 1024 * 1024);

    // The pointer file stays, so every start installs again; these runs
    // stop early, on a log text and at a time.
    Shell text = sh(sim + " --until 'Stage 3, progress 0' --quiet");
    EXPECT_EQ(text.status, 0) << text.out;
    EXPECT_EQ(text.out.find("[UpdExecWorker]"), std::string::npos)
        << "--quiet prints the summary only";
    Shell time = sh(sim + " --until 50ms");
    EXPECT_EQ(time.status, 0) << time.out;
    Shell limit = sh(sim + " --until 'never printed' --limit 2s");
    EXPECT_EQ(limit.status, 3) << limit.out;

    // Usage errors.
    EXPECT_EQ(sh(bin("t36-sim")).status, 1);
    EXPECT_EQ(sh(bin("t36-sim") + " --card " + quote(dir / "none.img")).status, 1);
    EXPECT_EQ(sh(sim + " --limit soon").status, 1);
    Shell help = sh(bin("t36-sim") + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--until"), std::string::npos);
}

}  // namespace
