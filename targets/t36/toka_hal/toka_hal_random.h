// Hardware random numbers.
#pragma once

#include <cstdint>

// RNG clocked, its mutex created, and the runtime library's generator
// (srand) seeded with one hardware value. Thread context.
void toka_hal_random_init(void);
// One 32-bit value from the generator; serialised by the mutex. Clock and
// seed errors are cleared and the read retried.
uint32_t toka_hal_random_get(void);
