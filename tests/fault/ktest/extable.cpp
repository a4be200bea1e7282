// The exception tables and the page-fault entry's decisions: sorting and searching, the
// kernel's own table after boot, the area checks with stack growth, and the interrupt rule.
#include <tavek/ktest.h>
#include <asm/extable.h>
#include <asm/fault.h>
#include <asm/uaccess.h>
#include <tavek/interrupt.h>
#include <tavek/mm_struct.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/vm_area.h>

// Three of the seven addresses lie above 0x80000000, and a signed compare would put them, and
// 0x80000000 itself, before 0x10. Each fixup is the pair's starting position, so the expected 2,
// 7, 5, 4, 3, 1, 6 also shows that the two halves of a pair move together.
KTEST(extable, sort_orders_by_unsigned_address) {
    exception_table_entry t[] = {{0xc0001000, 1}, {0x10, 2}, {0xc0000ff8, 3}, {0x80000000, 4},
                                 {0x20, 5},       {0xfffffffc, 6}, {0x14, 7}};
    exception_table_sort(t, t + 7);
    const unsigned long insn[] = {0x10, 0x14, 0x20, 0x80000000, 0xc0000ff8, 0xc0001000, 0xfffffffc};
    const unsigned long fixup[] = {2, 7, 5, 4, 3, 1, 6};
    for (int i = 0; i < 7; ++i) {
        KT_EXPECT_EQ(t[i].insn, insn[i]);
        KT_EXPECT_EQ(t[i].fixup, fixup[i]);
    }
    // An empty range must touch nothing, so the first pair is still the one for 0x10.
    exception_table_sort(t, t);  // empty
    KT_EXPECT_EQ(t[0].insn, 0x10);
}

// The sizes 0 to 9 take the search through empty, odd and even ranges, with a hit wanted at every
// position, both ends included.
KTEST(extable, lookup_finds_every_pair_of_every_size) {
    exception_table_entry t[9];
    for (int size = 0; size <= 9; ++size) {
        // Keys are 16 apart, so a key plus or minus 4 always falls in a gap: size 2 gives
        // 0xc0000010 and 0xc0000020. Fixups start at 0x100 because a result of 0 means no entry.
        for (int i = 0; i < size; ++i) t[i] = {0xc0000000ul + 16ul * (i + 1), 0x100ul + i};
        bool found = true, missed = true;
        for (int i = 0; i < size; ++i) {
            found &= exception_table_lookup(t, t + size, t[i].insn) == t[i].fixup;
            missed &= exception_table_lookup(t, t + size, t[i].insn + 4) == 0;
            missed &= exception_table_lookup(t, t + size, t[i].insn - 4) == 0;
        }
        KT_EXPECT(found);
        KT_EXPECT(missed);
        KT_EXPECT_EQ(exception_table_lookup(t, t + size, 0), 0);
        KT_EXPECT_EQ(exception_table_lookup(t, t + size, 0xffffffff), 0);
    }
    exception_table_entry one = {0xc0123450, 0xc0200000};
    KT_EXPECT_EQ(exception_table_lookup(&one, &one + 1, 0xc0123450), 0xc0200000);
    KT_EXPECT_EQ(exception_table_lookup(&one, &one + 1, 0xc0123454), 0);
}

KTEST(extable, kernel_table_is_sorted_and_searched) {
    long pairs = __stop___ex_table - __start___ex_table;
    KT_EXPECT(pairs > 50);
    bool sorted = true, found = true, in_text = true;
    for (const exception_table_entry* e = __start___ex_table; e < __stop___ex_table; ++e) {
        if (e > __start___ex_table) sorted &= e[-1].insn <= e->insn;
        // If two entries had the same address, the search could return only one fixup, so this
        // also fails on duplicates whose fixups differ.
        found &= search_exception_table(e->insn) == e->fixup;
        in_text &= e->insn >= 0xc0000000 && e->fixup >= 0xc0000000;
    }
    KT_EXPECT(sorted);
    KT_EXPECT(found);
    KT_EXPECT(in_text);
    KT_EXPECT_EQ(search_exception_table(reinterpret_cast<unsigned long>(&search_exception_table)), 0);
}

namespace {

// A hand-made task, map and 16-page area from 0x7fef0000 to 0x7ff00000, handed straight to the
// area check. A check may grow the area and change the map's counts, so each case starts with
// reset, which also sets the task pointer.
struct area_case {
    static constexpr unsigned long top = 0x7ff00000;
    task_struct* task;
    mm_struct map;
    vm_area_struct area;

    void reset(unsigned long flags) {
        static task_struct t;  // only its limits are read
        task = &t;
        // The task is shared by every instance and outlives a test, so a limit lowered by one case
        // would otherwise carry over into the next.
        for (rlimit& l : t.limits) l = {RLIM_INFINITY, RLIM_INFINITY};
        memset(&map, 0, sizeof(map));
        memset(&area, 0, sizeof(area));
        area.map = &map;
        area.start = top - 0x10000;
        area.end = top;
        area.flags = flags;
        // Far enough above 0 that growing down by a few pages cannot take the offset below it.
        area.page_offset = 0x100;
        map.total_pages = 16;
        map.locked_pages = 16;
    }
    int check(unsigned long address, unsigned long status, bool write) {
        return fault_area_check(task, &map, &area, address, status, write);
    }
};

}  // namespace

