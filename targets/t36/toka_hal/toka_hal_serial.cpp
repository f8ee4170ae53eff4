/*
 * Drives the U(S)ART ports through their registers, keeping one heap record per initialised port
 * in `serials`. Init allocates the record, sets clock, pins and frame format and switches the port
 * on; calls that need a live port find the record again through serial_of, which crashes when
 * there is none. Sending polls the status register under a deadline, while received bytes raise
 * serial_isr, which passes events to the callback. Settings change between disable and enable,
 * because the hardware accepts them only while the port is off.
 */
#include <ll/rcc_bits.h>
#include <ll/usart.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/kernel.h>
#include <toka/core/thread.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_deadline.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_serial.h>

#include <cstdlib>

// Lives from init to deinit. serial_isr receives a pointer to it as its context, so it must not be
// freed while the receive interrupt is installed.
struct TokaHalSerial {
    TokaHalSerialHandle* handle;
    ll::UsartRegs* periph_ptr;
    TokaHalSerialRxCallback rx_callback;
    TokaHalSerialTxCallback tx_callback;
    void* tx_callback_context;
    void* rx_callback_context;
};

namespace {

struct TokaHalSerialResources {
    uint32_t periph;
    TokaHalBus bus;
    GpioAltFn alt_fn;
    const GpioPin* tx;
    const GpioPin* rx;
    const GpioPin* rts;
    const GpioPin* cts;
    TokaHalInterruptId interrupt;
};

// Indexed by port id, so the rows must keep the order of TokaHalSerialId. Null pins are skipped
// during set-up: USART3, UART4 and UART5 get no pin configured here.
const TokaHalSerialResources kResources[TokaHalSerialIdMax] = {
    {ll::USART1_BASE, TokaHalBusUSART1, GpioAltFn7USART1, &gpio_usart1_tx, &gpio_usart1_rx,
     &gpio_usart1_rts, &gpio_usart1_cts, TokaHalInterruptIdUsart1},
    {ll::USART2_BASE, TokaHalBusUSART2, GpioAltFn7USART2, &gpio_usart2_tx, &gpio_usart2_rx, nullptr,
     nullptr, TokaHalInterruptIdUsart2},
    {ll::USART3_BASE, TokaHalBusUSART3, GpioAltFn7USART3, nullptr, nullptr, nullptr, nullptr,
     TokaHalInterruptIdUsart3},
    {ll::UART4_BASE, TokaHalBusUART4, GpioAltFn8UART4, nullptr, nullptr, nullptr, nullptr,
     TokaHalInterruptIdUart4},
    {ll::UART5_BASE, TokaHalBusUART5, GpioAltFn8UART5, nullptr, nullptr, nullptr, nullptr,
     TokaHalInterruptIdUart5},
    {ll::USART6_BASE, TokaHalBusUSART6, GpioAltFn7USART6, &gpio_log_usart_tx, &gpio_log_usart_rx,
     nullptr, nullptr, TokaHalInterruptIdUsart6},
};

TokaHalSerial* serials[TokaHalSerialIdMax];

constexpr uint32_t kMinBaud = 10;
constexpr uint32_t kMaxBaud = 20000000;
// Sampling each bit 16 times needs a clock of 16 times the rate, 160 MHz at 10000000 baud. Above
// this limit program_baud_rate takes 8 samples per bit, which halves that need.
constexpr uint32_t kOver16Limit = 10000000;
constexpr uint32_t kAckTimeoutMs = 100;
constexpr uint32_t kDrainTimeoutMs = 10;

// The system clock as the port's kernel clock, which the baud rate divisors
// are computed from. CCIPR1 and CCIPR2 are shared with other peripherals.
void select_kernel_clock(TokaHalSerialId id) {
    ll::RccRegs* rcc = LL_PERIPH(ll::RccRegs, ll::RCC_BASE);
    static constexpr uint8_t kCcipr1Pos[] = {
        ll::RCC_CCIPR1_USART1SEL_POS, ll::RCC_CCIPR1_USART2SEL_POS, ll::RCC_CCIPR1_USART3SEL_POS,
        ll::RCC_CCIPR1_UART4SEL_POS, ll::RCC_CCIPR1_UART5SEL_POS};
    // modify reads, changes and writes back the whole register, so an interruption in between
    // could undo another driver's clock choice.
    TokaCriticalSection critical;
    if (id == TokaHalSerialIdUsart6) {
        rcc->CCIPR2.modify(ll::RCC_UARTSEL_MASK << ll::RCC_CCIPR2_USART6SEL_POS,
                           ll::RCC_UARTSEL_SYSCLK << ll::RCC_CCIPR2_USART6SEL_POS);
    } else {
        const uint32_t pos = kCcipr1Pos[id];
        rcc->CCIPR1.modify(ll::RCC_UARTSEL_MASK << pos, ll::RCC_UARTSEL_SYSCLK << pos);
    }
}

void pin_alternate(const GpioPin* pin, GpioAltFn alt_fn, GpioPull pull) {
    if (pin != nullptr) {
        toka_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, pull, GpioSpeedHigh, alt_fn);
    }
}

