// Stand-in PHY for the USB-PD sink until the UCPD peripheral's driver
// exists: both CC lines read as open and nothing can be transmitted, so the
// sink stays detached and no contract is ever reported.
#pragma once

#include "power_usb_pd_port.h"

extern const PowerUsbPdPort power_usb_pd_no_phy;
