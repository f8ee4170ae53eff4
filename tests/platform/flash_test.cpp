/*
 * Runs the firmware's flash routines, and a few raw register sequences, on the simulated flash
 * controller. A test usually builds a Board, does the work inside run_on_board and afterwards
 * compares the controller's memory, its list of operations and its timing with what is expected.
 * The memory and that list belong to the Board and outlive a run, so a second boot on the same
 * Board continues from what the first one left. Pages are 8192 bytes, counted from 0x08000000.
 */
#include <gtest/gtest.h>
#include <ll/flash.h>
#include <toka_hal/toka_hal_flash.h>
#include <toka_hal/toka_hal_interrupt.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "board.h"

using platform_test::Board;
using platform_test::run_on_board;
using sim::flash::FlashOperation;

namespace {

// The values wrap at 256, and as 7 is odd they repeat only after 256 bytes. A 128-byte burst or a
// 16-byte quad-word written to a neighbouring place therefore shows up in a compare. Seed 3 gives
// 3, 10, 17 and so on.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(seed + i * 7);
    return data;
}

uint64_t cycles(uint64_t ns) { return sim_ns_to_cycles(ns); }

}  // namespace

TEST(FlashGeometry, PageNumbersAndEndFollowTheSizeRegister) {
    struct Case {
        uint16_t size_kib;
        uint32_t address;
        int16_t page;
    };
    // The cases sit on both sides of each limit. With 2048 KiB the last byte, 0x081FFFFF, is in
    // page 0x1FFFFF / 8192 = 255, and the next address already gives -1, as does an address below
    // the flash.
    const Case cases[] = {
        {4096, 0x07FFFFFF, -1},  {4096, 0x08000000, 0},    {4096, 0x08002000, 1},
        {4096, 0x08001FFF, 0},   {4096, 0x083FFFFF, 511},  {4096, 0x08400000, -1},
        {2048, 0x081FFFFF, 255}, {2048, 0x08200000, -1},   {0, 0x083FE000, 511},
        {0, 0x08400000, -1},     {0xFFFF, 0x08400000, -1},
    };
    Board board;
    for (const Case& c : cases) {
        board.info.set_flash_size_kib(c.size_kib);
        int16_t page = 0;
        uint32_t end = 0;
        auto run = run_on_board([&] {
            page = toka_hal_flash_get_page_number(c.address);
            end = toka_hal_flash_get_free_end_address();
        });
        EXPECT_FINISHED(run);
        EXPECT_EQ(page, c.page) << std::hex << c.address << " on " << std::dec << c.size_kib;
        // Sizes 0 and 0xFFFF count as the full 4 MiB; any other value sets the end directly, so
        // 2048 KiB gives 0x08200000.
        const uint32_t expected_end = (c.size_kib == 0 || c.size_kib == 0xFFFF)
                                          ? 0x08400000u
                                          : 0x08000000u + c.size_kib * 1024u;
        EXPECT_EQ(end, expected_end) << c.size_kib;
    }
}

