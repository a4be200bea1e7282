// The formatter: conversions, flags, widths and precisions, and what a short buffer keeps.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

// "Z" is the formatter's own size qualifier; the compiler's printf rules do not know it.
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"

namespace {

// Checks both the text that snprintf and sprintf write and the count they return. Cases with one
// int or string argument sit in constant tables that a shared template loop runs; star arguments,
// pointers, 64-bit values, stored counts and truncation have tests of their own. The count is the
// length of the full text even when the buffer kept less, which is why the table loop can compare
// it with the length of the wanted text. The tests share nothing but those tables, so their order
// does not matter.
struct int_case {
    const char* fmt;
    // Passed as an int whatever the conversion reads: -1 under "%u" gives 4294967295, and 0x18000
    // under "%hd" keeps its low 16 bits, 0x8000, which is -32768.
    int value;
    const char* want;
};

// A bar after a conversion shows where its padding ends. Width counts sign and prefix: "%#08x" of
// 255 is "0x" and six digits. Precision is applied first, so "%6.3d" of -7 becomes "-007" and then
// gets two spaces. An unknown conversion or a lone percent at the end is copied as it stands.
constexpr int_case int_cases[] = {
    {"%d", 0, "0"},
    {"%d", -2147483647 - 1, "-2147483648"},
    {"%u", -1, "4294967295"},
    {"%i", 42, "42"},
    {"%5d", -42, "  -42"},
    {"%-5d|", -42, "-42  |"},
    {"%05d", -42, "-0042"},
    {"%-05d|", 7, "7    |"},  // left justification cancels zero padding
    {"%+d", 5, "+5"},
    {"%+d", -5, "-5"},
    {"% d", 5, " 5"},
    {"%+u", 5, "5"},  // signs belong to signed conversions only
    {"%.3d", 7, "007"},
    {"%.0d", 0, "0"},
    {"%6.3d", -7, "  -007"},
    {"%-6.3d|", 7, "007   |"},
    {"%x", 0xbeef, "beef"},
    {"%X", 0xbeef, "BEEF"},
    {"%#x", 255, "0xff"},
    {"%#X", 255, "0XFF"},
    {"%#8x", 255, "    0xff"},
    {"%#08x", 255, "0x0000ff"},
    {"%o", 8, "10"},
    {"%#o", 8, "010"},
    {"%08x", -1, "ffffffff"},
    {"%hd", 0x18000, "-32768"},
    {"%hu", 0x18000, "32768"},
    {"%hx", -1, "ffff"},
    {"%ld", -3, "-3"},
    {"%c", 'A', "A"},
    {"%3c|", 'A', "  A|"},
    {"%-3c|", 'A', "A  |"},
    {"%q", 0, "%q"},
    {"100%%", 0, "100%"},
    {"end%", 0, "end%"},
};

struct str_case {
    const char* fmt;
    // May be null, which prints as "<NULL>".
    const char* value;
    const char* want;
};

// Precision cuts the string before width pads it: "%5.1s" of "ab" keeps "a" and puts four spaces
// before it.
constexpr str_case str_cases[] = {
    {"%s", "abc", "abc"},
    {"%s", nullptr, "<NULL>"},
    {"%.2s", "abc", "ab"},
    {"%.5s", "abc", "abc"},
    {"%5s|", "ab", "   ab|"},
    {"%-5s|", "ab", "ab   |"},
    {"%5.1s|", "ab", "    a|"},
    {"[%s]", "", "[]"},
};

// Each case formatted into a roomy buffer: the text and the count returned.
template <typename Case, unsigned N>
void expect_formats(ktest_context* kt, const Case (&cases)[N]) {
    // Must stay longer than the longest wanted text, or truncation would make the comparison fail.
    char buf[64];
    for (const Case& c : cases) {
        // The type of the value field, int or string pointer, decides what is passed, so one
        // template serves both tables.
        int n = snprintf(buf, sizeof buf, c.fmt, c.value);
        KT_EXPECT_STREQ(buf, c.want);
        KT_EXPECT_EQ(n, strlen(c.want));
    }
}

}  // namespace

KTEST(lib, format_int_table) { expect_formats(kt, int_cases); }

KTEST(lib, format_string_table) { expect_formats(kt, str_cases); }

KTEST(lib, format_star_width_and_precision) {
    char buf[32];
    snprintf(buf, sizeof buf, "%*d|", 5, 42);
    KT_EXPECT_STREQ(buf, "   42|");
    // A negative star width means left justification in a field of 5.
    snprintf(buf, sizeof buf, "%*d|", -5, 42);
    KT_EXPECT_STREQ(buf, "42   |");
    snprintf(buf, sizeof buf, "%.*d", 3, 4);
    KT_EXPECT_STREQ(buf, "004");
    // A negative star precision counts as none given, so no zeros are added.
    snprintf(buf, sizeof buf, "%.*d", -2, 4);
    KT_EXPECT_STREQ(buf, "4");
    snprintf(buf, sizeof buf, "%.*s", 2, "xyz");
    KT_EXPECT_STREQ(buf, "xy");
}