void pin_analog(const GpioPin* pin) {
    if (pin != nullptr) {
        toka_hal_gpio_init_simple(pin, GpioModeAnalog);
    }
}

uint32_t kernel_clock_hz() { return toka_hal_cpu_get_cycles_per_us() * 1000000U; }

TokaHalSerial* serial_of(TokaHalSerialHandle* handle) {
    if (handle == nullptr) {
        toka_crash("Serial: handle is NULL");
    }
    toka_check(handle->id < TokaHalSerialIdMax);
    TokaHalSerial* serial = serials[handle->id];
    if (serial == nullptr) {
        toka_crash("Serial: handle is not initialized");
    }
    return serial;
}

// With `enabled` true both transmitter and receiver must have acknowledged; with false it is
// enough that they are no longer both acknowledged. Running out of time is fatal.
void wait_ack(ll::UsartRegs* usart, bool enabled) {
    static constexpr uint32_t acks = ll::USART_ISR_TEACK | ll::USART_ISR_REACK;
    TokaHalDeadline deadline(kAckTimeoutMs);
    if (!deadline.poll(usart->ISR,
                       [enabled](uint32_t isr) { return ((isr & acks) == acks) == enabled; })) {
        toka_crash("Serial: acknowledge timeout");
    }
}

// Clearing UE stops the port at once and discards a transfer in progress, so a caller that needs
// the last bytes waits for them first, as deinit does.
void disable(ll::UsartRegs* usart) {
    usart->CR1.clear(ll::USART_CR1_UE);
    wait_ack(usart, false);
}

void enable(ll::UsartRegs* usart) {
    usart->CR1.set(ll::USART_CR1_UE);
    wait_ack(usart, true);
}

// Programs the rate with the port disabled.
void program_baud_rate(ll::UsartRegs* usart, uint32_t baud_rate) {
    const bool over8 = baud_rate > kOver16Limit;
    const uint64_t clock = kernel_clock_hz();
    uint32_t presc_index = 0;
    uint32_t div = 0;
    // Takes the smallest prescaler whose divisor fits the 16-bit BRR, which keeps the rate as
    // exact as possible. Adding half the rate before dividing rounds to nearest: with a scaled
    // clock of 160000000 and 230400 baud, 160115200 / 230400 gives 694.
    for (presc_index = 0; presc_index < 12; presc_index++) {
        const uint64_t scaled = clock * (over8 ? 2U : 1U) / ll::USART_PRESCALERS[presc_index];
        div = static_cast<uint32_t>((scaled + baud_rate / 2U) / baud_rate);
        if (div <= 0xFFFFU) {
            break;
        }
    }
    toka_check(presc_index < 12);
    usart->PRESC.write(presc_index);
    if (over8) {
        usart->CR1.set(ll::USART_CR1_OVER8);
        // With 8 samples per bit the low four divisor bits are stored shifted right by one: 27
        // (0x1B) becomes 0x15. The dropped bit makes an odd divisor act as the even one below it,
        // here 26.
        usart->BRR.write((div & 0xFFF0U) | ((div & 0xFU) >> 1));
    } else {
        usart->CR1.clear(ll::USART_CR1_OVER8);
        usart->BRR.write(div);
    }
}

