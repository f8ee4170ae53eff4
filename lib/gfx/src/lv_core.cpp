// Memory, logging, the global lock, the tick, timers, animations, areas and
// colour-format helpers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lv_internal.h"

/*---------------------------------------------------------------------------
 * Memory
 *-------------------------------------------------------------------------*/
void* lv_malloc(size_t size) {
    // A request for zero bytes is rounded up to one, because malloc(0) may return null and would
    // then look like an allocation failure to the assertion.
    void* p = malloc(size ? size : 1);
    LV_ASSERT_MALLOC(p);
    return p;
}
void* lv_malloc_zeroed(size_t size) {
    void* p = calloc(1, size ? size : 1);
    LV_ASSERT_MALLOC(p);
    return p;
}
void* lv_realloc(void* p, size_t size) {
    // Reallocating to zero bytes may free the block and return null, so at least one byte is
    // requested. A null p behaves like a fresh allocation, which lets arrays grow from a zeroed
    // pointer.
    void* n = realloc(p, size ? size : 1);
    LV_ASSERT_MALLOC(n);
    return n;
}
void lv_free(void* p) { free(p); }
char* lv_strdup(const char* s) {
    if (s == nullptr) return nullptr;
    size_t n = strlen(s) + 1;
    char* d = (char*)lv_malloc(n);
    memcpy(d, s, n);
    return d;
}

/*---------------------------------------------------------------------------
 * Logging
 *-------------------------------------------------------------------------*/
static lv_log_print_g_cb_t g_log_cb = nullptr;

// Passing null turns logging off, since lv_log_add returns early without a callback.
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) { g_log_cb = print_cb; }

void lv_log_add(lv_log_level_t level, const char* file, int line, const char* func,
                const char* format, ...) {
    LV_UNUSED(file);
    LV_UNUSED(line);
    // This check comes before names is indexed, so the "no logging" level and anything above it
    // never reaches the table.
    if (g_log_cb == nullptr || level >= LV_LOG_LEVEL_NONE) return;
    static const char* const names[] = {"Trace", "Info", "Warn", "Error", "User"};
    char buf[256];
    int n = snprintf(buf, sizeof(buf), "[%s] %s: ", names[level], func);
    if (n < 0) n = 0;
    // snprintf returns the length it wanted to write, not what fitted, so a long function name
    // could push n past the buffer. Clamped to 254, n leaves vsnprintf a size of 1, which is room
    // for the terminator alone.
    if (n > (int)sizeof(buf) - 2) n = (int)sizeof(buf) - 2;
    va_list args;
    va_start(args, format);
    // One byte is held back for the newline. The text ends at index 254 at the latest, so the
    // newline fits there and the final terminator at 255.
    int m = vsnprintf(buf + n, sizeof(buf) - (size_t)n - 1, format, args);
    va_end(args);
    if (m < 0) m = 0;
    size_t len = strlen(buf);
    if (len > sizeof(buf) - 2) len = sizeof(buf) - 2;
    buf[len] = '\n';
    buf[len + 1] = '\0';
    g_log_cb(level, buf);
}

/*---------------------------------------------------------------------------
 * Init, lock, tick
 *-------------------------------------------------------------------------*/
static bool g_inited = false;
// Initialised by lv_init, so lv_lock and lv_timer_handler must not be used before it. The handler
// holds this lock while timer callbacks run.
static lv_mutex_t g_lock;
static lv_tick_get_cb_t g_tick_cb = nullptr;
static lv_delay_cb_t g_delay_cb = nullptr;
// Used as the clock only while no tick callback is set. It wraps at 32 bits, which lv_tick_elaps
// tolerates.
static uint32_t g_tick_counter = 0;

void lv_init(void) {
    if (g_inited) return;
    // Set before the steps below, so a repeated or nested call returns at once and does not create
    // a second animation timer.
    g_inited = true;
    lv_mutex_init(&g_lock);
    lv_anim_core_init();
    lv_draw_sw_init();
    lv_image_decoder_core_init();
    lv_bin_decoder_init();
}

