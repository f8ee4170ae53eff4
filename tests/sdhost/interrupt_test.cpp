// Interrupt dispatch, fault reports, exception names and GPDMA channels.
#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <ll/core_regs.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_dma.h>
#include <toka_hal/toka_hal_interrupt.h>

#include "board_fixture.h"

using namespace sdhost_test;

namespace {

constexpr uint32_t kSdLine = 78;

// A handler is a plain function with a context pointer, so what it saw goes to globals; a test
// resets them before the run it measures.
void* g_seen_context = nullptr;
int g_calls = 0;
void record_isr(void* context) {
    g_seen_context = context;
    ++g_calls;
}

// Runs `body` in a firmware task with the console captured (the processor
// set-up of start_console turns on flash prefetch and the instruction cache).
template <class F>
SimOutcome run(F&& body) {
    // The flash model lives just for this run, while console() keeps the run's output for the
    // checks that follow. A body that returns ends the run as Stopped; a crash ends it as Reset,
    // because toka_crash_handler() asks for a restart.
    sim::flash::FlashController flash;
    console().clear();
    return sim_run_in_task([&] {
        start_console();
        body();
    });
}

// An installation without an explicit priority gets 4 before the kernel starts and 10 once it
// runs. Lower numbers are more urgent.
TEST(Interrupt, PriorityFollowsWhetherTheKernelRuns) {
    RegisterFile syscfg{ll::SYSCFG_BASE, 0x400};
    // Before the kernel starts: straight from the reset handler.
    static uint32_t before = 0;
    // The start values differ from what is expected, so a run that never reaches the assignments
    // fails. They are static because the lambda below captures nothing.
    static bool kernel_was_running = true;
    const SimOutcome early = sim_board_run([] {
        kernel_was_running = toka_kernel_is_running();
        toka_hal_interrupt_set_isr(TokaHalInterruptIdUsart2, record_isr, nullptr);
        before = sim_irq_priority(62);
        // Slots keep their handler after a run, and installing over one is fatal; the second half
        // of this test installs on the same slot.
        toka_hal_interrupt_set_isr(TokaHalInterruptIdUsart2, nullptr, nullptr);
        sim_request_stop();
    });
    EXPECT_EQ(early, SimOutcome::Stopped) << sim_board_end_reason();
    EXPECT_FALSE(kernel_was_running);
    EXPECT_EQ(before, 4u);

    uint32_t after = 0;
    bool enabled = false, enabled_after_remove = true;
    ASSERT_EQ(run([&] {
                  toka_hal_interrupt_set_isr(TokaHalInterruptIdUsart2, record_isr, nullptr);
                  after = sim_irq_priority(62);
                  enabled = sim_irq_enabled(62);
                  toka_hal_interrupt_set_isr(TokaHalInterruptIdUsart2, nullptr, nullptr);
                  enabled_after_remove = sim_irq_enabled(62);
              }),
              SimOutcome::Stopped);
    EXPECT_EQ(after, 10u);
    EXPECT_TRUE(enabled);
    EXPECT_FALSE(enabled_after_remove);
}

TEST(Interrupt, InstalledHandlerGetsItsContextAndPriority) {
    struct Case {
        TokaHalInterruptPriority priority;
        uint32_t nvic;
    };
    // Each named priority maps to one NVIC value. KamiSama gives 4, the value a handler installed
    // before the kernel start gets as well.
    for (const Case c :
         {Case{TokaHalInterruptPriorityLowest, 13}, Case{TokaHalInterruptPriorityHighest, 7},
          Case{TokaHalInterruptPriorityKamiSama, 4}}) {
        int context_object = 0;
        g_seen_context = nullptr;
        g_calls = 0;
        uint32_t priority = 0;
        bool pending_after_remove = true;
        ASSERT_EQ(run([&] {
                      sim_set_vector(SIM_EXC_IRQ0 + kSdLine, SDMMC1_IRQHandler);
                      toka_hal_interrupt_set_isr_ex(TokaHalInterruptIdSdMmc1, c.priority,
                                                    record_isr, &context_object);
                      priority = sim_irq_priority(kSdLine);
                      sim_irq_raise(kSdLine);
                      toka_delay_ms(1);
                      toka_hal_interrupt_set_isr_ex(TokaHalInterruptIdSdMmc1, c.priority, nullptr,
                                                    nullptr);
                      // A request arriving after removal is dropped, not held.
                      sim_irq_raise(kSdLine);
                      // The first removal disabled the line, so this request can't run the
                      // handler; removing again from the empty slot must leave nothing pending.
                      // The single call counted below is the one from before.
                      toka_hal_interrupt_set_isr_ex(TokaHalInterruptIdSdMmc1, c.priority, nullptr,
                                                    nullptr);
                      pending_after_remove = sim_irq_pending(kSdLine);
                  }),
                  SimOutcome::Stopped);
        EXPECT_EQ(priority, c.nvic);
        EXPECT_EQ(g_calls, 1);
        EXPECT_EQ(g_seen_context, &context_object);
        EXPECT_FALSE(pending_after_remove);
    }
}

// Each misuse has to stop in a toka_check, which crashes and so resets the board. The entries are
// plain function pointers, so their lambdas can't capture anything.
TEST(Interrupt, MisuseIsFatal) {
    struct Case {
        const char* name;
        void (*misuse)();
    };
    const Case cases[] = {
        {"occupied slot",
         [] {
             toka_hal_interrupt_set_isr(TokaHalInterruptIdUart4, record_isr, nullptr);
             toka_hal_interrupt_set_isr(TokaHalInterruptIdUart4, record_isr, nullptr);
         }},
        {"slot 38",
         [] {
             toka_hal_interrupt_set_isr(static_cast<TokaHalInterruptId>(38), record_isr, nullptr);
         }},
        {"priority 4",
         [] {
             toka_hal_interrupt_set_isr_ex(TokaHalInterruptIdUart5,
                                           static_cast<TokaHalInterruptPriority>(4), record_isr,
                                           nullptr);
         }},
        {"priority 5",
         [] {
             toka_hal_interrupt_set_isr_ex(TokaHalInterruptIdUart5,
                                           static_cast<TokaHalInterruptPriority>(5), record_isr,
                                           nullptr);
         }},
        {"interrupt on an empty slot",
         [] {
             // Sets the line up by hand, without an installation, so the handler runs and finds
             // its slot empty. 65 is the line of UART5.
             sim_set_vector(SIM_EXC_IRQ0 + 65, UART5_IRQHandler);
             ll::nvic_set_priority(65, 10);
             ll::nvic_enable(65);
             sim_irq_raise(65);
             toka_delay_ms(1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimOutcome outcome = run([&] { c.misuse(); });
        EXPECT_EQ(outcome, SimOutcome::Reset) << sim_board_end_reason();
        EXPECT_NE(console().find("toka_check failed"), std::string::npos) << console();
    }
    // The occupied slot stays as it was left; clean it for later runs.
    ASSERT_EQ(run([] { toka_hal_interrupt_set_isr(TokaHalInterruptIdUart4, nullptr, nullptr); }),
              SimOutcome::Stopped);
}

// Unlike installing on an occupied slot, removing from an empty one is allowed, so clean-up code
// need not know whether a handler was installed.
TEST(Interrupt, RemovingFromAnEmptySlotIsFine) {
    EXPECT_EQ(run([] { toka_hal_interrupt_set_isr(TokaHalInterruptIdLPTIM2, nullptr, nullptr); }),
              SimOutcome::Stopped);
}

TEST(Interrupt, ExceptionNames) {
    const std::pair<int, const char*> cases[] = {
        {0, nullptr},
        {1, nullptr},
        {2, "NMI"},
        {3, "HardFault"},
        {4, "MemMgmt"},
        {5, "BusFault"},
        {6, "UsageFault"},
        {7, "SecureFault"},
        {8, nullptr},
        {10, nullptr},
        {11, "SVC"},
        {12, "DebugMon"},
        {13, nullptr},
        {14, "PendSV"},
        {15, "SysTick"},
        {16, "WWDG"},
        {16 + 29, "GPDMA1_Channel0"},
        {16 + 61, "USART1"},
        {16 + 78, "SDMMC1"},
        {16 + 87, "GPDMA1_Channel15"},
        {16 + 95, "FPU"},
        {16 + 106, "UCPD1"},
        {16 + 126, "USART6"},
        {147, "HSPI1"},
        {148, nullptr},
        {255, nullptr},
    };
    for (const auto& [number, name] : cases) {
        const char* got = toka_hal_interrupt_get_name(static_cast<uint8_t>(number));
        if (name == nullptr) {
            EXPECT_EQ(got, nullptr) << number;
        } else {
            ASSERT_NE(got, nullptr) << number;
            EXPECT_STREQ(got, name) << number;
        }
    }
}

TEST(Interrupt, VectorTableRoutesThroughTheDispatch) {
    const TokaHalVector* table = toka_hal_interrupt_vector_table();
    // 16 system entries and 132 device lines. The test stops here on another size, since it
    // indexes the table below.
    ASSERT_EQ(toka_hal_interrupt_vector_count(), 148u);
    EXPECT_EQ(table[4], MemManage_Handler);
    EXPECT_EQ(table[2], NMI_Handler);
    EXPECT_EQ(table[16 + 78], SDMMC1_IRQHandler);
    EXPECT_EQ(table[16 + 4], TAMP_IRQHandler);
    EXPECT_EQ(table[16 + 95], FPU_IRQHandler);
    EXPECT_EQ(table[16 + 0], Default_Handler) << "WWDG is not used";
    EXPECT_EQ(table[11], k_svc_handler) << "SVCall belongs to the kernel port";
    EXPECT_EQ(table[14], k_pendsv_handler) << "PendSV belongs to the kernel port";
    // Every dispatched slot's line has a vector other than the default.
    for (uint32_t id = 0; id < TokaHalInterruptIdMax; ++id) {
        // The array maps a slot to its line. Slots without one are skipped; for the others a
        // Default_Handler entry would mean that an installed handler is never called.
        const uint8_t line = toka_hal_interrupt_irqn[id];
        if (line == kTokaHalInterruptNoLine) continue;
        EXPECT_NE(table[16 + line], Default_Handler) << id;
    }
}

TEST(Interrupt, InitSetsTheSystemLines) {
    RegisterFile syscfg{ll::SYSCFG_BASE, 0x400};
    syscfg.at(0x08) = 0x3F;
    uint32_t shcsr = 0;
    ASSERT_EQ(run([&] {
                  toka_hal_interrupt_init();
                  shcsr = SCB->SHCSR.read();
              }),
              SimOutcome::Stopped);
    EXPECT_EQ(sim_irq_priority(4), 0u);
    EXPECT_TRUE(sim_irq_enabled(4));
    EXPECT_EQ(sim_irq_priority(95), 15u);
    EXPECT_TRUE(sim_irq_enabled(95));
    EXPECT_EQ(syscfg.at(0x08) & 0x3F, 0u);
    // Bits 16 to 18 switch on the MemManage, BusFault and UsageFault exceptions. Left off, those
    // faults would escalate to HardFault and lose their separate reports.
    EXPECT_EQ(shcsr & (7u << 16), 7u << 16);
    EXPECT_NE(console().find("[TokaHalInterrupt] \x1b[0mInit OK"), std::string::npos) << console();
}

// The status words use the layout of the Cortex-M CFSR: memory faults in bits 7..0, bus faults in
// 15..8, usage faults in 31..16. The causes are printed from the highest bit down, as the cases
// with two causes show: 12 before 8, 25 before 16.
TEST(Interrupt, FaultReports) {
    struct Case {
        TokaHalFault fault;
        uint32_t status;
        uint32_t address;
        const char* report;
        const char* crash;
    };
    // Bits 7 and 15 mean that the fault address is valid. The third case passes 0x20 without bit
    // 7, and the report leaves out both the address and the NULL hint. With the bit set, 0x20 and
    // 0 are reported as NULL pointer accesses, while 0x2000ABCD gets no hint.
    const Case cases[] = {
        {TokaHalFaultMemManage, (1u << 7) | (1u << 1), 0x20,
         "\r\n\x1b[0;31mMem fault:\r\n - data access violation\r\n -- at 0x00000020"
         "\r\n -- NULL pointer dereference\x1b[0m\r\n",
         "MemManage"},
        {TokaHalFaultMemManage, (1u << 7) | (1u << 4), 0x100000,
         "\r\n\x1b[0;31mMem fault:\r\n - stacking for exception entry\r\n -- at 0x00100000"
         "\r\n -- MPU fault, possibly stack overflow\x1b[0m\r\n",
         "MemManage"},
        {TokaHalFaultMemManage, 1u << 0, 0x20,
         "\r\n\x1b[0;31mMem fault:\r\n - instruction access violation\x1b[0m\r\n", "MemManage"},
        {TokaHalFaultBus, (1u << 15) | (1u << 9), 0,
         "\r\n\x1b[0;31mBus fault:\r\n - precise data access\r\n -- at 0x00000000"
         "\r\n -- NULL pointer dereference\x1b[0m\r\n",
         "BusFault"},
        {TokaHalFaultBus, (1u << 15) | (1u << 12) | (1u << 8), 0x2000ABCD,
         "\r\n\x1b[0;31mBus fault:\r\n - stacking for exception entry\r\n - instruction"
         "\r\n -- at 0x2000abcd\x1b[0m\r\n",
         "BusFault"},
        {TokaHalFaultUsage, (1u << 25) | (1u << 16), 0,
         "\r\n\x1b[0;31mUsage fault\r\n - division by zero\r\n - undefined instruction\x1b[0m",
         "UsageFault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crash);
        const SimOutcome outcome =
            run([&] { toka_hal_interrupt_fault(c.fault, c.status, c.address); });
        EXPECT_EQ(outcome, SimOutcome::Reset) << sim_board_end_reason();
        // The crash name is searched from the report's position on, so the report has to come
        // first. If the report is missing, at is npos and the second search fails too.
        const size_t at = console().find(c.report);
        EXPECT_NE(at, std::string::npos) << console();
        EXPECT_NE(console().find(c.crash, at), std::string::npos);
    }
}

// Calls the handlers as plain functions with the RCC flags preset. An HSE failure resets the
// board; the LSE event does so only if the oscillator is not ready, and then LSECSSON is cleared
// while LSECSSD stays set. With LSERDY set, the handler logs the event and leaves BDCR as it was.
TEST(Interrupt, ClockSecurityEvents) {
    struct Case {
        const char* name;
        void (*handler)();
        uint32_t cifr;
        uint32_t bdcr;
        SimOutcome outcome;
        const char* log;
        uint32_t bdcr_after;
    };
    const Case cases[] = {
        {"HSE failure", NMI_Handler, ll::RCC_CIFR_HSECSSF, 0, SimOutcome::Reset,
         "HSE CSS fired: resetting system", 0},
        {"NMI without it", NMI_Handler, 0, 0, SimOutcome::Stopped, nullptr, 0},
        {"LSE dead", TAMP_IRQHandler, 0, ll::RCC_BDCR_LSECSSD | ll::RCC_BDCR_LSECSSON,
         SimOutcome::Reset, "LSE CSS fired: resetting system", ll::RCC_BDCR_LSECSSD},
        {"LSE still running", TAMP_IRQHandler, 0,
         ll::RCC_BDCR_LSECSSD | ll::RCC_BDCR_LSECSSON | ll::RCC_BDCR_LSERDY, SimOutcome::Stopped,
         "LSE CSS fired: but LSE is alive",
         ll::RCC_BDCR_LSECSSD | ll::RCC_BDCR_LSECSSON | ll::RCC_BDCR_LSERDY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new register file for each case, so bits from the last one don't carry over. 0x54 is
        // CIFR and 0xF0 is BDCR.
        RegisterFile rcc{ll::RCC_BASE, 0x400};
        rcc.at(0x54) = c.cifr;
        rcc.at(0xF0) = c.bdcr;
        EXPECT_EQ(run([&] { c.handler(); }), c.outcome) << sim_board_end_reason();
        if (c.log != nullptr) {
            EXPECT_NE(console().find(c.log), std::string::npos) << console();
        }
        EXPECT_EQ(rcc.at(0xF0), c.bdcr_after);
    }
}

TEST(Interrupt, FpuAndHardFaultCrash) {
    struct Case {
        TokaHalVector handler;
        const char* message;
    };
    for (const Case c : {Case{FPU_IRQHandler, "FpuFault"}, Case{HardFault_Handler, "HardFault"}}) {
        EXPECT_EQ(run([&] { c.handler(); }), SimOutcome::Reset);
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
    }
}

// A device vector nobody installed names its line and takes the crash path
// (it used to spin for ever, a silent hang), from thread mode and above the
// kernel's priorities alike.
TEST(Interrupt, UnhandledDeviceInterruptIsNamedAndCrashes) {
    struct Case {
        uint32_t line;
        uint32_t priority;
        const char* name;
    };
    for (const Case c : {Case{0, 12, "WWDG"}, Case{8, 0, "GTZC"}}) {
        SCOPED_TRACE(c.name);
        const SimOutcome outcome = run([&] {
            sim_set_vector(SIM_EXC_IRQ0 + c.line, Default_Handler);
            sim_irq_set_priority(c.line, c.priority);
            sim_irq_enable(c.line, true);
            sim_irq_raise(c.line);
            // The body never returns, so the run can't end as Stopped by falling out of the task;
            // a Reset has to come from the crash.
            for (;;) ll::wfi();
        });
        EXPECT_EQ(outcome, SimOutcome::Reset) << sim_board_end_reason();
        const std::string line = std::string("\r\nUnhandled interrupt ") + c.name + "\r\n";
        const size_t at = console().find(line);
        ASSERT_NE(at, std::string::npos) << console();
        EXPECT_NE(console().find("Unhandled interrupt", at + line.size()), std::string::npos)
            << "the crash report follows: " << console();
    }
}

// Channels 11 to 0 are handed out from the top, and the thirteenth request fails instead of
// reaching channels 12 to 15.
TEST(Dma, ChannelsAreHandedOutFromElevenDown) {
    RegisterFile gpdma{ll::GPDMA1_BASE, 0x1000};
    RegisterFile rcc{ll::RCC_BASE, 0x400};
    // Leftovers in channel 11's registers are cleared by the allocation.
    gpdma.at(0x50 + 11 * 0x80 + 0x40) = 0xDEADBEEF;
    // Channel registers start at 0x50 and are 0x80 apart: channel 11 begins at 0x5D0, so this is
    // 0x5D0 + 0x4C = 0x61C.
    gpdma.at(0x50 + 11 * 0x80 + 0x4C) = 0x20001000;
    std::vector<uint32_t> channels;
    std::vector<uint32_t> ids;
    bool thirteenth = true;
    uint32_t again = 99;
    ASSERT_EQ(run([&] {
                  toka_hal_dma_init_early();
                  for (int i = 0; i < 12; ++i) {
                      uint32_t ch = 99;
                      EXPECT_TRUE(toka_hal_dma_allocate_gpdma_channel(&ch));
                      channels.push_back(ch);
                      // The query has to come while the channel is allocated; for a free one it is
                      // fatal.
                      ids.push_back(toka_hal_dma_get_gpdma_interrupt_id(ch));
                  }
                  uint32_t ch = 99;
                  thirteenth = toka_hal_dma_allocate_gpdma_channel(&ch);
                  // With everything taken, 7 is the one free channel afterwards, so the next
                  // request must return it.
                  toka_hal_dma_free_gpdma_channel(7);
                  toka_hal_dma_allocate_gpdma_channel(&again);
                  for (uint32_t c : channels) toka_hal_dma_free_gpdma_channel(c);
              }),
              SimOutcome::Stopped)
        << sim_board_end_reason();
    ASSERT_EQ(channels.size(), 12u);
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(channels[i], 11 - i);
        // The interrupt slot is the channel plus one: channel 11 has slot 12, channel 0 slot 1.
        EXPECT_EQ(ids[i], 12 - i);
    }
    EXPECT_EQ(ids[0], static_cast<uint32_t>(TokaHalInterruptIdGPDMA1Channel11));
    EXPECT_FALSE(thirteenth);
    EXPECT_EQ(again, 7u);
    EXPECT_EQ(gpdma.at(0x50 + 11 * 0x80 + 0x40), 0u);
    EXPECT_EQ(gpdma.at(0x50 + 11 * 0x80 + 0x4C), 0u);
    EXPECT_EQ(rcc.at(0x88) & 1u, 1u) << "GPDMA1 clock on";
    EXPECT_EQ(rcc.at(0x94) & 1u, 1u) << "LPDMA1 clock on";
}

TEST(Dma, AllocationRemovesAStaleHandler) {
    RegisterFile gpdma{ll::GPDMA1_BASE, 0x1000};
    bool enabled = true;
    ASSERT_EQ(
        run([&] {
            // Plays a handler that a former owner of channel 11 left behind. The allocation has to
            // remove it, or the new owner's installation would hit the occupied-slot check.
            toka_hal_interrupt_set_isr(TokaHalInterruptIdGPDMA1Channel11, record_isr, nullptr);
            uint32_t ch = 0;
            // A failing ASSERT leaves just the lambda; enabled then keeps its start value true and
            // the last check fails as well.
            ASSERT_TRUE(toka_hal_dma_allocate_gpdma_channel(&ch));
            ASSERT_EQ(ch, 11u);
            enabled = sim_irq_enabled(toka_hal_interrupt_irqn[12]);
            // The slot is free again: a new owner can install.
            toka_hal_interrupt_set_isr(TokaHalInterruptIdGPDMA1Channel11, record_isr, nullptr);
            toka_hal_dma_free_gpdma_channel(ch);
            // The flag collects both readings: the line must be off after the allocation and again
            // after the free, which therefore has to remove the second handler.
            enabled = enabled || sim_irq_enabled(toka_hal_interrupt_irqn[12]);
        }),
        SimOutcome::Stopped)
        << sim_board_end_reason();
    EXPECT_FALSE(enabled);
}

TEST(Dma, BadChannelQueriesAreFatal) {
    struct Case {
        uint32_t channel;
        const char* message;
    };
    // 16 is past the last channel, while 3 exists but has no owner in this run; the messages tell
    // the two apart.
    for (const Case c :
         {Case{16, "Invalid GPDMA channel"}, Case{3, "GPDMA channel is not allocated"}}) {
        EXPECT_EQ(run([&] { toka_hal_dma_get_gpdma_interrupt_id(c.channel); }), SimOutcome::Reset);
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
    }
}

}  // namespace