void serial_isr(void* context) {
    auto* serial = static_cast<TokaHalSerial*>(context);
    ll::UsartRegs* usart = serial->periph_ptr;
    const uint32_t isr = usart->ISR.read();
    uint32_t events = 0;
    if ((isr & ll::USART_ISR_RXFNE) != 0) events |= TokaHalSerialRxEventData;
    uint32_t clear = 0;
    if ((isr & ll::USART_ISR_FE) != 0) {
        events |= TokaHalSerialRxEventFrameError;
        clear |= ll::USART_ICR_FECF;
    }
    if ((isr & ll::USART_ISR_NE) != 0) {
        events |= TokaHalSerialRxEventNoiseError;
        clear |= ll::USART_ICR_NECF;
    }
    if ((isr & ll::USART_ISR_PE) != 0) {
        events |= TokaHalSerialRxEventParityError;
        clear |= ll::USART_ICR_PECF;
    }
    if ((isr & ll::USART_ISR_ORE) != 0) {
        events |= TokaHalSerialRxEventOverrunError;
        clear |= ll::USART_ICR_ORECF;
    }
    // Error flags stay set until written to ICR and could keep the interrupt raised. Data needs no
    // such write: RXFNE falls once the FIFO has been read empty.
    if (clear != 0) usart->ICR.write(clear);
    if (serial->rx_callback != nullptr) {
        // Events are combined into one call: data with an overrun arrives as 1 | 32 = 33, so the
        // callback must test bits, not compare values.
        serial->rx_callback(serial->handle, static_cast<TokaHalSerialRxEvent>(events),
                            serial->rx_callback_context);
    } else if ((events & TokaHalSerialRxEventData) != 0) {
        // Nobody takes the bytes: drop them, or the line would stay raised.
        usart->RQR.write(ll::USART_RQR_RXFRQ);
    }
}

}  // namespace

void toka_hal_serial_init(TokaHalSerialHandle* handle, uint32_t baud_rate) {
    if (handle == nullptr) {
        toka_crash("Serial: handle is NULL");
    }
    toka_check(handle->id < TokaHalSerialIdMax);
    toka_check(serials[handle->id] == nullptr);
    toka_check(toka_hal_serial_is_baud_rate_supported(handle, baud_rate));
    const TokaHalSerialResources& res = kResources[handle->id];
    auto* serial = static_cast<TokaHalSerial*>(malloc(sizeof(TokaHalSerial)));
    serial->handle = handle;
    serial->periph_ptr = LL_PERIPH(ll::UsartRegs, res.periph);
    serials[handle->id] = serial;

    select_kernel_clock(handle->id);
    toka_hal_bus_enable(res.bus);
    pin_alternate(res.tx, res.alt_fn, GpioPullNo);
    // An idle line is high; the pull-up keeps an unconnected input from looking like a start bit.
    pin_alternate(res.rx, res.alt_fn, GpioPullUp);

    ll::UsartRegs* usart = serial->periph_ptr;
    // Clears UE along with everything else, since the format and baud rate settings below are
    // accepted only while the port is off.
    usart->CR1.write(0);
    // 8 data bits, no parity, 1 stop bit, no flow control.
    usart->CR2.write(0);
    usart->CR3.write(0);
    program_baud_rate(usart, baud_rate);
    usart->CR3.clear(ll::USART_CR3_TXFTCFG_MASK | ll::USART_CR3_RXFTCFG_MASK);
    // TE and RE must be set before enable, which waits for both acknowledges and would otherwise
    // time out and crash.
    usart->CR1.set(ll::USART_CR1_FIFOEN | ll::USART_CR1_TE | ll::USART_CR1_RE);
    enable(usart);
    usart->RQR.write(ll::USART_RQR_TXFRQ | ll::USART_RQR_RXFRQ);
}

