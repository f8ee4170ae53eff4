// The graphics library: a compact retained-mode object tree with styles,
// themes, flex layout, scrolling, timers, animations, displays rendered by a
// software renderer on its own thread, fonts, images and a few widgets.
//
// One thread at a time: every call is made with the global lock held
// (lv_lock/lv_unlock), or from inside lv_timer_handler, which takes it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

/*---------------------------------------------------------------------------
 * Configuration
 *-------------------------------------------------------------------------*/
#define LV_DEF_REFR_PERIOD 16  // display refresh period, ms
#define LV_DPI_DEF 130
#define LV_INV_BUF_SIZE 32  // invalidated areas kept per display
#define LV_DRAW_THREAD_STACK_SIZE 4096
#define LV_DRAW_THREAD_NAME "swdraw"
#define LV_FS_DEFAULT_DRIVER_LETTER 'C'
#define LV_LABEL_DOT_NUM 3
#define LV_LABEL_WAIT_CHAR_COUNT 3    // spaces between the ends of a circular scroll
#define LV_LABEL_DEF_SCROLL_SPEED 25  // px per second

/*---------------------------------------------------------------------------
 * Basic types
 *-------------------------------------------------------------------------*/
typedef enum {
    // Failure is 0 and success is 1, so a result can be tested like a bool. lv_fs_res_t is the
    // other way round: there 0 means success.
    LV_RESULT_INVALID = 0,
    LV_RESULT_OK = 1,
} lv_result_t;

typedef uint8_t lv_opa_t;
// The percent names are 255 * p / 100 rounded down: 30 % is 76.5 and becomes 76, 70 % is 178.5 and
// becomes 178. Two names share 0 and two share 255.
enum {
    LV_OPA_TRANSP = 0,
    LV_OPA_0 = 0,
    LV_OPA_10 = 25,
    LV_OPA_20 = 51,
    LV_OPA_30 = 76,
    LV_OPA_40 = 102,
    LV_OPA_50 = 127,
    LV_OPA_60 = 153,
    LV_OPA_70 = 178,
    LV_OPA_80 = 204,
    LV_OPA_90 = 229,
    LV_OPA_100 = 255,
    LV_OPA_COVER = 255,
};
#define LV_OPA_MIN 2
#define LV_OPA_MAX 253

// Blue comes first in memory, so a brace initialiser lists blue, green, red. Use lv_color_make to
// write the channels in the usual order.
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} lv_color_t;

// On a little-endian target these four bytes read as one 32-bit word 0xAARRGGBB, the same
// arrangement that lv_color_to_u32 returns.
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t alpha;
} lv_color32_t;

// The widths 5 + 6 + 5 fill one 16-bit unit. Where bit-fields are laid out from the lowest bit, as
// on the usual little-endian targets, full red is 0xF800, full green 0x07E0 and full blue 0x001F.
typedef struct {
    uint16_t blue : 5;
    uint16_t green : 6;
    uint16_t red : 5;
} lv_color16_t;

inline lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) { return lv_color_t{b, g, r}; }
// The casts keep the low byte of each shift: 0x112233 gives red 0x11, green 0x22 and blue 0x33.
// Bits above 23 are dropped, so an alpha byte in the input has no effect.
inline lv_color_t lv_color_hex(uint32_t c) {
    return lv_color_make((uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c);
}
inline lv_color_t lv_color_white() { return lv_color_make(255, 255, 255); }
inline lv_color_t lv_color_black() { return lv_color_make(0, 0, 0); }
// The alpha byte is set to 0xFF, so red 0x11, green 0x22, blue 0x33 gives 0xFF112233. lv_color_hex
// turns that back into the same colour.
inline uint32_t lv_color_to_u32(lv_color_t c) {
    return 0xFF000000u | ((uint32_t)c.red << 16) | ((uint32_t)c.green << 8) | c.blue;
}
inline bool lv_color_eq(lv_color_t a, lv_color_t b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}
// Luminance of a colour: (77 r + 151 g + 28 b) / 256 (white stays 255).
uint8_t lv_color_luminance(lv_color_t c);

// The numbers are explicit because images carry them in the one-byte `cf` field of their header;
// changing one would misread existing images. A1, A2 and A4 stand last in the list, but their
// values 0x0B to 0x0D lie between I8 and A8.
typedef enum : uint8_t {
    LV_COLOR_FORMAT_UNKNOWN = 0x00,
    LV_COLOR_FORMAT_RAW = 0x01,
    LV_COLOR_FORMAT_RAW_ALPHA = 0x02,
    LV_COLOR_FORMAT_L8 = 0x06,
    LV_COLOR_FORMAT_I1 = 0x07,
    LV_COLOR_FORMAT_I2 = 0x08,
    LV_COLOR_FORMAT_I4 = 0x09,
    LV_COLOR_FORMAT_I8 = 0x0A,
    LV_COLOR_FORMAT_A8 = 0x0E,
    LV_COLOR_FORMAT_RGB888 = 0x0F,
    LV_COLOR_FORMAT_ARGB8888 = 0x10,
    LV_COLOR_FORMAT_XRGB8888 = 0x11,
    LV_COLOR_FORMAT_RGB565 = 0x12,
    LV_COLOR_FORMAT_RGB565A8 = 0x14,
    LV_COLOR_FORMAT_A1 = 0x0B,
    LV_COLOR_FORMAT_A2 = 0x0C,
    LV_COLOR_FORMAT_A4 = 0x0D,
} lv_color_format_t;

// Bits per pixel of a colour format (0 for unknown ones).
uint8_t lv_color_format_get_bpp(lv_color_format_t cf);
// A range test that relies on I1 to I8 being the consecutive values 0x07 to 0x0A. A format placed
// between them would count as indexed.
inline bool lv_color_format_is_indexed(lv_color_format_t cf) {
    return cf >= LV_COLOR_FORMAT_I1 && cf <= LV_COLOR_FORMAT_I8;
}
// One palette entry for each value a pixel can take: 4 bits per pixel give 1 << 4 = 16 entries, 8
// bits give 256. Formats without a palette give 0.
inline uint32_t lv_color_format_palette_size(lv_color_format_t cf) {
    return lv_color_format_is_indexed(cf) ? (1u << lv_color_format_get_bpp(cf)) : 0u;
}
// Bytes of one row at the natural stride (rounded up to whole bytes).
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf);

/*---------------------------------------------------------------------------
 * Coordinates and areas
 *-------------------------------------------------------------------------*/
#define LV_COORD_TYPE_SHIFT 29
// Two bits, 29 and 30, hold the type of a coordinate (mask 0x60000000). They sit below the sign
// bit, so negative pixel values stay ordinary int32_t numbers.
#define LV_COORD_TYPE_MASK (3 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_TYPE_SPEC (1 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_TYPE_PX 0
// The largest pixel value is 536870911, which has both type bits clear. One more would set bit 29
// and turn the number into a special value.
#define LV_COORD_MAX ((1 << LV_COORD_TYPE_SHIFT) - 1)
#define LV_COORD_MIN (-LV_COORD_MAX)
// Compares both type bits and not just bit 29. A small negative pixel value such as -1 has bits 29
// and 30 set, which differs from the special pattern, so it is still taken as pixels.
#define LV_COORD_IS_SPEC(x) ((((int32_t)(x)) & LV_COORD_TYPE_MASK) == LV_COORD_TYPE_SPEC)
#define LV_COORD_IS_PX(x) (!LV_COORD_IS_SPEC(x))
#define LV_COORD_SET_SPEC(x) ((int32_t)(x) | LV_COORD_TYPE_SPEC)
// Meant for special values. On a negative pixel value it would clear the two type bits as well and
// give a different number.
#define LV_COORD_PLAIN(x) ((int32_t)(x) & ~LV_COORD_TYPE_MASK)
#define LV_PCT_STORED_MAX 1000
// A percentage from 0 to 1000 is stored as it is, a negative one as 1000 - x: 50 is stored as 50
// and -25 as 1025. Keep x between -1000 and 1000, because stored numbers from 1001 to 2000 stand
// for negatives. The macro evaluates x more than once.
#define LV_PCT(x) ((x) < 0 ? LV_COORD_SET_SPEC(1000 - (x)) : LV_COORD_SET_SPEC(x))
// The limit 2000 is the stored form of -100 % times ten, that is -1000 %. It keeps
// LV_SIZE_CONTENT, stored as 2001, from being taken for a percentage.
#define LV_COORD_IS_PCT(x) (LV_COORD_IS_SPEC(x) && LV_COORD_PLAIN(x) <= 2000)
// Undoes LV_PCT: a stored 1025 is above 1000 and gives 1000 - 1025 = -25, a stored 50 gives 50.
// Check LV_COORD_IS_PCT first, since a pixel value would be decoded as well.
#define LV_COORD_GET_PCT(x)                                                        \
    (LV_COORD_PLAIN(x) > LV_PCT_STORED_MAX ? LV_PCT_STORED_MAX - LV_COORD_PLAIN(x) \
                                           : LV_COORD_PLAIN(x))
// The first plain number above the percentage range, so no percentage within its limits can
// produce it.
#define LV_SIZE_CONTENT LV_COORD_SET_SPEC(2001)
// As a function it evaluates its argument once, which makes it the choice for an argument with
// side effects.
inline int32_t lv_pct(int32_t x) { return LV_PCT(x); }

// LV_MIN, LV_MAX and the macros built from them evaluate an argument twice, so pass no calls with
// side effects and no i++.
#define LV_MIN(a, b) ((a) < (b) ? (a) : (b))
#define LV_MAX(a, b) ((a) > (b) ? (a) : (b))
#define LV_ABS(x) ((x) > 0 ? (x) : (-(x)))
// The upper limit is applied last: LV_CLAMP(0, 300, 255) goes through 300 to 255. If lo is greater
// than hi, the result is hi.
#define LV_CLAMP(lo, v, hi) (LV_MIN(LV_MAX(lo, v), hi))
#define LV_UNUSED(x) ((void)(x))

typedef struct {
    int32_t x;
    int32_t y;
} lv_point_t;

// Both corners belong to the area. One that covers a single pixel has x1 == x2 and y1 == y2, and
// an empty one has x2 == x1 - 1.
typedef struct {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
} lv_area_t;