bool lv_is_initialized(void) { return g_inited; }
void lv_lock(void) { lv_mutex_lock(&g_lock); }
void lv_unlock(void) { lv_mutex_unlock(&g_lock); }

// Timers and animations store timestamps from the current source. Switching the source after
// lv_init makes their elapsed times jump by the difference between the two clocks.
void lv_tick_set_cb(lv_tick_get_cb_t cb) { g_tick_cb = cb; }
void lv_delay_set_cb(lv_delay_cb_t cb) { g_delay_cb = cb; }
void lv_tick_inc(uint32_t tick_period) { g_tick_counter += tick_period; }
uint32_t lv_tick_get(void) { return g_tick_cb ? g_tick_cb() : g_tick_counter; }
// Unsigned subtraction stays correct across one wrap of the tick: from 0xFFFFFFF0 to 0x10 gives
// 0x20, that is 32 ticks.
uint32_t lv_tick_elaps(uint32_t prev_tick) { return lv_tick_get() - prev_tick; }
void lv_delay_ms(uint32_t ms) {
    if (g_delay_cb) {
        g_delay_cb(ms);
        return;
    }
    // Without a delay callback this spins, so the tick must advance by itself, through the tick
    // callback or through lv_tick_inc called from another context.
    uint32_t start = lv_tick_get();
    while (lv_tick_elaps(start) < ms) {
    }
}

/*---------------------------------------------------------------------------
 * Timers
 *-------------------------------------------------------------------------*/
static lv_timer_t* g_timers = nullptr;
// Raised by creating or deleting a timer. timer_exec clears it just before a callback and reads it
// afterwards to learn whether the list, or the timer itself, may have changed underneath it.
static bool g_timer_list_changed = false;
static bool g_timer_handler_running = false;

// With a null callback the timer still comes due every 500 ms but calls nothing until
// lv_timer_set_cb is used.
lv_timer_t* lv_timer_create_basic(void) { return lv_timer_create(nullptr, 500, nullptr); }

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data) {
    lv_timer_t* t = (lv_timer_t*)lv_malloc_zeroed(sizeof(lv_timer_t));
    t->period = period;
    t->timer_cb = timer_xcb;
    t->user_data = user_data;
    // A negative count means no limit: timer_exec decrements only positive counts and ends a timer
    // only at exactly 0.
    t->repeat_count = -1;
    t->auto_delete = true;
    t->last_run = lv_tick_get();
    // New timers go to the head, which a walk in progress has already passed. The changed flag
    // makes lv_timer_handler start over and see them.
    t->next = g_timers;
    g_timers = t;
    g_timer_list_changed = true;
    return t;
}

void lv_timer_delete(lv_timer_t* timer) {
    if (timer == nullptr) return;
    // Walking over the links rather than the nodes lets the head be unlinked in the same way as
    // any other timer.
    for (lv_timer_t** p = &g_timers; *p; p = &(*p)->next) {
        if (*p == timer) {
            *p = timer->next;
            break;
        }
    }
    // Tells a running timer_exec or lv_timer_handler that the pointers it holds may now be
    // dangling.
    g_timer_list_changed = true;
    lv_free(timer);
}

void lv_timer_pause(lv_timer_t* timer) { timer->paused = true; }
// Pausing leaves last_run alone, so a timer paused for longer than its period is due as soon as it
// is resumed. Use lv_timer_reset to begin a full period instead.
void lv_timer_resume(lv_timer_t* timer) { timer->paused = false; }
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb) { timer->timer_cb = timer_cb; }
void lv_timer_set_period(lv_timer_t* timer, uint32_t period) { timer->period = period; }
// Moves last_run back so that the elapsed time exceeds the period. At tick 2000 with a period of
// 500 it becomes 1499, and 501 have elapsed. A paused timer still does not run.
void lv_timer_ready(lv_timer_t* timer) { timer->last_run = lv_tick_get() - timer->period - 1; }
void lv_timer_reset(lv_timer_t* timer) { timer->last_run = lv_tick_get(); }
// The count is the number of callbacks still to come. With 0 the callback is not called again; the
// timer is deleted or paused the next time it is due.
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) {
    timer->repeat_count = repeat_count;
}
// When false, a timer whose count has run out is paused and stays allocated, so its owner can give
// it a new count and resume it.
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete) {
    timer->auto_delete = auto_delete;
}
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data) { timer->user_data = user_data; }

