// The test runner: a task that runs every registered test in order.
#include <kernel/kernel.h>
#include <m33/board.h>
#include <m33/test.h>

namespace m33 {
namespace {

// Tests are linked in the order their registrars run. These globals are zero-initialised before
// any static constructor, so registrars in other source files can append without an explicit
// set-up step.
TestCase* first;
TestCase* last;
TestCase* current;
uint32_t passed;
uint32_t failed;
bool current_failed;

KStaticTask runner_block;
uint32_t runner_stack[1024];

// Marks the test as failed and prints an unfinished line, which each caller completes with its own
// ending. It returns to the test, so three failed expectations in one test still count as one
// failure.
void report(const char* file, int line, const char* what) {
    current_failed = true;
    put("  ");
    put(file);
    put(":");
    put_u32(static_cast<uint32_t>(line));
    put(": ");
    put(what);
}

[[noreturn]] void finish() {
    put_u32(passed);
    put(" passed, ");
    put_u32(failed);
    put(" failed\r\n");
    // A run in which no test passed exits with 1 even if nothing failed, so an empty test list is
    // not a success.
    exit(failed == 0 && passed > 0 ? 0 : 1);
}

void runner(void*) {
    for (current = first; current != nullptr; current = current->next) {
        current_failed = false;
        put("[ RUN  ] ");
        put(current->name);
        put("\r\n");
        current->fn();
        put(current_failed ? "[ FAIL ] " : "[   OK ] ");
        put(current->name);
        put("\r\n");
        ++(current_failed ? failed : passed);
    }
    finish();
}

}  // namespace

TestRegistrar::TestRegistrar(TestCase* test) {
    test->next = nullptr;
    if (last != nullptr) {
        last->next = test;
    } else {
        first = test;
    }
    last = test;
}

void expect_failed(const char* file, int line, const char* what) {
    report(file, line, what);
    put(" is false\r\n");
}

void expect_eq_failed(const char* file, int line, const char* what, uint32_t got, uint32_t want) {
    report(file, line, what);
    put(" is ");
    put_u32(got);
    put(", expected ");
    put_u32(want);
    put("\r\n");
}

// Control never gets back to the loop in runner(), so the result line and the count are produced
// here. An expectation that failed earlier still makes the test a failure, and tests later in the
// list do not run.
void finish_current_passed() {
    put(current_failed ? "[ FAIL ] " : "[   OK ] ");
    put(current != nullptr ? current->name : "?");
    put("\r\n");
    ++(current_failed ? failed : passed);
    finish();
}

}  // namespace m33

void k_app_assert_failed(const char* file, int line) {
    m33::put("kernel assertion failed at ");
    m33::put(file);
    m33::put(":");
    m33::put_u32(static_cast<uint32_t>(line));
    m33::put("\r\n");
    m33::exit(1);
}

int main() {
    m33::counter_start();
    k_set_core_clock(m33::kCoreClockHz);
    // The stack size is given in words: 4096 bytes / 4 = 1024.
    k_task_create_static(m33::runner, "runner", sizeof m33::runner_stack / 4, nullptr,
                         m33::kRunnerPriority, m33::runner_stack, &m33::runner_block);
    k_scheduler_start();
    m33::put("scheduler returned\r\n");
    m33::exit(1);
}
