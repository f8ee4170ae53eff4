// Runs the USB-PD sink on the virtual board against the source peer: the
// sink on its own event loop (as on the power thread), a stand-in for the
// power service's part (it records every report and, like the service, asks
// for 9 V after a 5 V contract), and timed actions on the cable.
#pragma once

#include <board.h>
#include <power/power_service/power_usb_pd.h>
#include <sim/trace/vcd.h>
#include <sim/ucpd/ucpd.h>
#include <sim/usbpd/pd_source.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pd_test_port.h"

namespace power_test {

struct Report {
    uint32_t at_ms;
    uint32_t millivolts;
    uint32_t milliamps;
};

struct PdRun;
struct PdOutcome;

using Action = std::function<void(PdOutcome&)>;

struct PdRun {
    sim::usbpd::SourceProfile profile = sim::usbpd::profile_9v();
    // The cable goes in at this virtual time; negative: before the sink starts.
    int32_t plug_at_ms = 10;
    uint32_t run_ms = 3000;
    bool upgrade = true;  // ask for 9 V after each 5 V report
    // Device-context actions at virtual times (ms).
    std::vector<std::pair<uint32_t, Action>> actions;
    // The PHY: the tests' own model (events injected directly) or UCPD1 of
    // the board through the hardware layer, its register model and GPDMA1.
    enum class Phy { TestPort, Ucpd } phy = Phy::TestPort;
    // The CC line's BMC goes here (UCPD only).
    sim::trace::BusTrace* trace = nullptr;
};

struct PdOutcome {
    core_b::RunResult run;
    std::vector<Report> reports;
    PowerUsbPdCapability caps{};
    PdTestPort port;
    std::unique_ptr<sim::ucpd::Ucpd> ucpd;  // with PdRun::Phy::Ucpd
    std::unique_ptr<sim::usbpd::PdSource> source;

    // Everything useful when a check fails.
    std::string explain() const;
    // The sink's messages the source received, of one data/control type.
    std::vector<sim::usbpd::Received> sink_messages(uint8_t type, bool data) const;
};

std::unique_ptr<PdOutcome> run_pd(const PdRun& run);

// Raw frames from the source side (header fields as a source/DFP sends them).
std::vector<uint8_t> source_frame(uint8_t type, uint8_t id, const std::vector<uint32_t>& objects,
                                  uint8_t revision = 2, bool extended = false);

}  // namespace power_test
