// The GUI service on the virtual board: layers and their roots, the input
// walk, styling at creation, the log callback and its fatal checks.
#include <gui/gui.h>
#include <gui/gui_input_handler.h>
#include <gui/modules/widget.h>
#include <toka/core/kernel.h>

#include <string>
#include <vector>

#include "display_board.h"
#include "lvgl.h"

using namespace display_test;

namespace {

// What ran, in order: "<name>:<what>".
std::vector<std::string> g_calls;
// A hook consumes when its name is listed here. The two widgets and the callback that populate
// puts on a layer share one name, so listing it affects all three.
std::vector<std::string> g_consumers;  // names whose hooks consume

bool consumes(const std::string& name) {
    for (const auto& c : g_consumers)
        if (c == name) return true;
    return false;
}

// The style hooks run during creation, before create sets the context, so they record a fixed text
// and no name.
void style_front(const lv_obj_class_t*, Widget*) { g_calls.push_back("style front"); }
void style_back(const lv_obj_class_t*, Widget*) { g_calls.push_back("style back"); }
bool widget_input_cb(Widget* w, const InputEvent*) {
    const char* name = static_cast<const char*>(widget_get_context(w));
    g_calls.push_back(std::string(name) + ":widget");
    return consumes(name);
}
const WidgetClassData kTestClassData = {widget_input_cb, {style_front, style_back}, nullptr};
// Adds no fields to Widget, so the instance size is sizeof(Widget) and the casts in create hold.
// The class data travels in LVGL's user data pointer.
const lv_obj_class_t test_class = {
    &widget_lvgl_class, nullptr, nullptr, nullptr, (void*)&kTestClassData, "test", 0, 0, 0, 0,
    sizeof(Widget),     0};

// Goes through LVGL's two steps: the first allocates the object under its parent, the second runs
// the constructors. The name is kept as a bare pointer that the input hook reads later, so it must
// outlive the widget; the callers pass string literals.
Widget* create(Widget* parent, const char* name) {
    lv_obj_t* obj = lv_obj_class_create_obj(&test_class, &parent->base);
    lv_obj_class_init_obj(obj);
    widget_set_context(reinterpret_cast<Widget*>(obj), const_cast<char*>(name));
    return reinterpret_cast<Widget*>(obj);
}

bool callback(const InputEvent*, void* context) {
    const char* name = static_cast<const char*>(context);
    g_calls.push_back(std::string(name) + ":callback");
    return consumes(name);
}
// The same behaviour under a second function address. populate has already added callback to every
// layer, and adding one twice is fatal, as MisuseIsFatal checks.
bool other_callback(const InputEvent* e, void* context) { return callback(e, context); }

// Indexed by GuiLayerId, so the order must follow that enum.
const char* const kLayerNames[] = {"system", "top", "main", "bottom"};

// A widget on each display and a callback on every layer.
void populate(Gui* gui) {
    gui_lock(gui);
    for (int l = 0; l < GuiLayerIdMax; l++) {
        GuiLayer* layer = gui_get_layer(gui, static_cast<GuiLayerId>(l));
        create(gui_layer_get_root_widget(layer, GuiDisplayIdFront), kLayerNames[l]);
        create(gui_layer_get_root_widget(layer, GuiDisplayIdBack), kLayerNames[l]);
        gui_layer_add_input_callback(layer, callback, const_cast<char*>(kLayerNames[l]));
    }
    gui_unlock(gui);
}

// Returns what one key event set off. The event is handled on the GUI's side, so the delay gives
// the walk time to finish before the calls are copied. The list is cleared first, which keeps the
// calls of earlier events and the style hooks out of the result.
std::vector<std::string> send_input(Gui* gui) {
    g_calls.clear();
    InputEvent e{InputKeyOk, InputTypeShort, 0, 1};
    gui_send_input(gui, &e);
    toka_delay_ms(20);
    return g_calls;
}

// Boots with the GUI, runs the body on the client thread and expects a normal stop. The static
// carries the function pointer into a lambda without captures; boot returns only after the run, so
// the next call can safely overwrite it.
void run_on_board(void (*body)(Gui*)) {
    static void (*current)(Gui*);
    current = body;
    Spec spec;
    spec.body = [](Gui* gui) { current(gui); };
    spec.after = [](DisplayModels&, SimOutcome outcome, const std::string& console) {
        EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
    };
    boot(spec);
}

using Calls = std::vector<std::string>;

TEST(GuiService, LayersRootsAndInput) {
    run_on_board([](Gui* gui) {
        // Root sizes: the back Main root leaves a 12-pixel strip.
        gui_lock(gui);
        for (int l = 0; l < GuiLayerIdMax; l++) {
            SCOPED_TRACE(kLayerNames[l]);
            GuiLayer* layer = gui_get_layer(gui, static_cast<GuiLayerId>(l));
            lv_obj_t* back = &gui_layer_get_root_widget(layer, GuiDisplayIdBack)->base;
            lv_obj_t* front = &gui_layer_get_root_widget(layer, GuiDisplayIdFront)->base;
            // LVGL computes layout lazily; without these updates the sizes read below could be
            // stale.
            lv_obj_update_layout(back);
            lv_obj_update_layout(front);
            EXPECT_EQ(lv_obj_get_width(back), l == GuiLayerIdMain ? 148 : 160);
            EXPECT_EQ(lv_obj_get_height(back), 80);
            EXPECT_EQ(lv_obj_get_width(front), 72);
            EXPECT_EQ(lv_obj_get_height(front), 16);
            EXPECT_FALSE(lv_obj_has_flag(back, LV_OBJ_FLAG_SCROLLABLE));
            EXPECT_FALSE(lv_obj_has_flag(front, LV_OBJ_FLAG_SCROLLABLE));
        }
        // Styling for its display at creation, before the creator sets anything.
        GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
        // Cleared before each creation, so the comparison also shows that exactly one style hook
        // ran, and ran once.
        g_calls.clear();
        Widget* f = create(gui_layer_get_root_widget(main, GuiDisplayIdFront), "f");
        EXPECT_EQ(g_calls, Calls{"style front"});
        EXPECT_EQ(gui_get_display_id(f), GuiDisplayIdFront);
        g_calls.clear();
        Widget* b = create(gui_layer_get_root_widget(main, GuiDisplayIdBack), "b");
        EXPECT_EQ(g_calls, Calls{"style back"});
        EXPECT_EQ(gui_get_display_id(b), GuiDisplayIdBack);
        // Both are removed before the input cases. Left in place, they would add "f:widget" and
        // "b:widget" to the Main layer's calls.
        widget_free(f);
        widget_free(b);
        gui_unlock(gui);

        // Called after the unlock because populate takes the lock itself, and a second gui_lock by
        // the same thread is fatal.
        populate(gui);
        const struct {
            const char* name;
            std::vector<std::string> consumers;
            Calls calls;
        } cases[] = {
            {"nothing consumes: all four layers, widgets before callbacks",
             {},
             {"system:widget", "system:widget", "system:callback", "top:widget", "top:widget",
              "top:callback", "main:widget", "main:widget", "main:callback", "bottom:widget",
              "bottom:widget", "bottom:callback"}},
            {"a System widget consumes: every widget of the layer, nothing later",
             {"system"},
             {"system:widget", "system:widget"}},
            {"a Top callback consumes",
             {"top"},
             {"system:widget", "system:widget", "system:callback", "top:widget", "top:widget"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // With "top" listed, the two Top widgets already consume, so that case expects no
            // "top:callback" and nothing from Main or Bottom. Both widgets still appear, because a
            // consuming widget does not keep the event from the others on its layer.
            g_consumers = c.consumers;
            EXPECT_EQ(send_input(gui), c.calls);
        }
        // A Top-layer callback: added at the tail, and it consumes.
        g_consumers = {"late"};
        gui_lock(gui);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), other_callback,
                                     const_cast<char*>("late"));
        gui_unlock(gui);
        EXPECT_EQ(send_input(gui),
                  (Calls{"system:widget", "system:widget", "system:callback", "top:widget",
                         "top:widget", "top:callback", "late:callback"}));
    });
}

TEST(GuiService, LibraryLogLinesLoseOnlyTheirLineEnd) {
    Spec spec;
    spec.body = [](Gui* gui) {
        gui_lock(gui);
        // LVGL puts the name of the calling function into the line. Inside a lambda that is
        // operator(), which is why the expected texts contain it; moving these calls to a named
        // function changes them.
        LV_LOG_INFO("info line");
        LV_LOG_WARN("warn line");
        LV_LOG_ERROR("error line.");
        gui_unlock(gui);
    };
    spec.after = [](DisplayModels&, SimOutcome outcome, const std::string& console) {
        EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
        // The search below needs whole messages to be equal, so a line end left in, or a final
        // full stop taken off, fails the test.
        auto lines = log_messages(console, "Gui");
        const char* expected[] = {"[Info] operator(): info line", "[Warn] operator(): warn line",
                                  "[Error] operator(): error line."};
        for (const char* e : expected)
            EXPECT_NE(std::find(lines.begin(), lines.end(), e), lines.end()) << e << "\n"
                                                                             << console;
        // log_messages cuts off the level and tag, so the mapping of LVGL levels to log levels is
        // checked on the raw console.
        for (const char* level : {"[I][Gui] ", "[W][Gui] ", "[E][Gui] "})
            EXPECT_NE(console.find(level), std::string::npos) << level;
    };
    boot(spec);
}

// Each case gets its own boot, since a fatal check ends the run. The body must not return
// normally: that would stop the simulator and give Stopped where Reset is expected.
TEST(GuiService, MisuseIsFatal) {
    struct Case {
        const char* name;
        void (*body)(Gui*);
        const char* message;
    };
    static const Case cases[] = {
        {"layer id Max", [](Gui* g) { gui_get_layer(g, GuiLayerIdMax); }, "toka_check failed"},
        {"display id Max",
         [](Gui* g) {
             // The layer id is valid here, so only the display id can trip the check.
             gui_layer_get_root_widget(gui_get_layer(g, GuiLayerIdMain), GuiDisplayIdMax);
         },
         "toka_check failed"},
        {"null gui", [](Gui*) { gui_get_layer(nullptr, GuiLayerIdMain); }, "toka_check failed"},
        {"null layer", [](Gui*) { gui_layer_get_root_widget(nullptr, GuiDisplayIdBack); },
         "toka_check failed"},
        {"null widget", [](Gui*) { gui_get_display_id(nullptr); }, "toka_check failed"},
        {"gui_lock twice",
         [](Gui* g) {
             gui_lock(g);
             gui_lock(g);
         },
         "gui_lock: taken twice by one thread"},
        {"removing an absent callback",
         [](Gui* g) { gui_layer_remove_input_callback(gui_get_layer(g, GuiLayerIdTop), callback); },
         "toka_check failed"},
        {"a foreign pixel map in the flush",
         [](Gui* g) {
             // Static, because the GUI's thread uses the buffer after the lock is released. It
             // holds one byte per pixel, 12800 in all, the size of the back frame.
             static uint8_t foreign[160 * 80];
             gui_lock(g);
             lv_obj_t* root =
                 &gui_layer_get_root_widget(gui_get_layer(g, GuiLayerIdMain), GuiDisplayIdBack)
                      ->base;
             lv_display_set_buffers(lv_obj_get_display(root), foreign, nullptr, sizeof(foreign),
                                    LV_DISPLAY_RENDER_MODE_DIRECT);
             // Marks the root as changed, so the next refresh has something to draw and calls the
             // flush with the foreign buffer.
             lv_obj_invalidate(root);
             gui_unlock(g);
             // Keeps the client alive until that refresh. If the body returned at once, the run
             // could stop before the flush is reached.
             toka_delay_ms(100);
         },
         "[CRASH][Gui] toka_check failed"},  // the refresh, on the GUI's thread
        {"a foreign input object",
         [](Gui* g) {
             static int other;
             gui_input_handler(&other, g);
         },
         "toka_check failed"},
        {"adding a callback twice",
         [](Gui* g) {
             GuiLayer* layer = gui_get_layer(g, GuiLayerIdTop);
             // The first add is valid; the second one must trip the check.
             gui_layer_add_input_callback(layer, callback, nullptr);
             gui_layer_add_input_callback(layer, callback, nullptr);
         },
         "toka_check failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lets the lambdas below reach the case without captures. It is set before each boot and
        // read in that boot's child.
        static const Case* current;
        current = &c;
        Spec spec;
        spec.body = [](Gui* gui) { current->body(gui); };
        spec.after = [](DisplayModels&, SimOutcome outcome, const std::string& console) {
            EXPECT_EQ(outcome, SimOutcome::Reset) << console;
            EXPECT_NE(console.find(current->message), std::string::npos) << console;
        };
        boot(spec);
    }
}

}  // namespace

namespace {

// A drawn change reaches the glass: after the next refresh, flush and
// frame-sync edge the panel shows the upper four bits of the GUI's frame.
TEST(GuiService, BackFrameReachesTheGlass) {
    // Shared by the three hooks, which all run in the same child: before stores the panel's
    // address, body fills the two pictures from the firmware side, and after compares them.
    static sim::ssd1320::Ssd1320* panel;
    static std::vector<uint8_t> frame, glass;
    Spec spec;
    spec.before = [](DisplayModels& m) { panel = &m.panel; };
    spec.body = [](Gui* gui) {
        gui_lock(gui);
        Widget* box = widget_alloc(
            gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack));
        widget_set_size(box, 40, 20);
        widget_set_pos(box, 10, 30);
        // The low half of 0x9C is not zero, so the shift matters: a frame byte of 0x9C must show
        // on the glass as level 9.
        widget_set_background_color(box, Color{0x9C, 0x9C, 0x9C, 0xFF});
        gui_unlock(gui);
        toka_delay_ms(60);  // refresh (16 ms), flush, the next edge (10 ms), the write
        // The lock is released during the wait so the GUI can draw, and taken again so the frame
        // cannot change while it is copied.
        gui_lock(gui);
        const uint8_t* f = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
        frame.assign(f, f + 160 * 80);
        gui_unlock(gui);
        glass = panel->picture();
    };
    spec.after = [](DisplayModels& m, SimOutcome outcome, const std::string& console) {
        EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
        // The streamed text is evaluated only when the expectation fails, so element 0 is read
        // only if there is a violation.
        EXPECT_TRUE(m.panel.violations().empty()) << m.panel.violations()[0];
        // Stops here on a size mismatch, since the loop uses one index for both vectors.
        ASSERT_EQ(glass.size(), frame.size());
        size_t lit = 0;
        for (size_t i = 0; i < frame.size(); i++) {
            ASSERT_EQ(glass[i], frame[i] >> 4) << i;
            lit += glass[i] != 0;
        }
        // Two blank pictures would pass the loop above. Asking for at least 800 lit pixels, the
        // area of the 40 x 20 box, proves that something was drawn.
        EXPECT_GE(lit, 40u * 20u);  // the box is on the glass
    };
    boot(spec);
}

}  // namespace
