// Objects: the class system, the tree, flags and states, events, deletion,
// invalidation and drawing of the base object.
#include <cstring>

#include "lv_internal.h"

// Builds and frees objects, passes events through them, and turns their changes into layout
// requests and redrawn areas. An object is first allocated and linked to its parent or display,
// then given its theme, constructors and styles. Events run through user callbacks and the chain
// of class handlers, and may then climb to the parent; drawing, size queries and deletion notices
// travel the same way. Active events form a list shared by sending and deletion, so a handler can
// learn that its object is gone. Screens are objects without a parent, and they alone store the
// display.
static void lv_obj_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_obj_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_obj_event(const lv_obj_class_t* class_p, lv_event_t* e);

// The root class: its null base ends the walks along a class chain. The default size is LV_DPI_DEF
// in both directions.
const lv_obj_class_t lv_obj_class = {
    nullptr,
    lv_obj_constructor,
    lv_obj_destructor,
    lv_obj_event,
    nullptr,
    "obj",
    LV_DPI_DEF,
    LV_DPI_DEF,
    LV_OBJ_CLASS_EDITABLE_FALSE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
    sizeof(lv_obj_t),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

/*---------------------------------------------------------------------------
 * Creation
 *-------------------------------------------------------------------------*/
static uint32_t instance_size(const lv_obj_class_t* c) {
    while (c && c->instance_size == 0) c = c->base_class;
    // A class with instance size 0 uses the size of its nearest ancestor that states one.
    return c ? c->instance_size : sizeof(lv_obj_t);
}

// Allocates the part that holds children, callbacks and scroll settings. Zeroed memory means empty
// lists, so just the scroll defaults need setting. Calling it again changes nothing.
static void ensure_spec_attr(lv_obj_t* obj) {
    if (obj->spec_attr == nullptr) {
        obj->spec_attr = (lv_obj_spec_attr_t*)lv_malloc_zeroed(sizeof(lv_obj_spec_attr_t));
        obj->spec_attr->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
        obj->spec_attr->scroll_dir = LV_DIR_ALL;
    }
}

// First half of creation: memory and links, with no constructor or event yet.
// lv_obj_class_init_obj must follow before the object is used.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = (lv_obj_t*)lv_malloc_zeroed(instance_size(class_p));
    obj->class_p = class_p;
    obj->parent = parent;
    ensure_spec_attr(obj);
    if (parent == nullptr) {
        lv_display_t* disp = lv_display_get_default();
        LV_ASSERT_MSG(disp != nullptr, "no display to create a screen on");
        obj->display = disp;
        // Area ends are inclusive, so a 320 pixel wide display gives x from 0 to 319.
        lv_area_set(&obj->coords, 0, 0, lv_display_get_horizontal_resolution(disp) - 1,
                    lv_display_get_vertical_resolution(disp) - 1);
        lv_display_add_screen(disp, obj);
    } else {
        ensure_spec_attr(parent);
        lv_obj_spec_attr_t* pa = parent->spec_attr;
        // The array may move when it grows, so no pointer into it may be kept across the creation
        // of a child.
        pa->children = (lv_obj_t**)lv_realloc(pa->children, (pa->child_cnt + 1) * sizeof(void*));
        // New children go to the end, and drawing follows the array, so the newest one lies on top
        // of its siblings.
        pa->children[pa->child_cnt++] = obj;
    }
    return obj;
}

// Runs base constructors before derived ones, so a widget can override flags that the base has
// set.
static void construct(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    if (class_p->base_class) construct(class_p->base_class, obj);
    if (class_p->constructor_cb) class_p->constructor_cb(class_p, obj);
}

void lv_obj_class_init_obj(lv_obj_t* obj) {
    if (obj == nullptr) return;
    // Marked before anything else, so the new object takes part in the next layout pass.
    lv_obj_mark_layout_as_dirty(obj);
    bool was_enabled = lv_obj_style_refresh_enabled();
    // The theme and constructors can set many styles; holding refreshes back replaces them with
    // the single one below. The former value is restored later, so an object created inside
    // another's constructor does not switch refreshes on too early.
    lv_obj_enable_style_refresh(false);
    lv_theme_apply(obj);
    construct(obj->class_p, obj);
    // The display hears of every new object once its theme and constructors
    // are done and before its styles are refreshed and its size computed.
    lv_display_t* disp = lv_obj_get_display(obj);
    if (disp) lv_display_send_event(disp, LV_EVENT_CREATE, obj);
    lv_obj_enable_style_refresh(was_enabled);
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    lv_obj_refresh_self_size(obj);
    if (obj->parent) {
        // CHILD_CHANGED makes a parent with a layout or content size arrange itself again. Screens
        // have no parent and skip this.
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
        lv_obj_invalidate(obj);
    }
}

