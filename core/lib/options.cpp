// Parsers for the values of boot options: integer lists and sizes with K, M, G suffixes.
#include <tavek/kernel.h>
#include <tavek/export.h>

extern "C" {

// Returns 0 for no number, 1 for a number, and 2 when a comma followed and was skipped. On "3,5"
// the first call stores 3, returns 2 and leaves "5".
int get_option(char** str, int* pint) {
    if (!str) return 0;
    char* cur = *str;
    if (!cur || !*cur) return 0;
    char* next;
    int value = int(simple_strtol(cur, &next, 0));
    if (next == cur) return 0;
    *pint = value;
    *str = next;
    if (*next == ',') {
        ++*str;
        return 2;
    }
    return 1;
}

// ints[0] receives the count, so at most nints - 1 values fit: "4,5" with nints = 4 gives 2, 4, 5.
// The returned pointer marks where parsing stopped.
char* get_options(char* str, int nints, int* ints) {
    int i = 1;
    while (i < nints) {
        int res = get_option(&str, ints + i);
        if (res == 0) break;
        ++i;
        if (res == 1) break;
    }
    ints[0] = i - 1;
    return str;
}

unsigned long long memparse(char* ptr, char** retptr) {
    char* end;
    unsigned long long value = simple_strtoull(ptr, &end, 0);
    // The cases fall through, one factor of 1024 each: "2M" shifts twice and gives 2097152. The
    // suffix is skipped once, in the last case.
    switch (*end) {
    case 'G':
    case 'g':
        value <<= 10;
        [[fallthrough]];
    case 'M':
    case 'm':
        value <<= 10;
        [[fallthrough]];
    case 'K':
    case 'k':
        value <<= 10;
        ++end;
        break;
    default:
        break;
    }
    if (retptr) *retptr = end;
    return value;
}
}

EXPORT_SYMBOL(get_option);
EXPORT_SYMBOL(get_options);
EXPORT_SYMBOL(memparse);
