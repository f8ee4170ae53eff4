// Displays: screens and layers, invalidated areas, the periodic refresh that
// renders them into the frame buffer and flushes it.
#include <cstring>

#include "lv_internal.h"

// Keeps a linked list of displays, each with its own screens, layers, event handlers and refresh
// timer. Changes are recorded as rectangles by lv_display_invalidate_area, and the timer later
// hands the display to lv_refr_now. That function settles the layout, merges overlapping
// rectangles, draws each one into a frame-sized buffer and passes it to the flush callback,
// waiting until the flush is reported done. The buffer comes from the caller through
// lv_display_set_buffers, is not freed here, and until it is set nothing is drawn. Screens attach
// to and detach from a display through the add and remove functions.
static lv_display_t* g_displays = nullptr;
static lv_display_t* g_default_display = nullptr;

static void refr_timer_cb(lv_timer_t* t);

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res) {
    lv_display_t* disp = (lv_display_t*)lv_malloc_zeroed(sizeof(lv_display_t));
    disp->hor_res = hor_res;
    disp->ver_res = ver_res;
    // The colour format decides the stride and the buffer size, so any other format should be
    // chosen before lv_display_set_buffers checks the size.
    disp->color_format = LV_COLOR_FORMAT_RGB888;
    disp->render_mode = LV_DISPLAY_RENDER_MODE_DIRECT;
    disp->next = g_displays;
    g_displays = disp;
    disp->refr_timer = lv_timer_create(refr_timer_cb, LV_DEF_REFR_PERIOD, disp);

    // Screens are created without naming a display, so this one is made the default while they are
    // built. Otherwise they would be tied to the earlier default.
    lv_display_t* old_default = g_default_display;
    g_default_display = disp;
    disp->bottom_layer = lv_obj_create(nullptr);
    disp->act_scr = lv_obj_create(nullptr);
    disp->top_layer = lv_obj_create(nullptr);
    disp->sys_layer = lv_obj_create(nullptr);
    // The top and system layers are drawn over the active screen, so a themed background on them
    // would hide it. The active screen keeps its styles.
    lv_obj_remove_style_all(disp->bottom_layer);
    lv_obj_remove_style_all(disp->top_layer);
    lv_obj_remove_style_all(disp->sys_layer);
    // These layers cover the whole display, so if they were clickable they would take presses
    // meant for the screen below.
    lv_obj_remove_flag(disp->top_layer, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_remove_flag(disp->sys_layer, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_set_scrollbar_mode(disp->top_layer, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_scrollbar_mode(disp->sys_layer, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_scrollbar_mode(disp->bottom_layer, LV_SCROLLBAR_MODE_OFF);
    // An earlier default stays in place; only the first display becomes the default by itself.
    if (old_default) g_default_display = old_default;
    lv_display_invalidate_area(disp, nullptr);
    return disp;
}

void lv_display_delete(lv_display_t* disp) {
    // Sent before anything is torn down, so handlers still find the screens, driver data and user
    // data in place.
    lv_display_send_event(disp, LV_EVENT_DELETE, nullptr);
    lv_display_t* prev_default = g_default_display;
    // The display acts as the default while its screens go. The loop below relies on each deletion
    // lowering screen_cnt, which lv_display_remove_screen does; otherwise it would not end.
    g_default_display = disp;
    while (disp->screen_cnt > 0) lv_obj_delete(disp->screens[disp->screen_cnt - 1]);
    g_default_display = prev_default == disp ? nullptr : prev_default;
    // The timer holds disp as its user data, so it must go before the display is freed.
    lv_timer_delete(disp->refr_timer);
    for (lv_display_t** p = &g_displays; *p; p = &(*p)->next) {
        if (*p == disp) {
            *p = disp->next;
            break;
        }
    }
    // If the deleted display was the default, the head of the list takes over, or null if none is
    // left.
    if (g_default_display == nullptr) g_default_display = g_displays;
    // Only the arrays grown here are released. The frame buffer and the driver data stay with
    // whoever supplied them.
    lv_free(disp->screens);
    lv_free(disp->event_list.dsc);
    lv_free(disp);
}

void lv_display_add_screen(lv_display_t* disp, lv_obj_t* scr) {
    // Grows by one slot per screen; the first call starts from the null pointer of the zeroed
    // display.
    disp->screens = (lv_obj_t**)lv_realloc(disp->screens, (disp->screen_cnt + 1) * sizeof(void*));
    disp->screens[disp->screen_cnt++] = scr;
}

void lv_display_remove_screen(lv_display_t* disp, lv_obj_t* scr) {
    for (uint32_t i = 0; i < disp->screen_cnt; i++) {
        if (disp->screens[i] == scr) {
            memmove(&disp->screens[i], &disp->screens[i + 1],
                    (disp->screen_cnt - i - 1) * sizeof(void*));
            disp->screen_cnt--;
            break;
        }
    }
    // Clears whichever role the screen had. The refresh code skips null layers, so it does not
    // touch a screen that is gone. The screen itself is not freed here.
    if (disp->act_scr == scr) disp->act_scr = nullptr;
    if (disp->top_layer == scr) disp->top_layer = nullptr;
    if (disp->sys_layer == scr) disp->sys_layer = nullptr;
    if (disp->bottom_layer == scr) disp->bottom_layer = nullptr;
}

void lv_display_set_default(lv_display_t* disp) { g_default_display = disp; }
lv_display_t* lv_display_get_default(void) { return g_default_display; }
// Null asks for the first display, so a loop can start with null and go on until null comes back.
lv_display_t* lv_display_get_next(lv_display_t* disp) { return disp ? disp->next : g_displays; }

void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb) {
    disp->flush_cb = flush_cb;
}
// Ends the wait in lv_refr_now. The flush callback, or whatever completes its transfer, must call
// this, or the refresh does not return.
void lv_display_flush_ready(lv_display_t* disp) { disp->flushing = false; }
// Meaningful inside the flush callback: true for the final area of a refresh, so a driver can
// present the frame once.
bool lv_display_flush_is_last(lv_display_t* disp) { return disp->flushing_last; }
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format) {
    disp->color_format = color_format;
}
lv_color_format_t lv_display_get_color_format(lv_display_t* disp) { return disp->color_format; }

void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode) {
    LV_ASSERT_MSG(buf2 == nullptr, "one buffer only");
    LV_ASSERT_MSG(render_mode == LV_DISPLAY_RENDER_MODE_DIRECT, "direct render mode only");
    // A whole frame is needed because areas are drawn at their screen position. For 320 by 240 in
    // RGB888, the stride is 960 bytes and the frame 230400.
    uint32_t need = lv_draw_buf_width_to_stride((uint32_t)disp->hor_res, disp->color_format) *
                    (uint32_t)disp->ver_res;
    LV_ASSERT_MSG(buf_size >= need, "the buffer must hold a whole frame");
    disp->buf = (uint8_t*)buf1;
    disp->buf_size = buf_size;
    disp->render_mode = render_mode;
    // The new buffer holds none of the earlier picture, so the whole display is drawn again.
    lv_display_invalidate_area(disp, nullptr);
}

void lv_display_set_driver_data(lv_display_t* disp, void* driver_data) {
    disp->driver_data = driver_data;
}
void* lv_display_get_driver_data(lv_display_t* disp) { return disp->driver_data; }
void lv_display_set_user_data(lv_display_t* disp, void* user_data) { disp->user_data = user_data; }
void* lv_display_get_user_data(lv_display_t* disp) { return disp->user_data; }

void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th) {
    disp->theme = th;
    // The screen created with the display takes the theme's look.
    if (disp->act_scr && lv_obj_get_child_count(disp->act_scr) == 0) lv_theme_apply(disp->act_scr);
}
lv_theme_t* lv_display_get_theme(lv_display_t* disp) { return disp->theme; }

