// The CC line of UCPD1 as BMC in a VCD file, decoded by sigrok-cli's
// usb_power_delivery decoder (a peer we did not write): every message of a
// 9 V and of a programmable negotiation decodes without a CRC or EOP
// warning, and its objects are the ones the sink and the source exchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "pd_harness.h"

namespace power_test {
namespace {

using namespace sim::usbpd;

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out.substr(0, 2000);
    return out;
}

struct Decoded {
    uint16_t header;
    std::vector<uint32_t> objects;
};

// The decoder's "H:xxxx" and "[i]xxxxxxxx" annotations, grouped by message.
std::vector<Decoded> messages(const std::string& output) {
    std::vector<Decoded> out;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t h = line.find(": H:");
        if (h != std::string::npos) {
            out.push_back({static_cast<uint16_t>(std::stoul(line.substr(h + 4), nullptr, 16)), {}});
            continue;
        }
        const size_t d = line.find(": [");
        const size_t close = line.find(']', d + 3);
        if (d == std::string::npos || close == std::string::npos || out.empty()) continue;
        const std::string word = line.substr(close + 1);
        if (word.size() != 8 || word.find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;  // the decoded text of an object, not its value
        }
        out.back().objects.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 16)));
    }
    return out;
}

TEST(PdTrace, SigrokDecodesEveryMessageOfTheNegotiation) {
    ASSERT_EQ(std::system("command -v sigrok-cli >/dev/null"), 0)
        << "sigrok-cli is missing: bash scripts/deps.sh installs it";
    for (const SourceProfile& profile : {profile_9v(), profile_pps()}) {
        SCOPED_TRACE(profile.name);
        sim::trace::BusTrace trace;
        PdRun pd;
        pd.phy = PdRun::Phy::Ucpd;
        pd.trace = &trace;
        pd.profile = profile;
        pd.plug_at_ms = 60;
        pd.run_ms = 1000;
        auto o = run_pd(pd);
        ASSERT_EQ(o->run.end, core_b::RunEnd::Finished) << o->run.console;
        ASSERT_TRUE(o->source->violations().empty()) << o->explain();
        ASSERT_EQ(o->source->contract().millivolts, 9000u) << o->explain();

        char dir[] = "/tmp/t36-pd-trace-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string path = std::string(dir) + "/cc.vcd";
        std::string error;
        ASSERT_TRUE(trace.write_file(path, &error)) << error;
        const std::string base =  // 10 MHz samples: 1.67 us half bits stay sharp, and the decoder
                                  // does not walk a billion samples a second.
            "sigrok-cli -I vcd:downsample=100 -i " + path + " -P usb_power_delivery:cc1=cc";
        const std::string warnings = run(base + " -A usb_power_delivery=warnings");
        EXPECT_EQ(warnings, "") << "the decoder found faults";
        const std::vector<Decoded> decoded =
            messages(run(base + " -A usb_power_delivery=header:data"));

        // What the sink sent (GoodCRCs included) and what the source sent,
        // in line order: Source_Capabilities, GoodCRC, Request, GoodCRC,
        // Accept, GoodCRC, PS_RDY, GoodCRC, then the 9 V round.
        std::vector<uint32_t> caps, requests;
        size_t sink_messages = 0, sink_goodcrcs = 0;
        for (const Decoded& m : decoded) {
            const uint8_t type = m.header & 0x1F;
            const size_t count = (m.header >> 12) & 7;
            EXPECT_EQ(m.objects.size(), count) << std::hex << m.header;
            const bool from_source = (m.header & 0x100) != 0;
            if (!from_source) (type == 1 && count == 0 ? sink_goodcrcs : sink_messages)++;
            if (from_source && count > 0 && type == 1) caps = m.objects;
            if (!from_source && count > 0 && type == 2) requests.push_back(m.objects[0]);
        }
        EXPECT_EQ(caps, profile.pdos);
        std::vector<uint32_t> received;
        for (const auto& r : o->sink_messages(2, true)) received.push_back(r.data[0]);
        EXPECT_EQ(requests, received);
        EXPECT_EQ(requests.size(), 2u);
        EXPECT_EQ(sink_messages, o->source->received().size());
        // Capabilities, Accept and PS_RDY, twice.
        EXPECT_EQ(sink_goodcrcs, 5u)
            << run(base + ":fulltext=yes -A usb_power_delivery=text") << o->explain();
        std::remove(path.c_str());
        rmdir(dir);
    }
}

}  // namespace
}  // namespace power_test
