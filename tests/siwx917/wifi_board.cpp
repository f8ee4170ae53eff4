/*
 * Builds a card image from the run's files, boots the virtual board in a child process and brings
 * the console and the caller's own text back to the parent as one string. The card is prepared in
 * the parent; the boot, the body and the `after` callback then work on the child's memory, so
 * results reach the parent only through that string and the child's pass or fail. The packet and
 * message helpers turn raw bytes and console text into values that tests can compare.
 */
#include "wifi_board.h"

#include <child_process.h>
#include <gtest/gtest.h>
#include <kermit.h>
#include <sim/board/models.h>
#include <sys/wait.h>
#include <toka/core/record.h>
#include <unistd.h>
#include <vornel.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

int32_t storage_srv(void* context);
int32_t power_srv_app(void* context);

namespace wifi_test {

namespace {

// Lets test_service, a plain function with a fixed signature, reach the run's body. It is set in
// the child before the boot and does not own the run.
const WifiRun* current_run;

int32_t test_service(void*) {
    if (current_run->body) current_run->body();
    // Ends the simulation as soon as the body returns, so limit_ms matters only for a body that
    // hangs. The halt below reports a stop request that came back.
    sim_request_stop();
    sim_halt("sim_request_stop returned");
}

}  // namespace

bool in_child(const std::function<std::string()>& fn, std::string* text) {
    const t36_test::ChildResult child = t36_test::run_in_child(fn);
    if (!child.ran) return false;
    *text = child.text;
    // Failed checks are recorded here, yet the function still returns true, so the caller can go
    // on to examine the console.
    EXPECT_TRUE(child.passed) << "the child process reported failures (above)";
    return true;
}

WifiResult run_wifi_board(const WifiRun& run) {
    using namespace updater_test;
    TempDir dir;
    const std::string card = make_card(dir, "card.img", CardLayout{});
    for (const std::string& folder : run.ext_dirs) {
        const Shell r = sh(bin("t36-card") + " mkdir -p " + quote(card + ":/ext" + folder));
        EXPECT_EQ(r.status, 0) << r.out;
    }
    for (const auto& [path, data] : run.ext_files) {
        // The path must start with a slash: "/a/b.rps" splits into "b.rps" and "/a", and "/fw.rps"
        // leaves an empty folder, which puts the file directly into /ext.
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::string folder = path.substr(0, path.rfind('/'));
        write_file(dir / name, data);
        const Shell r = sh(bin("t36-card") + " put " + quote(dir / name) + " " +
                           quote(card + ":/ext" + folder));
        EXPECT_EQ(r.status, 0) << r.out;
    }

    WifiResult result;
    std::string text;
    result.child_ok = in_child(
        [&]() -> std::string {
            sim::board::Scenario scenario = updater_test::scenario(card, "");
            scenario.limit_ms = run.limit_ms;
            sim::board::Board board(scenario);
            auto module = sim::siwx917::siwx917_board_attach(*board.models().uarts[1],
                                                             board.models().gpio, run.module);
            current_run = &run;
            const VornelInternalApplication services[] = {
                {storage_srv, "StorageSrv", "storage", 8192, VornelInternalApplicationFlagDefault},
                {power_srv_app, "PowerSrv", "power_srv", 2048,
                 VornelInternalApplicationFlagDefault},
                {test_service, "UpdateExecutorSvc", "update_executor", 8192,
                 VornelInternalApplicationFlagDefault},
            };
            // The 3 must match the number of entries in `services`. Both tables are locals of this
            // lambda, so the registration is cleared again after the run.
            const VornelTables tables{services, 3, nullptr, 0};
            vornel_set_tables(&tables);
            const sim::board::RunReport report = board.run();
            vornel_set_tables(nullptr);
            EXPECT_FALSE(report.crashed) << report.console;
            if (std::getenv("WIFI_TEST_CONSOLE")) std::fputs(report.console.c_str(), stderr);
            std::string after = run.after ? run.after(*module, *board.models().uarts[1]) : "";
            // The length prefix separates the two texts whatever they contain: console "a:b" with
            // after "x" becomes "3:a:bx", and the first colon always ends the number.
            return std::to_string(report.console.size()) + ":" + report.console + after;
        },
        &text);
    const size_t colon = text.find(':');
    if (result.child_ok && colon != std::string::npos) {
        const size_t size = std::stoul(text.substr(0, colon));
        result.console = text.substr(colon + 1, size);
        result.after = text.substr(colon + 1 + size);
    }
    return result;
}

std::vector<WirePacket> wire_packets(const std::vector<sim::siwx917::TxByte>& bytes) {
    std::vector<WirePacket> out;
    size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i].value != 0x01 || i + 4 >= bytes.size()) {
            i++;
            continue;
        }
        const uint8_t len = bytes[i + 1].value;
        const bool extended = len == kermit_tochar(0);
        size_t n = 0;
        size_t data_at = 4;
        size_t total = 0;
        if (extended) {
            if (i + 7 >= bytes.size()) break;
            // The extended length is two base-95 digits and includes one check byte. Digits 0 and
            // 10 give 10 - 1 = 9 data bytes; seven header bytes, the check and the EOL make that
            // 18 in total.
            n = kermit_unchar(bytes[i + 4].value) * 95U + kermit_unchar(bytes[i + 5].value) - 1U;
            data_at = 7;
            total = n + 9;
        } else {
            // The short length counts sequence, type, data and check: 5 means 2 data bytes and 8
            // bytes in total.
            n = static_cast<size_t>(kermit_unchar(len)) - 3;
            total = n + 6;
        }
        // Without a carriage return at the computed end this was no packet start, so the scan
        // moves on by one byte. The check bytes are not verified.
        if (i + total > bytes.size() || bytes[i + total - 1].value != 0x0D) {
            i++;
            continue;
        }
        WirePacket p;
        p.type = static_cast<char>(bytes[i + 3].value);
        p.seq = kermit_unchar(bytes[i + 2].value);
        p.extended = extended;
        // The data stays quoted as it was on the wire.
        for (size_t k = 0; k < n; k++) p.data.push_back(bytes[i + data_at + k].value);
        p.first_byte_ns = bytes[i].at_ns;
        p.last_byte_ns = bytes[i + total - 1].at_ns;
        out.push_back(std::move(p));
        i += total;
    }
    return out;
}

size_t count_messages(const std::string& console, const std::string& tag, const std::string& text) {
    size_t n = 0;
    for (const std::string& m : updater_test::log_messages(console, tag)) n += m == text ? 1 : 0;
    return n;
}

}  // namespace wifi_test
