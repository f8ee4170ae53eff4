// The Kermit sender against scripted peers: wire format, sequencing, the
// receive parser's failures and the limits a peer cannot break.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kermit_harness.h"

using namespace t36_test;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Tests that need one transfer use s. Table tests build a fresh SenderFixture per case, because a
// failed sender accepts nothing more until it is reset.
class KermitSender : public ::testing::Test {
  protected:
    SenderFixture s;
    LogCapture log;

    // Start and answer the Send-Init with the given maximums.
    void negotiate(uint8_t maxl = 94, uint32_t maxlx = 9024) {
        // A failed ASSERT leaves this helper but not the test that called it, so later failures in
        // a test may start here.
        ASSERT_TRUE(kermit_start(s.kermit, 2));
        // Accepting this ACK makes the sender send its file header at once, with sequence number
        // 1, so tests go on with ack(1) or nak(1).
        ASSERT_TRUE(s.feed(ack(0, init_fields(maxl, maxlx))));
    }
    // ACKs the last packet sent until the transfer is done; returns the packets.
    std::vector<SentPacket> run_to_end() {
        std::vector<SentPacket> packets;
        // The bound keeps a sender that never finishes from hanging the test. The ACK of the Break
        // ends the loop, since the sender is then no longer active.
        for (int guard = 0; kermit_is_active(s.kermit) && guard < 100000; guard++) {
            const SentPacket p = s.last();
            packets.push_back(p);
            EXPECT_TRUE(p.checks_ok);
            if (!s.feed(ack(p.seq))) break;
        }
        return packets;
    }
};

TEST_F(KermitSender, SendInitIsTheExactPacket) {
    ASSERT_TRUE(kermit_start(s.kermit, 2));
    ASSERT_EQ(s.mem.sent.size(), 1u);
    // MARK, LEN 16, SEQ 0, 'S', the 13 fields (TIME '"' for 2 s, 9024 = 94 * 95 + 94), check, CR.
    const std::vector<uint8_t> expected = {0x01, '0', ' ', 'S', '~', '"', ' ', '@', '-', '#',
                                           'N',  '1', ' ', '"', ' ', '~', '~', '3', 0x0D};
    // The '3' is the one-byte Kermit check. The bytes from '0' to the last '~' add up to 976,
    // whose low byte is 208; 208 + 208 / 64 = 211, and 211 mod 64 = 19, sent as 19 + 32 = 51,
    // which is '3'.
    EXPECT_EQ(s.mem.sent[0], expected);
    EXPECT_TRUE(parse_packet(s.mem.sent[0]).checks_ok);
}

TEST_F(KermitSender, ZeroByteFileSendsInitFileEofBreak) {
    negotiate();
    const std::vector<SentPacket> packets = run_to_end();
    ASSERT_EQ(packets.size(), 3u);  // after the Send-Init: F, Z, B
    EXPECT_EQ(parse_packet(s.mem.sent[0]).type, 'S');
    EXPECT_EQ(packets[0].type, 'F');
    EXPECT_EQ(packets[0].data, bytes("FIRMWA.RPS"));
    EXPECT_EQ(packets[1].type, 'Z');
    EXPECT_TRUE(packets[1].data.empty());
    EXPECT_EQ(packets[2].type, 'B');
    // The Send-Init used number 0, so the packet at index 0 here carries 1.
    for (size_t i = 0; i < packets.size(); i++) EXPECT_EQ(packets[i].seq, i + 1);
    EXPECT_FALSE(kermit_is_active(s.kermit));
    EXPECT_TRUE(log.contains("[I][Kermit] EOF packet"));
    EXPECT_TRUE(log.contains("[I][Kermit] File transfer done"));
}

// A byte whose low seven bits are a control code or DEL is sent as '#' and the byte with bit 6
// flipped, so 0x85 becomes '#', 0xC5. A literal '#' is doubled. The exceptions are 0xFF and 0xA3,
// which go out as they are although their low seven bits are DEL and '#'.
TEST_F(KermitSender, EncodesEachByteClass) {
    struct Case {
        uint8_t byte;
        std::vector<uint8_t> field;
    };
    const Case cases[] = {
        {0x00, {'#', 0x40}}, {0x23, {'#', '#'}},  {0x7F, {'#', 0x3F}}, {0x85, {'#', 0xC5}},
        {0xFF, {0xFF}},      {0x1F, {'#', 0x5F}}, {0x20, {0x20}},      {0x80, {'#', 0xC0}},
        {0x9F, {'#', 0xDF}}, {0xA0, {0xA0}},      {0xA3, {0xA3}},      {0x41, {0x41}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << int(c.byte));
        SenderFixture f;
        f.mem.file = {c.byte};
        ASSERT_TRUE(kermit_start(f.kermit, 2));
        ASSERT_TRUE(f.feed(ack(0, init_fields(94, 9024))));
        // This ACK is for the file header; accepting it produces the first data packet, which
        // holds the single byte under test.
        ASSERT_TRUE(f.feed(ack(1)));
        const SentPacket d = f.last();
        EXPECT_TRUE(d.extended);
        EXPECT_EQ(d.type, 'D');
        EXPECT_TRUE(d.checks_ok);
        EXPECT_EQ(d.data, c.field);
    }
}