lv_obj_t* lv_obj_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

static void lv_obj_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    // The memory started zeroed, so these are exactly the flags a plain object has before derived
    // constructors run.
    obj->flags |= LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SNAPPABLE | LV_OBJ_FLAG_SCROLLABLE |
                  LV_OBJ_FLAG_SCROLL_ELASTIC | LV_OBJ_FLAG_SCROLL_MOMENTUM |
                  LV_OBJ_FLAG_SCROLL_CHAIN | LV_OBJ_FLAG_SCROLL_ON_FOCUS |
                  LV_OBJ_FLAG_SCROLL_WITH_ARROW | LV_OBJ_FLAG_PRESS_LOCK |
                  LV_OBJ_FLAG_GESTURE_BUBBLE;
    if (obj->parent) obj->flags |= LV_OBJ_FLAG_CLICK_FOCUSABLE;
}

static void lv_obj_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    // Runs last in the destructor chain. Animations hold the bare object pointer and would
    // otherwise write to freed memory.
    lv_anim_delete(obj, nullptr);
    lv_obj_style_free_all(obj);
    if (obj->spec_attr) {
        lv_free(obj->spec_attr->children);
        lv_free(obj->spec_attr->event_list.dsc);
        lv_free(obj->spec_attr);
        // Cleared so that code that still looks at the object finds no children or callbacks.
        obj->spec_attr = nullptr;
    }
}

/*---------------------------------------------------------------------------
 * Events
 *-------------------------------------------------------------------------*/
static lv_event_t* g_event_head = nullptr;

// Walks the events now being sent, from the innermost outwards, and flags those that started at or
// have reached the target. Their senders then stop before they touch the object again.
static void mark_events_deleted(void* target) {
    for (lv_event_t* e = g_event_head; e; e = e->prev) {
        if (e->current_target == target || e->original_target == target) e->deleted = 1;
    }
}

// Calls the next class handler up the chain, skipping classes without one. A null class starts at
// the object's own class; a handler passes its own class to reach its base. Passing null from
// there would start at the object's class again and could recurse without end.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e) {
    const lv_obj_class_t* base;
    if (class_p == nullptr)
        base = ((lv_obj_t*)e->current_target)->class_p;
    else
        base = class_p->base_class;
    while (base && base->event_cb == nullptr) base = base->base_class;
    if (base == nullptr) return LV_RESULT_OK;
    // Class handlers have no user data, so a value left by an earlier callback is cleared.
    e->user_data = nullptr;
    base->event_cb(base, e);
    // INVALID tells the caller that the target was freed during the call.
    return e->deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

// The preprocess bit is part of the filter and selects the pass: such callbacks run before the
// class handlers, the others after them. The remaining bits must be LV_EVENT_ALL or equal the
// code.
static bool filter_matches(uint32_t filter, lv_event_code_t code, bool preprocess) {
    bool pre = (filter & LV_EVENT_PREPROCESS) != 0;
    if (pre != preprocess) return false;
    uint32_t f = filter & ~LV_EVENT_PREPROCESS;
    return f == LV_EVENT_ALL || f == code;
}

static lv_result_t call_user_cbs(lv_obj_t* obj, lv_event_t* e, bool preprocess) {
    if (obj->spec_attr == nullptr) return LV_RESULT_OK;
    // Callbacks may remove themselves; walk by index against the live list.
    for (uint32_t i = 0; obj->spec_attr && i < obj->spec_attr->event_list.cnt; i++) {
        // A copy, because the callback may add or remove entries and so move the array.
        lv_event_dsc_t dsc = obj->spec_attr->event_list.dsc[i];
        if (dsc.cb == nullptr || !filter_matches(dsc.filter, e->code, preprocess)) continue;
        e->user_data = dsc.user_data;
        dsc.cb(e);
        // Checked before obj is used again, as the callback may have deleted it.
        if (e->deleted) return LV_RESULT_INVALID;
        // Stopping is not an error; the caller reads the flag itself to skip the later stages.
        if (e->stop_processing) return LV_RESULT_OK;
        // A removed entry shifts the rest down.
        if (i < obj->spec_attr->event_list.cnt && obj->spec_attr->event_list.dsc[i].cb != dsc.cb)
            i--;
    }
    return LV_RESULT_OK;
}

