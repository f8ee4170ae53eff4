// The storage API on the virtual board against volumes and trees made by the
// peer tools, and the peer tools against what the storage API wrote.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "storage_board.h"

using namespace storage_test;

namespace {

// One kind of volume to test. The card size is chosen with the type, since the number of clusters
// decides which FAT type a volume can be.
struct Volume {
    const char* name;
    Fs fs;
    uint32_t card_mib;  // the second partition is the card minus 16 MiB
    const char* mkfs_options;
};

// FAT32 in 4 KiB clusters: mtools cannot place a long name's entries across
// two 512-byte clusters.
const Volume kFatVolumes[] = {
    {"FAT12", Fs::Fat12, 24, ""},
    {"FAT16", Fs::Fat16, 64, ""},
    {"FAT32", Fs::Fat32, 300, "-s 8"},
};

// The first partition takes 32768 sectors, or 16 MiB, and the size 0 gives the second one the
// rest. The volume under test is therefore partition index 1, mounted as "/ext".
CardImage card_with(const TempDir& dir, const Volume& v) {
    return make_card(dir / "card.img", v.card_mib, {{Fs::Fat16, 32768}, {v.fs, 0, v.mkfs_options}});
}

// Runs one of the mtools on a partition inside the image. The arguments go to the shell as they
// are, so callers quote host paths and names with spaces.
RunResult mtools(const CardImage& card, size_t partition, const std::string& command,
                 const std::string& args) {
    return sh(tool(command, "mtools") + " -i " + card.mtools_image(partition) + " " + args);
}

BoardResult run(const std::string& image, std::function<void(Storage*)> body) {
    BoardSpec spec;
    spec.image = image;
    spec.body = std::move(body);
    BoardResult r = boot(spec);
    EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason << "\n" << r.console;
    // An empty log from the service is the proof that both partitions mounted; a failed mount
    // leaves a message there.
    EXPECT_EQ(log_messages(r.console, "Storage"), std::vector<std::string>{}) << "both mounted";
    return r;
}

// A tree with what trips filesystems up: long and non-ASCII names, names
// that differ from their short form only in case, deep folders, sizes at
// sector and cluster edges.
Tree sample_tree() {
    // A key ending in "/" is a folder and has no data; other keys are files, and an empty value is
    // then an empty file. Folders need their own entries, as the comparison goes by key.
    Tree tree;
    tree["empty"] = {};
    tree["one"] = pattern(1, 1);
    tree["README.TXT"] = pattern(511, 2);
    tree["sector.bin"] = pattern(512, 3);
    tree["sector plus one.bin"] = pattern(513, 4);
    tree["Grüße aus Köln — ünïcödé.txt"] = pattern(4096, 5);
    // 205 characters, which takes a long run of directory entries, and 8193 bytes, one more than
    // two clusters of 4 KiB.
    tree[std::string(200, 'L') + ".long"] = pattern(8193, 6);
    tree["Mixed Case Folder/"] = {};
    tree["Mixed Case Folder/lower.txt"] = pattern(1000, 7);
    tree["Mixed Case Folder/big.bin"] = pattern(150000, 8);
    std::string deep;
    for (int i = 0; i < 6; i++) {
        // The path grows with each round and every level gets its own entry, so "level 0/" is
        // followed by "level 0/level 1/" and so on, six deep, with a file at the bottom.
        deep += "level " + std::to_string(i) + "/";
        tree[deep] = {};
    }
    tree[deep + "bottom.dat"] = pattern(70000, 9);
    tree["many/"] = {};
    for (int i = 0; i < 40; i++) {
        // Sizes run from 0 for the first file to 39 * 37 = 1443 bytes for the last, so some are
        // empty, some fit a sector and some need more.
        tree["many/entry number " + std::to_string(i) + ".txt"] =
            pattern(static_cast<size_t>(i * 37), i);
    }
    return tree;
}

void write_host_tree(const std::string& root, const Tree& tree) {
    std::filesystem::create_directories(root);
    for (const auto& [name, data] : tree) {
        if (name.back() == '/') {
            std::filesystem::create_directories(root + "/" + name);
        } else {
            write_host_file(root + "/" + name, data);
        }
    }
}

// Sets FAT32's next-free hint in FSInfo to the first cluster.
void restart_allocation_hint(const CardImage& card, size_t n) {
    // Opened for reading and writing together, which keeps the existing image; opening it for
    // writing alone would empty it.
    std::fstream f(card.path, std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff base = std::streamoff{card.partitions[n].start} * 512;
    uint8_t fsinfo[2];
    // Bytes 48 and 49 of a FAT32 boot sector hold the number of the FSInfo sector, low byte first.
    // With 1 there, the hint lies at base + 512 + 492. Data clusters are numbered from 2, hence
    // the value written.
    f.seekg(base + 48);
    f.read(reinterpret_cast<char*>(fsinfo), 2);
    f.seekp(base + (fsinfo[0] | fsinfo[1] << 8) * 512 + 492);
    const char hint[4] = {2, 0, 0, 0};
    f.write(hint, 4);
}

// Names of the entries that differ between two trees.
std::string difference(const Tree& a, const Tree& b) {
    std::string out;
    for (const auto& [name, data] : a) {
        auto it = b.find(name);
        if (it == b.end()) {
            out += "only in the first: " + name + "\n";
        } else if (it->second != data) {
            out += "differs: " + name + " (" + std::to_string(data.size()) + " vs " +
                   std::to_string(it->second.size()) + " bytes)\n";
        }
    }
    for (const auto& [name, data] : b) {
        if (!a.count(name)) out += "only in the second: " + name + "\n";
    }
    return out;
}

}  // namespace

TEST(StorageInterop, TreesCopiedInByMtoolsReadBackIdentical) {
    for (const Volume& v : kFatVolumes) {
        SCOPED_TRACE(v.name);
        TempDir dir;
        CardImage card = card_with(dir, v);
        const Tree sample = sample_tree();
        write_host_tree(dir / "tree", sample);
        RunResult copied = mtools(card, 1, "mcopy", "-s -Q " + quote(dir / "tree") + " ::/");
        ASSERT_EQ(copied.status, 0) << copied.out;
        // mcopy creates the folder "tree" itself on the volume, so the expected names all get that
        // prefix and the folder an entry of its own.
        Tree tree{{"tree/", {}}};
        for (const auto& [name, data] : sample) tree["tree/" + name] = data;
        // Fragmented files: small files, every other one deleted, then a big
        // file copied into the holes.
        for (int i = 0; i < 12; i++) {
            const std::string name = "frag" + std::to_string(i);
            write_host_file(dir / name, pattern(3000, 100 + i));
            ASSERT_EQ(mtools(card, 1, "mcopy", quote(dir / name) + " ::/").status, 0);
            // Only the odd-numbered files are expected later, since the even ones are deleted in
            // the next loop to leave the holes.
            if (i % 2) tree[name] = pattern(3000, 100 + i);
        }
        for (int i = 0; i < 12; i += 2) {
            ASSERT_EQ(mtools(card, 1, "mdel", "::/frag" + std::to_string(i)).status, 0);
        }
        // FAT32 allocates from the FSInfo hint on: point it at the start.
        if (v.fs == Fs::Fat32) restart_allocation_hint(card, 1);
        tree["fragmented.bin"] = pattern(60000, 200);
        write_host_file(dir / "fragmented.bin", tree["fragmented.bin"]);
        ASSERT_EQ(mtools(card, 1, "mcopy", quote(dir / "fragmented.bin") + " ::/").status, 0);
        const std::string extents = mtools(card, 1, "mshowfat", "::/fragmented.bin").out;
        // mshowfat prints each run of clusters in angle brackets, so counting "<" counts the
        // fragments. Without at least four, the read below would not show that cluster chains are
        // followed.
        EXPECT_GE(std::count(extents.begin(), extents.end(), '<'), 4) << extents;

        std::string seen;
        BoardSpec spec;
        spec.image = card.path;
        spec.body = [&](Storage* storage) {
            Tree read = client_tree(storage, "/ext");
            // The difference is worked out on the board's side and handed back through the after
            // hook, whose text arrives as r.after. On a mismatch the test then prints the names
            // concerned.
            seen = difference(tree, read);
        };
        spec.after = [&](sim::sdcard::Card*) { return seen; };
        BoardResult r = boot(spec);
        EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason;
        EXPECT_EQ(r.after, "");
    }
}

TEST(StorageInterop, TreesWrittenThroughTheApiReadBackWithMtools) {
    for (const Volume& v : kFatVolumes) {
        SCOPED_TRACE(v.name);
        TempDir dir;
        CardImage card = card_with(dir, v);
        Tree tree = sample_tree();
        // Two files written in turns, 4 KiB at a time, end up fragmented.
        tree["turns a"] = pattern(90000, 300);
        tree["turns b"] = pattern(90000, 301);
        run(card.path, [&](Storage* storage) {
            // The two interleaved files are left out of the tree copy, because they are created
            // below with FSOM_CREATE_NEW, which refuses a file that is already there.
            Tree plain = tree;
            plain.erase("turns a");
            plain.erase("turns b");
            EXPECT_TRUE(client_put_tree(storage, "/ext", plain));
            File* a = storage_file_alloc(storage);
            File* b = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(a, "/ext/turns a", FSAM_WRITE, FSOM_CREATE_NEW));
            ASSERT_TRUE(storage_file_open(b, "/ext/turns b", FSAM_WRITE, FSOM_CREATE_NEW));
            for (size_t at = 0; at < 90000; at += 4096) {
                // 90000 bytes take 22 rounds: 21 of 4096 and a last one of 3984.
                const size_t n = std::min<size_t>(4096, 90000 - at);
                EXPECT_EQ(storage_file_write(a, tree["turns a"].data() + at, n), n);
                EXPECT_EQ(storage_file_write(b, tree["turns b"].data() + at, n), n);
            }
            // Both handles are freed without a separate close. The comparison after the board has
            // stopped covers that the last blocks reached the card as well.
            storage_file_free(a);
            storage_file_free(b);
        });
        // The flags copy subfolders, do not ask before overwriting and stop at the first file that
        // fails, so a status of 0 covers the whole tree.
        RunResult out = mtools(card, 1, "mcopy", "-s -n -Q ::/ " + quote(dir / "out"));
        ASSERT_EQ(out.status, 0) << out.out;
        EXPECT_EQ(difference(tree, host_tree(dir / "out")), "");
        RunResult typed = mtools(card, 1, "mtype", quote("::/Mixed Case Folder/lower.txt"));
        EXPECT_EQ(typed.out, std::string(tree["Mixed Case Folder/lower.txt"].begin(),
                                         tree["Mixed Case Folder/lower.txt"].end()));
        RunResult fsck = fsck_partition(card, 1, v.fs, dir / "p.img");
        EXPECT_EQ(fsck.status, 0) << fsck.out;
    }
}

