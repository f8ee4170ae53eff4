/*
 * Implements a growable text type that keeps short texts inside the object and longer ones on the
 * heap. Small accessors hide which form is active, and edits build on two steps: make room, which
 * may switch form or move the storage, then write the bytes and set the length, which also writes
 * the terminator. Public functions that take a string check its invariants first, directly or
 * through the function they call, and crash with the failed condition's text. A pointer into the
 * text holds only until the next change.
 */
#include <print/printf.h>
#include <toka/core/check.h>
#include <toka/core/memmgr.h>
#include <toka/core/string.h>

#include <cstring>

// Inline form: up to 6 characters and their terminator in `inline_text`, the
// length in its last byte. Heap form: `ptr` to `alloc` bytes, `size` used.
struct TokaString {
    // Null selects the inline form, so this has to change together with the union below.
    char* ptr;
    union {
        char inline_text[8];
        struct {
            uint32_t size;
            uint32_t alloc;
        } heap;
    } u;
};

namespace {

constexpr size_t kInlineCapacity = 7;  // bytes including the terminator
// Index of the length byte, just past the 7 text bytes; a text of 6 characters has its terminator
// at index 6.
constexpr size_t kInlineLengthByte = 7;

// Consistency failures report the violated condition's text.
#define STRING_CONTRACT(condition)  \
    do {                            \
        if (!(condition)) {         \
            toka_crash(#condition); \
        }                           \
    } while (0)

bool is_inline(const TokaString* s) { return s->ptr == nullptr; }

size_t length_of(const TokaString* s) {
    return is_inline(s) ? static_cast<uint8_t>(s->u.inline_text[kInlineLengthByte])
                        : s->u.heap.size;
}

size_t capacity_of(const TokaString* s) { return is_inline(s) ? kInlineCapacity : s->u.heap.alloc; }

char* data_of(TokaString* s) { return is_inline(s) ? s->u.inline_text : s->ptr; }

const char* data_of(const TokaString* s) { return is_inline(s) ? s->u.inline_text : s->ptr; }

// In both forms the length must be below the capacity, which leaves a byte for the terminator, and
// that byte must be zero.
void check_invariants(const TokaString* s) {
    STRING_CONTRACT(s != nullptr);
    if (is_inline(s)) {
        STRING_CONTRACT(static_cast<uint8_t>(s->u.inline_text[kInlineLengthByte]) <
                        kInlineCapacity);
    } else {
        STRING_CONTRACT(s->u.heap.size < s->u.heap.alloc);
    }
    STRING_CONTRACT(data_of(s)[length_of(s)] == '\0');
}

// Needs room for length + 1 bytes already made; the text before `length` is the caller's to fill.
void set_length(TokaString* s, size_t length) {
    if (is_inline(s)) {
        s->u.inline_text[kInlineLengthByte] = static_cast<char>(length);
    } else {
        s->u.heap.size = static_cast<uint32_t>(length);
    }
    data_of(s)[length] = '\0';
}

// Makes room for `needed` bytes (text and terminator): capacity needed * 1.5.
void ensure(TokaString* s, size_t needed) {
    size_t capacity = capacity_of(s);
    if (needed <= capacity) {
        return;
    }
    // The margin saves repeated appends from reallocating each time: needing 8 bytes allocates 12,
    // needing 20 allocates 30.
    size_t grown = needed + needed / 2;
    // The capacity has to fit the 32-bit alloc field.
    if (grown <= capacity || grown > 0xFFFFFFFFU) {
        fw_abort();
    }
    if (is_inline(s)) {
        // Length and text are taken out before the heap fields are written, because those overlay
        // inline_text.
        size_t length = length_of(s);
        char* storage = static_cast<char*>(fw_realloc(nullptr, grown));
        memcpy(storage, s->u.inline_text, length + 1);
        s->ptr = storage;
        s->u.heap.size = static_cast<uint32_t>(length);
    } else {
        s->ptr = static_cast<char*>(fw_realloc(s->ptr, grown));
    }
    s->u.heap.alloc = static_cast<uint32_t>(grown);
}

// Where `text` lies inside the string's own storage, its offset; SIZE_MAX
// otherwise. Growing moves the storage, so aliased sources are re-derived.
size_t self_offset(const TokaString* s, const char* text) {
    const char* data = data_of(s);
    // The terminator's position counts as inside, so a pointer to the empty tail is recognised
    // too.
    if (text >= data && text <= data + length_of(s)) {
        return static_cast<size_t>(text - data);
    }
    return SIZE_MAX;
}

void assign_bytes(TokaString* s, const char* text, size_t count) {
    // Taken before growing, while the old storage still exists. With "abcdef" stored, a source at
    // offset 2 and a count of 3 leave "cde".
    size_t offset = self_offset(s, text);
    ensure(s, count + 1);
    if (offset != SIZE_MAX) {
        text = data_of(s) + offset;
    }
    // An aliased source can overlap the destination, which memcpy does not allow.
    memmove(data_of(s), text, count);
    set_length(s, count);
}

// The count is fixed by the caller beforehand, so a string can be appended to itself: "abc" has
// offset 0 and needs 3 + 3 + 1 = 7 bytes, so it stays inline and becomes "abcabc".
void append_bytes(TokaString* s, const char* text, size_t count) {
    size_t length = length_of(s);
    size_t offset = self_offset(s, text);
    ensure(s, length + count + 1);
    if (offset != SIZE_MAX) {
        text = data_of(s) + offset;
    }
    memmove(data_of(s) + length, text, count);
    set_length(s, length + count);
}

// Drops the pointer without freeing it, so callers free heap storage first. Zeroing all 8 bytes
// sets the length and the terminator together.
void make_inline_empty(TokaString* s) {
    s->ptr = nullptr;
    memset(s->u.inline_text, 0, sizeof(s->u.inline_text));
}

}  // namespace

TokaString* toka_string_alloc(void) {
    auto* s = static_cast<TokaString*>(fw_malloc(sizeof(TokaString)));
    make_inline_empty(s);
    return s;
}

TokaString* toka_string_alloc_set_str(const char* text) {
    TokaString* s = toka_string_alloc();
    toka_string_set_str(s, text);
    return s;
}

TokaString* toka_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TokaString* s = toka_string_alloc_vprintf(format, args);
    va_end(args);
    return s;
}

