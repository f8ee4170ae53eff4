// Status codes, wait values and flag options shared by the whole runtime core.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : int32_t {
    TokaStatusOk = 0,
    TokaStatusError = -1,
    TokaStatusErrorTimeout = -2,
    TokaStatusErrorResource = -3,
    TokaStatusErrorParameter = -4,
    TokaStatusErrorNoMemory = -5,
    TokaStatusErrorISR = -6,
    TokaStatusReserved = 0x7FFFFFFF,  // keeps the type 32 bits wide
} TokaStatus;

// Timeouts and periods are kernel ticks (1 tick = 1 ms); 0 never waits.
#define TokaWaitForever 0xFFFFFFFFU

// Options and error results of thread flags and event flags.
typedef enum : uint32_t {
    TokaFlagWaitAny = 0x00000000U,
    TokaFlagWaitAll = 0x00000001U,
    TokaFlagNoClear = 0x00000002U,
    TokaFlagError = 0x80000000U,
    TokaFlagErrorUnknown = 0xFFFFFFFFU,
    TokaFlagErrorTimeout = 0xFFFFFFFEU,
    TokaFlagErrorResource = 0xFFFFFFFDU,
    TokaFlagErrorParameter = 0xFFFFFFFCU,
    TokaFlagErrorISR = 0xFFFFFFFAU,
} TokaFlag;
