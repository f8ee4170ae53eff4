/*
 * Gives the sink a port that needs no hardware: set-up, detection and line selection do nothing,
 * both CC levels come back as PdCClineLevelNC, and both transmit operations report that they could
 * not start.
 */
#include "power_usb_pd_no_phy.h"

#include "power_usb_pd.h"

namespace {

void no_phy_init(void*, PowerUsbPd*) {}

void no_phy_read_cc(void*, uint8_t* cc1, uint8_t* cc2) {
    *cc1 = PdCClineLevelNC;
    *cc2 = PdCClineLevelNC;
}

void no_phy_set_cc_detect(void*, bool) {}

void no_phy_set_line(void*, uint8_t) {}

bool no_phy_transmit(void*, const uint8_t*, size_t) { return false; }

bool no_phy_transmit_hard_reset(void*) { return false; }

}  // namespace

const PowerUsbPdPort power_usb_pd_no_phy = {
    no_phy_init,     no_phy_read_cc,  no_phy_set_cc_detect,
    no_phy_set_line, no_phy_transmit, no_phy_transmit_hard_reset,
};