// The listed codes concern the object itself, such as its drawing, size or children, so a parent
// must not take them for its own. Other codes may climb.
static bool event_bubbles(lv_event_code_t code) {
    switch (code) {
        case LV_EVENT_COVER_CHECK:
        case LV_EVENT_REFR_EXT_DRAW_SIZE:
        case LV_EVENT_DRAW_MAIN_BEGIN:
        case LV_EVENT_DRAW_MAIN:
        case LV_EVENT_DRAW_MAIN_END:
        case LV_EVENT_DRAW_POST_BEGIN:
        case LV_EVENT_DRAW_POST:
        case LV_EVENT_DRAW_POST_END:
        case LV_EVENT_DELETE:
        case LV_EVENT_CHILD_CREATED:
        case LV_EVENT_CHILD_DELETED:
        case LV_EVENT_CHILD_CHANGED:
        case LV_EVENT_SIZE_CHANGED:
        case LV_EVENT_STYLE_CHANGED:
        case LV_EVENT_LAYOUT_CHANGED:
        case LV_EVENT_GET_SELF_SIZE:
            return false;
        default:
            return true;
    }
}

// The order is preprocess callbacks, class handlers, then normal callbacks. A preprocess callback
// can therefore keep the widget's own behaviour from running.
static lv_result_t event_send_core(lv_event_t* e) {
    lv_obj_t* target = (lv_obj_t*)e->current_target;
    lv_result_t res = call_user_cbs(target, e, true);
    if (res != LV_RESULT_OK || e->stop_processing) return res;
    res = lv_obj_event_base(nullptr, e);
    if (res != LV_RESULT_OK || e->stop_processing) return res;
    res = call_user_cbs(target, e, false);
    if (res != LV_RESULT_OK) return res;
    lv_obj_t* parent = target->parent;
    // Climbing needs the object's flag, a code that may bubble and no request to stop.
    if (parent && !e->stop_bubbling && lv_obj_has_flag(target, LV_OBJ_FLAG_EVENT_BUBBLE) &&
        event_bubbles(e->code)) {
        // current_target changes with the level, while original_target keeps the object the event
        // was sent to.
        e->current_target = parent;
        res = event_send_core(e);
    }
    return res;
}

// A result of INVALID means an object involved was deleted, so the caller must not use it
// afterwards. A null object counts as handled.
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param) {
    if (obj == nullptr) return LV_RESULT_OK;
    lv_event_t e;
    memset(&e, 0, sizeof(e));
    e.current_target = obj;
    e.original_target = obj;
    e.code = event_code;
    e.param = param;
    // The event lives on the stack and is linked just for the duration of the send. Nested sends
    // finish first, so restoring prev keeps the list in order.
    e.prev = g_event_head;
    g_event_head = &e;
    lv_result_t res = event_send_core(&e);
    g_event_head = e.prev;
    return res;
}

lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter,
                                    void* user_data) {
    ensure_spec_attr(obj);
    lv_event_list_t* l = &obj->spec_attr->event_list;
    l->dsc = (lv_event_dsc_t*)lv_realloc(l->dsc, (l->cnt + 1) * sizeof(lv_event_dsc_t));
    l->dsc[l->cnt].cb = event_cb;
    l->dsc[l->cnt].user_data = user_data;
    l->dsc[l->cnt].filter = filter;
    // The returned pointer leads into the array, so it holds until the next callback is added or
    // removed.
    return &l->dsc[l->cnt++];
}

static uint32_t remove_event_cbs(lv_obj_t* obj, lv_event_cb_t cb, bool match_ud, void* ud,
                                 bool only_first) {
    if (obj->spec_attr == nullptr) return 0;
    lv_event_list_t* l = &obj->spec_attr->event_list;
    uint32_t removed = 0;
    for (uint32_t i = 0; i < l->cnt;) {
        if (l->dsc[i].cb == cb && (!match_ud || l->dsc[i].user_data == ud)) {
            // Closes the gap and keeps the order of the rest: removing entry 1 of 4 moves two
            // entries down. The array keeps its memory.
            memmove(&l->dsc[i], &l->dsc[i + 1], (l->cnt - i - 1) * sizeof(lv_event_dsc_t));
            l->cnt--;
            removed++;
            if (only_first) break;
            // The next entry has moved into slot i, so the index stays where it is.
            continue;
        }
        i++;
    }
    return removed;
}

// Removes the first entry with this callback, whatever its user data.
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb) {
    return remove_event_cbs(obj, event_cb, false, nullptr, true) > 0;
}
// Removes all entries where both the callback and the user data match, and returns how many there
// were.
uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb,
                                               void* user_data) {
    return remove_event_cbs(obj, event_cb, true, user_data, false);
}
uint32_t lv_obj_get_event_count(lv_obj_t* obj) {
    return obj->spec_attr ? obj->spec_attr->event_list.cnt : 0;
}

