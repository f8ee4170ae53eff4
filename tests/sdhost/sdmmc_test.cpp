// The SD host driver on the virtual board, against the card model.
#include <gtest/gtest.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_sdmmc.h>

#include <numeric>

#include "board_fixture.h"

using namespace sdhost_test;
using sim::sdcard::CardConfig;
using sim::sdcard::CardKind;
using sim::sdcard::FaultKind;

namespace {

constexpr size_t kTimeout = 10000;  // what the disk driver passes

// Runs `body` in a firmware task with the console captured and the SD host
// initialised (event-flag completion with `rtos`, polling without).
template <class F>
SimOutcome run(F&& body, bool rtos = true, TokaLogLevel level = TokaLogLevelInfo) {
    // The body shares the test's locals by reference, so results are stored inside the task and
    // checked after it has ended. The interrupt vector, console and clocks are set up before the
    // driver is initialised. The returned outcome tells how the simulation ended, and the tests
    // require Stopped before they look at what the body stored.
    return sim_run_in_task([&] {
        sim_set_vector(SIM_EXC_IRQ0 + SDMMC1_IRQ_LINE, SDMMC1_IRQHandler);
        start_console(level);
        start_clock_tree();
        toka_hal_sdmmc_init(false);  // drops an event object of an earlier run
        if (rtos) toka_hal_sdmmc_init(true);
        body();
    });
}

// Byte i is seed + 7i + i/512, cut to eight bits. Seven times 512 is a multiple of 256, so without
// the last term all blocks would be identical and a swapped or repeated block would go unnoticed.
// With seed 3, block 0 starts 3, 10, 17 and block 1 starts 4, 11, 18.
std::vector<uint8_t> pattern(size_t blocks, uint8_t seed) {
    std::vector<uint8_t> data(blocks * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    }
    return data;
}

// kind, v1 and emmc_high configure the card model; the fields after them are what the driver has
// to report or set up for that card.
struct KindCase {
    const char* name;
    CardKind kind;
    bool v1;
    bool emmc_high;
    TokaHalSdType type;
    TokaHalSdVersion version;
    TokaHalSdSpeed speed;
    uint64_t card_clock_hz;  // after identification, from the 160 MHz kernel clock
    bool ddr;
};

// The clocks are compared exactly. SDHC divides the 160 MHz by 2, the standard-capacity cards by
// 6, which truncates to 26,666,666 Hz, and eMMC by 4 with data on both clock edges.
const KindCase kKinds[] = {
    {"SDHC", CardKind::Sdhc, false, true, TokaHalSdTypeHCXC, TokaHalSdVersion2, TokaHalSdSpeedHigh,
     80'000'000, false},
    {"SDSC v2", CardKind::Sdsc, false, true, TokaHalSdTypeSC, TokaHalSdVersion2,
     TokaHalSdSpeedNormal, 160'000'000 / 6, false},
    {"SDSC v1", CardKind::Sdsc, true, true, TokaHalSdTypeSC, TokaHalSdVersion1,
     TokaHalSdSpeedNormal, 160'000'000 / 6, false},
    {"eMMC", CardKind::Emmc, false, true, TokaHalSdTypeMMCHighCapacity, TokaHalSdVersion1,
     TokaHalSdSpeedNormal, 40'000'000, true},
    {"eMMC low capacity", CardKind::Emmc, false, false, TokaHalSdTypeMMCLowCapacity,
     TokaHalSdVersion1, TokaHalSdSpeedNormal, 40'000'000, true},
};

// Whatever is not set here keeps its CardConfig default, so the rows differ only in these three
// fields.
CardConfig config_for(const KindCase& k) {
    CardConfig c;
    c.kind = k.kind;
    c.sd_v1 = k.v1;
    c.emmc_high_capacity = k.emmc_high;
    return c;
}

TEST(SdHost, IdentifiesEachCardKind) {
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.name);
        Board board;
        sim::sdcard::Card& card = board.insert(config_for(k));
        // Starts at a value the check after the run rejects, so a body that never got this far
        // cannot pass.
        TokaHalSdError result = TokaHalSdErrorOther;
        TokaHalSdInfo info{};
        const SimOutcome outcome = run([&] {
            // From the second card on, this also shows that the one identified in the previous
            // pass is no longer reported.
            EXPECT_FALSE(toka_hal_sd_alive());
            EXPECT_EQ(toka_hal_sdmmc_get_card_info(&info), TokaHalSdErrorCardAbsent);
            result = toka_hal_sdmmc_init_card();
            EXPECT_EQ(toka_hal_sdmmc_get_card_info(&info), TokaHalSdErrorNone);
        });
        ASSERT_EQ(outcome, SimOutcome::Stopped) << sim_board_end_reason();
        ASSERT_EQ(result, TokaHalSdErrorNone) << console();
        EXPECT_EQ(info.type, k.type);
        EXPECT_EQ(info.version, k.version);
        EXPECT_EQ(info.speed, k.speed);
        EXPECT_EQ(info.logical_block_count, card.capacity_blocks());
        EXPECT_EQ(info.logical_block_size, 512u);
        EXPECT_EQ(info.manufacturer_id, 0x1D);
        // The width is switched at both ends of the bus. If only one side had gone to 4 bits,
        // transfers would be garbled, so controller and card are asked separately.
        EXPECT_EQ(board.controller.bus_width(), 4u);
        EXPECT_EQ(card.bus_width(), 4u);
        EXPECT_EQ(board.controller.card_clock_hz(), k.card_clock_hz);
        EXPECT_EQ(board.controller.ddr(), k.ddr);
        // The driver probes for eMMC first and falls back to SD. The log line proves the path
        // taken: it must appear for the SD rows and be absent for the eMMC rows.
        const bool sd = k.kind != CardKind::Emmc;
        EXPECT_EQ(console().find("MMC init failed, trying SD card") != std::string::npos, sd);
        if (sd) {
            // SD cards carry the CID in the layout the record follows.
            EXPECT_STREQ(info.oem_id, "TK");
            EXPECT_STREQ(info.product_name, "T36SD");
            EXPECT_EQ(info.product_revision_major, 2);
            EXPECT_EQ(info.product_revision_minor, 1);
            EXPECT_EQ(info.product_serial_number, 0x12345678u);
            EXPECT_EQ(info.manufacturing_month, 7);
            EXPECT_EQ(info.manufacturing_year, 2023);
        }
    }
}

