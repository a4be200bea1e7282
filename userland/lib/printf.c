/* The printf family: one formatter writing into a sink that is either a sized buffer or a
   descriptor (through a small staging buffer, written out when full and at the end). */
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <errno.h>

struct sink {
    char* buf;
    size_t size;
    size_t len;
    int fd;
    size_t staged;
    int failed;
    char stage[256];
};

static void sink_flush(struct sink* s) {
    size_t done = 0;
    while (done < s->staged) {
        ssize_t n = write(s->fd, s->stage + done, s->staged - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            /* The caller hears of it, with errno as the write left it. */
            if (n == 0) errno = EIO;
            s->failed = 1;
            break;
        }
        done += (size_t)n;
    }
    s->staged = 0;
}

static void put(struct sink* s, char c) {
    if (s->fd >= 0) {
        s->stage[s->staged++] = c;
        if (s->staged == sizeof(s->stage)) sink_flush(s);
    } else if (s->len + 1 < s->size) {
        s->buf[s->len] = c;
    }
    s->len++;
}

static void put_repeat(struct sink* s, char c, int n) {
    while (n-- > 0) put(s, c);
}

static void put_text(struct sink* s, const char* t, size_t n) {
    while (n--) put(s, *t++);
}

enum { F_LEFT = 1, F_PLUS = 2, F_SPACE = 4, F_ALT = 8, F_ZERO = 16, F_UPPER = 32 };

struct conversion {
    int flags;
    int width;
    int precision; /* -1: none */
};

/* Sign or prefix, zeros and digits laid out in the field. */
static void put_field(struct sink* s, const struct conversion* sp, const char* prefix, int zeros,
                      const char* body, size_t body_len) {
    int plen = (int)strlen(prefix);
    int total = plen + zeros + (int)body_len;
    int pad = sp->width > total ? sp->width - total : 0;
    if (!(sp->flags & F_LEFT) && (sp->flags & F_ZERO)) {
        zeros += pad;
        pad = 0;
    }
    if (!(sp->flags & F_LEFT)) put_repeat(s, ' ', pad);
    put_text(s, prefix, (size_t)plen);
    put_repeat(s, '0', zeros);
    put_text(s, body, body_len);
    if (sp->flags & F_LEFT) put_repeat(s, ' ', pad);
}

static void put_integer(struct sink* s, struct conversion sp, unsigned long long v, int negative,
                        unsigned base) {
    const char* digits = (sp.flags & F_UPPER) ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[24];
    int n = 0;
    while (v) {
        unsigned long long q = v / base;
        tmp[n++] = digits[v - q * base];
        v = q;
    }
    if (n == 0 && sp.precision != 0) tmp[n++] = '0';
    char body[24];
    for (int i = 0; i < n; ++i) body[i] = tmp[n - 1 - i];

    const char* prefix = "";
    if (negative)
        prefix = "-";
    else if (sp.flags & F_PLUS)
        prefix = "+";
    else if (sp.flags & F_SPACE)
        prefix = " ";
    int zeros = sp.precision > n ? sp.precision - n : 0;
    if (sp.flags & F_ALT) {
        if (base == 16 && n && !(n == 1 && body[0] == '0'))
            prefix = (sp.flags & F_UPPER) ? "0X" : "0x";
        else if (base == 8 && zeros == 0 && body[0] != '0')
            zeros = 1;
    }
    if (sp.precision >= 0) sp.flags &= ~F_ZERO;
    put_field(s, &sp, prefix, zeros, body, (size_t)n);
}

/* Floating point: digits are taken from the double directly, so no 64-bit conversion
   helpers are needed. */
static double pow10_of(int e) {
    double p = 1.0;
    for (int i = e < 0 ? -e : e; i > 0; --i) p *= 10.0;
    return e < 0 ? 1.0 / p : p;
}

/* Decimal exponent of v >= 0 (v in [10^e, 10^(e+1))). */
static int exponent_of(double v) {
    int e = 0;
    if (v == 0.0) return 0;
    while (v >= 10.0) v /= 10.0, ++e;
    while (v < 1.0) v *= 10.0, --e;
    return e;
}

