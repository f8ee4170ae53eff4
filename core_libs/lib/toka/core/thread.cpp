/*
 * Runs callbacks as kernel tasks whose control block lies inside the thread object, and carries
 * them through Stopped, Starting, Running, Stopping and back to Stopped. A thread is configured
 * while stopped; toka_thread_start creates the task, and toka_thread_body runs the callback,
 * flushes the buffered output and queues the thread's pointer. toka_thread_scrub takes it from the
 * queue, deletes the task and sets Stopped, the state toka_thread_join polls for. toka_thread_init
 * must therefore have created the queue, and the reaper must be running, before a finished thread
 * can be joined. Thread flags travel separately, through a task notification slot.
 */
#include <kernel/kernel.h>
#include <toka/core/block_alloc.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>
#include <toka/core/message_queue.h>
#include <toka/core/string.h>
#include <toka/core/thread.h>
#include <toka_hal/toka_hal_memory.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#define TAG "TokaThread"

namespace {

// Links a kernel task to its TokaThread: the body fills the slot, toka_thread_get_current and
// toka_thread_get_appid read it, and the reaper clears it.
constexpr uint32_t kTlsThreadSlot = 1;
constexpr uint32_t kNotifyThreadFlagsSlot = 1;
// In bytes: 65535 words of 4 bytes, words being the unit in which the kernel is given the stack
// size.
constexpr size_t kStackSizeMax = 262140;
// With eight finished threads waiting, the next one blocks in toka_thread_body, still in state
// Stopping, until the reaper takes an entry.
constexpr uint32_t kReaperQueueLength = 8;
constexpr uint32_t kJoinPollTicks = 2;
constexpr uint32_t kHeapTraceSettleMs = 33;

typedef struct {
    TokaThreadStdoutWriteCallback write_callback;
    TokaString* buffer;
    void* context;
} TokaThreadStdout;

typedef struct {
    void* read_callback;
    TokaString* unread_buffer;
    void* context;
} TokaThreadStdin;

}  // namespace

// A new object must start zeroed: Stopped is state 0, and the setters both check that state and
// free the previous text or stack pointer.
struct TokaThread {
    KStaticTask container;  // first member: the task handle is the thread's address
    uint32_t* stack_buffer;
    // Volatile because toka_thread_join polls it in one task while another task changes it.
    volatile TokaThreadState state;
    int32_t ret;
    TokaThreadCallback callback;
    void* context;
    // Runs in whichever task makes the change: Starting in the caller of toka_thread_start,
    // Running and Stopping in the thread itself, Stopped in the reaper.
    TokaThreadStateCallback state_callback;
    void* state_context;
    TokaThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;
    // Owned copy; a new thread takes over the appid of the thread that creates it.
    char* appid;
    TokaThreadPriority priority;
    size_t stack_size;
    // Bytes still allocated when the callback returned; written only when heap tracing is on for
    // this thread.
    size_t heap_size;
    TokaThreadStdout output;
    TokaThreadStdin input;
    bool is_service;
    bool heap_trace_enabled;
    void* heap_block;  // start of the heap block holding this object
};

// Thread ids are cast straight to KTask pointers, and toka_thread_start compares the two
// addresses, so moving the container would break both.
static_assert(offsetof(TokaThread, container) == 0);

static TokaMessageQueue* toka_thread_reaper_queue = nullptr;

// The state is stored before the callback runs, so a callback that asks for the thread's state
// already sees the new one.
static void toka_thread_set_state(TokaThread* thread, TokaThreadState state) {
    thread->state = state;
    if (thread->state_callback) {
        thread->state_callback(thread, state, thread->state_context);
    }
}

// Null stays null, so a thread may go without a name or appid; otherwise the thread owns the copy.
static char* toka_thread_copy_text(const char* text) { return text ? strdup(text) : nullptr; }

