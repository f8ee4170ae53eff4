// The Type-C cable of the virtual board with a PD source at its far end:
// which source, on which CC pin, and when it is plugged in and pulled out.
#pragma once

#include <sim/usbpd/pd_source.h>

#include <optional>
#include <string>

namespace sim::usbpd {

struct CableScenario {
    SourceProfile profile = profile_9v();
    uint64_t plug_ms = 0;
    uint64_t unplug_ms = 0;  // 0: stays in
};

// Profile names of "usbpd_source": 5v, 9v, pps, pd20, refusing, soft_reset,
// hard_resetting, retrying. False for an unknown name.
bool source_profile(const std::string& name, SourceProfile* profile);
const char* source_profile_names();

// "usbpd_<key> = value" lines: source (a profile name), cc (1 or 2), rp
// (usb, 1.5a, 3a), plug and unplug (a time with ms or s). False with
// `error` set for an unknown key or a bad value.
bool parse_usbpd_setting(const std::string& key, const std::string& value, CableScenario* scenario,
                         std::string* error);

// Plugs the source into `phy` at plug_ms of every run and pulls it at
// unplug_ms. Every run starts with a fresh source at the same address.
class Cable {
  public:
    Cable(const CableScenario& scenario, SinkPhy* phy);
    ~Cable();
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;

    PdSource& source() { return *source_; }
    const PdSource& source() const { return *source_; }

  private:
    void run_start();
    CableScenario scenario_;
    SinkPhy* phy_;
    std::optional<PdSource> source_;
};

}  // namespace sim::usbpd
