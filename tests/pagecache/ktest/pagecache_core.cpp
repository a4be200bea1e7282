// The page cache's own bookkeeping on a mapping the test sets up: insertion and lookup,
// the page lists, truncation, write-back and read_cache_page.
#include <tavek/pagemap.h>
#include <tavek/blkdev.h>
#include <tavek/errno.h>
#include <tavek/inode.h>
#include <tavek/ktest.h>
#include <tavek/string.h>
#include "tests/sched/ktest/sched_fixture.h"

namespace {

struct written_log {
    u32 index[16];
    int count;
    int fail_index;  // the page whose write ends in an error, or -1
};
written_log writes;

int log_writepage(page* p) {
    if (writes.count < 16) writes.index[writes.count++] = p->index;
    if (int(p->index) == writes.fail_index) page_set(p, pg_error);
    unlock_page(p);
    return 0;
}

constexpr address_space_operations log_aops = {
    .writepage = log_writepage,
};

// A mapping without a host, as only the swap cache has; the pages it took are dropped again.
struct test_mapping {
    address_space m{};
    test_mapping() {
        list_init(&m.clean_pages);
        list_init(&m.dirty_pages);
        list_init(&m.io_pages);
        m.a_ops = &log_aops;
        m.gfp_mask = gfp_kernel;
        memset(&writes, 0, sizeof writes);
        writes.fail_index = -1;
    }
    ~test_mapping() { truncate_inode_pages(&m, 0); }

    // A page of the mapping, up to date, filled with its index, unlocked, only the cache's.
    page* add(u32 index) {
        page* p = alloc_page(gfp_kernel);
        if (!p) return nullptr;
        page_cache_add(p, &m, index);
        memset(page_address(p), int('a' + index), PAGE_SIZE);
        page_set(p, pg_uptodate);
        unlock_page(p);
        __free_page(p);
        return p;
    }
    int count(list_link* head) const {
        int n = 0;
        list_for_each(l, head) ++n;
        return n;
    }
};

int fills;
int fill_page(void* data, page* p) {
    ++fills;
    if (data) {
        unlock_page(p);
        return -EIO;
    }
    memset(page_address(p), 'r', PAGE_SIZE);
    page_set(p, pg_uptodate);
    unlock_page(p);
    return 0;
}

}  // namespace

KTEST(pagecache_core, pages_are_found_by_mapping_and_index) {
    test_mapping t;
    u32 before = page_cache_pages;
    page* p = t.add(7);
    if (!p) return;
    KT_EXPECT_EQ(t.m.nr_pages, 1u);
    KT_EXPECT_EQ(page_cache_pages, before + 1);
    KT_EXPECT_EQ(p->use_count, 1);
    KT_EXPECT(find_get_page(&t.m, 7) == p);
    KT_EXPECT_EQ(p->use_count, 2);
    __free_page(p);
    KT_EXPECT(!find_get_page(&t.m, 6));
    // Another mapping's page at the same index is another page.
    test_mapping other;
    KT_EXPECT(!find_get_page(&other.m, 7));

    // A locked page is not handed out without waiting, nor grabbed.
    page* locked = page_cache_trylock(&t.m, 7);
    KT_EXPECT(locked == p);
    KT_EXPECT(!page_cache_trylock(&t.m, 7));
    KT_EXPECT(!grab_cache_page_nowait(&t.m, 7));
    KT_EXPECT_EQ(p->use_count, 1);
    unlock_page(p);

    page* made = find_or_create_page(&t.m, 8, gfp_kernel);
    KT_EXPECT(made && page_test(made, pg_locked) && !page_test(made, pg_uptodate));
    KT_EXPECT_EQ(t.m.nr_pages, 2u);
    if (made) {
        unlock_page(made);
        KT_EXPECT(find_or_create_page(&t.m, 8, gfp_kernel) == made);
        unlock_page(made);
        __free_page(made);
        __free_page(made);
    }
    page* grabbed = grab_cache_page_nowait(&t.m, 9);
    KT_EXPECT(grabbed && page_test(grabbed, pg_locked));
    if (grabbed) {
        unlock_page(grabbed);
        __free_page(grabbed);
    }
    KT_EXPECT_EQ(t.m.nr_pages, 3u);
}