void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter,
                             void* user_data) {
    lv_event_list_t* l = &disp->event_list;
    l->dsc = (lv_event_dsc_t*)lv_realloc(l->dsc, (l->cnt + 1) * sizeof(lv_event_dsc_t));
    l->dsc[l->cnt].cb = event_cb;
    l->dsc[l->cnt].user_data = user_data;
    l->dsc[l->cnt].filter = filter;
    l->cnt++;
}

bool lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb,
                                               void* user_data) {
    lv_event_list_t* l = &disp->event_list;
    for (uint32_t i = 0; i < l->cnt; i++) {
        // Removes only the first match, so a handler registered twice needs two calls. The
        // remaining handlers keep their order.
        if (l->dsc[i].cb == event_cb && l->dsc[i].user_data == user_data) {
            memmove(&l->dsc[i], &l->dsc[i + 1], (l->cnt - i - 1) * sizeof(lv_event_dsc_t));
            l->cnt--;
            return true;
        }
    }
    return false;
}

lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param) {
    lv_event_t e;
    memset(&e, 0, sizeof(e));
    e.current_target = disp;
    e.original_target = disp;
    e.code = code;
    e.param = param;
    for (uint32_t i = 0; i < disp->event_list.cnt; i++) {
        // Copied because the handler may add or remove handlers, which can move the array while it
        // runs.
        lv_event_dsc_t d = disp->event_list.dsc[i];
        // The preprocess bit is a modifier and not part of the event code, so it is masked off
        // before the comparison.
        uint32_t f = d.filter & ~LV_EVENT_PREPROCESS;
        if (f != LV_EVENT_ALL && f != code) continue;
        e.user_data = d.user_data;
        d.cb(&e);
        // A handler can keep later ones from seeing the event; the function still returns
        // LV_RESULT_OK.
        if (e.stop_processing) break;
    }
    return LV_RESULT_OK;
}

