/*
 * Points cJSON's allocation hooks at malloc and free on the first call; a static flag makes later
 * calls return at once.
 */
#include <cjson/cJSON.h>
#include <toolbox/json_hooks.h>

#include <cstdlib>

namespace {

void* json_malloc(size_t size) { return malloc(size); }
void json_free(void* pointer) { free(pointer); }

}  // namespace

void toolbox_json_init_hooks(void) {
    static bool done = false;
    if (done) return;
    cJSON_Hooks hooks{json_malloc, json_free};
    cJSON_InitHooks(&hooks);
    done = true;
}
