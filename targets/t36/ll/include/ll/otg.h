// USB OTG high-speed core (global and device registers the set-up uses) and
// its PHY control register in the system configuration controller.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct OtgGlobalRegs {
    Reg32 GOTGCTL;  // 0x000
    Reg32 GOTGINT;  // 0x004
    Reg32 GAHBCFG;  // 0x008
    Reg32 GUSBCFG;  // 0x00C
    Reg32 GRSTCTL;  // 0x010
    Reg32 GINTSTS;  // 0x014
    Reg32 GINTMSK;  // 0x018
    uint32_t reserved0[7];
    Reg32 GCCFG;  // 0x038
};
static_assert(offsetof(OtgGlobalRegs, GRSTCTL) == 0x010);
static_assert(offsetof(OtgGlobalRegs, GCCFG) == 0x038);

struct OtgDeviceRegs {
    Reg32 DCFG;  // 0x800
    Reg32 DCTL;  // 0x804
    Reg32 DSTS;  // 0x808
};

inline constexpr uint32_t OTG_HS_BASE = 0x42040000u;
inline constexpr uint32_t OTG_HS_SIZE = 0x40000u;
inline constexpr uint32_t OTG_DEVICE_OFFSET = 0x800u;
// The PHY control register of SYSCFG.
inline constexpr uint32_t SYSCFG_OTGHSPHYCR_ADDRESS = 0x46000400u + 0x74u;

// GOTGCTL: B-session-valid override
inline constexpr uint32_t OTG_GOTGCTL_BVALOEN = 1u << 6;
inline constexpr uint32_t OTG_GOTGCTL_BVALOVAL = 1u << 7;
// GAHBCFG
inline constexpr uint32_t OTG_GAHBCFG_GINTMSK = 1u << 0;
// GRSTCTL
inline constexpr uint32_t OTG_GRSTCTL_CSRST = 1u << 0;
inline constexpr uint32_t OTG_GRSTCTL_AHBIDL = 1u << 31;
// GCCFG
inline constexpr uint32_t OTG_GCCFG_VBDEN = 1u << 21;
// DCTL
inline constexpr uint32_t OTG_DCTL_SDIS = 1u << 1;
// SYSCFG OTGHSPHYCR
inline constexpr uint32_t SYSCFG_OTGHSPHYCR_EN = 1u << 0;
inline constexpr uint32_t SYSCFG_OTGHSPHYCR_CLKSEL_MASK = 0xFu << 2;
inline constexpr uint32_t SYSCFG_OTGHSPHYCR_CLKSEL_16MHZ = 0x3u << 2;

}  // namespace ll

#define USB_OTG_HS LL_PERIPH(::ll::OtgGlobalRegs, ::ll::OTG_HS_BASE)
#define USB_OTG_HS_DEVICE \
    LL_PERIPH(::ll::OtgDeviceRegs, ::ll::OTG_HS_BASE + ::ll::OTG_DEVICE_OFFSET)
#define SYSCFG_OTGHSPHYCR (*LL_PERIPH(::ll::Reg32, ::ll::SYSCFG_OTGHSPHYCR_ADDRESS))
