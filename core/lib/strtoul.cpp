// Number parsers: no white space and no "+" accepted; overflow wraps.
#include <tavek/kernel.h>
#include <tavek/ctype.h>
#include <tavek/export.h>

namespace {

// Reads digits up to the first character that is not a digit of the base and reports that position
// through endp; the signed entry points add a leading minus. Base 0 takes the base from the
// prefix: "0x1f" gives 31, "017" gives 15, and "0x" with no hex digit behind it gives 0 and ends
// at the x.
template <typename T> T parse_unsigned(const char* cp, char** endp, unsigned base) {
    if (!base) {
        base = 10;
        if (*cp == '0') {
            base = 8;
            ++cp;
            if (*cp == 'x' && isxdigit(cp[1])) {
                ++cp;
                base = 16;
            }
        }
    }
    T result = 0;
    while (isxdigit(*cp)) {
        unsigned value = isdigit(*cp) ? unsigned(*cp - '0') : unsigned(toupper(*cp) - 'A' + 10);
        // isxdigit() also lets through digits too large for the base: "19" in base 8 stops at the
        // 9 and gives 1.
        if (value >= base) break;
        result = result * base + value;
        ++cp;
    }
    if (endp) *endp = const_cast<char*>(cp);
    return result;
}

}

extern "C" {

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base) {
    return parse_unsigned<unsigned long>(cp, endp, base);
}

long simple_strtol(const char* cp, char** endp, unsigned int base) {
    // The minus is stepped over first, so the prefix is still seen: "-0x10" with base 0 gives -16.
    if (*cp == '-') return -long(simple_strtoul(cp + 1, endp, base));
    return long(simple_strtoul(cp, endp, base));
}

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base) {
    return parse_unsigned<unsigned long long>(cp, endp, base);
}

long long simple_strtoll(const char* cp, char** endp, unsigned int base) {
    if (*cp == '-') return -(long long)(simple_strtoull(cp + 1, endp, base));
    return (long long)(simple_strtoull(cp, endp, base));
}
}

EXPORT_SYMBOL(simple_strtoul);
EXPORT_SYMBOL(simple_strtol);
EXPORT_SYMBOL(simple_strtoull);
