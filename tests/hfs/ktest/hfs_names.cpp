// Macintosh names: the case-insensitive order and hash, lower casing, and each name rule in
// both directions, as a table of cases.
#include <tavek/ktest.h>
#include <tavek/string.h>
#include "fs/hfs/hfs.h"

namespace {

// Runs literal names through the comparison, hash and conversion functions and checks the bytes
// that come back. mac wraps a C string as a counted name and must be given at most 31 characters.
// The rule tables choose a converter by letter and call it at once; the results are counted, so
// the tests add a terminator before comparing strings.
hfs_name mac(const char* s) {
    hfs_name n = {};
    n.Len = u8(strlen(s));
    memcpy(n.Name, s, n.Len);
    return n;
}

}  // namespace

KTEST(hfs_names, order_hash_and_case) {
    KT_EXPECT_EQ(hfs_strhash(reinterpret_cast<const u8*>("ABC"), 3), hfs_strhash(reinterpret_cast<const u8*>("abc"), 3));
    // By byte value 'a' comes after 'B'; the order ignores case.
    KT_EXPECT(hfs_strcmp(reinterpret_cast<const u8*>("a"), 1, reinterpret_cast<const u8*>("B"), 1) < 0);
    KT_EXPECT(hfs_strcmp(reinterpret_cast<const u8*>("ab"), 2, reinterpret_cast<const u8*>("AB"), 2) == 0);
    KT_EXPECT(hfs_strcmp(reinterpret_cast<const u8*>("ab"), 2, reinterpret_cast<const u8*>("abc"), 3) < 0);
    // 0x8a (a with diaeresis) and 0x80 (A with diaeresis) share a place in the order.
    const u8 lower[] = {0x8a}, upper[] = {0x80};
    KT_EXPECT(hfs_streq(lower, 1, upper, 1));
    KT_EXPECT(!hfs_streq(reinterpret_cast<const u8*>("a"), 1, reinterpret_cast<const u8*>("ab"), 2));
    u8 word[] = {'A', 'z', 0x80, 0x60, 0xCE};
    hfs_tolower(word, 5);
    // 'z' is already lower case and stays; the other four bytes change, 0x60 to 0x41 among them.
    const u8 want[] = {'a', 'z', 0x8a, 0x41, 0xCF};
    KT_EXPECT(!memcmp(word, want, 5));
}

KTEST(hfs_names, rules_out) {
    struct out_case {
        char rule;
        const char* mac;
        // The escape character is itself escaped, so "50%" becomes "50%25". Rule 'a' keeps only
        // the last dot: "a b.c.d" gives "a%20b%2ec.d".
        const char* host;
    } cases[] = {
        {'c', "a/b", "a:2fb"},
        {'c', "\x8a\x01x", ":8a:01x"},
        {'n', ".hidden", ":2ehidden"},
        {'n', ".AppleDesktop", ".AppleDesktop"},
        {'n', "a.b", "a.b"},
        {'7', "x\x8e", "x%8e"},
        {'7', "50%", "50%25"},
        {'8', "x\x8e/", "x\x8e%2f"},
        {'a', "a b.c.d", "a%20b%2ec.d"},
        {'a', "Under_score9", "Under_score9"},
        {'t', "a/b:c", "a:b:c"},
        {'l', "\x8a\x01%", "\xe4%01%25"},
        {'l', "\xa0", "%a0"},
    };
    for (const out_case& c : cases) {
        hfs_name in = mac(c.mac);
        // Enough for 31 characters escaped to three bytes each, 93, and the terminator.
        char host[100];
        int n = hfs_nameout_rule(c.rule)(host, &in);
        host[n] = 0;
        KT_EXPECT_STREQ(host, c.host);
    }
    // A length byte past 31 from a damaged volume is read as 31.
    hfs_name big = mac("0123456789012345678901234567890");
    big.Len = 200;
    char host[100];
    KT_EXPECT_EQ(hfs_nameout_rule('t')(host, &big), 31);
}

KTEST(hfs_names, rules_in) {
    struct in_case {
        char rule;
        const char* host;
        // An escape that is malformed or stands for a zero byte or a colon is not decoded. With
        // ':' as the escape character the colon turns into '|' and the digits stay: ":3a" gives
        // "|3a".
        const char* mac;
    } cases[] = {
        {'c', "a:2fb", "a/b"},
        {'c', ":zz", "|zz"},
        {'c', ":00x", "|00x"},
        {'c', ":3a", "|3a"},
        {'c', "a:", "a|"},
        {'n', ":2ehidden", ".hidden"},
        {'7', "x%8E", "x\x8e"},
        {'7', "a:b", "a|b"},
        {'7', "%00", "%00"},
        {'8', "%zz%", "%zz%"},
        {'a', "a%20b", "a b"},
        {'t', "a:b/c", "a/b/c"},
        {'l', "\xe4%41", "\x8a" "A"},
    };
    for (const in_case& c : cases) {
        hfs_name out = {};
        hfs_namein_rule(c.rule)(&out, c.host, int(strlen(c.host)));
        char got[40];
        memcpy(got, out.Name, out.Len);
        got[out.Len] = 0;
        KT_EXPECT_STREQ(got, c.mac);
    }
    hfs_name out = {};
    // Forty plain characters are cut to the 31 a name can hold.
    hfs_namein_rule('c')(&out, "0123456789012345678901234567890123456789", 40);
    KT_EXPECT_EQ(out.Len, 31);
}
