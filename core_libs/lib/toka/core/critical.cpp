/*
 * Masks in one of three ways, chosen by calling context, and records the choice, so that exit
 * undoes exactly what enter did even if the kernel has started running in between.
 */
#include <kernel/kernel.h>
#include <toka/core/critical.h>
#include <toka/core/kernel.h>

__TokaCriticalInfo __toka_critical_enter(void) {
    __TokaCriticalInfo info = {};
    info.isrm = 0;
    info.from_isr = toka_kernel_is_irq_or_masked();
    info.kernel_running = toka_kernel_is_running();
    if (info.from_isr) {
        info.isrm = k_isr_mask_raise();
    } else if (info.kernel_running) {
        k_critical_enter();
    } else {
        k_irq_disable_all();
    }
    return info;
}

void __toka_critical_exit(__TokaCriticalInfo info) {
    if (info.from_isr) {
        k_isr_mask_restore(info.isrm);
    } else if (info.kernel_running) {
        k_critical_exit();
    } else {
        k_irq_enable_all();
    }
}