// The + 1 counts the inclusive right edge: x1 = 10 and x2 = 19 cover 10 pixels. To set a width w,
// use x2 = x1 + w - 1.
inline int32_t lv_area_get_width(const lv_area_t* a) { return a->x2 - a->x1 + 1; }
inline int32_t lv_area_get_height(const lv_area_t* a) { return a->y2 - a->y1 + 1; }
uint32_t lv_area_get_size(const lv_area_t* a);
void lv_area_set(lv_area_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
inline void lv_area_copy(lv_area_t* dst, const lv_area_t* src) { *dst = *src; }
void lv_area_move(lv_area_t* a, int32_t dx, int32_t dy);
void lv_area_increase(lv_area_t* a, int32_t w_extra, int32_t h_extra);
// Intersection of a1 and a2 into res; false when they do not overlap.
bool lv_area_intersect(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2);
void lv_area_join(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2);
bool lv_area_is_on(const lv_area_t* a1, const lv_area_t* a2);
bool lv_area_is_in(const lv_area_t* in, const lv_area_t* holder, int32_t radius);
bool lv_area_is_point_on(const lv_area_t* a, const lv_point_t* p, int32_t radius);

// The values after the first are implicit, so a name inserted in the middle shifts the ones behind
// it. Inside positions end with LV_ALIGN_CENTER (9); the OUT positions follow from 10 on.
typedef enum : uint8_t {
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT,
    LV_ALIGN_TOP_MID,
    LV_ALIGN_TOP_RIGHT,
    LV_ALIGN_BOTTOM_LEFT,
    LV_ALIGN_BOTTOM_MID,
    LV_ALIGN_BOTTOM_RIGHT,
    LV_ALIGN_LEFT_MID,
    LV_ALIGN_RIGHT_MID,
    LV_ALIGN_CENTER,
    LV_ALIGN_OUT_TOP_LEFT,
    LV_ALIGN_OUT_TOP_MID,
    LV_ALIGN_OUT_TOP_RIGHT,
    LV_ALIGN_OUT_BOTTOM_LEFT,
    LV_ALIGN_OUT_BOTTOM_MID,
    LV_ALIGN_OUT_BOTTOM_RIGHT,
    LV_ALIGN_OUT_LEFT_TOP,
    LV_ALIGN_OUT_LEFT_MID,
    LV_ALIGN_OUT_LEFT_BOTTOM,
    LV_ALIGN_OUT_RIGHT_TOP,
    LV_ALIGN_OUT_RIGHT_MID,
    LV_ALIGN_OUT_RIGHT_BOTTOM,
} lv_align_t;

// One bit per direction, so directions combine with OR: HOR is 3, VER is 12 and ALL is 15. They
// fit the four-bit scroll_dir field of lv_obj_spec_attr_t, which has no room for a fifth bit.
typedef enum : uint8_t {
    LV_DIR_NONE = 0x00,
    LV_DIR_LEFT = (1 << 0),
    LV_DIR_RIGHT = (1 << 1),
    LV_DIR_TOP = (1 << 2),
    LV_DIR_BOTTOM = (1 << 3),
    LV_DIR_HOR = LV_DIR_LEFT | LV_DIR_RIGHT,
    LV_DIR_VER = LV_DIR_TOP | LV_DIR_BOTTOM,
    LV_DIR_ALL = LV_DIR_HOR | LV_DIR_VER,
} lv_dir_t;

/*---------------------------------------------------------------------------
 * Memory, logging, assertions, lock, tick
 *-------------------------------------------------------------------------*/
void* lv_malloc(size_t size);
void* lv_malloc_zeroed(size_t size);
void* lv_realloc(void* p, size_t size);
void lv_free(void* p);
char* lv_strdup(const char* s);

typedef int8_t lv_log_level_t;
#define LV_LOG_LEVEL_TRACE 0
#define LV_LOG_LEVEL_INFO 1
#define LV_LOG_LEVEL_WARN 2
#define LV_LOG_LEVEL_ERROR 3
#define LV_LOG_LEVEL_USER 4
#define LV_LOG_LEVEL_NONE 5

typedef void (*lv_log_print_g_cb_t)(lv_log_level_t level, const char* buf);
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
// One log line: "[Level]\t(time, +delta)\t func: text file:line\n" shortened to
// "[Level] text\n"; the callback gets the line with its line end.
void lv_log_add(lv_log_level_t level, const char* file, int line, const char* func,
                const char* format, ...) __attribute__((format(printf, 5, 6)));

// These have to be macros so that __FILE__, __LINE__ and __func__ name the caller. The first
// argument must be a printf format; the attribute on lv_log_add lets the compiler check the rest
// against it.
#define LV_LOG_TRACE(...) lv_log_add(LV_LOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_INFO(...) lv_log_add(LV_LOG_LEVEL_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_WARN(...) lv_log_add(LV_LOG_LEVEL_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_ERROR(...) lv_log_add(LV_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_USER(...) lv_log_add(LV_LOG_LEVEL_USER, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Called after "Asserted at expression: %s (%s)" has been logged; never returns.
[[noreturn]] void lv_assert_handler(void);
// The do/while (0) makes the macro one statement, so it can stand in an if/else without braces.
// The expression is evaluated once, and as the handler does not return, the code behind the macro
// may rely on it being true.
#define LV_ASSERT_MSG(expr, msg)                                         \
    do {                                                                 \
        if (!(expr)) {                                                   \
            LV_LOG_ERROR("Asserted at expression: %s (%s)", #expr, msg); \
            lv_assert_handler();                                         \
        }                                                                \
    } while (0)
#define LV_ASSERT(expr) LV_ASSERT_MSG(expr, "")
// The stringised text is the whole comparison: LV_ASSERT_NULL(buf) logs "Asserted at expression:
// buf != NULL (NULL pointer)".
#define LV_ASSERT_NULL(p) LV_ASSERT_MSG(p != NULL, "NULL pointer")
#define LV_ASSERT_MALLOC(p) LV_ASSERT_MSG(p != NULL, "Out of memory")
#define LV_ASSERT_OBJ(obj, class_p) LV_ASSERT_MSG(obj != NULL, "Invalid object")

void lv_init(void);
bool lv_is_initialized(void);
void lv_lock(void);
void lv_unlock(void);

typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);
void lv_tick_set_cb(lv_tick_get_cb_t cb);
void lv_delay_set_cb(lv_delay_cb_t cb);
void lv_tick_inc(uint32_t tick_period);
// A 32-bit millisecond tick wraps to 0 after about 49.7 days. Compare two times through their
// unsigned difference, which stays right across the wrap, and not with < or >.
uint32_t lv_tick_get(void);
uint32_t lv_tick_elaps(uint32_t prev_tick);
void lv_delay_ms(uint32_t ms);

/*---------------------------------------------------------------------------
 * Operating-system layer (implemented by the port)
 *-------------------------------------------------------------------------*/
typedef enum {
    LV_THREAD_PRIO_LOWEST,
    LV_THREAD_PRIO_LOW,
    LV_THREAD_PRIO_MID,
    LV_THREAD_PRIO_HIGH,
    LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

// The port decides what the handles point to (runtime threads and mutexes on
// the device, host threads in the host build).
struct TokaThread;
// Declared but not defined here, so code that includes this header can pass the pointer on but not
// look inside. The host port stores a std::mutex behind it.
struct TokaMutex;
struct lv_thread_t {
    TokaThread* toka_thread;
    void (*callback)(void*);
    void* user_data;
};
struct lv_mutex_t {
    TokaMutex* toka_mutex;
};
// The members are for the port alone. In the host port sync_thread owns an allocated object from
// lv_thread_sync_init on, so each initialised sync needs an lv_thread_sync_delete.
struct lv_thread_sync_t {
    void* sync_thread;  // the waiting thread, or null
    bool sync_pending;  // a signal arrived while nobody waited
};

// How much of this counts depends on the port: the host one ignores name, prio and stack_size and
// aborts when thread or callback is null.
lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data);
// Check the result. The host port returns LV_RESULT_INVALID and leaves the thread running, so a
// worker should be told to finish by other means.
lv_result_t lv_thread_delete(lv_thread_t* thread);
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_mutex_delete(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

/*---------------------------------------------------------------------------
 * Timers
 *-------------------------------------------------------------------------*/
struct lv_timer_t;
typedef void (*lv_timer_cb_t)(lv_timer_t* timer);
// Timers are chained through `next`. The period counts from last_run: with last_run = 1000 and
// period = 16 the timer is due at tick 1016.
struct lv_timer_t {
    uint32_t period;
    uint32_t last_run;
    lv_timer_cb_t timer_cb;
    void* user_data;
    int32_t repeat_count;  // -1: forever
    bool paused;
    bool auto_delete;
    lv_timer_t* next;
};
// The largest uint32_t, so it survives a minimum over waiting times when there was no real one.
// Test for it before using such a value as a sleep time.
#define LV_NO_TIMER_READY 0xFFFFFFFF

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data);
lv_timer_t* lv_timer_create_basic(void);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
void lv_timer_ready(lv_timer_t* timer);
void lv_timer_reset(lv_timer_t* timer);
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count);
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete);
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data);
inline void* lv_timer_get_user_data(lv_timer_t* timer) { return timer->user_data; }
inline bool lv_timer_get_paused(lv_timer_t* timer) { return timer->paused; }
// Runs the due timers (under the global lock); returns ms until the next one.
uint32_t lv_timer_handler(void);
// Runs lv_timer_handler only once the time it last asked to wait has passed.
void lv_timer_periodic_handler(void);

/*---------------------------------------------------------------------------
 * Animations
 *-------------------------------------------------------------------------*/
struct lv_anim_t;
// The first parameter is void*, so a setter that takes an lv_obj_t*, such as lv_obj_set_x, needs a
// small wrapper with this signature.
typedef void (*lv_anim_exec_xcb_t)(void* var, int32_t value);
// A path function gets the whole animation because it works out the value from start_value,
// end_value, act_time and duration.
typedef int32_t (*lv_anim_path_cb_t)(const lv_anim_t* a);
typedef void (*lv_anim_completed_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_start_cb_t)(lv_anim_t* a);
typedef int32_t (*lv_anim_get_value_cb_t)(lv_anim_t* a);
// Uses up the highest count, so the largest finite repeat count is 0xFFFFFFFE.
#define LV_ANIM_REPEAT_INFINITE 0xFFFFFFFFu
#define LV_ANIM_PLAYTIME_INFINITE 0xFFFFFFFFu
// Fixed-point scale for progress, where 1024 stands for the full way. It must stay equal to 1 <<
// LV_ANIM_RES_SHIFT: half way is 512, and (512 * 100) >> 10 gives 50 of 100.
#define LV_ANIM_RESOLUTION 1024
#define LV_ANIM_RES_SHIFT 10
typedef enum { LV_ANIM_OFF = 0, LV_ANIM_ON = 1 } lv_anim_enable_t;

// The same type serves as the caller's template and as the running copy. The pair of var and
// exec_cb identifies a running animation, so two animations of one object need different exec_cb
// functions to run side by side.
struct lv_anim_t {
    void* var;
    lv_anim_exec_xcb_t exec_cb;
    lv_anim_path_cb_t path_cb;
    lv_anim_start_cb_t start_cb;
    lv_anim_completed_cb_t completed_cb;
    lv_anim_get_value_cb_t get_value_cb;
    void* user_data;
    int32_t start_value;
    int32_t current_value;
    int32_t end_value;
    int32_t duration;
    int32_t act_time;  // negative while the delay runs
    uint32_t playback_delay;
    uint32_t playback_duration;
    uint32_t repeat_delay;
    uint32_t repeat_cnt;
    bool playback_now;
    bool early_apply;
    bool start_cb_called;
    uint32_t last_timer_run;
    lv_anim_t* next;
};