KTEST(extable, fault_permission_checks) {
    static area_case c;
    constexpr unsigned long inside = area_case::top - 0x100;
    // A read passes with AREA_READ or AREA_EXEC alone, but not with AREA_WRITE alone. Status
    // 0x08000000 refuses a read even in a readable area, while the same bit on a store to a
    // writable area is let through.
    struct row {
        unsigned long flags, status;
        bool write;
        int code;
    } rows[] = {
        {AREA_READ, 0x40000000, false, 0},
        {AREA_EXEC, 0x40000000, false, 0},
        {AREA_WRITE, 0x40000000, false, fault_code_no_permission},
        {AREA_READ, 0x08000000, false, fault_code_no_permission},  // protection on a read
        {AREA_READ | AREA_WRITE, 0x0a000000, true, 0},             // copy-on-write store
        {AREA_READ, 0x42000000, true, fault_code_no_permission},
        {AREA_READ | AREA_WRITE, 0x04000000, false, fault_code_no_permission},  // reservation on I/O
        {AREA_READ | AREA_WRITE, 0x00400000, true, fault_code_no_permission},
        {AREA_READ | AREA_WRITE, 0x80000000, false, fault_code_no_permission},
    };
    for (const row& r : rows) {
        c.reset(r.flags);
        KT_EXPECT_EQ(c.check(inside, r.status, r.write), r.code);
    }
    // With no area there is nothing to check the access against, so the answer is the other code,
    // no mapping.
    KT_EXPECT_EQ(fault_area_check(c.task, &c.map, nullptr, inside, 0x40000000, false),
                 fault_code_no_mapping);
}

KTEST(extable, stack_area_grows_down_to_the_fault) {
    static area_case c;
    unsigned long start = area_case::top - 0x10000;

    c.reset(AREA_READ | AREA_WRITE | AREA_GROWS_DOWN);
    // The address is 0x7feed010, which rounds down to the page at 0x7feed000, so the area grows by
    // three whole pages. The offset drops by the same three, which keeps the old pages at their
    // old offsets.
    KT_EXPECT_EQ(c.check(start - 0x2ff0, 0x42000000, true), 0);
    KT_EXPECT_EQ(c.area.start, start - 0x3000);
    KT_EXPECT_EQ(c.area.page_offset, 0x100 - 3);
    KT_EXPECT_EQ(c.map.total_pages, 16 + 3);
    KT_EXPECT_EQ(c.map.locked_pages, 16);

    c.reset(AREA_READ | AREA_GROWS_DOWN | AREA_LOCKED);
    // One byte below the start costs a full page, and in a locked area that page is also added to
    // the locked count.
    KT_EXPECT_EQ(c.check(start - 1, 0x40000000, false), 0);
    KT_EXPECT_EQ(c.map.locked_pages, 17);

    // Grown, but the access is still checked against the area.
    c.reset(AREA_READ | AREA_GROWS_DOWN);
    KT_EXPECT_EQ(c.check(start - 1, 0x42000000, true), fault_code_no_permission);
    KT_EXPECT_EQ(c.area.start, start - 0x1000);

    c.reset(AREA_READ | AREA_WRITE);
    KT_EXPECT_EQ(c.check(start - 1, 0x40000000, false), fault_code_no_mapping);
    KT_EXPECT_EQ(c.area.start, start);

    // The stack limit counts the whole area; the address-space limit all pages of the map.
    c.reset(AREA_READ | AREA_GROWS_DOWN);
    // 0x12000 is 18 pages and the area has 16, so two more pages exactly reach the limit. One byte
    // further would need a 19th page, and that refusal must leave the start where the last growth
    // put it.
    c.task->limits[RLIMIT_STACK].rlim_cur = 0x12000;
    KT_EXPECT_EQ(c.check(start - 0x2000, 0x40000000, false), 0);
    KT_EXPECT_EQ(c.check(start - 0x2001, 0x40000000, false), fault_code_no_mapping);
    KT_EXPECT_EQ(c.area.start, start - 0x2000);

    c.reset(AREA_READ | AREA_GROWS_DOWN);
    // The limit is in bytes, the map's count in pages. Three more pages would make 19 and are
    // refused; two make 18 and fit. The refused try comes first, so the second passes only if the
    // first charged nothing.
    c.task->limits[RLIMIT_AS].rlim_cur = 18 * 4096;
    KT_EXPECT_EQ(c.check(start - 0x3000, 0x40000000, false), fault_code_no_mapping);
    KT_EXPECT_EQ(c.check(start - 0x2000, 0x40000000, false), 0);
    KT_EXPECT_EQ(c.map.total_pages, 18);
}

// A fault taken by the kernel in an interrupt handler does not look at the memory map: it
// never counts as a bad area, while the same fault outside the handler does.
KTEST(extable, interrupt_faults_skip_the_memory_map) {
    static mm_struct map;
    memset(&map, 0, sizeof(map));
    init_rwsem(&map.map_sem);
    mm_struct* saved = current->mm;
    // The borrowed map has no areas, so a lookup of 0x10000000 can only miss. Results are kept in
    // locals and checked after the task has its own map back.
    current->mm = &map;
    const u32* nowhere = reinterpret_cast<const u32*>(0x10000000);
    u32 v;

    u32 before = error_misses;
    // Raising the count makes the kernel believe it is in an interrupt handler. It covers just the
    // one access and must be lowered again before the second, which has to take the ordinary path.
    ++irq_stat[0].hardirq_count;
    int inside = __user_read_value(v, nowhere);
    --irq_stat[0].hardirq_count;
    u32 after_interrupt = error_misses;
    int outside = __user_read_value(v, nowhere);
    u32 after = error_misses;
    current->mm = saved;

    KT_EXPECT_EQ(inside, -14);
    KT_EXPECT_EQ(outside, -14);
    KT_EXPECT_EQ(after_interrupt, before);
    KT_EXPECT_EQ(after, before + 1);
    KT_EXPECT_EQ(map.map_sem.count, 0);  // released on the way out
}
