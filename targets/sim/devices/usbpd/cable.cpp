/*
 * Settings text is turned into a `CableScenario`, and a `Cable` then plays that scenario in every
 * run. `parse_usbpd_setting` applies one key at a time to the same scenario, looking profiles up
 * by name; `Cable` copies the result, builds the source from it and schedules plug and unplug at
 * each run start.
 */
#include <sim/usbpd/cable.h>

#include <cctype>

namespace sim::usbpd {

namespace {

struct NamedProfile {
    const char* name;
    SourceProfile (*make)();
};

// `source_profile_names` repeats these names by hand, so a new entry has to be added there as
// well.
const NamedProfile kProfiles[] = {
    {"5v", profile_5v},
    {"9v", profile_9v},
    {"pps", profile_pps},
    {"pd20", profile_pd20},
    {"refusing", profile_refusing},
    {"soft_reset", profile_soft_reset},
    {"hard_resetting", profile_hard_resetting},
    {"retrying", profile_retrying},
};

// "250ms" gives 250 and "2s" gives 2000; "1.5s" and "1 s" fail because the rest must be exactly
// the unit. `ms` is written only on success.
bool parse_time(const std::string& text, uint64_t* ms) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) digits++;
    // Nine digits at most keep `stoull` from throwing and the multiplication by 1000 far inside 64
    // bits.
    if (digits == 0 || digits > 9) return false;
    const uint64_t number = std::stoull(text.substr(0, digits));
    const std::string unit = text.substr(digits);
    if (unit == "ms") {
        *ms = number;
    } else if (unit == "s") {
        *ms = number * 1000;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool source_profile(const std::string& name, SourceProfile* profile) {
    for (const NamedProfile& p : kProfiles) {
        if (name == p.name) {
            *profile = p.make();
            return true;
        }
    }
    return false;
}

const char* source_profile_names() {
    return "5v, 9v, pps, pd20, refusing, soft_reset, hard_resetting, retrying";
}

bool parse_usbpd_setting(const std::string& key, const std::string& value, CableScenario* scenario,
                         std::string* error) {
    auto fail = [&](const std::string& text) {
        *error = text;
        return false;
    };
    if (key == "source") {
        // The orientation and Rp level set so far stay.
        const uint8_t pin = scenario->profile.cc_pin, rp = scenario->profile.rp_level;
        if (!source_profile(value, &scenario->profile)) {
            return fail(std::string("usbpd_source is one of ") + source_profile_names());
        }
        // The lookup replaced the whole profile, so both are put back: "cc = 2" followed by
        // "source = pps" still ends on pin 2.
        scenario->profile.cc_pin = pin;
        scenario->profile.rp_level = rp;
    } else if (key == "cc") {
        if (value != "1" && value != "2") return fail("usbpd_cc is 1 or 2");
        scenario->profile.cc_pin = static_cast<uint8_t>(value[0] - '0');
    } else if (key == "rp") {
        if (value == "usb") {
            scenario->profile.rp_level = 1;
        } else if (value == "1.5a") {
            scenario->profile.rp_level = 2;
        } else if (value == "3a") {
            scenario->profile.rp_level = 3;
        } else {
            return fail("usbpd_rp is usb, 1.5a or 3a");
        }
    } else if (key == "plug" || key == "unplug") {
        uint64_t ms = 0;
        if (!parse_time(value, &ms)) return fail("usbpd_" + key + " is a time with ms or s");
        (key == "plug" ? scenario->plug_ms : scenario->unplug_ms) = ms;
    } else {
        return fail("unknown key 'usbpd_" + key + "'");
    }
    // Checked after every key, so order matters: with unplug at 2s, a later plug of 3s is refused.
    // Equal times are refused too, while an unplug of 0 means the cable stays in.
    if (scenario->unplug_ms != 0 && scenario->unplug_ms <= scenario->plug_ms) {
        return fail("usbpd_unplug must come after usbpd_plug");
    }
    return true;
}

Cable::Cable(const CableScenario& scenario, SinkPhy* phy) : scenario_(scenario), phy_(phy) {
    // Built here already so that `source()` is valid before the first run.
    source_.emplace(scenario_.profile, phy_);
    sim_on_run_start([](void* ctx) { static_cast<Cable*>(ctx)->run_start(); }, this);
}

Cable::~Cable() { sim_remove_run_hooks(this); }

// `emplace` destroys the old source and builds the new one in the same storage, so pointers to it
// stay usable while its recorded history starts empty.
void Cable::run_start() {
    // A fresh source for every run (a reset of the board keeps the cable).
    source_.emplace(scenario_.profile, phy_);
    // The event carries the cable and looks up `source_` when it fires.
    sim_event_schedule(
        sim_ms_to_cycles(scenario_.plug_ms),
        [](void* ctx) { static_cast<Cable*>(ctx)->source_->plug(); }, this);
    if (scenario_.unplug_ms != 0) {
        sim_event_schedule(
            sim_ms_to_cycles(scenario_.unplug_ms),
            [](void* ctx) { static_cast<Cable*>(ctx)->source_->unplug(); }, this);
    }
}

}  // namespace sim::usbpd