// Call it before the setters below. They each write their own fields and leave the rest alone, so
// an lv_anim_t on the stack would otherwise keep random callbacks and counts.
void lv_anim_init(lv_anim_t* a);
inline void lv_anim_set_var(lv_anim_t* a, void* var) { a->var = var; }
inline void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t cb) { a->exec_cb = cb; }
// Stored as int32_t to be comparable with the signed act_time, so the duration has to stay below
// 2^31 ms.
inline void lv_anim_set_duration(lv_anim_t* a, uint32_t d) { a->duration = (int32_t)d; }
// A delay is a start before time zero: 300 sets act_time to -300, and the animation proper begins
// when act_time has counted up to 0. No separate delay field exists.
inline void lv_anim_set_delay(lv_anim_t* a, uint32_t delay) { a->act_time = -(int32_t)delay; }
// current_value starts out equal to the start value, so a read before the first step gives a
// meaningful number.
inline void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end) {
    a->start_value = start;
    a->current_value = start;
    a->end_value = end;
}
inline void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t cb) { a->path_cb = cb; }
inline void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t cb) {
    a->completed_cb = cb;
}
inline void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t cb) { a->start_cb = cb; }
inline void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt) { a->repeat_cnt = cnt; }
inline void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t d) { a->repeat_delay = d; }
inline void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t d) { a->playback_duration = d; }
inline void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t d) { a->playback_delay = d; }
inline void lv_anim_set_early_apply(lv_anim_t* a, bool en) { a->early_apply = en; }
inline void lv_anim_set_user_data(lv_anim_t* a, void* user_data) { a->user_data = user_data; }
// Gives what act_time says now, not what was once set: after 100 ms of a 300 ms delay act_time is
// -200 and the result is 200. Once the delay is over it is 0.
inline uint32_t lv_anim_get_delay(const lv_anim_t* a) {
    return a->act_time < 0 ? (uint32_t)-a->act_time : 0;
}
// Starts a copy of the template; an animation with the same var and exec_cb is replaced.
lv_anim_t* lv_anim_start(const lv_anim_t* a);
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb);
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb);
uint32_t lv_anim_count_running(void);
// Speed is in units per second and the result in milliseconds: at LV_LABEL_DEF_SCROLL_SPEED, 25 px
// per second, the way from 0 to 100 takes 4000 ms.
uint32_t lv_anim_speed_to_time(uint32_t speed, int32_t start, int32_t end);
int32_t lv_anim_path_linear(const lv_anim_t* a);
int32_t lv_anim_path_ease_out(const lv_anim_t* a);
int32_t lv_anim_path_ease_in(const lv_anim_t* a);
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a);
int32_t lv_anim_path_step(const lv_anim_t* a);

/*---------------------------------------------------------------------------
 * Fonts and text
 *-------------------------------------------------------------------------*/
struct lv_font_t;
// Announced this early because lv_font_t's bitmap function takes a pointer to it; the definition
// follows in the drawing part.
struct lv_draw_buf_t;

// The value is the number of bits per pixel, which gives the bitmap size: a 10 x 12 glyph in A4
// has 120 * 4 = 480 bits, 60 bytes.
typedef enum : uint8_t {
    LV_FONT_GLYPH_FORMAT_NONE = 0,
    LV_FONT_GLYPH_FORMAT_A1 = 0x01,
    LV_FONT_GLYPH_FORMAT_A2 = 0x02,
    LV_FONT_GLYPH_FORMAT_A4 = 0x04,
    LV_FONT_GLYPH_FORMAT_A8 = 0x08,
} lv_font_glyph_format_t;

// The result of a glyph lookup and the input for fetching its bitmap. lv_font_get_glyph_bitmap
// gets no font argument, so resolved_font has to name the font that really supplied the glyph,
// which may be a fallback.
typedef struct {
    const lv_font_t* resolved_font;
    uint16_t adv_w;
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;
    int16_t ofs_y;
    lv_font_glyph_format_t format;
    uint8_t is_placeholder : 1;
    uint32_t gid;
} lv_font_glyph_dsc_t;

typedef enum : uint8_t {
    LV_FONT_SUBPX_NONE,
    LV_FONT_SUBPX_HOR,
    LV_FONT_SUBPX_VER,
    LV_FONT_SUBPX_BOTH,
} lv_font_subpx_t;

// A font is a pair of functions plus the data they work on. `dsc` is untyped because just those
// functions know its layout, so functions and dsc must be exchanged together.
struct lv_font_t {
    bool (*get_glyph_dsc)(const lv_font_t*, lv_font_glyph_dsc_t*, uint32_t letter,
                          uint32_t letter_next);
    // Packed bitmap of the glyph: box_w * box_h values of `format` bits, rows
    // following each other without padding.
    const void* (*get_glyph_bitmap)(lv_font_glyph_dsc_t*, lv_draw_buf_t*);
    int32_t line_height;
    int32_t base_line;
    uint8_t subpx : 2;
    uint8_t kerning : 1;
    int8_t underline_position;
    int8_t underline_thickness;
    const void* dsc;
    // The next font to ask for a letter that this one lacks. The chain has to end in null and must
    // not lead back to an earlier font.
    const lv_font_t* fallback;
    void* user_data;
};

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc_out, uint32_t letter,
                           uint32_t letter_next);
const void* lv_font_get_glyph_bitmap(lv_font_glyph_dsc_t* g_dsc, lv_draw_buf_t* draw_buf);
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next);
inline int32_t lv_font_get_line_height(const lv_font_t* font) { return font->line_height; }
// The font objects get when no style gives one (settable, may be null).
const lv_font_t* lv_font_get_default(void);
void lv_font_set_default(const lv_font_t* font);
// This is a call, not a constant: it can return null, and a later lv_font_set_default changes what
// it gives. Do not use it where a constant initialiser is needed.
#define LV_FONT_DEFAULT lv_font_get_default()

// Compiled text-font format.
typedef struct {
    // Index into glyph_bitmap, which has byte elements. With 20 bits the last glyph of a font must
    // start at or below byte 1048575.
    uint32_t bitmap_index : 20;
    // Twelve bits of sixteenths reach 4095 / 16, just under 256 pixels. An advance of 8.5 pixels
    // is stored as 136.
    uint32_t adv_w : 12;  // 1/16 pixel
    uint8_t box_w;
    uint8_t box_h;
    int8_t ofs_x;
    int8_t ofs_y;
} lv_font_fmt_txt_glyph_dsc_t;

typedef enum : uint8_t {
    LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL,
    LV_FONT_FMT_TXT_CMAP_SPARSE_FULL,
    LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY,
    LV_FONT_FMT_TXT_CMAP_SPARSE_TINY,
} lv_font_fmt_txt_cmap_type_t;

// Maps a range of code points to glyph ids. In the plain FORMAT0_TINY case the id is letter -
// range_start + glyph_id_start: with range_start 32 and glyph_id_start 1 the letter 65 has glyph
// 65 - 32 + 1 = 34. The sparse types search unicode_list, whose entries are offsets from
// range_start.
typedef struct {
    uint32_t range_start;
    uint16_t range_length;
    uint16_t glyph_id_start;
    const uint16_t* unicode_list;
    const void* glyph_id_ofs_list;
    uint16_t list_length;
    lv_font_fmt_txt_cmap_type_t type;
} lv_font_fmt_txt_cmap_t;

// glyph_ids holds a left and a right id for each pair, so a pair takes 2 bytes with 1-byte ids and
// 4 bytes with 2-byte ids. `values` has one signed adjustment per pair, in the same order.
typedef struct {
    const void* glyph_ids;
    const int8_t* values;
    uint32_t pair_cnt : 30;
    uint32_t glyph_ids_size : 2;  // 0: 1 byte ids, 1: 2 byte ids
} lv_font_fmt_txt_kern_pair_t;

// Kerning as a table of left by right classes, where class 0 means none. The value sits at (left -
// 1) * right_class_cnt + (right - 1): with 3 right classes, left 2 and right 3 use index 1 * 3 + 2
// = 5.
typedef struct {
    const int8_t* class_pair_values;
    const uint8_t* left_class_mapping;
    const uint8_t* right_class_mapping;
    uint8_t left_class_cnt;
    uint8_t right_class_cnt;
} lv_font_fmt_txt_kern_classes_t;

typedef enum : uint8_t {
    LV_FONT_FMT_TXT_PLAIN = 0,
    LV_FONT_FMT_TXT_COMPRESSED = 1,
    LV_FONT_FMT_TXT_COMPRESSED_NO_PREFILTER = 2,
} lv_font_fmt_txt_bitmap_format_t;

// kern_dsc has no type of its own: kern_classes set to 1 means it points to
// lv_font_fmt_txt_kern_classes_t, 0 means lv_font_fmt_txt_kern_pair_t. The bit-fields add up to 16
// bits, and nine of them limit a font to 511 cmaps.
typedef struct {
    const uint8_t* glyph_bitmap;
    const lv_font_fmt_txt_glyph_dsc_t* glyph_dsc;
    const lv_font_fmt_txt_cmap_t* cmaps;
    const void* kern_dsc;
    uint16_t kern_scale;
    uint16_t cmap_num : 9;
    uint16_t bpp : 4;
    uint16_t kern_classes : 1;
    uint16_t bitmap_format : 2;
} lv_font_fmt_txt_dsc_t;

bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t* font, lv_font_glyph_dsc_t* dsc_out,
                                   uint32_t unicode_letter, uint32_t unicode_letter_next);
const void* lv_font_get_bitmap_fmt_txt(lv_font_glyph_dsc_t* g_dsc, lv_draw_buf_t* draw_buf);

// Binary font files (as the font converter's "bin" format writes them).
lv_font_t* lv_binfont_create(const char* path);
lv_font_t* lv_binfont_create_from_buffer(const void* buffer, uint32_t size);
void lv_binfont_destroy(lv_font_t* font);

typedef enum : uint8_t {
    LV_TEXT_FLAG_NONE = 0x00,
    LV_TEXT_FLAG_EXPAND = 0x01,  // no line breaks at the maximum width
    LV_TEXT_FLAG_FIT = 0x02,
} lv_text_flag_t;

typedef enum : uint8_t {
    LV_TEXT_ALIGN_AUTO,
    LV_TEXT_ALIGN_LEFT,
    LV_TEXT_ALIGN_CENTER,
    LV_TEXT_ALIGN_RIGHT,
} lv_text_align_t;

void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font,
                      int32_t letter_space, int32_t line_space, int32_t max_width,
                      lv_text_flag_t flag);
int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font,
                          int32_t letter_space);
// Byte length of the next line of `txt` that fits into max_width.
uint32_t lv_text_get_next_line(const char* txt, const lv_font_t* font, int32_t letter_space,
                               int32_t max_width, int32_t* used_width, lv_text_flag_t flag);
// Decodes the character at byte index *i and moves *i behind it, so the index counts bytes and not
// characters. For the UTF-8 bytes C3 A9 at index 0 it returns 0xE9 and leaves *i at 2.
uint32_t lv_text_encoded_next(const char* txt, uint32_t* i);

/*---------------------------------------------------------------------------
 * Styles
 *-------------------------------------------------------------------------*/
