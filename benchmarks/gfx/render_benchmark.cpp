// Render time of whole frames with the install screen on both displays, and
// how many pixels each step of the progress bar redraws.
#include <benchmark/benchmark.h>
#include <update_executor/scenes/update_executor_scene.h>
#include <update_executor/update_executor_i.h>

#include "gui_harness.h"

namespace {

// The update executor's install scene, driven as its progress callback
// drives it (its handlers take the library's lock themselves).
struct Install {
    UpdateExecutor executor{};
    Install() {
        GuiHarness& h = GuiHarness::get();
        lv_lock();
        executor.front_container = widget_alloc(h.root(LayerMain, GuiDisplayIdFront));
        executor.back_container = widget_alloc(h.root(LayerMain, GuiDisplayIdBack));
        lv_unlock();
        executor.scene_manager = scene_manager_alloc(update_executor_internal_scenes,
                                                     UpdateExecutorSceneIdxsCount, &executor);
        scene_manager_next_scene(executor.scene_manager, UpdateExecutorSceneIdxInstall);
        update(37);
        h.render();
    }
    ~Install() {
        scene_manager_free(executor.scene_manager);
        lv_lock();
        widget_free(executor.front_container);
        widget_free(executor.back_container);
        lv_unlock();
    }
    void update(uint8_t percent) {
        executor.update_status = "Writing flash";
        executor.update_percent = percent;
        scene_manager_handle_custom_event(executor.scene_manager, 0);
    }
};

void BM_FullFrame(benchmark::State& state) {
    GuiDisplayId id = (GuiDisplayId)state.range(0);
    Install install;
    GuiHarness& h = GuiHarness::get();
    lv_display_t* disp = h.display(id);
    for (auto _ : state) {
        lv_lock();
        lv_display_invalidate_area(disp, nullptr);
        lv_refr_now(disp);
        lv_unlock();
    }
    state.SetLabel(id == GuiDisplayIdFront ? "front 72x16 RGB888" : "back 160x80 L8");
    state.counters["pixels/frame"] = id == GuiDisplayIdFront ? 72 * 16 : 160 * 80;
}
BENCHMARK(BM_FullFrame)->Arg(GuiDisplayIdFront)->Arg(GuiDisplayIdBack);

// One percentage step: labels, bars and detail text change; only their
// areas are redrawn.
void BM_PercentStep(benchmark::State& state) {
    Install install;
    GuiHarness& h = GuiHarness::get();
    uint32_t percent = 0;
    uint64_t steps = 0;
    h.reset_flush_stats();
    for (auto _ : state) {
        percent = (percent + 1) % 101;
        install.update(static_cast<uint8_t>(percent));
        lv_lock();
        lv_refr_now(h.display(GuiDisplayIdFront));
        lv_refr_now(h.display(GuiDisplayIdBack));
        lv_unlock();
        steps++;
    }
    state.counters["front px/step"] = (double)h.flushed_pixels(GuiDisplayIdFront) / steps;
    state.counters["back px/step"] = (double)h.flushed_pixels(GuiDisplayIdBack) / steps;
    state.counters["front frame px"] = 72 * 16;
    state.counters["back frame px"] = 160 * 80;
}
BENCHMARK(BM_PercentStep);

}  // namespace

BENCHMARK_MAIN();
