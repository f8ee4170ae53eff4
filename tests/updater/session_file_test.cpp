// The session file on the virtual board: one too large to read is handled as
// an unparsable one, so the update runs with every payload switched on
// instead of the device running out of memory on every start.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim_harness.h"

using namespace updater_test;

namespace {

TEST(SessionFile, OneOfOneAndAHalfMegabytesGivesTheDefaults) {
    TempDir dir;
    write_file(dir / "fw.bin", pattern(8192, 71));
    const std::string pkg = make_package(dir, "fw", "--firmware " + quote(dir / "fw.bin"));
    // Well-formed, and it would switch the firmware off if it were read.
    std::string session = R"({"do_update_u5_firmware": false, "pad": ")";
    session.append(1536 * 1024 - session.size() - 2, 'x');
    write_text(pkg + "/.update_session.json", session + "\"}");
    const std::string card = make_card(dir, "card.img", {pkg});

    const BoardRun run = run_board(scenario(card, dir / "flash.bin"));
    ASSERT_TRUE(run.child_ok);
    EXPECT_EQ(run.exit_status(), 0) << run.console();
    EXPECT_EQ(run.report.outcome, SimOutcome::Reset) << run.console();
    const auto worker = log_messages(run.console(), "UpdExecWorker");
    EXPECT_NE(std::find(worker.begin(), worker.end(), "Stage 3, progress 0"), worker.end())
        << "the firmware stage ran: the default switches stood in";
    EXPECT_NE(run.console().find("/ext/.update_session.json is too large (1572864 bytes"),
              std::string::npos)
        << run.console();
    EXPECT_FALSE(card_exists(card, "/ext/.update_session.json")) << "deleted after the success";
}

}  // namespace