TEST(SdHost, UltraHighSpeedCardsRunTheKernelClockStraight) {
    Board board;
    CardConfig c;
    c.uhs_speed_grade = 1;
    board.insert(c);
    TokaHalSdInfo info{};
    ASSERT_EQ(run([&] {
                  // A failed ASSERT inside the lambda leaves only the lambda. The test itself goes
                  // on after the run, so later checks may report more failures from the same
                  // cause.
                  ASSERT_EQ(toka_hal_sdmmc_init_card(), TokaHalSdErrorNone);
                  toka_hal_sdmmc_get_card_info(&info);
              }),
              SimOutcome::Stopped);
    EXPECT_EQ(info.speed, TokaHalSdSpeedUltraHigh);
    EXPECT_EQ(board.controller.card_clock_hz(), 160'000'000u);
}

TEST(SdHost, IdentificationFailures) {
    // setup is a plain function pointer, and a lambda converts to one only if it captures nothing.
    // Each case therefore builds its own CardConfig.
    struct Case {
        const char* name;
        void (*setup)(Board&);
        TokaHalSdError expected;
    };
    // An empty slot ends in the catch-all Other, while a card that answers but cannot be used gets
    // an error of its own.
    const Case cases[] = {
        {"no card", [](Board& b) { b.controller.insert(nullptr); }, TokaHalSdErrorOther},
        {"SCR without 4-bit bus",
         [](Board& b) {
             CardConfig c;
             c.scr_4bit = false;
             b.insert(c);
         },
         TokaHalSdErrorRequestNotApplicable},
        {"locked card",
         [](Board& b) {
             CardConfig c;
             c.locked = true;
             b.insert(c);
         },
         TokaHalSdErrorLockUnlockFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        c.setup(board);
        // This and info_result start as None, which the checks reject, so the errors have to come
        // from the driver.
        TokaHalSdError result = TokaHalSdErrorNone;
        TokaHalSdInfo info{};
        TokaHalSdError info_result = TokaHalSdErrorNone;
        ASSERT_EQ(run([&] {
                      result = toka_hal_sdmmc_init_card();
                      info_result = toka_hal_sdmmc_get_card_info(&info);
                  }),
                  SimOutcome::Stopped);
        EXPECT_EQ(result, c.expected) << console();
        // Whatever made identification fail, the card record must not be handed out afterwards,
        // not even half filled.
        EXPECT_EQ(info_result, TokaHalSdErrorCardAbsent);
        EXPECT_NE(console().find("SD card init failed"), std::string::npos);
    }
}

TEST(SdHost, RoundTripsOnEveryKindInBothCompletionModes) {
    for (const KindCase& k : kKinds) {
        for (bool rtos : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (rtos ? " events" : " polling"));
            Board board;
            sim::sdcard::Card& card = board.insert(config_for(k));
            // Forty blocks from capacity - 40 end exactly on the card's last block, so an
            // off-by-one in the range check would show up as an error here.
            const uint32_t last = static_cast<uint32_t>(card.capacity_blocks()) - 40;
            const auto data = pattern(40, 3);
            std::vector<uint8_t> back(data.size());
            ASSERT_EQ(run(
                          [&] {
                              ASSERT_EQ(toka_hal_sdmmc_init_card(), TokaHalSdErrorNone);
                              EXPECT_EQ(toka_hal_sdmmc_write_blocks(data.data(), 7, 40, kTimeout),
                                        TokaHalSdErrorNone);
                              EXPECT_EQ(
                                  toka_hal_sdmmc_write_blocks(data.data(), last, 40, kTimeout),
                                  TokaHalSdErrorNone);
                              // Only the blocks at 7 come back through the driver. Those at the
                              // end of the card are checked with peek, which is why one read
                              // command is expected against two writes.
                              EXPECT_EQ(toka_hal_sdmmc_read_blocks(back.data(), 7, 40, kTimeout),
                                        TokaHalSdErrorNone);
                          },
                          rtos),
                      SimOutcome::Stopped)
                << sim_board_end_reason();
            EXPECT_EQ(back, data);
            // The image holds the blocks where they belong (byte or block addressing).
            std::vector<uint8_t> image(data.size());
            // A wrong address used for both writing and reading would still round-trip, so the
            // image is inspected without the driver. Block 7, for example, has to be sent as byte
            // address 3584 to a standard-capacity SD card, but as 7 to an SDHC card.
            card.peek(last, image.data(), 40);
            EXPECT_EQ(image, data);
            card.peek(7, image.data(), 1);
            EXPECT_EQ(0, std::memcmp(image.data(), data.data(), 512));
            EXPECT_EQ(card.counters().by_index[25], 2u) << "one multi-block write each";
            EXPECT_EQ(card.counters().by_index[18], 1u);
            EXPECT_EQ(card.counters().blocks_written, 80u);
        }
    }
}

