/*
 * Rewrites argv so that both spellings of a long option come out alike, and formats the build
 * record as one version line.
 */
#include "tool_cli.h"

#include <toka_hal_version_info.h>

namespace t36_tool {

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const size_t eq = arg.find('=');
        // Only the first "=" splits: "--a=b=c" gives "--a" and "b=c", and "--a=" gives "--a" and
        // an empty value. With eq > 2, "--=x" stays whole.
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && eq != std::string::npos && eq > 2) {
            out.push_back(arg.substr(0, eq));
            out.push_back(arg.substr(eq + 1));
        } else {
            out.push_back(arg);
        }
    }
    return out;
}

std::string version_text(const char* tool) {
    std::string text = std::string(tool) + " " + TOKA_HAL_VERSION_TEXT;
    // The image's text ends in "(RAM)"; the tools are built from the same record.
    const size_t ram = text.find(" (RAM)");
    if (ram != std::string::npos) text.erase(ram);
    text += std::string(" (commit ") + TOKA_HAL_VERSION_GIT_HASH +
            (TOKA_HAL_VERSION_DIRTY ? ", modified" : "") + ", branch " +
            TOKA_HAL_VERSION_GIT_BRANCH + ", built " + TOKA_HAL_VERSION_BUILD_DATE + ")\n";
    return text;
}

}  // namespace t36_tool
