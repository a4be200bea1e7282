// Reclaim over page records of the case's own: the refill of the inactive list, the bounds of
// one shrink pass, write-out only where file systems may be entered; the out-of-memory score.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/pagemap.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/swap.h>
#include <tavek/timer.h>
#include <tavek/vmalloc.h>

namespace {

// The system's LRU lists are set aside while the case owns them; no case here sleeps.
struct own_lru_lists {
    list_link active, inactive;
    u32 nr_active, nr_inactive;
    int saved_mmlist_nr;
    own_lru_lists() {
        move(&active_list, &active);
        move(&inactive_list, &inactive);
        nr_active = nr_active_pages;
        nr_inactive = nr_inactive_pages;
        nr_active_pages = nr_inactive_pages = 0;
        // No user map is unmapped on the case's behalf.
        saved_mmlist_nr = mmlist_nr;
        mmlist_nr = 0;
    }
    ~own_lru_lists() {
        move(&active, &active_list);
        move(&inactive, &inactive_list);
        nr_active_pages = nr_active;
        nr_inactive_pages = nr_inactive;
        mmlist_nr = saved_mmlist_nr;
    }
    static void move(list_link* from, list_link* to) {
        list_init(to);
        if (list_empty(from)) return;
        to->next = from->next;
        to->prev = from->prev;
        to->next->prev = to;
        to->prev->next = to;
        list_init(from);
    }
};

// Page records outside mem_map, in zone 0 of the node.
struct fake_pages {
    page* pages;
    u32 count;
    explicit fake_pages(u32 n) : pages(static_cast<page*>(vmalloc(n * sizeof(page)))), count(n) {
        if (pages) memset(pages, 0, n * sizeof(page));
    }
    ~fake_pages() {
        if (!pages) return;
        for (u32 i = 0; i < count; ++i)
            if (page_test(&pages[i], pg_lru)) lru_remove_page(&pages[i]);
        vfree(pages);
    }
    page& operator[](u32 i) { return pages[i]; }
};

zone* first_zone() { return memory_node0.zone_lists[gfp_kernel & gfp_zone_mask].zones[0]; }

}  // namespace

KTEST(reclaim, lru_lists_count_and_activate) {
    own_lru_lists lists;
    fake_pages p(2);
    lru_add_page(&p[0]);
    lru_add_page(&p[0]);  // already there: nothing changes
    lru_add_page(&p[1]);
    KT_EXPECT_EQ(nr_inactive_pages, 2);
    KT_EXPECT(inactive_list.next == &p[1].lru);
    page_activate(&p[0]);
    KT_EXPECT_EQ(nr_active_pages, 1);
    KT_EXPECT_EQ(nr_inactive_pages, 1);
    KT_EXPECT(page_test(&p[0], pg_active));
    lru_remove_page(&p[0]);
    KT_EXPECT_EQ(nr_active_pages, 0);
    KT_EXPECT(!page_test(&p[0], pg_active) && !page_test(&p[0], pg_lru));
    lru_remove_page(&p[0]);  // not on a list any more: nothing changes
    KT_EXPECT_EQ(nr_inactive_pages, 1);
}

// The second access to an inactive page moves it to the active list; a page off the lists
// (being freed or truncated) only gets the mark.
KTEST(reclaim, access_marks_activate_pages_on_the_lists_only) {
    own_lru_lists lists;
    fake_pages p(2);
    lru_add_page(&p[0]);
    note_page_access(&p[0]);
    KT_EXPECT(!page_test(&p[0], pg_active));
    note_page_access(&p[0]);
    KT_EXPECT(page_test(&p[0], pg_active));
    KT_EXPECT(!page_test(&p[0], pg_referenced));
    note_page_access(&p[1]);
    note_page_access(&p[1]);
    KT_EXPECT(!page_test(&p[1], pg_active));
    KT_EXPECT(page_test(&p[1], pg_referenced));
}

// A referenced page sent back to the head was met again in the same pass and moved after all.
KTEST(reclaim, refill_spares_a_referenced_page_for_one_whole_pass) {
    own_lru_lists lists;
    fake_pages p(3);
    for (u32 i = 0; i < 3; ++i) {
        lru_add_page(&p[i]);
        page_activate(&p[i]);
    }
    // Active list from the head: 2, 1, 0; page 0 at the tail is referenced.
    page_set(&p[0], pg_referenced);
    inactive_list_refill(1);
    KT_EXPECT(page_test(&p[0], pg_active));
    KT_EXPECT(!page_test(&p[0], pg_referenced));
    KT_EXPECT(active_list.next == &p[0].lru);
    KT_EXPECT(!page_test(&p[1], pg_active));
    KT_EXPECT(page_test(&p[1], pg_referenced));
    KT_EXPECT_EQ(nr_active_pages, 2);
    KT_EXPECT_EQ(nr_inactive_pages, 1);

    page_set(&p[0], pg_referenced);
    page_set(&p[2], pg_referenced);
    inactive_list_refill(10);
    KT_EXPECT(page_test(&p[0], pg_active) && page_test(&p[2], pg_active));
    KT_EXPECT_EQ(nr_active_pages, 2);
}

// 1000 inactive pages at priority 6: 166 are scanned; mapped pages are passed over 16 times
// before the 17th starts unmapping and ends the pass.
KTEST(reclaim, shrink_pass_is_bounded_by_scan_and_mapped_counts) {
    static const struct {
        s32 use_count;
        u32 scanned;
    } cases[] = {{0, 166}, {2, 17}};
    for (auto& c : cases) {
        own_lru_lists lists;
        fake_pages p(1000);
        KT_EXPECT(p.pages != nullptr);
        if (!p.pages) return;
        for (u32 i = 0; i < 1000; ++i) {
            p[i].use_count = c.use_count;
            lru_add_page(&p[i]);
        }
        KT_EXPECT_EQ(inactive_list_shrink(32, first_zone(), gfp_kernel, 6), 32);
        KT_EXPECT(inactive_list.prev == &p[c.scanned].lru);
        for (u32 i = 0; i < 1000; ++i) p[i].use_count = 0;
    }
}