static void toka_thread_init_object(TokaThread* thread) {
    thread->output.buffer = toka_string_alloc();
    thread->input.unread_buffer = toka_string_alloc();

    // The parent is the thread making this call. It is null before the kernel runs, in an
    // interrupt and in tasks that are not TokaThreads.
    TokaThread* parent = toka_thread_get_current();
    if (!toka_kernel_is_running()) {
        thread->appid = strdup("driver");
    } else if (parent && parent->appid) {
        thread->appid = strdup(parent->appid);
    } else {
        thread->appid = strdup("unknown");
    }

    thread->priority = TokaThreadPriorityNormal;

    // The tracking mode is sampled once, at creation; changing it later does not affect threads
    // that already exist.
    switch (toka_hal_memory_get_heap_track_mode()) {
        case TokaHalMemoryHeapTrackModeAll:
            thread->heap_trace_enabled = true;
            break;
        case TokaHalMemoryHeapTrackModeTree:
            // A child follows its creator, so tracing spreads down the tree; without a parent the
            // flag keeps its value from allocation.
            if (parent) thread->heap_trace_enabled = parent->heap_trace_enabled;
            break;
        default:
            thread->heap_trace_enabled = false;
            break;
    }
}

TokaThread* toka_thread_alloc(void) {
    TokaThread* thread = toka_block_alloc<TokaThread>();
    toka_thread_init_object(thread);
    return thread;
}

TokaThread* toka_thread_alloc_ex(const char* name, uint32_t stack_size, TokaThreadCallback callback,
                                 void* context) {
    TokaThread* thread = toka_thread_alloc();
    toka_thread_set_name(thread, name);
    toka_thread_set_stack_size(thread, stack_size);
    toka_thread_set_callback(thread, callback);
    toka_thread_set_context(thread, context);
    return thread;
}

TokaThread* toka_thread_alloc_service(const char* name, uint32_t stack_size,
                                      TokaThreadCallback callback, void* context) {
    // Service memory is never returned, so it comes from the pool.
    constexpr size_t pad = alignof(TokaThread) > 8 ? alignof(TokaThread) - 8 : 0;
    void* raw = memmgr_alloc_from_pool(sizeof(TokaThread) + pad);
    uintptr_t address = reinterpret_cast<uintptr_t>(raw);
    // Rounds up to the object's alignment. With an alignment of 16 the pad is 8 bytes: a raw
    // address of 0x1008 becomes (0x1008 + 15) with the low four bits cleared, 0x1010, and the 8
    // skipped bytes are covered by the pad.
    address = (address + alignof(TokaThread) - 1) & ~(uintptr_t)(alignof(TokaThread) - 1);
    // The stack follows the object, before the object's own texts.
    uint32_t* stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(stack_size));
    // The empty parentheses zero the fields, so the state is Stopped and the name is null, as the
    // setters below require.
    TokaThread* thread = new (reinterpret_cast<void*>(address)) TokaThread();
    thread->heap_block = raw;
    toka_thread_init_object(thread);

    // Assigned directly, because toka_thread_set_stack_size would put a heap allocation in place
    // of the pool stack.
    thread->stack_buffer = stack;
    thread->stack_size = stack_size;
    thread->is_service = true;
    toka_thread_set_name(thread, name);
    toka_thread_set_callback(thread, callback);
    toka_thread_set_context(thread, context);
    return thread;
}

// Only for threads that were never started or have been reaped: until Stopped is set, the kernel
// still uses the control block and stack released here. Join a started thread first.
void toka_thread_free(TokaThread* thread) {
    toka_check(thread);
    toka_check(!thread->is_service);
    toka_check(thread->state == TokaThreadStateStopped);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    toka_string_free(thread->output.buffer);
    toka_string_free(thread->input.unread_buffer);
    toka_block_free(thread);
}

static void toka_thread_check_stopped(TokaThread* thread) {
    toka_check(thread);
    toka_check(thread->state == TokaThreadStateStopped);
}

void toka_thread_set_name(TokaThread* thread, const char* name) {
    toka_thread_check_stopped(thread);
    free(thread->name);
    thread->name = toka_thread_copy_text(name);
}

void toka_thread_set_appid(TokaThread* thread, const char* appid) {
    toka_thread_check_stopped(thread);
    free(thread->appid);
    thread->appid = toka_thread_copy_text(appid);
}

