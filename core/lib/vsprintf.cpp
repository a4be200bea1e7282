// The formatter. Every output character goes through emit(), which stores it only while it
// fits and counts it regardless, so callers learn the length the whole text would have.
#include <tavek/kernel.h>
#include <tavek/ctype.h>
#include <tavek/string.h>
#include <tavek/export.h>

namespace {

// Turns a format string and its arguments into text. vsnprintf() walks the format, gathers flags,
// width, precision and qualifier for a conversion, fetches the argument at the matching size and
// either emits it directly or passes it to format_number() as 64 bits. All of them share one
// cursor, whose count keeps rising after the room is used up; with room 0 the buffer is never
// touched. The other entry points are wrappers around vsnprintf().
struct out_cursor {
    char* buf;
    uintptr_t count;    // characters produced so far
    uintptr_t room;     // characters that may be stored
    void emit(char c) {
        if (count < room) buf[count] = c;
        ++count;
    }
};

// Moves the caller's pointer past the digits, leaving it on the first character after the number.
int skip_atoi(const char** s) {
    int i = 0;
    while (isdigit(**s)) i = i * 10 + *((*s)++) - '0';
    return i;
}

// Output runs in a fixed order: spaces, sign, base prefix, fill, precision zeros, digits, trailing
// spaces. size is the width still to be padded and shrinks as the parts claim their share. "%+06d"
// with 42: 6 less the sign is 5, less two digits is 3, which gives "+00042".
void format_number(out_cursor& out, u64 num, int base, int size, int precision, int type) {
    static constexpr char lower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static constexpr char upper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const char* digits = (type & FMT_UPPER) ? upper : lower;
    if (type & FMT_LEFT) type &= ~FMT_ZERO_PAD;
    if (base < 2 || base > 36) return;
    char fill = (type & FMT_ZERO_PAD) ? '0' : ' ';
    char sign = 0;
    if (type & FMT_SIGNED) {
        if (s64(num) < 0) {
            sign = '-';
            // Unsigned negation also yields the right magnitude for the most negative value, which
            // has no positive s64 counterpart.
            num = -num;
            --size;
        } else if (type & FMT_PLUS) {
            sign = '+';
            --size;
        } else if (type & FMT_SPACE) {
            sign = ' ';
            --size;
        }
    }
    // Reserves the columns of the prefix emitted further down, "0x" or "0"; the two places must
    // agree or the field comes out with the wrong width.
    if (type & FMT_ALTERNATE) {
        if (base == 16) size -= 2;
        else if (base == 8) size -= 1;
    }
    // Base 2 is the longest case, with 64 digits for a 64-bit number. The digits are produced
    // lowest first and emitted backwards.
    char tmp[66];
    int i = 0;
    if (num == 0) {
        tmp[i++] = '0';
    } else {
        while (num) {
            // Most values fit in 32 bits; keep the slow 64-bit division for the rest.
            u32 digit;
            if (num >> 32) {
                digit = u32(num % unsigned(base));
                num /= unsigned(base);
            } else {
                u32 n32 = u32(num);
                digit = n32 % unsigned(base);
                num = n32 / unsigned(base);
            }
            tmp[i++] = digits[digit];
        }
    }
    // From here precision is the number of digits to print, zeros included: 7 with precision 3
    // takes three columns and prints "007".
    if (i > precision) precision = i;
    size -= precision;
    // Spaces go before the sign and zeros after it, so zero padding waits for the later loop. This
    // loop leaves size negative, which keeps the later ones from padding again.
    if (!(type & (FMT_ZERO_PAD | FMT_LEFT)))
        while (size-- > 0) out.emit(' ');
    if (sign) out.emit(sign);
    if (type & FMT_ALTERNATE) {
        if (base == 8) {
            out.emit('0');
        } else if (base == 16) {
            out.emit('0');
            // Index 33 is the letter x in the case of the chosen table, so "%#X" prints "0XFF" for
            // 255.
            out.emit(digits[33]);
        }
    }
    if (!(type & FMT_LEFT))
        while (size-- > 0) out.emit(fill);
    while (i < precision--) out.emit('0');
    while (i-- > 0) out.emit(tmp[i]);
    while (size-- > 0) out.emit(' ');
}

}