// Runs one timer if it is due; true when it ran.
static bool timer_exec(lv_timer_t* t) {
    if (t->paused) return false;
    if (lv_tick_elaps(t->last_run) < t->period) return false;
    // The count drops before the callback runs, so the old value is kept for the test below. With
    // a count of 1 the field is already 0 at that point, yet the last call must still happen.
    int32_t original_repeat = t->repeat_count;
    if (t->repeat_count > 0) t->repeat_count--;
    // Taken before the callback, so the timer is no longer due if the walk restarts. A late run is
    // not made up for: the next period counts from here.
    t->last_run = lv_tick_get();
    g_timer_list_changed = false;
    if (t->timer_cb && original_repeat != 0) t->timer_cb(t);
    // If the callback changed the list, t may already be freed, so no field of it is read. A
    // surviving timer with count 0 is cleaned up the next time it is due, without another call.
    if (!g_timer_list_changed && t->repeat_count == 0) {
        if (t->auto_delete)
            lv_timer_delete(t);
        else
            t->paused = true;
    }
    return true;
}

uint32_t lv_timer_handler(void) {
    lv_lock();
    // A handler call nested in a timer callback, where the lock lets the same thread in again,
    // must not walk the list a second time. It returns 1 to ask for a retry shortly.
    if (g_timer_handler_running) {
        lv_unlock();
        return 1;
    }
    g_timer_handler_running = true;
    // A timer callback may create or delete timers; then the walk restarts.
    // Timers that ran have a fresh last_run and are not run again.
    bool restart;
    do {
        restart = false;
        for (lv_timer_t* t = g_timers; t;) {
            lv_timer_t* next = t->next;
            // The flag means something only after a timer ran, because only then did timer_exec
            // clear it. Testing it for a skipped timer could see an old change and restart without
            // end.
            if (timer_exec(t) && g_timer_list_changed) {
                restart = true;
                break;
            }
            t = next;
        }
    } while (restart);

    // Computed in a separate pass, because callbacks may have changed periods, pauses or the list.
    // The initial value is returned when no unpaused timer exists.
    uint32_t time_till_next = LV_NO_TIMER_READY;
    for (lv_timer_t* t = g_timers; t; t = t->next) {
        if (t->paused) continue;
        uint32_t elapsed = lv_tick_elaps(t->last_run);
        // With a period of 500 and 120 elapsed, 380 remain. An overdue timer gives 0 rather than
        // wrapping to a huge unsigned number.
        uint32_t remaining = elapsed >= t->period ? 0 : t->period - elapsed;
        if (remaining < time_till_next) time_till_next = remaining;
    }
    g_timer_handler_running = false;
    lv_unlock();
    return time_till_next;
}

void lv_timer_periodic_handler(void) {
    static uint32_t last_tick = 0;
    static uint32_t wait = 0;
    // wait starts at 0, so the first call always runs the handler.
    if (lv_tick_elaps(last_tick) >= wait) {
        wait = lv_timer_handler();
        // With no active timer the handler is tried again after 1 ms, so a timer created or
        // resumed meanwhile is noticed soon.
        if (wait == LV_NO_TIMER_READY) wait = 1;
        last_tick = lv_tick_get();
    }
}

/*---------------------------------------------------------------------------
 * Animations
 *-------------------------------------------------------------------------*/
