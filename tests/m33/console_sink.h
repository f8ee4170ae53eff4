// The device's log console on the emulated board: the USART6 console's log
// sink, transmit and drain (serial control and the serial driver), line for
// line on the board's UART0. GCC gives this code the same frames as the
// device's on the Cortex-M33 build (sink 16, transmit 48, drain 40, deadline
// 16 bytes), so stack measurements through it count the device's depth.
#pragma once

#include <toka/core/log.h>

TokaLogHandler m33_console_log_handler();
