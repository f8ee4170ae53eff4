// The software renderer. Drawing calls record tasks on the layer; the render
// thread ("swdraw") executes them in order into the frame buffer while the
// recording thread waits. Formats: RGB888 (bytes blue, green, red), L8 and
// ARGB8888.
#include <cstring>

#include "lv_draw_sw_exec.h"

/*---------------------------------------------------------------------------
 * Recording
 *-------------------------------------------------------------------------*/
void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc) {
    // Zeroing first means border_width and outline_width start at 0, so neither is drawn until the
    // caller sets a width, even though both opacities already start at full cover.
    memset(dsc, 0, sizeof(*dsc));
    dsc->bg_color = lv_color_white();
    dsc->bg_opa = LV_OPA_COVER;
    dsc->border_opa = LV_OPA_COVER;
    dsc->outline_opa = LV_OPA_COVER;
    dsc->base.dsc_size = sizeof(*dsc);
}
void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
    dsc->color = lv_color_black();
    dsc->font = LV_FONT_DEFAULT;
    dsc->base.dsc_size = sizeof(*dsc);
}
void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
    dsc->recolor = lv_color_black();
    dsc->base.dsc_size = sizeof(*dsc);
}

// Appends at the tail, so tasks run in the order they were recorded and later ones paint over
// earlier ones. The layer's clip area is copied at this moment, so changing it afterwards affects
// only tasks recorded from then on. The list owns the task until lv_draw_free_tasks.
static lv_draw_task_t* add_task(lv_layer_t* layer, lv_draw_task_type_t type,
                                const lv_area_t* coords) {
    lv_draw_task_t* t = (lv_draw_task_t*)lv_malloc_zeroed(sizeof(lv_draw_task_t));
    t->type = type;
    t->area = *coords;
    t->clip_area = layer->_clip_area;
    if (layer->tasks_tail)
        layer->tasks_tail->next = t;
    else
        layer->tasks = t;
    layer->tasks_tail = t;
    layer->task_count++;
    return t;
}

// Tells whether coords, widened by ext on each side, still touches the clip area. Calls that fail
// this test record no task at all.
static bool clip_is_visible(lv_layer_t* layer, const lv_area_t* coords, int32_t ext) {
    lv_area_t a = *coords;
    lv_area_increase(&a, ext, ext);
    lv_area_t r;
    return lv_area_intersect(&r, &a, &layer->_clip_area);
}

void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
    bool bg = dsc->bg_opa > LV_OPA_MIN;
    bool border = dsc->border_width > 0 && dsc->border_opa > LV_OPA_MIN;
    bool outline = dsc->outline_width > 0 && dsc->outline_opa > LV_OPA_MIN;
    if (!bg && !border && !outline) return;
    // Only the outline reaches outside coords, so only it widens the test: width 2 with pad 3
    // gives 5. A negative pad counts as 0 here, which can only make the test more generous.
    int32_t ext = outline ? dsc->outline_width + LV_MAX(dsc->outline_pad, 0) : 0;
    if (!clip_is_visible(layer, coords, ext)) return;
    lv_draw_task_t* t = add_task(layer, LV_DRAW_TASK_TYPE_RECT, coords);
    t->dsc.rect = *dsc;
}

void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords) {
    if (dsc->opa <= LV_OPA_MIN || dsc->text == nullptr || dsc->text[0] == '\0' ||
        dsc->font == nullptr)
        return;
    if (!clip_is_visible(layer, coords, 0)) return;
    lv_draw_task_t* t = add_task(layer, LV_DRAW_TASK_TYPE_LABEL, coords);
    t->dsc.label = *dsc;
    // Text marked text_local is duplicated and belongs to the task. Other text is kept by pointer,
    // so the caller must leave it alive and unchanged until the layer has been dispatched.
    if (dsc->text_local) t->dsc.label.text = lv_strdup(dsc->text);
}

