/*
 * Gives each serial port to one holder at a time and uses a configured port for log output while
 * nobody holds it. Public calls become messages to one thread, and the caller sleeps until its
 * message is handled; since only that thread changes ownership after start-up, the handle table
 * needs no lock. The log sink runs in the context of whoever logs and shares `log_serial` and
 * `log_writers` with the thread. Init has to run before a port can be acquired.
 */
#include <toka/core/api_lock.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/message_queue.h>
#include <toka/core/thread.h>
#include <toka_hal/toka_hal_serial_control.h>

#include <cstdlib>

typedef enum {
    TokaHalSerialControlMessageTypeStop = 0,
    TokaHalSerialControlMessageTypeAcquire = 1,
    TokaHalSerialControlMessageTypeRelease = 2,
    TokaHalSerialControlMessageTypeIsBusy = 3,
    TokaHalSerialControlMessageTypeLogging = 4,
} TokaHalSerialControlMessageType;

// Which fields count depends on the message: acquire and busy queries read `serial_id`, release
// reads `handle`, logging reads `serial_id` and `baud_rate`.
typedef struct {
    TokaHalSerialId serial_id;
    uint32_t baud_rate;
    TokaHalSerialHandle* handle;
} TokaHalSerialControlMessageInput;

typedef struct {
    TokaHalSerialHandle* handle;
    bool busy;
} TokaHalSerialControlMessageOutput;

// `input` and `output` point to variables on the caller's stack. They stay valid because the
// caller does not return before `api_lock` is unlocked.
typedef struct {
    TokaHalSerialControlMessageType type;
    TokaApiLock api_lock;
    TokaHalSerialControlMessageInput* input;
    TokaHalSerialControlMessageOutput* output;
} TokaHalSerialControlMessage;

typedef struct {
    TokaHalSerialHandle handles[TokaHalSerialIdMax];
    TokaMessageQueue* queue;
    TokaThread* thread;
    // TokaHalSerialIdMax means that no port is configured for logging.
    TokaHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    TokaLogHandler log_handler;
    // Null while logging is off. The port used here is not marked `in_use`, so it can still be
    // acquired.
    TokaHalSerialHandle* log_serial;
    volatile uint32_t log_writers;  // log sink calls in progress
} TokaHalSerialControl;

