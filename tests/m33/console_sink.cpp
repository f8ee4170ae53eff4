#include "console_sink.h"

#include <ll/mmio.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_deadline.h>

namespace {

// The board's CMSDK UART0 (Secure alias): data, then status with "transmit
// buffer full" in bit 0.
struct UartRegs {
    ll::Reg32 DATA;
    ll::Reg32 STATE;
};

// The USART6 console's sink and transmit, line for line, on the board's UART:
// the sink counts itself in, the transmit looks its port up by handle (a
// crash on a bad one) and writes the bytes with a deadline, polling the
// status for room before each; with interrupts masked (a fault or crash
// report) the sink then waits until the port has sent them.
struct ConsolePort {
    uint32_t id;
    UartRegs* periph_ptr;
};
struct ConsoleHandle {
    uint32_t id;
    bool in_use;
};
struct Console {
    ConsoleHandle* log_serial;
    volatile uint32_t log_writers;
};

ConsolePort console_port = {0, LL_PERIPH(UartRegs, 0x50200000u)};
ConsolePort* console_ports[1] = {&console_port};
ConsoleHandle console_handle = {0, true};
Console console = {&console_handle, 0};

__attribute__((noipa)) ConsolePort* port_of(ConsoleHandle* handle) {
    if (handle == nullptr) {
        toka_crash("Serial: handle is NULL");
    }
    toka_check(handle->id < 1);
    ConsolePort* port = console_ports[handle->id];
    if (port == nullptr) {
        toka_crash("Serial: handle is not initialized");
    }
    return port;
}

__attribute__((noipa)) size_t console_tx(ConsoleHandle* handle, const uint8_t* buffer,
                                         size_t buffer_size, uint32_t timeout) {
    UartRegs* uart = port_of(handle)->periph_ptr;
    toka_check(buffer != nullptr);
    toka_check(buffer_size > 0);
    TokaHalDeadline deadline(timeout);
    const auto room = [](uint32_t state) { return (state & 1u) == 0; };
    return deadline.write_block(uart->STATE, room, uart->DATA, buffer, buffer_size);
}

__attribute__((noipa)) bool console_wait_sent(ConsoleHandle* handle, uint32_t timeout) {
    TokaHalDeadline deadline(timeout);
    return deadline.poll(port_of(handle)->periph_ptr->STATE,
                         [](uint32_t state) { return (state & 1u) == 0; });
}

void console_sink(const uint8_t* data, size_t size, void* context) {
    auto* self = static_cast<Console*>(context);
    self->log_writers = self->log_writers + 1;
    ConsoleHandle* handle = self->log_serial;
    if (handle != nullptr && size > 0) {
        console_tx(handle, data, size, 0xFFFFFFFFu);
        if (toka_kernel_is_irq_or_masked()) {
            console_wait_sent(handle, 10);
        }
    }
    self->log_writers = self->log_writers - 1;
}

}  // namespace

TokaLogHandler m33_console_log_handler() { return TokaLogHandler{console_sink, &console}; }
