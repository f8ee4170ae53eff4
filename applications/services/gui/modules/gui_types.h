// What the view modules need of the GUI service: display ids, input events
// and the display id of a widget.
#pragma once

#include <gui/gui.h>