namespace {

constexpr uint32_t kQueueLength = 8;
constexpr uint32_t kStackSize = 768;
constexpr uint32_t kLogBaudRate = 230400;
// Tied to kLogDrainMs: at 4800 baud the same nine frames would take 18.75 ms and no longer fit
// into the 10 ms wait.
constexpr uint32_t kLogBaudMin = 9600;
constexpr uint32_t kLogBaudMax = 4000000;
// Output that cannot block waits until it has left the line: the bytes the
// FIFO holds and the one on the line, nine frames, take 9.4 ms at 9600 baud.
constexpr uint32_t kLogDrainMs = 10;

TokaHalSerialControl* control;

void log_sink(const uint8_t* data, size_t size, void* context) {
    auto* self = static_cast<TokaHalSerialControl*>(context);
    // Counted before `log_serial` is read, so logging_stop sees this writer and does not close the
    // port under it.
    self->log_writers = self->log_writers + 1;
    TokaHalSerialHandle* handle = self->log_serial;
    if (handle != nullptr && size > 0) {
        toka_hal_serial_tx(handle, data, size, TokaWaitForever);
        // With interrupts masked this is a fault or crash report, and a
        // reset may follow at once: a reset would cut off what the FIFO
        // still holds, the report's last bytes.
        if (toka_kernel_is_irq_or_masked()) {
            toka_hal_serial_wait_sent(handle, kLogDrainMs);
        }
    }
    self->log_writers = self->log_writers - 1;
}

void logging_stop(TokaHalSerialControl* self) {
    if (self->log_serial == nullptr) {
        return;
    }
    // A thread preempted inside the sink still uses the port: let it finish
    // (this thread outranks every writer, so none starts in between).
    while (self->log_writers != 0) {
        toka_delay_tick(1);
    }
    // The handler goes before the port is closed, so no later log line is sent to a port without a
    // record.
    toka_log_remove_handler(self->log_handler);
    TokaHalSerialHandle* handle = self->log_serial;
    self->log_serial = nullptr;
    toka_hal_serial_deinit(handle);
}

// The port must be free and not initialised, as a second init is fatal. `log_serial` is set before
// the handler is added, or the first lines would be dropped.
void logging_start(TokaHalSerialControl* self, TokaHalSerialId id) {
    TokaHalSerialHandle* handle = &self->handles[id];
    toka_hal_serial_init(handle, self->log_config_serial_baud_rate);
    self->log_serial = handle;
    toka_log_add_handler(self->log_handler);
}

void handle_acquire(TokaHalSerialControl* self, TokaHalSerialControlMessage* message) {
    const TokaHalSerialId id = message->input->serial_id;
    toka_check(id < TokaHalSerialIdMax);
    TokaHalSerialHandle* handle = &self->handles[id];
    if (handle->in_use) {
        message->output->handle = nullptr;
        return;
    }
    // The log gives way to the new holder. Its configuration is kept, so handle_release can start
    // it again on this port.
    if (self->log_serial == handle) {
        logging_stop(self);
    }
    handle->in_use = true;
    message->output->handle = handle;
}

void handle_release(TokaHalSerialControl* self, TokaHalSerialControlMessage* message) {
    TokaHalSerialHandle* handle = message->input->handle;
    toka_check(handle >= &self->handles[0] && handle < &self->handles[TokaHalSerialIdMax]);
    toka_check(handle->in_use);
    // The holder may have closed the port already; deinit on a closed port would crash.
    if (toka_hal_serial_is_initialized(handle)) {
        toka_hal_serial_deinit(handle);
    }
    handle->in_use = false;
    if (handle->id == self->log_config_serial_id) {
        logging_start(self, handle->id);
    }
}

void handle_logging(TokaHalSerialControl* self, TokaHalSerialControlMessage* message) {
    self->log_config_serial_id = message->input->serial_id;
    self->log_config_serial_baud_rate = message->input->baud_rate;
    // Works from `log_serial`, not from the configuration just overwritten, so the port closed is
    // the one that was really in use.
    logging_stop(self);
    const TokaHalSerialId id = self->log_config_serial_id;
    // TokaHalSerialIdMax leaves logging off. If the port is held, logging begins when its holder
    // releases it.
    if (id < TokaHalSerialIdMax && !self->handles[id].in_use) {
        logging_start(self, id);
    }
}

int32_t control_thread(void* context) {
    auto* self = static_cast<TokaHalSerialControl*>(context);
    bool running = true;
    // After a stop message the loop still empties the queue, so callers already waiting get their
    // answer.
    while (running || toka_message_queue_get_count(self->queue) > 0) {
        TokaHalSerialControlMessage message;
        toka_check(toka_message_queue_get(self->queue, &message, TokaWaitForever) == TokaStatusOk);
        switch (message.type) {
            case TokaHalSerialControlMessageTypeStop:
                running = false;
                break;
            case TokaHalSerialControlMessageTypeAcquire:
                handle_acquire(self, &message);
                break;
            case TokaHalSerialControlMessageTypeRelease:
                handle_release(self, &message);
                break;
            case TokaHalSerialControlMessageTypeIsBusy:
                toka_check(message.input->serial_id < TokaHalSerialIdMax);
                message.output->busy = self->handles[message.input->serial_id].in_use;
                break;
            case TokaHalSerialControlMessageTypeLogging:
                handle_logging(self, &message);
                break;
            default:
                toka_crash("toka_check failed");
        }
        // Unlocking comes last: the caller may then return, and its `input` and `output` are gone.
        if (message.api_lock != nullptr) {
            toka_api_lock_unlock(message.api_lock);
        }
    }
    return 0;
}

// Posts one message and waits until the control thread has handled it.
void call(TokaHalSerialControlMessageType type, TokaHalSerialControlMessageInput* input,
          TokaHalSerialControlMessageOutput* output) {
    toka_check(control != nullptr);
    TokaHalSerialControlMessage message = {type, toka_api_lock_alloc_locked(), input, output};
    toka_check(toka_message_queue_put(control->queue, &message, TokaWaitForever) == TokaStatusOk);
    // Must not run on the control thread, which would wait for itself forever.
    toka_api_lock_wait_unlock_and_free(message.api_lock);
}

}  // namespace

