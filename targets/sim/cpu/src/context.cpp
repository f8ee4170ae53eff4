// Contexts: coroutines on host stacks with a guard region below each stack.
// Touching a guard raises SIGSEGV, which is caught on an alternate signal
// stack and turned into the board's stack-overflow path.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "mpu.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif

#if defined(SIM_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// On x86-64 a switch saves the callee-saved registers and the floating-point
// control words on the stack it leaves and loads them from the one it enters:
// no system call, where swapcontext also saves and restores the signal mask
// (the board never changes the mask between contexts). Elsewhere ucontext.
#if defined(__x86_64__)
#define SIM_STACK_SWITCH 1
extern "C" void sim_stack_switch(void** save_sp, void* load_sp);
asm(R"(
    .text
    .p2align 4
    .globl sim_stack_switch
    .hidden sim_stack_switch
    .type sim_stack_switch, @function
sim_stack_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size sim_stack_switch, .-sim_stack_switch
)");
#endif

struct SimContext {
#if defined(SIM_STACK_SWITCH)
    void* sp = nullptr;  // saved stack pointer while switched out
#else
    ucontext_t uc;
#endif
    char* map = nullptr;  // guard + stack
    size_t map_size = 0;
    char* stack = nullptr;  // usable stack, lowest address
    size_t stack_size = 0;
    void (*entry)(void*) = nullptr;
    void* arg = nullptr;
    KTask* owner = nullptr;
    char name[32] = {};
    bool destroy_pending = false;
    void* asan_fake = nullptr;
    uint32_t busy_line = 0;  // its line of busy time
};

