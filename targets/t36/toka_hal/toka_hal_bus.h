// Peripheral clock switchboard: one value per peripheral clock, each naming
// an enable bit and its reset bit in the clock controller.
#pragma once

#include <cstdint>

typedef enum {
    // AHB1
    TokaHalBusAHB1_GRP1 = 0,
    TokaHalBusGPDMA1,
    TokaHalBusCORDIC,
    TokaHalBusFMAC,
    TokaHalBusMDF1,
    TokaHalBusFLASH,
    TokaHalBusCRC,
    TokaHalBusTSC,
    TokaHalBusRAMCFG,
    TokaHalBusDMA2D,
    TokaHalBusGTZC1,
    TokaHalBusBKPSRAM,
    TokaHalBusICACHE1,
    TokaHalBusDCACHE1,
    TokaHalBusSRAM1,
    // AHB2 group 1
    TokaHalBusAHB2_GRP1 = 15,
    TokaHalBusGPIOA,
    TokaHalBusGPIOB,
    TokaHalBusGPIOC,
    TokaHalBusGPIOD,
    TokaHalBusGPIOE,
    TokaHalBusGPIOF,
    TokaHalBusGPIOG,
    TokaHalBusGPIOH,
    TokaHalBusGPIOI,
    TokaHalBusGPIOJ,
    TokaHalBusADC12,
    TokaHalBusDCMI_PSSI,
    TokaHalBusOTG_HS,
    TokaHalBusUSBHS,
    TokaHalBusUSBPHY,
    TokaHalBusRNG,
    TokaHalBusPKA,
    TokaHalBusOCTOSPIM,
    TokaHalBusOTFDEC1,
    TokaHalBusSDMMC1,
    TokaHalBusSDMMC2,
    TokaHalBusSRAM2,
    TokaHalBusSRAM3,
    // AHB3
    TokaHalBusAHB3_GRP1 = 39,
    TokaHalBusLPGPIO1,
    TokaHalBusPWR,
    TokaHalBusADC4,
    TokaHalBusDAC1,
    TokaHalBusLPDMA1,
    TokaHalBusADF1,
    TokaHalBusGTZC2,
    TokaHalBusSRAM4,
    // AHB2 group 2
    TokaHalBusAHB2_GRP2 = 48,
    TokaHalBusFSMC,
    TokaHalBusOCTOSPI1,
    TokaHalBusOCTOSPI2,
    TokaHalBusHSPI1,
    TokaHalBusSRAM5,
    // APB1 group 1
    TokaHalBusAPB1_GRP1 = 54,
    TokaHalBusTIM2,
    TokaHalBusTIM3,
    TokaHalBusTIM4,
    TokaHalBusTIM5,
    TokaHalBusTIM6,
    TokaHalBusTIM7,
    TokaHalBusWWDG,
    TokaHalBusSPI2,
    TokaHalBusUSART2,
    TokaHalBusUSART3,
    TokaHalBusUART4,
    TokaHalBusUART5,
    TokaHalBusI2C1,
    TokaHalBusI2C2,
    TokaHalBusCRS,
    TokaHalBusUSART6,
    // APB1 group 2
    TokaHalBusAPB1_GRP2 = 71,
    TokaHalBusI2C4,
    TokaHalBusLPTIM2,
    TokaHalBusFDCAN1,
    TokaHalBusUCPD1,
    TokaHalBusI2C5,
    TokaHalBusI2C6,
    // APB2
    TokaHalBusAPB2_GRP1 = 78,
    TokaHalBusTIM1,
    TokaHalBusSPI1,
    TokaHalBusTIM8,
    TokaHalBusUSART1,
    TokaHalBusTIM15,
    TokaHalBusTIM16,
    TokaHalBusTIM17,
    TokaHalBusSAI1,
    TokaHalBusSAI2,
    // APB3
    TokaHalBusAPB3_GRP1 = 88,
    TokaHalBusSYSCFG,
    TokaHalBusSPI3,
    TokaHalBusLPUART1,
    TokaHalBusI2C3,
    TokaHalBusLPTIM1,
    TokaHalBusLPTIM3,
    TokaHalBusLPTIM4,
    TokaHalBusOPAMP,
    TokaHalBusCOMP,
    TokaHalBusVREF,
    TokaHalBusRTCAPB,
    TokaHalBusMAX = 100,
} TokaHalBus;

static_assert(TokaHalBusSRAM3 == 38 && TokaHalBusSRAM4 == 47 && TokaHalBusSRAM5 == 53);
static_assert(TokaHalBusUSART6 == 70 && TokaHalBusI2C6 == 77 && TokaHalBusSAI2 == 87);
static_assert(TokaHalBusRTCAPB == 99);

// Each runs inside a critical section. A value of TokaHalBusMAX or more is a
// fatal check; a peripheral without a bit on this chip is left alone.
// AHB: enable sets the clock and releases the reset; disable asserts the
// reset and stops the clock; reset pulses the reset.
// APB: enable requires the peripheral off and held in reset; disable and
// reset require it on and released. A violated precondition is fatal.
void toka_hal_bus_enable(TokaHalBus bus);
void toka_hal_bus_disable(TokaHalBus bus);
void toka_hal_bus_reset(TokaHalBus bus);
// Whether the peripheral's clock is on.
bool toka_hal_bus_is_enabled(TokaHalBus bus);

// All APB peripherals held in reset with their clocks off.
void toka_hal_bus_init_early(void);
// All APB peripherals clocked and released.
void toka_hal_bus_deinit_early(void);
