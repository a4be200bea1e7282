// User copies that fault part-way: the count of bytes not done, the zeroed rest of a read,
// and the range rule of the wrappers. Every fault here is taken in kernel mode and must come
// back as a count or -14, never as an oops.
#include <tavek/ktest.h>
#include <asm/uaccess.h>
#include <tavek/string.h>
#include "fault_window.h"

namespace {

constexpr u8 canary = 0xaa;

// A 32-byte-aligned kernel buffer with room on both sides.
struct line_buffer {
    alignas(32) u8 bytes[512];
    void fill(u8 v) { memset(bytes, v, sizeof(bytes)); }
    bool all(unsigned from, unsigned to, u8 v) const {
        for (unsigned i = from; i < to; ++i)
            if (bytes[i] != v) return false;
        return true;
    }
};

void fill_pattern(u8* p, unsigned n, u8 seed) {
    for (unsigned i = 0; i < n; ++i) p[i] = u8(seed + i * 7);
}
bool same_pattern(const u8* p, unsigned n, u8 seed) {
    for (unsigned i = 0; i < n; ++i)
        if (p[i] != u8(seed + i * 7)) return false;
    return true;
}

struct address_limit_guard {
    unsigned long saved;
    explicit address_limit_guard(unsigned long limit) : saved(current->thread.address_limit) {
        current->thread.address_limit = limit;
    }
    ~address_limit_guard() { current->thread.address_limit = saved; }
};

}  // namespace

KTEST(uaccess, copy_without_fault_any_alignment) {
    static line_buffer src, dst;
    fill_pattern(src.bytes, sizeof(src.bytes), 3);
    // Lengths around the line and prefetch thresholds, with every destination phase.
    const unsigned lengths[] = {0, 1, 3, 4, 7, 31, 32, 33, 100, 128, 160, 161, 300};
    for (unsigned n : lengths)
        for (unsigned doff = 0; doff < 32; doff += 5)
            for (unsigned soff = 0; soff < 4; ++soff) {
                dst.fill(canary);
                unsigned long left = __copy_tofrom_user(dst.bytes + 32 + doff, src.bytes + soff, n);
                KT_EXPECT_EQ(left, 0);
                KT_EXPECT(memcmp(dst.bytes + 32 + doff, src.bytes + soff, n) == 0);
                KT_EXPECT(dst.all(0, 32 + doff, canary));
                KT_EXPECT(dst.all(32 + doff + n, sizeof(dst.bytes), canary));
            }
}

// Source readable up to `readable` bytes before the end of the window.
KTEST(uaccess, read_fault_counts_and_zeroes_the_rest) {
    fault_window w;
    KT_EXPECT(w.open_kernel());
    if (kt->failures) return;
    static line_buffer dst;
    struct row {
        unsigned n, readable, doff;
        unsigned long left;
    } rows[] = {
        {100, 40, 24, 60},  // fault at the start of a line's first group
        {100, 40, 8, 60},   // fault in a line's second group: its first half is stored
        {100, 40, 0, 68},   // fault inside a first group: the whole group is lost
        {10, 1, 29, 9},     // in the leading bytes
        {50, 6, 16, 46},    // in the leading words
        {20, 10, 0, 12},    // in the final words
        {7, 5, 0, 2},       // in the final bytes
        {10, 3, 1, 10},     // shorter than the way to the line boundary
        {300, 200, 0, 108}, // prefetching four lines ahead
    };
    for (const row& r : rows) {
        u8* src = w.end() - r.readable;
        fill_pattern(w.page + PAGE_SIZE - r.readable, r.readable, 11);
        dst.fill(canary);
        u8* to = dst.bytes + 32 + r.doff;
        unsigned long left = __copy_tofrom_user(to, src, r.n);
        KT_EXPECT_EQ(left, r.left);
        unsigned done = r.n - unsigned(left);
        KT_EXPECT(same_pattern(to, done, 11));
        KT_EXPECT(dst.all(32 + r.doff + done, 32 + r.doff + r.n, 0));
        KT_EXPECT(dst.all(32 + r.doff + r.n, sizeof(dst.bytes), canary));
        KT_EXPECT(dst.all(0, 32 + r.doff, canary));
    }
    w.close();
}

KTEST(uaccess, write_fault_counts_and_zeroes_nothing) {
    fault_window w;
    KT_EXPECT(w.open_kernel());
    if (kt->failures) return;
    static line_buffer src;
    fill_pattern(src.bytes, sizeof(src.bytes), 5);
    struct row {
        unsigned n, writable;
        unsigned long left;
    } rows[] = {
        {100, 40, 60},  // the cache-block zero of the next line faults
        {7, 5, 2},      // in the final bytes
        {20, 10, 10},   // in the final words
    };
    for (const row& r : rows) {
        memset(w.page, canary, PAGE_SIZE);
        unsigned long left = __copy_tofrom_user(w.end() - r.writable, src.bytes, r.n);
        KT_EXPECT_EQ(left, r.left);
        KT_EXPECT(same_pattern(w.page + PAGE_SIZE - r.writable, r.n - unsigned(left), 5));
    }
    w.close();
}

