// The USB-PD sink's PHY on the device: UCPD1 through the hardware layer.
#pragma once

#include "power_usb_pd_port.h"

// Port operations; the context is unused (null).
extern const PowerUsbPdPort power_usb_pd_ucpd;
