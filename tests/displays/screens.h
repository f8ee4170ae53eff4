// The screens the display tests put on the glass. screen_show() is the one
// source of every screen: it composes the update's scenes on the Main
// layer's roots of both displays, so the scenes can be exchanged there alone.
#pragma once

#include <gui/gui.h>

#include <cstdint>

namespace display_test {

enum class SceneId : uint8_t { Install, Failure, Success };

// Shows `scene` (with `percent` for the install scene); the GUI lock must be
// held. Showing the scene that is up again only updates it; another scene
// takes the place of the one that is up.
void screen_show(Gui* gui, SceneId scene, uint8_t percent);

// The screens with golden pictures, named "<name>_<panel>_glass.png".
struct NamedScreen {
    const char* name;
    SceneId scene;
    uint8_t percent;
};
extern const NamedScreen kGoldenScreens[5];

}  // namespace display_test
