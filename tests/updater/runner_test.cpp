// The runner t36-sim as a user calls it: options, exit status, summary.
#include <gtest/gtest.h>

#include <filesystem>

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
    for (const char* stage :
         {"Checking DFU file", "Writing flash", "Validating flash", "Extracting resources",
          "heap high-water mark",
          // CPU time per stage and per thread, handlers as their own lines
          "\n    cpu ", "cpu time per thread", "    UpdateExecutorSvc ", "    SysTick "}) {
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
    // The console as the firmware writes it into USART6 shows the same bytes
    // up to the text (the run stops when the text is written instead of when
    // the line has carried it).
    write_text(dir / "log.scenario", "console = log\n");
    const std::string until = " --until 'Stage 3, progress 0' --color never";
    Shell line_console = sh(sim + until);
    Shell log_console = sh(sim + " --scenario " + quote(dir / "log.scenario") + until);
    EXPECT_EQ(log_console.status, 0) << log_console.out;
    const auto console_of = [](const std::string& out) {
        return out.substr(0, out.find("== t36-sim summary"));
    };
    EXPECT_NE(console_of(line_console.out).find("Stage 3, progress 0"), std::string::npos);
    EXPECT_EQ(console_of(log_console.out), console_of(line_console.out));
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

    // --option=value, and colour codes only when asked for (the output is no terminal).
    Shell plain = sh(bin("t36-sim") + " --card=" + quote(card) + " --flash=" + quote(flash) +
                     " --until=50ms");
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    Shell colored = sh(sim + " --until 50ms --color always");
    EXPECT_NE(colored.out.find("\x1b[0m"), std::string::npos);
    EXPECT_EQ(sh(sim + " --color sometimes").status, 1);
    EXPECT_NE(sh(bin("t36-sim") + " --version").out.find("t36-sim r"), std::string::npos);
}

// Files that are not what they are given as are refused and left as they
// are; nothing aborts.
TEST(Runner, RefusesFilesItWasNotMeantToChange) {
    TempDir dir;
    write_file(dir / "fw.bin", pattern(16384, 5));
    std::string pkg = make_package(dir, "pkg", "--firmware " + quote(dir / "fw.bin"));
    std::string card = make_card(dir, "card.img", {pkg});
    write_file(dir / "big.img", std::vector<uint8_t>(5u << 20, 0x5A));
    write_file(dir / "small.img", std::vector<uint8_t>(1u << 20, 0xFF));
    write_file(dir / "state.bin", pattern(2248, 9));
    write_file(dir / "empty.img", {});
    write_file(dir / "tiny.img", pattern(1000, 3));
    std::filesystem::create_directory(dir / "folder.img");
    struct Case {
        const char* what;
        std::string options;
        std::string untouched;  // a file that must keep its size and bytes
        const char* message;
    } cases[] = {
        {"flash larger than the board's",
         "--card " + quote(card) + " --flash " + quote(dir / "big.img"), dir / "big.img",
         "the board's flash is 4194304 bytes"},
        {"flash smaller than the board's",
         "--card " + quote(card) + " --flash " + quote(dir / "small.img"), dir / "small.img",
         "the board's flash is 4194304 bytes"},
        {"state file of another program",
         "--card " + quote(card) + " --state " + quote(dir / "state.bin"), dir / "state.bin",
         "not a state file written by t36-sim"},
        {"empty card image", "--card " + quote(dir / "empty.img"), dir / "empty.img",
         "too small for a card image"},
        {"card image of 1000 bytes", "--card " + quote(dir / "tiny.img"), dir / "tiny.img",
         "too small for a card image"},
        {"card image that is a folder", "--card " + quote(dir / "folder.img"), "",
         "not a card image file"},
        {"bus trace in a folder that does not exist",
         "--card " + quote(card) + " --trace " + quote(dir / "none/t.vcd"), "", "--trace: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> before =
            c.untouched.empty() ? std::vector<uint8_t>{} : read_file(c.untouched);
        Shell run = sh(bin("t36-sim") + " " + c.options + " --limit 1s");
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        if (!c.untouched.empty()) {
            EXPECT_TRUE(read_file(c.untouched) == before);
        }
    }

    // A bus trace is written whole when the run ends.
    const std::string vcd = dir / "bus.vcd";
    EXPECT_EQ(sh(bin("t36-sim") + " --card " + quote(card) + " --trace " + quote(vcd) +
                 " --until 50ms --quiet")
                  .status,
              0);
    const std::vector<uint8_t> trace = read_file(vcd);
    EXPECT_EQ(std::string(trace.begin(), trace.end()).rfind("$timescale 1 ns $end", 0), 0u);

    // A state file t36-sim wrote is taken again.
    const std::string state = dir / "kept.state";
    EXPECT_EQ(sh(bin("t36-sim") + " --card " + quote(card) + " --state " + quote(state) +
                 " --until 50ms --quiet")
                  .status,
              0);
    Shell again = sh(bin("t36-sim") + " --card " + quote(card) + " --state " + quote(state) +
                     " --until 50ms --quiet");
    EXPECT_EQ(again.status, 0) << again.out;
}

// A failed update ends with its failure text and code and an exit status of
// its own, apart from a run that only passed its limit.
TEST(Runner, FailedUpdateIsNamedInTheSummary) {
    TempDir dir;
    write_file(dir / "fw.bin", pattern(16384, 5));
    std::string pkg = make_package(dir, "pkg", "--firmware " + quote(dir / "fw.bin"));
    std::string card = make_card(dir, "card.img", {pkg});
    ASSERT_EQ(sh(bin("t36-card") + " rm " + quote(card + ":/ext/update/pkg/firmware.dfu")).status,
              0);
    Shell run = sh(bin("t36-sim") + " --card " + quote(card) + " --quiet --limit 20s");
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("outcome: update failed"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failure: No DFU file #[1-55]"), std::string::npos) << run.out;
}

// An empty card slot (scenario key card_inserted = false) needs no card
// image; a card image given anyway is neither opened nor made.
TEST(Runner, EmptyCardSlotRunsWithoutACardImage) {
    TempDir dir;
    write_text(dir / "empty_slot.scenario", "card_inserted = false\n");
    const std::string slot = " --scenario " + quote(dir / "empty_slot.scenario");
    const std::string absent = dir / "never_made.img";
    write_file(dir / "kept.img", pattern(2u << 20, 7));
    const std::vector<uint8_t> kept = read_file(dir / "kept.img");
    for (const std::string& card :
         {std::string(), " --card " + quote(absent), " --card " + quote(dir / "kept.img")}) {
        SCOPED_TRACE(card);
        Shell run = sh(bin("t36-sim") + slot + card + " --quiet --limit 5s");
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_NE(run.out.find("failure: Manifest pointer error #[1-15]"), std::string::npos)
            << run.out;
    }
    EXPECT_FALSE(std::filesystem::exists(absent));
    EXPECT_TRUE(read_file(dir / "kept.img") == kept);
    // The card image stays required while a card is in the slot, and the
    // key takes only true or false.
    write_text(dir / "inserted.scenario", "card_inserted = true\n");
    EXPECT_EQ(sh(bin("t36-sim") + " --scenario " + quote(dir / "inserted.scenario")).status, 1);
    write_text(dir / "bad.scenario", "card_inserted = maybe\n");
    Shell bad = sh(bin("t36-sim") + " --scenario " + quote(dir / "bad.scenario"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("card_inserted is true or false"), std::string::npos) << bad.out;
    EXPECT_EQ(sh(bin("t36-sim") + slot + " --powercut-sweep").status, 1);
}

}  // namespace