// Drawing events carry the layer as their parameter. Other codes use it for something else, so
// they give null instead of a wrong cast.
lv_layer_t* lv_event_get_layer(lv_event_t* e) {
    switch (e->code) {
        case LV_EVENT_DRAW_MAIN_BEGIN:
        case LV_EVENT_DRAW_MAIN:
        case LV_EVENT_DRAW_MAIN_END:
        case LV_EVENT_DRAW_POST_BEGIN:
        case LV_EVENT_DRAW_POST:
        case LV_EVENT_DRAW_POST_END:
            return (lv_layer_t*)e->param;
        default:
            return nullptr;
    }
}

// Keeps the largest request, so several handlers can ask for space and the order does not matter.
void lv_event_set_ext_draw_size(lv_event_t* e, int32_t size) {
    int32_t* cur = (int32_t*)e->param;
    if (size > *cur) *cur = size;
}

lv_point_t* lv_event_get_self_size_info(lv_event_t* e) { return (lv_point_t*)e->param; }

/*---------------------------------------------------------------------------
 * Flags, states, classes
 *-------------------------------------------------------------------------*/
void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    bool was_on_layout = lv_obj_is_layout_positioned(obj);
    // Must happen while the object still counts as visible, because a hidden object invalidates
    // nothing. This lets the area it leaves be redrawn.
    if (f & LV_OBJ_FLAG_HIDDEN) lv_obj_invalidate(obj);
    obj->flags |= f;
    if (f & LV_OBJ_FLAG_HIDDEN) lv_obj_invalidate(obj);
    // Layout work is needed when the object enters or leaves the parent's layout, or when a flag
    // that affects placement is touched. The parent is marked too, since siblings may move.
    if (was_on_layout != lv_obj_is_layout_positioned(obj) ||
        (f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING))) {
        lv_obj_mark_layout_as_dirty(obj);
        if (obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
    }
}

void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    bool was_on_layout = lv_obj_is_layout_positioned(obj);
    obj->flags &= ~f;
    // Comes after the bit is cleared, the reverse of hiding, as the area counts as visible from
    // then on.
    if (f & LV_OBJ_FLAG_HIDDEN) lv_obj_invalidate(obj);
    if (was_on_layout != lv_obj_is_layout_positioned(obj) ||
        (f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING))) {
        lv_obj_mark_layout_as_dirty(obj);
        if (obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
    }
}

void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v) {
    if (v)
        lv_obj_add_flag(obj, f);
    else
        lv_obj_remove_flag(obj, f);
}
// Needs all the given bits to be set; lv_obj_has_flag_any is content with one of them.
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f) { return (obj->flags & f) == f; }
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f) { return (obj->flags & f) != 0; }

void lv_obj_add_state(lv_obj_t* obj, lv_state_t state) {
    lv_state_t n = obj->state | state;
    // Styles can depend on the state, so a real change refreshes them; setting a state that is
    // already on costs nothing.
    if (n != obj->state) {
        obj->state = n;
        lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    }
}
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state) {
    lv_state_t n = obj->state & ~state;
    if (n != obj->state) {
        obj->state = n;
        lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    }
}
lv_state_t lv_obj_get_state(const lv_obj_t* obj) { return obj->state; }
// True if at least one of the given states is set.
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state) { return (obj->state & state) != 0; }

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj) { return obj->class_p; }
// Matches the exact class, so a label is not an lv_obj_class here; lv_obj_has_class also accepts
// base classes.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    return obj && obj->class_p == class_p;
}
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    if (obj == nullptr) return false;
    for (const lv_obj_class_t* c = obj->class_p; c; c = c->base_class)
        if (c == class_p) return true;
    return false;
}

// Searches the tree by comparing addresses and does not read through obj, so a pointer to a freed
// object may be passed.
static bool obj_valid_core(const lv_obj_t* parent, const lv_obj_t* obj) {
    if (parent == obj) return true;
    uint32_t n = lv_obj_get_child_count(parent);
    for (uint32_t i = 0; i < n; i++)
        if (obj_valid_core(parent->spec_attr->children[i], obj)) return true;
    return false;
}

bool lv_obj_is_valid(const lv_obj_t* obj) {
    for (lv_display_t* d = lv_display_get_next(nullptr); d; d = lv_display_get_next(d))
        for (uint32_t i = 0; i < d->screen_cnt; i++)
            if (obj_valid_core(d->screens[i], obj)) return true;
    return false;
}

/*---------------------------------------------------------------------------
 * Tree
 *-------------------------------------------------------------------------*/
lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) { return obj ? obj->parent : nullptr; }

// The topmost ancestor is the screen. A screen returns itself, and null gives null.
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) {
    const lv_obj_t* o = obj;
    while (o && o->parent) o = o->parent;
    return (lv_obj_t*)o;
}

lv_display_t* lv_obj_get_display(const lv_obj_t* obj) {
    lv_obj_t* scr = lv_obj_get_screen(obj);
    // Just screens have this field filled in at creation, so other objects have to go through
    // their root.
    return scr ? scr->display : nullptr;
}

