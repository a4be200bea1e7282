/* The runtime's own checks: start-up, formatting, strings, the heap and the error rule of
   the system calls. */
#include <tavektest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

/* Checks the C runtime from inside a user program: main hands its start-up arguments to the first
   group, runs the groups for formatting, strings, the heap and system calls, and exits with the
   result of tt_done. Results are reported through the CHECK macros. Within a group, many steps
   work on what the step before left in a buffer, a block or errno, so lines cannot be reordered
   freely. */
static void check_startup(int argc, char** argv, char** envp) {
    CHECK("argc counts the program", argc >= 1);
    CHECK("argv ends with null", argv[argc] == NULL);
    CHECK("argv[0] is a name", argv[0] && argv[0][0]);
    /* The argument pointers, their closing null and the environment lie in one run, so envp starts
       argc + 1 slots after argv. */
    CHECK("envp follows argv", envp == argv + argc + 1);
    CHECK_INT("auxv page size", getauxval(AT_PAGESZ), 4096);
    CHECK_INT("missing auxv entry", getauxval(0x7fff), 0);
    CHECK("environ is envp", environ == envp);
}

static void check_formats(void) {
    char b[128];
/* Formats into b and compares at once, since the next use overwrites b. The stringized arguments
   serve as the check's name. */
#define FMT(want, ...) (snprintf(b, sizeof b, __VA_ARGS__), CHECK_STR(#__VA_ARGS__, b, want))
    FMT("42", "%d", 42);
    FMT("-42", "%d", -42);
    /* The smallest int has no positive counterpart in int, so its digits cannot be made by simply
       negating it. */
    FMT("-2147483648", "%d", (int)0x80000000);
    FMT("4294967295", "%u", 0xffffffffu);
    FMT("   42|42   |", "%5d|%-5d|", 42, 42);
    FMT("00042", "%05d", 42);
    /* Precision sets the minimum number of digits, giving 042, and the width then pads with spaces
       to five. */
    FMT("  042", "%5.3d", 42);
    FMT("+7| 7", "%+d|% d", 7, 7);
    FMT("ff FF 0xff 0377", "%x %X %#x %#o", 255, 255, 255, 255);
    /* Zero with a precision of zero prints no digits at all. */
    FMT("", "%.0d", 0);
    FMT("0x1234", "%p", (void*)0x1234);
    FMT("18446744073709551615", "%llu", 0xffffffffffffffffull);
    FMT("-9223372036854775807", "%lld", -9223372036854775807ll);
    FMT("abc|  abc|ab", "%s|%5s|%.2s", "abc", "abc", "abc");
    FMT("(null)", "%s", (char*)NULL);
    FMT("x%", "%c%%", 'x');
    /* A star takes its width from the arguments, so the values are read as width 3, number 7,
       twice. */
    FMT("  7|7  ", "%*d|%-*d", 3, 7, 3, 7);
    FMT("3.250000", "%f", 3.25);
    FMT("-0.50", "%.2f", -0.5);
    /* Rounding to three places carries through all the nines into the integer part. */
    FMT("1.000", "%.3f", 0.9999);
    FMT("1.5e+03", "%.1e", 1500.0);
    /* %g keeps plain notation for exponents from -4 up to, but not including, the precision of 6.
       So 0.0001 stays plain, 1e6 switches to exponent form, and the last value is cut to six
       significant digits. */
    FMT("0.0001 1e+06 3.14159", "%g %g %g", 0.0001, 1e6, 3.14159265);
    FMT("inf nan", "%f %f", 1.0 / 0.0, 0.0 / 0.0);
#undef FMT
    /* The result is the length of the whole text, 6, though a size of 4 holds three characters and
       the null. */
    CHECK_INT("snprintf counts what did not fit", snprintf(b, 4, "%s", "abcdef"), 6);
    CHECK_STR("snprintf truncates and ends the text", b, "abc");
    CHECK_INT("snprintf of size 0 writes nothing", snprintf(NULL, 0, "%d", 12345), 5);
}

