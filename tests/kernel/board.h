// Helpers for tests that run on the virtual board.
#pragma once

#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <sim/cpu.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kt {

// A task running a closure; it deletes itself when the closure returns.
struct Spawned {
    KStaticTask block;
    uint32_t stack[64];
    std::function<void()> fn;
};

inline std::vector<std::unique_ptr<Spawned>>& spawned() {
    static std::vector<std::unique_ptr<Spawned>> pool;
    return pool;
}

inline KTask* spawn(const char* name, uint32_t priority, std::function<void()> fn) {
    auto s = std::make_unique<Spawned>();
    s->fn = std::move(fn);
    Spawned* raw = s.get();
    spawned().push_back(std::move(s));
    return k_task_create_static(
        [](void* p) {
            static_cast<Spawned*>(p)->fn();
            k_task_delete(nullptr);
        },
        name, 1024, raw, priority, raw->stack, &raw->block);
}

// Event log of a run: "tick:what" entries separated by spaces.
inline std::string& trace() {
    static std::string t;
    return t;
}
inline void mark(const std::string& what) {
    trace() += std::to_string(k_tick_get()) + ":" + what + " ";
}

// Fires fn at virtual cycle `at` in device context.
inline void at_cycle(uint64_t at, std::function<void()> fn) {
    auto* f = new std::function<void()>(std::move(fn));
    sim_event_schedule(
        at,
        [](void* p) {
            auto* g = static_cast<std::function<void()>*>(p);
            (*g)();
            delete g;
        },
        f);
}

// Installs fn as the handler of interrupt line `line` at `priority`, enabled.
inline std::function<void()>& line_handler(uint32_t line) {
    static std::function<void()> handlers[SIM_IRQ_LINES];
    return handlers[line];
}
template <uint32_t Line>
void dispatch() {
    line_handler(Line)();
}
template <uint32_t Line>
void install_irq(uint32_t priority, std::function<void()> fn) {
    line_handler(Line) = std::move(fn);
    sim_set_vector(SIM_EXC_IRQ0 + Line, dispatch<Line>);
    sim_irq_set_priority(Line, priority);
    sim_irq_enable(Line, true);
}

class Board : public ::testing::Test {
  protected:
    void SetUp() override {
        trace().clear();
        spawned().clear();
        sim_board_config(SimBoardConfig{});
    }
    void TearDown() override { spawned().clear(); }
};

inline bool asserted(SimOutcome outcome) {
    return outcome == SimOutcome::Halt && std::string(sim_board_end_reason()) == "FreeRTOS Assert";
}

}  // namespace kt