int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp) {
    return disp ? disp->hor_res : 0;
}
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp) {
    return disp ? disp->ver_res : 0;
}
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp) {
    return disp ? disp->act_scr : nullptr;
}
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp) { return disp ? disp->top_layer : nullptr; }
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp) { return disp ? disp->sys_layer : nullptr; }
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp) {
    return disp ? disp->bottom_layer : nullptr;
}
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp) { return disp->refr_timer; }
void lv_display_set_refr_period(lv_display_t* disp, uint32_t period) {
    lv_timer_set_period(disp->refr_timer, period);
}
uint64_t lv_display_get_rendered_pixel_count(lv_display_t* disp) { return disp->rendered_pixels; }

/*---------------------------------------------------------------------------
 * Invalidation and refresh
 *-------------------------------------------------------------------------*/
void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area) {
    if (disp == nullptr) return;
    if (disp->rendering) return;  // drawing does not invalidate
    lv_area_t scr{0, 0, disp->hor_res - 1, disp->ver_res - 1};
    if (area == nullptr) {
        // A null area means the whole display, which covers everything recorded so far, so the
        // list shrinks to that one entry.
        disp->inv_p = 0;
        disp->inv_areas[disp->inv_p++] = scr;
        lv_timer_resume(disp->refr_timer);
        return;
    }
    lv_area_t a;
    // Clips to the display, so later drawing stays inside the buffer. An area fully outside is
    // dropped.
    if (!lv_area_intersect(&a, area, &scr)) return;
    // Nothing to record if an earlier entry already covers the area. An entry that the new area
    // covers stays and is left to join_areas.
    for (uint32_t i = 0; i < disp->inv_p; i++) {
        if (lv_area_is_in(&a, &disp->inv_areas[i], 0)) return;
    }
    if (disp->inv_p < LV_INV_BUF_SIZE) {
        disp->inv_areas[disp->inv_p++] = a;
    } else {
        // With the list full, one entry for the whole display replaces them all. That costs extra
        // drawing but loses no change.
        disp->inv_p = 0;
        disp->inv_areas[disp->inv_p++] = scr;
    }
    // Wakes the refresh timer in case it was paused.
    lv_timer_resume(disp->refr_timer);
}

// Joins overlapping areas when the union is smaller than the two apart.
static void join_areas(lv_display_t* disp) {
    memset(disp->inv_area_joined, 0, sizeof(disp->inv_area_joined));
    bool joined_any = true;
    // A merged area is larger and may now overlap one it missed before, so passes repeat until
    // nothing changes.
    while (joined_any) {
        joined_any = false;
        for (uint32_t i = 0; i < disp->inv_p; i++) {
            if (disp->inv_area_joined[i]) continue;
            for (uint32_t j = 0; j < disp->inv_p; j++) {
                if (i == j || disp->inv_area_joined[j]) continue;
                lv_area_t* a = &disp->inv_areas[i];
                lv_area_t* b = &disp->inv_areas[j];
                if (!lv_area_is_on(a, b)) continue;
                lv_area_t u;
                lv_area_join(&u, a, b);
                // 0,0 to 9,9 and 5,0 to 14,9 join, as 150 pixels are fewer than 200. 0,0 to 9,9
                // and 9,9 to 18,18 stay apart, as their union has 361.
                if (lv_area_get_size(&u) < lv_area_get_size(a) + lv_area_get_size(b)) {
                    *a = u;
                    // The absorbed entry is only marked, so indices stay valid; lv_refr_now skips
                    // it.
                    disp->inv_area_joined[j] = 1;
                    joined_any = true;
                }
            }
        }
    }
}

