// Path helpers on TokaString, separator "/".
#pragma once

#include <toka/core/string.h>

// Trims blanks, tabs, CR and LF from both ends, then trailing "/" while the
// path is longer than one character ("/" stays "/").
void path_cleanup(TokaString* path);
// The cleaned path up to its last "/" (the whole path when it has none).
void path_extract_dirname(const char* path, TokaString* dirname);
// Appends `suffix` (white space and "/" trimmed from both ends) with exactly
// one "/" between the two.
void path_append(TokaString* path, const char* suffix);
// out_path = path, then path_append.
void path_concat(const char* path, const char* suffix, TokaString* out_path);
