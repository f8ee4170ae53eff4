// The part of the GUI service that the view modules call: which display a
// widget lives on. Kept apart so that host tests of the view modules link
// it without the service.
#include <gui/gui.h>
#include <gui/modules/widget.h>
#include <toka/core/check.h>

GuiDisplayId gui_get_display_id(Widget* widget) {
    toka_check(widget != nullptr);
    lv_display_t* display = lv_obj_get_display(&widget->base);
    toka_check(display != nullptr);
    uintptr_t id = reinterpret_cast<uintptr_t>(lv_display_get_user_data(display));
    toka_check(id < GuiDisplayIdMax);
    return static_cast<GuiDisplayId>(id);
}
