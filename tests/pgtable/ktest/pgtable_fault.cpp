// The fault roads on a map of the test's own (never switched to): zero page and anonymous
// pages, nopage with early copy-on-write, copy-on-write of a present page, the fork copy of
// an area, and removing or filling ranges of entries.
#include <asm/pgtable.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/vm_area.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long base = 0x10000000;
constexpr unsigned long private_rw = AREA_READ | AREA_WRITE | AREA_MAY_READ | AREA_MAY_WRITE;
constexpr unsigned long shared_rw = private_rw | AREA_SHARED | AREA_MAY_SHARE;
constexpr u32 prot_private_rw = 0x305;  // no write bit: the first write copies
constexpr u32 prot_shared_rw = 0x705;

struct fault_fixture {
    mm_struct map = {};
    vm_area_struct area = {};
    vm_operations ops = {};
    fault_fixture(unsigned long flags, u32 prot, unsigned long pages = 16) {
        map.page_dir = reinterpret_cast<unsigned long*>(get_zeroed_page(gfp_kernel));
        map.mmu_context = 0x7345;  // no task runs with it
        area.map = &map;
        area.start = base;
        area.end = base + pages * PAGE_SIZE;
        area.flags = flags;
        area.prot = prot;
    }
    ~fault_fixture() {
        if (!ok()) return;
        clear_user_page_range(&map, area.start, area.end - area.start);
        release_page_tables(&map, 0, USER_DIR_ENTRIES);
        free_page((unsigned long)map.page_dir);
    }
    bool ok() const { return map.page_dir != nullptr; }
    int fault(unsigned long offset, int write) {
        return handle_mm_fault(&map, &area, base + offset, write);
    }
    u32 entry(unsigned long offset) {
        u32* p = pte_lookup(&map, base + offset);
        return p ? *p : 0;
    }
    page* page_at(unsigned long offset) { return pte_page(entry(offset)); }
    u32* words(unsigned long offset) { return static_cast<u32*>(page_address(page_at(offset))); }
};

bool zero_page_clear() {
    for (unsigned i = 0; i < PAGE_SIZE / 4; ++i)
        if (reinterpret_cast<u32*>(zero_page)[i]) return false;
    return true;
}

// nopage of the tests: hands out the page in `served` (with a reference) or a failure.
page* served;
unsigned long served_address;
page* test_nopage(vm_area_struct*, unsigned long address, int) {
    served_address = address;
    if (served && served != NOPAGE_OOM) __atomic_add_fetch(&served->use_count, 1, __ATOMIC_SEQ_CST);
    return served;
}

}  // namespace

KTEST(pgtable, read_maps_zero_page_and_write_copies_it) {
    fault_fixture t(private_rw, prot_private_rw);
    KT_EXPECT(t.ok());
    if (!t.ok()) return;
    u32 free_before = count_free_pages();
    KT_EXPECT_EQ(t.fault(0x10, 0), 1);
    KT_EXPECT(t.page_at(0) == zero_page_record());
    KT_EXPECT_EQ(t.entry(0) & (pte_rw | pte_present | pte_user), pte_present | pte_user);
    KT_EXPECT_EQ(t.map.resident_pages, 0);
    KT_EXPECT_EQ(count_free_pages(), free_before - 1);  // the table only

    KT_EXPECT_EQ(t.fault(0x10, 1), 1);
    page* p = t.page_at(0);
    KT_EXPECT(p && p != zero_page_record());
    if (!p || p == zero_page_record()) return;
    KT_EXPECT_EQ(t.entry(0) & 0x480, 0x480);
    KT_EXPECT_EQ(t.map.resident_pages, 1);
    KT_EXPECT_EQ(p->use_count, 1);
    KT_EXPECT_EQ(t.words(0)[4], 0u);
    t.words(0)[4] = 0xdeadbeef;
    KT_EXPECT(zero_page_clear());
    KT_EXPECT_EQ(count_free_pages(), free_before - 2);

    // writable and present now: the same page, marked accessed and dirty
    KT_EXPECT_EQ(t.fault(0x20, 1), 1);
    KT_EXPECT(t.page_at(0) == p);
    KT_EXPECT_EQ(t.entry(0) & 0x580, 0x580);
}

