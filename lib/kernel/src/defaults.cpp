// Default application hooks, for programs that do not link the runtime core
// (which defines its own). They are weak, and alone in this file so that a
// program's own definitions always win.
#include "kernel_i.h"

namespace {
KStaticTask idle_block;
uint32_t idle_stack[128];
KStaticTask timer_block;
uint32_t timer_stack[256];
}  // namespace

__attribute__((weak)) void k_app_idle_task_memory(KStaticTask** block, uint32_t** stack,
                                                  uint32_t* stack_words) {
    *block = &idle_block;
    *stack = idle_stack;
    *stack_words = sizeof idle_stack / sizeof idle_stack[0];
}

__attribute__((weak)) void k_app_timer_task_memory(KStaticTask** block, uint32_t** stack,
                                                   uint32_t* stack_words) {
    *block = &timer_block;
    *stack = timer_stack;
    *stack_words = sizeof timer_stack / sizeof timer_stack[0];
}

__attribute__((weak)) void k_app_assert_failed(const char* file, int line) {
    port_assert_default(file, line);
}

__attribute__((weak)) void k_app_idle_hook() { port_wait_for_interrupt(); }

__attribute__((weak)) void k_app_task_switched_in(KTask*) {}