static lv_anim_t* g_anims = nullptr;
static lv_timer_t* g_anim_timer = nullptr;
// Tick of the latest animation pass. It gives all animations the same elapsed time and doubles as
// the stamp that marks those already advanced.
static uint32_t g_anim_last_run = 0;
static bool g_anim_list_changed = false;

static void anim_timer_cb(lv_timer_t* t);

void lv_anim_core_init(void) {
    // This single timer drives every animation, so they move only while lv_timer_handler is being
    // called.
    g_anim_timer = lv_timer_create(anim_timer_cb, LV_DEF_REFR_PERIOD, nullptr);
    g_anim_last_run = lv_tick_get();
}

// Leaves a linear run from 0 to 100 over 500 ms, played once, with all callbacks but the path
// null. The caller sets var and exec_cb before passing it to lv_anim_start, which copies the
// struct.
void lv_anim_init(lv_anim_t* a) {
    memset(a, 0, sizeof(*a));
    a->duration = 500;
    a->start_value = 0;
    a->end_value = 100;
    a->repeat_cnt = 1;
    a->path_cb = lv_anim_path_linear;
    a->early_apply = true;
}

lv_anim_t* lv_anim_start(const lv_anim_t* a) {
    // Keeps one animation per target and setter, so a new one replaces the old instead of fighting
    // over the value. The guard matters because a null exec_cb is a wildcard that would remove
    // every animation of var.
    if (a->exec_cb) lv_anim_delete(a->var, a->exec_cb);
    // With an empty list the shared clock restarts here, so time that passed before this animation
    // existed is not added to its first step.
    if (g_anims == nullptr) g_anim_last_run = lv_tick_get();
    lv_anim_t* n = (lv_anim_t*)lv_malloc(sizeof(lv_anim_t));
    *n = *a;
    n->current_value = n->start_value;
    // An animation started inside a pass, while the tick is unchanged, thereby carries the stamp
    // of that pass and first advances in the next one.
    n->last_timer_run = lv_tick_get();
    n->next = g_anims;
    g_anims = n;
    g_anim_list_changed = true;
    // Writes the start value at once, so the target already shows it during a start delay. Since
    // current_value equals it too, the timer calls exec_cb again only when the path leaves that
    // value.
    if (n->early_apply && n->exec_cb) n->exec_cb(n->var, n->start_value);
    return n;
}

static void anim_remove(lv_anim_t* a) {
    for (lv_anim_t** p = &g_anims; *p; p = &(*p)->next) {
        if (*p == a) {
            *p = a->next;
            break;
        }
    }
    g_anim_list_changed = true;
    lv_free(a);
}

// A null var or exec_cb matches anything, so two nulls remove all animations. completed_cb is not
// called for animations removed this way.
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb) {
    bool deleted = false;
    for (lv_anim_t* a = g_anims; a;) {
        lv_anim_t* next = a->next;
        if ((var == nullptr || a->var == var) && (exec_cb == nullptr || a->exec_cb == exec_cb)) {
            anim_remove(a);
            deleted = true;
        }
        a = next;
    }
    return deleted;
}

// Unlike in lv_anim_delete, a null var is no wildcard here. If several match, the one started last
// is found, as new ones go to the head.
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
    for (lv_anim_t* a = g_anims; a; a = a->next) {
        if (a->var == var && (exec_cb == nullptr || a->exec_cb == exec_cb)) return a;
    }
    return nullptr;
}

uint32_t lv_anim_count_running(void) {
    uint32_t n = 0;
    for (lv_anim_t* a = g_anims; a; a = a->next) n++;
    return n;
}

uint32_t lv_anim_speed_to_time(uint32_t speed, int32_t start, int32_t end) {
    if (speed == 0) speed = 1;
    uint32_t d = (uint32_t)LV_ABS(start - end);
    // Speed is in units per second and the result in milliseconds: from 0 to 200 at 50 gives
    // 200000 / 50 = 4000. The product is 32 bits wide, so the distance must not exceed 4294967.
    uint32_t time = (d * 1000) / speed;
    return time == 0 ? 1 : time;
}

