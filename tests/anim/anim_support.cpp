/*
 * Connects the decoder tests to in-memory storage and to the captured log. Creating a Card clears
 * the log, so the line counts cover what happened since then or since log_clear().
 */
#include "anim_support.h"

#include <toolbox_host/host_core.h>
#include <toolbox_host/host_storage.h>

#include <sstream>

namespace anim_test {

Card::Card() : storage(host_storage_alloc()) {
    // The names of failed checks are logged at debug level; detail_lines() would find nothing at a
    // higher one.
    host_core_set_log_level(TokaLogLevelDebug);
    host_core_clear_log();
}

Card::~Card() { host_storage_free(storage); }

AnimFile* Card::open(const std::vector<uint8_t>& bytes, AnimFileOption options) {
    host_storage_put(storage, "/ext/a.anim", bytes);
    return anim_file_alloc(storage, "/ext/a.anim", options);
}

static int count_lines(const std::string& needle, std::string* collected) {
    std::istringstream in(host_core_log());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        size_t p = line.find(needle);
        if (p == std::string::npos) continue;
        n++;
        // Keeps just the text behind the needle, the name of the check.
        if (collected) *collected += line.substr(p + needle.size()) + "\n";
    }
    return n;
}

int error_lines() {
    return count_lines("[E][AnimFile] Error! Enable ANIM_FILE_DETAILED_ERRORS for detail", nullptr);
}

std::string detail_lines() {
    std::string out;
    count_lines("[D][AnimFile] check failed: ", &out);
    return out;
}

void log_clear() { host_core_clear_log(); }

Played play(AnimFile* file, size_t calls) {
    AnimFileInfo info = anim_file_info(file);
    // One buffer serves all calls, so a frame that changes nothing shows the previous picture. It
    // dies on return: set a new output buffer before drawing further frames.
    std::vector<uint8_t> out(info.width * info.height * 4, 0);
    anim_file_set_out_buf(file, info.width, info.height, out.data());
    Played p;
    for (size_t i = 0; i < calls; i++) {
        p.infos.push_back(anim_file_frame(file));
        p.pictures.push_back(out);
    }
    return p;
}

}  // namespace anim_test
