/*
 * Builds a card image for an update run. Source files are generated under the caller's temporary
 * folder, packed by make_package, then laid out by make_card next to an old resource set for the
 * update to clear away. File contents come from pattern() with fixed seeds and the folder names
 * derive from `name`, so cards sharing a folder need different names.
 */
#include "sweep_package.h"

#include <cstdio>

namespace updater_test {

std::string make_sweep_card(const TempDir& dir, const std::string& name, const SweepCard& what) {
    const std::string root = dir / (name + "-src");
    const std::string res = root + "/res";
    std::string firmware;
    if (what.reference) {
        write_file(root + "/fw.bin", pattern(2 * 1024 * 1024, 1));
        firmware = "--firmware " + quote(root + "/fw.bin");
        for (int i = 0; i < 3000; i++) {
            char file[64];
            // 30 folders of 100 files; 3000 times 6990 bytes is just under 20 MiB.
            std::snprintf(file, sizeof file, "/assets/d%02d/f%04d.bin", i % 30, i);
            write_file(res + file, pattern(6990, 100 + static_cast<uint32_t>(i)));
        }
    } else {
        // The last 32 KiB of bank 1 and the first 32 KiB of bank 2.
        write_file(root + "/fw.bin", pattern(64 * 1024, 1));
        firmware = "--firmware " + quote(root + "/fw.bin") + " --firmware-address 0x081F8000";
        const char* kinds[] = {"fonts", "images", "anims", "sounds"};
        for (int i = 0; i < 40; i++) {
            char file[96];
            std::snprintf(file, sizeof file, "/apps_assets/%s/set%d/file%02d.bin", kinds[i % 4],
                          i % 3, i);
            // Sizes grow from 300 to 8529 bytes, so lengths vary from file to file.
            write_file(res + file,
                       pattern(300 + static_cast<size_t>(i) * 211, 200 + static_cast<uint32_t>(i)));
        }
    }
    write_file(root + "/nwp.rps", pattern(8192, 2));
    write_file(root + "/app.rps", pattern(8192, 3));
    // The old resources and their Manifest, which the update removes.
    std::string manifest = "V:1\nT:1700000000\nD:apps_assets/old\nD:apps_assets/old/deep\n";
    for (int i = 0; i < 5; i++) {
        // Odd numbers go one folder deeper, so both listed folders hold files.
        const std::string path = std::string("apps_assets/old/") + (i % 2 ? "deep/" : "") +
                                 "stale" + std::to_string(i) + ".txt";
        std::string text;
        for (int k = 0; k < 50 + i * 40; k++) text += "stale " + std::to_string(i) + "\n";
        write_text(root + "/old/" + path, text);
        // The size is the real one, 400 bytes for stale0 up to 1680 for stale4, while the hash is
        // a dummy of 32 zeros.
        manifest +=
            "F:" + std::string(32, '0') + ":" + std::to_string(text.size()) + ":" + path + "\n";
    }
    write_text(root + "/old/Manifest", manifest);
    const std::string pkg = make_package(
        dir, name + "-pkg",
        firmware + " --wifi-app " + quote(root + "/app.rps") + " --wifi-nwp " +
            quote(root + "/nwp.rps") + " --resources " + quote(res) + " " + what.pack_options);
    CardLayout layout;
    layout.package = pkg;
    layout.ext_content = {root + "/old/apps_assets", root + "/old/Manifest"};
    // FAT32 needs at least 65525 clusters, about 32 MiB even with 512-byte clusters, so a 16M /bkp
    // would be too small for it.
    layout.create_options =
        what.fat32 ? "--size 128M --bkp-size 40M --fs fat32" : "--size 128M --bkp-size 16M";
    return make_card(dir, name, layout);
}

}  // namespace updater_test
