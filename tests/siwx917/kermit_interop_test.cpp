// The Kermit sender delivers files to standard Kermit receivers over a
// pseudo-terminal, byte for byte, within the extended length they advertise.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kermit_harness.h"
#include "pty_peer.h"

using namespace t36_test;

namespace {

// advertised_maxlx is the extended length the sender must hold after the Send-Init exchange, and
// it also serves as the ceiling for the data fields it sends. name becomes part of the gtest test
// name, so it has to stay with letters, digits and underscores.
struct Peer {
    const char* name;
    std::vector<std::string> argv;
    uint32_t advertised_maxlx;
};

// The two kermit entries expect one less than the length given with -e, 9023 for 9024, while
// gkermit is expected to advertise the 9000 it was given.
const Peer kPeers[] = {
    {"gkermit", {"gkermit", "-r", "-i", "-w"}, 4000},
    {"gkermit_e9000", {"gkermit", "-r", "-i", "-w", "-e", "9000"}, 9000},
    {"ckermit", {"kermit", "-Y", "-H", "-B", "-q", "-i", "-r"}, 3999},
    {"ckermit_e9024", {"kermit", "-Y", "-H", "-B", "-q", "-i", "-r", "-e", "9024"}, 9023},
};

struct Payload {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<Payload> payloads() {
    std::vector<Payload> out;
    out.push_back({"empty", {}});
    out.push_back({"one_byte", {0x23}});
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    out.push_back({"every_byte_value", all});
    std::vector<uint8_t> random(3u << 20);
    // The fixed seed gives the same 3,145,728 bytes on each run, so a failure can be repeated.
    std::mt19937 rng(917);
    for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
    out.push_back({"random_3MiB", random});
    return out;
}

struct PtyIo {
    PtyPeer* peer;
    const std::vector<uint8_t>* file;
    size_t position = 0;
    size_t longest_data_field = 0;
};

int32_t pty_read(void* context, uint8_t* buffer, size_t size) {
    auto* io = static_cast<PtyIo*>(context);
    // position stays within the file, so the subtraction cannot wrap. At the end n is 0, which
    // tells the sender that the file is finished.
    const size_t n = std::min(size, io->file->size() - io->position);
    std::copy_n(io->file->data() + io->position, n, buffer);
    io->position += n;
    return static_cast<int32_t>(n);
}

size_t pty_send(void* context, const uint8_t* data, size_t size) {
    auto* io = static_cast<PtyIo*>(context);
    // The packet is parsed on its way out to note the longest data field. The write is reported as
    // complete or as 0, with nothing in between.
    const SentPacket p = parse_packet({data, data + size});
    if (p.type == 'D') io->longest_data_field = std::max(io->longest_data_field, p.data.size());
    return io->peer->write(data, size) ? size : 0;
}

class KermitInterop : public ::testing::TestWithParam<Peer> {};

TEST_P(KermitInterop, DeliversFilesByteForByte) {
    const Peer& peer = GetParam();
    for (const Payload& payload : payloads()) {
        SCOPED_TRACE(payload.name);
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        PtyPeer process(peer.argv, dir.path());
        ASSERT_TRUE(process.started()) << "cannot start " << peer.argv[0];
        PtyIo io{&process, &payload.bytes};
        const KermitIo kio = {pty_read, pty_send};
        Kermit* kermit = kermit_alloc(&kio, &io);
        ASSERT_TRUE(kermit_start(kermit, 2));
        bool ok = true;
        while (ok && kermit_is_active(kermit)) {
            // An empty result covers 30 s of silence as well as a closed terminal, so a receiver
            // that dies cannot leave this loop spinning.
            const std::vector<uint8_t> in = process.read(30000);
            if (in.empty()) {
                ADD_FAILURE() << peer.name << " went silent at file position " << io.position;
                ok = false;
                break;
            }
            ok = kermit_feed_serial_data(kermit, in.data(), in.size());
        }
        EXPECT_TRUE(ok);
        // The negotiated length lives in the sender, so it has to be read before kermit_free.
        EXPECT_EQ(kermit_get_max_ext_packet_length(kermit), peer.advertised_maxlx);
        kermit_free(kermit);
        EXPECT_EQ(process.wait(30000), 0);
        EXPECT_LE(io.longest_data_field, peer.advertised_maxlx);
        if (payload.bytes.size() > 100000) {
            // Random data fills the packets close to the limit.
            EXPECT_GT(io.longest_data_field, peer.advertised_maxlx * 6 / 10);
        }
        const std::vector<std::string> files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(read_file(files[0]) == payload.bytes) << files[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, KermitInterop, ::testing::ValuesIn(kPeers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