namespace sim {

uint64_t stat_switches = 0;

namespace {

#if defined(SIM_ASAN)
constexpr size_t kStackSize = 2u << 20;
constexpr size_t kAltStackSize = 2u << 20;
#else
constexpr size_t kStackSize = 256u << 10;
constexpr size_t kAltStackSize = 512u << 10;
#endif
constexpr size_t kGuardSize = 64u << 10;
constexpr uint8_t kFill = 0xA5;

SimContext host;
SimContext* current = &host;
SimContext* zombie = nullptr;  // freed by the next context to run
std::vector<SimContext*> live;

char* alt_stack = nullptr;
stack_t old_alt_stack;
struct sigaction old_segv;
struct sigaction old_bus;
struct sigaction old_fpe;
struct sigaction old_trap;
bool signals_installed = false;

void free_context(SimContext* c) {
    for (size_t i = 0; i < live.size(); ++i) {
        if (live[i] == c) {
            live.erase(live.begin() + static_cast<long>(i));
            break;
        }
    }
#if defined(SIM_ASAN)
    __asan_unpoison_memory_region(c->stack, c->stack_size);
#endif
    munmap(c->map, c->map_size);
    delete c;
}

void reap_zombie() {
    if (zombie != nullptr) {
        SimContext* z = zombie;
        zombie = nullptr;
        free_context(z);
    }
}

void switch_to(SimContext* to) {
    stat_switches++;
    SimContext* from = current;
    current = to;
    firmware_context_running = to != &host;
    if (from->destroy_pending) zombie = from;
#if defined(SIM_ASAN)
    __sanitizer_start_switch_fiber(from->destroy_pending ? nullptr : &from->asan_fake, to->stack,
                                   to->stack_size);
#endif
#if defined(SIM_STACK_SWITCH)
    sim_stack_switch(&from->sp, to->sp);
#else
    swapcontext(&from->uc, &to->uc);
#endif
#if defined(SIM_ASAN)
    __sanitizer_finish_switch_fiber(from->asan_fake, nullptr, nullptr);
#endif
    reap_zombie();
}

void trampoline() {
#if defined(SIM_ASAN)
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(nullptr, &bottom, &size);
    if (host.stack == nullptr) {
        host.stack = static_cast<char*>(const_cast<void*>(bottom));
        host.stack_size = size;
    }
#endif
    reap_zombie();
    SimContext* self = current;
    self->entry(self->arg);
    std::fprintf(stderr, "sim: context \"%s\" returned\n", self->name);
    std::abort();
}

SimContext* guard_owner(const void* address) {
    const char* a = static_cast<const char*>(address);
    for (SimContext* c : live) {
        if (a >= c->map && a < c->map + kGuardSize) return c;
    }
    return nullptr;
}

// Whether the faulting access was a write (the page-fault error code on
// x86-64; elsewhere every fault counts as one).
bool fault_is_write(void* uc) {
#if defined(__x86_64__)
    return (static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
    (void)uc;
    return true;
#endif
}
#if defined(__x86_64__)
constexpr bool kWriteKnown = true;
#else
constexpr bool kWriteKnown = false;
#endif

constexpr uint32_t kCfsrDaccViol = 1u << 1;
constexpr uint32_t kCfsrMmarValid = 1u << 7;

constexpr uint32_t kCcrDiv0Trap = 1u << 4;
constexpr uint32_t kCfsrDivByZero = 1u << 25;
constexpr uint32_t kUsageFault = 6;

void on_fault(int sig, siginfo_t* info, void* uc) {
    // A read of a guarded page of a model's memory, and the single step
    // after it (read_trap.cpp).
    if (sig == SIGSEGV && (!fault_is_write(uc) || !kWriteKnown) &&
        read_trap_fault(info->si_addr, uc)) {
        return;
    }
    if (sig == SIGTRAP && read_trap_step(uc)) return;
    // An integer division by zero: a usage fault when the firmware set the
    // trap (without it the device returns 0, which the host cannot).
    if (sig == SIGFPE && info->si_code == FPE_INTDIV && cpu.running && in_firmware_context() &&
        (cpu.ccr & kCcrDiv0Trap) != 0 && vector_of(kUsageFault) != nullptr) {
        cpu.in_device_context = false;
        set_pending(kUsageFault, false);
        busy_account();
        cpu.exc[kUsageFault].active = true;
        cpu.active.push_back(kUsageFault);
        cpu.cfsr |= kCfsrDivByZero;
        vector_of(kUsageFault)();
        end_run(SimOutcome::Halt, "usage fault: division by zero");
        std::abort();
    }
    SimContext* c =
        cpu.running && sig != SIGFPE && sig != SIGTRAP ? guard_owner(info->si_addr) : nullptr;
    // A write through a null or small pointer: the host's unmapped low pages
    // trap it, and the MPU model says whether the board's MPU refuses it.
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    const bool mpu_write = c == nullptr && cpu.running && in_firmware_context() && sig == SIGSEGV &&
                           address < 0x100000 && fault_is_write(uc) &&
                           mpu_denies_write(static_cast<uint32_t>(address));
    if (c == nullptr && !mpu_write) {
        // Not ours: let the previous handler (or the default action) have it.
        struct sigaction* old = sig == SIGSEGV  ? &old_segv
                                : sig == SIGBUS ? &old_bus
                                : sig == SIGFPE ? &old_fpe
                                                : &old_trap;
        if ((old->sa_flags & SA_SIGINFO) != 0 && old->sa_sigaction != nullptr) {
            old->sa_sigaction(sig, info, uc);
            return;
        }
        if (old->sa_handler != SIG_DFL && old->sa_handler != SIG_IGN &&
            old->sa_handler != nullptr) {
            old->sa_handler(sig);
            return;
        }
        signal(sig, SIG_DFL);
        return;  // the access faults again and ends the process
    }
    // A memory-management fault: it runs above every configurable priority,
    // with the data access violation and its address in CFSR and MMFAR.
    cpu.in_device_context = false;
    set_pending(4, false);
    busy_account();
    cpu.exc[4].active = true;
    cpu.active.push_back(4);
    cpu.cfsr |= kCfsrDaccViol;
    uint32_t guard = 0;
    if (mpu_write) {
        cpu.cfsr |= kCfsrMmarValid;
        cpu.mmfar = static_cast<uint32_t>(address);
    } else if (mpu_stack_guard(&guard)) {
        cpu.cfsr |= kCfsrMmarValid;
        cpu.mmfar = guard;
    }
    char reason[80];
    if (c != nullptr) {
        sim_on_stack_overflow(c->owner);
        std::snprintf(reason, sizeof reason, "stack overflow in \"%s\"", c->name);
    } else {
        SimVector handler = vector_of(4);
        if (handler != nullptr) handler();
        std::snprintf(reason, sizeof reason, "memory-management fault at 0x%08x",
                      static_cast<unsigned>(address));
    }
    end_run(SimOutcome::Halt, reason);
    std::abort();
}

void install_signals() {
    if (alt_stack == nullptr) {
        alt_stack = static_cast<char*>(mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (alt_stack == MAP_FAILED) {
            std::perror("sim: alternate signal stack");
            std::abort();
        }
    }
    stack_t ss = {};
    ss.ss_sp = alt_stack;
    ss.ss_size = kAltStackSize;
    sigaltstack(&ss, &old_alt_stack);
    struct sigaction sa = {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old_segv);
    sigaction(SIGBUS, &sa, &old_bus);
    sigaction(SIGFPE, &sa, &old_fpe);
    sigaction(SIGTRAP, &sa, &old_trap);
    signals_installed = true;
}

void restore_signals() {
    if (!signals_installed) return;
    sigaction(SIGSEGV, &old_segv, nullptr);
    sigaction(SIGBUS, &old_bus, nullptr);
    sigaction(SIGFPE, &old_fpe, nullptr);
    sigaction(SIGTRAP, &old_trap, nullptr);
    sigaltstack(&old_alt_stack, nullptr);
    signals_installed = false;
}

void main_entry(void* arg) {
    auto entry = reinterpret_cast<void (*)()>(arg);
    entry();
    end_run(SimOutcome::Halt, "the reset handler returned");
}

}  // namespace

bool firmware_context_running = false;

uint32_t context_busy_line(const SimContext* context) { return context->busy_line; }

void contexts_run_start() { install_signals(); }

void contexts_enter_main(void (*entry)()) {
    SimContext* m =
        sim_context_create(main_entry, reinterpret_cast<void*>(entry), nullptr, "reset handler");
    switch_to(m);
}

void contexts_switch_to_host() {
    SimContext* from = current;
    current = &host;
    firmware_context_running = false;
#if defined(SIM_ASAN)
    __sanitizer_start_switch_fiber(nullptr, host.stack, host.stack_size);
#endif
#if defined(SIM_STACK_SWITCH)
    sim_stack_switch(&from->sp, host.sp);
#else
    swapcontext(&from->uc, &host.uc);
#endif
    std::abort();  // an ended run is never resumed
}

void contexts_run_end() {
    reap_zombie();
    while (!live.empty()) free_context(live.back());
    restore_signals();
}

}  // namespace sim

using sim::cpu;

SimContext* sim_context_create(void (*entry)(void*), void* arg, KTask* owner, const char* name) {
    auto* c = new SimContext();
    c->map_size = sim::kGuardSize + sim::kStackSize;
    void* map = mmap(nullptr, c->map_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) {
        std::perror("sim: context stack");
        std::abort();
    }
    c->map = static_cast<char*>(map);
    mprotect(c->map, sim::kGuardSize, PROT_NONE);
    c->stack = c->map + sim::kGuardSize;
    c->stack_size = sim::kStackSize;
    std::memset(c->stack, sim::kFill, c->stack_size);
    c->entry = entry;
    c->arg = arg;
    c->owner = owner;
    std::snprintf(c->name, sizeof c->name, "%s", name != nullptr ? name : "");
    c->busy_line = sim::busy_context_line(c->name);
#if defined(SIM_STACK_SWITCH)
    // The first switch to it "returns" into the trampoline with the stack
    // aligned as after a call; a null return address above ends backtraces.
    // Below the trampoline's address: six zero registers and the current
    // MXCSR and x87 control word.
    auto* top = reinterpret_cast<uint64_t*>(c->stack + c->stack_size);
    top[-1] = 0;
    top[-2] = reinterpret_cast<uint64_t>(&sim::trampoline);
    for (int i = 3; i <= 8; ++i) top[-i] = 0;
    uint32_t mxcsr = 0;
    uint16_t fpucw = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    top[-9] = mxcsr | (uint64_t{fpucw} << 32);
    c->sp = &top[-9];
#else
    getcontext(&c->uc);
    c->uc.uc_stack.ss_sp = c->stack;
    c->uc.uc_stack.ss_size = c->stack_size;
    c->uc.uc_link = nullptr;
    makecontext(&c->uc, sim::trampoline, 0);
#endif
    sim::live.push_back(c);
    return c;
}

void sim_context_destroy(SimContext* context) {
    if (context == nullptr) return;
    if (context == sim::current) {
        context->destroy_pending = true;
        return;
    }
    sim::free_context(context);
}

void sim_context_switch(SimContext* to) {
    if (to == sim::current) return;
    // Switches happen from thread mode (the first task) or from PendSV taken
    // in thread mode; anything else would lose the interrupted handlers.
    if (!(cpu.active.empty() || (cpu.active.size() == 1 && cpu.active[0] == SIM_EXC_PENDSV))) {
        std::fprintf(stderr, "sim: context switch inside a nested exception\n");
        std::abort();
    }
    sim::busy_account();
    sim::switch_to(to);
}

SimContext* sim_context_current() { return sim::current == &sim::host ? nullptr : sim::current; }

KTask* sim_context_owner(SimContext* context) {
    return context != nullptr ? context->owner : nullptr;
}

size_t sim_context_stack_used_bytes(const SimContext* context) {
    if (context == nullptr) return 0;
    size_t untouched = 0;
    while (untouched < context->stack_size &&
           static_cast<uint8_t>(context->stack[untouched]) == sim::kFill) {
        ++untouched;
    }
    return context->stack_size - untouched;
}

void sim_context_enter_thread_mode() {
    if (cpu.active.size() == 1 && cpu.active[0] == SIM_EXC_PENDSV) {
        sim::busy_account();
        cpu.active.pop_back();
        cpu.exc[SIM_EXC_PENDSV].active = false;
    }
}

// Weak default: the runtime core replaces it with its crash path.
__attribute__((weak)) void sim_on_stack_overflow(KTask* task) {
    SimContext* c = sim::current;
    std::fprintf(stderr, "sim: stack overflow in task %p (\"%s\")\n", static_cast<void*>(task),
                 c != nullptr ? c->name : "?");
    std::abort();
}