KTEST(uaccess, unmapped_address_is_a_count_not_an_oops) {
    u8 buf[16];
    memset(buf, canary, sizeof(buf));
    void* nowhere = reinterpret_cast<void*>(0x10000000);
    KT_EXPECT_EQ(__copy_tofrom_user(buf, nowhere, 16), 16);
    KT_EXPECT(buf[0] == 0 && buf[15] == 0);
    KT_EXPECT_EQ(__copy_tofrom_user(nowhere, buf, 16), 16);
    KT_EXPECT_EQ(__clear_user(nowhere, 9), 9);
    u32 v = 0x1234;
    KT_EXPECT_EQ(user_read_value(v, static_cast<const u32*>(nowhere)), -14);
    KT_EXPECT_EQ(v, 0);
    KT_EXPECT_EQ(user_write_value(u16(7), static_cast<u16*>(nowhere)), -14);
    KT_EXPECT_EQ(__strncpy_from_user(reinterpret_cast<char*>(buf), static_cast<char*>(nowhere), 8), -14);
    KT_EXPECT_EQ(__strnlen_user(static_cast<char*>(nowhere), 8, 0xffffffff), 0);
}

KTEST(uaccess, clear_user_exact_bytes_and_faults) {
    fault_window w;
    KT_EXPECT(w.open_kernel());
    if (kt->failures) return;
    struct row {
        unsigned n, room;  // n bytes cleared starting room bytes before the window's end
        unsigned long left;
    } rows[] = {
        {7, 7, 0},    // 1 mod 4: exactly up to the end, so a byte too many would fault
        {5, 5, 0},    // 3 mod 4
        {4, 4, 0},    // one word
        {3, 3, 0},    // bytes only
        {10, 6, 4},   // a fault in the aligned words
        {8, 2, 8},    // a fault in the first word
        {3, 1, 2},    // a fault in the bytes
        {0, 0, 0},
    };
    for (const row& r : rows) {
        memset(w.page, canary, PAGE_SIZE);
        unsigned long left = __clear_user(w.end() - r.room, r.n);
        KT_EXPECT_EQ(left, r.left);
        unsigned first = PAGE_SIZE - r.room;
        unsigned done = r.n - unsigned(left);
        bool cleared = true, kept = true;
        for (unsigned i = first; i < first + done && i < PAGE_SIZE; ++i) cleared &= w.page[i] == 0;
        for (unsigned i = 0; i < first; ++i) kept &= w.page[i] == canary;
        KT_EXPECT(cleared);
        KT_EXPECT(kept);
    }
    w.close();
}

KTEST(uaccess, string_copy_and_length) {
    char dst[16];
    memset(dst, 'x', sizeof(dst));
    KT_EXPECT_EQ(__strncpy_from_user(dst, "abc", 5), 3);
    KT_EXPECT(memcmp(dst, "abc\0x", 5) == 0);
    memset(dst, 'x', sizeof(dst));
    KT_EXPECT_EQ(__strncpy_from_user(dst, "abcdefg", 5), 5);
    KT_EXPECT(memcmp(dst, "abcdex", 6) == 0);
    KT_EXPECT_EQ(__strncpy_from_user(dst, "abcd", 5), 4);
    KT_EXPECT_EQ(__strncpy_from_user(dst, "abc", 0), 0);

    KT_EXPECT_EQ(__strnlen_user("abc", 10, 0xffffffff), 4);
    KT_EXPECT_EQ(__strnlen_user("abc", 2, 0xffffffff), 3);
    KT_EXPECT_EQ(__strnlen_user("abc", 0, 0xffffffff), 1);
    const char* s = "abcdef";
    unsigned long at = reinterpret_cast<unsigned long>(s);
    KT_EXPECT_EQ(__strnlen_user(s, 10, at + 1), 0);  // reaches top before a terminator
    KT_EXPECT_EQ(__strnlen_user(s, 10, at + 6), 7);  // the terminator is the top byte
    KT_EXPECT_EQ(__strnlen_user(s, 10, at - 1), 0);  // already past top
}

KTEST(uaccess, string_routines_fault_at_the_window_end) {
    fault_window w;
    KT_EXPECT(w.open_kernel());
    if (kt->failures) return;
    memcpy(w.page + PAGE_SIZE - 2, "ab", 2);
    char dst[8];
    memset(dst, 'x', sizeof(dst));
    const char* tail = reinterpret_cast<const char*>(w.end() - 2);
    KT_EXPECT_EQ(__strncpy_from_user(dst, tail, 8), -14);
    KT_EXPECT(memcmp(dst, "abx", 3) == 0);  // what was copied before the fault stays
    KT_EXPECT_EQ(__strnlen_user(tail, 8, 0xffffffff), 0);
    KT_EXPECT_EQ(__strnlen_user(tail, 2, 0xffffffff), 3);  // n bytes scanned, no fault
    w.close();
}

