// Power cuts at chosen write points: the state a cut leaves is exactly the
// clean run's writes up to the cut (card blocks whole, k of n blocks of a
// multi-block write, k quad-words of a burst and the next one ECC-corrupt),
// and the sweep over a small package finds nothing.
#include <child_process.h>
#include <gtest/gtest.h>
#include <sim/board/models.h>
#include <sim/board/power_cut.h>
#include <sim/cpu.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "sim_harness.h"
#include "sweep_package.h"

namespace fs = std::filesystem;
using namespace updater_test;
using sim::board::CutPoint;
using sim::board::WriteOp;
using sim::board::WriteUnit;

namespace {

constexpr uint32_t kFlashSize = 4u * 1024 * 1024;

// One write unit of the clean run with its data.
struct Recorded {
    WriteUnit::Kind kind;
    uint64_t address;
    std::vector<uint8_t> data;
};

std::string serialize(const std::vector<Recorded>& units) {
    std::string out;
    for (const Recorded& u : units) {
        const uint32_t header[4] = {static_cast<uint32_t>(u.kind), static_cast<uint32_t>(u.address),
                                    static_cast<uint32_t>(u.address >> 32),
                                    static_cast<uint32_t>(u.data.size())};
        out.append(reinterpret_cast<const char*>(header), sizeof header);
        out.append(reinterpret_cast<const char*>(u.data.data()), u.data.size());
    }
    return out;
}

std::vector<Recorded> deserialize(const std::string& in) {
    std::vector<Recorded> units;
    size_t at = 0;
    while (at + 16 <= in.size()) {
        uint32_t h[4];
        std::memcpy(h, in.data() + at, sizeof h);
        at += sizeof h;
        Recorded u{static_cast<WriteUnit::Kind>(h[0]), h[1] | (uint64_t{h[2]} << 32), {}};
        u.data.assign(in.begin() + static_cast<long>(at),
                      in.begin() + static_cast<long>(at + h[3]));
        at += h[3];
        units.push_back(std::move(u));
    }
    return units;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PowerCutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(dir_ / "fw.bin", pattern(20000, 3));
        write_file(dir_ / "res/a/one.bin", pattern(3000, 4));
        write_file(dir_ / "res/a/b/two.bin", pattern(700, 5));
        write_file(dir_ / "res/three.txt", std::vector<uint8_t>(100, 't'));
        const std::string pkg = make_package(
            dir_, "pkg",
            "--firmware " + quote(dir_ / "fw.bin") + " --resources " + quote(dir_ / "res"));
        card_ = make_card(dir_, "card.img", {pkg});
    }

    sim::board::Scenario board_scenario(const std::string& flash) {
        sim::board::Scenario s = scenario(card_, flash);
        s.card_in_memory = true;
        return s;
    }

    TempDir dir_;
    std::string card_;
};

// The flash as the clean run's units up to the cut leave it, with the
// corrupt quad-words.
void expected_flash(const std::vector<Recorded>& units, const std::vector<WriteOp>& ops,
                    const CutPoint& cut, std::vector<uint8_t>* flash, std::set<uint32_t>* bad) {
    flash->assign(kFlashSize, 0xFF);
    bad->clear();
    size_t u = 0;
    for (uint32_t i = 0; i <= cut.op && i < ops.size(); i++) {
        const uint32_t take = i < cut.op ? ops[i].units : cut.done;
        const uint32_t cards = ops[i].kind == WriteUnit::CardBlock ? ops[i].units : 1;
        for (uint32_t k = 0; k < cards; k++, u++) {
            const Recorded& r = units[u];
            if (r.kind == WriteUnit::FlashErase && take >= 1) {
                std::memset(flash->data() + r.address, 0xFF, 8192);
                for (auto it = bad->begin(); it != bad->end();)
                    it = *it >= r.address && *it - r.address < 8192 ? bad->erase(it) : ++it;
            } else if (r.kind == WriteUnit::FlashProgram) {
                const uint32_t qws = std::min<uint32_t>(take, ops[i].units);
                std::memcpy(flash->data() + r.address, r.data.data(), qws * 16u);
                if (qws < ops[i].units) {
                    for (unsigned b = 0; b < 16; b++)
                        (*flash)[r.address + qws * 16u + b] =
                            static_cast<uint8_t>(r.data[qws * 16u + b] | 0xF0);
                    bad->insert(static_cast<uint32_t>(r.address + qws * 16u));
                }
            }
        }
    }
}

