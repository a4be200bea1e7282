// The scanner: stops quietly at the first thing it cannot match; the count tells how far it got.
#include <tavek/kernel.h>
#include <tavek/ctype.h>
#include <tavek/export.h>

namespace {
// Walks format and input side by side, storing converted fields through the argument pointers.
// White space and literals are matched in place, %c and %s copy characters, and numbers go to the
// simple_strto* parsers, whose end pointer tells where scanning resumes. The helper here reads a
// field width and moves the format pointer past it. The scan ends when either string runs out or
// something fails to match, and fields stored before that stay stored.
int skip_atoi(const char** s) {
    int i = 0;
    while (isdigit(**s)) i = i * 10 + *((*s)++) - '0';
    return i;
}
}

extern "C" int vsscanf(const char* buf, const char* fmt, va_list args) {
    const char* str = buf;
    int num = 0;

    while (*fmt && *str) {
        // A run of white space in the format matches a run of any length in the input, including
        // none.
        if (isspace(*fmt)) {
            while (isspace(*fmt)) ++fmt;
            while (isspace(*str)) ++str;
            continue;
        }
        if (*fmt != '%') {
            if (*fmt++ != *str++) break;
            continue;
        }
        ++fmt;
        // Skips a whole word on both sides without storing or counting it: "%*d %d" on "12 34"
        // stores only 34 and returns 1. The format is skipped up to its next white space too,
        // whatever stands there.
        if (*fmt == '*') {
            while (*fmt && !isspace(*fmt)) ++fmt;
            while (*str && !isspace(*str)) ++str;
            continue;
        }

        // -1 means no width: %c then takes one character, and %s counts down from -1 without
        // meeting 0, so it has no limit.
        int field_width = -1;
        if (isdigit(*fmt)) field_width = skip_atoi(&fmt);
        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z') qualifier = *fmt++;
        if (!*fmt || !*str) break;

        unsigned base = 10;
        bool is_signed = false;
        switch (*fmt++) {
        case 'c': {
            char* s = va_arg(args, char*);
            if (field_width == -1) field_width = 1;
            // No terminator is added. The check above has made sure of a first character; the loop
            // ends early if the input does.
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            ++num;
            continue;
        }
        case 's': {
            // The target needs room for the width plus the NUL. If only white space is left, it
            // receives an empty string and still counts as a field.
            char* s = va_arg(args, char*);
            while (isspace(*str)) ++str;
            while (*str && !isspace(*str) && field_width-- != 0) *s++ = *str++;
            *s = 0;
            ++num;
            continue;
        }
        case 'n':
            *va_arg(args, int*) = int(str - buf);
            continue;
        case '%':
            if (*str++ != '%') return num;
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            is_signed = true;
            break;
        case 'u':
            break;
        default:
            return num;
        }

        while (isspace(*str)) ++str;
        if (!isdigit(*str)) break;

        char* next;
        switch (qualifier) {
        case 'h':
            // The value is narrowed after parsing: 70000 is stored as 4464.
            if (is_signed) *va_arg(args, short*) = short(simple_strtol(str, &next, base));
            else *va_arg(args, unsigned short*) = (unsigned short)simple_strtoul(str, &next, base);
            break;
        case 'L':
            if (is_signed) *va_arg(args, long long*) = simple_strtoll(str, &next, base);
            else *va_arg(args, unsigned long long*) = simple_strtoull(str, &next, base);
            break;
        case 'Z':
            *va_arg(args, size_t*) = simple_strtoul(str, &next, base);
            break;
        // Takes the plain and the 'l' conversions; storing through a long pointer for %d relies on
        // int and long having the same size.
        default:
            if (is_signed) *va_arg(args, long*) = simple_strtol(str, &next, base);
            else *va_arg(args, unsigned long*) = simple_strtoul(str, &next, base);
            break;
        }
        ++num;
        // Resumes at the character where the parser stopped.
        str = next;
    }
    return num;
}

extern "C" int sscanf(const char* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsscanf(buf, fmt, args);
    va_end(args);
    return n;
}

EXPORT_SYMBOL(vsscanf);
EXPORT_SYMBOL(sscanf);
