// Render time of whole frames with the install screen on both displays, and
// how many pixels each step of the progress bar redraws.
#include <benchmark/benchmark.h>

#include "gui_harness.h"
#include "update_scenes.h"

namespace {

struct Install {
    InstallScene scene;
    Widget* front;
    Widget* back;
    Install() {
        GuiHarness& h = GuiHarness::get();
        lv_lock();
        front = widget_alloc(h.root(LayerMain, GuiDisplayIdFront));
        back = widget_alloc(h.root(LayerMain, GuiDisplayIdBack));
        install_scene_enter(&scene, front, back);
        install_scene_update(&scene, 37, "Writing firmware");
        lv_unlock();
        h.render();
    }
    ~Install() {
        lv_lock();
        install_scene_exit(&scene);
        widget_free(front);
        widget_free(back);
        lv_unlock();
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
        lv_lock();
        install_scene_update(&install.scene, (uint8_t)percent, "Writing firmware");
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
