// The back display service and the SSD1320 driver on the virtual board,
// against the controller model: conversion, bring-up, frames at the
// frame-sync edge, properties, and the model's own checks.
#include <back_display/back_display.h>
#include <ll/gpio.h>
#include <ssd1320/ssd1320.h>
#include <toka/core/kernel.h>
#include <toka/core/record.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_spi_config.h>

#include <vector>

#include "display_board.h"

using namespace display_test;
using sim::ssd1320::Transaction;

namespace {

// Builds a frame of 160 * 80 = 12800 one-byte pixels. Values wrap modulo 256, neighbours differ by
// 7 and each seed shifts the pattern by 31: seed 1 begins 31, 38 and seed 2 begins 62, 69. Frames
// with different seeds can therefore be told apart even after the lower four bits are dropped.
std::vector<uint8_t> l8_frame(uint8_t seed) {
    std::vector<uint8_t> f(160 * 80);
    for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint8_t>(i * 7 + seed * 31);
    return f;
}

// The glass as the upper four bits of an L8 frame.
std::vector<uint8_t> expected_glass(const std::vector<uint8_t>& l8) {
    std::vector<uint8_t> g(l8.size());
    for (size_t i = 0; i < l8.size(); i++) g[i] = l8[i] >> 4;
    return g;
}

// Gives the bodies, which capture nothing, access to the panel model. Each test that uses it sets
// it in its before hook, since every boot supplies its own models and an old pointer must not be
// reused.
sim::ssd1320::Ssd1320* g_panel;

BackDisplaySrv* open_back_display() {
    return static_cast<BackDisplaySrv*>(toka_record_open(RECORD_BACK_DISPLAY));
}

// Waits (in 1 ms steps) until the next frame-sync edge has passed.
void wait_for_edge() {
    // Compares against the count at entry, so an edge that has already happened does not satisfy
    // the wait. It needs a panel that is producing edges; without them the loop would not end.
    uint64_t edges = g_panel->frame_sync_edges();
    while (g_panel->frame_sync_edges() == edges) toka_delay_ms(1);
}

// Commands are skipped, so the difference between two counts is the number of pixel writes in
// between. The clear at start-up is a data transaction too, which is why tests compare with an
// earlier count and not with zero.
size_t data_transactions(const sim::ssd1320::Ssd1320& panel) {
    size_t n = 0;
    for (const Transaction& t : panel.transactions()) n += t.data ? 1 : 0;
    return n;
}

TEST(BackDisplay, PixelPairsKeepTheirUpperFourBits) {
    const struct {
        // The right pixel lands in the upper half of the output byte and the left one in the lower
        // half: 0x12 and 0xAB keep 0x1 and 0xA and give 0xA1.
        uint8_t left, right, out;
    } cases[] = {{0x12, 0xAB, 0xA1}, {0xFF, 0x00, 0x0F}, {0x00, 0xFF, 0xF0}, {0x0F, 0xF0, 0xF0}};
    for (const auto& c : cases) {
        const uint8_t in[2] = {c.left, c.right};
        uint8_t out = 0;
        // The length counts output bytes, so 1 consumes both input pixels.
        buffer_l8_to_l4(&out, in, 1);
        EXPECT_EQ(out, c.out) << std::hex << int(c.left) << " " << int(c.right);
    }
    // A whole frame (eight bytes at a time, then the rest) against the rule.
    const std::vector<uint8_t> in = l8_frame(9);
    // One byte short of the full 6400. The length of 6399 is not a multiple of eight, so the path
    // for the remaining bytes has work to do as well.
    std::vector<uint8_t> out(in.size() / 2 - 1);
    buffer_l8_to_l4(out.data(), in.data(), out.size());
    for (size_t i = 0; i < out.size(); i++)
        ASSERT_EQ(out[i], (in[2 * i + 1] & 0xF0) | (in[2 * i] >> 4)) << i;
}

TEST(BackDisplay, StartSendsTheTableInOrderOneTransactionEach) {
    Spec spec;
    spec.with_gui = false;
    // The body does nothing, so the transactions checked below come from start-up alone.
    spec.body = [](Gui*) {};
    spec.after = [](DisplayModels& m, SimOutcome outcome, const std::string& console) {
        EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
        EXPECT_TRUE(m.panel.violations().empty()) << m.panel.violations()[0];
        // Commands of the table, each its own transaction.
        std::vector<std::vector<uint8_t>> table;
        // An entry is a length byte followed by one more command byte than it says, and 0xFF in
        // the length position ends the table. For an entry 0, 0xAE, n is 1, the command is the
        // single byte 0xAE and the position moves on by 2.
        for (size_t at = 0; display_init_table_ssd1320[at] != 0xFF;) {
            size_t n = display_init_table_ssd1320[at] + 1u;
            table.emplace_back(display_init_table_ssd1320 + at + 1,
                               display_init_table_ssd1320 + at + 1 + n);
            at += n + 1;
        }
        // The fixed indexes 18 to 21 further down follow from this count. If the table changes
        // length, they have to move with it.
        ASSERT_EQ(table.size(), 18u);
        const auto& t = m.panel.transactions();
        // Stops the test here if too little was sent, since the checks below index up to t[21].
        ASSERT_GE(t.size(), table.size() + 4);
        for (size_t i = 0; i < table.size(); i++) {
            EXPECT_FALSE(t[i].data) << i;
            EXPECT_EQ(t[i].bytes, table[i]) << i;
        }
        // The clear (window, 6400 zeros), display on, then the contrast of 25.
        EXPECT_EQ(t[18].bytes, (std::vector<uint8_t>{0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F}));
        // 6400 bytes hold two pixels each, which is the whole picture of 12800. The clear comes
        // before the display-on command, so the panel does not light up with undefined memory
        // content.
        EXPECT_TRUE(t[19].data);
        EXPECT_EQ(t[19].size, 6400u);
        EXPECT_EQ(t[20].bytes, (std::vector<uint8_t>{0xAF}));
        EXPECT_EQ(t[21].bytes, (std::vector<uint8_t>{0x81, 25}));
        EXPECT_EQ(m.panel.contrast(), 25);
        EXPECT_TRUE(m.panel.powered());
        EXPECT_TRUE(m.panel.display_on());
        EXPECT_GT(m.panel.frame_sync_edges(), 0u);
    };
    boot(spec);
}

TEST(BackDisplay, OnlyTheNewestFrameIsWrittenAtTheEdge) {
    static const std::vector<uint8_t> first = l8_frame(1), second = l8_frame(2);
    Spec spec;
    spec.with_gui = false;
    spec.before = [](DisplayModels& m) { g_panel = &m.panel; };
    static size_t frames_before = 0, frames_after_draw = 0, frames_after_idle = 0;
    spec.body = [](Gui*) {
        BackDisplaySrv* srv = open_back_display();
        // Starts right behind an edge so that both draws fall into the same gap. If an edge came
        // between them, both frames could be written and the count would be off by one.
        wait_for_edge();
        frames_before = data_transactions(*g_panel);
        back_display_draw(srv, first.data());
        back_display_draw(srv, second.data());
        // Long enough for more than one edge at this panel's rate, so a second write of the same
        // frame would show up in the count.
        toka_delay_ms(25);
        frames_after_draw = data_transactions(*g_panel);
        toka_delay_ms(50);  // five edges with nothing new
        frames_after_idle = data_transactions(*g_panel);
    };
    spec.after = [](DisplayModels& m, SimOutcome outcome, const std::string& console) {
        EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
        EXPECT_TRUE(m.panel.violations().empty()) << m.panel.violations()[0];
        // One write for two draws: the second frame replaced the first while it was still waiting.
        // The picture check below confirms that the survivor is the newer one.
        EXPECT_EQ(frames_after_draw, frames_before + 1);
        EXPECT_EQ(frames_after_idle, frames_after_draw);
        EXPECT_EQ(m.panel.picture(), expected_glass(second));
    };
    boot(spec);
}

TEST(BackDisplay, MisuseIsFatal) {
    struct Case {
        const char* name;
        void (*body)();
    };
    static const Case cases[] = {
        {"init entry with length byte 16",
         [] {
             // The length byte 16 announces 17 command bytes, far more than the table holds. The
             // table is otherwise terminated properly.
             static const uint8_t table[] = {16, 0xAE, 0xFF};
             ssd1320_send_table(table, sizeof(table));
         }},
        {"init table without its end",
         [] {
             static const uint8_t table[] = {0, 0xAE};
             // The single entry is complete, but the size passed in is used up before a 0xFF
             // appears. The check has to fire rather than let the reader run past the array.
             ssd1320_send_table(table, sizeof(table));
         }},
        {"draw with a null frame", [] { back_display_draw(open_back_display(), nullptr); }},
        {"draw with a null service", [] { back_display_draw(nullptr, l8_frame(0).data()); }},
        {"waking with no sleep holder",
         [] { back_display_sleep_mode(open_back_display(), false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Static, because the hooks below are lambdas without captures. It is pointed at the
        // current case before each boot, since the body and the check both run inside that call.
        static const Case* current;
        current = &c;
        Spec spec;
        spec.with_gui = false;
        spec.body = [](Gui*) {
            toka_hal_spi_acquire(&toka_hal_spi_bus_handle_back_display);
            toka_hal_spi_release(&toka_hal_spi_bus_handle_back_display);
            current->body();
        };
        spec.after = [](DisplayModels&, SimOutcome outcome, const std::string& console) {
            // A failed check resets the board, whereas a normal run ends as Stopped. The console
            // text is checked too, because a reset alone would not tell which kind of failure
            // caused it.
            EXPECT_EQ(outcome, SimOutcome::Reset) << console;
            EXPECT_NE(console.find("toka_check failed"), std::string::npos) << console;
        };
        boot(spec);
    }
}

TEST(BackDisplay, SleepTurnsTheDisplayOffBeforeTheSupply) {
    // Each flag starts at the opposite of its expected value, so a body that ends early fails the
    // test instead of passing by default.
    static bool asleep_on = true, asleep_powered = true, awake_on = false;
    Spec spec;
    spec.with_gui = false;
    spec.before = [](DisplayModels& m) { g_panel = &m.panel; };
    spec.body = [](Gui*) {
        BackDisplaySrv* srv = open_back_display();
        // Sleep requests are counted: two requests and one release leave one holder, so the
        // display must stay off. Only the second release, further down, brings it back.
        back_display_sleep_mode(srv, true);
        back_display_sleep_mode(srv, true);
        back_display_sleep_mode(srv, false);  // one holder left
        // Leaves the service time to carry out the requests before the panel is sampled.
        toka_delay_ms(5);
        asleep_on = g_panel->display_on();
        asleep_powered = g_panel->powered();
        back_display_sleep_mode(srv, false);
        toka_delay_ms(5);
        awake_on = g_panel->display_on() && g_panel->powered();
    };
    spec.after = [](DisplayModels& m, SimOutcome outcome, const std::string& console) {
        EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
        EXPECT_FALSE(asleep_on);
        EXPECT_FALSE(asleep_powered);
        EXPECT_TRUE(awake_on);
        // Display off (0xAE) went out while the supply was still high.
        const auto& supply = m.base.gpio.history(sim::gpio::Port::C, 0);
        uint64_t supply_low = 0;
        // A fall is a low entry directly after a high one, so the scan starts at the second entry.
        // A supply that merely begins low is not counted as a switch-off.
        for (size_t i = 1; i < supply.size(); i++)
            if (!supply[i].level && supply[i - 1].level) supply_low = supply[i].cycle;
        // The first display-off after the start-up's display-on.
        uint64_t display_off = 0;
        // A display-off sent before the first display-on belongs to start-up. Counting it would
        // make the order check pass whatever the sleep sequence did.
        bool on = false;
        for (const Transaction& t : m.panel.transactions()) {
            if (t.data) continue;
            if (t.bytes == std::vector<uint8_t>{0xAF}) on = true;
            if (on && t.bytes == std::vector<uint8_t>{0xAE}) {
                display_off = t.start_cycle;
                break;
            }
        }
        // Zero means that the event was not found. Without these two checks, a display-off that
        // was never sent would count as cycle 0 and pass as the earlier one.
        ASSERT_NE(supply_low, 0u);
        ASSERT_NE(display_off, 0u);
        EXPECT_LT(display_off, supply_low);
        EXPECT_TRUE(m.panel.violations().empty()) << m.panel.violations()[0];
    };
    boot(spec);
}

TEST(BackDisplay, FrameWithoutFrameSyncIsWrittenAfterAWhile) {
    static const std::vector<uint8_t> frame = l8_frame(3);
    Spec spec;
    spec.with_gui = false;
    // The first edge would come after 100 seconds, while the body waits for only half a second in
    // total.
    spec.panel_config.frame_sync_period_ms = 100000;  // no edge in this run
    spec.body = [](Gui*) {
        BackDisplaySrv* srv = open_back_display();
        back_display_draw(srv, frame.data());
        toka_delay_ms(250);
        // A second frame shows that the fallback keeps working after its first use. The warning is
        // still expected only once, so it must not be repeated for every frame written without an
        // edge.
        back_display_draw(srv, l8_frame(4).data());
        toka_delay_ms(250);
    };
    spec.after = [](DisplayModels& m, SimOutcome outcome, const std::string& console) {
        EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
        EXPECT_EQ(m.panel.picture(), expected_glass(l8_frame(4)));
        auto warnings = log_messages(console, "BackDisplay");
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "no frame-sync"), 1) << console;
    };
    boot(spec);
}

TEST(BackDisplay, LostFrameWriteIsRetriedAtTheNextEdge) {
    static const std::vector<uint8_t> frame = l8_frame(5);
    static sim::spi::SpiController* spi;
    Spec spec;
    spec.with_gui = false;
    spec.before = [](DisplayModels& m) {
        g_panel = &m.panel;
        spi = &m.spi;
    };
    spec.body = [](Gui*) {
        BackDisplaySrv* srv = open_back_display();
        wait_for_edge();
        // Set after an edge and before the draw, so the bus is already stuck when the service
        // tries to write this frame.
        spi->set_stall(true);
        back_display_draw(srv, frame.data());
        toka_delay_ms(150);  // one write times out
        spi->set_stall(false);
        // Nothing is drawn again after the stall ends. The picture can only match if the service
        // kept the frame after the timeout and sent it once more.
        toka_delay_ms(150);
    };
    spec.after = [](DisplayModels& m, SimOutcome outcome, const std::string& console) {
        EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
        EXPECT_EQ(m.panel.picture(), expected_glass(frame));
        auto errors = log_messages(console, "BackDisplay");
        // Exactly one timeout is expected, so the length of the stall matters: a much longer one
        // could make the retry fail as well and log a second message.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), "frame write timed out"), 1) << console;
    };
    boot(spec);
}

// What the firmware side can get wrong on the bus, each caught by the model.
TEST(Ssd1320Model, ReportsWhatTheDriverNeverDoes) {
    struct Case {
        const char* name;
        void (*body)();
        const char* violation;
        const char* bytes;  // the last bytes the report shows, if checked
    };
    // Writes straight to the bus and bypasses the display driver, which makes it possible to send
    // what the driver would not. Holding the bus for the whole sequence keeps the service's own
    // transfers from mixing with it.
    auto send = [](bool data, std::vector<uint8_t> bytes) {
        toka_hal_spi_acquire(&toka_hal_spi_bus_handle_back_display);
        // The level of this pin tells the controller whether the bytes are data (high) or commands
        // (low), so it must be set before the transfer starts.
        toka_hal_gpio_write(&gpio_back_display_dc, data);
        toka_hal_spi_bus_tx(&toka_hal_spi_bus_handle_back_display, bytes.data(), bytes.size(), 100);
        toka_hal_spi_release(&toka_hal_spi_bus_handle_back_display);
    };
    // A static copy can be called from the case bodies without being captured, which keeps them
    // convertible to plain function pointers.
    static decltype(send) s = send;
    static const Case cases[] = {
        {"a data byte outside the window",
         [] {
             s(false, {0x21, 0x00, 0x03, 0x22, 0x00, 0x00});  // four bytes
             // The first four bytes fill columns 0 to 3 of row 0 and the fifth falls outside. The
             // report is expected to show the window command's last bytes along with all five data
             // bytes.
             s(true, {1, 2, 3, 4, 5});
         },
         "data byte outside the window", "(bytes: 22 00 00 01 02 03 04 05)"},
        {"a frame still being written at an edge",
         [] {
             wait_for_edge();
             s(false, {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F});
             // 20 pieces of 320 bytes add up to one frame of 6400. With a pause after each piece
             // the frame takes about 20 ms, longer than the gap between two edges, so an edge
             // arrives while it is still incomplete.
             for (int i = 0; i < 20; i++) {
                 s(true, std::vector<uint8_t>(320, 0x11));
                 toka_delay_ms(1);
             }
         },
         "torn frame", nullptr},
        {"a command byte the driver never sends", [] { s(false, {0xA7}); }, "command 0xA7",
         " 19 A7)"},
        {"a setting other than the table's",
         [] {
             // The command itself is one the driver sends, but its argument differs from the
             // table's 0x22, so the model has to compare values and not just command codes.
             s(false, {0xD5, 0x23});
         },
         "setting D5 sent as 23, the initialisation table has 22", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        static const Case* current;
        current = &c;
        Spec spec;
        spec.with_gui = false;
        spec.before = [](DisplayModels& m) { g_panel = &m.panel; };
        spec.body = [](Gui*) { current->body(); };
        spec.after = [](DisplayModels& m, SimOutcome outcome, const std::string& console) {
            // The model records a violation without ending the run, so the outcome is still a
            // normal stop.
            EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
            // Exactly one: start-up must add no report of its own, and the single mistake must not
            // be reported repeatedly. It also guards the access to the first element below.
            ASSERT_EQ(m.panel.violations().size(), 1u);
            const std::string& v = m.panel.violations()[0];
            EXPECT_NE(v.find(current->violation), std::string::npos) << v;
            EXPECT_NE(v.find(" ms: "), std::string::npos) << v;     // when
            EXPECT_NE(v.find("(bytes: "), std::string::npos) << v;  // and around what
            // The bytes include what went out before the mistake. For the command 0xA7 the byte in
            // front is 0x19, which is the contrast of 25 sent last at start-up.
            if (current->bytes) {
                EXPECT_NE(v.find(current->bytes), std::string::npos) << v;
            }
        };
        boot(spec);
    }
}

}  // namespace