// The blocks the clean run's card writes up to the cut leave, for every
// block the run writes at all (the others are the card's own).
std::map<uint64_t, std::vector<uint8_t>> expected_blocks(const std::vector<Recorded>& units,
                                                         const std::vector<WriteOp>& ops,
                                                         const CutPoint& cut,
                                                         const std::string& base) {
    std::map<uint64_t, std::vector<uint8_t>> blocks;
    std::ifstream in(base, std::ios::binary);
    for (const Recorded& r : units) {
        if (r.kind != WriteUnit::CardBlock || blocks.count(r.address)) continue;
        std::vector<uint8_t> b(512);
        in.seekg(static_cast<std::streamoff>(r.address * 512));
        in.read(reinterpret_cast<char*>(b.data()), 512);
        blocks[r.address] = b;
    }
    size_t u = 0;
    for (uint32_t i = 0; i <= cut.op && i < ops.size(); i++) {
        const uint32_t take = i < cut.op ? ops[i].units : cut.done;
        const uint32_t n = ops[i].kind == WriteUnit::CardBlock ? ops[i].units : 1;
        for (uint32_t k = 0; k < n; k++, u++) {
            if (ops[i].kind == WriteUnit::CardBlock && k < take)
                blocks[units[u].address] = units[u].data;
        }
    }
    return blocks;
}

TEST_F(PowerCutTest, CutLeavesExactlyTheWritesBeforeIt) {
    // The clean run: its operations and every unit's data.
    const std::string ops_file = dir_ / "ops.txt", units_file = dir_ / "units.bin";
    auto clean = t36_test::run_in_child([&] {
        sim::board::Board board(board_scenario(dir_ / "flash1.bin"));
        sim::board::WriteRecorder recorder;
        std::vector<Recorded> units;
        board.on_write_unit([&](const WriteUnit& u, bool after) {
            recorder.unit(u, after);
            if (after) return;
            const size_t bytes = u.kind == WriteUnit::CardBlock      ? 512
                                 : u.kind == WriteUnit::FlashProgram ? u.quad_words * 16u
                                                                     : 0;
            units.push_back({u.kind, u.address, std::vector<uint8_t>(u.data, u.data + bytes)});
        });
        const auto report = board.run();
        std::ofstream(ops_file) << sim::board::format_ops(recorder.ops());
        std::ofstream(units_file, std::ios::binary) << serialize(units);
        return std::to_string(report.exit_status());
    });
    ASSERT_TRUE(clean.ran);
    ASSERT_EQ(clean.text, "0");
    std::vector<WriteOp> ops;
    ASSERT_TRUE(sim::board::parse_ops(slurp(ops_file), &ops));
    const std::vector<Recorded> units = deserialize(slurp(units_file));

    // The table: where each cut lands.
    auto first = [&](auto pred) {
        for (uint32_t i = 0; i < ops.size(); i++)
            if (pred(ops[i])) return i;
        ADD_FAILURE() << "no such operation in the run";
        return 0u;
    };
    const uint32_t single =
        first([](const WriteOp& o) { return o.kind == WriteUnit::CardBlock && o.units == 1; });
    const uint32_t multi =
        first([](const WriteOp& o) { return o.kind == WriteUnit::CardBlock && o.units >= 3; });
    const uint32_t erase = first([](const WriteOp& o) { return o.kind == WriteUnit::FlashErase; });
    const uint32_t burst =
        first([](const WriteOp& o) { return o.kind == WriteUnit::FlashProgram && o.units == 8; });
    const uint32_t qw =
        first([](const WriteOp& o) { return o.kind == WriteUnit::FlashProgram && o.units == 1; });
    const uint32_t last = static_cast<uint32_t>(ops.size() - 1);
    const std::vector<CutPoint> table = {
        {erase, 0},
        {erase, 1},  // before and after an erase
        {burst, 0},
        {burst, 1},
        {burst, 7},  // quad-word 1, 2, 8 left corrupt
        {burst, 8},
        {qw, 0},
        {qw, 1},  // a lone quad-word cut, and after it
        {single, 0},
        {single, 1},  // one block: absent or whole
        {multi, 1},
        {multi, ops[multi].units - 1},  // k of n blocks
        {last, ops[last].units},        // after the last write
    };

    const std::string base = dir_ / "base.img";
    fs::copy_file(card_, base);
    auto cuts = t36_test::run_in_child([&] {
        sim::board::Board board(board_scenario(dir_ / "flash2.bin"));
        std::vector<CutPoint> sorted = table;
        std::sort(sorted.begin(), sorted.end());
        auto files = [&](size_t i) {
            const std::string d = dir_ / ("cut" + std::to_string(sorted[i].op) + "_" +
                                          std::to_string(sorted[i].done));
            fs::create_directories(d);
            return sim::board::CutFiles{d + "/card.img", d + "/flash.bin", d + "/state.bin", ""};
        };
        sim::board::PowerCutter cutter(
            board, ops, sorted, files, [](size_t, bool diverged) { return diverged ? 1 : 0; }, 2,
            "");
        board.run();
        return std::to_string(cutter.wait_all()) + " " + std::to_string(cutter.diverged());
    });
    ASSERT_TRUE(cuts.ran);
    EXPECT_EQ(cuts.text, "0 0");

    for (const CutPoint& cut : table) {
        SCOPED_TRACE("cut after " + std::to_string(cut.done) + " units of operation " +
                     std::to_string(cut.op) + " (" + sim::board::write_kind_name(ops[cut.op].kind) +
                     ")");
        const std::string d =
            dir_ / ("cut" + std::to_string(cut.op) + "_" + std::to_string(cut.done));
        std::vector<uint8_t> flash;
        std::set<uint32_t> bad;
        expected_flash(units, ops, cut, &flash, &bad);
        const std::string got = slurp(d + "/flash.bin");
        ASSERT_EQ(got.size(), flash.size());
        EXPECT_TRUE(std::memcmp(got.data(), flash.data(), flash.size()) == 0);
        std::vector<uint32_t> want_bad(bad.begin(), bad.end());
        EXPECT_EQ(sim::flash::load_ecc_list(d + "/flash.bin"), want_bad);
        std::ifstream card(d + "/card.img", std::ios::binary);
        for (const auto& [block, data] : expected_blocks(units, ops, cut, base)) {
            std::vector<uint8_t> b(512);
            card.seekg(static_cast<std::streamoff>(block * 512));
            card.read(reinterpret_cast<char*>(b.data()), 512);
            ASSERT_EQ(b, data) << "card block " << block;
        }
    }
}