void toka_hal_serial_deinit(TokaHalSerialHandle* handle) {
    TokaHalSerial* serial = serial_of(handle);
    const TokaHalSerialResources& res = kResources[handle->id];
    // Stopping reception first detaches serial_isr, which could otherwise run with a pointer to
    // the freed record.
    if (serial->rx_callback != nullptr ||
        (serial->periph_ptr->CR1.read() & ll::USART_CR1_RXFNEIE)) {
        toka_hal_serial_async_rx_stop(handle);
    }
    // Let the bytes already handed over leave the line first.
    toka_hal_serial_wait_sent(handle, kDrainTimeoutMs);
    // The registers can be reached only while the bus clock runs, so the port is switched off
    // before toka_hal_bus_disable.
    disable(serial->periph_ptr);
    pin_analog(res.tx);
    pin_analog(res.rx);
    toka_hal_bus_disable(res.bus);
    serials[handle->id] = nullptr;
    free(serial);
}

// Drops the records without freeing them or touching the hardware, so it belongs at start-up,
// before any port is initialised.
void toka_hal_serial_forget_all(void) {
    for (auto& serial : serials) {
        serial = nullptr;
    }
}

bool toka_hal_serial_is_initialized(TokaHalSerialHandle* handle) {
    return handle != nullptr && handle->id < TokaHalSerialIdMax && serials[handle->id] != nullptr;
}

void toka_hal_serial_set_baud_rate(TokaHalSerialHandle* handle, uint32_t baud_rate) {
    TokaHalSerial* serial = serial_of(handle);
    toka_check(toka_hal_serial_is_baud_rate_supported(handle, baud_rate));
    disable(serial->periph_ptr);
    program_baud_rate(serial->periph_ptr, baud_rate);
    enable(serial->periph_ptr);
}

// Works the rate back from the registers, so the result is what the divisor really gives: a clock
// of 160000000 and a divisor of 694 return 230548 where 230400 was requested.
uint32_t toka_hal_serial_get_baud_rate(TokaHalSerialHandle* handle) {
    ll::UsartRegs* usart = serial_of(handle)->periph_ptr;
    uint32_t presc_index = usart->PRESC.read() & 0xFU;
    if (presc_index > 11) presc_index = 11;
    const uint64_t clock = kernel_clock_hz() / ll::USART_PRESCALERS[presc_index];
    const uint32_t brr = usart->BRR.read() & 0xFFFFU;
    if ((usart->CR1.read() & ll::USART_CR1_OVER8) != 0) {
        // Undoes the packing of program_baud_rate: 0x15 unpacks to 0x1A, which is 26. A zero
        // divisor returns 0.
        const uint32_t div = (brr & 0xFFF0U) | ((brr & 0x7U) << 1);
        return div == 0 ? 0 : static_cast<uint32_t>((2U * clock + div / 2U) / div);
    }
    return brr == 0 ? 0 : static_cast<uint32_t>((clock + brr / 2U) / brr);
}

// The handle is not looked at, so null is allowed; serial control relies on this when it checks a
// log rate.
bool toka_hal_serial_is_baud_rate_supported(TokaHalSerialHandle* handle, uint32_t baud_rate) {
    (void)handle;
    return baud_rate >= kMinBaud && baud_rate <= kMaxBaud;
}