KTEST(pgtable, first_write_to_empty_entry_allocates) {
    fault_fixture t(private_rw, prot_private_rw);
    KT_EXPECT(t.ok());
    if (!t.ok()) return;
    u32 free_before = count_free_pages();
    KT_EXPECT_EQ(t.fault(0x3004, 1), 1);
    page* p = t.page_at(0x3000);
    KT_EXPECT(p && p != zero_page_record());
    KT_EXPECT_EQ(t.entry(0x3000) & 0x485, 0x485);
    KT_EXPECT_EQ(t.map.resident_pages, 1);
    KT_EXPECT_EQ(t.entry(0x2000), 0u);
    KT_EXPECT_EQ(count_free_pages(), free_before - 2);  // the table and the page
}

KTEST(pgtable, nopage_results_and_early_copy) {
    page* file_page = alloc_page(gfp_kernel);
    KT_EXPECT(file_page != nullptr);
    if (!file_page) return;
    static_cast<u32*>(page_address(file_page))[0] = 0x600df11e;
    static const struct {
        bool shared, write, fails, oom;
        int result;
        bool copied;
    } cases[] = {
        {false, false, false, false, 2, false},  // read: the file's own page, read-only
        {false, true, false, false, 2, true},    // private write: a copy, at once
        {true, true, false, false, 2, false},    // shared write: the file's page, writable
        {false, false, true, false, 0, false},   // nothing there: SIGBUS for the caller
        {false, true, false, true, -1, false},   // out of memory
    };
    for (const auto& c : cases) {
        fault_fixture t(c.shared ? shared_rw : private_rw,
                        c.shared ? prot_shared_rw : prot_private_rw);
        KT_EXPECT(t.ok());
        if (!t.ok()) return;
        t.ops.nopage = test_nopage;
        t.area.ops = &t.ops;
        served = c.oom ? NOPAGE_OOM : c.fails ? nullptr : file_page;
        KT_EXPECT_EQ(t.fault(0x5678, c.write), c.result);
        KT_EXPECT_EQ(served_address, base + 0x5000);
        if (c.result != 2) {
            KT_EXPECT_EQ(t.entry(0x5000), 0u);
            KT_EXPECT_EQ(t.map.resident_pages, 0);
            continue;
        }
        page* got = t.page_at(0x5000);
        KT_EXPECT_EQ(got != file_page, c.copied);
        KT_EXPECT_EQ(t.words(0x5000)[0], 0x600df11eu);
        KT_EXPECT_EQ(t.entry(0x5000) & 0x480, c.write ? 0x480u : 0u);
        KT_EXPECT_EQ(t.map.resident_pages, 1);
        // the copy's source is released; a mapped file page holds one more reference
        KT_EXPECT_EQ(file_page->use_count, c.copied ? 1 : 2);
    }
    KT_EXPECT_EQ(file_page->use_count, 1);
    __free_page(file_page);
}

// It was reported as out of memory, which sent the task to the out-of-memory handling.
KTEST(pgtable, write_to_device_memory_without_page_record_is_sigbus) {
    fault_fixture t(private_rw, prot_private_rw);
    KT_EXPECT(t.ok());
    if (!t.ok()) return;
    u32* pte = alloc_pte_table(&t.map, &t.map.page_dir[dir_index(base)], base);
    KT_EXPECT(pte != nullptr);
    if (!pte) return;
    pte_store(pte, 0xf0000000 | 0x105);
    KT_EXPECT_EQ(t.fault(0, 1), 0);
    KT_EXPECT_EQ(*pte & ~pte_hashed, 0xf0000105u);
}

KTEST(pgtable, fork_copy_of_private_and_shared_areas) {
    static const bool kinds[] = {false, true};
    u32 free_before = count_free_pages();
    for (bool shared : kinds) {
        fault_fixture parent(shared ? shared_rw : private_rw,
                             shared ? prot_shared_rw : prot_private_rw);
        fault_fixture child(parent.area.flags, u32(parent.area.prot));
        KT_EXPECT(parent.ok() && child.ok());
        if (!parent.ok() || !child.ok()) return;
        KT_EXPECT_EQ(parent.fault(0, 1), 1);  // a page of its own, dirty
        if (!shared) KT_EXPECT_EQ(parent.fault(0x1000, 0), 1);  // the zero page
        page* p = parent.page_at(0);
        KT_EXPECT_EQ(copy_area_page_tables(&child.map, &parent.map, &parent.area), 0);
        KT_EXPECT(child.page_at(0) == p);
        KT_EXPECT_EQ(p->use_count, 2);
        KT_EXPECT_EQ(child.map.resident_pages, 1);
        KT_EXPECT_EQ(child.entry(0) & pte_accessed, 0u);
        // copy on write takes write permission from both; a shared area keeps it, clean
        KT_EXPECT_EQ(parent.entry(0) & pte_rw, shared ? pte_rw : 0u);
        KT_EXPECT_EQ(child.entry(0) & pte_rw, shared ? pte_rw : 0u);
        KT_EXPECT_EQ(child.entry(0) & pte_dirty, shared ? 0u : pte_dirty);
        if (!shared) KT_EXPECT(child.page_at(0x1000) == zero_page_record());
        KT_EXPECT_EQ(child.entry(0x2000), 0u);
        if (!shared) {
            // the parent's next write copies; the child keeps the page
            KT_EXPECT_EQ(parent.fault(0, 1), 1);
            KT_EXPECT(parent.page_at(0) != p);
            KT_EXPECT_EQ(p->use_count, 1);
        }
    }
    // both maps gone: every page and table is back
    KT_EXPECT_EQ(count_free_pages(), free_before);
}

