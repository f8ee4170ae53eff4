// Fuzz target: an animation file of any content opened, its sections
// requested and its frames drawn, in both output modes. The first input
// byte picks the mode, the output size, the offset and the play flags; the
// rest is the file.
#include <anim_file/anim_file.h>
#include <toolbox_host/host_core.h>
#include <toolbox_host/host_storage.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    host_core_set_log_level(TokaLogLevelNone);
    Storage* card = host_storage_alloc();
    host_storage_put(card, "/ext/f.anim", std::vector<uint8_t>(data + 1, data + size));
    const bool intermediate = mode & 1;
    AnimFile* f = anim_file_alloc(
        card, "/ext/f.anim",
        intermediate ? AnimFileOptionIntermediateInternalBuffer : AnimFileOptionNone);
    if (f) {
        AnimFileInfo info = anim_file_info(f);
        size_t w = info.width, h = info.height;
        if (intermediate) {
            size_t shrink = (mode >> 1) & 3;
            w = w > shrink ? w - shrink : 1;
            h = h > shrink ? h - shrink : 1;
        }
        std::vector<uint8_t> out(w * h * 4);
        anim_file_set_out_buf(f, w, h, out.data());
        if (intermediate) anim_file_set_offset(f, ((mode >> 3) & 7) / 3.0f - 1.0f, 0.5f);
        const uint8_t flags = (mode >> 6) & 3;
        anim_file_set_section(f, flags, "loop");
        size_t calls = info.frames * 2 + 2;
        if (calls > 64) calls = 64;
        for (size_t i = 0; i < calls; i++) {
            if (i == 3) anim_file_set_section(f, flags ^ 2, "default");
            anim_file_frame(f);
        }
        anim_file_free(f);
    }
    host_storage_free(card);
    return 0;
}