/* Writes v (>= 0, already rounded) as integer digits, "." and frac digits into out. */
static int fixed_digits(char* out, int room, double v, int frac) {
    int n = 0;
    int e = exponent_of(v);
    if (v < 1.0) e = 0;
    for (double p = pow10_of(e); e >= 0 && n < room; --e, p /= 10.0) {
        int d = (int)(v / p);
        if (d > 9) d = 9;
        if (d < 0) d = 0;
        out[n++] = (char)('0' + d);
        v -= d * p;
    }
    if (frac > 0 && n < room) out[n++] = '.';
    for (int i = 0; i < frac && n < room; ++i) {
        v *= 10.0;
        int d = (int)v;
        if (d > 9) d = 9;
        if (d < 0) d = 0;
        out[n++] = (char)('0' + d);
        v -= d;
    }
    return n;
}

static int strip_zeros(char* out, int n) {
    if (!memchr(out, '.', (size_t)n)) return n;
    while (n > 0 && out[n - 1] == '0') --n;
    if (n > 0 && out[n - 1] == '.') --n;
    return n;
}

static void put_double(struct sink* s, struct conversion sp, double v, char conv) {
    int upper = conv == 'F' || conv == 'E' || conv == 'G';
    int negative = v < 0.0 || (v == 0.0 && 1.0 / v < 0.0);
    if (negative) v = -v;
    const char* prefix = negative ? "-" : (sp.flags & F_PLUS) ? "+" : (sp.flags & F_SPACE) ? " " : "";
    char body[400];
    int n;
    if (v != v || v > 1.7976931348623157e308) {
        const char* t = v != v ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        sp.flags &= ~F_ZERO;
        put_field(s, &sp, prefix, 0, t, 3);
        return;
    }
    int prec = sp.precision < 0 ? 6 : sp.precision;
    char kind = (char)(conv | 0x20);
    int strip = 0;
    if (kind == 'g') {
        int p = prec ? prec : 1;
        double r = v + 0.5 * (v != 0.0 ? pow10_of(exponent_of(v) - p + 1) : 0.0);
        int x = exponent_of(r);
        if (x < p && x >= -4) {
            kind = 'f';
            prec = p - 1 - x;
        } else {
            kind = 'e';
            prec = p - 1;
        }
        strip = !(sp.flags & F_ALT);
    }
    if (kind == 'f') {
        double r = v + 0.5 / pow10_of(prec);
        n = fixed_digits(body, (int)sizeof(body) - 8, r, prec);
        if (prec == 0 && (sp.flags & F_ALT)) body[n++] = '.';
    } else {
        int x = exponent_of(v);
        double m = v;
        for (int i = 0; i < x; ++i) m /= 10.0;
        for (int i = 0; i > x; --i) m *= 10.0;
        m += 0.5 / pow10_of(prec);
        if (m >= 10.0) {
            m /= 10.0;
            ++x;
        }
        n = fixed_digits(body, 64, m, prec);
        if (prec == 0 && (sp.flags & F_ALT)) body[n++] = '.';
        if (strip) n = strip_zeros(body, n), strip = 0;
        body[n++] = upper ? 'E' : 'e';
        body[n++] = x < 0 ? '-' : '+';
        if (x < 0) x = -x;
        if (x >= 100) body[n++] = (char)('0' + x / 100);
        body[n++] = (char)('0' + x / 10 % 10);
        body[n++] = (char)('0' + x % 10);
    }
    if (strip) n = strip_zeros(body, n);
    put_field(s, &sp, prefix, 0, body, (size_t)n);
}

