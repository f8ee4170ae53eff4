// The power service in the whole image on the virtual board, with the
// charger model on I2C1 or without a charger: what it logs and reports as
// the charger comes, goes and refuses the bus.
#include <child_process.h>
#include <gtest/gtest.h>
#include <power/power_service/power_i.h>
#include <sim/board/board.h>
#include <sim/board/power_cut.h>
#include <storage/storage.h>
#include <toka/core/kernel.h>
#include <toka/core/record.h>
#include <toka_hal/toka_hal_rtc.h>
#include <vornel.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim_harness.h"

int32_t storage_srv(void* p);

using namespace updater_test;

namespace {

struct Case {
    const char* name;
    const char* charger;  // scenario lines; empty: no charger on the board
    uint64_t until_ms;
    std::vector<std::string> lines;  // these, in this order, among the console's
    std::vector<std::string> absent;
};

// The console without its colour escapes.
std::string plain(const std::string& console) {
    std::string out;
    for (size_t i = 0; i < console.size(); i++) {
        if (console[i] == '\x1b') {
            while (i < console.size() && console[i] != 'm') i++;
            continue;
        }
        out += console[i];
    }
    return out;
}

TEST(PowerService, ChargerPresenceFailuresAndRetries) {
    const Case cases[] = {
        {"no charger: absent, no battery, identification again after 10 s",
         "",
         12000,
         {"[Power] Charger is absent", "[Power] Battery is not present",
          "[Power] Running event loop", "[bq25798] ret: 0"},
         {"Charger read failed", "Charger is ready", "Battery is present"}},
        {"charger with battery on USB",
         "charger_battery = 1\ncharger_usb = 1\ncharger_charge_state = fast\n"
         "charger_battery_mv = 3900\ncharger_battery_ma = 800\n",
         3000,
         {"[Power] Charger is ready", "[Power] Battery is present", "[Power] Running event loop",
          "[Power] Initializing USB PD"},
         {"Charger is absent", "Charger read failed"}},
        {"a charger that refuses the bus for 3 s: 3 warnings, absent, back 10 s later",
         "charger_battery = 1\ncharger_nack = 2500ms-5500ms\n",
         17000,
         {"[Power] Charger is ready", "[Power] Battery is present",
          "[Power] Charger read failed (1 in a row)", "[Power] Charger read failed (2 in a row)",
          "[Power] Charger read failed (3 in a row)", "[Power] Charger is absent",
          "[Power] Battery is not present", "[Power] Charger is ready", "[Power] Battery is ready"},
         {"Charger read failed (4 in a row)"}},
        {"a single failed read is a warning only",
         "charger_battery = 1\ncharger_nack = 2500ms-3500ms\n",
         6000,
         {"[Power] Charger read failed (1 in a row)"},
         {"Charger read failed (2 in a row)", "Charger is absent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A blank card: storage finds nothing to mount, the power service runs.
        const std::string card = dir / "card.img";
        write_file(card, std::vector<uint8_t>(1 << 20));
        sim::board::Scenario s = scenario(card, dir / "flash.bin");
        std::string error;
        ASSERT_TRUE(sim::board::parse_scenario(
            std::string(c.charger) + "until = " + std::to_string(c.until_ms) + "ms\n", &s, &error,
            ""))
            << error;
        BoardRun run = run_board(s);
        ASSERT_TRUE(run.child_ok);
        EXPECT_FALSE(run.report.crashed) << run.console();
        EXPECT_TRUE(run.report.power_switch.empty());
        const std::string console = plain(run.console());
        size_t at = 0;
        for (const std::string& line : c.lines) {
            size_t found = console.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n"
                                                << console;
            if (found != std::string::npos) at = found + line.size();
        }
        for (const std::string& line : c.absent) {
            EXPECT_EQ(console.find(line), std::string::npos) << line;
        }
    }
}

namespace {

// Runs `board` with storage (the power service waits for it to load its
// calibration), the power service and `client` in the executor's slot.
sim::board::RunReport run_with_power(sim::board::Board& board, int32_t (*client)(void*),
                                     uint32_t client_stack) {
    const VornelInternalApplication services[] = {
        {storage_srv, "StorageSrv", "storage", 8192, VornelInternalApplicationFlagDefault},
        {power_srv_app, "PowerSrv", "power_srv", 2048, VornelInternalApplicationFlagDefault},
        {client, "UpdateExecutorSvc", "update_executor", client_stack,
         VornelInternalApplicationFlagDefault},
    };
    VornelTables tables{services, 3, nullptr, 0};
    vornel_set_tables(&tables);
    sim::board::RunReport report = board.run();
    vornel_set_tables(nullptr);
    return report;
}

}  // namespace

// The board boots storage, the power service and a client that leaves a file
// open for writing and asks for power-off.
namespace shutdown_run {

bool shutdown_seen = false;
bool write_done = false;

void on_power_event(const void* message, void*) {
    if (static_cast<const PowerEvent*>(message)->type == PowerEventShutdown) shutdown_seen = true;
}

int32_t client(void*) {
    auto* storage = static_cast<Storage*>(toka_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, "/ext/open.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        std::vector<uint8_t> data = pattern(5000, 9);
        write_done = storage_file_write(file, data.data(), data.size()) == data.size();
    }
    auto* power = static_cast<Power*>(toka_record_open(RECORD_POWER));
    toka_pubsub_subscribe(power_get_pubsub(power), on_power_event, nullptr);
    power_off(power);  // the file stays open: storage must sync it
    for (;;) toka_delay_ms(1000);
}

}  // namespace shutdown_run

TEST(PowerService, OffSyncsOpenFilesBeforeTheChargerCutsPower) {
    TempDir dir;
    const std::string card = make_card(dir, "card.img", CardLayout{});
    sim::board::Scenario s = scenario(card, dir / "flash.bin");
    std::string error;
    ASSERT_TRUE(sim::board::parse_scenario("charger_battery = 1\nuntil = 20s\n", &s, &error))
        << error;
    const t36_test::ChildResult child = t36_test::run_in_child([&] {
        sim::board::Board board(s);
        sim::board::RunReport report = run_with_power(board, shutdown_run::client, 8192);
        return report.power_switch + "|" + (shutdown_run::write_done ? "w" : "-") +
               (shutdown_run::shutdown_seen ? "s" : "-") + "|" + plain(report.console);
    });
    ASSERT_TRUE(child.ran && child.passed);
    const std::string& out = child.text;
    EXPECT_EQ(out.substr(0, out.find('|')), "ship mode") << out;
    EXPECT_NE(out.find("|ws|"), std::string::npos) << "written, then the shutdown published";
    EXPECT_EQ(card_cat(card, "/ext/open.bin"),
              std::string(reinterpret_cast<const char*>(pattern(5000, 9).data()), 5000))
        << "synced before the power went";
}

// A client that records every power event with its virtual time while the
// charger's input comes and goes.
namespace events_run {

std::vector<std::pair<uint64_t, uint8_t>> seen;
bool usb_at_end = true;
uint32_t limit_at_end = 0;
bool charging_enabled_at_end = false;

void on_power_event(const void* message, void*) {
    seen.emplace_back(sim_now() / SIM_CYCLES_PER_MS, static_cast<const PowerEvent*>(message)->type);
}

int32_t client(void*) {
    auto* power = static_cast<Power*>(toka_record_open(RECORD_POWER));
    toka_pubsub_subscribe(power_get_pubsub(power), on_power_event, nullptr);
    // A charge limit request changes nothing (the limit stays 100 %).
    power_set_charge_limit(power, 50);
    toka_delay_ms(7500);
    usb_at_end = power_is_usb_connected(power);
    PowerInfo info{};
    power_get_info(power, &info);
    limit_at_end = info.charge_level_limit;
    charging_enabled_at_end = info.charge_enabled;
    for (;;) toka_delay_ms(1000);
}

}  // namespace events_run

TEST(PowerService, UsbInAndOutThroughTheChargerInterrupt) {
    TempDir dir;
    const std::string card = dir / "card.img";
    write_file(card, std::vector<uint8_t>(1 << 20));
    sim::board::Scenario s = scenario(card, dir / "flash.bin");
    std::string error;
    ASSERT_TRUE(sim::board::parse_scenario(
        "charger_battery = 1\ncharger_usb = 0s:1, 3200ms:0, 5200ms:1, 6200ms:0\n"
        "charger_charge_state = fast\ncharger_battery_mv = 3900\ncharger_battery_ma = 0s:800\n"
        "until = 8s\n",
        &s, &error))
        << error;
    const t36_test::ChildResult child = t36_test::run_in_child([&] {
        sim::board::Board board(s);
        run_with_power(board, events_run::client, 4096);
        std::string out = events_run::usb_at_end ? "usb" : "none";
        out += " limit" + std::to_string(events_run::limit_at_end) +
               (events_run::charging_enabled_at_end ? "on" : "off");
        for (const auto& [ms, type] : events_run::seen) {
            out += " " + std::to_string(type) + "@" + std::to_string(ms / 100);
        }
        return out;
    });
    ASSERT_TRUE(child.ran && child.passed);
    // Each input change is published within 0.1 s of the edge (the interrupt,
    // not the next tick); charging follows at the ticks.
    const std::string& out = child.text;
    EXPECT_EQ(out.substr(0, out.find(' ')), "none") << out;
    for (const char* edge : {" 10@32", " 10@52", " 10@62"}) {
        EXPECT_NE(out.find(edge), std::string::npos) << edge << " in " << out;
    }
    EXPECT_NE(out.find(" 8@"), std::string::npos) << "charging state changes: " << out;
    EXPECT_NE(out.find(" limit100on"), std::string::npos) << out;
    // The battery was found before the record existed and never lost: this
    // client, subscribed after, hears of it through no event.
    EXPECT_EQ(out.find(" 7@"), std::string::npos) << out;
    EXPECT_EQ(out.find(" 6@"), std::string::npos) << out;
}

}  // namespace

// A client that writes a file, marks the backup domain and asks for the
// hardware reboot (a power reset through the charger), or for power-off, in
// the first boot, and reads both back in the next.
namespace reboot_run {

constexpr uint32_t kMark = 0x5EB0075u;
int boot = 0;
bool off = false;       // power-off (ship mode) instead of the reboot
uint32_t ram_mark = 0;  // set in the first boot: RAM does not survive the power cycle
std::string seen;       // what the second boot found

int32_t client(void*) {
    auto* storage = static_cast<Storage*>(toka_record_open(RECORD_STORAGE));
    auto* power = static_cast<Power*>(toka_record_open(RECORD_POWER));
    File* file = storage_file_alloc(storage);
    NvmData* nvm = toka_hal_nvm_get_data();
    if (boot == 1) {
        const std::vector<uint8_t> data = pattern(3000, 17);
        if (storage_file_open(file, "/ext/before.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            storage_file_write(file, data.data(), data.size());
            storage_file_close(file);
        }
        nvm->switch_pos = kMark;
        ram_mark = kMark;
        if (off) {
            power_off(power);
        } else {
            power_reboot(power, PowerRebootHardware);
        }
    } else {
        std::vector<uint8_t> data(4000);
        size_t got = 0;
        if (storage_file_open(file, "/ext/before.bin", FSAM_READ, FSOM_OPEN_EXISTING)) {
            got = storage_file_read(file, data.data(), data.size());
            storage_file_close(file);
        }
        data.resize(got);
        seen = std::string(data == pattern(3000, 17) ? "file" : "no file") +
               (nvm->switch_pos == kMark ? " backup" : " no backup") +
               (ram_mark == kMark ? " ram" : " no ram");
    }
    for (;;) toka_delay_ms(1000);
}

}  // namespace reboot_run

TEST(PowerService, HardwareRebootCyclesThePowerAndBootsAgainOnTheSameCardAndBackupDomain) {
    struct Case {
        const char* name;
        bool name_files;  // flash and backup domain on named files, or kept by the run
        bool off;         // power-off instead
        const char* boots;
    };
    // A boot that ends in the power reset has not met its condition (3); the
    // second runs to the 12 s over both boots. Ship mode cuts for good.
    const Case cases[] = {
        {"named files", true, false, "|3r 0 "},
        {"files the run keeps itself", false, false, "|3r 0 "},
        {"ship mode", false, true, "|3 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string card = make_card(dir, "card.img", CardLayout{});
        const std::string state = dir / "state.bin";
        reboot_run::off = c.off;
        sim::board::Scenario s = scenario(card, c.name_files ? dir / "flash.bin" : "");
        if (c.name_files) s.state_path = state;
        std::string error;
        ASSERT_TRUE(sim::board::parse_scenario("charger_battery = 1\nuntil = 12s\n", &s, &error))
            << error;
        const t36_test::ChildResult child = t36_test::run_in_child([&] {
            const auto boots = sim::board::run_boots(
                s,
                [&](const sim::board::Scenario& boot_scenario, int number) {
                    reboot_run::boot = number;
                    sim::board::Board board(boot_scenario);
                    const sim::board::RunReport report =
                        run_with_power(board, reboot_run::client, 8192);
                    write_text(dir / ("boot" + std::to_string(number) + ".txt"),
                               reboot_run::seen + "|" + plain(report.console));
                    return sim::board::boot_end(report);
                },
                &error);
            std::string out = error + "|";
            for (const auto& b : boots)
                out += std::to_string(b.status) + (b.power_reset ? "r " : " ");
            return out + "|" + sim::board::format_boots(boots);
        });
        ASSERT_TRUE(child.ran && child.passed);
        EXPECT_EQ(child.text.substr(0, child.text.rfind('|')), c.boots) << child.text;
        EXPECT_EQ(card_cat(card, "/ext/before.bin"),
                  std::string(reinterpret_cast<const char*>(pattern(3000, 17).data()), 3000));
        if (c.off) {
            EXPECT_EQ(child.text.substr(child.text.rfind('|')), "|") << "no line on boots";
            continue;
        }
        EXPECT_NE(child.text.find("boot 1: the charger's power reset at "), std::string::npos);
        EXPECT_NE(child.text.find("the board booted again"), std::string::npos);
        EXPECT_NE(child.text.find("boots: 2, the last ended with exit status 0"),
                  std::string::npos);
        auto slurp = [&](const char* name) {
            std::ifstream in(dir / name, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const std::string first = slurp("boot1.txt");
        const std::string second = slurp("boot2.txt");
        EXPECT_NE(first.find("[Vornel] Startup complete"), std::string::npos) << first;
        EXPECT_EQ(second.substr(0, second.find('|')), "file backup no ram");
        EXPECT_NE(second.find("[TokaHalNvm] Init OK"), std::string::npos) << second;
        EXPECT_NE(second.find("[Vornel] Startup complete"), std::string::npos) << second;
        EXPECT_EQ(second.find("Power reset failed"), std::string::npos);
    }
}