KTEST(pagecache_core, truncation_keeps_the_partial_page_cleared_past_the_end) {
    test_mapping t;
    for (u32 i = 0; i < 4; ++i)
        if (!t.add(i)) return;
    page* last = find_get_page(&t.m, 3);
    set_page_dirty(last);
    __free_page(last);
    KT_EXPECT_EQ(t.count(&t.m.dirty_pages), 1);

    truncate_inode_pages(&t.m, PAGE_SIZE + 10);
    KT_EXPECT_EQ(t.m.nr_pages, 2u);
    KT_EXPECT_EQ(t.count(&t.m.dirty_pages), 0);
    page* p = find_get_page(&t.m, 1);
    KT_EXPECT(p != nullptr);
    if (p) {
        const char* bytes = static_cast<const char*>(page_address(p));
        KT_EXPECT_EQ(bytes[9], 'b');
        KT_EXPECT_EQ(bytes[10], 0);
        KT_EXPECT_EQ(bytes[PAGE_SIZE - 1], 0);
        __free_page(p);
    }
    // A page boundary keeps nothing of the page behind it.
    truncate_inode_pages(&t.m, PAGE_SIZE);
    KT_EXPECT_EQ(t.m.nr_pages, 1u);
    KT_EXPECT(!find_get_page(&t.m, 1));
    p = find_get_page(&t.m, 0);
    KT_EXPECT(p && static_cast<const char*>(page_address(p))[PAGE_SIZE - 1] == 'a');
    if (p) __free_page(p);
}

KTEST(pagecache_core, write_back_moves_pages_through_the_three_lists) {
    test_mapping t;
    for (u32 i = 0; i < 3; ++i)
        if (!t.add(i)) return;
    for (u32 i = 0; i < 3; i += 2) {
        page* p = find_get_page(&t.m, i);
        set_page_dirty(p);
        __free_page(p);
    }
    KT_EXPECT_EQ(t.count(&t.m.dirty_pages), 2);
    KT_EXPECT_EQ(t.count(&t.m.clean_pages), 1);
    writes.fail_index = 2;
    KT_EXPECT_EQ(filemap_fdatasync(&t.m), 0);
    KT_EXPECT_EQ(writes.count, 2);
    KT_EXPECT_EQ(t.count(&t.m.dirty_pages), 0);
    KT_EXPECT_EQ(t.count(&t.m.io_pages), 2);
    // The failed write shows when it is waited for.
    KT_EXPECT_EQ(filemap_fdatawait(&t.m), -EIO);
    KT_EXPECT_EQ(t.count(&t.m.io_pages), 0);
    KT_EXPECT_EQ(t.count(&t.m.clean_pages), 3);
    // Nothing dirty: nothing to write.
    KT_EXPECT_EQ(filemap_fdatasync(&t.m), 0);
    KT_EXPECT_EQ(writes.count, 2);
}

KTEST(pagecache_core, fail_writepage_keeps_the_page_dirty) {
    test_mapping t;
    page* p = t.add(0);
    if (!p) return;
    lock_page(p);
    KT_EXPECT_EQ(fail_writepage(p), 0);
    KT_EXPECT(page_test(p, pg_dirty) && !page_test(p, pg_locked));
    page_clear(p, pg_dirty);
}