TokaString* toka_string_alloc_vprintf(const char* format, va_list args) {
    TokaString* s = toka_string_alloc();
    toka_string_vprintf(s, format, args);
    return s;
}

void toka_string_free(TokaString* string) {
    check_invariants(string);
    // In the inline form ptr is null, so fw_free is then called with null.
    fw_free(string->ptr);
    fw_free(string);
}

void toka_string_reset(TokaString* string) {
    check_invariants(string);
    fw_free(string->ptr);
    make_inline_empty(string);
}

// Sets the heap capacity exactly, without the margin of ensure, and can also shrink it. A request
// too small for the text is raised: length 10 with alloc 0 gives 11 bytes.
void toka_string_reserve(TokaString* string, size_t alloc) {
    check_invariants(string);
    size_t length = length_of(string);
    if (alloc < length + 1) {
        alloc = length + 1;
    }
    // Since alloc was raised to length + 1, only texts of up to 6 characters get here.
    if (alloc <= kInlineCapacity) {
        if (!is_inline(string)) {
            char* storage = string->ptr;
            // The copy below overwrites the heap fields, so the storage pointer and length are
            // kept in locals.
            string->ptr = nullptr;
            memcpy(string->u.inline_text, storage, length + 1);
            string->u.inline_text[kInlineLengthByte] = static_cast<char>(length);
            fw_free(storage);
        }
        return;
    }
    STRING_CONTRACT(alloc <= 0xFFFFFFFFU);
    if (is_inline(string)) {
        char* storage = static_cast<char*>(fw_realloc(nullptr, alloc));
        memcpy(storage, string->u.inline_text, length + 1);
        string->ptr = storage;
        string->u.heap.size = static_cast<uint32_t>(length);
    } else {
        string->ptr = static_cast<char*>(fw_realloc(string->ptr, alloc));
    }
    string->u.heap.alloc = static_cast<uint32_t>(alloc);
}

const char* toka_string_get_cstr(const TokaString* string) {
    check_invariants(string);
    return data_of(string);
}

size_t toka_string_size(const TokaString* string) {
    check_invariants(string);
    return length_of(string);
}

bool toka_string_empty(const TokaString* string) { return toka_string_size(string) == 0; }

size_t toka_string_capacity(const TokaString* string) {
    check_invariants(string);
    return capacity_of(string);
}

