// The function-key strings: kept back to back in function-number order in one area, with the
// free room at its end, and changed or read whole while the keyboard interrupt is held off.
#include <tavek/errno.h>
#include <tavek/keyboard.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <asm/system.h>

namespace {

// Where function `i`'s string goes and how much the area must give for it.
struct string_place {
    char* q;    // i's present string, or null
    char* fj;   // the start of the next string after i, or the end of the used part
    char* end;  // the end of the used part
    unsigned j; // the next function after i with a string, or MAX_NR_FUNC
    int delta;  // the bytes the change adds (negative when it shrinks)
};

string_place place_of(unsigned i, size_t newlen) {
    string_place p;
    p.q = function_key_strings[i];
    p.end = function_string_area + (function_string_area_size - function_string_area_free);
    p.j = i + 1;
    while (p.j < MAX_NR_FUNC && !function_key_strings[p.j]) p.j++;
    p.fj = p.j < MAX_NR_FUNC ? function_key_strings[p.j] : p.end;
    p.delta = p.q ? int(newlen) - int(strlen(p.q)) : int(newlen) + 1;
    return p;
}

void replace_in_place(unsigned i, const string_place& p, const char* text, size_t newlen) {
    if (p.j < MAX_NR_FUNC) {
        memmove(p.fj + p.delta, p.fj, size_t(p.end - p.fj));
        for (unsigned k = p.j; k < MAX_NR_FUNC; k++)
            if (function_key_strings[k]) function_key_strings[k] += p.delta;
    }
    char* at = p.q ? p.q : p.fj;
    memcpy(at, text, newlen + 1);
    function_key_strings[i] = at;
    function_string_area_free -= unsigned(p.delta);
}

// The new area is filled, the new string included, before any pointer moves to it.
char* replace_into(char* fresh, unsigned size, unsigned i, const string_place& p,
                   const char* text, size_t newlen) {
    char* area = function_string_area;
    unsigned used = function_string_area_size - function_string_area_free;
    memcpy(fresh, area, size_t(p.fj - area));
    memcpy(fresh + (p.fj - area) + p.delta, p.fj, size_t(p.end - p.fj));
    char* at = fresh + ((p.q ? p.q : p.fj) - area);
    memcpy(at, text, newlen + 1);
    for (unsigned k = 0; k < MAX_NR_FUNC; k++) {
        char* s = function_key_strings[k];
        if (!s || k == i) continue;
        function_key_strings[k] = fresh + (s - area) + (k >= p.j ? p.delta : 0);
    }
    function_key_strings[i] = at;
    function_string_area = fresh;
    function_string_area_size = size;
    function_string_area_free = size - (used + unsigned(p.delta));
    return area;
}

}

extern "C" int keyboard_set_function_string(unsigned func, const char* text) {
    if (func >= unsigned(MAX_NR_FUNC)) return -EINVAL;
    size_t newlen = strnlen(text, FUNC_STRING_MAX);
    if (text[newlen]) return -EINVAL;
    // The allocation may sleep and let another caller change the area, so the figures are
    // taken afresh after it, and a spare that turns out too small is traded for a bigger one.
    char* spare = nullptr;
    unsigned spare_size = 0;
    char* old = nullptr;
    for (;;) {
        unsigned want = 0;
        {
            irq_save_guard masked;
            string_place p = place_of(func, newlen);
            if (p.delta <= int(function_string_area_free)) {
                replace_in_place(func, p, text, newlen);
                break;
            }
            unsigned need = function_string_area_size - function_string_area_free + unsigned(p.delta);
            if (spare && spare_size >= need) {
                old = replace_into(spare, spare_size, func, p, text, newlen);
                spare = nullptr;
                break;
            }
            want = 256;
            while (want < need) want <<= 1;
        }
        kfree(spare);
        spare = static_cast<char*>(kmalloc(want, gfp_kernel));
        if (!spare) return -ENOMEM;
        spare_size = want;
    }
    kfree(spare);
    if (old && old != function_string_builtin) kfree(old);
    return 0;
}

extern "C" int keyboard_get_function_string(unsigned func, char* out, size_t size) {
    if (func >= unsigned(MAX_NR_FUNC) || size == 0) return -EINVAL;
    irq_save_guard masked;
    const char* s = function_key_strings[func];
    size_t len = s ? strlen(s) : 0;
    bool overflow = len > size - 1;
    if (overflow) len = size - 1;
    if (len) memcpy(out, s, len);
    out[len] = 0;
    return overflow ? -EOVERFLOW : int(len);
}
