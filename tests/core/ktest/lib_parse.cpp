// Number parsers, the scanner and the boot-option value parsers.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

// The scanner takes "L" for 64-bit values, which the compiler's printf rules do not know.
#pragma clang diagnostic ignored "-Wformat"

namespace {

// Checks what the number parsers, the scanner and the boot-option parsers return and, just as
// closely, where in the text they stop. The simple_strtoul table fixes the digit, prefix and
// overflow rules, and the signed and 64-bit forms are then tried on the same points. Scanner tests
// reuse their variables from call to call, so a check that a value did not change rests on the
// lines before it; keep their order. The option tests follow the cursor or end pointer that a
// caller would continue from.
struct strtoul_case {
    const char* text;
    // Base 0 lets the text choose: "0x1f" is read as hexadecimal, "017" as octal and "19" as
    // decimal.
    unsigned base;
    unsigned long value;
    // The value alone cannot tell "z" from "0", as both give 0; the end does, with 0 for no digit
    // and 1 for one.
    int end;  // characters used
};

// Overflow is not reported: "4294967296" is 2 to the 32nd, so the value wraps to 0 although all
// ten digits are used.
constexpr strtoul_case strtoul_cases[] = {
    {"0x1f", 0, 31, 4},
    {"017", 0, 15, 3},
    {"19", 0, 19, 2},
    {"0xg", 0, 0, 1},        // no hex digit after the x: an octal 0, stopping at the x
    {"0X1f", 0, 0, 1},       // only a lower-case x starts hexadecimal
    {"0", 0, 0, 1},
    {"1f", 16, 31, 2},
    {"0x1f", 16, 0, 1},      // the prefix is not skipped when the base is given
    {"FfAa", 16, 0xffaa, 4},
    {"777", 8, 511, 3},
    {"789", 8, 7, 1},
    {"z", 36, 0, 0},         // letters past f are never digits
    {" 5", 10, 0, 0},        // no white space skipped
    {"+5", 10, 0, 0},        // no sign accepted
    {"4294967296", 10, 0, 10},  // wraps
    {"ffffffff", 16, 0xffffffff, 8},
    {"12abc", 10, 12, 2},
};

}

KTEST(lib, strtoul_table) {
    for (const strtoul_case& c : strtoul_cases) {
        char* end = nullptr;
        unsigned long v = simple_strtoul(c.text, &end, c.base);
        KT_EXPECT_EQ(v, c.value);
        KT_EXPECT_EQ(end - c.text, c.end);
    }
    // A caller that does not need the end may pass null for it.
    KT_EXPECT_EQ(simple_strtoul("42", nullptr, 10), 42);
}

KTEST(lib, strtol_and_64_bit_forms) {
    char* end;
    KT_EXPECT_EQ(simple_strtol("-12", &end, 10), -12);
    KT_EXPECT_EQ(*end, 0);
    // One minus is taken; the second meets the unsigned rules, which accept no sign, so the result
    // is 0.
    KT_EXPECT_EQ(simple_strtol("--1", &end, 10), 0);
    KT_EXPECT_EQ(simple_strtoll("-0x10", &end, 0), -16);
    KT_EXPECT_EQ(simple_strtoull("0x123456789", &end, 0), 0x123456789ll);
    // The largest 64-bit value has the same bits as -1. One more, in the next line, wraps to 0.
    KT_EXPECT_EQ(simple_strtoull("18446744073709551615", &end, 10), -1ll);
    KT_EXPECT_EQ(simple_strtoull("18446744073709551616", &end, 10), 0);
}

KTEST(lib, sscanf_conversions) {
    // Filled with '#' so that a byte written beyond the requested width would show.
    char c[4] = {'#', '#', '#', '#'};
    KT_EXPECT_EQ(sscanf("ab cd", "%c", c), 1);
    KT_EXPECT_EQ(c[0], 'a');
    KT_EXPECT_EQ(c[1], '#');
    KT_EXPECT_EQ(sscanf("abcd", "%3c", c), 1);
    KT_EXPECT_EQ(c[2], 'c');
    KT_EXPECT_EQ(c[3], '#');  // no terminator added

    char a[8], b[8];
    KT_EXPECT_EQ(sscanf("ab cd", "%s %s", a, b), 2);
    KT_EXPECT_STREQ(a, "ab");
    KT_EXPECT_STREQ(b, "cd");
    // The width limits the characters, not the terminator, so "%3s" needs four bytes.
    KT_EXPECT_EQ(sscanf("abcdef", "%3s", a), 1);
    KT_EXPECT_STREQ(a, "abc");

    int i = 99;
    KT_EXPECT_EQ(sscanf("-5", "%d", &i), 0);  // numbers must start with a digit
    KT_EXPECT_EQ(i, 99);
    unsigned u = 99;
    // The digit rule holds for hexadecimal too: "ff" starts with a letter and is refused, while
    // "0ff" is read as 255.
    KT_EXPECT_EQ(sscanf("ff", "%x", &u), 0);
    KT_EXPECT_EQ(u, 99);
    KT_EXPECT_EQ(sscanf("0ff", "%x", &u), 1);
    KT_EXPECT_EQ(u, 255);
    KT_EXPECT_EQ(sscanf("17", "%o", &u), 1);
    KT_EXPECT_EQ(u, 15);
    KT_EXPECT_EQ(sscanf("12345", "%2d", &i), 1);  // the width does not limit digits
    KT_EXPECT_EQ(i, 12345);
}