TEST_F(KermitSender, DataPacketsStayWithinTheNegotiatedLimit) {
    // Peer maximum -> the largest data field the sender may produce; every
    // file byte is a control byte, so encoding doubles it.
    struct Case {
        uint32_t peer_maxlx;
        uint32_t effective;
    };
    const Case cases[] = {{4000, 4000}, {3999, 3999}, {9024, 9024}, {2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "peer " << c.peer_maxlx);
        SenderFixture f;
        f.mem.file.assign(20000, 0x00);
        ASSERT_TRUE(kermit_start(f.kermit, 2));
        ASSERT_TRUE(f.feed(ack(0, init_fields(94, c.peer_maxlx))));
        EXPECT_EQ(kermit_get_max_ext_packet_length(f.kermit), c.effective);
        size_t longest = 0;
        size_t file_bytes = 0;
        // With a peer maximum of 2 each data packet carries one file byte, so the run takes 20000
        // data packets plus header, EOF and Break: 20003, well under the guard.
        for (int guard = 0; kermit_is_active(f.kermit) && guard < 30000; guard++) {
            const SentPacket p = f.last();
            ASSERT_TRUE(p.checks_ok);
            if (p.type == 'D') {
                longest = std::max(longest, p.data.size());
                file_bytes += p.data.size() / 2;
                // Bytes 0 to 3 are MARK, LEN, SEQ and TYPE, so 4 and 5 are the two base-95 digits
                // of the extended length.
                for (size_t i = 4; i <= 5; i++) {  // the length field stays printable
                    EXPECT_GE(p.raw[i], 32);
                    EXPECT_LE(p.raw[i], 126);
                }
            }
            ASSERT_TRUE(f.feed(ack(p.seq)));
        }
        EXPECT_EQ(file_bytes, 20000u);
        EXPECT_LE(longest, c.effective);
        // The cap at 9023 comes from the length field: 9024 data bytes plus the check make 9025 =
        // 95 * 95, whose first digit of 95 would be sent as 127, DEL. Taking 1 off allows for
        // pairs that cannot be split: a limit of 3999 is filled to 3998, and 9024 to 9022.
        EXPECT_GE(longest, std::min<uint32_t>(c.effective, 9023) - 1);
    }
}