static void check_strings(void) {
    char b[32];
    CHECK_INT("strlen", strlen("hello"), 5);
    CHECK("strcmp orders", strcmp("abc", "abd") < 0 && strcmp("b", "a") > 0 && !strcmp("x", "x"));
    CHECK_INT("strncmp stops at n", strncmp("abcx", "abcy", 3), 0);
    CHECK_STR("strchr", strchr("a/b/c", '/'), "/b/c");
    CHECK_STR("strrchr", strrchr("a/b/c", '/'), "/c");
    CHECK_STR("strstr", strstr("find the needle here", "needle"), "needle here");
    strcpy(b, "abc");
    strcat(b, "def");
    CHECK_STR("strcpy and strcat", b, "abcdef");
    /* Eleven bytes include the null, which the moves below leave in place so that b stays a
       string. */
    memcpy(b, "0123456789", 11);
    /* The target overlaps the end of the source, so copying upwards from the first byte would
       overwrite '2' to '4' before they were read. */
    memmove(b + 2, b, 5);
    CHECK_STR("memmove overlapping forward", b, "0101234789");
    memmove(b, b + 2, 5);
    CHECK_STR("memmove overlapping back", b, "0123434789");
    CHECK("memcmp", memcmp("ab", "ac", 2) < 0 && memcmp("ab", "ab", 2) == 0);
    /* Base 0 takes the base from the prefix: 0x means hexadecimal, and a leading 0, as in the
       strtoul check below, means octal. */
    CHECK_INT("strtol hex", strtol("0x1f", NULL, 0), 31);
    CHECK_INT("strtol negative", strtol("  -123z", NULL, 10), -123);
    /* Successful calls do not reset errno, so it is cleared to tie ERANGE to the next call. */
    errno = 0;
    CHECK_INT("strtol clamps", strtol("99999999999", NULL, 10), 2147483647);
    CHECK_INT("strtol overflow sets ERANGE", errno, ERANGE);
    CHECK_INT("strtoul octal", strtoul("0755", NULL, 0), 0755);
    CHECK_INT("atoi", atoi("42abc"), 42);
}

/* The difference fits an int for the values sorted here, 1 to 1000. */
static int compare_ints(const void* a, const void* b) { return *(const int*)a - *(const int*)b; }

static void check_heap(void) {
    char* small[64];
    int ok = 1;
    for (int i = 0; i < 64; ++i) {
        small[i] = malloc((size_t)i * 7 + 1);
        /* Sizes run from 1 to 442 bytes in steps of 7, and each block must start on a 16-byte
           boundary whatever its size. */
        if (!small[i] || ((unsigned long)small[i] & 15)) ok = 0;
        else memset(small[i], i, (size_t)i * 7 + 1);
    }
    /* Read back only after the filling loop is done, so a block that overlaps another would show
       the other's index. Testing ok keeps the loop from reading through a failed malloc. */
    for (int i = 0; i < 64 && ok; ++i)
        for (int j = 0; j < i * 7 + 1; ++j)
            if (small[i][j] != (char)i) ok = 0;
    CHECK("small blocks are aligned and kept apart", ok);
    for (int i = 0; i < 64; ++i) free(small[i]);
    void* first = malloc(7);
    free(first);
    void* again = malloc(7);
    /* Nothing is allocated between the free and the second request of the same size, so the same
       address should come back. */
    CHECK("a freed block is reused", again == first);
    free(again);

    int* z = calloc(1000, sizeof(int));
    int zero = z != NULL;
    for (int i = 0; z && i < 1000; ++i) zero &= z[i] == 0;
    CHECK("calloc clears", zero);
    /* Descending values let the contents be recognised after realloc and give qsort a fully
       reversed input. */
    for (int i = 0; z && i < 1000; ++i) z[i] = 1000 - i;
    int* g = realloc(z, 200000 * sizeof(int));
    int kept = g != NULL;
    for (int i = 0; g && i < 1000; ++i) kept &= g[i] == 1000 - i;
    CHECK("realloc into a mapping keeps the contents", kept);
    /* Touching the last element shows that the whole enlarged block is usable. */
    if (g) g[199999] = 5;
    qsort(g, 1000, sizeof(int), compare_ints);
    int sorted = 1;
    for (int i = 0; g && i < 1000; ++i) sorted &= g[i] == i + 1;
    CHECK("qsort", sorted);
    free(g);
    /* The product is 2^32, which wraps to 0 in a 32-bit size, so calloc has to detect the overflow
       instead of returning a tiny block. */
    CHECK("calloc overflow fails", calloc(0x10000, 0x10000) == NULL);

    char* before = sbrk(0);
    /* sbrk returns the old break. The && makes sure the break is grown before it is read again. */
    CHECK("sbrk grows the break", sbrk(8192) == before && (char*)sbrk(0) == before + 8192);
}

static void check_system_calls(void) {
    errno = 0;
    CHECK_INT("close of a bad descriptor fails", close(-1), -1);
    CHECK_INT("and sets errno", errno, EBADF);
    CHECK_INT("open of a missing file", open("/no/such/file", O_RDONLY), -1);
    CHECK_INT("gives ENOENT", errno, ENOENT);
    CHECK_INT("write returns the count", write(1, "", 0), 0);
    CHECK("getpid", getpid() > 0);
    char* m = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* 8192 bytes are two pages, so the first and the last byte test one page each. */
    CHECK("anonymous mapping", m != MAP_FAILED && m[0] == 0 && m[8191] == 0);
    if (m != MAP_FAILED) {
        m[100] = 1;
        CHECK_INT("munmap", munmap(m, 8192), 0);
    }
}

int main(int argc, char** argv, char** envp) {
    check_startup(argc, argv, envp);
    check_formats();
    check_strings();
    check_heap();
    check_system_calls();
    return tt_done();
}