uint32_t lv_obj_get_child_count(const lv_obj_t* obj) {
    return (obj && obj->spec_attr) ? obj->spec_attr->child_cnt : 0;
}

lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx) {
    uint32_t n = lv_obj_get_child_count(obj);
    // Negative numbers count from the end: with 3 children, -1 becomes 2, the last one, while -4
    // becomes -1 and gives null.
    if (idx < 0) idx = (int32_t)n + idx;
    if (idx < 0 || (uint32_t)idx >= n) return nullptr;
    return obj->spec_attr->children[idx];
}

int32_t lv_obj_get_index(const lv_obj_t* obj) {
    lv_obj_t* parent = obj->parent;
    if (parent == nullptr) return -1;
    for (uint32_t i = 0; i < parent->spec_attr->child_cnt; i++)
        if (parent->spec_attr->children[i] == obj) return (int32_t)i;
    return -1;
}

// Changes the drawing order among siblings. Negative positions count from the end, and positions
// out of range are limited to the first or last place.
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index) {
    lv_obj_t* parent = obj->parent;
    if (parent == nullptr) return;
    int32_t n = (int32_t)parent->spec_attr->child_cnt;
    if (index < 0) index = n + index;
    if (index < 0) index = 0;
    if (index >= n) index = n - 1;
    int32_t old = lv_obj_get_index(obj);
    if (old == index) return;
    lv_obj_t** c = parent->spec_attr->children;
    if (old < index) {
        // Siblings between the two places shift by one to free the target. Moving from 1 to 3
        // copies slots 2 and 3 to 1 and 2, then obj goes into 3.
        memmove(&c[old], &c[old + 1], (size_t)(index - old) * sizeof(void*));
    } else {
        memmove(&c[index + 1], &c[index], (size_t)(old - index) * sizeof(void*));
    }
    c[index] = obj;
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, nullptr);
    lv_obj_invalidate(parent);
}

// The last child is drawn last and so appears on top; index 0 lies behind its siblings.
void lv_obj_move_foreground(lv_obj_t* obj) { lv_obj_move_to_index(obj, -1); }
void lv_obj_move_background(lv_obj_t* obj) { lv_obj_move_to_index(obj, 0); }

// Takes the object out of the parent's array but leaves obj->parent as it is, so the caller must
// set a new parent or free the object.
static void detach_from_parent(lv_obj_t* obj) {
    lv_obj_t* parent = obj->parent;
    if (parent == nullptr) return;
    lv_obj_spec_attr_t* pa = parent->spec_attr;
    for (uint32_t i = 0; i < pa->child_cnt; i++) {
        if (pa->children[i] == obj) {
            memmove(&pa->children[i], &pa->children[i + 1],
                    (pa->child_cnt - i - 1) * sizeof(void*));
            pa->child_cnt--;
            break;
        }
    }
}

void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent) {
    // Screens belong to a display and cannot be moved under a parent this way.
    if (obj->parent == nullptr || parent == nullptr || obj->parent == parent) return;
    // The old place is worked out through the old parent, so it is marked before the link changes.
    lv_obj_invalidate(obj);
    lv_obj_t* old = obj->parent;
    detach_from_parent(obj);
    ensure_spec_attr(parent);
    lv_obj_spec_attr_t* pa = parent->spec_attr;
    pa->children = (lv_obj_t**)lv_realloc(pa->children, (pa->child_cnt + 1) * sizeof(void*));
    pa->children[pa->child_cnt++] = obj;
    obj->parent = parent;
    // Both parents may size themselves by their children, so both are told, once the tree is
    // consistent again.
    lv_obj_send_event(old, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_invalidate(obj);
}

/*---------------------------------------------------------------------------
 * Deletion
 *-------------------------------------------------------------------------*/
static void destruct(lv_obj_t* obj) {
    // Goes from the derived class to the base, the reverse of construction. A widget's destructor
    // can thus still use what the base destructor frees.
    for (const lv_obj_class_t* c = obj->class_p; c; c = c->base_class) {
        if (c->destructor_cb) c->destructor_cb(c, obj);
    }
}

static void obj_delete_core(lv_obj_t* obj) {
    if (obj->is_deleting) return;
    // Set before the event is sent, so a DELETE callback that deletes the same object again
    // returns at once.
    obj->is_deleting = 1;
    // Sent while the children and data still exist, so callbacks can read them.
    lv_obj_send_event(obj, LV_EVENT_DELETE, nullptr);
    while (lv_obj_get_child_count(obj) > 0) obj_delete_core(obj->spec_attr->children[0]);
    // Tells event senders further up the stack that this object is gone before its memory is
    // freed.
    mark_events_deleted(obj);
    lv_display_t* disp = lv_obj_get_display(obj);
    destruct(obj);
    if (obj->parent == nullptr) {
        if (disp) lv_display_remove_screen(disp, obj);
    } else {
        // Without this the parent's array would keep a pointer to freed memory. It also brings the
        // next child to index 0 for the loop that deletes children.
        detach_from_parent(obj);
    }
    lv_free(obj);
}

void lv_obj_delete(lv_obj_t* obj) {
    if (obj == nullptr || obj->is_deleting) return;
    // The area can be computed only while the object is still in the tree.
    lv_obj_invalidate(obj);
    // Saved because obj is freed before the parent is told. Just the top object's parent gets the
    // events; nested children go without them.
    lv_obj_t* parent = obj->parent;
    obj_delete_core(obj);
    if (parent) {
        lv_obj_mark_layout_as_dirty(parent);
        lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, nullptr);
        lv_obj_send_event(parent, LV_EVENT_CHILD_DELETED, nullptr);
    }
}