KTEST(pagecache_core, read_cache_page_fills_once_and_reports_the_fill_error) {
    test_mapping t;
    fills = 0;
    page* p = read_cache_page(&t.m, 5, fill_page, nullptr);
    KT_EXPECT(!IS_ERR(p) && page_test(p, pg_uptodate));
    KT_EXPECT(read_cache_page(&t.m, 5, fill_page, nullptr) == p);
    KT_EXPECT_EQ(fills, 1);
    if (!IS_ERR(p)) {
        KT_EXPECT_EQ(static_cast<const char*>(page_address(p))[0], 'r');
        __free_page(p);
        __free_page(p);
    }
    int error_flag;
    page* bad = read_cache_page(&t.m, 6, fill_page, &error_flag);
    KT_EXPECT_EQ(PTR_ERR(bad), -EIO);
    KT_EXPECT_EQ(fills, 2);
    // A page the fill left stale is filled again by the next reader.
    page* retry = read_cache_page(&t.m, 6, fill_page, &error_flag);
    KT_EXPECT_EQ(PTR_ERR(retry), -EIO);
    KT_EXPECT_EQ(fills, 3);
}

KTEST(pagecache_core, invalidation_drops_only_clean_unused_pages) {
    test_mapping t;
    for (u32 i = 0; i < 4; ++i)
        if (!t.add(i)) return;
    page* dirty = find_get_page(&t.m, 1);
    set_page_dirty(dirty);
    __free_page(dirty);
    page* used = find_get_page(&t.m, 2);  // held by someone besides the cache
    page* locked = page_cache_trylock(&t.m, 3);
    inode holder{};
    holder.i_mapping = &t.m;
    invalidate_inode_pages(&holder);
    KT_EXPECT(!find_get_page(&t.m, 0));
    KT_EXPECT_EQ(t.m.nr_pages, 3u);
    unlock_page(locked);
    __free_page(used);
    invalidate_inode_pages(&holder);
    KT_EXPECT_EQ(t.m.nr_pages, 1u);
    KT_EXPECT_EQ(t.count(&t.m.dirty_pages), 1);
}

namespace {

struct lock_race {
    page* p;
    int order[3];
    int count;
};

int take_page_lock(void* arg) {
    auto* r = static_cast<lock_race*>(arg);
    lock_page(r->p);
    r->order[r->count++] = int(current->pid);
    unlock_page(r->p);
    return 0;
}

}  // namespace

KTEST(pagecache_core, an_unlock_lets_every_sleeper_take_the_lock_in_turn) {
    test_mapping t;
    page* p = t.add(0);
    if (!p) return;
    lock_page(p);
    static lock_race race;
    race = lock_race{p, {}, 0};
    task_struct* a = test_thread_start(0, take_page_lock, &race);
    task_struct* b = test_thread_start(1, take_page_lock, &race);
    KT_EXPECT(a && b);
    if (!a || !b) return;
    // Both sleep on the page while it stays locked.
    KT_EXPECT(test_run_until([&] {
        return a->state == TASK_UNINTERRUPTIBLE && b->state == TASK_UNINTERRUPTIBLE;
    }));
    KT_EXPECT_EQ(race.count, 0);
    unlock_page(p);
    KT_EXPECT(test_run_until([&] { return race.count == 2; }));
    KT_EXPECT(!page_test(p, pg_locked));
    test_threads_reap(kt, 2);
}

KTEST(pagecache_core, the_device_limit_of_read_ahead_wins_where_its_driver_set_one) {
    inode i{};
    KT_EXPECT_EQ(inode_max_readahead(&i), vm_max_readahead);
    static int limits[256];
    limits[3] = 7;
    int* saved = max_readahead[60];
    max_readahead[60] = limits;
    i.i_dev = make_dev(60, 3);
    KT_EXPECT_EQ(inode_max_readahead(&i), 7);
    i.i_dev = make_dev(61, 3);  // a major without a table
    KT_EXPECT_EQ(inode_max_readahead(&i), vm_max_readahead);
    i.i_dev = make_dev(255, 3);  // past the table's last row
    KT_EXPECT_EQ(inode_max_readahead(&i), vm_max_readahead);
    max_readahead[60] = saved;
}
