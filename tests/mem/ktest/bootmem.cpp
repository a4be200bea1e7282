// The boot-time allocator on a node of its own: 31 pages of a block borrowed from the page
// allocator, its bitmap in the block's first page.
#include <tavek/ktest.h>
#include <tavek/bootmem.h>
#include <tavek/mm.h>
#include <tavek/string.h>

namespace {

// Each test opens a fixture on its own stack, makes a few allocations or releases, and checks the
// addresses returned against the reservation bitmap and the allocator's record of where the last
// allocation ended. Page numbers count from the first covered page, one page into the block. A
// fixture opened with everything reserved suits tests of the map itself; the others release all
// pages first.
constexpr u32 node_pages = 31;

struct boot_fixture {
    memory_node node;
    bootmem_data data;
    unsigned long block;
    memory_node* saved_list;
    u32 start;  // physical address of the first covered page

    bool open(bool release_all) {
        memset(this, 0, sizeof(*this));
        block = __get_free_pages(gfp_kernel, 5);
        if (!block) return false;
        // Fills the block with non-zero bytes, so that a later check for zeros proves the
        // allocator cleared the memory.
        memset((void*)block, 0xaa, 32 * PAGE_SIZE);
        node.bdata = &data;
        // Must be read before bootmem_init_map, which puts this node at the head of the list.
        saved_list = memory_node_list;
        u32 frame = __pa((void*)block) >> PAGE_SHIFT;
        bootmem_init_map(&node, frame, frame + 1, frame + 1 + node_pages);
        start = (frame + 1) << PAGE_SHIFT;
        if (release_all) bootmem_release_range_core(&data, start, node_pages * PAGE_SIZE);
        return true;
    }
    void close() {
        // The node lives on the test's stack, so the list must stop pointing at it before the test
        // returns.
        memory_node_list = saved_list;
        free_pages(block, 5);
    }
    bool reserved(u32 i) const { return (data.bitmap[i >> 5] >> (i & 31)) & 1; }
    u32 phys(void* p) const { return __pa(p); }
    void* alloc(u32 size, u32 align, u32 goal) { return bootmem_alloc_core(&data, size, align, goal); }
};

}  // namespace

KTEST(bootmem, new_map_is_all_reserved_and_linked_first) {
    boot_fixture f;
    KT_EXPECT(f.open(false));
    KT_EXPECT(memory_node_list == &f.node);
    KT_EXPECT(f.node.next == f.saved_list);
    KT_EXPECT_EQ(f.data.start_paddr, f.start);
    KT_EXPECT_EQ(f.data.end_pfn, (f.start >> PAGE_SHIFT) + node_pages);
    bool all = true;
    for (u32 i = 0; i < 32; ++i) all &= f.reserved(i);  // the padding bit too
    KT_EXPECT(all);
    KT_EXPECT(f.alloc(1, 0, 0) == nullptr);
    f.close();
}

KTEST(bootmem, release_frees_only_whole_pages) {
    boot_fixture f;
    KT_EXPECT(f.open(false));
    // The range runs from byte 100 of page 0 to byte 100 of page 3, so only pages 1 and 2 lie
    // wholly inside it.
    bootmem_release_range_core(&f.data, f.start + 100, 3 * PAGE_SIZE);
    KT_EXPECT(f.reserved(0));
    KT_EXPECT(!f.reserved(1));
    KT_EXPECT(!f.reserved(2));
    KT_EXPECT(f.reserved(3));
    f.close();
}

KTEST(bootmem, small_allocations_share_a_page) {
    boot_fixture f;
    KT_EXPECT(f.open(true));
    char* a = (char*)f.alloc(100, 4, 0);
    char* b = (char*)f.alloc(200, 4, 0);
    KT_EXPECT_EQ(f.phys(a), f.start);
    KT_EXPECT(b == a + 100);
    KT_EXPECT(f.reserved(0));
    KT_EXPECT(!f.reserved(1));
    bool zero = true;
    for (int i = 0; i < 300; ++i) zero &= a[i] == 0;
    KT_EXPECT(zero);
    KT_EXPECT_EQ(f.data.last_offset, 300);

    char* c = (char*)f.alloc(16, 32, 0);  // rounded up inside the same page
    KT_EXPECT(c == a + 320);
    f.close();
}

KTEST(bootmem, page_sized_allocation_after_a_small_one_spills_over) {
    boot_fixture f;
    KT_EXPECT(f.open(true));
    char* a = (char*)f.alloc(100, 0, 0);
    // Starts at byte 100 of page 0 and ends at byte 100 of page 1, which is what last_pos and
    // last_offset record below.
    char* c = (char*)f.alloc(PAGE_SIZE, 0, 0);
    KT_EXPECT(c == a + 100);
    KT_EXPECT(f.reserved(0) && f.reserved(1));
    KT_EXPECT(!f.reserved(2));
    KT_EXPECT_EQ(f.data.last_pos, 1);
    KT_EXPECT_EQ(f.data.last_offset, 100);
    f.close();
}

KTEST(bootmem, goal_is_preferred_then_the_start) {
    boot_fixture f;
    KT_EXPECT(f.open(true));
    // Takes pages 5 to 30, the end of the node, and leaves pages 0 to 4 for the fallback searches.
    void* x = f.alloc(26 * PAGE_SIZE, PAGE_SIZE, f.start + 5 * PAGE_SIZE);
    KT_EXPECT_EQ(f.phys(x), f.start + 5 * PAGE_SIZE);
    void* y = f.alloc(PAGE_SIZE, PAGE_SIZE, f.start + 10 * PAGE_SIZE);  // taken up to the end
    KT_EXPECT_EQ(f.phys(y), f.start);
    void* z = f.alloc(PAGE_SIZE, PAGE_SIZE, 0xfffff000);  // outside the node: ignored
    KT_EXPECT_EQ(f.phys(z), f.start + PAGE_SIZE);
    void* w = f.alloc(4 * PAGE_SIZE, 0, 0);  // pages 2-4 are all that is left
    KT_EXPECT(w == nullptr);
    void* v = f.alloc(3 * PAGE_SIZE, 0, 0);
    KT_EXPECT_EQ(f.phys(v), f.start + 2 * PAGE_SIZE);
    f.close();
}

KTEST(bootmem, alignment_is_physical) {
    boot_fixture f;
    KT_EXPECT(f.open(true));
    // Uses up the start of page 0, so the aligned requests cannot simply begin there. Alignment
    // must hold for the address, not the page number: if the block lies on a 32 KB boundary, page
    // 7 is the first at a multiple of 32768.
    f.alloc(100, 4, 0);
    static const u32 aligns[] = {8192, 16384, 32768};
    for (u32 align : aligns) {
        void* p = f.alloc(PAGE_SIZE, align, 0);
        KT_EXPECT(p != nullptr);
        KT_EXPECT_EQ(f.phys(p) & (align - 1), 0);
        KT_EXPECT(f.phys(p) >= f.start);
    }
    f.close();
}
