// cJSON's parser and printers: charged for the text read or written and the
// numbers in it (their conversions dominate).
#include <cjson/cJSON.h>

#include <cstring>

#include "charge.h"

namespace {

// Follows siblings in the loop and recurses only into children, so the stack grows with nesting,
// not with array length. A null item gives 0; [1,{"a":2}] gives 2.
uint64_t count_numbers(const cJSON* item) {
    uint64_t n = 0;
    for (; item != nullptr; item = item->next) {
        if (cJSON_IsNumber(item)) n++;
        n += count_numbers(item->child);
    }
    return n;
}

// A failed parse has a null root and so counts no numbers, but the text it read is still charged.
cJSON* parsed(cJSON* root, const char* text, size_t length) {
    SimCostUnits u;
    u.n[0] = length;
    u.n[1] = count_numbers(root);
    // Digits inside strings and keys count too: {"a1":20} gives 3 digits but one number.
    for (size_t i = 0; i < length; i++) u.n[2] += text[i] >= '0' && text[i] <= '9';
    sim::costs::charge(SimRoutine::JsonParse, u);
    return root;
}

char* printed(const cJSON* root, char* text) {
    SimCostUnits u;
    // A failed print returns null, which strlen must not be given.
    u.n[0] = text != nullptr ? std::strlen(text) : 0;
    u.n[1] = count_numbers(root);
    sim::costs::charge(SimRoutine::JsonPrint, u);
    return text;
}

// How far the parser read: to the end it reports, else the whole text.
size_t read_length(const char* text, size_t limit, const char* end) {
    if (end != nullptr && end >= text) return static_cast<size_t>(end - text);
    return limit;
}

}  // namespace

extern "C" cJSON* t36_cost_cJSON_ParseWithLengthOpts(const char* text, size_t length,
                                                     const char** end, cJSON_bool null_terminated) {
    // A local end pointer, so the length read is known even when the caller passes a null end.
    const char* stop = nullptr;
    cJSON* root = cJSON_ParseWithLengthOpts(text, length, &stop, null_terminated);
    if (end != nullptr) *end = stop;
    // Null text gets length 0, which keeps the digit loop from reading through it.
    return parsed(root, text, text != nullptr ? read_length(text, length, stop) : 0);
}

extern "C" cJSON* t36_cost_cJSON_ParseWithLength(const char* text, size_t length) {
    return t36_cost_cJSON_ParseWithLengthOpts(text, length, nullptr, 0);
}

extern "C" cJSON* t36_cost_cJSON_ParseWithOpts(const char* text, const char** end,
                                               cJSON_bool null_terminated) {
    // The terminator is included because the parser looks for it within the length when
    // null_terminated is set.
    const size_t length = text != nullptr ? std::strlen(text) + 1 : 0;
    return t36_cost_cJSON_ParseWithLengthOpts(text, length, end, null_terminated);
}

extern "C" cJSON* t36_cost_cJSON_Parse(const char* text) {
    return t36_cost_cJSON_ParseWithOpts(text, nullptr, 0);
}

extern "C" char* t36_cost_cJSON_Print(const cJSON* item) {
    return printed(item, cJSON_Print(item));
}

extern "C" char* t36_cost_cJSON_PrintUnformatted(const cJSON* item) {
    return printed(item, cJSON_PrintUnformatted(item));
}

extern "C" char* t36_cost_cJSON_PrintBuffered(const cJSON* item, int prebuffer, cJSON_bool fmt) {
    return printed(item, cJSON_PrintBuffered(item, prebuffer, fmt));
}