TEST(StorageInterop, ExfatVolumesMadeByMkfsTakeTrees) {
    TempDir dir;
    // mtools cannot read exFAT, so here the storage API reads back its own files and the
    // filesystem checker gives the outside opinion on the volume.
    CardImage card = make_card(dir / "card.img", 96, {{Fs::Exfat, 32768}, {Fs::Exfat, 0}});
    Tree tree = sample_tree();
    run(card.path, [&](Storage* storage) {
        EXPECT_EQ(client_tree(storage, "/ext"), Tree{}) << "a fresh volume is empty";
        EXPECT_EQ(client_tree(storage, "/bkp"), Tree{});
        EXPECT_TRUE(client_put_tree(storage, "/ext", tree));
        EXPECT_EQ(difference(tree, client_tree(storage, "/ext")), "");
        // Remove half of it again, leaving holes in the allocation.
        for (int i = 0; i < 40; i += 2) {
            const std::string name = "many/entry number " + std::to_string(i) + ".txt";
            EXPECT_EQ(storage_common_remove(storage, ("/ext/" + name).c_str()), FSE_OK);
        }
    });
    for (int i = 0; i < 40; i += 2) tree.erase("many/entry number " + std::to_string(i) + ".txt");
    RunResult fsck = fsck_partition(card, 1, Fs::Exfat, dir / "p.img");
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    // A second boot finds it all again.
    std::string seen = "not run";
    BoardSpec spec;
    spec.image = card.path;
    spec.body = [&](Storage* storage) { seen = difference(tree, client_tree(storage, "/ext")); };
    spec.after = [&](sim::sdcard::Card*) { return seen; };
    EXPECT_EQ(boot(spec).after, "");
}

