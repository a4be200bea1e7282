// The allocation-failure hook of the test image: which allocation fails, how often, for
// which kind, and that nothing fails outside a count.
#include <tavek/ktest.h>
#include <tavek/failalloc.h>
#include <tavek/slab.h>
#include <tavek/vmalloc.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Calls the control routine directly, so the proc file's copy from user space, its 40-byte limit
// and its newline stripping play no part.
int control(const char* word) { return failalloc_control(word, strlen(word)); }

failalloc_counts counts() {
    failalloc_counts c;
    failalloc_read_counts(&c);
    return c;
}

// Which of five kmalloc calls come back empty, as bits (bit i: call i+1 failed).
unsigned failing_kmallocs(const char* start) {
    void* got[5];
    control(start);
    // The results are only stored here and looked at after "stop", which keeps the counted window
    // down to these five calls.
    for (auto& p : got) p = kmalloc(64, gfp_kernel);
    control("stop");
    unsigned bits = 0;
    for (int i = 0; i < 5; ++i) {
        if (!got[i]) bits |= 1u << i;
        kfree(got[i]);
    }
    return bits;
}

}  // namespace

KTEST(failalloc, once_fails_only_the_chosen_allocation) {
    // The third call has i = 2, so its bit is 1 << 2 = 0b00100.
    KT_EXPECT_EQ(failing_kmallocs("start 3,slab,once"), 0b00100);
    failalloc_counts c = counts();
    KT_EXPECT_EQ(c.failed, 1);
    KT_EXPECT_EQ(c.failed_at, 3);
    // Under "once" the count runs on past the failed allocation.
    KT_EXPECT(c.counted >= 5);
}

KTEST(failalloc, from_fails_the_chosen_one_and_every_later_one) {
    // Calls 2 to 5 fail, giving bits 1 to 4; failed_at keeps the first of them, 2.
    KT_EXPECT_EQ(failing_kmallocs("start 2,slab,from"), 0b11110);
    KT_EXPECT_EQ(counts().failed_at, 2);
    KT_EXPECT_EQ(counts().failed, 4);
}

KTEST(failalloc, point_zero_and_a_stopped_count_fail_nothing) {
    KT_EXPECT_EQ(failing_kmallocs("start 0,slab"), 0);
    KT_EXPECT_EQ(counts().failed, 0);
    // An allocation is entered in seen before the point is looked at, so point 0 still counts.
    KT_EXPECT(counts().seen[failalloc_slab] >= 5);
    // The count is stopped: the point is long passed but nothing fails.
    control("start 1,slab,from");
    control("stop");
    void* p = kmalloc(64, gfp_kernel);
    KT_EXPECT(p != nullptr);
    kfree(p);
}

KTEST(failalloc, other_kinds_are_seen_but_not_counted) {
    // No mode is named, so the command line's applies; the second vmalloc succeeds only if that is
    // "once".
    control("start 1,vmalloc");
    void* slab_object = kmalloc(64, gfp_kernel);
    page* pg = alloc_page(gfp_kernel);
    void* area = vmalloc(2 * PAGE_SIZE);
    void* second = vmalloc(PAGE_SIZE);
    control("stop");
    KT_EXPECT(slab_object != nullptr);
    KT_EXPECT(pg != nullptr);
    KT_EXPECT(area == nullptr);
    KT_EXPECT(second != nullptr);
    failalloc_counts c = counts();
    // Slab and page allocations return before counted is raised.
    KT_EXPECT_EQ(c.counted, c.seen[failalloc_vmalloc]);
    KT_EXPECT(c.seen[failalloc_slab] >= 1);
    KT_EXPECT(c.seen[failalloc_page] >= 1);
    kfree(slab_object);
    if (pg) __free_page(pg);
    vfree(second);
}

KTEST(failalloc, page_kind_fails_the_page_allocator) {
    control("start 1,page");
    page* first = alloc_page(gfp_kernel);
    page* next = alloc_page(gfp_kernel);
    control("stop");
    KT_EXPECT(first == nullptr);
    KT_EXPECT(next != nullptr);
    if (next) __free_page(next);
}

KTEST(failalloc, control_words_out_of_form_are_refused) {
    // "start 1-3" parses as a range but is refused because a start takes a single point; "start
    // 3," fails on the empty word after its comma, and 1234567890 has more than nine digits.
    static const char* const bad[] = {"", "start", "start ", "start x", "start 1-3", "start 2,heap",
                                      "start 1234567890", "start 3,", "stop now", "reclaim!",
                                      "begin 3"};
    for (const char* word : bad) KT_EXPECT_EQ(control(word), -EINVAL);
    KT_EXPECT_EQ(control("stop"), 0);
}