void lv_obj_clean(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    while (lv_obj_get_child_count(obj) > 0) lv_obj_delete(obj->spec_attr->children[0]);
}

static void delete_async_cb(lv_timer_t* t) {
    lv_obj_delete((lv_obj_t*)t->user_data);
    lv_timer_delete(t);
}

// Puts the deletion off to a later timer run, so an object can request it from its own event
// handler. The timer holds the bare pointer, so the object has to exist until then.
void lv_obj_delete_async(lv_obj_t* obj) {
    lv_timer_t* t = lv_timer_create(delete_async_cb, 0, obj);
    lv_timer_set_repeat_count(t, 1);
}

/*---------------------------------------------------------------------------
 * Invalidation
 *-------------------------------------------------------------------------*/
bool lv_obj_area_is_visible(const lv_obj_t* obj, lv_area_t* area) {
    // Cuts area down to what can be seen, so the caller's area is changed, possibly even when the
    // result is false.
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;
    lv_area_t obj_area = obj->coords;
    int32_t ext = lv_obj_get_ext_draw_size(obj);
    // The object's own extra drawing space counts as visible, while ancestors below limit by their
    // plain coordinates.
    lv_area_increase(&obj_area, ext, ext);
    if (!lv_area_intersect(area, area, &obj_area)) return false;
    for (const lv_obj_t* p = obj->parent; p; p = p->parent) {
        if (lv_obj_has_flag(p, LV_OBJ_FLAG_HIDDEN)) return false;
        // An ancestor that lets children overflow does not cut the area, but the ones above it
        // still can. With a child area of 0 to 50 in a parent of 0 to 30, 0 to 30 remains.
        if (!lv_obj_has_flag(p, LV_OBJ_FLAG_OVERFLOW_VISIBLE)) {
            if (!lv_area_intersect(area, area, &p->coords)) return false;
        }
    }
    return true;
}

bool lv_obj_is_visible(const lv_obj_t* obj) {
    lv_area_t a = obj->coords;
    return lv_obj_area_is_visible(obj, &a);
}

void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area) {
    lv_display_t* disp = lv_obj_get_display(obj);
    if (disp == nullptr) return;
    lv_obj_t* scr = lv_obj_get_screen(obj);
    // Screens that are not shown have no pixels to refresh; they are drawn when they become
    // active.
    if (scr != disp->act_scr && scr != disp->top_layer && scr != disp->sys_layer &&
        scr != disp->bottom_layer)
        return;
    // Worked on as a copy, since the visibility test trims it and the caller's area is const.
    lv_area_t a = *area;
    if (!lv_obj_area_is_visible(obj, &a)) return;
    lv_display_invalidate_area(disp, &a);
}

void lv_obj_invalidate(const lv_obj_t* obj) {
    if (obj == nullptr) return;
    lv_area_t a = obj->coords;
    int32_t ext = lv_obj_get_ext_draw_size(obj);
    // Includes what is drawn outside the coordinates, such as an outline, or its old pixels would
    // stay.
    lv_area_increase(&a, ext, ext);
    lv_obj_invalidate_area(obj, &a);
}

int32_t lv_obj_get_ext_draw_size(const lv_obj_t* obj) {
    return obj->spec_attr ? obj->spec_attr->ext_draw_size : 0;
}

void lv_obj_refresh_ext_draw_size(lv_obj_t* obj) {
    int32_t s = 0;
    lv_obj_send_event(obj, LV_EVENT_REFR_EXT_DRAW_SIZE, &s);
    ensure_spec_attr(obj);
    if (s != obj->spec_attr->ext_draw_size) {
        // Invalidated with the old size and again with the new one. When an outline shrinks, the
        // first call clears its former pixels; when it grows, the second makes room.
        lv_obj_invalidate(obj);
        obj->spec_attr->ext_draw_size = s;
        lv_obj_invalidate(obj);
    }
}