static void format(struct sink* s, const char* fmt, va_list ap) {
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            put(s, *fmt);
            continue;
        }
        struct conversion sp = {0, 0, -1};
        for (;; ++fmt) {
            char c = fmt[1];
            if (c == '-') sp.flags |= F_LEFT;
            else if (c == '+') sp.flags |= F_PLUS;
            else if (c == ' ') sp.flags |= F_SPACE;
            else if (c == '#') sp.flags |= F_ALT;
            else if (c == '0') sp.flags |= F_ZERO;
            else break;
        }
        ++fmt;
        if (*fmt == '*') {
            sp.width = va_arg(ap, int);
            if (sp.width < 0) sp.flags |= F_LEFT, sp.width = -sp.width;
            ++fmt;
        } else {
            while (*fmt >= '0' && *fmt <= '9') sp.width = sp.width * 10 + (*fmt++ - '0');
        }
        if (*fmt == '.') {
            ++fmt;
            sp.precision = 0;
            if (*fmt == '*') {
                sp.precision = va_arg(ap, int);
                if (sp.precision < 0) sp.precision = -1;
                ++fmt;
            } else {
                while (*fmt >= '0' && *fmt <= '9') sp.precision = sp.precision * 10 + (*fmt++ - '0');
            }
        }
        int longs = 0, shorts = 0;
        for (;; ++fmt) {
            if (*fmt == 'l') ++longs;
            else if (*fmt == 'h') ++shorts;
            else if (*fmt == 'z' || *fmt == 'Z' || *fmt == 't' || *fmt == 'j' || *fmt == 'L') longs = *fmt == 'j' ? 2 : 1;
            else break;
        }
        char conv = *fmt;
        if (!conv) break;
        switch (conv) {
        case 'd':
        case 'i': {
            long long v = longs >= 2 ? va_arg(ap, long long) : longs ? va_arg(ap, long) : va_arg(ap, int);
            if (shorts == 1) v = (short)v;
            if (shorts >= 2) v = (signed char)v;
            put_integer(s, sp, v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v, v < 0, 10);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v = longs >= 2 ? va_arg(ap, unsigned long long)
                                   : longs    ? va_arg(ap, unsigned long)
                                              : va_arg(ap, unsigned);
            if (shorts == 1) v = (unsigned short)v;
            if (shorts >= 2) v = (unsigned char)v;
            if (conv == 'X') sp.flags |= F_UPPER;
            sp.flags &= ~(F_PLUS | F_SPACE);
            put_integer(s, sp, v, 0, conv == 'u' ? 10 : conv == 'o' ? 8 : 16);
            break;
        }
        case 'p': {
            sp.flags |= F_ALT;
            put_integer(s, sp, (unsigned long)va_arg(ap, void*), 0, 16);
            break;
        }
        case 'c': {
            char c = (char)va_arg(ap, int);
            sp.flags &= ~F_ZERO;
            put_field(s, &sp, "", 0, &c, 1);
            break;
        }
        case 's': {
            const char* t = va_arg(ap, const char*);
            if (!t) t = "(null)";
            size_t n = sp.precision >= 0 ? strnlen(t, (size_t)sp.precision) : strlen(t);
            sp.flags &= ~F_ZERO;
            put_field(s, &sp, "", 0, t, n);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            put_double(s, sp, va_arg(ap, double), conv);
            break;
        case 'n':
            *va_arg(ap, int*) = (int)s->len;
            break;
        case '%':
            put(s, '%');
            break;
        default:
            put(s, '%');
            put(s, conv);
            break;
        }
    }
}

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    struct sink s = {buf, size, 0, -1, 0, 0, {0}};
    format(&s, fmt, ap);
    if (size) buf[s.len < size ? s.len : size - 1] = 0;
    return (int)s.len;
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vsprintf(char* buf, const char* fmt, va_list ap) { return vsnprintf(buf, (size_t)-1 / 2, fmt, ap); }

int sprintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

int vdprintf(int fd, const char* fmt, va_list ap) {
    struct sink s;
    s.buf = NULL;
    s.size = 0;
    s.len = 0;
    s.fd = fd;
    s.staged = 0;
    s.failed = 0;
    format(&s, fmt, ap);
    sink_flush(&s);
    return s.failed ? -1 : (int)s.len;
}

int dprintf(int fd, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vdprintf(fd, fmt, ap);
    va_end(ap);
    return n;
}

static FILE std_files[3] = {{0}, {1}, {2}};
FILE* stdin = &std_files[0];
FILE* stdout = &std_files[1];
FILE* stderr = &std_files[2];

int vfprintf(FILE* f, const char* fmt, va_list ap) { return vdprintf(f->fd, fmt, ap); }

int fprintf(FILE* f, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vdprintf(f->fd, fmt, ap);
    va_end(ap);
    return n;
}

int vprintf(const char* fmt, va_list ap) { return vdprintf(1, fmt, ap); }

int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vdprintf(1, fmt, ap);
    va_end(ap);
    return n;
}

int fputs(const char* t, FILE* f) {
    size_t n = strlen(t);
    return write(f->fd, t, n) == (ssize_t)n ? 0 : EOF;
}

int puts(const char* t) {
    if (fputs(t, stdout) == EOF) return EOF;
    return write(1, "\n", 1) == 1 ? 0 : EOF;
}

int fputc(int c, FILE* f) {
    char ch = (char)c;
    return write(f->fd, &ch, 1) == 1 ? (unsigned char)ch : EOF;
}

int putchar(int c) { return fputc(c, stdout); }

void perror(const char* t) {
    if (t && *t)
        dprintf(2, "%s: %s\n", t, strerror(errno));
    else
        dprintf(2, "%s\n", strerror(errno));
}
