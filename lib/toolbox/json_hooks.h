// Routes the JSON library's allocations to this build's heap (the firmware
// heap in firmware builds).
#pragma once

void toolbox_json_init_hooks(void);
