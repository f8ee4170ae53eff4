// TokaString: growable, always zero-terminated byte string with a short
// (inline) form for up to 6 characters. One thread at a time.
#pragma once

#include <toka/core/base.h>

#include <cstdarg>

// The struct is only declared here, so users of this header hold pointers and go through the
// functions; a string from one of the alloc functions is released with toka_string_free.
typedef struct TokaString TokaString;

// Not-found result of the search functions.
#define TOKA_STRING_FAILURE ((size_t)-1)

TokaString* toka_string_alloc(void);
TokaString* toka_string_alloc_set_str(const char* text);
// The attribute lets the compiler check the arguments against the format: parameter 1 is the
// format and the values start at parameter 2.
TokaString* toka_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// After the call the caller's va_list must not be read again; take a va_copy first if the
// arguments are needed twice.
TokaString* toka_string_alloc_vprintf(const char* format, va_list args);
void toka_string_free(TokaString* string);
void toka_string_reset(TokaString* string);
void toka_string_reserve(TokaString* string, size_t alloc);

const char* toka_string_get_cstr(const TokaString* string);
size_t toka_string_size(const TokaString* string);
bool toka_string_empty(const TokaString* string);
// Capacity in bytes including the terminator (7 while inline).
size_t toka_string_capacity(const TokaString* string);
char toka_string_get_char(const TokaString* string, size_t index);
int toka_string_cmp(const TokaString* a, const TokaString* b);
int toka_string_cmp_str(const TokaString* string, const char* text);
bool toka_string_start_with_str(const TokaString* string, const char* text);
bool toka_string_end_with_str(const TokaString* string, const char* text);
// Compare the result with TOKA_STRING_FAILURE before using it as an index: that value is the
// largest size_t, so a plain "less than" or "plus one" on it misleads.
size_t toka_string_search_str(const TokaString* string, const char* needle, size_t start);
size_t toka_string_search_char(const TokaString* string, char c, size_t start);
size_t toka_string_search_rchar(const TokaString* string, char c, size_t start);

void toka_string_set(TokaString* string, const TokaString* source);
void toka_string_set_str(TokaString* string, const char* text);
void toka_string_set_strn(TokaString* string, const char* text, size_t n);
void toka_string_cat(TokaString* string, const TokaString* other);
void toka_string_cat_str(TokaString* string, const char* text);
void toka_string_push_back(TokaString* string, char c);
// Here the string itself is parameter 1, so the checked format is parameter 2 and its values start
// at 3.
int toka_string_printf(TokaString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int toka_string_vprintf(TokaString* string, const char* format, va_list args);
int toka_string_cat_printf(TokaString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int toka_string_cat_vprintf(TokaString* string, const char* format, va_list args);
void toka_string_replace_at(TokaString* string, size_t pos, size_t len, const char* text);
void toka_string_left(TokaString* string, size_t index);
void toka_string_right(TokaString* string, size_t index);
void toka_string_trim(TokaString* string, const char* chars);