/*---------------------------------------------------------------------------
 * Drawing
 *-------------------------------------------------------------------------*/
void lv_obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* d) {
    // Includes the opacity of the ancestors, so a faded parent fades its children. The descriptor
    // must be initialised beforehand, as parts that are not drawn keep their initial values.
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    d->base.obj = obj;
    d->base.part = part;
    d->radius = lv_obj_get_style_radius(obj, part);
    d->blend_mode = lv_obj_get_style_blend_mode(obj, part);
    lv_opa_t bg_opa = lv_obj_get_style_bg_opa(obj, part);
    // Multiplies two values of 0 to 255 and scales back: 128 * 128 / 255 gives 64. The product is
    // computed as int and does not overflow.
    d->bg_opa = (lv_opa_t)((bg_opa * opa) / 255);
    if (d->bg_opa > LV_OPA_MIN) {
        d->bg_color = lv_obj_get_style_bg_color(obj, part);
        const lv_grad_dsc_t* grad = lv_obj_get_style_bg_grad(obj, part);
        // A complete gradient descriptor wins over the single properties, from which a gradient of
        // two stops is built otherwise.
        if (grad && grad->dir != LV_GRAD_DIR_NONE) {
            d->bg_grad = *grad;
        } else {
            lv_grad_dir_t dir = lv_obj_get_style_bg_grad_dir(obj, part);
            d->bg_grad.dir = dir;
            if (dir != LV_GRAD_DIR_NONE) {
                d->bg_grad.stops_count = 2;
                d->bg_grad.stops[0].color = d->bg_color;
                d->bg_grad.stops[0].opa = lv_obj_get_style_bg_main_opa(obj, part);
                d->bg_grad.stops[0].frac = (uint8_t)lv_obj_get_style_bg_main_stop(obj, part);
                d->bg_grad.stops[1].color = lv_obj_get_style_bg_grad_color(obj, part);
                d->bg_grad.stops[1].opa = lv_obj_get_style_bg_grad_opa(obj, part);
                d->bg_grad.stops[1].frac = (uint8_t)lv_obj_get_style_bg_grad_stop(obj, part);
            }
        }
    }
    d->border_width = lv_obj_get_style_border_width(obj, part);
    if (d->border_width > 0) {
        d->border_opa = (lv_opa_t)((lv_obj_get_style_border_opa(obj, part) * opa) / 255);
        d->border_color = lv_obj_get_style_border_color(obj, part);
    }
    d->outline_width = lv_obj_get_style_outline_width(obj, part);
    if (d->outline_width > 0) {
        d->outline_opa = (lv_opa_t)((lv_obj_get_style_outline_opa(obj, part) * opa) / 255);
        d->outline_color = lv_obj_get_style_outline_color(obj, part);
        d->outline_pad = lv_obj_get_style_outline_pad(obj, part);
    }
}

// Fills in what comes from the style. Text, offsets and flags are left for the widget to set.
void lv_obj_init_draw_label_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_label_dsc_t* d) {
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    d->base.obj = obj;
    d->base.part = part;
    d->opa = (lv_opa_t)((lv_obj_get_style_text_opa(obj, part) * opa) / 255);
    d->color = lv_obj_get_style_text_color(obj, part);
    d->font = lv_obj_get_style_text_font(obj, part);
    d->letter_space = lv_obj_get_style_text_letter_space(obj, part);
    d->line_space = lv_obj_get_style_text_line_space(obj, part);
    d->align = lv_obj_get_style_text_align(obj, part);
    d->blend_mode = lv_obj_get_style_blend_mode(obj, part);
}

void lv_obj_init_draw_image_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_image_dsc_t* d) {
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    d->base.obj = obj;
    d->base.part = part;
    d->opa = (lv_opa_t)((lv_obj_get_style_image_opa(obj, part) * opa) / 255);
    d->recolor = lv_obj_get_style_image_recolor(obj, part);
    d->recolor_opa = lv_obj_get_style_image_recolor_opa(obj, part);
    d->blend_mode = lv_obj_get_style_blend_mode(obj, part);
}

