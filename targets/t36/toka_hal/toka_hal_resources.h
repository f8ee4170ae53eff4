// Board resources brought up early: the GPIO port clocks and the sixteen
// EXTI interrupt lines.
#pragma once

// Clocks of ports A..J on; NVIC lines of EXTI0..EXTI15 enabled at priority 10.
void toka_hal_resources_init_early(void);
// Port clocks off.
void toka_hal_resources_deinit_early(void);
