// The Chip RAM allocator on the running machine: the boot-time blocks at the top, whole pages
// from the bottom, exhaustion, the fall-back of boot-time blocks and the messages.
#include "tests/mem/ktest/mem_log.h"
#include <amiga/amigachip.h>
#include <amiga/amigahw.h>
#include <tavek/kernel.h>
#include <tavek/ktest.h>
#include <tavek/string.h>

// Checks the allocator through three views that must agree: the pointers it returns, the child
// list of chipram_res and the count from amiga_chip_avail. The list is searched by name, and a
// returned pointer is turned back into a Chip RAM offset for comparison with resource bounds.
// Tests that allocate first make sure the free space is one run starting at 0, since their
// expected addresses depend on it. They work on the live allocator, so at the end they free what
// they took and compare the free count with the one they began with.
static resource* chip_block(const char* name) {
    for (resource* r = chipram_res.child; r; r = r->sibling)
        if (r->name && !strcmp(r->name, name)) return r;
    return nullptr;
}

// A null pointer does not give 0 here but wraps to the negated base, so a failed allocation does
// not pass for page 0.
static u32 chip_phys(void* p) { return u32(reinterpret_cast<uintptr_t>(p)) - AMIGA_IO_BASE; }

static bool debug_mem() { return !strcmp(amiga_debug_device, "mem"); }

// The free space is [0, avail) while only the boot-time blocks are out.
static bool free_space_is_the_bottom(ktest_context* kt) {
    // Children are kept in address order, so the first one's start equals the free count only when
    // no gap lies above it. A block left over at 0 would make the start 0 while the count stayed
    // higher.
    bool ok = chipram_res.child && chipram_res.child->start == amiga_chip_avail();
    KT_EXPECT(ok);
    return ok;
}

KTEST(chipram, boot_blocks_stack_down_from_the_top) {
    KT_EXPECT(chipram_res.parent == &iomem_resource);
    KT_EXPECT_EQ(chipram_res.start, 0);
    KT_EXPECT_EQ(chipram_res.end, amiga_chip_size - 1);
    KT_EXPECT_STREQ(iomem_resource.name, "Memory");

    // The exclusive end of the next block expected. It moves down past Debug when that block
    // exists, so the Beep checks below serve both kinds of boot.
    u32 top = amiga_chip_size;
    resource* debug = chip_block("Debug");
    if (debug_mem()) {
        KT_EXPECT(debug != nullptr);
        if (!debug) return;
        KT_EXPECT_EQ(debug->start, top - 0x20000);
        KT_EXPECT_EQ(debug->end, top - 1);
        top -= 0x20000;
        // the save area's header, as the Amiga side looks for it
        const u32* head = reinterpret_cast<const u32*>(uintptr_t(debug->start + AMIGA_IO_BASE));
        KT_EXPECT_EQ(head[0], 0x53415645);
        KT_EXPECT_EQ(head[1], 0x4b4d5347);
        KT_EXPECT_EQ(head[2], debug->start);
        // The upper bound is the 0x20000 bytes of the block less the 16 bytes of the four words
        // read here.
        KT_EXPECT(head[3] > 0 && head[3] <= 0x1fff0);
    } else {
        KT_EXPECT(debug == nullptr);
    }
    resource* beep = chip_block("Beep");
    KT_EXPECT(beep != nullptr);
    if (!beep) return;
    KT_EXPECT_EQ(beep->start, top - 0x1000);  // 20 bytes take a page
    KT_EXPECT_EQ(beep->end, top - 1);
    KT_EXPECT_EQ(amiga_chip_avail(), top - 0x1000);
}

KTEST(chipram, blocks_are_whole_pages) {
    if (!free_space_is_the_bottom(kt)) return;
    unsigned long before = amiga_chip_avail();
    void* one = amiga_chip_alloc(1, "kt one");
    void* two = amiga_chip_alloc(4097, "kt two");
    KT_EXPECT(one != nullptr && two != nullptr);
    if (!one || !two) return;
    // 1 byte takes one page and 4097 bytes take two, together 0x3000.
    KT_EXPECT_EQ(amiga_chip_avail(), before - 0x3000);
    KT_EXPECT_EQ(chip_phys(one), 0);
    KT_EXPECT_EQ(chip_phys(two), 0x1000);
    resource* r = chip_block("kt two");
    KT_EXPECT(r && r->start == 0x1000 && r->end == 0x2fff && r->parent == &chipram_res);

    // the blocks are memory the kernel reaches
    memset(two, 0x5a, 8192);
    // The last byte of the second page, well past the 4097 bytes asked for, so the rounded-up part
    // must be usable too.
    KT_EXPECT_EQ(static_cast<u8*>(two)[8191], 0x5a);

    amiga_chip_free(one);
    KT_EXPECT_EQ(amiga_chip_avail(), before - 0x2000);
    KT_EXPECT(chip_block("kt one") == nullptr);
    void* again = amiga_chip_alloc(100, "kt again");  // the freed page is found again
    KT_EXPECT_EQ(chip_phys(again), 0);
    amiga_chip_free(again);
    amiga_chip_free(two);
    KT_EXPECT_EQ(amiga_chip_avail(), before);
    KT_EXPECT(chip_block("kt two") == nullptr);
}

