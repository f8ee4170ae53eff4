// System and core start.
#pragma once

#include <toka/core/base.h>

// Initialises the thread layer, the log and the record registry. Only before
// the kernel starts and not from an interrupt.
void toka_init(void);
// Starts the kernel; returns only if the kernel cannot start.
void toka_run(void);
// Endless body of "Init" after start-up: the thread reaper.
[[noreturn]] void toka_background(void);