typedef uint8_t lv_style_prop_t;
// Numbered without gaps from 1, with 0 kept for "no property". LV_STYLE_PROP_COUNT is thus one
// more than the last real property, and an array indexed by property needs that many entries. A
// new property goes before it and also needs a row in LV_STYLE_SETTERS.
enum {
    LV_STYLE_PROP_INV = 0,
    LV_STYLE_WIDTH,
    LV_STYLE_HEIGHT,
    LV_STYLE_LENGTH,
    LV_STYLE_MIN_WIDTH,
    LV_STYLE_MAX_WIDTH,
    LV_STYLE_MIN_HEIGHT,
    LV_STYLE_MAX_HEIGHT,
    LV_STYLE_X,
    LV_STYLE_Y,
    LV_STYLE_ALIGN,
    LV_STYLE_RADIUS,
    LV_STYLE_PAD_TOP,
    LV_STYLE_PAD_BOTTOM,
    LV_STYLE_PAD_LEFT,
    LV_STYLE_PAD_RIGHT,
    LV_STYLE_PAD_ROW,
    LV_STYLE_PAD_COLUMN,
    LV_STYLE_LAYOUT,
    LV_STYLE_MARGIN_TOP,
    LV_STYLE_MARGIN_BOTTOM,
    LV_STYLE_MARGIN_LEFT,
    LV_STYLE_MARGIN_RIGHT,
    LV_STYLE_BG_COLOR,
    LV_STYLE_BG_OPA,
    LV_STYLE_BG_GRAD_DIR,
    LV_STYLE_BG_MAIN_STOP,
    LV_STYLE_BG_GRAD_STOP,
    LV_STYLE_BG_GRAD_COLOR,
    LV_STYLE_BG_MAIN_OPA,
    LV_STYLE_BG_GRAD_OPA,
    LV_STYLE_BG_GRAD,
    LV_STYLE_BORDER_WIDTH,
    LV_STYLE_BORDER_COLOR,
    LV_STYLE_BORDER_OPA,
    LV_STYLE_OUTLINE_WIDTH,
    LV_STYLE_OUTLINE_COLOR,
    LV_STYLE_OUTLINE_OPA,
    LV_STYLE_OUTLINE_PAD,
    LV_STYLE_IMAGE_OPA,
    LV_STYLE_IMAGE_RECOLOR,
    LV_STYLE_IMAGE_RECOLOR_OPA,
    LV_STYLE_TEXT_COLOR,
    LV_STYLE_TEXT_OPA,
    LV_STYLE_TEXT_FONT,
    LV_STYLE_TEXT_LETTER_SPACE,
    LV_STYLE_TEXT_LINE_SPACE,
    LV_STYLE_TEXT_ALIGN,
    LV_STYLE_OPA,
    LV_STYLE_BLEND_MODE,
    LV_STYLE_TRANSLATE_X,
    LV_STYLE_TRANSLATE_Y,
    LV_STYLE_ANIM,
    LV_STYLE_ANIM_DURATION,
    LV_STYLE_CLIP_CORNER,
    LV_STYLE_FLEX_FLOW,
    LV_STYLE_FLEX_MAIN_PLACE,
    LV_STYLE_FLEX_CROSS_PLACE,
    LV_STYLE_FLEX_TRACK_PLACE,
    LV_STYLE_FLEX_GROW,
    LV_STYLE_PROP_COUNT,
    LV_STYLE_PROP_ANY = 0xFF,
};

// Nothing in the value tells which member is in use; the property decides, as the last column of
// LV_STYLE_SETTERS says. Reading text_font through `num`, for instance, would cut the pointer on a
// 64-bit host.
typedef union {
    int32_t num;
    const void* ptr;
    lv_color_t color;
} lv_style_value_t;

typedef struct {
    lv_style_prop_t prop;
    lv_style_value_t value;
} lv_style_const_prop_t;

// A growing array with prop_cnt entries in use out of `capacity`. A set bit in `present` does not
// prove that a property is there: LV_STYLE_WIDTH (1) and LV_STYLE_BORDER_COLOR (33) share bit 1,
// so the array must still be searched. After a removal the bit may be cleared only if no other
// property of that residue is left.
typedef struct {
    lv_style_const_prop_t* values;
    uint16_t prop_cnt;
    uint16_t capacity;
    // Bit (prop % 32) is set when a property of that residue is in `values`:
    // a lookup of a property whose bit is clear needs no scan.
    uint32_t present;
} lv_style_t;

typedef enum : uint8_t {
    LV_GRAD_DIR_NONE = 0,
    LV_GRAD_DIR_VER = 1,
    LV_GRAD_DIR_HOR = 2,
} lv_grad_dir_t;

typedef enum : uint8_t {
    LV_BLEND_MODE_NORMAL = 0,
    LV_BLEND_MODE_ADDITIVE = 1,
    LV_BLEND_MODE_SUBTRACTIVE = 2,
    LV_BLEND_MODE_MULTIPLY = 3,
    LV_BLEND_MODE_DIFFERENCE = 4,
} lv_blend_mode_t;

typedef struct {
    lv_color_t color;
    lv_opa_t opa;
    uint8_t frac;
} lv_gradient_stop_t;

#define LV_GRADIENT_MAX_STOPS 2
// The stops are stored inline, so the struct can be copied as a whole, as in the bg_grad member of
// lv_draw_rect_dsc_t. stops_count must not exceed LV_GRADIENT_MAX_STOPS.
typedef struct {
    lv_gradient_stop_t stops[LV_GRADIENT_MAX_STOPS];
    uint8_t stops_count;
    lv_grad_dir_t dir;
} lv_grad_dsc_t;

typedef enum : uint8_t {
    LV_LAYOUT_NONE = 0,
    LV_LAYOUT_FLEX = 1,
    LV_LAYOUT_GRID = 2,
} lv_layout_t;

// The last three spread the free space. Three items of 20 px in 100 px leave 40: BETWEEN makes two
// gaps of 20, EVENLY makes four gaps of 10 including the ends, AROUND gives each item a third of
// the 40, half of it on either side.
typedef enum : uint8_t {
    LV_FLEX_ALIGN_START,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
    LV_FLEX_ALIGN_SPACE_EVENLY,
    LV_FLEX_ALIGN_SPACE_AROUND,
    LV_FLEX_ALIGN_SPACE_BETWEEN,
} lv_flex_align_t;

#define _LV_FLEX_COLUMN (1 << 0)
#define _LV_FLEX_WRAP (1 << 2)
#define _LV_FLEX_REVERSE (1 << 3)
// The flows are combinations of the three bits above: COLUMN_WRAP_REVERSE is 1 + 4 + 8 = 13. ROW
// is 0, so a row is recognised by the missing column bit; test with & and do not compare against
// ROW.
typedef enum : uint8_t {
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = _LV_FLEX_COLUMN,
    LV_FLEX_FLOW_ROW_WRAP = LV_FLEX_FLOW_ROW | _LV_FLEX_WRAP,
    LV_FLEX_FLOW_ROW_REVERSE = LV_FLEX_FLOW_ROW | _LV_FLEX_REVERSE,
    LV_FLEX_FLOW_ROW_WRAP_REVERSE = LV_FLEX_FLOW_ROW | _LV_FLEX_WRAP | _LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP = LV_FLEX_FLOW_COLUMN | _LV_FLEX_WRAP,
    LV_FLEX_FLOW_COLUMN_REVERSE = LV_FLEX_FLOW_COLUMN | _LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP_REVERSE = LV_FLEX_FLOW_COLUMN | _LV_FLEX_WRAP | _LV_FLEX_REVERSE,
} lv_flex_flow_t;

typedef enum : uint8_t {
    LV_SCROLL_SNAP_NONE,
    LV_SCROLL_SNAP_START,
    LV_SCROLL_SNAP_END,
    LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

typedef enum : uint8_t {
    LV_SCROLLBAR_MODE_OFF,
    LV_SCROLLBAR_MODE_ON,
    LV_SCROLLBAR_MODE_ACTIVE,
    LV_SCROLLBAR_MODE_AUTO,
} lv_scrollbar_mode_t;

// Has to run before the first setter unless the memory is known to be zeroed: a style on the stack
// otherwise starts with a random array pointer and random counts.
void lv_style_init(lv_style_t* style);
void lv_style_reset(lv_style_t* style);
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
// The bool tells a property that is absent from one that is set to 0; the value alone cannot show
// this.
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value);
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop);
bool lv_style_prop_is_inheritable(lv_style_prop_t prop);

// The master list of properties, with function name, enum suffix, C type and lv_style_value_t
// member in each row. It is expanded once for the style setters and once for the object accessors,
// so one new row declares lv_style_set_x, lv_obj_get_style_x and lv_obj_set_style_x together. The
// member must suit the type: pointers go to ptr, colours to color, numbers to num.
#define LV_STYLE_SETTERS(F_)                                     \
    F_(width, WIDTH, int32_t, num)                               \
    F_(height, HEIGHT, int32_t, num)                             \
    F_(length, LENGTH, int32_t, num)                             \
    F_(min_width, MIN_WIDTH, int32_t, num)                       \
    F_(max_width, MAX_WIDTH, int32_t, num)                       \
    F_(min_height, MIN_HEIGHT, int32_t, num)                     \
    F_(max_height, MAX_HEIGHT, int32_t, num)                     \
    F_(x, X, int32_t, num)                                       \
    F_(y, Y, int32_t, num)                                       \
    F_(align, ALIGN, lv_align_t, num)                            \
    F_(radius, RADIUS, int32_t, num)                             \
    F_(pad_top, PAD_TOP, int32_t, num)                           \
    F_(pad_bottom, PAD_BOTTOM, int32_t, num)                     \
    F_(pad_left, PAD_LEFT, int32_t, num)                         \
    F_(pad_right, PAD_RIGHT, int32_t, num)                       \
    F_(pad_row, PAD_ROW, int32_t, num)                           \
    F_(pad_column, PAD_COLUMN, int32_t, num)                     \
    F_(layout, LAYOUT, uint16_t, num)                            \
    F_(margin_top, MARGIN_TOP, int32_t, num)                     \
    F_(margin_bottom, MARGIN_BOTTOM, int32_t, num)               \
    F_(margin_left, MARGIN_LEFT, int32_t, num)                   \
    F_(margin_right, MARGIN_RIGHT, int32_t, num)                 \
    F_(bg_color, BG_COLOR, lv_color_t, color)                    \
    F_(bg_opa, BG_OPA, lv_opa_t, num)                            \
    F_(bg_grad_dir, BG_GRAD_DIR, lv_grad_dir_t, num)             \
    F_(bg_main_stop, BG_MAIN_STOP, int32_t, num)                 \
    F_(bg_grad_stop, BG_GRAD_STOP, int32_t, num)                 \
    F_(bg_grad_color, BG_GRAD_COLOR, lv_color_t, color)          \
    F_(bg_main_opa, BG_MAIN_OPA, lv_opa_t, num)                  \
    F_(bg_grad_opa, BG_GRAD_OPA, lv_opa_t, num)                  \
    F_(bg_grad, BG_GRAD, const lv_grad_dsc_t*, ptr)              \
    F_(border_width, BORDER_WIDTH, int32_t, num)                 \
    F_(border_color, BORDER_COLOR, lv_color_t, color)            \
    F_(border_opa, BORDER_OPA, lv_opa_t, num)                    \
    F_(outline_width, OUTLINE_WIDTH, int32_t, num)               \
    F_(outline_color, OUTLINE_COLOR, lv_color_t, color)          \
    F_(outline_opa, OUTLINE_OPA, lv_opa_t, num)                  \
    F_(outline_pad, OUTLINE_PAD, int32_t, num)                   \
    F_(image_opa, IMAGE_OPA, lv_opa_t, num)                      \
    F_(image_recolor, IMAGE_RECOLOR, lv_color_t, color)          \
    F_(image_recolor_opa, IMAGE_RECOLOR_OPA, lv_opa_t, num)      \
    F_(text_color, TEXT_COLOR, lv_color_t, color)                \
    F_(text_opa, TEXT_OPA, lv_opa_t, num)                        \
    F_(text_font, TEXT_FONT, const lv_font_t*, ptr)              \
    F_(text_letter_space, TEXT_LETTER_SPACE, int32_t, num)       \
    F_(text_line_space, TEXT_LINE_SPACE, int32_t, num)           \
    F_(text_align, TEXT_ALIGN, lv_text_align_t, num)             \
    F_(opa, OPA, lv_opa_t, num)                                  \
    F_(blend_mode, BLEND_MODE, lv_blend_mode_t, num)             \
    F_(translate_x, TRANSLATE_X, int32_t, num)                   \
    F_(translate_y, TRANSLATE_Y, int32_t, num)                   \
    F_(anim, ANIM, const lv_anim_t*, ptr)                        \
    F_(anim_duration, ANIM_DURATION, uint32_t, num)              \
    F_(clip_corner, CLIP_CORNER, bool, num)                      \
    F_(flex_flow, FLEX_FLOW, lv_flex_flow_t, num)                \
    F_(flex_main_place, FLEX_MAIN_PLACE, lv_flex_align_t, num)   \
    F_(flex_cross_place, FLEX_CROSS_PLACE, lv_flex_align_t, num) \
    F_(flex_track_place, FLEX_TRACK_PLACE, lv_flex_align_t, num) \
    F_(flex_grow, FLEX_GROW, uint8_t, num)

