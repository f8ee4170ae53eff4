// Serial port arbitration: one user per port at a time, handed out by the
// control thread "SerialControlDriver", and the system log routed to a
// configured port whenever nobody else holds it.
#pragma once

#include <toka_hal/toka_hal_serial.h>

#include <cstdint>

// Creates the control thread and routes the log to USART6 at 230400 baud.
void toka_hal_serial_control_init(void);
// The port's handle, or null when someone holds it already.
TokaHalSerialHandle* toka_hal_serial_control_acquire(TokaHalSerialId serial_id);
// Deinitialises the port (when initialised) and frees it; a port that
// carries the log resumes logging.
void toka_hal_serial_control_release(TokaHalSerialHandle* handle);
bool toka_hal_serial_control_is_busy(TokaHalSerialId serial_id);
// TokaHalSerialIdMax switches logging off; the rate must lie in
// 9600..4000000. Does nothing before init.
void toka_hal_serial_control_set_logging_config(TokaHalSerialId serial_id, uint32_t baud_rate);
