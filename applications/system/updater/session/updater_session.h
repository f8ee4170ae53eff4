// The session file "/ext/.update_session.json": four switches with which the
// software that prepares an update turns payloads off. Absent members, and
// members that are not JSON booleans, count as true and are written back.
#pragma once

#include <cstdint>

#define UPDATER_SESSION_FILE_PATH "/ext/.update_session.json"

typedef struct {
    bool do_update_u5_firmware;
    bool do_update_917_firmware;
    bool do_update_917_radio_stack;
    bool do_update_resources;
} UpdaterSessionConfig;

// Reads the file (creating or completing it). False when the file could not
// be opened (every switch is then true) or could not be written back.
bool updater_session_config_load(UpdaterSessionConfig* config);
// True when the file was removed or did not exist.
bool updater_session_config_delete(void);