// Yields declarations alone: the first row becomes void lv_style_set_width(lv_style_t* style,
// int32_t value). The function bodies have to be generated or written in a source file.
#define LV_STYLE_SETTER_DECL(name, PROP, type, field) \
    void lv_style_set_##name(lv_style_t* style, type value);
LV_STYLE_SETTERS(LV_STYLE_SETTER_DECL)
#undef LV_STYLE_SETTER_DECL
void lv_style_set_pad_all(lv_style_t* style, int32_t value);
void lv_style_set_pad_hor(lv_style_t* style, int32_t value);
void lv_style_set_pad_ver(lv_style_t* style, int32_t value);
void lv_style_set_pad_gap(lv_style_t* style, int32_t value);
void lv_style_set_margin_hor(lv_style_t* style, int32_t value);
void lv_style_set_margin_ver(lv_style_t* style, int32_t value);
void lv_style_set_size(lv_style_t* style, int32_t width, int32_t height);

/*---------------------------------------------------------------------------
 * Objects
 *-------------------------------------------------------------------------*/
struct lv_obj_t;
struct lv_obj_class_t;
struct lv_event_t;
struct lv_display_t;
struct lv_layer_t;

typedef uint32_t lv_part_t;
typedef uint32_t lv_state_t;
// A part in bits 16 to 23 joined with states in bits 0 to 15: LV_PART_KNOB | LV_STATE_PRESSED is
// 0x030020. A selector of 0 means the main part in the default state.
typedef uint32_t lv_style_selector_t;

// Each state is a single bit, so an object can be focused and pressed at once (0x0022). DEFAULT is
// 0 and cannot be tested with &.
enum {
    LV_STATE_DEFAULT = 0x0000,
    LV_STATE_CHECKED = 0x0001,
    LV_STATE_FOCUSED = 0x0002,
    LV_STATE_FOCUS_KEY = 0x0004,
    LV_STATE_EDITED = 0x0008,
    LV_STATE_HOVERED = 0x0010,
    LV_STATE_PRESSED = 0x0020,
    LV_STATE_SCROLLED = 0x0040,
    LV_STATE_DISABLED = 0x0080,
    LV_STATE_USER_1 = 0x1000,
    LV_STATE_USER_2 = 0x2000,
    LV_STATE_USER_3 = 0x4000,
    LV_STATE_USER_4 = 0x8000,
    LV_STATE_ANY = 0xFFFF,
};

// Parts are numbers and not bits: KNOB (3) has the bits of SCROLLBAR (1) and INDICATOR (2). Do not
// join two parts with OR, and compare a part with == after masking.
enum {
    LV_PART_MAIN = 0x000000,
    LV_PART_SCROLLBAR = 0x010000,
    LV_PART_INDICATOR = 0x020000,
    LV_PART_KNOB = 0x030000,
    LV_PART_SELECTED = 0x040000,
    LV_PART_ITEMS = 0x050000,
    LV_PART_CURSOR = 0x060000,
    LV_PART_CUSTOM_FIRST = 0x080000,
    LV_PART_ANY = 0x0F0000,
};
// Cuts 0x030020 down to 0x030000. The result keeps its position in the upper bits, so it compares
// directly with the LV_PART_ names.
inline lv_part_t lv_obj_selector_get_part(lv_style_selector_t s) { return s & 0xFF0000; }
inline lv_state_t lv_obj_selector_get_state(lv_style_selector_t s) { return s & 0xFFFF; }

typedef uint32_t lv_obj_flag_t;
// One bit each, up to bit 30, so the set fits lv_obj_flag_t. LV_OBJ_FLAG_SCROLL_CHAIN is the
// exception, as it joins two bits (0x300); adding or removing it changes both directions.
enum {
    LV_OBJ_FLAG_HIDDEN = (1L << 0),
    LV_OBJ_FLAG_CLICKABLE = (1L << 1),
    LV_OBJ_FLAG_CLICK_FOCUSABLE = (1L << 2),
    LV_OBJ_FLAG_CHECKABLE = (1L << 3),
    LV_OBJ_FLAG_SCROLLABLE = (1L << 4),
    LV_OBJ_FLAG_SCROLL_ELASTIC = (1L << 5),
    LV_OBJ_FLAG_SCROLL_MOMENTUM = (1L << 6),
    LV_OBJ_FLAG_SCROLL_ONE = (1L << 7),
    LV_OBJ_FLAG_SCROLL_CHAIN_HOR = (1L << 8),
    LV_OBJ_FLAG_SCROLL_CHAIN_VER = (1L << 9),
    LV_OBJ_FLAG_SCROLL_CHAIN = LV_OBJ_FLAG_SCROLL_CHAIN_HOR | LV_OBJ_FLAG_SCROLL_CHAIN_VER,
    LV_OBJ_FLAG_SCROLL_ON_FOCUS = (1L << 10),
    LV_OBJ_FLAG_SCROLL_WITH_ARROW = (1L << 11),
    LV_OBJ_FLAG_SNAPPABLE = (1L << 12),
    LV_OBJ_FLAG_PRESS_LOCK = (1L << 13),
    LV_OBJ_FLAG_EVENT_BUBBLE = (1L << 14),
    LV_OBJ_FLAG_GESTURE_BUBBLE = (1L << 15),
    LV_OBJ_FLAG_ADV_HITTEST = (1L << 16),
    LV_OBJ_FLAG_IGNORE_LAYOUT = (1L << 17),
    LV_OBJ_FLAG_FLOATING = (1L << 18),
    LV_OBJ_FLAG_SEND_DRAW_TASK_EVENTS = (1L << 19),
    LV_OBJ_FLAG_OVERFLOW_VISIBLE = (1L << 20),
    LV_OBJ_FLAG_FLEX_IN_NEW_TRACK = (1L << 21),
    LV_OBJ_FLAG_LAYOUT_1 = (1L << 23),
    LV_OBJ_FLAG_LAYOUT_2 = (1L << 24),
    LV_OBJ_FLAG_WIDGET_1 = (1L << 25),
    LV_OBJ_FLAG_WIDGET_2 = (1L << 26),
    LV_OBJ_FLAG_USER_1 = (1L << 27),
    LV_OBJ_FLAG_USER_2 = (1L << 28),
    LV_OBJ_FLAG_USER_3 = (1L << 29),
    LV_OBJ_FLAG_USER_4 = (1L << 30),
};