int32_t lv_anim_path_linear(const lv_anim_t* a) {
    // Also guards the division below against a zero duration.
    if (a->duration <= 0) return a->end_value;
    // Fixed-point progress, scaled back by the shift on the next line. Halfway through a run from
    // 0 to 100, step is half the resolution and the result is 50. 64-bit arithmetic keeps the
    // products from overflowing.
    int64_t step = ((int64_t)a->act_time * LV_ANIM_RESOLUTION) / a->duration;
    int64_t v = ((int64_t)(a->end_value - a->start_value) * step) >> LV_ANIM_RES_SHIFT;
    return (int32_t)(v + a->start_value);
}

// Cubic bezier through (0,0), (x1,y1), (x2,y2), (1,1) in 1/1024 steps, evaluated
// at the time fraction by searching t.
static int32_t bezier3(int32_t t, int32_t u0, int32_t u1, int32_t u2, int32_t u3) {
    // t runs from 0 to 1024. Three such factors scale the sum by 2^30, hence the shift by 30, and
    // with a control value of 1024 the terms reach 2^40, hence 64 bits.
    int64_t tt = t, rem = 1024 - t;
    int64_t v =
        rem * rem * rem * u0 + 3 * rem * rem * tt * u1 + 3 * rem * tt * tt * u2 + tt * tt * tt * u3;
    return (int32_t)(v >> 30);
}

static int32_t cubic_path(const lv_anim_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    if (a->duration <= 0) return a->end_value;
    int32_t x = (int32_t)(((int64_t)a->act_time * 1024) / a->duration);
    if (x > 1024) x = 1024;
    // Find t for x by bisection, then y(t).
    int32_t lo = 0, hi = 1024;
    // Finds the smallest t whose x reaches the wanted time. This works because x(t) does not fall
    // while x1 and x2 lie within 0 to 1024. Rounding mid down keeps it below hi, so the loop ends.
    while (lo < hi) {
        int32_t mid = (lo + hi) / 2;
        if (bezier3(mid, 0, x1, x2, 1024) < x)
            lo = mid + 1;
        else
            hi = mid;
    }
    int32_t y = bezier3(lo, 0, y1, y2, 1024);
    // At y = 1024 the shift returns the whole distance, so a finished run lands exactly on
    // end_value.
    int64_t v = ((int64_t)(a->end_value - a->start_value) * y) >> 10;
    return (int32_t)(v + a->start_value);
}

// Fast start, slow finish: at t = 512, x is 350 and y is 704, so about 34% of the time covers
// about 69% of the distance.
int32_t lv_anim_path_ease_out(const lv_anim_t* a) { return cubic_path(a, 0, 512, 593, 1024); }
// Slow start, fast finish: at t = 512, x is 673 and y is 320, so about 66% of the time covers
// about 31% of the distance.
int32_t lv_anim_path_ease_in(const lv_anim_t* a) { return cubic_path(a, 431, 0, 1024, 512); }
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) { return cubic_path(a, 431, 0, 593, 1024); }
int32_t lv_anim_path_step(const lv_anim_t* a) {
    return a->act_time >= a->duration ? a->end_value : a->start_value;
}