TEST(StorageInterop, RepartitionedAndFormattedCardsPassTheCheckers) {
    TempDir dir;
    // A blank card: nothing mounts, so neither partition is read-only.
    const std::string image = dir / "card.img";
    ASSERT_EQ(sh("truncate -s 320M " + quote(image)).status, 0);
    {
        BoardSpec spec;
        spec.image = image;
        spec.body = [](Storage* storage) {
            EXPECT_EQ(storage_sd_make_partitions(storage), FSE_OK);
        };
        BoardResult r = boot(spec);
        EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason;
        // The list must match exactly: this one message for the blank card and nothing else, so a
        // complaint while partitioning fails the test too.
        EXPECT_EQ(log_messages(r.console, "Storage"),
                  std::vector<std::string>{"Backup mount failed: not ready"});
    }
    RunResult table = sh(tool("sfdisk", "fdisk") + " -d " + quote(image));
    ASSERT_EQ(table.status, 0) << table.out;
    // Lines such as "card.img1 : start=        2048, size=      524288, type=7".
    std::vector<Partition> parts;
    std::istringstream lines(table.out);
    for (std::string line; std::getline(lines, line);) {
        // Header lines of the dump have no "start=" and are skipped. A space in the sscanf format
        // matches any run of blanks, so the padding of the columns does not matter, but both
        // numbers must be found.
        const size_t at = line.find("start=");
        unsigned long start = 0, size = 0;
        if (at == std::string::npos ||
            sscanf(line.c_str() + at, "start= %lu, size= %lu", &start, &size) != 2) {
            continue;
        }
        Partition p;
        p.start = static_cast<uint32_t>(start);
        p.sectors = static_cast<uint32_t>(size);
        p.fs = Fs::Exfat;
        parts.push_back(p);
    }
    ASSERT_EQ(parts.size(), 2u) << table.out;
    // 524288 sectors of 512 bytes. The next two checks make sure the second partition begins after
    // the first and ends within the card's 655360 sectors, added in 64 bits so that the sum cannot
    // wrap.
    EXPECT_EQ(parts[0].sectors, 524288u) << "256 MiB of backup";
    EXPECT_GE(parts[1].start, parts[0].start + parts[0].sectors);
    EXPECT_LE(uint64_t{parts[1].start} + parts[1].sectors, 320u * 2048);
    // Built by hand from the table just read, since this image was partitioned on the board and
    // not by make_card. Both partitions must already hold valid exFAT volumes.
    CardImage card{image, parts};
    for (size_t n = 0; n < 2; n++) {
        RunResult fsck = fsck_partition(card, n, Fs::Exfat, dir / "p.img");
        EXPECT_EQ(fsck.status, 0) << "partition " << n << "\n" << fsck.out;
    }

    // The next start mounts both; formatting "/ext" labels it and leaves a
    // volume the checker accepts.
    SDFsType type = FST_UNKNOWN;
    BoardSpec spec;
    spec.image = image;
    spec.body = [&](Storage* storage) {
        EXPECT_TRUE(client_write(storage, "/ext/before", pattern(100, 1)));
        EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        // The file written before the format must be gone. The one written after it shows that the
        // new volume is usable at once, without another start.
        EXPECT_EQ(storage_common_stat(storage, "/ext/before", nullptr), FSE_NOT_EXIST);
        SDInfo info{};
        EXPECT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
        // FAT keeps labels in upper case, exFAT as given.
        EXPECT_STRCASEEQ(info.label, "Vornel SD");
        type = info.fs_type;
        EXPECT_TRUE(client_write(storage, "/ext/after", pattern(100, 2)));
        EXPECT_EQ(client_read(storage, "/ext/after"), pattern(100, 2));
    };
    spec.after = [&](sim::sdcard::Card*) { return std::to_string(type); };
    BoardResult r = boot(spec);
    EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason;
    EXPECT_EQ(log_messages(r.console, "Storage"), std::vector<std::string>{});
    const int formatted = std::atoi(r.after.c_str());
    ASSERT_TRUE(formatted == FST_FAT32 || formatted == FST_EXFAT || formatted == FST_FAT16)
        << formatted;
    // The format picks the filesystem itself, so the checker is chosen from its answer; both FAT
    // types share the Fat32 value here.
    const Fs fs = formatted == FST_EXFAT ? Fs::Exfat : Fs::Fat32;
    RunResult fsck = fsck_partition(card, 1, fs, dir / "p.img");
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    // mtools reads FAT only, so the outside look at the file and the label is left out for exFAT.
    // The label is searched for in upper case, as FAT stores it.
    if (fs != Fs::Exfat) {
        const std::vector<uint8_t> after = pattern(100, 2);
        EXPECT_EQ(mtools(card, 1, "mtype", "::/after").out,
                  std::string(after.begin(), after.end()));
        EXPECT_NE(mtools(card, 1, "mlabel", "-s ::").out.find("VORNEL SD"), std::string::npos);
    }
}