// The codes count up from 0 except the last: LV_EVENT_PREPROCESS is a marker bit to be joined with
// a code. LV_EVENT_LAST must stay below 0x8000 so that the two cannot overlap.
typedef enum : uint16_t {
    LV_EVENT_ALL = 0,
    LV_EVENT_PRESSED,
    LV_EVENT_CLICKED,
    LV_EVENT_SCROLL_BEGIN,
    LV_EVENT_SCROLL_END,
    LV_EVENT_SCROLL,
    LV_EVENT_KEY,
    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_COVER_CHECK,
    LV_EVENT_REFR_EXT_DRAW_SIZE,
    LV_EVENT_DRAW_MAIN_BEGIN,
    LV_EVENT_DRAW_MAIN,
    LV_EVENT_DRAW_MAIN_END,
    LV_EVENT_DRAW_POST_BEGIN,
    LV_EVENT_DRAW_POST,
    LV_EVENT_DRAW_POST_END,
    LV_EVENT_VALUE_CHANGED,
    LV_EVENT_CREATE,
    LV_EVENT_DELETE,
    LV_EVENT_CHILD_CHANGED,
    LV_EVENT_CHILD_CREATED,
    LV_EVENT_CHILD_DELETED,
    LV_EVENT_SIZE_CHANGED,
    LV_EVENT_STYLE_CHANGED,
    LV_EVENT_LAYOUT_CHANGED,
    LV_EVENT_GET_SELF_SIZE,
    LV_EVENT_INVALIDATE_AREA,
    LV_EVENT_REFR_REQUEST,
    LV_EVENT_REFR_START,
    LV_EVENT_REFR_READY,
    LV_EVENT_RENDER_START,
    LV_EVENT_RENDER_READY,
    LV_EVENT_FLUSH_START,
    LV_EVENT_FLUSH_FINISH,
    LV_EVENT_LAST,
    LV_EVENT_PREPROCESS = 0x8000,
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

// original_target is where the event was sent and current_target whose handler runs now; they
// differ once an event bubbles to a parent. `prev` links to the event being handled when this one
// was sent, so a deletion inside nested handlers can set `deleted` in the outer events too.
struct lv_event_t {
    void* current_target;
    void* original_target;
    lv_event_code_t code;
    void* user_data;
    void* param;
    lv_event_t* prev;
    uint8_t deleted : 1;
    uint8_t stop_processing : 1;
    uint8_t stop_bubbling : 1;
};

typedef struct lv_event_dsc_t {
    lv_event_cb_t cb;
    void* user_data;
    uint32_t filter;
} lv_event_dsc_t;

// The descriptors lie in one array of cnt entries. Adding or removing a handler can move them, so
// do not keep a pointer to an entry across such changes.
typedef struct {
    lv_event_dsc_t* dsc;
    uint32_t cnt;
} lv_event_list_t;

// INHERIT is 0, so a class that leaves the field out of its initialiser takes the setting of its
// base class. The group setting below works the same way.
typedef enum : uint8_t {
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_EDITABLE_TRUE,
    LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;

typedef enum : uint8_t {
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_TRUE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;

// Here 0 is FALSE: a class that does not mention theme_inheritable has it switched off.
typedef enum : uint8_t {
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
} lv_obj_class_theme_inheritable_t;

// A class is a table of callbacks and defaults, linked to its parent through base_class; null ends
// the chain. Objects keep a pointer to it in class_p, so it must live as long as they do and is
// best a constant.
struct lv_obj_class_t {
    const lv_obj_class_t* base_class;
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    void* user_data;
    const char* name;
    int32_t width_def;
    int32_t height_def;
    uint32_t editable : 2;
    uint32_t group_def : 2;
    // Size of the widget's whole struct, for example sizeof(lv_label_t), not just the part it
    // adds. The 16 bits limit an instance to 65535 bytes.
    uint32_t instance_size : 16;
    uint32_t theme_inheritable : 1;
};

// Refers to the style by pointer, so a shared style has to outlive the objects that use it.
// is_local marks the object's own style, made by lv_obj_set_local_style_prop. The 24 selector bits
// cover exactly the part and state masks.
typedef struct {
    const lv_style_t* style;
    uint32_t selector : 24;
    uint32_t is_local : 1;
} lv_obj_style_t;

// Kept apart from lv_obj_t so that a simple object without children or handlers can do without
// this memory. Check spec_attr for null before reading from it.
typedef struct {
    lv_obj_t** children;
    uint32_t child_cnt;
    lv_event_list_t event_list;
    lv_point_t scroll;
    int32_t ext_draw_size;
    // Two bits hold the four scrollbar modes, and the snap fields hold the four snap values in the
    // same way. A fifth value in either enum would need wider fields.
    uint8_t scrollbar_mode : 2;
    uint8_t scroll_snap_x : 2;
    uint8_t scroll_snap_y : 2;
    uint8_t scroll_dir : 4;
} lv_obj_spec_attr_t;

// The common head of all widgets here: their structs start with it, directly or through another
// widget, which is what makes the casts between lv_obj_t* and widget pointers work.
struct lv_obj_t {
    const lv_obj_class_t* class_p;
    lv_obj_t* parent;
    lv_obj_spec_attr_t* spec_attr;
    lv_obj_style_t* styles;
    void* user_data;
    // Absolute position on the display, with both corners included. Moving a parent therefore
    // means moving the coords of its children as well.
    lv_area_t coords;
    lv_obj_flag_t flags;
    lv_state_t state;
    uint16_t layout_inv : 1;
    uint16_t readjust_scroll_after_layout : 1;
    uint16_t scr_layout_inv : 1;
    uint16_t skip_trans : 1;
    // Six bits hold at most 63 styles; a 64th would wrap the count to 0.
    uint16_t style_cnt : 6;
    uint16_t h_layout : 1;
    uint16_t w_layout : 1;
    uint16_t is_deleting : 1;
    uint16_t layout_changed : 1;  // the layout ran; the event goes out once it settles
    lv_display_t* display;        // set on screens
};

extern const lv_obj_class_t lv_obj_class;

lv_obj_t* lv_obj_create(lv_obj_t* parent);
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
// Second half of creating a widget. lv_obj_class_create_obj makes the object, and this call runs
// the constructors on it, so a widget's create function calls both in that order before it touches
// its own fields.
void lv_obj_class_init_obj(lv_obj_t* obj);
void lv_obj_delete(lv_obj_t* obj);
void lv_obj_clean(lv_obj_t* obj);
// For use inside an event handler of the object itself: the deletion happens later, so the handler
// and the code that sent the event can still finish with it.
void lv_obj_delete_async(lv_obj_t* obj);

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v);
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
// True when at least one of the given bits is set, whereas lv_obj_has_flag wants all of them. With
// just SCROLL_CHAIN_HOR set, asking for SCROLL_CHAIN gives true here and false there.
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);
inline void lv_obj_set_user_data(lv_obj_t* obj, void* user_data) { obj->user_data = user_data; }
inline void* lv_obj_get_user_data(lv_obj_t* obj) { return obj->user_data; }

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);
// Compares the exact class. A QR code is built on a canvas, yet it does not pass here as a canvas;
// lv_obj_has_class accepts it.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p);
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);  // or derived
bool lv_obj_is_valid(const lv_obj_t* obj);

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx);  // negative: from the end
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
int32_t lv_obj_get_index(const lv_obj_t* obj);
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index);
void lv_obj_move_foreground(lv_obj_t* obj);
void lv_obj_move_background(lv_obj_t* obj);
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent);

// Events
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param);
// For a widget's event_cb: pass the widget's own class, and the handler of its base class gets the
// event. LV_RESULT_INVALID means the object was deleted on the way, so return without touching it.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);
lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter,
                                    void* user_data);
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb);
uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb,
                                               void* user_data);
uint32_t lv_obj_get_event_count(lv_obj_t* obj);
// When a child's event bubbles up, a handler on the parent gets the child here and the parent from
// lv_event_get_current_target.
inline void* lv_event_get_target(lv_event_t* e) { return e->original_target; }
inline void* lv_event_get_current_target(lv_event_t* e) { return e->current_target; }
// A plain cast, valid just for events sent to objects. Events sent to a display use the same
// struct, and for them the target is no lv_obj_t.
inline lv_obj_t* lv_event_get_target_obj(lv_event_t* e) { return (lv_obj_t*)e->original_target; }
inline lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e) {
    return (lv_obj_t*)e->current_target;
}
// Removes the marker bit, so a handler registered for early processing sees the normal code:
// 0x8001 becomes 1, LV_EVENT_PRESSED.
inline lv_event_code_t lv_event_get_code(lv_event_t* e) {
    return (lv_event_code_t)(e->code & ~LV_EVENT_PREPROCESS);
}
inline void* lv_event_get_param(lv_event_t* e) { return e->param; }
inline void* lv_event_get_user_data(lv_event_t* e) { return e->user_data; }
// Sets a flag that the sender looks at once this handler has returned; the rest of the handler
// still runs. It holds back further handlers, while lv_event_stop_bubbling keeps the event from
// going to the parent.
inline void lv_event_stop_processing(lv_event_t* e) { e->stop_processing = 1; }
inline void lv_event_stop_bubbling(lv_event_t* e) { e->stop_bubbling = 1; }
lv_layer_t* lv_event_get_layer(lv_event_t* e);
void lv_event_set_ext_draw_size(lv_event_t* e, int32_t size);
lv_point_t* lv_event_get_self_size_info(lv_event_t* e);

// Styles on objects
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
bool lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector);
bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop,
                                    lv_style_selector_t selector);
// Takes a part but no state: the object's current state chooses among its styles, so the same call
// can return another value after lv_obj_add_state.
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
void lv_obj_report_style_change(lv_style_t* style);
// Has no object argument, so the switch applies to the whole library. Turn it off around a large
// batch of style changes, turn it on again afterwards, and then refresh the objects concerned.
void lv_obj_enable_style_refresh(bool en);
// Opacity of the object including every ancestor's opacity.
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part);

// The setter clears v through ptr before it writes the field. A colour covers three bytes of the
// union, and without the clearing the others would be random. For bg_color the macro makes
// lv_obj_get_style_bg_color and lv_obj_set_style_bg_color, which work on LV_STYLE_BG_COLOR and
// v.color.
#define LV_OBJ_STYLE_ACCESSORS(name, PROP, type, field)                                            \
    inline type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part) {                     \
        lv_style_value_t v = lv_obj_get_style_prop(obj, part, LV_STYLE_##PROP);                    \
        return (type)v.field;                                                                      \
    }                                                                                              \
    inline void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector) { \
        lv_style_value_t v;                                                                        \
        v.ptr = nullptr;                                                                           \
        v.field = value;                                                                           \
        lv_obj_set_local_style_prop(obj, LV_STYLE_##PROP, v, selector);                            \
    }
LV_STYLE_SETTERS(LV_OBJ_STYLE_ACCESSORS)
#undef LV_OBJ_STYLE_ACCESSORS
void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_size(lv_obj_t* obj, int32_t w, int32_t h, lv_style_selector_t selector);
int32_t lv_obj_get_style_space_left(const lv_obj_t* obj, lv_part_t part);
int32_t lv_obj_get_style_space_right(const lv_obj_t* obj, lv_part_t part);
int32_t lv_obj_get_style_space_top(const lv_obj_t* obj, lv_part_t part);
int32_t lv_obj_get_style_space_bottom(const lv_obj_t* obj, lv_part_t part);

// Position and size
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
// w and h may be pixels, LV_PCT(...) or LV_SIZE_CONTENT. The special forms are large numbers,
// LV_PCT(50) is 536870962, so check LV_COORD_IS_PX before calculating with such a value.
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_content_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_content_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout);
bool lv_obj_is_layout_positioned(const lv_obj_t* obj);
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj);
// Size and position changes are normally worked out later, in one go. Call this before reading
// coordinates that depend on a change just made, or the old ones may come back.
void lv_obj_update_layout(const lv_obj_t* obj);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
// Places the object once, from where the base is at that moment. It does not follow when the base
// moves or changes size later, so call it again then.
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs,
                     int32_t y_ofs);
inline void lv_obj_center(lv_obj_t* obj) { lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0); }
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
int32_t lv_obj_get_x(const lv_obj_t* obj);
int32_t lv_obj_get_y(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area);
int32_t lv_obj_get_self_width(const lv_obj_t* obj);
int32_t lv_obj_get_self_height(const lv_obj_t* obj);
bool lv_obj_refresh_self_size(lv_obj_t* obj);
void lv_obj_refr_pos(lv_obj_t* obj);
bool lv_obj_refr_size(lv_obj_t* obj);
void lv_obj_move_children_by(lv_obj_t* obj, int32_t x_diff, int32_t y_diff, bool ignore_floating);
// Just marks the area for the next refresh, so several changes in a row cost one redraw.
// lv_refr_now forces the drawing.
void lv_obj_invalidate(const lv_obj_t* obj);
void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area);
// The area is not const: it is cut down to the part that can be seen, so pass a copy if the
// original is still needed.
bool lv_obj_area_is_visible(const lv_obj_t* obj, lv_area_t* area);
bool lv_obj_is_visible(const lv_obj_t* obj);
// Needed when something drawn outside coords changes. An outline of 2 px with a pad of 3 px
// reaches 5 px beyond the edge, and that margin has to be part of the redrawn area.
void lv_obj_refresh_ext_draw_size(lv_obj_t* obj);
int32_t lv_obj_get_ext_draw_size(const lv_obj_t* obj);

// Flex layout
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place);
// Shares out the free space of a track by weight: with 90 px left, weights 1 and 2 get 30 and 60
// px. A weight of 0 takes no share.
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);