KTEST(pgtable, clear_range_frees_pages_and_bad_tables) {
    fault_fixture t(private_rw, prot_private_rw, 2048);  // 8 MB: two tables
    KT_EXPECT(t.ok());
    if (!t.ok()) return;
    u32 free_before = count_free_pages();
    static const unsigned long written[] = {0x0, 0x1000, 0x3ff000, 0x400000};
    for (unsigned long off : written) KT_EXPECT_EQ(t.fault(off, 1), 1);
    KT_EXPECT_EQ(t.fault(0x2000, 0), 1);  // the zero page is not counted
    KT_EXPECT_EQ(t.map.resident_pages, 4);
    clear_user_page_range(&t.map, base + 0x1000, 0x3ff000);
    KT_EXPECT_EQ(t.map.resident_pages, 2);
    KT_EXPECT(t.page_at(0) != nullptr);
    static const unsigned long cleared[] = {0x1000, 0x2000, 0x3ff000};
    for (unsigned long off : cleared) KT_EXPECT(pte_none(t.entry(off)));
    clear_user_page_range(&t.map, base, 0x800000);
    KT_EXPECT_EQ(t.map.resident_pages, 0);
    KT_EXPECT_EQ(count_free_pages(), free_before - 2);  // the two tables stay
    // a damaged directory entry is reported, cleared and walked past
    unsigned long table = t.map.page_dir[dir_index(base)];
    t.map.page_dir[dir_index(base)] = 0xc0000123;
    clear_user_page_range(&t.map, base, 0x800000);
    KT_EXPECT_EQ(t.map.page_dir[dir_index(base)], 0);
    t.map.page_dir[dir_index(base)] = table;
}

KTEST(pgtable, zero_and_device_ranges_in_current_map) {
    fault_fixture t(shared_rw, prot_shared_rw);
    KT_EXPECT(t.ok());
    if (!t.ok()) return;
    page* ram = alloc_page(gfp_kernel);
    KT_EXPECT(ram != nullptr);
    if (!ram) return;
    mm_struct* saved = current->mm;
    current->mm = &t.map;
    int zero = map_zero_page_range(base, 3 * PAGE_SIZE, prot_shared_rw);
    int device = remap_page_range(base + 0x4000, 0xf0001000, 2 * PAGE_SIZE, 0x5a9 | pte_user);
    int ordinary = remap_page_range(base + 0x8000, __pa(page_address(ram)), PAGE_SIZE, 0x705);
    int reserved = remap_page_range(base + 0x9000, __pa(zero_page), PAGE_SIZE, 0x105);
    current->mm = saved;
    KT_EXPECT_EQ(zero, 0);
    KT_EXPECT_EQ(device, 0);
    KT_EXPECT_EQ(ordinary, 0);
    KT_EXPECT_EQ(reserved, 0);
    static const unsigned long zeroed[] = {0x0, 0x1000, 0x2000};
    for (unsigned long off : zeroed) {
        KT_EXPECT(t.page_at(off) == zero_page_record());
        KT_EXPECT_EQ(t.entry(off) & ~pte_hashed & ~PAGE_MASK, 0x305u);
    }
    KT_EXPECT_EQ(t.entry(0x3000), 0u);
    KT_EXPECT_EQ(t.entry(0x4000) & ~pte_hashed, 0xf00015adu);
    KT_EXPECT_EQ(t.entry(0x5000) & ~pte_hashed, 0xf00025adu);
    KT_EXPECT_EQ(t.entry(0x8000), 0u);  // RAM the allocator owns is never mapped this way
    KT_EXPECT(t.page_at(0x9000) == zero_page_record());
    KT_EXPECT_EQ(t.map.resident_pages, 0);
    __free_page(ram);
}