char toka_string_get_char(const TokaString* string, size_t index) {
    check_invariants(string);
    STRING_CONTRACT(index < length_of(string));
    return data_of(string)[index];
}

int toka_string_cmp(const TokaString* a, const TokaString* b) {
    check_invariants(b);
    return toka_string_cmp_str(a, data_of(b));
}

int toka_string_cmp_str(const TokaString* string, const char* text) {
    check_invariants(string);
    STRING_CONTRACT(text != nullptr);
    // Ordering is that of strcmp, so a zero byte inside the text ends the comparison.
    return strcmp(data_of(string), text);
}

bool toka_string_start_with_str(const TokaString* string, const char* text) {
    check_invariants(string);
    STRING_CONTRACT(text != nullptr);
    size_t n = strlen(text);
    return n <= length_of(string) && memcmp(data_of(string), text, n) == 0;
}

bool toka_string_end_with_str(const TokaString* string, const char* text) {
    check_invariants(string);
    STRING_CONTRACT(text != nullptr);
    size_t n = strlen(text);
    size_t length = length_of(string);
    // Testing n <= length first keeps length - n from wrapping. An empty text matches.
    return n <= length && memcmp(data_of(string) + length - n, text, n) == 0;
}

size_t toka_string_search_str(const TokaString* string, const char* needle, size_t start) {
    check_invariants(string);
    STRING_CONTRACT(needle != nullptr);
    // A start equal to the length is allowed and searches the empty tail; an empty needle is found
    // at start.
    STRING_CONTRACT(start <= length_of(string));
    const char* data = data_of(string);
    const char* found = strstr(data + start, needle);
    return found == nullptr ? TOKA_STRING_FAILURE : static_cast<size_t>(found - data);
}

size_t toka_string_search_char(const TokaString* string, char c, size_t start) {
    check_invariants(string);
    size_t length = length_of(string);
    STRING_CONTRACT(start <= length);
    const char* data = data_of(string);
    // Bounded by the length, so zero bytes stored in the text are passed over and the final
    // terminator is not found.
    const void* found = memchr(data + start, c, length - start);
    return found == nullptr ? TOKA_STRING_FAILURE
                            : static_cast<size_t>(static_cast<const char*>(found) - data);
}

// Searches backwards from the end, with `start` as the lowest index considered. In "a/b/c", '/' is
// found at 3 from start 0 and not found from start 4.
size_t toka_string_search_rchar(const TokaString* string, char c, size_t start) {
    check_invariants(string);
    size_t length = length_of(string);
    STRING_CONTRACT(start <= length);
    const char* data = data_of(string);
    for (size_t i = length; i > start; i--) {
        if (data[i - 1] == c) {
            return i - 1;
        }
    }
    return TOKA_STRING_FAILURE;
}

void toka_string_set(TokaString* string, const TokaString* source) {
    check_invariants(source);
    check_invariants(string);
    if (string != source) {
        assign_bytes(string, data_of(source), length_of(source));
    }
}

void toka_string_set_str(TokaString* string, const char* text) {
    check_invariants(string);
    STRING_CONTRACT(text != nullptr);
    assign_bytes(string, text, strlen(text));
}

void toka_string_set_strn(TokaString* string, const char* text, size_t n) {
    check_invariants(string);
    STRING_CONTRACT(text != nullptr);
    // Reading stops after n bytes, so `text` needs no terminator when it has at least n bytes.
    assign_bytes(string, text, strnlen(text, n));
}

void toka_string_cat(TokaString* string, const TokaString* other) {
    check_invariants(other);
    check_invariants(string);
    append_bytes(string, data_of(other), length_of(other));
}

void toka_string_cat_str(TokaString* string, const char* text) {
    check_invariants(string);
    STRING_CONTRACT(text != nullptr);
    append_bytes(string, text, strlen(text));
}

void toka_string_push_back(TokaString* string, char c) {
    check_invariants(string);
    size_t length = length_of(string);
    // Room for the new character and the terminator: pushing onto 6 inline characters needs 8
    // bytes and moves the text to a 12-byte heap block.
    ensure(string, length + 2);
    data_of(string)[length] = c;
    set_length(string, length + 1);
}

int toka_string_printf(TokaString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = toka_string_vprintf(string, format, args);
    va_end(args);
    return result;
}