// Scrolling
void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir);
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);
// Pixels still hidden above. It is the limit for a bounded scroll: with 30 hidden,
// lv_obj_scroll_by_bounded with dy = 50 moves 30, while lv_obj_scroll_by moves the full 50.
int32_t lv_obj_get_scroll_top(lv_obj_t* obj);
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj);
int32_t lv_obj_get_scroll_left(lv_obj_t* obj);
int32_t lv_obj_get_scroll_right(lv_obj_t* obj);
// Scrolls the content by dx/dy (positive moves content right/down, i.e. shows
// what is left/above), exactly as asked.
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
// Like lv_obj_scroll_by, limited so that no empty space is shown.
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
// Goes to an absolute position, unlike the scroll_by calls, which add to the present one.
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim_en);
void lv_obj_get_scrollbar_area(lv_obj_t* obj, lv_area_t* hor, lv_area_t* ver);

/*---------------------------------------------------------------------------
 * Drawing
 *-------------------------------------------------------------------------*/
struct lv_draw_task_t;
// A drawing target together with the work queued for it. New tasks are appended at tasks_tail, so
// the list keeps the drawing order and later tasks cover earlier ones.
struct lv_layer_t {
    lv_display_t* display;
    uint8_t* buf;  // the display's frame buffer
    lv_color_format_t color_format;
    int32_t buf_w;
    int32_t buf_h;
    uint32_t stride;
    // Its corner has to be subtracted to find a pixel in buf. With a corner of (10, 4), a stride
    // of 20 bytes and 2 bytes per pixel, point (12, 5) is at byte 1 * 20 + 2 * 2 = 24.
    lv_area_t buf_area;     // absolute coordinates the buffer covers
    lv_area_t _clip_area;   // drawing is limited to this
    lv_draw_task_t* tasks;  // recorded for the render thread
    lv_draw_task_t* tasks_tail;
    uint32_t task_count;
};

// First member of the draw descriptors, so code can read it before it knows the kind. dsc_size
// then tells how many bytes the complete descriptor has.
typedef struct {
    lv_obj_t* obj;
    lv_part_t part;
    uint32_t id1;
    uint32_t id2;
    lv_layer_t* layer;
    size_t dsc_size;
    void* user_data;
} lv_draw_dsc_base_t;

typedef struct {
    lv_draw_dsc_base_t base;
    int32_t radius;
    lv_opa_t bg_opa;
    lv_color_t bg_color;
    lv_grad_dsc_t bg_grad;
    lv_color_t border_color;
    int32_t border_width;
    lv_opa_t border_opa;
    lv_color_t outline_color;
    int32_t outline_width;
    int32_t outline_pad;
    lv_opa_t outline_opa;
    lv_blend_mode_t blend_mode;
} lv_draw_rect_dsc_t;

typedef struct {
    lv_draw_dsc_base_t base;
    // Drawing takes place later on the render thread. Unless text_local is set, the string must
    // stay valid and unchanged until then.
    const char* text;
    const lv_font_t* font;
    lv_color_t color;
    int32_t line_space;
    int32_t letter_space;
    int32_t ofs_x;
    int32_t ofs_y;
    lv_opa_t opa;
    lv_text_align_t align;
    lv_text_flag_t flag;
    lv_blend_mode_t blend_mode;
    bool text_local;  // the text is copied for the render thread
} lv_draw_label_dsc_t;

// One byte each for magic and cf plus five 16-bit fields make the 12 bytes asserted below. The
// layout is that of image files, so members must not be moved or resized. A row can have at most
// 65535 bytes.
typedef struct {
    uint8_t magic;
    uint8_t cf;
    uint16_t flags;
    uint16_t w;
    uint16_t h;
    uint16_t stride;
    uint16_t reserved_2;
} lv_image_header_t;
static_assert(sizeof(lv_image_header_t) == 12, "the image header is 12 bytes");
#define LV_IMAGE_HEADER_MAGIC 0x19
#define LV_IMAGE_FLAGS_PREMULTIPLIED 0x0001
#define LV_IMAGE_FLAGS_COMPRESSED 0x0008
#define LV_IMAGE_FLAGS_ALLOCATED 0x0010
#define LV_IMAGE_FLAGS_MODIFIABLE 0x0020
#define LV_IMAGE_FLAGS_USER1 0x0100

// An image that is complete in memory; `data` is const, so it can lie in flash. data_size covers
// all rows: RGB565 with 100 x 50 pixels and a stride of 200 needs 10000 bytes. Indexed formats put
// their palette in front of the pixels.
typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
    const void* reserved;
} lv_image_dsc_t;

// `data` may be an aligned address inside a larger block. unaligned_data keeps the start of that
// block, and this is the pointer to free.
struct lv_draw_buf_t {
    lv_image_header_t header;
    uint32_t data_size;
    uint8_t* data;
    void* unaligned_data;
};

typedef struct {
    lv_draw_dsc_base_t base;
    const void* src;
    lv_image_header_t header;
    lv_opa_t opa;
    lv_color_t recolor;
    lv_opa_t recolor_opa;
    lv_blend_mode_t blend_mode;
} lv_draw_image_dsc_t;

// Call it before filling in fields by hand, as with the label and image versions; a descriptor on
// the stack has random values in the fields that are not set.
void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc);
void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc);
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords);
void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords);
// Fills the descriptors from an object's styles (opacity of the ancestors included).
void lv_obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* draw_dsc);
void lv_obj_init_draw_label_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_label_dsc_t* draw_dsc);
void lv_obj_init_draw_image_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_image_dsc_t* draw_dsc);

/*---------------------------------------------------------------------------
 * Displays and themes
 *-------------------------------------------------------------------------*/
typedef enum : uint8_t {
    // The buffer may be smaller than the screen; the changed areas are drawn and flushed piece by
    // piece.
    LV_DISPLAY_RENDER_MODE_PARTIAL,
    // The buffer has the size of the screen, and changed areas are drawn at their final place in
    // it.
    LV_DISPLAY_RENDER_MODE_DIRECT,
    // The whole screen is drawn again for each refresh, even after a small change.
    LV_DISPLAY_RENDER_MODE_FULL,
} lv_display_render_mode_t;

// The driver has to call lv_display_flush_ready once px_map has been sent, here or when a transfer
// ends. Until then the buffer is in use and the display waits.
typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);

struct lv_theme_t;
typedef void (*lv_theme_apply_cb_t)(lv_theme_t*, lv_obj_t*);
// Themes can be stacked through `parent`, so that one theme adds to another. The parent must
// outlive the theme, and the chain has to end in null.
struct lv_theme_t {
    lv_theme_apply_cb_t apply_cb;
    lv_theme_t* parent;
    void* user_data;
    lv_display_t* disp;
    lv_color_t color_primary;
    lv_color_t color_secondary;
    const lv_font_t* font_small;
    const lv_font_t* font_normal;
    const lv_font_t* font_large;
    uint32_t flags;
};

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
void lv_display_delete(lv_display_t* disp);
void lv_display_set_default(lv_display_t* disp);
lv_display_t* lv_display_get_default(void);
lv_display_t* lv_display_get_next(lv_display_t* disp);
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
void lv_display_flush_ready(lv_display_t* disp);
// One refresh can bring several flushes. A driver that updates its panel in one step asks this in
// the flush callback and waits for the last piece.
bool lv_display_flush_is_last(lv_display_t* disp);
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format);
lv_color_format_t lv_display_get_color_format(lv_display_t* disp);
// buf_size is in bytes, not pixels: a full 320 x 240 screen in RGB565 takes 153600. The buffers
// stay the caller's and must live as long as the display uses them; buf2 may be null.
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode);
void lv_display_set_driver_data(lv_display_t* disp, void* driver_data);
void* lv_display_get_driver_data(lv_display_t* disp);
void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th);
lv_theme_t* lv_display_get_theme(lv_display_t* disp);
void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter,
                             void* user_data);
bool lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb,
                                               void* user_data);
lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
// Drawn over the active screen, with the sys layer above it and the bottom layer beneath the
// screen. Objects on these layers stay when the active screen changes.
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp);
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp);
void lv_display_set_refr_period(lv_display_t* disp, uint32_t period);
// Depends on the default display, which must exist by then. With several displays, ask the wanted
// one through lv_display_get_screen_active.
inline lv_obj_t* lv_screen_active(void) {
    return lv_display_get_screen_active(lv_display_get_default());
}
// Redraws the invalidated areas of the display at once.
void lv_refr_now(lv_display_t* disp);
// Invalidates an area of the display (null: everything).
void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area);
// Pixels rendered since the display was created (the sum of refreshed areas).
uint64_t lv_display_get_rendered_pixel_count(lv_display_t* disp);

void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb);
void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent);
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
void lv_theme_apply(lv_obj_t* obj);

/*---------------------------------------------------------------------------
 * File system
 *-------------------------------------------------------------------------*/
typedef enum : uint8_t {
    LV_FS_RES_OK = 0,
    LV_FS_RES_HW_ERR,
    LV_FS_RES_FS_ERR,
    LV_FS_RES_NOT_EX,
    LV_FS_RES_FULL,
    LV_FS_RES_LOCKED,
    LV_FS_RES_DENIED,
    LV_FS_RES_BUSY,
    LV_FS_RES_TOUT,
    LV_FS_RES_NOT_IMP,
    LV_FS_RES_OUT_OF_MEM,
    LV_FS_RES_INV_PARAM,
    LV_FS_RES_UNKNOWN,
} lv_fs_res_t;

// Bits that can be joined for reading and writing. In C++ the result of | is an int, so it needs a
// cast back to lv_fs_mode_t.
typedef enum : uint8_t {
    LV_FS_MODE_WR = 0x01,
    LV_FS_MODE_RD = 0x02,
} lv_fs_mode_t;

// Positions are unsigned in lv_fs_seek, so to go back, take the position from lv_fs_tell,
// subtract, and use LV_FS_SEEK_SET.
typedef enum : uint8_t {
    LV_FS_SEEK_SET = 0x00,
    LV_FS_SEEK_CUR = 0x01,
    LV_FS_SEEK_END = 0x02,
} lv_fs_whence_t;

struct lv_fs_drv_t;
// A driver is chained through its own `next` field, so the struct must stay alive after
// lv_fs_drv_register and can be registered once. What open_cb returns is handed to the other
// callbacks as file_p, and null means that opening failed.
struct lv_fs_drv_t {
    char letter;
    uint32_t cache_size;
    bool (*ready_cb)(lv_fs_drv_t* drv);
    void* (*open_cb)(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode);
    lv_fs_res_t (*close_cb)(lv_fs_drv_t* drv, void* file_p);
    lv_fs_res_t (*read_cb)(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br);
    lv_fs_res_t (*write_cb)(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw,
                            uint32_t* bw);
    lv_fs_res_t (*seek_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence);
    lv_fs_res_t (*tell_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p);
    void* (*dir_open_cb)(lv_fs_drv_t* drv, const char* path);
    lv_fs_res_t (*dir_read_cb)(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len);
    lv_fs_res_t (*dir_close_cb)(lv_fs_drv_t* drv, void* rddir_p);
    void* user_data;
    lv_fs_drv_t* next;
};