bool toka_hal_serial_set_auto_baud_rate(TokaHalSerialHandle* handle,
                                        TokaHalSerialAutoBaudRateMode mode, uint32_t timeout) {
    static const uint32_t kModeBits[4] = {0x000000U, 0x200000U, 0x400000U, 0x600000U};
    toka_check(mode <= TokaHalSerialAutoBaudRateMode0x55Frame);
    ll::UsartRegs* usart = serial_of(handle)->periph_ptr;
    disable(usart);
    usart->CR2.modify(ll::USART_CR2_ABRMOD_MASK, kModeBits[mode] | ll::USART_CR2_ABREN);
    enable(usart);
    TokaHalDeadline deadline(timeout);
    // Between checks the thread gives the processor away for a tick: a plain
    // yield would leave it spinning whenever nothing else is ready.
    while ((usart->ISR.read() & ll::USART_ISR_ABRF) == 0 && !deadline.expired()) {
        toka_delay_tick(1);
    }
    return (usart->ISR.read() & ll::USART_ISR_ABRE) == 0;
}

void toka_hal_serial_set_config(TokaHalSerialHandle* handle, TokaHalSerialDataBits data_bits,
                                TokaHalSerialParity parity, TokaHalSerialStopBits stop_bits) {
    static const uint32_t kWordBits[3] = {ll::USART_CR1_M1, 0, ll::USART_CR1_M0};
    static const uint32_t kParityBits[3] = {0, ll::USART_CR1_PCE,
                                            ll::USART_CR1_PCE | ll::USART_CR1_PS};
    // Indexed by the enum but holding the hardware's codes, which follow another order:
    // TokaHalSerialStopBits2 is 3 and is written as 2.
    static const uint32_t kStopField[4] = {1, 0, 3, 2};  // 0.5, 1, 1.5, 2
    toka_check(data_bits <= TokaHalSerialDataBits9);
    toka_check(parity <= TokaHalSerialParityOdd);
    toka_check(stop_bits <= TokaHalSerialStopBits2);
    ll::UsartRegs* usart = serial_of(handle)->periph_ptr;
    disable(usart);
    usart->CR1.modify(ll::USART_CR1_M0 | ll::USART_CR1_M1 | ll::USART_CR1_PCE | ll::USART_CR1_PS,
                      kWordBits[data_bits] | kParityBits[parity]);
    usart->CR2.modify(ll::USART_CR2_STOP_MASK, kStopField[stop_bits] << ll::USART_CR2_STOP_POS);
    enable(usart);
}

void toka_hal_serial_set_hw_flow_control(TokaHalSerialHandle* handle,
                                         TokaHalSerialHwFlowControl flow_control) {
    TokaHalSerial* serial = serial_of(handle);
    toka_check(flow_control <= TokaHalSerialHwFlowControlRtsCts);
    const TokaHalSerialResources& res = kResources[handle->id];
    if (res.rts == nullptr || res.cts == nullptr) {
        return;
    }
    uint32_t bits = 0;
    // The value is a bit mask. With None, `bits` stays 0 and the modify below switches both
    // signals off.
    if (flow_control & TokaHalSerialHwFlowControlRts) {
        bits |= ll::USART_CR3_RTSE;
        pin_alternate(res.rts, res.alt_fn, GpioPullNo);
    }
    if (flow_control & TokaHalSerialHwFlowControlCts) {
        bits |= ll::USART_CR3_CTSE;
        pin_alternate(res.cts, res.alt_fn, GpioPullNo);
    }
    ll::UsartRegs* usart = serial->periph_ptr;
    disable(usart);
    usart->CR3.modify(ll::USART_CR3_RTSE | ll::USART_CR3_CTSE, bits);
    enable(usart);
}