// Draws an object and its children into the layer, within the layer's clip area.
void lv_obj_redraw(lv_layer_t* layer, lv_obj_t* obj) {
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
    // Saved so that the clip area is the same on return, as the parent's loop relies on it.
    lv_area_t clip_orig = layer->_clip_area;
    lv_area_t obj_area = obj->coords;
    int32_t ext = lv_obj_get_ext_draw_size(obj);
    lv_area_increase(&obj_area, ext, ext);
    lv_area_t clip;
    // The object lies outside the area being drawn. The clip area is still unchanged, so it needs
    // no restoring.
    if (!lv_area_intersect(&clip, &clip_orig, &obj_area)) return;
    layer->_clip_area = clip;
    lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_BEGIN, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_END, layer);

    // Children are clipped to the object unless it lets them overflow.
    lv_area_t child_clip;
    bool children_visible = true;
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_OVERFLOW_VISIBLE)) {
        child_clip = clip_orig;
    } else {
        // Uses the plain coordinates, so children do not draw over an outline that lies outside
        // them.
        children_visible = lv_area_intersect(&child_clip, &clip_orig, &obj->coords);
    }
    if (children_visible) {
        uint32_t n = lv_obj_get_child_count(obj);
        for (uint32_t i = 0; i < n; i++) {
            // Set again for each child, so none depends on what its sibling left behind.
            layer->_clip_area = child_clip;
            lv_obj_redraw(layer, obj->spec_attr->children[i]);
        }
    }
    // The object's own clip area returns for the post events, which draw over the children.
    layer->_clip_area = clip;
    lv_obj_send_event(obj, LV_EVENT_DRAW_POST_BEGIN, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_POST, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_POST_END, layer);
    layer->_clip_area = clip_orig;
}

static void draw_scrollbar(lv_obj_t* obj, lv_layer_t* layer) {
    lv_area_t hor, ver;
    lv_obj_get_scrollbar_area(obj, &hor, &ver);
    // Without scrollbars there is no need to read their styles.
    if (lv_area_get_size(&hor) == 0 && lv_area_get_size(&ver) == 0) return;
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    lv_obj_init_draw_rect_dsc(obj, LV_PART_SCROLLBAR, &d);
    if (d.bg_opa < LV_OPA_MIN && d.border_opa < LV_OPA_MIN && d.outline_opa < LV_OPA_MIN) return;
    // With inclusive ends an empty area has x2 below x1, and such an area is not drawn.
    if (lv_area_get_width(&ver) > 0 && ver.x2 >= ver.x1) lv_draw_rect(layer, &d, &ver);
    if (lv_area_get_width(&hor) > 0 && hor.x2 >= hor.x1) lv_draw_rect(layer, &d, &hor);
}

// As the root handler it passes nothing on to a base class; derived handlers reach it through
// lv_obj_event_base.
static void lv_obj_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    lv_event_code_t code = lv_event_get_code(e);
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    if (code == LV_EVENT_DRAW_MAIN) {
        lv_draw_rect_dsc_t d;
        lv_draw_rect_dsc_init(&d);
        lv_obj_init_draw_rect_dsc(obj, LV_PART_MAIN, &d);
        lv_draw_rect(lv_event_get_layer(e), &d, &obj->coords);
    } else if (code == LV_EVENT_DRAW_POST) {
        // Drawn in the post stage, so the children do not cover the scrollbars.
        draw_scrollbar(obj, lv_event_get_layer(e));
    } else if (code == LV_EVENT_REFR_EXT_DRAW_SIZE) {
        int32_t w = lv_obj_get_style_outline_width(obj, LV_PART_MAIN);
        if (w > 0 && lv_obj_get_style_outline_opa(obj, LV_PART_MAIN) > LV_OPA_MIN) {
            int32_t pad = lv_obj_get_style_outline_pad(obj, LV_PART_MAIN);
            // The outline begins after its padding, so both count: width 2 and padding 3 need 5
            // pixels around the object.
            lv_event_set_ext_draw_size(e, w + pad);
        }
    } else if (code == LV_EVENT_CHILD_CHANGED) {
        int32_t w = lv_obj_get_style_width(obj, LV_PART_MAIN);
        int32_t h = lv_obj_get_style_height(obj, LV_PART_MAIN);
        uint32_t layout = (uint32_t)lv_obj_get_style_layout(obj, LV_PART_MAIN);
        // An object with a fixed size and no layout does not depend on its children and skips the
        // work.
        if (layout || w == LV_SIZE_CONTENT || h == LV_SIZE_CONTENT)
            lv_obj_mark_layout_as_dirty(obj);
    } else if (code == LV_EVENT_SIZE_CHANGED) {
        // Children with relative sizes or alignments follow the new size.
        uint32_t n = lv_obj_get_child_count(obj);
        for (uint32_t i = 0; i < n; i++) lv_obj_mark_layout_as_dirty(obj->spec_attr->children[i]);
        // A layout shares out the object's own space, so a new size makes it run again.
        if (lv_obj_get_style_layout(obj, LV_PART_MAIN)) lv_obj_mark_layout_as_dirty(obj);
    } else if (code == LV_EVENT_STYLE_CHANGED) {
        // Nearly any style value can affect size or position, so the layout is marked without
        // checking which one changed.
        lv_obj_mark_layout_as_dirty(obj);
    }
}
