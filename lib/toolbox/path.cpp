/*
 * Cleans, splits and joins "/"-separated paths held in TokaString buffers. path_cleanup is the
 * common first step, so the other functions can look at separators without meeting trailing ones;
 * path_concat copies its input and leaves the joining to path_append.
 */
#include <toka/core/check.h>
#include <toolbox/path.h>

namespace {
constexpr const char* kBlanks = " \t\r\n";
}

void path_cleanup(TokaString* path) {
    toka_check(path != nullptr);
    toka_string_trim(path, kBlanks);
    // "/ext//" shrinks from size 6 to 4, giving "/ext".
    size_t size = toka_string_size(path);
    while (size > 1 && toka_string_get_char(path, size - 1) == '/') size--;
    toka_string_left(path, size);
}

void path_extract_dirname(const char* path, TokaString* dirname) {
    toka_check(path != nullptr && dirname != nullptr);
    toka_string_set_str(dirname, path);
    path_cleanup(dirname);
    size_t size = toka_string_size(dirname);
    if (size == 0) return;
    // "/ext/a/" is cleaned to "/ext/a" and cut at index 4 to "/ext"; "/ext" itself has its slash
    // at 0 and becomes empty.
    size_t slash = toka_string_search_rchar(dirname, '/', 0);
    if (slash != TOKA_STRING_FAILURE) toka_string_left(dirname, slash);
}

void path_append(TokaString* path, const char* suffix) {
    toka_check(path != nullptr && suffix != nullptr);
    path_cleanup(path);
    TokaString* part = toka_string_alloc_set_str(suffix);
    toka_string_trim(part, kBlanks);
    toka_string_trim(part, "/");
    // The root already ends in a separator and an empty path needs none: adding "a" gives "/a" and
    // "a".
    if (toka_string_cmp_str(path, "/") == 0) {
        toka_string_cat(path, part);
    } else if (toka_string_empty(path)) {
        toka_string_set(path, part);
    } else {
        toka_string_cat_printf(path, "/%s", toka_string_get_cstr(part));
    }
    toka_string_free(part);
}

void path_concat(const char* path, const char* suffix, TokaString* out_path) {
    toka_check(path != nullptr && out_path != nullptr);
    toka_string_set_str(out_path, path);
    path_append(out_path, suffix);
}
