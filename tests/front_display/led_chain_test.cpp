// The chip chain model fed with the firmware's encoded stream rebuilds the
// registers and every LED's PWM value; malformed streams are reported.
#include <front_display/led_driver_encoding.h>
#include <front_panel/led_chain.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kNsPerByte = 200;  // 4 cycles at 20 MHz

// The first four bytes of the result carry the PreActive command; a case below cuts them off to
// provoke the missing-PreActive report.
Bytes reg_write(LedDriverCommand cmd, uint16_t r, uint16_t g, uint16_t b) {
    Bytes s(LED_DRIVER_REG_WRITE_BYTES);
    led_driver_encode_reg_write(s.data(), cmd, r, g, b);
    return s;
}

// Feeds one stream and moves the caller's clock on by its wire time, so the next stream starts
// where this one ended: a single VSYNC byte adds 200 ns.
void send(sim::LedChain& chain, const Bytes& s, uint64_t& t) {
    chain.feed(s.data(), s.size(), t, kNsPerByte);
    t += s.size() * kNsPerByte;
    chain.idle(t);
}

// The values must match what the model expects for each colour, or it reports a violation. Only
// register 2 differs by colour: 0x7FFF red, 0x73FF green, 0x5FFF blue.
void configure(sim::LedChain& chain, uint64_t& t) {
    send(chain, reg_write(LedDriverCmdWriteCfg1, 0x1730, 0x1730, 0x1730), t);
    send(chain, reg_write(LedDriverCmdWriteCfg2, 0x7FFF, 0x73FF, 0x5FFF), t);
    send(chain, reg_write(LedDriverCmdWriteCfg3, 0x41F7, 0x41F7, 0x41F7), t);
    send(chain, reg_write(LedDriverCmdWriteCfg4, 0x4001, 0x4001, 0x4001), t);
    send(chain, reg_write(LedDriverCmdEnOp, 0, 0, 0), t);
}

TEST(FrontPanelChain, RebuildsRegistersAndPicture) {
    sim::LedChain chain;
    uint64_t t = 0;
    configure(chain, t);
    // Colours repeat every three chips, so chip 5 must hold the same values as chip 2. Registers
    // count from 1.
    for (int k = 0; k < 9; k++) {
        for (int n = 1; n <= 4; n++) {
            ASSERT_TRUE(chain.cfg_written(k, n));
            EXPECT_EQ(chain.cfg(k, n), sim::LedChain::expected_cfg(k % 3, n)) << k << "/" << n;
        }
    }
    EXPECT_EQ(chain.cfg(2, 2), 0x7FFF);  // chip 2 is red
    EXPECT_EQ(chain.cfg(0, 2), 0x5FFF);  // chip 0 is blue
    EXPECT_TRUE(chain.outputs_enabled());

    uint16_t index_lut[FRONT_DISPLAY_PIXELS];
    uint16_t gamma[FRONT_DISPLAY_GAMMA_ENTRIES];
    front_display_index_lut_generate(index_lut);
    front_display_gamma_lut_generate(gamma, 73);
    Bytes frame(FRONT_DISPLAY_FRAME_BYTES);
    // A fixed seed gives the same frame on every run. Bits 16 to 23 are taken because the low bits
    // of such a generator repeat after short periods.
    uint32_t seed = 12345;
    for (auto& b : frame) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    // Pixel 100 is x 28, y 1.
    frame[3 * 100] = frame[3 * 100 + 1] = frame[3 * 100 + 2] = 0;  // one black pixel
    Bytes s(LED_DRIVER_FRAME_BYTES);
    led_driver_encode_frame(s.data(), frame.data(), index_lut, gamma);

    // A VSYNC byte, then the frame, twice: the pointer wraps at 384.
    const Bytes vsync{LED_DRIVER_VSYNC_BYTE};
    send(chain, vsync, t);
    send(chain, s, t);
    EXPECT_EQ(chain.pointer(), 0u);
    send(chain, s, t);
    EXPECT_EQ(chain.vsync_count(), 1u);
    // Each latch loads one 16-bit word into all nine chips, so a frame of 3456 values takes 384
    // latches and two frames 768. The VSYNC byte adds none.
    EXPECT_EQ(chain.latch_count(), 768u);
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 72; x++) {
            for (int c = 0; c < 3; c++) {
                ASSERT_EQ(chain.pwm(x, y, c), gamma[frame[3 * (y * 72 + x) + c]])
                    << "x " << x << " y " << y << " colour " << c;
            }
        }
    }
    EXPECT_EQ(chain.pwm(100 % 72, 100 / 72, 2), 0);
    EXPECT_TRUE(chain.violations().empty()) << chain.violations().front();
}

TEST(FrontPanelChain, ReportsMalformedStreams) {
    struct Case {
        const char* name;
        std::function<Bytes()> stream;
        const char* expect;  // start of the reported text after the time
    };
    // A byte carries four clocks, with LE as the upper bit of each pair: five 0xAA bytes hold it
    // high for 20 clocks, and the zero bytes around them give the pulse its edges.
    const Case cases[] = {
        {"LE high for 20 clocks", [] { return Bytes{0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x00}; },
         "LE pulse of 20 clocks"},
        {"data latch after one word",
         [] {
             // One word is 16 clocks, but nine chips in a row need 9 x 16 = 144 bits before a
             // latch.
             Bytes s(4);
             led_driver_encode_word(s.data(), 0x1234, LedDriverCmdDataLatch);
             return s;
         },
         "data latch after 16 of 144"},
        {"configuration write without PreActive",
         [] {
             Bytes s = reg_write(LedDriverCmdWriteCfg1, 0x1730, 0x1730, 0x1730);
             return Bytes(s.begin() + 4, s.end());
         },
         "configuration write 1 without PreActive"},
        {"wrong register value",
         [] { return reg_write(LedDriverCmdWriteCfg2, 0x7FFF, 0x7FFF, 0x5FFF); },
         "chip 1 register 2 written 0x7FFF"},
        {"test command", [] { return reg_write(LedDriverCmdMbist, 0, 0, 0); },
         "test command of 15 clocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::LedChain chain;
        const Bytes s = c.stream();
        // The start and idle times both begin with the digit 1, which the "at 1" check below
        // relies on.
        chain.feed(s.data(), s.size(), 1000000, kNsPerByte);
        chain.idle(1900000);
        ASSERT_FALSE(chain.violations().empty());
        const std::string& v = chain.violations().front();
        EXPECT_EQ(v.rfind("at 1", 0), 0u) << v;  // reported at its virtual time
        EXPECT_NE(v.find(c.expect), std::string::npos) << v;
    }
}

}  // namespace
