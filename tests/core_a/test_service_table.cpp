// The test board's built-in tables are empty; each test boots its own.
#include <vornel.h>

const VornelInternalApplication VORNEL_SERVICES[] = {
    {nullptr, nullptr, nullptr, 0, VornelInternalApplicationFlagDefault}};
const size_t VORNEL_SERVICES_COUNT = 0;
const VornelInternalOnStartHook VORNEL_ON_SYSTEM_START[] = {{nullptr, 0}};
const size_t VORNEL_ON_SYSTEM_START_COUNT = 0;