namespace {
int written_pages = 0;
int count_and_unlock(page* p) {
    ++written_pages;
    unlock_page(p);
    return 0;
}
const address_space_operations counting_aops = {.writepage = count_and_unlock};
}  // namespace

KTEST(reclaim, dirty_cache_page_is_written_only_when_fs_is_allowed) {
    own_lru_lists lists;
    fake_pages p(1);
    address_space mapping = {};
    list_init(&mapping.clean_pages);
    list_init(&mapping.dirty_pages);
    list_init(&mapping.io_pages);
    mapping.a_ops = &counting_aops;
    p[0].mapping = &mapping;
    p[0].use_count = 1;
    page_set(&p[0], pg_dirty);
    lru_add_page(&p[0]);
    written_pages = 0;

    KT_EXPECT_EQ(inactive_list_shrink(1, first_zone(), gfp_noio, 1), 1);
    KT_EXPECT_EQ(written_pages, 0);
    KT_EXPECT(page_test(&p[0], pg_dirty) && page_test(&p[0], pg_lru));
    KT_EXPECT(!page_test(&p[0], pg_locked));

    KT_EXPECT_EQ(inactive_list_shrink(1, first_zone(), gfp_kernel, 1), 1);
    KT_EXPECT_EQ(written_pages, 1);
    KT_EXPECT(!page_test(&p[0], pg_dirty));
    KT_EXPECT_EQ(p[0].use_count, 1);
    p[0].mapping = nullptr;
    p[0].use_count = 0;
}

// A clean page of the cache that only the cache holds goes back to the free lists in one pass,
// out of its mapping and off the lists; one that someone else still holds stays cached.
KTEST(reclaim, clean_cache_page_held_by_the_cache_alone_is_freed) {
    static const struct {
        bool held_elsewhere;
        int left;
    } cases[] = {{false, 0}, {true, 1}};
    for (auto& c : cases) {
        own_lru_lists lists;
        address_space mapping = {};
        list_init(&mapping.clean_pages);
        list_init(&mapping.dirty_pages);
        list_init(&mapping.io_pages);
        page* p = alloc_page(gfp_kernel);
        KT_EXPECT(p != nullptr);
        if (!p) return;
        page_cache_add(p, &mapping, 7);
        unlock_page(p);
        if (!c.held_elsewhere) __free_page(p);
        zone* z = page_zone(p);
        u32 free_before = z->free_pages;

        KT_EXPECT_EQ(inactive_list_shrink(1, z, gfp_kernel, 1), c.left);
        page* found = find_get_page(&mapping, 7);
        if (!c.held_elsewhere) {
            KT_EXPECT(found == nullptr);
            KT_EXPECT_EQ(mapping.nr_pages, 0);
            KT_EXPECT_EQ(nr_inactive_pages, 0);
            KT_EXPECT_EQ(z->free_pages, free_before + 1);
            if (found) __free_page(found);
            continue;
        }
        KT_EXPECT(found == p);
        KT_EXPECT(page_test(p, pg_lru));
        if (found) __free_page(found);
        // Out of the cache again, and the page given back.
        lock_page(p);
        page_cache_remove(p);
        lru_remove_page(p);
        unlock_page(p);
        __free_page(p);
        __free_page(p);
    }
}

KTEST(reclaim, oom_score_favours_large_young_unprivileged_tasks) {
    static const struct {
        long nice;
        u32 uid;
        unsigned long caps;
        unsigned long score;
    } cases[] = {
        {0, 1000, 0, 10000},
        {5, 1000, 0, 20000},
        {0, 0, 0, 2500},
        {0, 1000, 1ul << 21, 2500},
        {0, 1000, (1ul << 21) | (1ul << 17), 625},
    };
    mm_struct map = {};
    map.total_pages = 10000;
    task_struct* t = static_cast<task_struct*>(vmalloc(sizeof(task_struct)));
    KT_EXPECT(t != nullptr);
    if (!t) return;
    for (auto& c : cases) {
        memset(t, 0, sizeof *t);
        t->mm = &map;
        t->user_ticks = 60;
        t->system_ticks = 4;
        t->start_time = jiffies - 131072;
        t->nice = c.nice;
        t->uid = t->euid = c.uid;
        t->caps_effective = c.caps;
        KT_EXPECT_EQ(badness(t), c.score);
    }
    t->mm = nullptr;
    KT_EXPECT_EQ(badness(t), 0);
    vfree(t);
}

// However large init's map, the killer passes it over: its death would stop the system. The
// case runs before init exists, so a stand-in with its pid joins the ring; nothing here sleeps.
KTEST(reclaim, oom_killer_never_chooses_init) {
    task_struct* init = static_cast<task_struct*>(vmalloc(sizeof(task_struct)));
    KT_EXPECT(init != nullptr);
    if (!init) return;
    memset(init, 0, sizeof *init);
    mm_struct huge = {};
    huge.total_pages = 1ul << 30;
    init->pid = 1;
    init->mm = &huge;
    init->start_time = jiffies;
    task_ring().push_front(init);
    task_struct* chosen = oom_choose();
    task_ring_remove(init);
    KT_EXPECT(chosen != init);
    // Kernel threads have no map and score nothing.
    KT_EXPECT(!chosen || chosen->mm);
    vfree(init);
}
