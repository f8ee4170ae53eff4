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

    void record_clean(std::vector<WriteOp>* ops, std::vector<Recorded>* units);
    void cut_at(const std::vector<WriteOp>& ops, const std::vector<CutPoint>& table, bool torn);
    std::string cut_dir(const CutPoint& cut) {
        return dir_ / ("cut" + std::to_string(cut.op) + "_" + std::to_string(cut.done));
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

// The clean run: its operations and every unit's data.
void PowerCutTest::record_clean(std::vector<WriteOp>* ops, std::vector<Recorded>* units) {
    const std::string ops_file = dir_ / "ops.txt", units_file = dir_ / "units.bin";
    auto clean = t36_test::run_in_child([&] {
        sim::board::Board board(board_scenario(dir_ / "flash1.bin"));
        sim::board::WriteRecorder recorder;
        std::vector<Recorded> seen;
        board.on_write_unit([&](const WriteUnit& u, bool after) {
            recorder.unit(u, after);
            if (after) return;
            const size_t bytes = u.kind == WriteUnit::CardBlock      ? 512
                                 : u.kind == WriteUnit::FlashProgram ? u.quad_words * 16u
                                                                     : 0;
            seen.push_back({u.kind, u.address, std::vector<uint8_t>(u.data, u.data + bytes)});
        });
        const auto report = board.run();
        std::ofstream(ops_file) << sim::board::format_ops(recorder.ops());
        std::ofstream(units_file, std::ios::binary) << serialize(seen);
        return std::to_string(report.exit_status());
    });
    ASSERT_TRUE(clean.ran);
    ASSERT_EQ(clean.text, "0");
    ASSERT_TRUE(sim::board::parse_ops(slurp(ops_file), ops));
    *units = deserialize(slurp(units_file));
}

// Runs the update again, cutting at `table` (each cut's files in cut<op>_<done>).
void PowerCutTest::cut_at(const std::vector<WriteOp>& ops, const std::vector<CutPoint>& table,
                          bool torn) {
    auto cuts = t36_test::run_in_child([&] {
        sim::board::Board board(board_scenario(dir_ / "flash2.bin"));
        std::vector<CutPoint> sorted = table;
        std::sort(sorted.begin(), sorted.end());
        auto files = [&](size_t i) {
            const std::string d = cut_dir(sorted[i]);
            fs::create_directories(d);
            return sim::board::CutFiles{d + "/card.img", d + "/flash.bin", d + "/state.bin", ""};
        };
        sim::board::PowerCutter cutter(
            board, ops, sorted, files, [](size_t, bool diverged) { return diverged ? 1 : 0; }, 2,
            "");
        cutter.set_torn_blocks(torn);
        board.run();
        return std::to_string(cutter.wait_all()) + " " + std::to_string(cutter.diverged());
    });
    ASSERT_TRUE(cuts.ran);
    EXPECT_EQ(cuts.text, "0 0");
}

uint32_t first_op(const std::vector<WriteOp>& ops, bool (*pred)(const WriteOp&)) {
    for (uint32_t i = 0; i < ops.size(); i++)
        if (pred(ops[i])) return i;
    ADD_FAILURE() << "no such operation in the run";
    return 0u;
}

bool single_block(const WriteOp& o) { return o.kind == WriteUnit::CardBlock && o.units == 1; }
bool multi_block(const WriteOp& o) { return o.kind == WriteUnit::CardBlock && o.units >= 3; }

std::vector<uint8_t> card_block(const std::string& card, uint64_t block) {
    std::ifstream in(card, std::ios::binary);
    std::vector<uint8_t> b(512);
    in.seekg(static_cast<std::streamoff>(block * 512));
    in.read(reinterpret_cast<char*>(b.data()), 512);
    return b;
}

TEST_F(PowerCutTest, CutLeavesExactlyTheWritesBeforeIt) {
    std::vector<WriteOp> ops;
    std::vector<Recorded> units;
    ASSERT_NO_FATAL_FAILURE(record_clean(&ops, &units));

    // The table: where each cut lands.
    const uint32_t single = first_op(ops, single_block);
    const uint32_t multi = first_op(ops, multi_block);
    const uint32_t erase =
        first_op(ops, [](const WriteOp& o) { return o.kind == WriteUnit::FlashErase; });
    const uint32_t burst = first_op(
        ops, [](const WriteOp& o) { return o.kind == WriteUnit::FlashProgram && o.units == 8; });
    const uint32_t qw = first_op(
        ops, [](const WriteOp& o) { return o.kind == WriteUnit::FlashProgram && o.units == 1; });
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
    ASSERT_NO_FATAL_FAILURE(cut_at(ops, table, false));

    for (const CutPoint& cut : table) {
        SCOPED_TRACE("cut after " + std::to_string(cut.done) + " units of operation " +
                     std::to_string(cut.op) + " (" + sim::board::write_kind_name(ops[cut.op].kind) +
                     ")");
        const std::string d = cut_dir(cut);
        std::vector<uint8_t> flash;
        std::set<uint32_t> bad;
        expected_flash(units, ops, cut, &flash, &bad);
        const std::string got = slurp(d + "/flash.bin");
        ASSERT_EQ(got.size(), flash.size());
        EXPECT_TRUE(std::memcmp(got.data(), flash.data(), flash.size()) == 0);
        std::vector<uint32_t> want_bad(bad.begin(), bad.end());
        EXPECT_EQ(sim::flash::load_ecc_list(d + "/flash.bin"), want_bad);
        for (const auto& [block, data] : expected_blocks(units, ops, cut, base)) {
            ASSERT_EQ(card_block(d + "/card.img", block), data) << "card block " << block;
        }
    }
}

// The torn-block variant: a cut inside a card write also leaves the block
// being written half new (its first 256 bytes), half as it was; a cut after
// the write is as in the plain variant.
TEST_F(PowerCutTest, TornBlockCutLeavesTheBlockBeingWrittenHalfNew) {
    std::vector<WriteOp> ops;
    std::vector<Recorded> units;
    ASSERT_NO_FATAL_FAILURE(record_clean(&ops, &units));
    const std::string base = dir_ / "base.img";
    fs::copy_file(card_, base);
    // The unit written at a cut inside a card write.
    auto unit_of = [&](const CutPoint& cut) {
        size_t u = cut.done;
        for (uint32_t i = 0; i < cut.op; i++)
            u += ops[i].kind == WriteUnit::CardBlock ? ops[i].units : 1;
        return u;
    };
    // Cuts whose tear shows: the block's new contents differ from the old
    // in the new half (a metadata block: a few bytes change), and for a data
    // block also at the tear's last new byte and in the old half (many
    // writes change a few bytes, or write zeros over zeros).
    auto visible = [&](const CutPoint& cut, bool data) {
        const Recorded& r = units[unit_of(cut)];
        const std::vector<uint8_t> old = expected_blocks(units, ops, cut, base)[r.address];
        if (!data) return std::memcmp(old.data(), r.data.data(), 256) != 0;
        return old[255] != r.data[255] &&
               std::memcmp(old.data() + 256, r.data.data() + 256, 256) != 0;
    };
    std::vector<CutPoint> table;
    for (const bool single : {true, false}) {
        for (uint32_t i = 0; i < ops.size(); i++) {
            if (ops[i].kind != WriteUnit::CardBlock || (ops[i].units == 1) != single) continue;
            const CutPoint inside = {i, single ? 0u : 1u};
            if (!visible(inside, !single)) continue;
            table.push_back(inside);
            table.push_back({i, ops[i].units});  // after the write: nothing torn
            break;
        }
    }
    ASSERT_EQ(table.size(), 4u) << "no single and multi-block write whose tear shows";
    ASSERT_NO_FATAL_FAILURE(cut_at(ops, table, true));
    for (const CutPoint& cut : table) {
        SCOPED_TRACE("cut after " + std::to_string(cut.done) + " blocks of operation " +
                     std::to_string(cut.op));
        auto want = expected_blocks(units, ops, cut, base);
        if (cut.done < ops[cut.op].units) {
            const Recorded& torn = units[unit_of(cut)];
            std::memcpy(want[torn.address].data(), torn.data.data(), 256);
        }
        for (const auto& [block, data] : want) {
            EXPECT_EQ(card_block(cut_dir(cut) + "/card.img", block), data)
                << "card block " << block;
        }
    }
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
