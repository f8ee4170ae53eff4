#include "board_fixture.h"

#include <toka/core/check.h>

// The board's crash hook for these tests: always restart, so a crash ends
// the run with a reset.
bool toka_crash_handler(bool) { return true; }
