// The card model on its own: commands in, responses and data out.
#include <gtest/gtest.h>
#include <sim/sdcard/card.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace sim::sdcard;

namespace {

// The directory carries the process id, so test processes running side by side don't share images.
// A file left under the same name is deleted first, so asking again for a name throws away the
// image an earlier card wrote.
std::string temp_image(const char* name) {
    auto dir =
        std::filesystem::temp_directory_path() / ("sdhost_card_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / name;
    std::filesystem::remove(path);
    return path.string();
}

constexpr uint64_t kLate = 1'000'000'000;  // long after any power-up delay

// CURRENT_STATE sits in bits 12..9 of the R1 card status: 0x900 gives 4, the transfer state, and 7
// is programming.
uint32_t state_of(const Response& r) { return (r.words[0] >> 9) & 0xF; }

// Brings a card from idle to the transfer state the way a host does.
uint32_t bring_up(Card& card) {
    // The order matters: reset, power-up polling, CID, address, select. The power-up command goes
    // out at time 0 and again at kLate, because the first is answered busy and the second finds
    // the power-up finished.
    card.command(0, 0, 0);
    if (card.config().kind == CardKind::Emmc) {
        card.command(1, 0xC0FF8000, 0);
        EXPECT_NE(card.command(1, 0xC0FF8000, kLate).words[0] & (1u << 31), 0u);
        card.command(2, 0, kLate);
        // On eMMC the host assigns the relative address, here 2, so the function returns the
        // constant; an SD card picks its own.
        card.command(3, 2u << 16, kLate);
        card.command(7, 2u << 16, kLate);
        return 2;
    }
    card.command(8, 0x1AA, 0);
    // CMD41 is an application command, so a CMD55 has to precede it each time. The address is 0
    // because the card has none yet.
    card.command(55, 0, 0);
    card.command(41, 0xC1100000, 0);
    card.command(55, 0, kLate);
    card.command(41, 0xC1100000, kLate);
    card.command(2, 0, kLate);
    // The R6 answer carries the address the card chose in its upper 16 bits; CMD7 and CMD13 want
    // it back in the same place.
    const uint32_t rca = card.command(3, 0, kLate).words[0] >> 16;
    card.command(7, rca << 16, kLate);
    return rca;
}

TEST(CardModel, IdentificationAnswersPerKind) {
    struct Case {
        CardKind kind;
        bool v1;
        bool answers_cmd8;
        bool answers_cmd1;
        uint32_t ready_ocr_top;  // OCR bits 31..24 once powered up (ACMD41 or CMD1)
    };
    // 0xC0 is power-up done (bit 31) plus high capacity (bit 30), meaning block addresses; 0x80 is
    // done alone, meaning byte addresses.
    const Case cases[] = {
        {CardKind::Sdhc, false, true, false, 0xC0},
        {CardKind::Sdsc, false, true, false, 0x80},
        {CardKind::Sdsc, true, false, false, 0x80},
        {CardKind::Emmc, false, false, true, 0xC0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.v1);
        CardConfig cfg;
        cfg.kind = c.kind;
        cfg.sd_v1 = c.v1;
        cfg.image_path = temp_image("ident.img");
        cfg.capacity_blocks = 8192;
        Card card(cfg);
        card.command(0, 0, 0);
        EXPECT_EQ(card.command(1, 0xC0FF8000, 0).kind != Response::Kind::None, c.answers_cmd1);
        card.command(0, 0, 0);
        // A host tells a version 1 card by its silence here. eMMC is silent too, since its CMD8
        // reads the EXT_CSD and belongs to the transfer state.
        const Response r8 = card.command(8, 0x1AA, 0);
        EXPECT_EQ(r8.kind != Response::Kind::None, c.answers_cmd8);
        if (c.answers_cmd8) {
            EXPECT_EQ(r8.words[0], 0x1AAu);
        }

        uint32_t ocr = 0;
        if (c.kind == CardKind::Emmc) {
            card.command(0, 0, 0);
            EXPECT_EQ(card.command(1, 0xC0FF8000, 10).words[0] >> 31, 0u) << "busy at first";
            ocr = card.command(1, 0xC0FF8000, kLate).words[0];
        } else {
            // Without the APP_CMD flag the next command would be taken as a plain CMD41, so the
            // test stops here if it is missing.
            ASSERT_EQ(card.command(55, 0, 10).words[0] & status::kAppCmd, status::kAppCmd);
            EXPECT_EQ(card.command(41, 0xC1100000, 10).words[0] >> 31, 0u) << "busy at first";
            card.command(55, 0, kLate);
            ocr = card.command(41, 0xC1100000, kLate).words[0];
        }
        EXPECT_EQ(ocr >> 24, c.ready_ocr_top);
        EXPECT_EQ(card.command(2, 0, kLate).kind, Response::Kind::Long);
        EXPECT_EQ(card.state(kLate), CardState::Ident);
    }
}

TEST(CardModel, CsdEncodesCapacityPerKind) {
    struct Case {
        CardKind kind;
        bool emmc_high;
        uint64_t blocks;
        uint64_t reported;
    };
    const Case cases[] = {
        {CardKind::Sdsc, false, 131072, 131072},        // 64 MiB, READ_BL_LEN 9
        {CardKind::Sdsc, false, 3u << 20, 3u << 20},    // 1.5 GiB needs READ_BL_LEN 10
        {CardKind::Sdhc, false, 131072 + 100, 131072},  // rounded down to 512 KiB steps
        {CardKind::Emmc, true, 100003, 100003},         // SEC_COUNT is exact
        {CardKind::Emmc, false, 65536, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        CardConfig cfg;
        cfg.kind = c.kind;
        cfg.emmc_high_capacity = c.emmc_high;
        cfg.image_path = temp_image("csd.img");
        cfg.capacity_blocks = c.blocks;
        Card card(cfg);
        EXPECT_EQ(card.capacity_blocks(), c.reported);
        const uint8_t* csd = card.csd().data();
        uint64_t decoded = 0;
        const uint64_t structure = get_field(csd, 16, 127, 126);
        if (c.kind == CardKind::Sdhc) {
            EXPECT_EQ(structure, 1u);
            // C_SIZE counts units of 512 KiB less one, so 127 stands for 128 * 1024 = 131072
            // blocks, which is what the configured 131172 is rounded down to.
            decoded = (get_field(csd, 16, 69, 48) + 1) * 1024;
        } else if (c.kind == CardKind::Emmc && c.emmc_high) {
            const auto& ext = card.ext_csd();
            // SEC_COUNT is little-endian: 100003 is stored as A3 86 01 00. The top byte is widened
            // first, because shifting an int by 24 could reach the sign bit.
            decoded = ext[212] | (ext[213] << 8) | (ext[214] << 16) | (uint64_t{ext[215]} << 24);
        } else {
            // Version 1 layout: (C_SIZE + 1) << (C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN bytes.
            // With 512-byte blocks this ends at 4096 * 512 = 2097152 blocks, or 1 GiB, which is
            // why the 1.5 GiB case needs 1024-byte blocks and the next line converts back to units
            // of 512.
            decoded = (get_field(csd, 16, 73, 62) + 1) << (get_field(csd, 16, 49, 47) + 2);
            decoded = decoded * (1u << get_field(csd, 16, 83, 80)) / 512;
        }
        EXPECT_EQ(decoded, c.reported);
        EXPECT_EQ(card.csd()[15], (crc7(csd, 15) << 1) | 1) << "CRC7 and end bit";
    }
}

TEST(CardModel, AddressingAndRangeErrors) {
    struct Case {
        CardKind kind;
        uint32_t arg_for_block_3;
    };
    // Standard-capacity cards take byte addresses, high-capacity ones block numbers: block 3 is
    // argument 1536 or 3.
    for (const Case c : {Case{CardKind::Sdsc, 3 * 512}, Case{CardKind::Sdhc, 3}}) {
        CardConfig cfg;
        cfg.kind = c.kind;
        cfg.image_path = temp_image("addr.img");
        cfg.capacity_blocks = 2048;
        Card card(cfg);
        std::vector<uint8_t> pattern(512, 0xA5);
        card.poke(3, pattern.data(), 1);
        bring_up(card);
        ASSERT_EQ(card.state(kLate), CardState::Tran);

        const Response r = card.command(17, c.arg_for_block_3, kLate);
        EXPECT_EQ(r.words[0] & 0xFFF80000u, 0u);
        EXPECT_EQ(state_of(r), 4u);
        std::vector<uint8_t> got(512);
        EXPECT_EQ(card.read_unit(got.data(), kLate), DataResult::Ok);
        EXPECT_EQ(got, pattern);
        EXPECT_EQ(card.state(kLate), CardState::Tran) << "single block ends by itself";

        // Blocks run from 0 to 2047, so this addresses the first one that does not exist.
        const uint32_t past_end = c.kind == CardKind::Sdsc ? 2048 * 512 : 2048;
        EXPECT_NE(card.command(17, past_end, kLate).words[0] & status::kOutOfRange, 0u);
        // Byte address 100 is not a multiple of 512 and is refused; a block number can't be
        // misaligned, so SDHC has no such case.
        if (c.kind == CardKind::Sdsc) {
            EXPECT_NE(card.command(17, 100, kLate).words[0] & status::kAddressError, 0u);
        }
        EXPECT_EQ(card.state(kLate), CardState::Tran);
    }
}

TEST(CardModel, WritesProgramAndMultiBlockNeedsStop) {
    CardConfig cfg;
    cfg.kind = CardKind::Sdhc;
    cfg.image_path = temp_image("write.img");
    cfg.capacity_blocks = 4096;
    Card card(cfg);
    const uint32_t rca = bring_up(card);
    std::vector<uint8_t> block(512);
    // Open-ended write from block 10: the card stays in the receive state after each block until
    // CMD12 ends it.
    ASSERT_EQ(card.command(25, 10, kLate).kind, Response::Kind::Short);
    for (int i = 0; i < 3; ++i) {
        std::fill(block.begin(), block.end(), static_cast<uint8_t>(i + 1));
        ASSERT_EQ(card.write_unit(block.data(), kLate), DataResult::Ok);
    }
    EXPECT_EQ(card.state(kLate), CardState::Rcv);
    const Response stop = card.command(12, 0, kLate);
    EXPECT_TRUE(stop.busy);
    // Programming: not ready for data until the write has finished.
    const Response busy = card.command(13, rca << 16, kLate + 1000);
    EXPECT_EQ(state_of(busy), 7u);
    EXPECT_EQ(busy.words[0] & status::kReadyForData, 0u);
    const Response done = card.command(13, rca << 16, kLate + 10'000'000);
    EXPECT_EQ(state_of(done), 4u);
    EXPECT_NE(done.words[0] & status::kReadyForData, 0u);

    std::vector<uint8_t> back(3 * 512);
    card.peek(10, back.data(), 3);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[512], 2);
    EXPECT_EQ(back[1024], 3);
    EXPECT_EQ(card.counters().blocks_written, 3u);
    EXPECT_EQ(card.counters().write_commands, 1u);
    // CMD12 in the transfer state is illegal: no answer, flagged next time.
    EXPECT_EQ(card.command(12, 0, kLate + 10'000'000).kind, Response::Kind::None);
    EXPECT_NE(card.command(13, rca << 16, kLate + 10'000'000).words[0] & status::kIllegalCommand,
              0u);
}

TEST(CardModel, FaultsFireOnTheArmedBlock) {
    CardConfig cfg;
    cfg.kind = CardKind::Sdhc;
    cfg.image_path = temp_image("fault.img");
    cfg.capacity_blocks = 4096;
    struct Case {
        FaultKind kind;
        DataResult result;
        bool present_after;
    };
    for (const Case c : {Case{FaultKind::DataCrc, DataResult::CrcError, true},
                         Case{FaultKind::DataTimeout, DataResult::Timeout, true},
                         Case{FaultKind::Removal, DataResult::Absent, false}}) {
        Card card(cfg);
        bring_up(card);
        // The number is how many blocks still succeed: with 2, blocks 0 and 1 read well and the
        // third attempt fails, so blocks_read ends at 2.
        card.arm_fault(c.kind, 2);
        card.command(18, 0, kLate);
        std::vector<uint8_t> block(512);
        EXPECT_EQ(card.read_unit(block.data(), kLate), DataResult::Ok);
        EXPECT_EQ(card.read_unit(block.data(), kLate), DataResult::Ok);
        EXPECT_EQ(card.read_unit(block.data(), kLate), c.result);
        EXPECT_EQ(card.present(), c.present_after);
        if (!c.present_after) {
            EXPECT_EQ(card.command(13, 0, kLate).kind, Response::Kind::None);
        }
        EXPECT_EQ(card.counters().blocks_read, 2u);
    }
}

TEST(CardModel, EmmcSwitchWritesExtCsdAndRejectsUnknownBytes) {
    CardConfig cfg;
    cfg.kind = CardKind::Emmc;
    cfg.image_path = temp_image("emmc.img");
    cfg.capacity_blocks = 65536;
    Card card(cfg);
    bring_up(card);
    uint64_t t = kLate;
    // Each call moves t on by 1,000,000 before asking, which gives the preceding switch time to
    // finish, and later commands use the advanced time. The name doesn't clash with the status
    // namespace: before :: only namespaces, types and templates are looked up.
    auto status = [&] { return card.command(13, 2u << 16, t += 1'000'000).words[0]; };

    // CMD6 argument: access 3 (write byte) in bits 25..24, the EXT_CSD index in 23..16, the value
    // in 15..8. 0x03B70100 writes 1 to byte 0xB7 = 183.
    card.command(6, 0x03B70100, t);  // BUS_WIDTH 4-bit
    EXPECT_EQ(status() & status::kSwitchError, 0u);
    EXPECT_EQ(card.ext_csd()[183], 1);
    EXPECT_EQ(card.bus_width(), 4);
    card.command(6, 0x03B70500, t);  // DDR before HS_TIMING: refused
    EXPECT_NE(status() & status::kSwitchError, 0u);
    card.command(6, 0x03B90100, t);  // HS_TIMING 1
    status();
    card.command(6, 0x03B70500, t);  // now DDR is allowed
    EXPECT_EQ(status() & status::kSwitchError, 0u);
    EXPECT_TRUE(card.ddr());
    card.command(6, 0x03C00100, t);  // not a writable byte
    EXPECT_NE(status() & status::kSwitchError, 0u);
}

TEST(CardModel, ImageIsSparseAndPersistent) {
    const std::string path = temp_image("sparse.img");
    {
        // The inner scope destroys this card before the file is measured and opened again, so the
        // second card sees only what reached the image.
        CardConfig cfg;
        cfg.image_path = path;
        cfg.capacity_blocks = 1u << 21;  // 1 GiB
        Card card(cfg);
        std::vector<uint8_t> data(512, 0x42);
        card.poke(12345, data.data(), 1);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), (1ull << 21) * 512);
    // st_blocks counts 512-byte units of allocated space. Less than 1 MiB for a 1 GiB file shows
    // that untouched blocks take up no disk space.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1ull << 20) << "not sparse";
    CardConfig again;
    again.image_path = path;  // capacity from the file
    Card card(again);
    EXPECT_EQ(card.capacity_blocks(), 1u << 21);
    std::vector<uint8_t> back(512);
    card.peek(12345, back.data(), 1);
    EXPECT_EQ(back[511], 0x42);
}

}  // namespace
