// The software renderer's executors: each draw task is charged for its rows,
// spans, corner samples, glyph and image pixels and blends, counted from the
// task and its target before the call (draw_units.h).
#include "charge.h"
#include "draw_units.h"

using sim::costs::Scope;

namespace {

template <typename Units, typename Exec>
void run(SimRoutine routine, Units units_of, Exec exec, const lv_draw_sw_target_t& t,
         const lv_draw_task_t* task) {
    SimCostUnits units;
    {
        // The counting and the drawing use the library's helpers (and the
        // copies they make); those are part of this cost, not charged again.
        Scope scope;
        units = units_of(t, task);
        exec(t, task);
    }
    sim::costs::charge(routine, units);
}

}  // namespace

extern "C" void t36_cost_lv_draw_sw_exec_rect(const lv_draw_sw_target_t& t,
                                              const lv_draw_task_t* task) {
    run(SimRoutine::DrawRect, sim_draw_rect_units, lv_draw_sw_exec_rect, t, task);
}

extern "C" void t36_cost_lv_draw_sw_exec_label(const lv_draw_sw_target_t& t,
                                               const lv_draw_task_t* task) {
    run(SimRoutine::DrawLabel, sim_draw_label_units, lv_draw_sw_exec_label, t, task);
}

extern "C" void t36_cost_lv_draw_sw_exec_image(const lv_draw_sw_target_t& t,
                                               const lv_draw_task_t* task) {
    run(SimRoutine::DrawImage, sim_draw_image_units, lv_draw_sw_exec_image, t, task);
}