// Ends one run of an animation: repeats it, plays it back or removes it.
// Returns true when the animation was removed.
static bool anim_ready(lv_anim_t* a) {
    // The forward leg has ended, so values and durations are swapped for the way back: 0 to 100 in
    // 500 ms with a playback of 300 becomes 100 to 0 in 300 ms. A negative act_time is time still
    // to wait.
    if (a->playback_duration > 0 && !a->playback_now) {
        a->playback_now = true;
        a->act_time = -(int32_t)a->playback_delay;
        int32_t tmp = a->start_value;
        a->start_value = a->end_value;
        a->end_value = tmp;
        int32_t d = a->duration;
        a->duration = (int32_t)a->playback_duration;
        a->playback_duration = (uint32_t)d;
        return false;
    }
    // The way back has ended. Swapping again restores the forward settings, both for a repeat and
    // for the copy given to completed_cb. Only now is a repeat used up, so there and back count as
    // one.
    if (a->playback_now) {
        a->playback_now = false;
        int32_t tmp = a->start_value;
        a->start_value = a->end_value;
        a->end_value = tmp;
        int32_t d = a->duration;
        a->duration = (int32_t)a->playback_duration;
        a->playback_duration = (uint32_t)d;
    }
    if (a->repeat_cnt != LV_ANIM_REPEAT_INFINITE && a->repeat_cnt > 0) a->repeat_cnt--;
    if (a->repeat_cnt == 0) {
        lv_anim_completed_cb_t cb = a->completed_cb;
        // The node is freed before the callback runs, so the callback gets a copy. Removing it
        // first also lets the callback start a new animation for the same target without meeting
        // the finished one.
        lv_anim_t copy = *a;
        anim_remove(a);
        if (cb) cb(&copy);
        return true;
    }
    // start_cb_called stays set, so start_cb runs once and not on each repeat.
    a->act_time = -(int32_t)a->repeat_delay;
    return false;
}

static void anim_timer_cb(lv_timer_t* t) {
    LV_UNUSED(t);
    // Measured before the stamp moves on. A late pass therefore makes a larger step instead of
    // slowing the animations down.
    uint32_t elapsed = lv_tick_elaps(g_anim_last_run);
    g_anim_last_run = lv_tick_get();
    // Each animation advances once per run; list changes restart the walk,
    // with the animations already advanced marked by their run time.
    bool restart;
    do {
        restart = false;
        g_anim_list_changed = false;
        for (lv_anim_t* a = g_anims; a;) {
            lv_anim_t* next = a->next;
            // Already advanced in this pass. Without this test, a restart would add the elapsed
            // time twice.
            if (a->last_timer_run == g_anim_last_run) {
                a = next;
                continue;
            }
            a->last_timer_run = g_anim_last_run;
            int32_t new_act = a->act_time + (int32_t)elapsed;
            // True when the wait ends or, without a delay, on the first pass. From -20 with 33
            // elapsed, act_time becomes 13, so the overshoot counts as running time.
            if (a->act_time <= 0 && new_act >= 0 && !a->start_cb_called) {
                a->start_cb_called = true;
                if (a->start_cb) a->start_cb(a);
                // start_cb may have deleted a, so it is not touched again. If it survives, its
                // stamp is already set and it advances from its old act_time in the next pass.
                if (g_anim_list_changed) {
                    restart = true;
                    break;
                }
            }
            a->act_time = new_act;
            if (a->act_time >= 0) {
                // Clamping makes the path function see exactly the end of the run, so the last
                // value is not overshot.
                if (a->act_time > a->duration) a->act_time = a->duration;
                int32_t v = a->path_cb ? a->path_cb(a) : a->end_value;
                if (v != a->current_value) {
                    a->current_value = v;
                    if (a->exec_cb) a->exec_cb(a->var, v);
                }
                // exec_cb may have deleted a, so it is ended only if the list is unchanged.
                // Otherwise a finished animation stays clamped at its duration and is ended in the
                // next pass.
                if (!g_anim_list_changed && a->act_time >= a->duration) anim_ready(a);
            }
            if (g_anim_list_changed) {
                restart = true;
                break;
            }
            a = next;
        }
    } while (restart);
}

/*---------------------------------------------------------------------------
 * Areas
 *-------------------------------------------------------------------------*/