KTEST(chipram, exhaustion_and_bad_frees) {
    if (!free_space_is_the_bottom(kt)) return;
    unsigned long before = amiga_chip_avail();
    KT_EXPECT(amiga_chip_alloc(before + 1, "kt too big") == nullptr);
    // Rounded up to whole pages in 32 bits this size would wrap to 0, so it must be refused before
    // it can look small.
    KT_EXPECT(amiga_chip_alloc(0xffffffff, "kt huge") == nullptr);
    KT_EXPECT(amiga_chip_alloc(0, "kt empty") == nullptr);
    KT_EXPECT_EQ(amiga_chip_avail(), before);

    void* all = amiga_chip_alloc(before, "kt all");
    KT_EXPECT(all != nullptr);
    KT_EXPECT_EQ(amiga_chip_avail(), 0);
    KT_EXPECT(amiga_chip_alloc(1, "kt none left") == nullptr);

    char buf[160], want[96];
    // The address lies inside "kt all", which starts at 0, so a free has to match a block's start
    // and not merely fall within it.
    void* bogus = reinterpret_cast<void*>(uintptr_t(AMIGA_IO_BASE + 0x1234));
    sprintf(want, "amiga_chip_free: trying to free nonexistent region at %p\n", bogus);
    u32 mark = log_mark();
    amiga_chip_free(bogus);
    KT_EXPECT_STREQ(log_text_since(mark, buf, sizeof buf), want);
    KT_EXPECT_EQ(amiga_chip_avail(), 0);

    amiga_chip_free(all);
    KT_EXPECT_EQ(amiga_chip_avail(), before);
}

// Boot-time blocks try the space just under those taken so far first; when that is not
// free they take any gap, after a message.
KTEST(chipram, boot_block_falls_back_anywhere) {
    if (!free_space_is_the_bottom(kt)) return;
    unsigned long before = amiga_chip_avail();
    void* low = amiga_chip_alloc(0x2000, "kt low");    // [0, 0x2000)
    void* wall = amiga_chip_alloc(0x1000, "kt wall");  // [0x2000, 0x3000)
    void* hole = amiga_chip_alloc(0x1000, "kt hole");  // [0x3000, 0x4000)
    // Takes all that remains, including the space right under the boot-time blocks, so that their
    // first try must fail below.
    void* rest = amiga_chip_alloc(before - 0x4000, "kt rest");
    KT_EXPECT(low && wall && hole && rest);
    if (!low || !wall || !hole || !rest) return;
    amiga_chip_free(low);
    amiga_chip_free(hole);  // free: two pages at 0 and one at 0x3000

    char buf[200];
    resource big = {"kt big", 0, 0, 0, nullptr, nullptr, nullptr};
    u32 mark = log_mark();
    // 0x4000 is more than the 0x3000 free in total, so the second try fails as well and the
    // message appears just once.
    KT_EXPECT(amiga_chip_alloc_res(0x4000, &big) == nullptr);
    KT_EXPECT_STREQ(log_text_since(mark, buf, sizeof buf),
                    "amiga_chip_alloc_res: first alloc failed!\n");
    KT_EXPECT_EQ(amiga_chip_avail(), 0x3000);

    resource mine = {"kt mine", 0, 0, 0, nullptr, nullptr, nullptr};
    mark = log_mark();
    // Only the gap at 0 holds two pages; "kt wall" keeps it apart from the single page at 0x3000.
    void* p = amiga_chip_alloc_res(0x2000, &mine);
    KT_EXPECT_STREQ(log_text_since(mark, buf, sizeof buf),
                    "amiga_chip_alloc_res: first alloc failed!\n");
    KT_EXPECT_EQ(chip_phys(p), 0);
    KT_EXPECT(mine.parent == &chipram_res && mine.end == 0x1fff);
    KT_EXPECT_EQ(amiga_chip_avail(), 0x1000);

    // a block in the caller's own record goes back without the record being freed
    amiga_chip_free(p);
    // The record is on this test's stack, so it must be out of the tree before the test returns.
    KT_EXPECT(mine.parent == nullptr);
    KT_EXPECT_STREQ(mine.name, "kt mine");
    KT_EXPECT_EQ(amiga_chip_avail(), 0x3000);

    amiga_chip_free(wall);
    amiga_chip_free(rest);
    KT_EXPECT_EQ(amiga_chip_avail(), before);
}

KTEST(chipram, iomem_text_shows_the_blocks) {
    static char page[4096];
    int len = resource_list_text(&iomem_resource, page, sizeof page);
    // The length must stay below the size so that the zero written next lands inside the page.
    KT_EXPECT(len > 0 && len < int(sizeof page));
    page[len] = 0;
    char want[160];
    u32 top = amiga_chip_size;
    int n = sprintf(want, "00000000-%08lx : Chip RAM\n", (unsigned long)(top - 1));
    // Lines come in address order, so Beep stands before Debug: 0x21000 below the top is the
    // 0x20000 of Debug plus Beep's one page.
    if (debug_mem())
        sprintf(want + n, "  %08lx-%08lx : Beep\n  %08lx-%08lx : Debug\n",
                (unsigned long)(top - 0x21000), (unsigned long)(top - 0x20001),
                (unsigned long)(top - 0x20000), (unsigned long)(top - 1));
    else
        sprintf(want + n, "  %08lx-%08lx : Beep\n", (unsigned long)(top - 0x1000),
                (unsigned long)(top - 1));
    KT_EXPECT(strncmp(page, want, strlen(want)) == 0);
    // Only the start of the text is known here, so this full comparison runs just after a
    // mismatch, to report both strings.
    if (strncmp(page, want, strlen(want))) KT_EXPECT_STREQ(page, want);
    KT_EXPECT(strstr(page, "00bfd000-00bfdfff : CIA B\n00bfe000-00bfefff : CIA A\n") != nullptr);
}