// A read of a quad-word whose programming was cut sets ECCD with its
// address.
TEST(FlashEcc, ReadOfCorruptQuadWordSetsEccd) {
    auto r = t36_test::run_in_child([] {
        sim::flash::FlashController flash;
        flash.mark_ecc_corrupt(0x200010);  // bank 2, quad-word 1
        std::string out;
        out += flash.check_read(0x200000, 16) ? "hit " : "miss ";
        out += flash.check_read(0x200008, 16) ? "hit " : "miss ";
        char eccdr[16];
        std::snprintf(eccdr, sizeof eccdr, "%08x", flash.eccdr());
        out += eccdr;
        return out;
    });
    ASSERT_TRUE(r.ran);
    // ECCD (bit 31), bank 2 (bit 21), quad-word 1 of the bank.
    EXPECT_EQ(r.text, "miss hit 80200001");
}

}  // namespace

// The sweep's fixed subset on the sweep package: every cut of a single-block
// card write (the filesystem's metadata), of a flash erase and of a SiWx917
// commit, the first and last cut of each stage, and a stride over the data
// writes and programming bursts. After each cut the next boot completes the
// update, fsck and our check find nothing beyond lost clusters, FAT copies
// differing and a stale FSInfo count, and flash and /ext end as in the
// clean run.
struct SweepCase {
    const char* name;
    bool fat32;
    const char* pack_options;
};

class PowerCutSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(PowerCutSweep, FixedSubsetFindsNothing) {
    TempDir dir;
    SweepCard what;
    what.fat32 = GetParam().fat32;
    what.pack_options = GetParam().pack_options;
    const std::string card = make_sweep_card(dir, "card.img", what);
    // The stride over the data writes: measured so that the three cases
    // cost about 2.5 minutes on 2 idle cores (a boot after a cut is about
    // 0.35 s of CPU; 215, 363 and 162 cuts). Under the sanitizers every boot
    // is several times slower: a plain stride over all cuts then.
#if defined(__SANITIZE_ADDRESS__)
    const char* choice = " --stride 97";
#else
    const char* choice = " --subset 48";
#endif
    const Shell r =
        sh(bin("t36-sim") + " --card " + quote(card) + " --powercut-sweep" + choice + " --jobs 2");
    std::fputs(r.out.c_str(), stdout);
    EXPECT_EQ(r.status, 0) << "a cut gave a finding";
    EXPECT_NE(r.out.find(" 0 with findings"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, PowerCutSweep,
    ::testing::Values(SweepCase{"exfat", false, ""}, SweepCase{"fat32", true, ""},
                      // The firmware switched off: no cut turns it on
                      // (the flash stays as in the clean run).
                      SweepCase{"exfat_no_firmware", false, "--skip-firmware"}),
    [](const auto& info) { return std::string(info.param.name); });
