// The GUI thread's input handler, as its event loop calls it for the input
// queue: `object` must be that queue and `context` the Gui; anything else is
// fatal. Declared apart from gui.h for the tests of that check.
#pragma once

void gui_input_handler(void* object, void* context);