void toka_thread_set_stack_size(TokaThread* thread, size_t stack_size) {
    toka_thread_check_stopped(thread);
    toka_check(stack_size != 0);
    toka_check(stack_size <= kStackSizeMax);
    // toka_thread_start passes the size in 4-byte words, so 2048 bytes become 512 words and no
    // remainder may be left.
    toka_check(stack_size % 4 == 0);
    toka_check(!thread->is_service);
    free(thread->stack_buffer);
    // The task runs on a host stack; this nominal stack keeps the heap
    // figures of the device and is handed to the kernel as the task's stack.
    thread->stack_buffer = static_cast<uint32_t*>(malloc(stack_size));
    thread->stack_size = stack_size;
}

void toka_thread_set_callback(TokaThread* thread, TokaThreadCallback callback) {
    toka_thread_check_stopped(thread);
    thread->callback = callback;
}

void toka_thread_set_context(TokaThread* thread, void* context) {
    toka_thread_check_stopped(thread);
    thread->context = context;
}

void toka_thread_set_priority(TokaThread* thread, TokaThreadPriority priority) {
    toka_thread_check_stopped(thread);
    // Accepts any value from 0 to 31, not just the named ones; 20, for example, passes.
    toka_check((uint32_t)priority <= TokaThreadPriorityIsr);
    thread->priority = priority;
}

void toka_thread_set_state_callback(TokaThread* thread, TokaThreadStateCallback callback) {
    toka_thread_check_stopped(thread);
    thread->state_callback = callback;
}

