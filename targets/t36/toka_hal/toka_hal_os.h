// Kernel tick and idle hooks.
#pragma once

void toka_hal_os_init(void);
// System tick vector: runs the kernel's tick unless the scheduler has not started.
void toka_hal_os_tick(void);
// Idle task hook: wait for an interrupt.
void toka_hal_os_idle(void);