// The card time the controller counts for one transfer on the 80 MHz 4-bit
// bus (2 CPU cycles a clock): command and response (104 clocks + 2 us), read
// access 60 us, 1042 clocks a block, 200 ns gaps, a written block's CRC
// token (+10 clocks) and 4 us busy, 150 us programming at the end, and the
// stop of a multi-block transfer. Status polls during the programming count
// once, and not as the transfer's.
TEST(SdHost, CardTimeCountsEachTransferOnce) {
    // Counted in CPU cycles: 104 bus clocks are 208 cycles and 2 us are 320, together 528. The
    // 1042 clocks of a block are 1024 for 512 bytes on four lines, 16 for the CRC, and a start and
    // an end bit.
    constexpr uint64_t kCommand = 104 * 2 + 320;
    struct Case {
        const char* name;
        bool write;
        uint32_t blocks;
        // In the same unit, the 60 us access is 9600, a read block 2084, a gap 32, a written block
        // with its token 2104, its busy time 640 and the final programming 24000. The 32-block
        // read adds up to 528 + 9600 + 66688 + 992 + 528 = 78336, with 31 gaps between the blocks
        // and the stop as a second command. The single write has no 640 term, and the 16-block
        // write has no separate term for a stop.
        uint64_t cycles;
    } cases[] = {
        {"single read", false, 1, kCommand + 9600 + 2084},
        {"32-block read", false, 32, kCommand + 9600 + 32 * 2084 + 31 * 32 + kCommand},
        {"single write", true, 1, kCommand + 2104 + 24000},
        {"16-block write", true, 16, kCommand + 16 * (2104 + 640) + 24000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.insert(CardConfig{});
        auto data = pattern(c.blocks, 5);
        sim::sdcard::ControllerCounters counted;
        ASSERT_EQ(run([&] {
                      ASSERT_EQ(toka_hal_sdmmc_init_card(), TokaHalSdErrorNone);
                      // Identification sends commands of its own, which would otherwise be part of
                      // the count.
                      board.controller.reset_counters();
                      const TokaHalSdError result =
                          c.write ? toka_hal_sdmmc_write_blocks(data.data(), 64, c.blocks, kTimeout)
                                  : toka_hal_sdmmc_read_blocks(data.data(), 64, c.blocks, kTimeout);
                      EXPECT_EQ(result, TokaHalSdErrorNone);
                      // Copied right after the transfer, still inside the task, so that nothing
                      // later adds to it.
                      counted = board.controller.counters();
                  }),
                  SimOutcome::Stopped);
        EXPECT_EQ(c.write ? counted.card_write_cycles : counted.card_read_cycles, c.cycles);
        // The transfer may be booked in one direction only, so the opposite counter has to stay at
        // zero.
        EXPECT_EQ(c.write ? counted.card_read_cycles : counted.card_write_cycles, 0u);
        // What is left is the status poll that found the card ready.
        EXPECT_GE(counted.card_cycles, c.cycles + kCommand);
        // The upper bound leaves room for one further command, not for a count of each poll: the
        // 24000 cycles of programming alone could hold about 45 commands.
        EXPECT_LE(counted.card_cycles, c.cycles + 2 * kCommand);
    }
}

TEST(SdHost, UnalignedBuffersMoveOneBlockPerCommand) {
    Board board;
    sim::sdcard::Card& card = board.insert(CardConfig{});
    const auto data = pattern(3, 11);
    std::vector<uint8_t> storage(3 * 512 + 8);
    // Vector storage is aligned for ordinary types, so one byte further on is an odd address on
    // every run. The 8 spare bytes keep the shifted three blocks inside the storage.
    uint8_t* odd = storage.data() + 1;
    std::vector<uint8_t> aligned(3 * 512);
    uint64_t single_reads = 0, single_writes = 0;
    ASSERT_EQ(run([&] {
                  ASSERT_EQ(toka_hal_sdmmc_init_card(), TokaHalSdErrorNone);
                  std::memcpy(odd, data.data(), data.size());
                  card.reset_counters();
                  EXPECT_EQ(toka_hal_sdmmc_write_blocks(odd, 100, 3, kTimeout), TokaHalSdErrorNone);
                  // CMD24 and CMD17 move a single block, CMD25 and CMD18 several. Three blocks
                  // must show up as three single commands and no multi-block one.
                  single_writes = card.counters().by_index[24];
                  EXPECT_EQ(card.counters().by_index[25], 0u);
                  // Cleared so that the bytes just written cannot pass for bytes read back.
                  std::memset(odd, 0, data.size());
                  card.reset_counters();
                  EXPECT_EQ(toka_hal_sdmmc_read_blocks(odd, 100, 3, kTimeout), TokaHalSdErrorNone);
                  single_reads = card.counters().by_index[17];
                  EXPECT_EQ(card.counters().by_index[18], 0u);
                  // Reading through an aligned buffer checks the card's contents independently. If
                  // the unaligned path shifted the data the same way in both directions, comparing
                  // odd alone would still succeed.
                  EXPECT_EQ(toka_hal_sdmmc_read_blocks(aligned.data(), 100, 3, kTimeout),
                            TokaHalSdErrorNone);
              }),
              SimOutcome::Stopped);
    EXPECT_EQ(single_writes, 3u);
    EXPECT_EQ(single_reads, 3u);
    EXPECT_EQ(0, std::memcmp(odd, data.data(), data.size()));
    EXPECT_EQ(aligned, data);
}

TEST(SdHost, RangeAndEmptyRequests) {
    Board board;
    sim::sdcard::Card& card = board.insert(CardConfig{});
    const uint32_t blocks = static_cast<uint32_t>(card.capacity_blocks());
    std::vector<uint8_t> buffer(2 * 512);
    ASSERT_EQ(run([&] {
                  ASSERT_EQ(toka_hal_sdmmc_init_card(), TokaHalSdErrorNone);
                  card.reset_counters();
                  EXPECT_EQ(toka_hal_sdmmc_read_blocks(buffer.data(), 0, 0, kTimeout),
                            TokaHalSdErrorNone);
                  // This start lies five blocks past the end and still gives no error: a count of
                  // zero is answered before the range matters.
                  EXPECT_EQ(toka_hal_sdmmc_write_blocks(buffer.data(), blocks + 5, 0, kTimeout),
                            TokaHalSdErrorNone);
                  EXPECT_EQ(card.counters().commands, 0u) << "nothing reaches the card";
                  // Start plus count equals the capacity, the largest sum allowed. The next read
                  // starts one block later, reaches capacity + 1 and is refused.
                  EXPECT_EQ(toka_hal_sdmmc_read_blocks(buffer.data(), blocks - 2, 2, kTimeout),
                            TokaHalSdErrorNone);
                  EXPECT_EQ(toka_hal_sdmmc_read_blocks(buffer.data(), blocks - 1, 2, kTimeout),
                            TokaHalSdErrorParam);
                  // A start near 2^32 must not wrap around into range.
                  EXPECT_EQ(toka_hal_sdmmc_write_blocks(buffer.data(), 0xFFFFFFFFu, 2, kTimeout),
                            TokaHalSdErrorParam);
                  // A refused parameter leaves the card usable, unlike a failed transfer, after
                  // which it has to be identified again.
                  EXPECT_TRUE(toka_hal_sd_alive());
              }),
              SimOutcome::Stopped);
    EXPECT_NE(console().find("Address out of range"), std::string::npos);
}

TEST(SdHost, TransferFaultsGiveTheirErrorAndKillTheCard) {
    struct Case {
        const char* name;
        bool write;
        FaultKind fault;
        // Less than the 16 blocks requested in each case, so the fault strikes once data is
        // already flowing.
        uint64_t after_blocks;
        // Tells the two time-outs apart. The same silent card gives DataTimeout when the
        // controller's own limit expires first, and Timeout when the driver stops waiting after 10
        // ms.
        size_t timeout_ms;
        TokaHalSdError expected;
    };
    const Case cases[] = {
        {"read CRC", false, FaultKind::DataCrc, 3, kTimeout, TokaHalSdErrorDataCrcFail},
        {"write CRC", true, FaultKind::DataCrc, 3, kTimeout, TokaHalSdErrorDataCrcFail},
        {"read data time-out", false, FaultKind::DataTimeout, 2, kTimeout,
         TokaHalSdErrorDataTimeout},
        {"DMA time-out", false, FaultKind::DataTimeout, 2, 10, TokaHalSdErrorTimeout},
        // The abort's CMD12 goes unanswered too, so two error bits come back.
        {"removed mid-transfer", false, FaultKind::Removal, 4, kTimeout, TokaHalSdErrorOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        sim::sdcard::Card& card = board.insert(CardConfig{});
        std::vector<uint8_t> buffer(16 * 512);
        TokaHalSdError result = TokaHalSdErrorNone;
        TokaHalSdError after = TokaHalSdErrorNone;
        TokaHalSdInfo info{};
        TokaHalSdError info_result = TokaHalSdErrorNone;
        bool alive_after = true;
        ASSERT_EQ(run([&] {
                      ASSERT_EQ(toka_hal_sdmmc_init_card(), TokaHalSdErrorNone);
                      // Armed only after identification, which reads data from the card as well
                      // and could otherwise trip over the fault.
                      card.arm_fault(c.fault, c.after_blocks);
                      result =
                          c.write ? toka_hal_sdmmc_write_blocks(buffer.data(), 64, 16, c.timeout_ms)
                                  : toka_hal_sdmmc_read_blocks(buffer.data(), 64, 16, c.timeout_ms);
                      alive_after = toka_hal_sd_alive();
                      info_result = toka_hal_sdmmc_get_card_info(&info);
                      // Block 0 is in range and the waiting time is long, so only the dead state
                      // can be the reason for a refusal.
                      after = toka_hal_sdmmc_read_blocks(buffer.data(), 0, 1, kTimeout);
                  }),
                  SimOutcome::Stopped)
            << sim_board_end_reason();
        EXPECT_EQ(result, c.expected) << console();
        EXPECT_FALSE(alive_after);
        EXPECT_EQ(info_result, TokaHalSdErrorCardAbsent);
        EXPECT_EQ(after, TokaHalSdErrorCardAbsent) << "dead until identified again";
    }
}

// The driver gives up after 10 ms, while the data would arrive after about 30. A DMA left running
// would then write into memory that the caller may already be using for something else.
TEST(SdHost, GivingUpOnASlowCardLeavesTheBufferAlone) {
    Board board;
    CardConfig c;
    c.timing.read_access_ns = 30'000'000;  // 30 ms before the first block
    sim::sdcard::Card& card = board.insert(c);
    std::vector<uint8_t> image = pattern(4, 9);
    std::vector<uint8_t> buffer(4 * 512, 0xEE);
    TokaHalSdError result = TokaHalSdErrorNone;
    ASSERT_EQ(run([&] {
                  ASSERT_EQ(toka_hal_sdmmc_init_card(), TokaHalSdErrorNone);
                  card.poke(8, image.data(), 4);
                  result = toka_hal_sdmmc_read_blocks(buffer.data(), 8, 4, 10);
                  toka_delay_ms(100);  // long past the moment the data would have come
              }),
              SimOutcome::Stopped);
    EXPECT_EQ(result, TokaHalSdErrorTimeout);
    // Each of the 2048 bytes must still be the filler. The pattern contains 0xEE in places too,
    // but its blocks start with 9, 10, 11 and 12, so even one late block would lower the count.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), 4 * 512);
}

TEST(SdHost, CardWorksAgainAfterReidentification) {
    Board board;
    sim::sdcard::Card& card = board.insert(CardConfig{});
    const auto data = pattern(8, 5);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(
        run([&] {
            ASSERT_EQ(toka_hal_sdmmc_init_card(), TokaHalSdErrorNone);
            card.arm_fault(FaultKind::Removal, 1);
            EXPECT_NE(toka_hal_sdmmc_write_blocks(data.data(), 0, 8, kTimeout), TokaHalSdErrorNone);
            // This failed attempt must not spoil the next one. Identification alone has to bring
            // the driver back, since toka_hal_sdmmc_init is not called again in between.
            EXPECT_NE(toka_hal_sdmmc_init_card(), TokaHalSdErrorNone) << "still out";
            card.set_present(true);
            ASSERT_EQ(toka_hal_sdmmc_init_card(), TokaHalSdErrorNone);
            EXPECT_EQ(toka_hal_sdmmc_write_blocks(data.data(), 0, 8, kTimeout), TokaHalSdErrorNone);
            EXPECT_EQ(toka_hal_sdmmc_read_blocks(back.data(), 0, 8, kTimeout), TokaHalSdErrorNone);
        }),
        SimOutcome::Stopped);
    EXPECT_EQ(back, data);
}

TEST(SdHost, ErrorWordTranslation) {
    // The word is matched as a whole. 0xA is 0x8 + 0x2, data time-out and data CRC, each with an
    // error of its own, yet the pair gives Other. The card removed in mid-transfer ends in Other
    // for the same reason.
    const std::pair<uint32_t, TokaHalSdError> cases[] = {
        {0x0, TokaHalSdErrorNone},
        {0x2, TokaHalSdErrorDataCrcFail},
        {0x8, TokaHalSdErrorDataTimeout},
        {0x10, TokaHalSdErrorTxUnderrun},
        {0x20, TokaHalSdErrorRxOverrun},
        {0x800, TokaHalSdErrorLockUnlockFailed},
        {0x2000000, TokaHalSdErrorAddrOutOfRange},
        {0x4000000, TokaHalSdErrorRequestNotApplicable},
        {0x8000000, TokaHalSdErrorParam},
        {0x10000000, TokaHalSdErrorUnsupportedFeature},
        {0x20000000, TokaHalSdErrorBusy},
        {0x40000000, TokaHalSdErrorDma},
        {0x80000000, TokaHalSdErrorTimeout},
        {0x1, TokaHalSdErrorOther},  // command CRC
        {0x4, TokaHalSdErrorOther},  // command response time-out
        {0xA, TokaHalSdErrorOther},  // two bits
    };
    for (const auto& [word, expected] : cases) {
        EXPECT_EQ(toka_hal_sdmmc_translate_error(word), expected) << std::hex << word;
    }
}

}  // namespace
