/*
 * Loads and deletes the session file that selects the payloads of an update. One table pairs each
 * JSON key with its switch, and loading fills the switches from it, falling back to true.
 */
#include "updater_session.h"

#include <storage/storage.h>
#include <toka/core/check.h>
#include <toka/core/record.h>
#include <toolbox/json_config.h>

namespace {

struct SessionMember {
    const char* key;
    bool UpdaterSessionConfig::*flag;
};

// A switch added to UpdaterSessionConfig needs a row here, or loading leaves it unset.
constexpr SessionMember kMembers[] = {
    {"do_update_u5_firmware", &UpdaterSessionConfig::do_update_u5_firmware},
    {"do_update_917_firmware", &UpdaterSessionConfig::do_update_917_firmware},
    {"do_update_917_radio_stack", &UpdaterSessionConfig::do_update_917_radio_stack},
    {"do_update_resources", &UpdaterSessionConfig::do_update_resources},
};

}  // namespace

bool updater_session_config_load(UpdaterSessionConfig* config) {
    toka_check(config != nullptr);
    JsonConfig* json = json_config_alloc();
    if (json_config_open(json, UPDATER_SESSION_FILE_PATH) == JsonConfigStatusError) {
        for (const SessionMember& member : kMembers) {
            config->*member.flag = true;
        }
        json_config_free(json);
        return false;
    }
    const bool default_on = true;
    for (const SessionMember& member : kMembers) {
        bool value = true;
        json_config_read_bool(json, member.key, &value, &default_on);
        config->*member.flag = value;
    }
    // The config is already filled at this point; false only tells that closing the file failed.
    return json_config_free(json) != JsonConfigStatusError;
}

bool updater_session_config_delete(void) {
    Storage* storage = static_cast<Storage*>(toka_record_open(RECORD_STORAGE));
    FS_Error error = storage_common_remove(storage, UPDATER_SESSION_FILE_PATH);
    toka_record_close(RECORD_STORAGE);
    // A missing file is the state the caller wants, so deleting twice succeeds both times.
    return error == FSE_OK || error == FSE_NOT_EXIST;
}
