#include <kernel/kernel.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_power.h>
#include <toka_hal/toka_hal_rtc.h>

const char* volatile __toka_check_message;
volatile uint32_t __toka_check_registers[13];

// Fault data for messages that do not live in flash: the report on the
// console is the only place to look.
extern const char toka_crash_check_serial_logs[] = "Check serial logs";

namespace {

// Range of the internal flash image that may hold message texts.
constexpr uint32_t kFlashBase = 0x08000000U;
constexpr uint32_t kFlashEnd = 0x08000000U + 4U * 1024U * 1024U;

// Set once a crash is in progress: a crash inside the report (a sink that
// fails, say) must not start a second report.
volatile bool crash_in_progress;

void put(const char* text) { toka_log_puts(text); }

}  // namespace

void __toka_crash_reset(void) {
    crash_in_progress = false;
    __toka_check_message = nullptr;
    for (auto& value : __toka_check_registers) {
        value = 0;
    }
}

const char* toka_crash_message_text(const char* message) {
    switch (reinterpret_cast<uintptr_t>(message)) {
        case TOKA_CRASH_CODE_FATAL:
            return "Fatal Error";
        case TOKA_CRASH_CODE_ASSERT:
            return "toka_assert failed";
        case TOKA_CRASH_CODE_CHECK:
            return "toka_check failed";
        default:
            return message;
    }
}

[[noreturn]] void __toka_crash_implementation(const char* message) {
    k_irq_disable_all();
    toka_log_begin_crash_output();
    const bool nested = crash_in_progress;
    crash_in_progress = true;
    if (!nested) {
        __toka_check_message = message;
        // The host keeps no general registers of the crashing code: zeros.
        for (auto& value : __toka_check_registers) {
            value = 0;
        }
    }
    const char* text = toka_crash_message_text(__toka_check_message);
    const uint32_t exception = toka_hal_cortex_get_exception_number();
    const bool in_isr = exception != 0;

    if (!nested) {
        put("\r\n\033[0;31m[CRASH]");
        if (in_isr) {
            const char* name = toka_hal_interrupt_get_name(static_cast<uint8_t>(exception));
            put("[ISR ");
            if (name != nullptr) {
                put(name);
            } else {
                toka_log_putu32(exception);
            }
            put("] ");
        } else {
            KTask* task = k_task_current();
            if (task == nullptr) {
                put("[main] ");
            } else {
                put("[");
                put(k_task_name(task));
                put("] ");
            }
        }
        put(text);
        for (uint32_t n = 0; n < 12; n++) {
            put("\r\n\tr");
            toka_log_putu32(n);
            put(" : ");
            toka_log_puthex32(__toka_check_registers[n]);
        }
        put("\r\n\tlr : ");
        toka_log_puthex32(__toka_check_registers[12]);
        if (!in_isr) {
            KTask* task = k_task_current();
            put("\r\n\tstack watermark: ");
            toka_log_putu32(task == nullptr ? 0 : k_task_stack_high_water_words(task) * 4);
        }
        put("\r\n\t     heap total: ");
        toka_log_putu32(static_cast<uint32_t>(xPortGetTotalHeapSize()));
        put("\r\n\t      heap free: ");
        toka_log_putu32(static_cast<uint32_t>(xPortGetFreeHeapSize()));
        put("\r\n\t heap watermark: ");
        toka_log_putu32(static_cast<uint32_t>(xPortGetMinimumEverFreeHeapSize()));
        put("\r\n\n");
    }

    const bool debugger = toka_hal_cortex_is_debugger_attached();
    if (toka_crash_handler(debugger)) {
        const uint32_t reference = memmgr_device_address(__toka_check_message);
        toka_hal_nvm_set_fault_data(reference >= kFlashBase && reference < kFlashEnd
                                        ? reference
                                        : memmgr_device_address(toka_crash_check_serial_logs));
        // A crash inside the output of the first one (a sink that fails)
        // writes nothing more: a sink that fails on every call would
        // otherwise crash again for ever.
        if (!nested) {
            put("\r\nRebooting system.\r\n");
            put("\033[0m\r\n");
        }
        toka_hal_power_reset();
    }
    if (!nested) {
        put("\r\nSystem halted. Connect debugger for more info\r\n");
        put("\033[0m\r\n");
    }
    toka_hal_debug_enable();
    toka_hal_cortex_halt(debugger);
}

extern "C" [[noreturn]] void fw_abort(void) { toka_crash("AbortHandler"); }

// newlib's form of the same hook, on the device.
extern "C" [[noreturn]] void fw_assert_func(const char* file, int line, const char* function,
                                            const char* assertion) {
    (void)file;
    (void)line;
    (void)function;
    toka_crash(assertion);
}

extern "C" [[noreturn]] void fw_assert_fail(const char* assertion, const char* file,
                                            unsigned int line, const char* function) {
    (void)file;
    (void)line;
    (void)function;
    toka_crash(assertion);
}