uint32_t lv_area_get_size(const lv_area_t* a) {
    // Both corners belong to the area, so 0,0 to 9,9 counts 100 pixels.
    return (uint32_t)(lv_area_get_width(a) * lv_area_get_height(a));
}
void lv_area_set(lv_area_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    a->x1 = x1;
    a->y1 = y1;
    a->x2 = x2;
    a->y2 = y2;
}
void lv_area_move(lv_area_t* a, int32_t dx, int32_t dy) {
    a->x1 += dx;
    a->x2 += dx;
    a->y1 += dy;
    a->y2 += dy;
}
// The extra is added on each side, so the width grows by twice w_extra. Negative values shrink the
// area and may turn it inside out.
void lv_area_increase(lv_area_t* a, int32_t w_extra, int32_t h_extra) {
    a->x1 -= w_extra;
    a->x2 += w_extra;
    a->y1 -= h_extra;
    a->y2 += h_extra;
}
bool lv_area_intersect(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2) {
    // Built in a local first, so res may be the same object as a1 or a2. Without overlap, res
    // still receives inverted corners: 0..9 and 20..29 give x1 = 20 and x2 = 9. Callers must check
    // the result before using it.
    lv_area_t r{LV_MAX(a1->x1, a2->x1), LV_MAX(a1->y1, a2->y1), LV_MIN(a1->x2, a2->x2),
                LV_MIN(a1->y2, a2->y2)};
    *res = r;
    return r.x1 <= r.x2 && r.y1 <= r.y2;
}
void lv_area_join(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2) {
    // The bounding box of both, which can include pixels that belong to neither. join_areas weighs
    // that cost.
    lv_area_t r{LV_MIN(a1->x1, a2->x1), LV_MIN(a1->y1, a2->y1), LV_MAX(a1->x2, a2->x2),
                LV_MAX(a1->y2, a2->y2)};
    *res = r;
}
bool lv_area_is_on(const lv_area_t* a1, const lv_area_t* a2) {
    // Sharing a single row or column counts as overlap: 0..9 meets 9..20 but not 10..20.
    return a1->x1 <= a2->x2 && a1->x2 >= a2->x1 && a1->y1 <= a2->y2 && a1->y2 >= a2->y1;
}
bool lv_area_is_in(const lv_area_t* in, const lv_area_t* holder, int32_t radius) {
    // The radius is ignored, so corners are tested as square.
    LV_UNUSED(radius);
    return in->x1 >= holder->x1 && in->y1 >= holder->y1 && in->x2 <= holder->x2 &&
           in->y2 <= holder->y2;
}
bool lv_area_is_point_on(const lv_area_t* a, const lv_point_t* p, int32_t radius) {
    LV_UNUSED(radius);
    return p->x >= a->x1 && p->x <= a->x2 && p->y >= a->y1 && p->y <= a->y2;
}

/*---------------------------------------------------------------------------
 * Colours
 *-------------------------------------------------------------------------*/
uint8_t lv_color_luminance(lv_color_t c) {
    // The weights add up to 256, so the shift by 8 keeps the full range: white gives 255 and black
    // 0.
    return (uint8_t)((c.red * 77 + c.green * 151 + c.blue * 28) >> 8);
}

uint8_t lv_color_format_get_bpp(lv_color_format_t cf) {
    switch (cf) {
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_A1:
            return 1;
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_A2:
            return 2;
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_A4:
            return 4;
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_A8:
        case LV_COLOR_FORMAT_I8:
            return 8;
        case LV_COLOR_FORMAT_RGB565:
            return 16;
        case LV_COLOR_FORMAT_RGB565A8:
            return 16;  // plus an alpha plane after the colour plane
        case LV_COLOR_FORMAT_RGB888:
            return 24;
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888:
            return 32;
        default:
            // Unlisted formats give 0, and so a stride of 0 in lv_draw_buf_width_to_stride.
            return 0;
    }
}

uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf) {
    // Rounds up to whole bytes with no further row alignment: 10 pixels take 2 bytes at 1 bit each
    // and 30 bytes at 24 bits.
    return (w * lv_color_format_get_bpp(cf) + 7) >> 3;
}
