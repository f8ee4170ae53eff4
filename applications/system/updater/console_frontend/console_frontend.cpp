// Stand-in for the update executor service until the GUI and the executor
// with its scenes exist: it starts the update task and prints every report
// on the console instead of showing it on the displays. It takes the
// executor's place in the service table ("UpdateExecutorSvc").
#include <storage/storage.h>
#include <toka/core/event_loop.h>
#include <toka/core/log.h>
#include <toka/core/record.h>
#include <update_executor/worker/update_executor_task.h>

#define TAG "UpdExecutor"

namespace {

// What was printed last: a report is printed when its stage differs or its
// overall percentage reaches another tenth. The stages report far more often
// than that, and every line costs the worker its time on the 230400-baud
// console.
struct ConsoleFrontend {
    bool printed;
    UpdateExecutorTaskStage stage;
    uint8_t percent;
};

ConsoleFrontend frontend;

void console_frontend_on_progress(const char* status, UpdateExecutorTaskStage stage,
                                  uint8_t percent, void* context) {
    auto* self = static_cast<ConsoleFrontend*>(context);
    if (self->printed && self->stage == stage && self->percent / 10 == percent / 10) return;
    self->printed = true;
    self->stage = stage;
    self->percent = percent;
    TOKA_LOG_I(TAG, "[%u%%] stage %u: %s", static_cast<unsigned>(percent),
               static_cast<unsigned>(stage), status);
}

}  // namespace

int32_t update_executor_srv(void* context) {
    (void)context;
    // The executor holds the card for the whole update.
    toka_record_open(RECORD_STORAGE);
    UpdateExecutorTask* task = update_executor_task_alloc();
    frontend = ConsoleFrontend{};
    update_executor_task_set_progress_callback(task, console_frontend_on_progress, &frontend);
    TokaEventLoop* loop = toka_event_loop_alloc();
    update_executor_task_start(task);
    toka_event_loop_run(loop);
    // Not reached: the device restarts or stays on the failure first.
    toka_event_loop_free(loop);
    update_executor_task_free(task);
    toka_record_close(RECORD_STORAGE);
    return 0;
}