// Without a width a pointer gets eight hexadecimal digits, zero-filled and without "0x". A given
// width replaces that: "%10p" of 0x1234 is padded with six spaces, not zeros.
KTEST(lib, format_pointer) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", (void*)0x1234abc);
    KT_EXPECT_STREQ(buf, "01234abc");
    snprintf(buf, sizeof buf, "%p", (void*)0xc0000000);
    KT_EXPECT_STREQ(buf, "c0000000");
    snprintf(buf, sizeof buf, "%10p|", (void*)0x1234);
    KT_EXPECT_STREQ(buf, "      1234|");
}

KTEST(lib, format_long_long) {
    char buf[64];
    snprintf(buf, sizeof buf, "%lld", -1234567890123ll);
    KT_EXPECT_STREQ(buf, "-1234567890123");
    snprintf(buf, sizeof buf, "%llu", 18446744073709551615ull);
    KT_EXPECT_STREQ(buf, "18446744073709551615");
    snprintf(buf, sizeof buf, "%Lx", 0x123456789abcdef0ull);
    KT_EXPECT_STREQ(buf, "123456789abcdef0");
    snprintf(buf, sizeof buf, "%llo", 01777777777777777777777ull);
    KT_EXPECT_STREQ(buf, "1777777777777777777777");
    // A 64-bit argument after a 32-bit one sits in an aligned slot; the next int follows it.
    snprintf(buf, sizeof buf, "%d %lld %d", 1, 0x100000002ll, 3);
    // 0x100000002 is 4294967296 + 2. Both halves are non-zero and the ints around it differ, so a
    // misread slot would show in the text.
    KT_EXPECT_STREQ(buf, "1 4294967298 3");
    // Above 2147483647, so reading it as signed would print a negative number.
    snprintf(buf, sizeof buf, "%Zu", size_t(4000000000u));
    KT_EXPECT_STREQ(buf, "4000000000");
}

// "%n" stores the characters produced so far and adds none itself.
KTEST(lib, format_count_stored) {
    char buf[32];
    int at = -1;
    snprintf(buf, sizeof buf, "abc%nde", &at);
    KT_EXPECT_EQ(at, 3);
    // Counted even where the buffer is already full.
    snprintf(buf, 2, "abcdef%n", &at);
    KT_EXPECT_EQ(at, 6);
}

KTEST(lib, format_truncates_and_counts) {
    char buf[16];
    memset(buf, '#', sizeof buf);
    // Size 8 leaves room for seven characters and the terminator, while the count is still the
    // full 20.
    int n = snprintf(buf, 8, "%s", "abcdefghijklmnopqrst");
    KT_EXPECT_EQ(n, 20);
    KT_EXPECT_STREQ(buf, "abcdefg");
    KT_EXPECT_EQ(buf[8], '#');

    memset(buf, '#', sizeof buf);
    // With size 0 not even a terminator is written, so the buffer may be null, as the call after
    // it uses to measure "ab-7".
    n = snprintf(buf, 0, "%d", 12345);
    KT_EXPECT_EQ(n, 5);
    KT_EXPECT_EQ(buf[0], '#');
    KT_EXPECT_EQ(snprintf(nullptr, 0, "%s-%d", "ab", 7), 4);

    // Size 1 has room for the terminator alone. The '#' checked after it is still there from the
    // fill above, since the size 0 call wrote nothing.
    n = snprintf(buf, 1, "xyz");
    KT_EXPECT_EQ(n, 3);
    KT_EXPECT_EQ(buf[0], 0);
    KT_EXPECT_EQ(buf[1], '#');

    // A padded number cut in the middle of its padding.
    memset(buf, '#', sizeof buf);
    // The full text is seven spaces and a 5; three spaces and the terminator fit in 4 bytes.
    n = snprintf(buf, 4, "%8d", 5);
    KT_EXPECT_EQ(n, 8);
    KT_EXPECT_STREQ(buf, "   ");
    KT_EXPECT_EQ(buf[4], '#');
}

// No size is passed, so the caller must provide the room: here 11 characters and the terminator,
// 12 of 32 bytes.
KTEST(lib, sprintf_is_unbounded) {
    char buf[32];
    KT_EXPECT_EQ(sprintf(buf, "%s=%u", "count", 12345u), 11);
    KT_EXPECT_STREQ(buf, "count=12345");
}
