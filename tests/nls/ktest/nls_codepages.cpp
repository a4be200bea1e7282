// Code pages: the registry's refusals, the built-in table, and the UTF-8 routines, each
// against a table of cases.
#include <tavek/ktest.h>
#include <tavek/nls.h>
#include <tavek/errno.h>
#include <tavek/string.h>

namespace {

// Checks table registration, the default table's one-byte conversions and the UTF-8 coders, mostly
// through their return values. A positive return is a count of bytes or characters, and a failure
// is a negative number. The two stub converters only fill the function slots of a test table,
// since registration is tested without converting anything.
int none_uni2char(u16, u8*, int) { return -EINVAL; }
int none_char2uni(const u8*, int, u16*) { return -EINVAL; }

}  // namespace

KTEST(nls, register_refuses_twice_and_linked_tables) {
    static u8 maps[256];
    nls_table a = {"ktest-a", none_uni2char, none_char2uni, maps, maps, nullptr, nullptr};
    // Copied before a is registered, so b starts with a null next.
    nls_table b = a;
    b.charset = "ktest-b";
    KT_EXPECT_EQ(register_nls(nullptr), -EINVAL);
    KT_EXPECT_EQ(register_nls(&a), 0);
    KT_EXPECT_EQ(register_nls(&a), -EBUSY);
    // b itself is in no list and has its own name, so only its non-null next can cause this
    // refusal.
    b.next = &a;
    KT_EXPECT_EQ(register_nls(&b), -EBUSY);
    b.next = nullptr;
    KT_EXPECT(load_nls("ktest-a") == &a);
    unload_nls(&a);
    // The registry holds a pointer to this stack object, as the load above shows, so it must be
    // unregistered before the test returns.
    KT_EXPECT_EQ(unregister_nls(&a), 0);
    KT_EXPECT_EQ(unregister_nls(&a), -EINVAL);
    KT_EXPECT(a.next == nullptr);
}

KTEST(nls, default_table) {
    nls_table* t = &default_nls_table;
    KT_EXPECT_STREQ(t->charset, "default");
    u8 out = 0;
    KT_EXPECT_EQ(t->unicode_to_char(0x41, &out, 1), 1);
    KT_EXPECT_EQ(out, 0x41);
    KT_EXPECT_EQ(t->unicode_to_char(0xe9, &out, 1), 1);
    KT_EXPECT_EQ(out, 0xe9);
    // One byte reaches up to 0xff, so 0x100 is the first value that cannot fit. Zero is refused in
    // both directions.
    KT_EXPECT_EQ(t->unicode_to_char(0x100, &out, 1), -EINVAL);
    KT_EXPECT_EQ(t->unicode_to_char(0, &out, 1), -EINVAL);
    KT_EXPECT_EQ(t->unicode_to_char(0x41, &out, 0), -ENAMETOOLONG);
    u16 uni = 0;
    u8 in = 0xc4;
    KT_EXPECT_EQ(t->char_to_unicode(&in, 1, &uni), 1);
    KT_EXPECT_EQ(uni, 0xc4);
    in = 0;
    KT_EXPECT_EQ(t->char_to_unicode(&in, 1, &uni), -EINVAL);
    KT_EXPECT_EQ(t->lower_map[u8('A')], 'a');
    // 0xc4 maps to itself: lower-casing leaves this byte above ASCII alone.
    KT_EXPECT_EQ(t->lower_map[0xc4], 0xc4);
    KT_EXPECT_EQ(t->upper_map[u8('z')], 'Z');
}

KTEST(nls, utf8_decode_cases) {
    struct decode_case {
        u8 in[6];
        int n;
        int result;
        u16 value;
    };
    // For 0xc3 0xa9 the payload bits are 3 and 0x29, and 3 << 6 | 0x29 is 0xe9.
    const decode_case cases[] = {
        {{0x41}, 1, 1, 0x41},
        {{0xc3, 0xa9}, 2, 2, 0xe9},
        {{0xc0, 0x80}, 2, -1, 0},  // over-long 0
        {{0xe2, 0x82, 0xac}, 3, 3, 0x20ac},
        {{0xe2, 0x82}, 2, -1, 0},  // cut short
        {{0xe2, 0x41, 0xac}, 3, -1, 0},  // not a continuation byte
        {{0xf0, 0x90, 0x80, 0x80}, 4, 4, 0x0000},  // 0x10000: its low 16 bits
        {{0x80}, 1, -1, 0},
        {{0xfe, 0x80, 0x80, 0x80, 0x80, 0x80}, 6, -1, 0},
    };
    for (const auto& c : cases) {
        // No case expects 0xffff, so an output left unwritten shows up, even where the expected
        // value is 0.
        u16 out = 0xffff;
        KT_EXPECT_EQ(utf8_mbtowc(&out, c.in, c.n), c.result);
        if (c.result > 0) KT_EXPECT_EQ(out, c.value);
    }
    // The string form skips what does not decode.
    const u8 text[] = {'a', 0xc3, 0xa9, 0xff, 'b', 0xe2, 0x82, 0xac, 0};
    u16 wide[8] = {};
    // The eight bytes leave out the final zero; dropping 0xff gives four characters from 1 + 2 + 1
    // + 3 bytes.
    KT_EXPECT_EQ(utf8_mbstowcs(wide, text, 8), 4);
    KT_EXPECT_EQ(wide[0], 'a');
    KT_EXPECT_EQ(wide[1], 0xe9);
    KT_EXPECT_EQ(wide[2], 'b');
    KT_EXPECT_EQ(wide[3], 0x20ac);
}

KTEST(nls, utf8_encode_cases) {
    struct encode_case {
        u16 character;
        int maxlen;
        int result;
        u8 out[3];
    };
    // A maxlen of -1 sets no limit, while 0 leaves no room.
    const encode_case cases[] = {
        {0x41, 1, 1, {0x41}},
        {0xe9, 2, 2, {0xc3, 0xa9}},
        {0xe9, 1, -1, {}},
        {0x20ac, 2, -1, {}},
        {0x20ac, 3, 3, {0xe2, 0x82, 0xac}},
        {0x20ac, -1, 3, {0xe2, 0x82, 0xac}},
        {0x20ac, 0, -1, {}},
    };
    for (const auto& c : cases) {
        // The filler shows that a failed call leaves the first byte alone.
        u8 out[4] = {0x55, 0x55, 0x55, 0x55};
        KT_EXPECT_EQ(utf8_wctomb(out, c.character, c.maxlen), c.result);
        if (c.result > 0) KT_EXPECT_EQ(memcmp(out, c.out, c.result), 0);
        else KT_EXPECT_EQ(out[0], 0x55);
    }
    KT_EXPECT_EQ(utf8_wctomb(nullptr, 0x41, 1), 0);
    const u16 ae[] = {0x61, 0xe9, 0};
    u8 bytes[4] = {};
    KT_EXPECT_EQ(utf8_wcstombs(bytes, ae, 3), 3);
    KT_EXPECT_EQ(bytes[0], 0x61);
    KT_EXPECT_EQ(bytes[1], 0xc3);
    KT_EXPECT_EQ(bytes[2], 0xa9);
    memset(bytes, 0, sizeof bytes);
    // After 0x61 one byte of room is left and 0xe9 needs two, so the string stops there and no
    // half character is written.
    KT_EXPECT_EQ(utf8_wcstombs(bytes, ae, 2), 1);
    KT_EXPECT_EQ(bytes[0], 0x61);
    KT_EXPECT_EQ(bytes[1], 0);
}
