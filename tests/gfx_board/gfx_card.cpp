/*
 * Builds card images with known files for the board tests and reads files back, by running mtools
 * commands on the "/ext" partition of the image. Contents pass through host files in the card's
 * temporary folder in both directions. A command that fails while a card or the font is being made
 * is reported as a test failure, and the code goes on.
 */
#include "gfx_card.h"

#include <filesystem>

using namespace storage_test;

namespace gfx_board {

GfxCard::GfxCard(const std::map<std::string, std::vector<uint8_t>>& files) {
    image = make_card(dir / "card.img", 64, {{Fs::Fat16, 32768}, {Fs::Fat32, 0}});
    const std::string img = image.mtools_image(1);
    // Kept across all files, so a folder shared by several of them is made once; a second mmd
    // would clash with the existing one.
    std::map<std::string, bool> made;
    int n = 0;
    for (const auto& [path, data] : files) {
        // Parent folders, outermost first.
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            // The search starts at 1 to skip the leading slash: "/dir/sub/a.txt" gives "/dir",
            // then "/dir/sub".
            const std::string folder = path.substr(0, slash);
            if (made[folder]) continue;
            made[folder] = true;
            EXPECT_EQ(sh("mmd -i " + img + " " + quote("::" + folder)).status, 0) << folder;
        }
        const std::string host = dir / ("in" + std::to_string(n++));
        write_host_file(host, data);
        RunResult r = sh("mcopy -i " + img + " " + quote(host) + " " + quote("::" + path));
        EXPECT_EQ(r.status, 0) << path << ": " << r.out;
    }
}

std::vector<uint8_t> GfxCard::host_read(const std::string& path) {
    const std::string out = dir / "out.bin";
    // The name is reused by each call, so the copy from an earlier call is dropped first.
    std::filesystem::remove(out);
    RunResult r =
        sh("mcopy -n -i " + image.mtools_image(1) + " " + quote("::" + path) + " " + quote(out));
    if (r.status != 0) return {};
    return read_host_file(out);
}

std::vector<uint8_t> tool_font() {
    // The tool runs once per process, and again only if the result was empty. Callers get a copy,
    // so a test can cut its font short without changing the stored one.
    static std::vector<uint8_t> font;
    if (font.empty()) {
        TempDir dir;
        const std::string out = dir / "f.font";
        RunResult r =
            sh(std::string(T36_ASSET_TOOL) + " font /usr/share/fonts/X11/misc/6x10.pcf.gz " +
               quote(out) + " --bpp 1 --range 0x20-0x7E");
        EXPECT_EQ(r.status, 0) << r.out;
        font = read_host_file(out);
    }
    return font;
}

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace gfx_board
