/*
 * Resets the device by handing over to the Cortex system reset.
 */
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_power.h>

void toka_hal_power_reset(void) { toka_hal_cortex_system_reset(); }