void toka_hal_serial_control_init(void) {
    // Start-up: a reset leaves no port initialised, and the previous control
    // object (if any) went with the heap.
    toka_hal_serial_forget_all();
    // Zeroed memory means that logging starts out off, with no writers counted.
    control = static_cast<TokaHalSerialControl*>(calloc(1, sizeof(TokaHalSerialControl)));
    for (uint32_t i = 0; i < TokaHalSerialIdMax; i++) {
        control->handles[i].id = static_cast<TokaHalSerialId>(i);
        control->handles[i].in_use = false;
    }
    control->log_config_serial_id = TokaHalSerialIdMax;
    control->log_handler = TokaLogHandler{log_sink, control};
    control->queue = toka_message_queue_alloc(kQueueLength, sizeof(TokaHalSerialControlMessage));
    control->thread =
        toka_thread_alloc_ex("SerialControlDriver", kStackSize, control_thread, control);
    // logging_stop depends on this priority: no writer thread can run between its last look at
    // `log_writers` and the removal of the handler.
    toka_thread_set_priority(control->thread, TokaThreadPriorityHighest);
    toka_thread_start(control->thread);
    // Needs the running thread, since it waits for its message to be handled.
    toka_hal_serial_control_set_logging_config(TokaHalSerialIdUsart6, kLogBaudRate);
}

TokaHalSerialHandle* toka_hal_serial_control_acquire(TokaHalSerialId serial_id) {
    toka_check(serial_id < TokaHalSerialIdMax);
    TokaHalSerialControlMessageInput input = {serial_id, 0, nullptr};
    TokaHalSerialControlMessageOutput output = {nullptr, false};
    call(TokaHalSerialControlMessageTypeAcquire, &input, &output);
    return output.handle;
}

void toka_hal_serial_control_release(TokaHalSerialHandle* handle) {
    toka_check(handle != nullptr);
    TokaHalSerialControlMessageInput input = {handle->id, 0, handle};
    call(TokaHalSerialControlMessageTypeRelease, &input, nullptr);
}

// A port that carries only the log counts as not busy, because acquiring it would succeed.
bool toka_hal_serial_control_is_busy(TokaHalSerialId serial_id) {
    toka_check(serial_id < TokaHalSerialIdMax);
    TokaHalSerialControlMessageInput input = {serial_id, 0, nullptr};
    TokaHalSerialControlMessageOutput output = {nullptr, false};
    call(TokaHalSerialControlMessageTypeIsBusy, &input, &output);
    return output.busy;
}

void toka_hal_serial_control_set_logging_config(TokaHalSerialId serial_id, uint32_t baud_rate) {
    if (control == nullptr) {
        return;
    }
    // TokaHalSerialIdMax is let through on purpose: it switches logging off. The baud rate must be
    // in range even then.
    toka_check(serial_id <= TokaHalSerialIdMax);
    toka_check(baud_rate >= kLogBaudMin && baud_rate <= kLogBaudMax);
    toka_check(toka_hal_serial_is_baud_rate_supported(nullptr, baud_rate));
    TokaHalSerialControlMessageInput input = {serial_id, baud_rate, nullptr};
    call(TokaHalSerialControlMessageTypeLogging, &input, nullptr);
}