// A fill over an entry that a racing fault had filled stopped the kernel: the entry keeps its
// page, and the others of the range are filled.
KTEST(pgtable, fill_over_a_filled_entry_keeps_its_page) {
    fault_fixture t(shared_rw, prot_shared_rw);
    KT_EXPECT(t.ok());
    if (!t.ok()) return;
    KT_EXPECT_EQ(t.fault(0x1000, 1), 1);
    page* mine = t.page_at(0x1000);
    KT_EXPECT(mine != nullptr && mine != zero_page_record());
    if (!mine || mine == zero_page_record()) return;
    t.words(0x1000)[0] = 0x600d;
    int uses = mine->use_count;
    mm_struct* saved = current->mm;
    current->mm = &t.map;
    int zero = map_zero_page_range(base, 3 * PAGE_SIZE, prot_shared_rw);
    int device = remap_page_range(base + 0x1000, 0xf0001000, PAGE_SIZE, 0x5a9 | pte_user);
    current->mm = saved;
    KT_EXPECT_EQ(zero, 0);
    KT_EXPECT_EQ(device, 0);
    KT_EXPECT(t.page_at(0x1000) == mine);
    KT_EXPECT_EQ(mine->use_count, uses);
    KT_EXPECT_EQ(t.words(0x1000)[0], 0x600du);
    KT_EXPECT(t.page_at(0x0) == zero_page_record());
    KT_EXPECT(t.page_at(0x2000) == zero_page_record());
}

// The processor itself walks entries the fault roads made: the zero page reads as zeros and
// refuses a store, a copied page takes one, and a missing entry still faults. The current
// task carries the test map's directory meanwhile; user copies give any fault back as a count.
KTEST(pgtable, processor_honours_fault_entries) {
    fault_fixture t(private_rw, prot_private_rw);
    KT_EXPECT(t.ok());
    if (!t.ok()) return;
    u32 segment;
    asm volatile("mfsrin %0, %1" : "=r"(segment) : "r"(base));
    t.map.mmu_context = current->active_map ? current->active_map->mmu_context : 0;
    KT_EXPECT_EQ(segment & 0xffffff, segment_id(t.map.mmu_context, base));
    if (kt->failures) return;
    unsigned long* saved = current->thread.page_dir;
    current->thread.page_dir = t.map.page_dir;

    static const u8 pattern[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    u8 buffer[16];
    void* zero_user = reinterpret_cast<void*>(base);
    void* anon_user = reinterpret_cast<void*>(base + 0x1000);
    void* none_user = reinterpret_cast<void*>(base + 0x2000);
    int read_zero = t.fault(0, 0), write_anon = t.fault(0x1000, 1);
    memset(buffer, 0xee, sizeof(buffer));
    unsigned long zero_left = __copy_tofrom_user(buffer, zero_user, 16);
    bool zero_read = buffer[0] == 0 && buffer[15] == 0;
    unsigned long refused = __copy_tofrom_user(zero_user, pattern, 16);
    unsigned long anon_left = __copy_tofrom_user(anon_user, pattern, 16);
    unsigned long none_left = __copy_tofrom_user(buffer, none_user, 16);
    // copy on write: the read-only translation of the zero page must be gone with it
    int copied = t.fault(0, 1);
    t.words(0)[0] = 0x77777777;
    u32 seen_copy = 0;
    unsigned long read_copy = __copy_tofrom_user(&seen_copy, zero_user, 4);
    unsigned long after_copy = __copy_tofrom_user(zero_user, pattern, 16);

    current->thread.page_dir = saved;
    KT_EXPECT_EQ(read_zero, 1);
    KT_EXPECT_EQ(write_anon, 1);
    KT_EXPECT_EQ(zero_left, 0);
    KT_EXPECT(zero_read);
    KT_EXPECT_EQ(refused, 16);
    KT_EXPECT(zero_page_clear());
    KT_EXPECT_EQ(anon_left, 0);
    KT_EXPECT_EQ(memcmp(t.words(0x1000), pattern, 16), 0);
    KT_EXPECT_EQ(none_left, 16);
    KT_EXPECT_EQ(copied, 1);
    KT_EXPECT_EQ(read_copy, 0);
    KT_EXPECT_EQ(seen_copy, 0x77777777u);
    KT_EXPECT_EQ(after_copy, 0);
    KT_EXPECT(t.page_at(0) != zero_page_record());
    KT_EXPECT_EQ(memcmp(t.words(0), pattern, 16), 0);
}