// ok and header_sent are separate because a rejected answer can still be followed by the file
// header: the first, fourth and fifth cases expect two packets sent although the feed fails.
TEST_F(KermitSender, SendInitAckSizeAndPeerLimits) {
    struct Case {
        const char* name;
        std::vector<uint8_t> fields;
        bool ok;
        bool header_sent;
        const char* log;
    };
    std::vector<uint8_t> long_ack = init_fields(94, 4000);
    long_ack.insert(long_ack.end(),
                    {'0', '+', '+', '+', 'J', '"', 'U', '1', 'A'});  // 22 like a full receiver
    std::vector<uint8_t> twelve = init_fields(94, 9024);
    twelve.pop_back();
    std::vector<uint8_t> big = init_fields(94, 9024);
    // Field 11 is the high base-95 digit of the extended maximum, so the peer now claims 100 * 95
    // + 94 = 9594. The sender must settle on its own 9024.
    big[11] = kermit_tochar(100);  // 9500 + x: above what we offered
    // In the last case the header needs a length of 13: ten characters of FIRMWA.RPS plus
    // sequence, type and check. That is one more than the 12 allowed, so it is not sent.
    const Case cases[] = {
        {"twelve fields", twelve, false, true, "[E][Kermit] Invalid ACK packet size: 12"},
        {"twenty-two fields", long_ack, true, true, "Established max len: 94, max ext len: 4000"},
        {"above our maximum", big, true, true, "Established max len: 94, max ext len: 9024"},
        {"extended maximum 1", init_fields(94, 1), false, true, "leaves no room for data: 1"},
        {"extended maximum 0", init_fields(94, 0), false, true, "leaves no room for data: 0"},
        {"normal maximum below the header", init_fields(12, 9024), false, false,
         "max len too small for the file header: 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderFixture f;
        LogCapture l;
        ASSERT_TRUE(kermit_start(f.kermit, 2));
        EXPECT_EQ(f.feed(ack(0, c.fields)), c.ok);
        EXPECT_EQ(f.mem.sent.size(), c.header_sent ? 2u : 1u);
        if (c.header_sent) {
            EXPECT_EQ(f.last().type, 'F');
        }
        EXPECT_TRUE(l.contains(c.log)) << l.text();
    }
}

TEST_F(KermitSender, NakResendsTheSamePacket) {
    s.mem.file = bytes("hello");
    negotiate();
    // Copied before the NAK, so that the comparison below is with the first transmission, byte for
    // byte.
    const std::vector<uint8_t> header = s.mem.sent.back();
    ASSERT_TRUE(s.feed(nak(1)));
    EXPECT_EQ(s.mem.sent.back(), header);
    EXPECT_TRUE(log.contains("[W][Kermit] NAK received, retransmitting last packet"));
    ASSERT_TRUE(s.feed(ack(1)));
    EXPECT_EQ(s.last().type, 'D');
    EXPECT_EQ(s.last().seq, 2);
}

TEST_F(KermitSender, NakStormEndsTheTransfer) {
    negotiate();
    // Nine NAKs in a row are answered; the tenth for the same packet ends it.
    for (int i = 0; i < 9; i++) ASSERT_TRUE(s.feed(nak(1))) << i;
    // The Send-Init and the file header, then nine repeats of the header. The tenth NAK must add
    // nothing to this.
    EXPECT_EQ(s.mem.sent.size(), 2u + 9u);
    EXPECT_FALSE(s.feed(nak(1)));
    EXPECT_EQ(s.mem.sent.size(), 11u);
    EXPECT_TRUE(log.contains("Too many NAKs in a row: 10"));
}

TEST_F(KermitSender, NaksForDifferentPacketsDoNotAccumulate) {
    // A data packet takes 4511 file bytes at most, since 4511 * 2 = 9022 is what fits if each one
    // needs a prefix. Five packets' worth keeps the sender busy through the four rounds below.
    s.mem.file.assign(5 * 4511, 'x');
    negotiate();
    // The rounds cover the file header and three data packets. They add up to 36 NAKs, far over
    // the limit of ten in a row, so the transfer survives only if the count starts again after an
    // ACK.
    for (int packet = 0; packet < 4; packet++) {
        for (int i = 0; i < 9; i++) ASSERT_TRUE(s.feed(nak(s.last().seq)));
        ASSERT_TRUE(s.feed(ack(s.last().seq)));
    }
}

TEST_F(KermitSender, ReceiveFailures) {
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        const char* log;
    };
    std::vector<uint8_t> contents_cr = packet(1, 'Y', bytes("ab"));
    contents_cr[4] = 0x0D;  // first of two data bytes
    std::vector<uint8_t> bad_end = ack(1);
    bad_end.back() = 'x';
    // A received length is the byte minus 32, kept in eight bits: 0x7F gives 95, '"' gives 2, and
    // 0x05 wraps round to 229. The minimum of 3 is made up of sequence, type and check. The sender
    // is waiting for ACK 1 here, so 0 is old and 2 is ahead.
    const Case cases[] = {
        {"length above the maximum", {0x01, 0x7F}, "Invalid packet length: 95 > 94"},
        {"extended length marker", {0x01, ' '}, "Invalid packet length: 0 < 3"},
        {"length 2", {0x01, '"'}, "Invalid packet length: 2 < 3"},
        {"control byte as length", {0x01, 0x05}, "Invalid packet length: 229 > 94"},
        {"no carriage return at the end", bad_end, "Invalid end of packet"},
        {"carriage return inside the data", contents_cr, "Invalid end of packet"},
        {"ACK of an older packet", ack(0), "Broken sequencing"},
        {"ACK of a future packet", ack(2), "Broken sequencing"},
        {"error packet", packet(1, 'E', bytes("boom")), "Unsupported packet type: 'E' (45h)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderFixture f;
        LogCapture l;
        ASSERT_TRUE(kermit_start(f.kermit, 2));
        ASSERT_TRUE(f.feed(ack(0, init_fields(94, 9024))));
        EXPECT_FALSE(f.feed(c.input));
        EXPECT_TRUE(l.contains(c.log)) << l.text();
        // Nothing more is examined until a reset: even a valid ACK fails.
        const size_t sent = f.mem.sent.size();
        EXPECT_FALSE(f.feed(ack(1)));
        // The refused ACK must not have moved the transfer on either, so no packet may follow it.
        EXPECT_EQ(f.mem.sent.size(), sent);
        EXPECT_TRUE(l.contains("Invalid state: 0"));
    }
}

TEST_F(KermitSender, BadCheckIsDroppedAndTheNextPacketAccepted) {
    negotiate();
    std::vector<uint8_t> broken = ack(1);
    // The check is the last byte before the carriage return. Flipping one bit there leaves length
    // and framing intact, so the parser gets to the end of the packet before it rejects it.
    broken[broken.size() - 2] ^= 0x01;
    std::vector<uint8_t> input = bytes("noise\r\n");
    input.insert(input.end(), broken.begin(), broken.end());
    const std::vector<uint8_t> good = ack(1);
    input.insert(input.end(), good.begin(), good.end());
    // Noise, bad packet and good packet arrive in one call, so the parser has to find the next
    // MARK within the same buffer. Unlike the framing errors in ReceiveFailures, a wrong check
    // does not stop the sender.
    EXPECT_TRUE(s.feed(input));
    EXPECT_TRUE(log.contains("[E][Kermit] Checksum mismatch"));
    EXPECT_EQ(s.last().type, 'Z');  // the empty file's EOF: the good ACK was taken
}

TEST_F(KermitSender, NakAfterTheLastAckHasNothingToResend) {
    negotiate();
    run_to_end();
    ASSERT_FALSE(kermit_is_active(s.kermit));
    // Number 3 was the Break, after header 1 and EOF 2, so this NAK names the last packet that was
    // really sent.
    EXPECT_FALSE(s.feed(nak(3)));
    EXPECT_TRUE(log.contains("NAK received with no packet to retransmit"));
}

TEST_F(KermitSender, IncompleteSendsFail) {
    // Even the first send falls short, so kermit_start itself has to report the failure.
    s.mem.short_send_after = 0;
    EXPECT_FALSE(kermit_start(s.kermit, 2));

    SenderFixture f;
    f.mem.short_send_after = 2;  // Send-Init and header go out, the first data packet does not
    f.mem.file = bytes("data");
    ASSERT_TRUE(kermit_start(f.kermit, 2));
    ASSERT_TRUE(f.feed(ack(0, init_fields(94, 9024))));
    EXPECT_FALSE(f.feed(ack(1)));
}

TEST_F(KermitSender, FileReadErrorIsNotReportedAsTheEnd) {
    s.mem.file.assign(10000, 'a');
    // The first data packet reads bytes 0 to 4510, so the error meets the read for the second one.
    s.mem.fail_read_at = 4511;
    negotiate();
    ASSERT_TRUE(s.feed(ack(1)));  // first data packet
    EXPECT_FALSE(s.feed(ack(2)));
    // An EOF packet here would make the receiver accept a file cut off at 4511 bytes.
    EXPECT_NE(s.last().type, 'Z');
    EXPECT_TRUE(log.contains("File read error"));
}

TEST_F(KermitSender, ResetAllowsANewTransfer) {
    s.mem.file = bytes("abc");
    negotiate(94, 4000);
    // An ACK out of sequence puts the sender into its failed state, from which the reset has to
    // bring it back.
    EXPECT_FALSE(s.feed(ack(5)));
    kermit_reset_state(s.kermit);
    // The 4000 agreed with the previous peer must be forgotten, or it would limit the next
    // transfer.
    EXPECT_EQ(kermit_get_max_ext_packet_length(s.kermit), 9024u);
    EXPECT_EQ(kermit_get_transfer_state(s.kermit), KermitFileTransferStateIdle);
    // The file position and the packet list belong to the harness, so the test rewinds them
    // itself.
    s.mem.position = 0;
    s.mem.sent.clear();
    negotiate();
    EXPECT_EQ(parse_packet(s.mem.sent[0]).seq, 0);
    const std::vector<SentPacket> packets = run_to_end();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[1].data, bytes("abc"));
}

TEST_F(KermitSender, SequenceNumbersWrapAt64) {
    s.mem.file.assign(100 * 10, 'q');
    negotiate(94, 20);  // ten file bytes per packet
    const std::vector<SentPacket> packets = run_to_end();
    // One file header, 1000 / 10 = 100 data packets, then EOF and Break.
    ASSERT_EQ(packets.size(), 1u + 100u + 2u);
    // Numbering goes on from the Send-Init's 0, so the packet at index 63 is the first to carry 0
    // again, and the last one, at index 102, carries 103 mod 64 = 39.
    for (size_t i = 0; i < packets.size(); i++) EXPECT_EQ(packets[i].seq, (i + 1) % 64);
}

}  // namespace