static void render_area(lv_display_t* disp, const lv_area_t* area) {
    lv_layer_t layer;
    memset(&layer, 0, sizeof(layer));
    layer.display = disp;
    layer.buf = disp->buf;
    layer.color_format = disp->color_format;
    layer.buf_w = disp->hor_res;
    layer.buf_h = disp->ver_res;
    layer.stride = lv_draw_buf_width_to_stride((uint32_t)disp->hor_res, disp->color_format);
    // The layer spans the whole frame, so buffer and screen coordinates agree; only the clip area
    // limits what is drawn.
    lv_area_set(&layer.buf_area, 0, 0, disp->hor_res - 1, disp->ver_res - 1);

    // Start from black, then the bottom layer, the screen, the top and the
    // system layer.
    lv_draw_rect_dsc_t clear;
    lv_draw_rect_dsc_init(&clear);
    clear.bg_color = lv_color_black();
    clear.bg_opa = LV_OPA_COVER;
    layer._clip_area = *area;
    lv_draw_rect(&layer, &clear, area);
    lv_obj_t* layers[] = {disp->bottom_layer, disp->act_scr, disp->top_layer, disp->sys_layer};
    for (lv_obj_t* l : layers) {
        if (l == nullptr) continue;
        // Set anew for each layer, so it starts from the full area whatever clip the previous
        // drawing left behind.
        layer._clip_area = *area;
        lv_obj_redraw(&layer, l);
    }
    // Drawing must be complete before the caller flushes the buffer.
    lv_draw_dispatch_wait(&layer);
}

void lv_refr_now(lv_display_t* disp) {
    if (disp == nullptr) {
        for (lv_display_t* d = g_displays; d; d = d->next) lv_refr_now(d);
        return;
    }
    // Layout runs before the list is checked, because moving objects may invalidate more areas. It
    // must also come before rendering is set, since invalidation is ignored from then on.
    lv_obj_t* layers[] = {disp->bottom_layer, disp->act_scr, disp->top_layer, disp->sys_layer};
    for (lv_obj_t* l : layers)
        if (l) lv_obj_layout_pass(l);
    // Without a buffer the recorded areas are kept rather than dropped.
    if (disp->inv_p == 0 || disp->buf == nullptr) return;
    join_areas(disp);
    disp->rendering = true;
    // Index of the last area that will really be drawn. With three entries and the third absorbed
    // it is 1, so flushing_last is still set once.
    uint32_t last = 0;
    for (uint32_t i = 0; i < disp->inv_p; i++)
        if (!disp->inv_area_joined[i]) last = i;
    for (uint32_t i = 0; i < disp->inv_p; i++) {
        if (disp->inv_area_joined[i]) continue;
        const lv_area_t* a = &disp->inv_areas[i];
        render_area(disp, a);
        disp->rendered_pixels += lv_area_get_size(a);
        if (disp->flush_cb) {
            // Set before the callback, because the driver may call lv_display_flush_ready from
            // inside it. Setting it afterwards would leave the wait below stuck.
            disp->flushing = true;
            disp->flushing_last = i == last;
            disp->flush_cb(disp, a, disp->buf);
            while (disp->flushing) lv_delay_ms(1);
        }
    }
    disp->rendering = false;
    // Emptied only after the loop, which reads the entries in place.
    disp->inv_p = 0;
}

static void refr_timer_cb(lv_timer_t* t) {
    // Each display has its own timer, so only the one stored at creation is refreshed, not all of
    // them.
    lv_display_t* disp = (lv_display_t*)t->user_data;
    lv_refr_now(disp);
}