// The range rule under the user limit, at the top of user space.
KTEST(uaccess, wrappers_clip_at_the_end_of_user_space) {
    fault_window w;
    KT_EXPECT(w.open_user(0x7ffff000));
    if (kt->failures) return;
    address_limit_guard limit(1);
    fill_pattern(w.page + PAGE_SIZE - 16, 16, 9);
    u8* top16 = reinterpret_cast<u8*>(0x7ffffff0);
    u8 buf[32];

    memset(buf, canary, sizeof(buf));
    KT_EXPECT_EQ(user_read_block(buf, top16, 32), 16);
    KT_EXPECT(same_pattern(buf, 16, 9));
    KT_EXPECT(buf[16] == canary && buf[31] == canary);  // the clipped part is not cleared
    KT_EXPECT_EQ(user_read_block(buf, reinterpret_cast<void*>(0x80000000), 8), 8);
    KT_EXPECT_EQ(user_read_block(buf, top16, 16), 0);

    fill_pattern(buf, sizeof(buf), 21);
    KT_EXPECT_EQ(user_write_block(top16 + 8, buf, 20), 12);
    KT_EXPECT(same_pattern(w.page + PAGE_SIZE - 8, 8, 21));
    KT_EXPECT_EQ(user_zero_block(top16, 24), 8);
    KT_EXPECT(w.page[PAGE_SIZE - 16] == 0 && w.page[PAGE_SIZE - 1] == 0);
    KT_EXPECT_EQ(user_zero_block(reinterpret_cast<void*>(0x90000000), 24), 24);

    u32 v = 1;
    const u32* last_word = reinterpret_cast<const u32*>(0x7ffffffc);
    KT_EXPECT_EQ(user_read_value(v, last_word), 0);
    KT_EXPECT_EQ(user_read_value(v, reinterpret_cast<const u32*>(0x7ffffffe)), -14);
    KT_EXPECT_EQ(v, 0);
    KT_EXPECT_EQ(user_write_value(u32(0x01020304), const_cast<u32*>(last_word)), 0);
    KT_EXPECT(w.page[PAGE_SIZE - 4] == 1 && w.page[PAGE_SIZE - 1] == 4);
    KT_EXPECT_EQ(user_write_value(u8(1), reinterpret_cast<u8*>(0xc0000000)), -14);

    char s[8];
    memcpy(w.page + PAGE_SIZE - 2, "ab", 2);
    const char* ab = reinterpret_cast<const char*>(0x7ffffffe);
    KT_EXPECT_EQ(user_string_copy(s, reinterpret_cast<const char*>(0x80000000), 8), -14);
    KT_EXPECT_EQ(user_string_copy(s, ab, 8), -14);  // user_string_copy_unbounded_at_top
    memcpy(w.page + PAGE_SIZE - 2, "a", 2);
    KT_EXPECT_EQ(user_string_copy(s, ab, 8), 1);
    KT_EXPECT_STREQ(s, "a");
    memcpy(w.page + PAGE_SIZE - 2, "ab", 2);
    KT_EXPECT_EQ(user_string_length(ab, 10), 0);  // runs into the top of user space
    KT_EXPECT_EQ(user_string_length(reinterpret_cast<const char*>(0x80000000), 10), 0);
    w.close();
}

KTEST(uaccess, kernel_limit_lets_kernel_buffers_through) {
    address_limit_guard limit(0);
    u8 a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {};
    KT_EXPECT_EQ(user_read_block(b, a, 8), 0);
    KT_EXPECT(memcmp(a, b, 8) == 0);
    KT_EXPECT_EQ(user_string_length("hello", 32), 6);
    char s[8];
    KT_EXPECT_EQ(user_string_copy(s, "hi", 8), 2);
    KT_EXPECT_STREQ(s, "hi");
}

// The copy establishes destination lines with a cache-block zero, which the processor refuses
// on memory it does not cache: the alignment fix-up zeroes the line instead and the copy goes
// on; on the unmapped page behind, the same road ends in the copy's own fix-up.
KTEST(uaccess, copy_into_uncached_memory) {
    fault_window w;
    KT_EXPECT(w.open_kernel(pte_no_cache | pte_guarded));
    if (kt->failures) return;
    static line_buffer src;
    fill_pattern(src.bytes, sizeof(src.bytes), 17);
    memset(w.page, canary, PAGE_SIZE);
    u8* at = reinterpret_cast<u8*>(w.base + 64);
    KT_EXPECT_EQ(__copy_tofrom_user(at, src.bytes, 200), 0);
    KT_EXPECT(same_pattern(w.page + 64, 200, 17));
    KT_EXPECT(w.page[63] == canary && w.page[264] == canary);
    KT_EXPECT_EQ(__copy_tofrom_user(w.end() - 40, src.bytes, 100), 60);
    KT_EXPECT(same_pattern(w.page + PAGE_SIZE - 40, 40, 17));
    {
        // Under the user limit the fix-up refuses a kernel line: the copy stops at it.
        address_limit_guard limit(1);
        KT_EXPECT_EQ(__copy_tofrom_user(at, src.bytes, 64), 64);
    }
    w.close();
}
