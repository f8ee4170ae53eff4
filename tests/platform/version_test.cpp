/*
 * Checks what the version layer makes of a board's OTP blocks and unique id: model, hardware code,
 * target, USB MAC and a valid flag per block. The helpers build block images as raw bytes, which a
 * test stores in the Board before the firmware runs toka_hal_version_init. The resulting state is
 * copied out inside the run and compared after it. The last test needs no board, as it looks at
 * the build record of the test image itself.
 */
#include <gtest/gtest.h>
#include <toka_hal/toka_hal_otp.h>
#include <toka_hal/toka_hal_version.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"

using platform_test::Board;
using platform_test::run_on_board;

namespace {

// Builds an image of block 1. The index is a parameter so that a block with a correct magic but
// the wrong index can be made as well. Fields not set here stay zero.
std::vector<uint8_t> otp1(uint8_t index, uint8_t version, uint8_t target, uint8_t body,
                          uint8_t connect) {
    Otp1Data d{};
    d.header.magic = TOKA_HAL_OTP_MAGIC;
    d.header.index = index;
    // The version of the block's header, unrelated to the version argument, which goes into
    // hw_version.
    d.header.version = 1;
    d.hw_timestamp = 1767225600u;
    const uint8_t mac[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    std::memcpy(d.u5_usb_mac, mac, sizeof(mac));
    // Copies the eight characters without a terminating zero, so whoever reads the field has to
    // end the string.
    std::memcpy(d.hw_model, "T36DESK1", 8);
    d.hw_version = version;
    d.hw_target = target;
    d.hw_body = body;
    d.hw_connect = connect;
    std::vector<uint8_t> bytes(sizeof(d));
    std::memcpy(bytes.data(), &d, sizeof(d));
    return bytes;
}

// A zero-filled block with nothing but a header. The size must be at least that of the header,
// which is copied over the start.
std::vector<uint8_t> header_only(uint8_t index, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    const TokaHalFlashOtpHeader h{TOKA_HAL_OTP_MAGIC, index, 1};
    std::memcpy(bytes.data(), &h, sizeof(h));
    return bytes;
}

struct Seen {
    TokaHalVersionState state;
    uint8_t target;
    bool match;
};

// Takes no board, as run_on_board takes none either: the caller must have built its Board and
// filled the blocks before the call.
Seen init_on() {
    Seen seen{};
    auto run = run_on_board([&] {
        toka_hal_version_init();
        seen.state = *toka_hal_version_get_state();
        seen.target = toka_hal_version_get_hw_target();
        seen.match = toka_hal_version_check_target_match();
    });
    EXPECT_FINISHED(run);
    return seen;
}

}  // namespace

// The code string joins version, target, body and connect, so otp1(1, 3, 7, 1, 0) becomes
// "3.F7.B1.C0". Without a valid block 1 the target falls back to the firmware's own, and the match
// therefore holds.
TEST(Version, OtpBlocksDecideModelCodeTargetAndMac) {
    struct Case {
        const char* what;
        std::vector<uint8_t> block1;
        const char* log;
        const char* model;
        const char* code;
        uint8_t target;
        bool match;
    };
    const Case cases[] = {
        {"erased", {}, "OTP1: empty", "Unknown", "Unknown", TOKA_HAL_VERSION_FIRMWARE_TARGET, true},
        {"block 1 holding index 2", otp1(2, 3, 7, 1, 0), "OTP1: empty", "Unknown", "Unknown",
         TOKA_HAL_VERSION_FIRMWARE_TARGET, true},
        {"provisioned for target 7", otp1(1, 3, 7, 1, 0), "OTP1: valid", "T36DESK1", "3.F7.B1.C0",
         7, TOKA_HAL_VERSION_FIRMWARE_TARGET == 7},
        {"provisioned for this firmware", otp1(1, 2, TOKA_HAL_VERSION_FIRMWARE_TARGET, 0, 1),
         "OTP1: valid", "T36DESK1", "2.F36.B0.C1", TOKA_HAL_VERSION_FIRMWARE_TARGET, true},
        {"another board", otp1(1, 2, 9, 0, 1), "OTP1: valid", "T36DESK1", "2.F9.B0.C1", 9, false},
    };
    for (const Case& c : cases) {
        Board board;
        // An empty vector stands for an erased block, which is left as the Board provides it.
        if (!c.block1.empty()) board.info.set_otp_block(1, c.block1);
        Seen seen{};
        // Repeats the steps of init_on because the checks below also need the run's log, which
        // init_on does not return.
        auto run = run_on_board([&] {
            toka_hal_version_init();
            seen.state = *toka_hal_version_get_state();
            seen.target = toka_hal_version_get_hw_target();
            seen.match = toka_hal_version_check_target_match();
        });
        EXPECT_FINISHED(run);
        // Only block 1 is ever filled here, so the line must name the other three as empty, in
        // this order.
        EXPECT_NE(run.log.find(std::string("[TokaHalVersion] \033[0m") + c.log +
                               ", OTP2: empty, OTP3: empty, OTP4: empty"),
                  std::string::npos)
            << c.what << run.log;
        EXPECT_STREQ(seen.state.model_code, c.model) << c.what;
        EXPECT_STREQ(seen.state.hw_version_code, c.code) << c.what;
        EXPECT_EQ(seen.target, c.target) << c.what;
        EXPECT_EQ(seen.match, c.match) << c.what;
        // Without a valid block 1 the MAC comes from the unique id, which the next test covers.
        if (seen.state.otp1_valid) {
            const uint8_t mac[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
            EXPECT_EQ(std::memcmp(seen.state.usb_mac, mac, 6), 0) << c.what;
        }
    }
}

TEST(Version, UniqueIdReversedAndSynthesisedMac) {
    Board board;
    const uint8_t uid[12] = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1,
                             0xB2, 0xB3, 0xC0, 0xC1, 0xC2, 0xC3};
    board.info.set_unique_id(uid);
    board.info.set_otp_block(2, header_only(2, 10));
    board.info.set_otp_block(3, header_only(3, 61));
    board.info.set_otp_block(4, header_only(3, 128));  // wrong index
    const Seen seen = init_on();
    // The last byte comes first: hw_uid[0] is 0xC3 and hw_uid[11] is 0xA0.
    for (int i = 0; i < 12; i++) EXPECT_EQ(seen.state.hw_uid[i], uid[11 - i]) << i;
    // Prefix, then bits 23..16 and 7..0 of the first word, 23..16 of the second.
    const uint8_t mac[6] = {TOKA_HAL_VERSION_MAC_PREFIX_0,
                            TOKA_HAL_VERSION_MAC_PREFIX_1,
                            TOKA_HAL_VERSION_MAC_PREFIX_2,
                            0xA2,
                            0xA0,
                            0xB2};
    // No block 1 is set, so the MAC is made from the unique id in its stored order, not the
    // reversed copy. The words are little-endian: A0 A1 A2 A3 reads as 0xA3A2A1A0, which yields A2
    // and A0, and the second word yields B2.
    EXPECT_EQ(std::memcmp(seen.state.usb_mac, mac, 6), 0);
    EXPECT_FALSE(seen.state.otp1_valid);
    EXPECT_TRUE(seen.state.otp2_valid);
    EXPECT_TRUE(seen.state.otp3_valid);
    EXPECT_FALSE(seen.state.otp4_valid);
}

TEST(Version, BuildRecordOfTheImage) {
    const Version* v = version_get();
    EXPECT_EQ(v->magic, VERSION_MAGIC);
    EXPECT_EQ(v->target, TOKA_HAL_VERSION_FIRMWARE_TARGET);
    // The case table above spells the target out in "2.F36.B0.C1", so a new target stops the build
    // here until that string is changed too.
    static_assert(TOKA_HAL_VERSION_FIRMWARE_TARGET == 36, "the code of the case table");
    EXPECT_STREQ(v->firmware_origin, "Official");
    // YYYY-MM-DD and "r<count> (RAM)".
    const std::string date = v->build_date;
    ASSERT_EQ(date.size(), 10u) << date;
    for (size_t i = 0; i < date.size(); i++) {
        EXPECT_TRUE(i == 4 || i == 7 ? date[i] == '-' : std::isdigit(date[i]) != 0) << date;
    }
    const std::string text = v->version;
    // Eight is the shortest possible text: 'r', one digit and the six characters of " (RAM)". It
    // also keeps the index and the substr below within the string.
    ASSERT_GE(text.size(), 8u) << text;
    EXPECT_EQ(text[0], 'r') << text;
    EXPECT_TRUE(std::isdigit(text[1])) << text;
    EXPECT_EQ(text.substr(text.size() - 6), " (RAM)") << text;
    EXPECT_GT(std::strlen(v->git_hash), 0u);
    // Accessors: a record of its own, or the image's for null.
    Version other = *v;
    // Only the copy's pointer changes, so a different answer for null shows that the accessor went
    // back to the image's record.
    other.git_branch = "feature";
    EXPECT_STREQ(version_get_gitbranch(&other), "feature");
    EXPECT_STREQ(version_get_gitbranch(nullptr), v->git_branch);
    EXPECT_STREQ(version_get_gitbranchnum(&other), "0");
    EXPECT_EQ(version_get_target(nullptr), TOKA_HAL_VERSION_FIRMWARE_TARGET);
}
