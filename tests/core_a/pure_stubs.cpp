// Stand-ins for the kernel and the crash routine, so the formatter, the
// string and the heap can be driven as plain functions. A crash throws the
// message text, which the tests catch.
#include "pure_stubs.h"

#include <kernel/kernel.h>
#include <sim/cpu.h>
#include <sys/mman.h>
#include <toka/core/check.h>

#include <cstdlib>

bool pure_stub_in_isr = false;

KSchedulerState k_scheduler_state() { return KSchedulerState::NotStarted; }
void k_scheduler_suspend() {}
void k_scheduler_resume() {}
KTask* k_task_current() { return nullptr; }
bool k_in_isr() { return pure_stub_in_isr; }

// The register window: reserved, never touched.
uintptr_t sim_mmio_window() {
    static const uintptr_t base = [] {
        void* p = mmap(nullptr, 0x100000000ULL, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) abort();
        return reinterpret_cast<uintptr_t>(p);
    }();
    return base;
}

const char* volatile __toka_check_message;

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

void __toka_crash_implementation(const char* message) {
    throw PureCrash{toka_crash_message_text(message)};
}

extern "C" void fw_abort(void) { toka_crash("AbortHandler"); }
