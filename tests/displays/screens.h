// The screens the display tests put on the glass. screen_show() is the one
// source of every screen: the update executor's own scenes on the Main
// layer of both displays, changed by the executor's progress callback.
#pragma once

#include <gui/gui.h>

#include <cstdint>

namespace display_test {

enum class SceneId : uint8_t { Install, Failure, Success };

// Shows `scene` (with `percent` for the install scene). The scenes take the
// GUI lock themselves, so the caller must not hold it. Showing the scene
// that is up again only updates it; another scene takes the place of the one
// that is up (after the failure scene, only the success scene: a failure is
// final for the update's reports).
void screen_show(Gui* gui, SceneId scene, uint8_t percent);

// The screens with golden pictures, named "<name>_<panel>_glass.png".
struct NamedScreen {
    const char* name;
    SceneId scene;
    uint8_t percent;
};
extern const NamedScreen kGoldenScreens[5];

}  // namespace display_test
