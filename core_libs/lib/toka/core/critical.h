// Nestable critical sections that work from threads, interrupts and before
// the scheduler runs. Always use enter/exit as a matched pair in one function.
#pragma once

#include <toka/core/base.h>

typedef struct {
    uint32_t isrm;  // interrupt mask saved on entry from interrupt context
    bool from_isr;
    bool kernel_running;
} __TokaCriticalInfo;

__TokaCriticalInfo __toka_critical_enter(void);
void __toka_critical_exit(__TokaCriticalInfo info);

// Scoped form for C++ code inside the core.
class TokaCriticalSection {
  public:
    TokaCriticalSection() : info_(__toka_critical_enter()) {}
    ~TokaCriticalSection() { __toka_critical_exit(info_); }
    TokaCriticalSection(const TokaCriticalSection&) = delete;
    TokaCriticalSection& operator=(const TokaCriticalSection&) = delete;

  private:
    __TokaCriticalInfo info_;
};