int toka_string_vprintf(TokaString* string, const char* format, va_list args) {
    check_invariants(string);
    STRING_CONTRACT(format != nullptr);
    va_list again;
    // The first formatting pass consumes args, so a second pass needs its own copy.
    va_copy(again, args);
    size_t capacity = capacity_of(string);
    int needed = toka_vsnprintf(data_of(string), capacity, format, args);
    if (needed < 0) {
        va_end(again);
        // The failed pass may have written part of a text; the string is left empty and the
        // negative result is returned.
        set_length(string, 0);
        return needed;
    }
    // `needed` excludes the terminator. On an inline string, 10 characters need 11 bytes and grow
    // the capacity to 16. Exactly 6 characters also take the second pass, where ensure changes
    // nothing.
    if (static_cast<size_t>(needed) + 1 >= capacity) {
        ensure(string, static_cast<size_t>(needed) + 1);
        capacity = capacity_of(string);
        int second = toka_vsnprintf(data_of(string), capacity, format, again);
        STRING_CONTRACT(second == needed && static_cast<size_t>(second) < capacity);
    }
    va_end(again);
    set_length(string, static_cast<size_t>(needed));
    return needed;
}

int toka_string_cat_printf(TokaString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = toka_string_cat_vprintf(string, format, args);
    va_end(args);
    return result;
}

int toka_string_cat_vprintf(TokaString* string, const char* format, va_list args) {
    check_invariants(string);
    // Formatting into a temporary leaves the target unchanged while arguments are read, so they
    // may point into its own text. On failure the temporary is empty and nothing is appended.
    TokaString* temporary = toka_string_alloc();
    int result = toka_string_vprintf(temporary, format, args);
    toka_string_cat(string, temporary);
    toka_string_free(temporary);
    return result;
}

// Replaces `len` bytes at `pos`: on "hello", pos 1, len 3 and "XY" give a new length of 5 - 3 + 2
// = 4 and the text "hXYo". A len of 0 inserts.
void toka_string_replace_at(TokaString* string, size_t pos, size_t len, const char* text) {
    check_invariants(string);
    STRING_CONTRACT(text != nullptr);
    size_t length = length_of(string);
    STRING_CONTRACT(pos <= length);
    // Written as a subtraction so that a huge len can't overflow pos + len.
    STRING_CONTRACT(len <= length - pos);
    // The replacement may come from the string itself: work on a copy.
    TokaString* replacement = toka_string_alloc_set_str(text);
    size_t text_length = length_of(replacement);
    size_t new_length = length - len + text_length;
    ensure(string, new_length + 1);
    char* data = data_of(string);
    // The tail moves before the replacement is written, or a longer replacement would overwrite
    // it. The terminator is not moved; set_length writes it.
    memmove(data + pos + text_length, data + pos + len, length - pos - len);
    memcpy(data + pos, data_of(replacement), text_length);
    set_length(string, new_length);
    toka_string_free(replacement);
}

void toka_string_left(TokaString* string, size_t index) {
    check_invariants(string);
    // An index at or past the end leaves the text unchanged.
    if (index < length_of(string)) {
        set_length(string, index);
    }
}

// Drops the first `index` characters: "abcdef" with index 2 becomes "cdef". The capacity is kept.
void toka_string_right(TokaString* string, size_t index) {
    check_invariants(string);
    size_t length = length_of(string);
    if (index >= length) {
        set_length(string, 0);
        return;
    }
    char* data = data_of(string);
    memmove(data, data + index, length - index);
    set_length(string, length - index);
}

void toka_string_trim(TokaString* string, const char* chars) {
    check_invariants(string);
    STRING_CONTRACT(chars != nullptr);
    size_t length = length_of(string);
    char* data = data_of(string);
    size_t end = length;
    // strchr also matches the terminator of `chars`, so zero bytes are excluded explicitly and end
    // the trimming.
    while (end > 0 && strchr(chars, data[end - 1]) != nullptr && data[end - 1] != '\0') {
        end--;
    }
    size_t begin = 0;
    // Stops at the trimmed end, so a text made up only of trimmed characters gives length 0. For "
    // ab " with a space in `chars`, begin is 1 and end 3, leaving "ab".
    while (begin < end && strchr(chars, data[begin]) != nullptr && data[begin] != '\0') {
        begin++;
    }
    memmove(data, data + begin, end - begin);
    set_length(string, end - begin);
}