// Returns when the last byte has entered the transmit FIFO, not when it has left the line. A
// result below `buffer_size` means the deadline passed first.
size_t toka_hal_serial_tx(TokaHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size,
                          uint32_t timeout) {
    ll::UsartRegs* usart = serial_of(handle)->periph_ptr;
    toka_check(buffer != nullptr);
    toka_check(buffer_size > 0);
    TokaHalDeadline deadline(timeout);
    // Each byte once the transmit FIFO has room, until the deadline.
    const auto room = [](uint32_t isr) { return (isr & ll::USART_ISR_TXFNF) != 0; };
    return deadline.write_block(usart->ISR, room, usart->TDR, buffer, buffer_size);
}

// TC rises only when FIFO and shift register are both empty, later than TXFNF, which tells only of
// room in the FIFO.
bool toka_hal_serial_wait_sent(TokaHalSerialHandle* handle, uint32_t timeout) {
    TokaHalDeadline deadline(timeout);
    return deadline.poll(serial_of(handle)->periph_ptr->ISR,
                         [](uint32_t isr) { return (isr & ll::USART_ISR_TC) != 0; });
}

void toka_hal_serial_set_rx_callback(TokaHalSerialHandle* handle, TokaHalSerialRxCallback callback,
                                     void* context) {
    TokaHalSerial* serial = serial_of(handle);
    // Callback and context change together, so serial_isr cannot run a new callback with the old
    // context.
    TokaCriticalSection critical;
    serial->rx_callback = callback;
    serial->rx_callback_context = context;
}

void toka_hal_serial_async_rx_start(TokaHalSerialHandle* handle, bool report_errors) {
    TokaHalSerial* serial = serial_of(handle);
    ll::UsartRegs* usart = serial->periph_ptr;
    TokaCriticalSection critical;
    // The handler is in place before the receive interrupt is enabled, so the first byte already
    // reaches serial_isr.
    toka_hal_interrupt_set_isr(kResources[handle->id].interrupt, serial_isr, serial);
    usart->CR1.set(ll::USART_CR1_RXFNEIE);
    if (report_errors) {
        // Lets errors raise the interrupt by themselves. Without it serial_isr still reports the
        // error flags it finds when data arrives.
        usart->CR3.set(ll::USART_CR3_EIE);
    }
}

void toka_hal_serial_async_rx_stop(TokaHalSerialHandle* handle) {
    TokaHalSerial* serial = serial_of(handle);
    ll::UsartRegs* usart = serial->periph_ptr;
    TokaCriticalSection critical;
    // Sources are switched off before the handler is removed. The callback stays registered, so a
    // later start uses it again.
    usart->CR1.clear(ll::USART_CR1_RXFNEIE);
    usart->CR3.clear(ll::USART_CR3_EIE);
    toka_hal_interrupt_set_isr(kResources[handle->id].interrupt, nullptr, nullptr);
}

bool toka_hal_serial_rx_available(TokaHalSerialHandle* handle) {
    return (serial_of(handle)->periph_ptr->ISR.read() & ll::USART_ISR_RXFNE) != 0;
}

// Reading RDR takes the byte out of the FIFO. It does not wait, so call it after
// toka_hal_serial_rx_available has answered true.
uint8_t toka_hal_serial_rx(TokaHalSerialHandle* handle) {
    return static_cast<uint8_t>(serial_of(handle)->periph_ptr->RDR.read());
}

void toka_hal_serial_clear(TokaHalSerialHandle* handle, TokaHalSerialDirection direction) {
    ll::UsartRegs* usart = serial_of(handle)->periph_ptr;
    uint32_t request = 0;
    if (direction & TokaHalSerialDirectionTx) request |= ll::USART_RQR_TXFRQ;
    if (direction & TokaHalSerialDirectionRx) request |= ll::USART_RQR_RXFRQ;
    if (request != 0) usart->RQR.write(request);
}

// Registers keep their settings while UE is clear, so toka_hal_serial_resume has only to set it
// again.
void toka_hal_serial_suspend(TokaHalSerialHandle* handle) {
    disable(serial_of(handle)->periph_ptr);
}

void toka_hal_serial_resume(TokaHalSerialHandle* handle) { enable(serial_of(handle)->periph_ptr); }