extern "C" int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
    // A size that runs past the end of the address space stops at its last byte.
    uintptr_t start = uintptr_t(buf);
    if (size && start + size - 1 < start) size = 0 - start;
    out_cursor out{buf, 0, size};

    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            out.emit(*fmt);
            continue;
        }
        int flags = 0;
        for (;;) {
            ++fmt;      // also skips the first '%'
            if (*fmt == '-') flags |= FMT_LEFT;
            else if (*fmt == '+') flags |= FMT_PLUS;
            else if (*fmt == ' ') flags |= FMT_SPACE;
            else if (*fmt == '#') flags |= FMT_ALTERNATE;
            else if (*fmt == '0') flags |= FMT_ZERO_PAD;
            else break;
        }

        int field_width = -1;
        if (isdigit(*fmt)) {
            field_width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            field_width = va_arg(args, int);
            if (field_width < 0) {
                field_width = -field_width;
                flags |= FMT_LEFT;
            }
        }

        // -1 means that none was given: %s then prints the whole string, and numbers get no extra
        // zeros. A dot with nothing after it means 0.
        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (isdigit(*fmt)) {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0) precision = 0;
        }

        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z') {
            qualifier = *fmt++;
            // "ll" is folded into 'L', so the argument fetch has one long long case to test.
            if (qualifier == 'l' && *fmt == 'l') {
                qualifier = 'L';
                ++fmt;
            }
        }

        int base = 10;
        switch (*fmt) {
        case 'c': {
            if (!(flags & FMT_LEFT))
                while (--field_width > 0) out.emit(' ');
            out.emit(char(va_arg(args, int)));
            while (--field_width > 0) out.emit(' ');
            continue;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            if (!s) s = "<NULL>";
            // With a precision, no more than that many bytes are examined, so the string need not
            // be terminated within them.
            int len = int(strnlen(s, precision < 0 ? ~size_t(0) : size_t(precision)));
            if (!(flags & FMT_LEFT))
                while (len < field_width--) out.emit(' ');
            for (int i = 0; i < len; ++i) out.emit(s[i]);
            while (len < field_width--) out.emit(' ');
            continue;
        }
        case 'p':
            // Without a width, a pointer is padded with zeros to two hex digits per byte, eight
            // for a four-byte pointer.
            if (field_width == -1) {
                field_width = 2 * sizeof(void*);
                flags |= FMT_ZERO_PAD;
            }
            format_number(out, uintptr_t(va_arg(args, void*)), 16, field_width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int*) = int(out.count);
            continue;
        case '%':
            out.emit('%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'X':
            flags |= FMT_UPPER;
            [[fallthrough]];
        case 'x':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= FMT_SIGNED;
            break;
        case 'u':
            break;
        // An unknown conversion is printed as it stands. If the format ends after the '%',
        // stepping back lets the loop's own increment land on the NUL again instead of passing it.
        default:
            out.emit('%');
            if (*fmt) out.emit(*fmt);
            else --fmt;
            continue;
        }

        u64 num;
        if (qualifier == 'L') {
            num = va_arg(args, unsigned long long);
        } else if (qualifier == 'Z') {
            num = va_arg(args, size_t);
        } else if (qualifier == 'h') {
            // A short arrives promoted to int and is cut back here: 65535 prints as -1 with %hd,
            // and -1 prints as 65535 with %hu.
            int v = va_arg(args, int);
            num = (flags & FMT_SIGNED) ? u64(s64(short(v))) : u64(u16(v));
        } else {
            // Serves the plain and the 'l' conversions alike, which relies on long having the size
            // of int. The signed ones are sign-extended so that format_number() sees the minus; -1
            // with %x stays at ffffffff.
            unsigned v = va_arg(args, unsigned);
            num = (flags & FMT_SIGNED) ? u64(s64(int(v))) : u64(v);
        }
        format_number(out, num, base, field_width, precision, flags);
    }

    // When the text does not fit, the terminator replaces the last stored character: "hello" with
    // size 4 leaves "hel" and returns 5. A result of size or more therefore means the text was
    // cut.
    if (out.count < out.room) buf[out.count] = 0;
    else if (out.room) buf[out.room - 1] = 0;
    return int(out.count);
}

extern "C" int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

extern "C" int vsprintf(char* buf, const char* fmt, va_list args) {
    // No limit is applied to the text, so the caller must provide enough space; vsnprintf() trims
    // this size to what is left of the address space.
    return vsnprintf(buf, ~size_t(0), fmt, args);
}

extern "C" int sprintf(char* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsprintf(buf, fmt, args);
    va_end(args);
    return n;
}

EXPORT_SYMBOL(vsnprintf);
EXPORT_SYMBOL(snprintf);
EXPORT_SYMBOL(vsprintf);
EXPORT_SYMBOL(sprintf);
