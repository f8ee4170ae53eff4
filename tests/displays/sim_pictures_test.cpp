// t36-sim's pictures of the panels (--frames, --gif, --view) on a small
// update, checked with the peers: pngcheck takes every frame file, gifsicle
// counts one GIF frame per change, and two runs give the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sim_harness.h"

using namespace updater_test;
namespace fs = std::filesystem;

namespace {

// A firmware-only update, with a charger reporting a battery so that the
// front panel starts too.
struct UpdateCard {
    TempDir dir;
    std::string card, scenario;
    UpdateCard() {
        write_file(dir / "fw.bin", pattern(16384, 7));
        const std::string pkg = make_package(dir, "pkg", "--firmware " + quote(dir / "fw.bin"));
        card = make_card(dir, "card.img", {pkg});
        scenario = dir / "scenario.txt";
        write_text(scenario, "charger = yes\ncharger_battery = 1\n");
    }
    // A fresh copy of the card (the run changes it).
    std::string copy(const std::string& name) const {
        fs::copy_file(card, dir / name, fs::copy_options::overwrite_existing);
        return dir / name;
    }
};

std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SimPictures, FramesAndGifOfAnUpdate) {
    UpdateCard u;
    struct Run {
        std::string frames, gif;
        Shell shell;
    } runs[2];
    for (int i = 0; i < 2; i++) {
        Run& r = runs[i];
        r.frames = u.dir / ("frames" + std::to_string(i));
        r.gif = u.dir / ("run" + std::to_string(i) + ".gif");
        r.shell = sh(bin("t36-sim") + " --card " + quote(u.copy("run.img")) + " --scenario " +
                     quote(u.scenario) + " --quiet --frames " + quote(r.frames) + " --gif " +
                     quote(r.gif));
        ASSERT_EQ(r.shell.status, 0) << r.shell.out;
    }
    const std::vector<std::string> names = files_in(runs[0].frames);
    // Names: <panel>_<seconds>.<microseconds>s.png; one time may have both panels.
    std::set<std::string> times;
    size_t back = 0, front = 0;
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        const bool is_back = n.rfind("back_", 0) == 0, is_front = n.rfind("front_", 0) == 0;
        ASSERT_TRUE(is_back || is_front);
        const std::string time = n.substr(n.find('_') + 1);
        ASSERT_EQ(time.size(), std::string("00012.345678s.png").size());
        times.insert(time);
        back += is_back;
        front += is_front;
    }
    EXPECT_GE(back, 5u) << "the update's screens";
    EXPECT_GE(front, 5u);
    EXPECT_NE(runs[0].shell.out.find("pictures: " + std::to_string(back) +
                                     " changes of the back glass, " + std::to_string(front) +
                                     " of the front"),
              std::string::npos)
        << runs[0].shell.out;

    const Shell png = sh("cd " + quote(runs[0].frames) + " && pngcheck -q *.png");
    EXPECT_EQ(png.status, 0) << png.out;
    const Shell info = sh("gifsicle --info " + quote(runs[0].gif));
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find(" " + std::to_string(times.size()) + " images"), std::string::npos)
        << "one GIF frame per instant that a panel changed: " << times.size() << "\n"
        << info.out.substr(0, 200);

    // The GIF stores each frame as the rectangle that changed: put back
    // together by ImageMagick, its last frame shows the last back picture.
    const std::string last_back =
        runs[0].frames + "/" +
        *std::find_if(names.rbegin(), names.rend(),
                      [](const std::string& n) { return n.rfind("back_", 0) == 0; });
    const Shell last =
        sh("convert " + quote(runs[0].gif) + " -coalesce -delete 0--2 -crop 640x320+0+0 +repage " +
           quote(u.dir / "last.png") + " && compare -metric AE " + quote(u.dir / "last.png") + " " +
           quote(last_back) + " null: 2>&1");
    EXPECT_EQ(last.out, "0") << last_back;

    EXPECT_EQ(files_in(runs[1].frames), names);
    for (const std::string& n : names)
        EXPECT_EQ(read_file(runs[0].frames + "/" + n), read_file(runs[1].frames + "/" + n)) << n;
    EXPECT_EQ(read_file(runs[0].gif), read_file(runs[1].gif));
}

// The front glass is looked at when its own scan reports a change, not on
// the back panel's frame-sync edges: with those a second apart, front
// frames still follow each other closer than that.
TEST(SimPictures, FrontChangesAreSeenAtTheirOwnInstants) {
    UpdateCard u;
    write_text(u.scenario, "charger = yes\ncharger_battery = 1\nback_display_frame_sync = 1s\n");
    const std::string frames = u.dir / "frames";
    const Shell run = sh(bin("t36-sim") + " --card " + quote(u.copy("run.img")) + " --scenario " +
                         quote(u.scenario) + " --quiet --frames " + quote(frames));
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<double> front;
    for (const std::string& n : files_in(frames)) {
        if (n.rfind("front_", 0) == 0) front.push_back(std::stod(n.substr(6)));
    }
    ASSERT_GE(front.size(), 3u);
    double closest = 1e9;
    for (size_t i = 1; i < front.size(); i++) closest = std::min(closest, front[i] - front[i - 1]);
    EXPECT_LT(closest, 0.5) << front.size() << " front frames";
}

TEST(SimPictures, ViewGivesTheTerminalBack) {
    UpdateCard u;
    const Shell run = sh(bin("t36-sim") + " --card " + quote(u.copy("run.img")) + " --view");
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
    // The panels' area is kept above a scrolling region, reset at the end.
    EXPECT_NE(run.out.find("\x1b[2J\x1b[51;"), std::string::npos);
    const size_t reset = run.out.rfind("\x1b[r");
    ASSERT_NE(reset, std::string::npos);
    EXPECT_NE(run.out.find("outcome: condition met", reset), std::string::npos);
}

TEST(SimPictures, OutputsThatCannotBeWrittenAreUsageErrors) {
    UpdateCard u;
    write_text(u.dir / "plain", "x");
    fs::create_directory(u.dir / "folder");
    const struct {
        const char* option;
        std::string path;
        const char* says;
    } cases[] = {
        {"--frames", u.dir / "plain", "is not a folder"},
        {"--frames", u.dir / "plain/sub", "cannot make the folder"},
        {"--frames", u.dir / "missing/sub", "cannot make the folder"},
        {"--gif", u.dir / "folder", "is a folder"},
        {"--gif", u.dir / "missing/run.gif", "no folder"},
        {"--gif", u.dir / "plain/run.gif", "no folder"},
    };
    const std::vector<uint8_t> card = read_file(u.card);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.path);
        const Shell run = sh(bin("t36-sim") + " --card " + quote(u.card) + " --quiet " + c.option +
                             " " + quote(c.path));
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(std::string(c.option) + ": "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    }
    // The sweep makes no pictures.
    const Shell sweep = sh(bin("t36-sim") + " --card " + quote(u.card) +
                           " --powercut-sweep --gif " + quote(u.dir / "sweep.gif"));
    EXPECT_EQ(sweep.status, 1) << sweep.out;
    EXPECT_NE(sweep.out.find("not for --powercut-sweep"), std::string::npos) << sweep.out;
    EXPECT_EQ(read_file(u.card), card) << "the card was changed";
    EXPECT_EQ(files_in(u.dir / "folder"), std::vector<std::string>{});
}

}  // namespace
