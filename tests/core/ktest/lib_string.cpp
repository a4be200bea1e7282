// Memory and string routines, and the character classes they and the parsers rely on.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/ctype.h>

// Checks each routine against literal results, with inputs picked at the edges: zero lengths,
// limits that stop just before or at a difference, overlapping ranges, and bytes above 127. Whole
// buffers are compared where a stray write matters, so a routine that touches one byte too many
// fails as surely as one that copies too few. The tests share no state, but inside the copy test
// each step relies on the bytes the step before it left in the buffer.
KTEST(lib, memcpy_memset_unaligned_edges) {
    u8 buf[40];
    for (int off = 0; off < 4; ++off) {
        for (int len = 0; len < 12; ++len) {
            memset(buf, 0xee, sizeof buf);
            memset(buf + off, 0x5a, len);
            int bad = 0;
            for (int i = 0; i < 40; ++i)
                bad += buf[i] != ((i >= off && i < off + len) ? 0x5a : 0xee);
            KT_EXPECT_EQ(bad, 0);

            u8 src[16];
            for (int i = 0; i < 16; ++i) src[i] = u8(i + 1);
            memset(buf, 0, sizeof buf);
            // Source and destination offsets always differ (0 and 3, 1 and 2, and so on), so the
            // copy cannot rely on equal alignment. Byte i must hold src[i - off + 3 - off]: with
            // off 1, buf[1] gets src[2], which is 3.
            memcpy(buf + off, src + (3 - off), len);
            bad = 0;
            for (int i = 0; i < 40; ++i)
                bad += buf[i] != ((i >= off && i < off + len) ? u8(i - off + 4 - off) : 0);
            KT_EXPECT_EQ(bad, 0);
        }
    }
}

KTEST(lib, memmove_overlaps) {
    char up[] = "abcdefgh";
    // The destination overlaps the source from above: copying upwards byte by byte would reread
    // moved bytes and give "abababah".
    memmove(up + 2, up, 5);
    KT_EXPECT_STREQ(up, "ababcdeh");
    char down[] = "abcdefgh";
    // Here the destination is below, and copying downwards would give "ghfghfgh".
    memmove(down, down + 3, 5);
    KT_EXPECT_STREQ(down, "defghfgh");
}

KTEST(lib, compare_routines) {
    KT_EXPECT(memcmp("abc", "abd", 3) < 0);
    KT_EXPECT(memcmp("ab\xff", "ab\x01", 3) > 0);  // bytes compare unsigned
    KT_EXPECT_EQ(memcmp("abc", "abd", 2), 0);
    KT_EXPECT(strcmp("abc", "abcd") < 0);
    KT_EXPECT(strcmp("b", "abc") > 0);
    KT_EXPECT_EQ(strcmp("", ""), 0);
    KT_EXPECT_EQ(strncmp("abcx", "abcy", 3), 0);
    KT_EXPECT(strncmp("abcx", "abcy", 4) < 0);
    KT_EXPECT_EQ(strncmp("ab", "ab", 10), 0);
}

KTEST(lib, strnicmp_cases) {
    KT_EXPECT_EQ(strnicmp("Hello", "hELLO", 5), 0);
    KT_EXPECT(strnicmp("abc", "ABD", 3) < 0);
    KT_EXPECT_EQ(strnicmp("abc", "abd", 2), 0);
    KT_EXPECT_EQ(strnicmp("ab", "abc", 3), -'c');  // stops at the NUL
    KT_EXPECT_EQ(strnicmp("x", "y", 0), 0);
    KT_EXPECT_EQ(strnicmp("\xc0", "\xe0", 1), 0);  // ISO 8859-1 letters fold too
    // These two differ by 0x20 just as a letter pair does, but are not letters, so they must not
    // fold.
    KT_EXPECT_EQ(strnicmp("[", "{", 1), '[' - '{');
}

KTEST(lib, copy_and_search_routines) {
    char buf[16];
    memset(buf, '#', sizeof buf);
    strncpy(buf, "ab", 5);
    KT_EXPECT_EQ(memcmp(buf, "ab\0\0\0#", 6), 0);
    strncpy(buf, "abcdef", 3);
    KT_EXPECT_EQ(buf[3], 0);  // from the earlier padding; strncpy left it alone
    KT_EXPECT_EQ(memcmp(buf, "abc", 3), 0);

    strcpy(buf, "ab");
    strcat(buf, "cd");
    KT_EXPECT_STREQ(buf, "abcd");
    KT_EXPECT_EQ(strlen(buf), 4);
    KT_EXPECT_EQ(strnlen(buf, 2), 2);
    KT_EXPECT_EQ(strnlen(buf, 9), 4);

    const char* s = "a/b/c";
    KT_EXPECT(strchr(s, '/') == s + 1);
    KT_EXPECT(strrchr(s, '/') == s + 3);
    KT_EXPECT(strchr(s, 0) == s + 5);
    KT_EXPECT(strchr(s, 'x') == nullptr);
    KT_EXPECT(strrchr(s, 'x') == nullptr);
    const char* h = "abcabd";
    KT_EXPECT(strstr(h, "abd") == h + 3);
    KT_EXPECT(strstr(h, "") == h);
    KT_EXPECT(strstr(h, "abdx") == nullptr);

    u8 area[6] = {1, 2, 3, 4, 3, 6};
    KT_EXPECT(memscan(area, 3, 6) == area + 2);
    KT_EXPECT(memscan(area, 9, 6) == area + 6);
    // The 6 lies just outside the five bytes searched; the result is the end pointer that means
    // "not found", not a match.
    KT_EXPECT(memscan(area, 6, 5) == area + 5);
}

KTEST(lib, ctype_classes) {
    struct {
        int c;
        u8 classes;
    } cases[] = {
        {0, CT_CNTRL},           {9, CT_CNTRL | CT_SPACE}, {13, CT_CNTRL | CT_SPACE},
        {14, CT_CNTRL},          {' ', CT_SPACE | CT_HARDSPACE}, {'!', CT_PUNCT},
        {'0', CT_DIGIT},         {'9', CT_DIGIT},          {':', CT_PUNCT},
        {'A', CT_UPPER | CT_HEX}, {'F', CT_UPPER | CT_HEX}, {'G', CT_UPPER},
        {'a', CT_LOWER | CT_HEX}, {'g', CT_LOWER},         {'`', CT_PUNCT},
        {'~', CT_PUNCT},         {127, CT_CNTRL},          {128, 0},
        {159, 0},                {160, CT_SPACE | CT_HARDSPACE}, {191, CT_PUNCT},
        {192, CT_UPPER},         {215, CT_PUNCT},          {222, CT_UPPER},
        {223, CT_LOWER},         {247, CT_PUNCT},          {255, CT_LOWER},
    };
    // Compared for equality, not by mask: digits carry CT_DIGIT without CT_HEX, so a test for hex
    // digits has to accept both bits.
    for (auto& c : cases) KT_EXPECT_EQ(_ctype[c.c], c.classes);
    KT_EXPECT_EQ(tolower('Q'), 'q');
    KT_EXPECT_EQ(tolower('['), '[');
    KT_EXPECT_EQ(tolower(0xc9), 0xe9);
    KT_EXPECT_EQ(toupper(0xe9), 0xc9);
    // 0xf7 sits among the lower-case letters but is punctuation; blindly subtracting 0x20 would
    // turn it into 0xd7.
    KT_EXPECT_EQ(toupper(0xf7), 0xf7);
}