KTEST(lib, sscanf_literals_skips_and_sizes) {
    int x = 0, y = 0, n = 0;
    KT_EXPECT_EQ(sscanf("12:34", "%d:%d", &x, &y), 2);
    KT_EXPECT_EQ(y, 34);
    // Reset because the scan above left 34 here. In the next one '-' does not match ':', so the
    // scan ends with one value stored and y untouched.
    y = 0;
    KT_EXPECT_EQ(sscanf("12-34", "%d:%d", &x, &y), 1);
    KT_EXPECT_EQ(y, 0);
    // A starred conversion consumes its word but neither stores it nor adds to the result.
    KT_EXPECT_EQ(sscanf("skip 42", "%*s %d", &x), 1);
    KT_EXPECT_EQ(x, 42);
    // "%n" is not counted in the result. It gives 3: two digits and the space that the blank in
    // the format skipped.
    KT_EXPECT_EQ(sscanf("12 34", "%d %n", &x, &n), 1);
    KT_EXPECT_EQ(n, 3);
    KT_EXPECT_EQ(sscanf("%7", "%%%d", &x), 1);
    KT_EXPECT_EQ(x, 7);
    KT_EXPECT_EQ(sscanf("7", "%%%d", &x), 0);
    KT_EXPECT_EQ(sscanf("5", "%y", &x), 0);
    // The scanner skips leading blanks before a number, unlike simple_strtoul, which stops at once
    // on " 5".
    KT_EXPECT_EQ(sscanf("  8", "%d", &x), 1);
    KT_EXPECT_EQ(x, 8);

    short s = 0;
    // 70000 does not fit 16 bits; the short keeps 70000 - 65536 = 4464.
    KT_EXPECT_EQ(sscanf("70000", "%hd", &s), 1);
    KT_EXPECT_EQ(s, short(70000));
    unsigned long long big = 0;
    KT_EXPECT_EQ(sscanf("0x123456789", "%Lx", &big), 1);  // with base 16 the "0x" is not skipped
    KT_EXPECT_EQ(big, 0);
    KT_EXPECT_EQ(sscanf("123456789012", "%Lu", &big), 1);
    KT_EXPECT_EQ(big, 123456789012ll);
}

// The result is 0 for no number, 1 for a number and 2 for a number with a comma after it, which
// the cursor then passes. On 0 both the cursor and v stay as they were, so v holds -1 until "12"
// is read.
KTEST(lib, get_option_cursor) {
    int v = -1;
    KT_EXPECT_EQ(get_option(nullptr, &v), 0);
    char* cur = nullptr;
    KT_EXPECT_EQ(get_option(&cur, &v), 0);

    char empty[] = "";
    cur = empty;
    KT_EXPECT_EQ(get_option(&cur, &v), 0);

    char word[] = "abc";
    cur = word;
    KT_EXPECT_EQ(get_option(&cur, &v), 0);
    KT_EXPECT(cur == word);
    KT_EXPECT_EQ(v, -1);

    char one[] = "12";
    cur = one;
    KT_EXPECT_EQ(get_option(&cur, &v), 1);
    KT_EXPECT_EQ(v, 12);
    KT_EXPECT(cur == one + 2);

    char more[] = "-0x10,13";
    cur = more;
    KT_EXPECT_EQ(get_option(&cur, &v), 2);
    KT_EXPECT_EQ(v, -16);
    KT_EXPECT_STREQ(cur, "13");
}

// Element 0 receives the number of values and the values follow from element 1, so the size passed
// is one more than the values that fit.
KTEST(lib, get_options_limits) {
    int ints[10];
    char all[] = "3,4,5";
    char* end = get_options(all, 10, ints);
    KT_EXPECT_EQ(ints[0], 3);
    KT_EXPECT_EQ(ints[1], 3);
    KT_EXPECT_EQ(ints[3], 5);
    KT_EXPECT_EQ(*end, 0);

    char some[] = "3,4,5";
    // Size 3 leaves room for two values. The comma after the 4 is consumed, so the rest starts at
    // "5".
    end = get_options(some, 3, ints);
    KT_EXPECT_EQ(ints[0], 2);
    KT_EXPECT_EQ(ints[2], 4);
    KT_EXPECT_STREQ(end, "5");

    char bad[] = "1,x";
    end = get_options(bad, 10, ints);
    // "x" is no number, so the count stays 1 and the end points at the offending text.
    KT_EXPECT_EQ(ints[0], 1);
    KT_EXPECT_STREQ(end, "x");

    char unlisted[] = "5-6";  // a value without a comma ends the list
    end = get_options(unlisted, 10, ints);
    KT_EXPECT_EQ(ints[0], 1);
    KT_EXPECT_STREQ(end, "-6");
}

// K, M and G work in either case and multiply by powers of 1024: "0x10K" is 16 * 1024 = 16384. T
// is no suffix, so "2T" gives 2 and stops at the T. "8g" needs more than 32 bits.
KTEST(lib, memparse_suffixes) {
    struct {
        const char* text;
        unsigned long long value;
        int end;
    } cases[] = {
        {"64M", 67108864, 3}, {"1G", 1073741824, 2}, {"12", 12, 2},  {"4k", 4096, 2},
        {"0x10K", 16384, 5},  {"2T", 2, 1},          {"8g", 8589934592ull, 2},
    };
    for (auto& c : cases) {
        // The end pointer is measured against this copy, so the copy, not the literal, has to be
        // parsed.
        char text[16];
        strcpy(text, c.text);
        char* end;
        KT_EXPECT_EQ(memparse(text, &end), c.value);
        KT_EXPECT_EQ(end - text, c.end);
    }
}