// `buffer` holds the file's bytes from start to end. file_position is where the caller stands,
// which can differ from the driver's position because reads are made ahead.
typedef struct {
    uint32_t start;
    uint32_t end;
    uint32_t file_position;
    void* buffer;
} lv_fs_file_cache_t;

typedef struct {
    void* file_d;
    lv_fs_drv_t* drv;
    lv_fs_file_cache_t* cache;
} lv_fs_file_t;

typedef struct {
    void* dir_d;
    lv_fs_drv_t* drv;
} lv_fs_dir_t;

void lv_fs_drv_init(lv_fs_drv_t* drv);
void lv_fs_drv_register(lv_fs_drv_t* drv);
lv_fs_drv_t* lv_fs_get_drv(char letter);
// "C:/x" selects drive C and loses the prefix; any other path goes to the
// default drive unchanged.
lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode);
lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p);
// A short read is no error: near the end of the file the result can be LV_FS_RES_OK with *br
// smaller than btr. Compare the two to notice the end.
lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br);
lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw);
lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence);
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos);
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path);
lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len);
lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p);
const char* lv_fs_get_ext(const char* fn);
bool lv_fs_is_ready(char letter);

/*---------------------------------------------------------------------------
 * Images and decoders
 *-------------------------------------------------------------------------*/
typedef enum : uint8_t {
    LV_IMAGE_SRC_VARIABLE,
    LV_IMAGE_SRC_FILE,
    LV_IMAGE_SRC_SYMBOL,
    LV_IMAGE_SRC_UNKNOWN,
} lv_image_src_t;
// The sources are untyped pointers, so the first byte decides: printable ASCII is a path, 0x80 and
// above a symbol, lower values a descriptor. LV_IMAGE_HEADER_MAGIC, 0x19, lies just below the
// printable range, so a descriptor with its magic set is recognised.
lv_image_src_t lv_image_src_get_type(const void* src);

struct lv_image_decoder_t;
struct lv_image_decoder_dsc_t;
typedef struct {
    lv_color_format_t color_format;  // wanted output (UNKNOWN: what the decoder prefers)
    bool use_indexed;                // keep indexed formats with their palette
} lv_image_decoder_args_t;

// Fills in the header without decoding pixels. LV_RESULT_INVALID means "not my format" and lets
// the next decoder try, so a decoder must check the source before it accepts.
typedef lv_result_t (*lv_image_decoder_info_f_t)(lv_image_decoder_t* decoder,
                                                 lv_image_decoder_dsc_t* dsc,
                                                 lv_image_header_t* header);
typedef lv_result_t (*lv_image_decoder_open_f_t)(lv_image_decoder_t* decoder,
                                                 lv_image_decoder_dsc_t* dsc);
// Used when open_cb leaves `decoded` null. It is called again and again with the same
// decoded_area, from which the decoder sees how far it got, until it returns LV_RESULT_INVALID.
typedef lv_result_t (*lv_image_decoder_get_area_cb_t)(lv_image_decoder_t* decoder,
                                                      lv_image_decoder_dsc_t* dsc,
                                                      const lv_area_t* full_area,
                                                      lv_area_t* decoded_area);
typedef void (*lv_image_decoder_close_f_t)(lv_image_decoder_t* decoder,
                                           lv_image_decoder_dsc_t* dsc);

struct lv_image_decoder_t {
    lv_image_decoder_info_f_t info_cb;
    lv_image_decoder_open_f_t open_cb;
    lv_image_decoder_get_area_cb_t get_area_cb;
    lv_image_decoder_close_f_t close_cb;
    const char* name;
    void* user_data;
    lv_image_decoder_t* next;
};

// The state of one opened image. A decoder keeps its private data in user_data from open_cb to
// close_cb, so two open images do not disturb each other.
struct lv_image_decoder_dsc_t {
    lv_image_decoder_t* decoder;
    lv_image_decoder_args_t args;
    const void* src;
    lv_image_src_t src_type;
    lv_fs_file_t file;
    lv_image_header_t header;
    const lv_draw_buf_t* decoded;  // the whole image, or null (read by areas)
    const lv_color32_t* palette;   // indexed output only
    uint32_t palette_size;
    const char* error_msg;
    void* user_data;
};

lv_image_decoder_t* lv_image_decoder_create(void);
void lv_image_decoder_delete(lv_image_decoder_t* decoder);
inline void lv_image_decoder_set_info_cb(lv_image_decoder_t* d, lv_image_decoder_info_f_t cb) {
    d->info_cb = cb;
}
inline void lv_image_decoder_set_open_cb(lv_image_decoder_t* d, lv_image_decoder_open_f_t cb) {
    d->open_cb = cb;
}
inline void lv_image_decoder_set_get_area_cb(lv_image_decoder_t* d,
                                             lv_image_decoder_get_area_cb_t cb) {
    d->get_area_cb = cb;
}
inline void lv_image_decoder_set_close_cb(lv_image_decoder_t* d, lv_image_decoder_close_f_t cb) {
    d->close_cb = cb;
}
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header);
// Pair each successful open with lv_image_decoder_close, and use `decoded` and `palette` just
// between the two, since they may belong to the decoder.
lv_result_t lv_image_decoder_open(lv_image_decoder_dsc_t* dsc, const void* src,
                                  const lv_image_decoder_args_t* args);
lv_result_t lv_image_decoder_get_area(lv_image_decoder_dsc_t* dsc, const lv_area_t* full_area,
                                      lv_area_t* decoded_area);
void lv_image_decoder_close(lv_image_decoder_dsc_t* dsc);
// Forgets the decoded pixels of a file source (null: every source).
void lv_image_cache_drop(const void* src);
// The binary image decoder ("BIN"); lv_init registers it.
void lv_bin_decoder_init(void);

lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);
void lv_draw_buf_destroy(lv_draw_buf_t* buf);

// Fits when a width or height of image/canvas is not limited.
#define LV_SYMBOL_DUMMY "\xEF\xA3\xBF"

/*---------------------------------------------------------------------------
 * Widgets
 *-------------------------------------------------------------------------*/
// Label
typedef enum : uint8_t {
    LV_LABEL_LONG_WRAP,
    LV_LABEL_LONG_DOT,
    LV_LABEL_LONG_SCROLL,
    LV_LABEL_LONG_SCROLL_CIRCULAR,
    LV_LABEL_LONG_CLIP,
} lv_label_long_mode_t;
#define LV_LABEL_TEXT_SELECTION_OFF 0xFFFF

// lv_obj_t comes first so that the lv_obj_t* from lv_label_create can be cast to this struct. The
// other widgets follow the same rule.
typedef struct {
    lv_obj_t obj;
    char* text;
    char* dot_text;  // what is shown in dot mode when the text does not fit, or null
    lv_point_t size_cache;
    lv_point_t offset;
    lv_label_long_mode_t long_mode;
    // Set when `text` belongs to the caller. The label must then not free it or write to it.
    uint8_t static_txt : 1;
    uint8_t expand : 1;
    uint8_t recolor : 1;
} lv_label_t;
extern const lv_obj_class_t lv_label_class;
lv_obj_t* lv_label_create(lv_obj_t* parent);
void lv_label_set_text(lv_obj_t* obj, const char* text);
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Keeps the pointer and makes no copy, so the string has to outlive the label or its next text.
// After changing the string in place, set it again to have the label measured and redrawn.
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
void lv_label_set_recolor(lv_obj_t* obj, bool en);
// Returns the label's own string: do not free it, and do not use it after the next
// lv_label_set_text.
char* lv_label_get_text(const lv_obj_t* obj);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);

// Image
typedef struct {
    lv_obj_t obj;
    const void* src;  // lv_image_dsc_t*, a path (copied) or a symbol
    lv_point_t offset;
    int32_t w;
    int32_t h;
    // Two bits hold exactly the four lv_image_src_t values. The type also tells whether src is a
    // copied string to free or the caller's descriptor.
    uint8_t src_type : 2;
    lv_color_format_t cf;
} lv_image_t;
extern const lv_obj_class_t lv_image_class;
lv_obj_t* lv_image_create(lv_obj_t* parent);
// Takes the source if the decoders can read its header; otherwise the image
// is left without source (lv_image_get_src gives null).
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);
void lv_image_set_offset_x(lv_obj_t* obj, int32_t x);
void lv_image_set_offset_y(lv_obj_t* obj, int32_t y);

// Bar
typedef enum : uint8_t {
    LV_BAR_MODE_NORMAL,
    LV_BAR_MODE_SYMMETRICAL,
    LV_BAR_MODE_RANGE,
} lv_bar_mode_t;
// indic_area is the filled part, derived from the value's place in the range: 50 in a range of 0
// to 200 fills a quarter, 25 px of a 100 px track. start_value matters in range mode, where the
// filling does not begin at the minimum.
typedef struct {
    lv_obj_t obj;
    int32_t cur_value;
    int32_t min_value;
    int32_t max_value;
    int32_t start_value;
    lv_area_t indic_area;
    lv_bar_mode_t mode;
} lv_bar_t;
extern const lv_obj_class_t lv_bar_class;
lv_obj_t* lv_bar_create(lv_obj_t* parent);
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);
int32_t lv_bar_get_value(const lv_obj_t* obj);

// Canvas
typedef struct {
    lv_image_t img;
    lv_draw_buf_t* draw_buf;
    lv_draw_buf_t static_buf;
    lv_image_dsc_t dsc;
} lv_canvas_t;
extern const lv_obj_class_t lv_canvas_class;
lv_obj_t* lv_canvas_create(lv_obj_t* parent);
// The canvas draws straight from buf, so it must outlive the canvas and hold at least stride * h
// bytes: 100 x 50 in RGB565 takes 200 * 50 = 10000.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
const void* lv_canvas_get_buf(lv_obj_t* obj);
// Shows an image descriptor on the canvas by copying it into the buffer, scaled
// down by clipping (used for fallback pictures).
void lv_canvas_copy_image(lv_obj_t* obj, const lv_image_dsc_t* img);

// QR code
typedef struct {
    // Nested first members, QR code, canvas, image, object, all start at the same address, so one
    // lv_obj_t* serves the functions of each level.
    lv_canvas_t canvas;
    lv_color_t dark_color;
    lv_color_t light_color;
    int32_t size;
} lv_qrcode_t;
extern const lv_obj_class_t lv_qrcode_class;
lv_obj_t* lv_qrcode_create(lv_obj_t* parent);
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size);
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color);
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color);
// Set the size and both colours before this call, which draws the code into the canvas with them.
// Check the result: data too long for the encoder gives LV_RESULT_INVALID, and no new code is
// shown.
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len);

// QR encoder behind the QR-code widget: byte mode, error correction level M,
// the smallest version 1..10 that holds the data. Writes the module matrix
// (1 = dark) row by row into `modules` (at least 57*57 bytes) and returns the
// side length, or 0 when the data does not fit.
int32_t lv_qrcode_encode(const uint8_t* data, uint32_t len, uint8_t* modules, uint32_t capacity);