TEST(FlashProgram, TwoHundredBytesAreOneBurstAndFiveQuadWords) {
    Board board;
    const auto data = pattern(200, 3);
    std::vector<uint8_t> seen(8192);
    // A new flash is erased already, so without these zeros the 0xFF check at the end would pass
    // even if the page erase did nothing.
    std::memset(board.flash.data() + 3 * 8192, 0x00, 8192);  // old contents of the page
    auto run = run_on_board([&] {
        toka_hal_flash_program_page(3, data.data(), data.size());
        std::memcpy(seen.data(), toka_hal_flash_get_pointer(0x08006000), seen.size());
    });
    EXPECT_FINISHED(run);

    const auto& ops = board.flash.operations();
    // One erase, one burst of 128 bytes, and the remaining 72 bytes as quad-words: 72 / 16 rounds
    // up to 5, the last one half padding. The quad-words start at offset 0x80, right after the
    // burst.
    ASSERT_EQ(ops.size(), 7u);
    EXPECT_EQ(ops[0].kind, FlashOperation::PageErase);
    EXPECT_EQ(ops[0].address, 0x08006000u);
    EXPECT_EQ(ops[1].kind, FlashOperation::Burst);
    EXPECT_EQ(ops[1].address, 0x08006000u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(ops[2 + i].kind, FlashOperation::QuadWord);
        EXPECT_EQ(ops[2 + i].address, 0x08006080u + 16u * i);
    }
    // The device's timing, in virtual time.
    EXPECT_EQ(ops[0].end_cycle - ops[0].start_cycle, cycles(1'500'000));
    EXPECT_EQ(ops[1].end_cycle - ops[1].start_cycle, cycles(338'000));
    EXPECT_EQ(ops[2].end_cycle - ops[2].start_cycle, cycles(118'000));
    // One invalidation covers the whole page operation, not one for each unit written.
    EXPECT_EQ(board.flash.icache_invalidations(), 1u);

    // The page as the processor reads it: data, then the last quad-word's
    // padding, then erased.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), seen.begin()));
    for (size_t i = 200; i < 8192; i++) ASSERT_EQ(seen[i], 0xFF) << i;
}

namespace latency {

// An interrupt inside the kernel's mask (priority 7, as UCPD1's) raised every
// 100 us while the flash works: how long each waits to be taken.
constexpr uint32_t kLine = 66;
// Shared by the timer event, the interrupt handler and the test body. They are globals because the
// handler takes no arguments, so the test must reset the counters before its run.
uint64_t raised_at = 0;
uint64_t worst = 0;
int raised = 0, taken = 0, missed = 0;
bool running = false;

void handler() {
    taken++;
    // The wait is measured from the latest raise. If an earlier interrupt was still pending at
    // that moment, its longer wait would not show here, which is why the event counts such cases
    // in missed.
    if (sim_now() - raised_at > worst) worst = sim_now() - raised_at;
}

// Schedules itself again every 100 us until the body clears running; the event still queued at
// that point then returns without raising or scheduling anything.
void raise(void*) {
    if (!running) return;
    if (sim_irq_pending(kLine)) missed++;  // the previous one was never taken
    raised++;
    raised_at = sim_now();
    sim_irq_raise(kLine);
    sim_event_schedule_in(sim_ns_to_cycles(100'000), raise, nullptr);
}

}  // namespace latency

TEST(FlashProgram, InterruptsAreTakenWhileAPageIsErasedAndProgrammed) {
    // Only the register steps of one unit are masked, never a whole page or
    // erase: an acknowledgement due within 195 us (USB-PD) must not wait.
    Board board;
    // 8152 bytes make 63 bursts (8064 bytes) and 6 quad-words for the last 88, so both kinds of
    // unit run under the interrupt load.
    const auto data = pattern(8192 - 40, 5);  // bursts and quad-words
    latency::worst = 0;
    latency::raised = latency::taken = latency::missed = 0;
    auto run = run_on_board([&] {
        sim_set_vector(SIM_EXC_IRQ0 + latency::kLine, latency::handler);
        sim_irq_set_priority(latency::kLine, 7);
        sim_irq_enable(latency::kLine, true);
        latency::running = true;
        sim_event_schedule_in(sim_ns_to_cycles(100'000), latency::raise, nullptr);
        toka_hal_flash_program_page(7, data.data(), data.size());
        latency::running = false;
    });
    EXPECT_FINISHED(run);
    EXPECT_EQ(std::memcmp(board.flash.data() + 7 * 8192, data.data(), data.size()), 0);
    // The erase takes 1.5 ms, 63 bursts about 21.3 ms and 6 quad-words about 0.7 ms. That is some
    // 23.5 ms, or about 235 interrupts at one per 100 us.
    EXPECT_GT(latency::raised, 200) << "the page takes over 20 ms";
    EXPECT_EQ(latency::missed, 0);
    // The last interrupt may be raised just as the page ends and not be taken before the run
    // stops, so one may be outstanding.
    EXPECT_GE(latency::taken, latency::raised - 1);
    // The limit is far below the 338 us of a single burst: masking interrupts for even one whole
    // unit would fail here.
    EXPECT_LT(latency::worst, sim_ns_to_cycles(20'000)) << latency::worst << " cycles";
}

TEST(FlashProgram, PagesOfTheSecondBankAreReachable) {
    Board board;
    const auto data = pattern(8192, 9);
    auto run = run_on_board([&] {
        toka_hal_flash_program_page(256, data.data(), data.size());
        // Page 511 starts at 511 * 8192 = 0x3FE000. Its 16 bytes are one quad-word, so they add
        // nothing to the burst count below, and the byte after them must still be erased.
        toka_hal_flash_program_page(511, data.data(), 16);
    });
    EXPECT_FINISHED(run);
    EXPECT_EQ(std::memcmp(board.flash.data() + 0x200000, data.data(), data.size()), 0);
    EXPECT_EQ(std::memcmp(board.flash.data() + 0x3FE000, data.data(), 16), 0);
    EXPECT_EQ(board.flash.data()[0x3FE010], 0xFF);
    // A whole page is 64 bursts and no quad-word.
    size_t bursts = 0;
    for (const auto& op : board.flash.operations()) bursts += op.kind == FlashOperation::Burst;
    EXPECT_EQ(bursts, 64u);
}

TEST(FlashProgram, ContractViolationsAreFatal) {
    struct Case {
        const char* what;
        uint16_t page;
        bool null_data;
        size_t length;
    };
    const Case cases[] = {
        {"length 0", 0, false, 0},
        {"length 8193", 0, false, 8193},
        {"null data", 0, true, 16},
        {"page beyond the flash", 512, false, 16},
    };
    Board board;
    // One byte longer than a page, so that the length 8193 case passes a buffer that really holds
    // that many bytes and only the length breaks the contract.
    static uint8_t buffer[8193];
    for (const Case& c : cases) {
        // A violation resets the chip and ends the run, so each case needs its own boot.
        auto run = run_on_board(
            [&] { toka_hal_flash_program_page(c.page, c.null_data ? nullptr : buffer, c.length); });
        EXPECT_TRUE(platform_test::crashed_with(run, "toka_check failed")) << c.what << run.log;
    }
    // The list collects over all four runs; being empty shows that the arguments are checked
    // before the page is erased.
    EXPECT_TRUE(board.flash.operations().empty());
}

TEST(FlashController, ProgrammingAQuadWordThatIsNotErasedFaults) {
    Board board;
    uint32_t status = 0;
    auto run = run_on_board([&] {
        FLASH->NSKEYR.write(ll::FLASH_KEY1);
        FLASH->NSKEYR.write(ll::FLASH_KEY2);
        // The first pass writes an erased quad-word and succeeds. The second writes zeros to the
        // same address, which must be refused even though it would only turn ones into zeros.
        for (int pass = 0; pass < 2; pass++) {
            FLASH->NSCR.set(ll::FLASH_NSCR_PG);
            const uint32_t value = pass == 0 ? 0x12345678u : 0u;
            for (uint32_t i = 0; i < 4; i++) {
                LL_PERIPH(ll::Reg32, 0x08000100u + 4 * i)->write(value);
            }
            // Four words complete the quad-word and start the operation, so PG stays set until BSY
            // drops.
            while (FLASH->NSSR.read() & ll::FLASH_NSSR_BSY) {
            }
            FLASH->NSCR.clear(ll::FLASH_NSCR_PG);
        }
        status = FLASH->NSSR.read();
    });
    EXPECT_FINISHED(run);
    EXPECT_NE(status & ll::FLASH_NSSR_PROGERR, 0u);
    uint32_t word;
    std::memcpy(&word, board.flash.data() + 0x100, 4);
    EXPECT_EQ(word, 0x12345678u);  // the second write did not happen
    // A refused write is recorded as well, marked as failed.
    ASSERT_EQ(board.flash.operations().size(), 2u);
    EXPECT_TRUE(board.flash.operations()[1].failed);
}

TEST(FlashProgram, StaleErrorFlagsAreClearedBeforeProgramming) {
    Board board;
    auto run = run_on_board([&] {
        static const uint8_t data[16] = {1};
        // Leave PROGERR behind: program a written quad-word again.
        toka_hal_flash_program_page(0, data, sizeof(data));
        FLASH->NSKEYR.write(ll::FLASH_KEY1);
        FLASH->NSKEYR.write(ll::FLASH_KEY2);
        FLASH->NSCR.set(ll::FLASH_NSCR_PG);
        for (uint32_t i = 0; i < 4; i++) LL_PERIPH(ll::Reg32, 0x08000000u + 4 * i)->write(0);
        while (FLASH->NSSR.read() & ll::FLASH_NSSR_BSY) {
        }
        FLASH->NSCR.clear(ll::FLASH_NSCR_PG);
        // Locks the control register again after the raw sequence, before the firmware's own
        // routine takes over with PROGERR still set.
        FLASH->NSCR.set(ll::FLASH_NSCR_LOCK);
        toka_hal_flash_program_page(1, data, sizeof(data));
    });
    EXPECT_FINISHED(run);
    EXPECT_EQ(board.flash.data()[8192], 1);
}

TEST(FlashImage, PersistsBetweenProcessesAndStartsErased) {
    const std::string path = platform_test::temp_path("flash.img");
    // The file must not exist at the start, or the check for an erased flash below would see old
    // contents.
    std::filesystem::remove(path);
    const auto data = pattern(300, 1);
    {
        // The inner block destroys this Board before the file is inspected and before a second
        // Board opens the same path.
        Board board({path});
        for (size_t i = 0; i < sim::flash::kFlashSize; i++) ASSERT_EQ(board.flash.data()[i], 0xFF);
        auto run = run_on_board([&] { toka_hal_flash_program_page(5, data.data(), data.size()); });
        EXPECT_FINISHED(run);
    }
    EXPECT_EQ(std::filesystem::file_size(path), sim::flash::kFlashSize);
    {
        std::ifstream file(path, std::ios::binary);
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), {});
        EXPECT_EQ(std::memcmp(image.data() + 5 * 8192, data.data(), data.size()), 0);
        // Byte 300 is the first one after the data. It lies in the quad-word from 288 to 303, so
        // it holds padding, not an untouched cell.
        EXPECT_EQ(image[5 * 8192 + 300], 0xFF);
    }
    Board again({path});
    bool same = false;
    auto run = run_on_board([&] {
        // 0x0800A000 is page 5: 5 * 8192 = 0xA000.
        same = std::memcmp(toka_hal_flash_get_pointer(0x0800A000), data.data(), data.size()) == 0;
    });
    EXPECT_FINISHED(run);
    EXPECT_TRUE(same);
}

TEST(FlashInit, OptionBitIsClearedOnceWithAnOptionReload) {
    sim::flash::FlashConfig config;
    config.optr = 0x1FEFF8AAu;  // bit 28 set
    Board board(config);
    auto first = run_on_board([] { toka_hal_flash_init(); });
    // The option reload resets the chip, so the first run cannot finish. The second boot finds bit
    // 28 already clear and must leave the operation count at one; otherwise the firmware would
    // reset on each start.
    EXPECT_EQ(first.end, platform_test::RunEnd::Reset) << first.log;
    EXPECT_EQ(board.flash.stored_optr(), 0x0FEFF8AAu);
    ASSERT_EQ(board.flash.operations().size(), 1u);
    EXPECT_EQ(board.flash.operations()[0].kind, FlashOperation::OptionProgram);

    auto second = run_on_board([] { toka_hal_flash_init(); });
    EXPECT_FINISHED(second);
    EXPECT_EQ(board.flash.operations().size(), 1u);
}

TEST(FlashOtp, BlockAddressesAndABadBlockIsFatal) {
    Board board;
    uint32_t addresses[4] = {};
    auto run = run_on_board([&] {
        for (int b = 1; b <= 4; b++) {
            addresses[b - 1] =
                toka_hal_flash_otp_get_block_address(static_cast<TokaHalFlashOtpBlock>(b));
        }
    });
    EXPECT_FINISHED(run);
    EXPECT_EQ(addresses[0], 0x0BFA0000u);
    // Blocks are numbered from 1 and lie 0x80 bytes apart, so block 4 is at 0x0BFA0000 + 3 * 0x80.
    EXPECT_EQ(addresses[3], 0x0BFA0180u);
    auto bad = run_on_board(
        [] { toka_hal_flash_otp_get_block_address(static_cast<TokaHalFlashOtpBlock>(5)); });
    EXPECT_TRUE(platform_test::crashed_with(bad, "toka_check failed"));
}

// A quad-word whose programming was cut reads with a double ECC error: ECCD
// is set and the NMI is taken right after the read, whether the firmware
// reads it through a plain pointer (its compare) or a register access, and
// even inside a critical section. The NMI stays up until ECCD is cleared:
// a handler that returns without clearing it is entered again (the
// firmware's handler clears it and logs the address). Reads of other
// quad-words, and of the page once erased, raise nothing.
namespace {
int nmi_entries;
int nmi_clear_on;  // the entry on which the firmware's handler runs
void counting_nmi() {
    // With nmi_clear_on at 3 the first two entries return with ECCD still set, and the third calls
    // the firmware's handler, which ends the series.
    if (++nmi_entries >= nmi_clear_on) NMI_Handler();
}
}  // namespace

TEST(FlashEcc, DoubleErrorRaisesTheNmiUntilCleared) {
    enum How { Byte, QuadWord, WholePage, Register };
    struct Case {
        const char* name;
        How how;
        uint32_t offset;  // in page 3 (0x08006000), the corrupt quad-word at 0x10
        bool masked;      // inside a critical section
        bool erase_first;
        int clear_on;
        int entries;          // NMIs taken
        int entries_at_read;  // of which right after the read
    };
    // The corrupt quad-word covers offsets 0x10 to 0x1F. Offset 0x0F is the last byte before it
    // and raises nothing, while 16 bytes from 0x08 reach to 0x17 and do.
    const Case cases[] = {
        {"byte of the corrupt quad-word", Byte, 0x1F, false, false, 1, 1, 1},
        {"byte of the quad-word before it", Byte, 0x0F, false, false, 1, 0, 0},
        {"byte of the same host page", Byte, 0x800, false, false, 1, 0, 0},
        {"16 bytes across it", QuadWord, 0x08, false, false, 1, 1, 1},
        {"the firmware's page compare", WholePage, 0, false, false, 1, 1, 1},
        {"register-layer read", Register, 0x14, false, false, 1, 1, 1},
        {"inside a critical section", Byte, 0x10, true, false, 1, 1, 1},
        {"after the page was erased", WholePage, 0, false, true, 1, 0, 0},
        {"handler returning with ECCD set", Byte, 0x10, false, false, 3, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.flash.mark_ecc_corrupt(3 * 8192 + 0x10);
        nmi_entries = 0;
        nmi_clear_on = c.clear_on;
        // Starts at -1, so a body that never gets as far as the read cannot match an expected
        // count of 0.
        int at_read = -1;
        bool same = false;
        std::vector<uint8_t> copy(8192);
        auto run = run_on_board([&] {
            sim_set_vector(SIM_EXC_NMI, counting_nmi);
            if (c.erase_first) toka_hal_flash_erase(3);
            const uint8_t* page = toka_hal_flash_get_pointer(0x08006000);
            // PRIMASK holds back ordinary interrupts but not the NMI, so the masked case expects
            // its entry right at the read as well.
            if (c.masked) sim_primask_set(true);
            switch (c.how) {
                case Byte:
                    // The volatile access keeps the compiler from dropping or moving the read that
                    // has to raise the error.
                    copy[0] = *reinterpret_cast<const volatile uint8_t*>(page + c.offset);
                    break;
                case QuadWord:
                    std::memcpy(copy.data(), page + c.offset, 16);
                    break;
                case WholePage:
                    same = std::memcmp(page, copy.data(), 8192) == 0;
                    break;
                case Register:
                    copy[0] =
                        static_cast<uint8_t>(LL_PERIPH(ll::Reg32, 0x08006000u + c.offset)->read());
                    break;
            }
            // Taken before the next register access, where a still pending NMI is entered again.
            // For the handler that returns early this gives 1 here and 3 in total.
            at_read = nmi_entries;
            if (c.masked) sim_primask_set(false);
            (void)FLASH->NSSR.read();  // a register access: a pending NMI is taken
        });
        EXPECT_FINISHED(run);
        EXPECT_FALSE(same);
        EXPECT_EQ(at_read, c.entries_at_read);
        EXPECT_EQ(nmi_entries, c.entries);
        EXPECT_EQ(board.flash.eccr(), 0u) << "ECCD left set";
        // The logged address is the start of the quad-word, whichever byte was read: offsets 0x1F
        // and 0x14 both report 0x08006010.
        const bool logged =
            run.log.find("Flash ECC double error at 0x08006010") != std::string::npos;
        EXPECT_EQ(logged, c.entries > 0) << run.log;
    }
}
