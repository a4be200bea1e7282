// Locking the pages of several kernel I/O buffers together: all or nothing, a page held
// elsewhere, the same page twice, and marking written pages dirty.
#include <asm/pgtable.h>
#include <tavek/errno.h>
#include <tavek/iobuf.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>

namespace {

constexpr int pages_per_buffer = 3;

// Two buffers over pages of their own, as pinning would leave them (one reference each).
struct kiobuf_fixture {
    page* pages[2][pages_per_buffer] = {};
    kiobuf bufs[2] = {};
    kiobuf* vec[2] = {&bufs[0], &bufs[1]};
    bool ok = true;
    kiobuf_fixture() {
        for (int b = 0; b < 2; ++b) {
            for (auto& p : pages[b]) {
                p = alloc_page(gfp_kernel);
                ok = ok && p;
            }
            bufs[b].maplist = pages[b];
            bufs[b].array_len = bufs[b].nr_pages = pages_per_buffer;
        }
    }
    ~kiobuf_fixture() {
        for (auto& row : pages)
            for (page* p : row)
                if (p) {
                    page_clear(p, pg_locked);
                    __free_page(p);
                }
    }
    int locked_pages() const {
        int n = 0;
        for (auto& row : pages)
            for (page* p : row) n += page_test(p, pg_locked);
        return n;
    }
};

}  // namespace

KTEST(pgtable, kiovec_locks_all_or_nothing) {
    kiobuf_fixture t;
    KT_EXPECT(t.ok);
    if (!t.ok) return;
    KT_EXPECT_EQ(lock_kiovec(2, t.vec, 0), 0);
    KT_EXPECT_EQ(t.locked_pages(), 2 * pages_per_buffer);
    KT_EXPECT(t.bufs[0].locked && t.bufs[1].locked);
    KT_EXPECT_EQ(unlock_kiovec(2, t.vec), 0);
    KT_EXPECT_EQ(t.locked_pages(), 0);
    KT_EXPECT(!t.bufs[0].locked && !t.bufs[1].locked);

    // a page someone else holds: nothing stays locked, and without waiting the answer is now
    page_set(t.pages[1][1], pg_locked);
    KT_EXPECT_EQ(lock_kiovec(2, t.vec, 0), -EAGAIN);
    KT_EXPECT_EQ(t.locked_pages(), 1);
    KT_EXPECT(!t.bufs[0].locked && !t.bufs[1].locked);
    page_clear(t.pages[1][1], pg_locked);
}

KTEST(pgtable, kiovec_with_one_page_twice_is_refused) {
    kiobuf_fixture t;
    KT_EXPECT(t.ok);
    if (!t.ok) return;
    page* own = t.pages[1][2];
    t.pages[1][2] = t.pages[0][1];
    KT_EXPECT_EQ(lock_kiovec(2, t.vec, 1), -EINVAL);
    KT_EXPECT_EQ(t.locked_pages(), 0);
    t.pages[1][2] = own;
}

KTEST(pgtable, unmap_kiobuf_releases_the_pages) {
    kiobuf_fixture t;
    KT_EXPECT(t.ok);
    if (!t.ok) return;
    for (page* p : t.pages[0]) ++p->use_count;  // the pinning reference
    KT_EXPECT_EQ(lock_kiovec(1, t.vec, 0), 0);
    unmap_kiobuf(&t.bufs[0]);
    KT_EXPECT_EQ(t.bufs[0].nr_pages, 0u);
    KT_EXPECT(!t.bufs[0].locked);
    for (page* p : t.pages[0]) {
        KT_EXPECT_EQ(p->use_count, 1);
        KT_EXPECT(!page_test(p, pg_locked));
    }
    // a buffer that holds pages already is not mapped again
    KT_EXPECT_EQ(map_user_kiobuf(0, &t.bufs[1], 0x10000000, 100), -EINVAL);
}

// A length of 0 stopped the kernel, and a range that wrapped past the top was taken.
KTEST(pgtable, map_user_kiobuf_refuses_empty_and_wrapping_ranges) {
    page* room[4] = {};
    kiobuf buf = {};
    buf.maplist = room;
    buf.array_len = 4;
    const struct {
        unsigned long address, length;
    } cases[] = {
        {0x10000000, 0},
        {0xfffff000, 0x2000},
        {0xffffff00, 0x100},
        {0x10000000, ~0ul},
        {1, ~0ul},
    };
    for (auto& c : cases) {
        KT_EXPECT_EQ(map_user_kiobuf(0, &buf, c.address, c.length), -EINVAL);
        KT_EXPECT_EQ(buf.nr_pages, 0u);
    }
}
