// Memory and string routines. Byte loops, except where whole words make a copy or fill worth it:
// the kernel copies and clears whole records and pages through these.
#include <tavek/string.h>
#include <tavek/ctype.h>
#include <tavek/export.h>

namespace {
// Copies, fills, compares and searches memory and NUL-terminated strings, with no state kept
// between calls. memcpy() and memset() move whole words, but only at addresses this mask shows to
// be word-aligned. memmove() hands memcpy() the cases where a forward copy is right, while
// strcat(), strsep() and strstr() are built on other routines here. The comparisons work on
// unsigned bytes, so characters from 0x80 up sort after ASCII.
constexpr uintptr_t word_mask = sizeof(u32) - 1;
}

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    // ORing the addresses tests both at once: 0x1000 and 0x2002 give 0x3002, whose low bits are
    // not clear, so that copy goes byte by byte.
    if ((((uintptr_t)d | (uintptr_t)s) & word_mask) == 0) {
        for (; n >= 4; n -= 4, d += 4, s += 4) *(u32*)d = *(const u32*)s;
    }
    while (n--) *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    // A forward copy is right when dst lies below src or past its end, which relies on memcpy()
    // working upwards. With dst = src + 1 it would overwrite bytes not yet read, so that case runs
    // from the end down.
    if (d <= s || d >= s + n) return memcpy(dst, src, n);
    d += n;
    s += n;
    while (n--) *--d = *--s;
    return dst;
}

void* memset(void* p, int c, size_t n) {
    u8* d = static_cast<u8*>(p);
    u8 b = u8(c);
    while (n && ((uintptr_t)d & word_mask)) *d++ = b, --n;
    // Repeats the byte across the word: 0xAB becomes 0xABABABAB.
    u32 w = b * 0x01010101u;
    for (; n >= 4; n -= 4, d += 4) *(u32*)d = w;
    while (n--) *d++ = b;
    return p;
}

int memcmp(const void* a, const void* b, size_t n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (; n; --n, ++x, ++y)
        if (*x != *y) return *x - *y;
    return 0;
}

// A miss returns area + size rather than null, so callers compare the result with the end.
void* memscan(void* area, int c, size_t size) {
    u8* p = static_cast<u8*>(area);
    while (size && *p != u8(c)) ++p, --size;
    return p;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) ++p;
    return size_t(p - s);
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

int strcmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        u8 x = u8(*a), y = u8(*b);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        u8 x = u8(*a), y = u8(*b);
        if (x != y) return x < y ? -1 : 1;
        if (!x) break;
    }
    return 0;
}

int strnicmp(const char* a, const char* b, size_t n) {
    int x = 0, y = 0;
    // When n runs out, the last pair was equal, at least after folding, so the final difference is
    // 0.
    while (n--) {
        x = u8(*a++);
        y = u8(*b++);
        if (!x || !y) break;
        if (x == y) continue;
        x = tolower(x);
        y = tolower(y);
        if (x != y) break;
    }
    return x - y;
}

char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++)) {
    }
    return dst;
}

// Pads with NULs up to n, and leaves dst unterminated when src has n or more characters.
char* strncpy(char* dst, const char* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    for (; i < n; ++i) dst[i] = 0;
    return dst;
}

char* strcat(char* dst, const char* src) {
    strcpy(dst + strlen(dst), src);
    return dst;
}

char* strchr(const char* s, int c) {
    for (;; ++s) {
        // Tested before the end check, so a search for 0 finds the terminator.
        if (*s == char(c)) return const_cast<char*>(s);
        if (!*s) return nullptr;
    }
}

// Cuts tokens in place and keeps empty ones: "a,,b" split at "," gives "a", "", "b" and then null.
char* strsep(char** s, const char* delim) {
    char* start = *s;
    if (!start) return nullptr;
    for (char* p = start; *p; ++p)
        if (strchr(delim, *p)) {
            *p = 0;
            *s = p + 1;
            return start;
        }
    *s = nullptr;
    return start;
}

char* strrchr(const char* s, int c) {
    const char* last = nullptr;
    for (;; ++s) {
        if (*s == char(c)) last = s;
        if (!*s) return const_cast<char*>(last);
    }
}

char* strstr(const char* haystack, const char* needle) {
    size_t n = strlen(needle);
    if (!n) return const_cast<char*>(haystack);
    // memcmp() stops at the first difference, so a haystack shorter than the needle ends the
    // comparison at its own NUL.
    for (; *haystack; ++haystack)
        if (*haystack == *needle && !memcmp(haystack, needle, n))
            return const_cast<char*>(haystack);
    return nullptr;
}
}

EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memmove);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(memscan);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(strnlen);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(strncmp);
EXPORT_SYMBOL(strnicmp);
EXPORT_SYMBOL(strcpy);
EXPORT_SYMBOL(strncpy);
EXPORT_SYMBOL(strcat);
EXPORT_SYMBOL(strchr);
EXPORT_SYMBOL(strrchr);
EXPORT_SYMBOL(strstr);
