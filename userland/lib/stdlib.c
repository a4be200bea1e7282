/* Process exit, number parsing, the environment and sorting. */
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#define ATEXIT_MAX 32
static void (*exit_handlers[ATEXIT_MAX])(void);
static int exit_handler_count;

int atexit(void (*fn)(void)) {
    if (exit_handler_count == ATEXIT_MAX) return -1;
    exit_handlers[exit_handler_count++] = fn;
    return 0;
}

void exit(int status) {
    while (exit_handler_count > 0) exit_handlers[--exit_handler_count]();
    _exit(status);
}

void abort(void) {
    /* SIGABRT; should it be caught or ignored, leave anyway. */
    kill(getpid(), 6);
    _exit(127);
}

int abs(int v) { return v < 0 ? -v : v; }
long labs(long v) { return v < 0 ? -v : v; }

static int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

/* The magnitude with its sign; *overflow set when it does not fit in limit. */
static unsigned long long parse_number(const char* s, char** end, int base, int* negative,
                                       unsigned long long limit, int* overflow) {
    const char* p = s;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    *negative = 0;
    if (*p == '+' || *p == '-') *negative = *p++ == '-';
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] | 0x20) == 'x' && digit_value(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = *p == '0' ? 8 : 10;
    }
    unsigned long long v = 0;
    const char* first = p;
    *overflow = 0;
    for (; digit_value(*p) < base; ++p) {
        unsigned d = (unsigned)digit_value(*p);
        if (v > (limit - d) / (unsigned)base) *overflow = 1;
        else v = v * (unsigned)base + d;
    }
    if (end) *end = (char*)(p == first ? s : p);
    return v;
}

long long strtoll(const char* s, char** end, int base) {
    int neg, over;
    unsigned long long v = parse_number(s, end, base, &neg, (unsigned long long)LLONG_MAX + 1, &over);
    if (over || (!neg && v > (unsigned long long)LLONG_MAX)) {
        errno = ERANGE;
        return neg ? LLONG_MIN : LLONG_MAX;
    }
    return neg ? (long long)(0 - v) : (long long)v;
}

unsigned long long strtoull(const char* s, char** end, int base) {
    int neg, over;
    unsigned long long v = parse_number(s, end, base, &neg, ULLONG_MAX, &over);
    if (over) {
        errno = ERANGE;
        return ULLONG_MAX;
    }
    return neg ? 0 - v : v;
}

long strtol(const char* s, char** end, int base) {
    int neg, over;
    unsigned long long v = parse_number(s, end, base, &neg, (unsigned long long)LONG_MAX + 1, &over);
    if (over || (!neg && v > LONG_MAX)) {
        errno = ERANGE;
        return neg ? LONG_MIN : LONG_MAX;
    }
    return neg ? (long)(0 - (unsigned long)v) : (long)v;
}

unsigned long strtoul(const char* s, char** end, int base) {
    int neg, over;
    unsigned long long v = parse_number(s, end, base, &neg, ULONG_MAX, &over);
    if (over) {
        errno = ERANGE;
        return ULONG_MAX;
    }
    return neg ? 0 - (unsigned long)v : (unsigned long)v;
}

int atoi(const char* s) { return (int)strtol(s, NULL, 10); }
long atol(const char* s) { return strtol(s, NULL, 10); }

char* getenv(const char* name) {
    size_t n = strlen(name);
    for (char** e = environ; e && *e; ++e)
        if (!strncmp(*e, name, n) && (*e)[n] == '=') return *e + n + 1;
    return NULL;
}

static void swap_bytes(char* a, char* b, size_t size) {
    while (size--) {
        char t = *a;
        *a++ = *b;
        *b++ = t;
    }
}

/* Insertion sort for short runs, otherwise a median-free quicksort on the last element. */
void qsort(void* base, size_t count, size_t size, int (*cmp)(const void*, const void*)) {
    char* b = base;
    while (count > 8) {
        char* pivot = b + (count - 1) * size;
        swap_bytes(b + (count / 2) * size, pivot, size);
        size_t store = 0;
        for (size_t i = 0; i + 1 < count; ++i)
            if (cmp(b + i * size, pivot) < 0) swap_bytes(b + i * size, b + store++ * size, size);
        swap_bytes(b + store * size, pivot, size);
        /* Recurse into the smaller half, loop over the larger one. */
        if (store < count - store - 1) {
            qsort(b, store, size, cmp);
            b += (store + 1) * size;
            count -= store + 1;
        } else {
            qsort(b + (store + 1) * size, count - store - 1, size, cmp);
            count = store;
        }
    }
    for (size_t i = 1; i < count; ++i)
        for (size_t j = i; j > 0 && cmp(b + (j - 1) * size, b + j * size) > 0; --j)
            swap_bytes(b + (j - 1) * size, b + j * size, size);
}