void toka_thread_set_signal_callback(TokaThread* thread, TokaThreadSignalCallback callback,
                                     void* context) {
    toka_check(thread);
    toka_check(thread->state == TokaThreadStateStopped || thread == toka_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

TokaThreadSignalCallback toka_thread_get_signal_callback(TokaThread* thread) {
    toka_check(thread);
    return thread->signal_callback;
}

void toka_thread_set_stdout_callback(TokaThread* thread, TokaThreadStdoutWriteCallback callback,
                                     void* context) {
    toka_thread_check_stopped(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

// Must run in a TokaThread, otherwise the check on the current thread fails. The bytes are
// appended one by one, so data needs no terminator, and nothing is sent out until the thread ends.
void toka_thread_stdout_write(const char* data, size_t size) {
    TokaThread* thread = toka_thread_get_current();
    toka_check(thread);
    toka_check(data || size == 0);
    for (size_t i = 0; i < size; i++) {
        toka_string_push_back(thread->output.buffer, data[i]);
    }
}

// Runs in the ending thread while its state is still Running. The write callback gets a pointer to
// the string's own text, which is reset right after the call, so a callback that needs the text
// later must copy it.
static void toka_thread_flush_stdout(TokaThread* thread) {
    const size_t size = toka_string_size(thread->output.buffer);
    if (size == 0) return;
    const char* data = toka_string_get_cstr(thread->output.buffer);
    if (thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        toka_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
    toka_string_reset(thread->output.buffer);
}

static void toka_thread_body(void* param) {
    toka_check(param);
    TokaThread* thread = static_cast<TokaThread*>(param);
    toka_check(k_task_tls_get(nullptr, kTlsThreadSlot) == nullptr);
    // Set before the first state callback and the thread's own callback, so
    // toka_thread_get_current works in both.
    k_task_tls_set(nullptr, kTlsThreadSlot, thread);

    toka_check(thread->state == TokaThreadStateStarting);
    toka_thread_set_state(thread, TokaThreadStateRunning);

    // Tracing starts after the Running state callback, so what that callback allocates is not part
    // of the balance.
    if (thread->heap_trace_enabled) {
        memmgr_heap_enable_thread_trace(toka_thread_get_id(thread));
    }

    thread->ret = thread->callback(thread->context);

    if (thread->is_service) {
        toka_crash("Service threads MUST NOT return");
    }

    if (thread->heap_trace_enabled) {
        toka_delay_ms(kHeapTraceSettleMs);
        thread->heap_size = memmgr_heap_get_thread_memory(toka_thread_get_id(thread));
        // A balance other than zero means the thread left memory allocated, and is logged as an
        // error; zero is logged as information.
        toka_log_print_format(thread->heap_size ? TokaLogLevelError : TokaLogLevelInfo, TAG,
                              "%s allocation balance: %zu", thread->name ? thread->name : "Thread",
                              thread->heap_size);
        memmgr_heap_disable_thread_trace(toka_thread_get_id(thread));
    }

    toka_check(thread->state == TokaThreadStateRunning);
    toka_thread_flush_stdout(thread);
    toka_thread_set_state(thread, TokaThreadStateStopping);

    // The queue carries the pointer, not the object. A task cannot finish its own removal while it
    // stands on the stack that goes with it, so another task does it; once the entry is queued,
    // the reaper may delete this task at any moment.
    TokaStatus status = toka_message_queue_put(toka_thread_reaper_queue, &thread, TokaWaitForever);
    toka_check(status == TokaStatusOk);

    // Waits here to be deleted; the crash below is reached only if something resumes the task.
    k_task_suspend(nullptr);
    toka_crash("You are doing it wrong");
}

// A reaped thread can be started again with the same settings and stack, because the reaper has
// cleared its slot and set it back to Stopped.
void toka_thread_start(TokaThread* thread) {
    toka_check(thread);
    toka_check(thread->callback);
    toka_check(thread->state == TokaThreadStateStopped);
    toka_check(thread->stack_size != 0);

    // Must come before the task is created: the new task may run at once, and its body checks for
    // Starting.
    toka_thread_set_state(thread, TokaThreadStateStarting);

    KTask* task = k_task_create_static(
        toka_thread_body, thread->name ? thread->name : "", (uint32_t)(thread->stack_size / 4),
        thread, (uint32_t)thread->priority, thread->stack_buffer, &thread->container);
    toka_check(reinterpret_cast<void*>(task) == reinterpret_cast<void*>(thread));
}

// Returns at once for a thread that was never started, since that is Stopped too. A thread joining
// itself would wait forever, hence the check.
bool toka_thread_join(TokaThread* thread) {
    toka_check(thread);
    toka_check(!thread->is_service);
    toka_check(thread != toka_thread_get_current());
    while (thread->state != TokaThreadStateStopped) {
        toka_delay_tick(kJoinPollTicks);
    }
    return true;
}

TokaThreadState toka_thread_get_state(TokaThread* thread) {
    toka_check(thread);
    return thread->state;
}

TokaThreadId toka_thread_get_id(TokaThread* thread) {
    toka_check(thread);
    return static_cast<TokaThreadId>(thread);
}

int32_t toka_thread_get_return_code(TokaThread* thread) {
    toka_thread_check_stopped(thread);
    return thread->ret;
}

size_t toka_thread_get_heap_size(TokaThread* thread) {
    toka_check(thread);
    return thread->heap_size;
}

// Reads the name the kernel holds for the task, so it also works for tasks that are not
// TokaThreads.
const char* toka_thread_get_name(TokaThreadId thread_id) {
    return k_task_name(static_cast<KTask*>(thread_id));
}

TokaThread* toka_thread_get_current(void) {
    // The kernel state is tested first, so the task functions are not called before the kernel
    // runs.
    if (!toka_kernel_is_running() || k_in_isr() || !k_task_current()) return nullptr;
    return static_cast<TokaThread*>(k_task_tls_get(nullptr, kTlsThreadSlot));
}

TokaThreadId toka_thread_get_current_id(void) {
    return static_cast<TokaThreadId>(k_task_current());
}

const char* toka_thread_get_appid(TokaThreadId thread_id) {
    if (k_in_isr() || !thread_id) return "system";
    TokaThread* thread =
        static_cast<TokaThread*>(k_task_tls_get(static_cast<KTask*>(thread_id), kTlsThreadSlot));
    if (!thread || !thread->appid) return "system";
    // This is the thread's own copy, valid until the appid is replaced or the thread is freed.
    return thread->appid;
}

// Changes the running task only; the priority stored in the thread object stays and applies again
// at the next start.
void toka_thread_set_current_priority(TokaThreadPriority priority) {
    toka_check((uint32_t)priority <= TokaThreadPriorityIsr);
    k_task_priority_set(nullptr, (uint32_t)priority);
}

TokaThreadPriority toka_thread_get_current_priority(void) {
    return static_cast<TokaThreadPriority>(k_task_priority_get(nullptr));
}

void toka_thread_yield(void) {
    toka_check(!toka_kernel_is_irq_or_masked());
    k_task_yield();
}

// Returns the target's flags after the change: with 0x1 pending, setting 0x4 gives 0x5. If the
// target wakes and consumes the flags before the value is read, they are missing from the result.
uint32_t toka_thread_flags_set(TokaThreadId thread_id, uint32_t flags) {
    if (!thread_id || (flags & TokaFlagError)) return TokaFlagErrorParameter;
    KTask* task = static_cast<KTask*>(thread_id);
    uint32_t value = 0;
    if (toka_kernel_is_irq_or_masked()) {
        bool woken = false;
        k_notify_from_isr(task, kNotifyThreadFlagsSlot, flags, KNotifyAction::SetBits, nullptr,
                          &woken);
        // A second call that changes no bits, made to read the value after the first has set them.
        k_notify_from_isr(task, kNotifyThreadFlagsSlot, 0, KNotifyAction::NoAction, &value,
                          nullptr);
        k_yield_from_isr(woken);
    } else {
        k_notify(task, kNotifyThreadFlagsSlot, flags, KNotifyAction::SetBits, nullptr);
        // A clear mask of 0 clears nothing; the call serves to read the value.
        value = k_notify_value_clear(task, kNotifyThreadFlagsSlot, 0);
    }
    return value;
}

uint32_t toka_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if (toka_kernel_is_irq_or_masked()) return TokaFlagErrorISR;
    if (flags & TokaFlagError) return TokaFlagErrorParameter;

    // Only the awaited flags are consumed on waking; others stay pending for a later wait.
    const uint32_t clear = (options & TokaFlagNoClear) ? 0 : flags;
    const uint32_t start = toka_get_tick();
    uint32_t remaining = timeout;
    uint32_t result = 0;
    for (;;) {
        uint32_t value = 0;
        if (!k_notify_wait(kNotifyThreadFlagsSlot, 0, clear, &value, remaining)) {
            return timeout ? TokaFlagErrorTimeout : TokaFlagErrorResource;
        }
        // Awaited flags from earlier wakes are kept, as the kernel has already cleared them.
        // Waiting for all of 0x3, a wake with 0x1 gives 1, and a later one with 0x2 gives (1 & 3)
        // | 2 = 3, which ends the wait. The last value is not masked, so the result can also hold
        // flags not asked for.
        result = (result & flags) | value;
        const bool done =
            (options & TokaFlagWaitAll) ? ((result & flags) == flags) : ((result & flags) != 0);
        if (done) return result;
        // A zero timeout is a poll: one look at the flags, with the Resource error instead of
        // Timeout if they do not suffice.
        if (timeout == 0) return TokaFlagErrorResource;
        if (timeout != TokaWaitForever) {
            // Measured from the start of the wait, so unwanted wakes do not
            // shorten it.
            const uint32_t elapsed = toka_get_tick() - start;
            // Of 100 ticks, 30 elapsed leave 70, while 130 leave 0, which makes the next pass a
            // last look. The unsigned subtraction stays right when the tick counter wraps: from
            // 0xFFFFFFF0 to 0x10 is 32 ticks.
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
    }
}

void toka_thread_init(void) {
    toka_thread_reaper_queue = toka_message_queue_alloc(kReaperQueueLength, sizeof(TokaThread*));
}

void toka_thread_scrub(void) {
    for (;;) {
        TokaThread* thread = nullptr;
        TokaStatus status =
            toka_message_queue_get(toka_thread_reaper_queue, &thread, TokaWaitForever);
        toka_check(status == TokaStatusOk);
        toka_check(thread);
        KTask* task = reinterpret_cast<KTask*>(&thread->container);
        // The slot is checked and cleared before the task is deleted, while
        // the kernel still answers for it.
        toka_check(k_task_tls_get(task, kTlsThreadSlot) == thread);
        k_task_tls_set(task, kTlsThreadSlot, nullptr);
        k_task_delete(task);
        // Comes last because Stopped lets a joiner free or restart the thread, and the deleted
        // task's control block lies in that same object.
        toka_thread_set_state(thread, TokaThreadStateStopped);
    }
}