void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords) {
    if (dsc->opa <= LV_OPA_MIN || dsc->src == nullptr) return;
    if (!clip_is_visible(layer, coords, 0)) return;
    // Pixels are looked up here, on the recording thread; the render thread
    // only reads them.
    lv_image_header_t header;
    const uint8_t* data = nullptr;
    const lv_color32_t* palette = nullptr;
    lv_image_src_t type = lv_image_src_get_type(dsc->src);
    if (type == LV_IMAGE_SRC_VARIABLE) {
        const lv_image_dsc_t* img = (const lv_image_dsc_t*)dsc->src;
        header = img->header;
        data = img->data;
        if (lv_color_format_is_indexed((lv_color_format_t)header.cf)) {
            palette = (const lv_color32_t*)data;
            // Indexed images carry their palette in front of the pixels, 4 bytes per entry, so 16
            // entries move the pixel pointer on by 64 bytes.
            data += 4 * lv_color_format_palette_size((lv_color_format_t)header.cf);
        }
    } else if (type == LV_IMAGE_SRC_FILE) {
        const lv_image_decoder_dsc_t* d = lv_image_cache_get((const char*)dsc->src);
        if (d == nullptr || d->decoded == nullptr) return;
        header = d->decoded->header;
        data = d->decoded->data;
        palette = d->palette;
    } else {
        return;
    }
    if (data == nullptr) return;
    // Recorded only after the lookup has succeeded, so an image without pixels leaves no task
    // behind. The task borrows the pixel and palette pointers; lv_draw_free_tasks does not release
    // them.
    lv_draw_task_t* t = add_task(layer, LV_DRAW_TASK_TYPE_IMAGE, coords);
    t->dsc.image = *dsc;
    t->img_header = header;
    t->img_data = data;
    t->img_palette = palette;
    t->img_stride = header.stride
                        ? header.stride
                        : lv_draw_buf_width_to_stride(header.w, (lv_color_format_t)header.cf);
}

void lv_draw_free_tasks(lv_layer_t* layer) {
    for (lv_draw_task_t* t = layer->tasks; t;) {
        // The link must be read before the task that holds it is freed.
        lv_draw_task_t* next = t->next;
        if (t->type == LV_DRAW_TASK_TYPE_LABEL && t->dsc.label.text_local)
            lv_free((void*)t->dsc.label.text);
        lv_free(t);
        t = next;
    }
    layer->tasks = nullptr;
    layer->tasks_tail = nullptr;
    layer->task_count = 0;
}

/*---------------------------------------------------------------------------
 * The render thread
 *-------------------------------------------------------------------------*/
struct DrawUnit {
    lv_thread_t thread;
    lv_thread_sync_t start;
    lv_thread_sync_t done;
    // The one hand-over slot between the two threads: set before start is signalled, cleared
    // before done is signalled.
    lv_layer_t* volatile layer;
    bool threaded;
};
static DrawUnit g_unit;

static void execute_layer(lv_layer_t* layer) {
    lv_draw_sw_target_t t{layer->buf, layer->color_format, layer->stride, layer->buf_area};
    for (lv_draw_task_t* task = layer->tasks; task; task = task->next) {
        lv_area_t clip;
        // Narrowing the clip to the buffer's own area is what keeps the executors inside the frame
        // buffer, since the pixel writers do no bounds check themselves.
        if (!lv_area_intersect(&clip, &task->clip_area, &layer->buf_area)) continue;
        // The copy keeps the recorded task unchanged. It is shallow, so a label's text is still
        // owned by the task in the list.
        lv_draw_task_t tmp = *task;
        tmp.clip_area = clip;
        switch (task->type) {
            case LV_DRAW_TASK_TYPE_RECT:
                lv_draw_sw_exec_rect(t, &tmp);
                break;
            case LV_DRAW_TASK_TYPE_LABEL:
                lv_draw_sw_exec_label(t, &tmp);
                break;
            case LV_DRAW_TASK_TYPE_IMAGE:
                lv_draw_sw_exec_image(t, &tmp);
                break;
        }
    }
}

static void render_thread_cb(void* arg) {
    DrawUnit* u = (DrawUnit*)arg;
    while (true) {
        lv_thread_sync_wait(&u->start);
        lv_layer_t* layer = u->layer;
        if (layer) execute_layer(layer);
        // Cleared before done is signalled. Afterwards the recording thread may already have
        // stored its next layer, and clearing the slot then would lose it.
        u->layer = nullptr;
        lv_thread_sync_signal(&u->done);
    }
}

void lv_draw_sw_init(void) {
    // Both sync objects must exist before the thread starts, because its first act is to wait on
    // start.
    lv_thread_sync_init(&g_unit.start);
    lv_thread_sync_init(&g_unit.done);
    g_unit.threaded =
        lv_thread_init(&g_unit.thread, LV_DRAW_THREAD_NAME, LV_THREAD_PRIO_HIGH, render_thread_cb,
                       LV_DRAW_THREAD_STACK_SIZE, &g_unit) == LV_RESULT_OK;
}

// Returns only when the layer's tasks have been executed, so the caller may use the buffer and
// release borrowed text or pixels right after. Without a render thread the same work runs on the
// calling thread.
void lv_draw_dispatch_wait(lv_layer_t* layer) {
    if (layer->tasks != nullptr && layer->buf != nullptr) {
        if (g_unit.threaded) {
            g_unit.layer = layer;
            lv_thread_sync_signal(&g_unit.start);
            lv_thread_sync_wait(&g_unit.done);
        } else {
            execute_layer(layer);
        }
    }
    // Runs even when the layer has no buffer, so tasks that could not be drawn are dropped rather
    // than kept for the next dispatch.
    lv_draw_free_tasks(layer);
}
