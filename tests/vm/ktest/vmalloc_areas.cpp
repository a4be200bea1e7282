// vmalloc and vfree: areas of the range with their guard pages, first fit into freed holes,
// the refusals, and reading and writing the range across its gaps.
#include <asm/pgtable.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/string.h>
#include <tavek/vmalloc.h>
#include "tests/mem/ktest/mem_log.h"

namespace {

unsigned long addr_of(void* p) { return reinterpret_cast<unsigned long>(p); }

vmalloc_area* area_at(void* p) {
    for (vmalloc_area* a = vm_area_list; a; a = a->next)
        if (a->addr == p) return a;
    return nullptr;
}

bool list_sorted() {
    for (vmalloc_area* a = vm_area_list; a && a->next; a = a->next)
        if (addr_of(a->addr) + a->size > addr_of(a->next->addr)) return false;
    return true;
}

bool mapped(unsigned long address) {
    u32* pte = pte_lookup(&init_mm, address);
    return pte && pte_is_present(pte_read(pte));
}

bool logged(u32 mark, const char* text) {
    static char buf[512];
    log_text_since(mark, buf, sizeof(buf));
    unsigned n = strlen(text);
    for (const char* p = buf; *p; ++p)
        if (!strncmp(p, text, n)) return true;
    return false;
}

}  // namespace

KTEST(vmalloc, sizes_map_every_page_and_free_them_again) {
    const unsigned long sizes[] = {1, PAGE_SIZE, PAGE_SIZE + 1, 64 * 1024, 300 * 1024, 700 * 1024};
    for (unsigned long size : sizes) {
        u32 free_before = count_free_pages();
        char* p = static_cast<char*>(vmalloc(size));
        KT_EXPECT(p != nullptr);
        if (!p) continue;
        unsigned long start = addr_of(p), pages = page_align(size) >> PAGE_SHIFT;
        KT_EXPECT_EQ(start & ~PAGE_MASK, 0);
        KT_EXPECT(start >= vmalloc_base() && start + pages * PAGE_SIZE < vmalloc_limit());
        vmalloc_area* a = area_at(p);
        KT_EXPECT(a != nullptr);
        if (a) {
            KT_EXPECT_EQ(a->flags, vm_area_alloc);
            KT_EXPECT_EQ(a->size, (pages + 1) * PAGE_SIZE);
        }
        for (unsigned long i = 0; i < pages; ++i) {
            KT_EXPECT(mapped(start + i * PAGE_SIZE));
            p[i * PAGE_SIZE] = char(i);
            p[i * PAGE_SIZE + PAGE_SIZE - 1] = char(~i);
        }
        KT_EXPECT(!mapped(start + pages * PAGE_SIZE));  // the guard page
        bool intact = true;
        for (unsigned long i = 0; i < pages; ++i)
            intact &= p[i * PAGE_SIZE] == char(i) && p[i * PAGE_SIZE + PAGE_SIZE - 1] == char(~i);
        KT_EXPECT(intact);
        KT_EXPECT(count_free_pages() < free_before - pages + 1);
        vfree(p);
        KT_EXPECT(area_at(p) == nullptr);
        KT_EXPECT(!mapped(start));
        // Page tables made for the range stay; only the data pages come back.
        KT_EXPECT(count_free_pages() + 2 >= free_before);
    }
}

KTEST(vmalloc, consecutive_areas_lie_a_guard_page_apart_and_holes_are_reused) {
    void* a = vmalloc(3 * PAGE_SIZE);
    void* b = vmalloc(PAGE_SIZE);
    void* c = vmalloc(2 * PAGE_SIZE);
    KT_EXPECT(a && b && c);
    if (!a || !b || !c) return;
    KT_EXPECT_EQ(addr_of(b) - addr_of(a), 4 * PAGE_SIZE);
    KT_EXPECT_EQ(addr_of(c) - addr_of(b), 2 * PAGE_SIZE);
    KT_EXPECT(list_sorted());
    vfree(b);
    // First fit: what fits in b's hole goes there; what does not goes past c.
    void* small = vmalloc(PAGE_SIZE);
    void* big = vmalloc(2 * PAGE_SIZE);
    KT_EXPECT_EQ(addr_of(small), addr_of(b));
    KT_EXPECT(addr_of(big) > addr_of(c));
    KT_EXPECT(list_sorted());
    vfree(small);
    vfree(big);
    vfree(c);
    vfree(a);
}

KTEST(vmalloc, refusals_map_nothing) {
    u32 free_before = count_free_pages();
    vmalloc_area* first = vm_area_list;
    KT_EXPECT(vmalloc(0) == nullptr);
    KT_EXPECT(vmalloc((num_physpages + 1) * PAGE_SIZE) == nullptr);
    // Larger than the whole range, and a size that wraps with its guard page.
    KT_EXPECT(reserve_vm_area(vmalloc_limit() - vmalloc_base(), vm_area_alloc) == nullptr);
    KT_EXPECT(reserve_vm_area(0xfffff000ul, vm_area_alloc) == nullptr);
    KT_EXPECT(vm_area_list == first);
    KT_EXPECT_EQ(count_free_pages(), free_before);
}

KTEST(vmalloc, exhausted_range_fails_and_recovers) {
    // Reserve (without pages) until the range is full.
    vmalloc_area* taken[64] = {};
    unsigned n = 0;
    unsigned long chunk = (vmalloc_limit() - vmalloc_base()) / 8;
    while (n < 64 && (taken[n] = reserve_vm_area(chunk, vm_area_alloc))) ++n;
    KT_EXPECT(n >= 4 && n < 64);
    KT_EXPECT(list_sorted());
    for (unsigned i = 0; i < n; ++i) KT_EXPECT(addr_of(taken[i]->addr) + taken[i]->size <= vmalloc_limit());
    // What is left may hold small areas; taking it all leaves nothing for a page more.
    constexpr unsigned long four_mb = 4ul << 20;
    vmalloc_area* rest[64] = {};
    unsigned r = 0;
    for (unsigned long s = chunk / 2;; s = s / 2 > four_mb ? s / 2 : four_mb) {
        while (r < 64 && (rest[r] = reserve_vm_area(s, vm_area_alloc))) ++r;
        if (s == four_mb) break;
    }
    KT_EXPECT(r < 64);
    u32 free_before = count_free_pages();
    KT_EXPECT(vmalloc(four_mb) == nullptr);
    KT_EXPECT_EQ(count_free_pages(), free_before);
    for (unsigned i = 0; i < r; ++i) vfree(rest[i]->addr);
    for (unsigned i = 0; i < n; ++i) vfree(taken[i]->addr);
    void* p = vmalloc(PAGE_SIZE);
    KT_EXPECT(p != nullptr);
    vfree(p);
}

KTEST(vmalloc, vfree_of_bad_or_inner_address_frees_nothing) {
    char* p = static_cast<char*>(vmalloc(2 * PAGE_SIZE));
    KT_EXPECT(p != nullptr);
    if (!p) return;
    u32 mark = log_mark();
    vfree(p + 1);
    KT_EXPECT(logged(mark, "Trying to vfree() bad address"));
    mark = log_mark();
    vfree(p + PAGE_SIZE);
    KT_EXPECT(logged(mark, "Trying to vfree() nonexistent vm area"));
    KT_EXPECT(area_at(p) != nullptr);
    KT_EXPECT(mapped(addr_of(p) + PAGE_SIZE));
    vfree(nullptr);
    vfree(p);
    KT_EXPECT(area_at(p) == nullptr);
}

KTEST(vmalloc, range_read_and_write_across_gaps) {
    char* a = static_cast<char*>(vmalloc(PAGE_SIZE));
    char* b = static_cast<char*>(vmalloc(PAGE_SIZE));
    KT_EXPECT(a && b && b == a + 2 * PAGE_SIZE);
    if (!a || b != a + 2 * PAGE_SIZE) return;
    memset(a, 'a', PAGE_SIZE);
    memset(b, 'b', PAGE_SIZE);
    static char buf[3 * PAGE_SIZE];
    memset(buf, 'x', sizeof(buf));
    // From the last 16 bytes of a, across its guard page, into b.
    long got = read_vmalloc_range(buf, a + PAGE_SIZE - 16, 16 + PAGE_SIZE + 32);
    KT_EXPECT_EQ(got, 16 + PAGE_SIZE + 32);
    bool right = true;
    for (int i = 0; i < 16; ++i) right &= buf[i] == 'a';
    for (unsigned i = 16; i < 16 + PAGE_SIZE; ++i) right &= buf[i] == 0;
    for (unsigned i = 16 + PAGE_SIZE; i < 48 + PAGE_SIZE; ++i) right &= buf[i] == 'b';
    KT_EXPECT(right);

    memset(buf, 'w', sizeof(buf));
    got = write_vmalloc_range(buf, a + PAGE_SIZE - 8, 8 + PAGE_SIZE + 8);
    KT_EXPECT_EQ(got, 8 + PAGE_SIZE + 8);
    KT_EXPECT(a[PAGE_SIZE - 9] == 'a' && a[PAGE_SIZE - 8] == 'w' && a[PAGE_SIZE - 1] == 'w');
    KT_EXPECT(b[0] == 'w' && b[7] == 'w' && b[8] == 'b');
    vfree(b);
    // Past the last area nothing more is read.
    got = read_vmalloc_range(buf, a + PAGE_SIZE - 4, 64);
    bool later = false;
    for (vmalloc_area* v = vm_area_list; v; v = v->next) later |= addr_of(v->addr) > addr_of(a);
    if (!later) KT_EXPECT_EQ(got, 4);
    vfree(a);
}

// The range readers went through I/O mappings as well, reading and writing device registers.
// An area marked as ioremap's (over ordinary pages here, so a stray access would show) reads
// as zeros and takes no writes, while its neighbour is served as before.
KTEST(vmalloc, range_read_and_write_skip_io_areas) {
    char* a = static_cast<char*>(vmalloc(PAGE_SIZE));
    char* b = static_cast<char*>(vmalloc(PAGE_SIZE));
    vmalloc_area* io = area_at(b);
    KT_EXPECT(a && b && io && b == a + 2 * PAGE_SIZE);
    if (!a || !b || !io || b != a + 2 * PAGE_SIZE) return;
    memset(a, 'a', PAGE_SIZE);
    memset(b, 'b', PAGE_SIZE);
    io->flags = vm_area_ioremap;
    static char buf[3 * PAGE_SIZE];
    memset(buf, 'x', sizeof(buf));
    long got = read_vmalloc_range(buf, a + PAGE_SIZE - 4, 4 + PAGE_SIZE + 16);
    KT_EXPECT_EQ(got, 4 + PAGE_SIZE + 16);
    bool zeros = true;
    for (unsigned i = PAGE_SIZE + 4; i < PAGE_SIZE + 20; ++i) zeros &= buf[i] == 0;
    KT_EXPECT(zeros);
    KT_EXPECT(buf[0] == 'a' && buf[3] == 'a');
    memset(buf, 'w', sizeof(buf));
    got = write_vmalloc_range(buf, a + PAGE_SIZE - 4, 4 + PAGE_SIZE + 16);
    KT_EXPECT_EQ(got, 4 + PAGE_SIZE + 16);
    KT_EXPECT(a[PAGE_SIZE - 1] == 'w');
    bool untouched = true;
    for (unsigned i = 0; i < 16; ++i) untouched &= b[i] == 'b';
    KT_EXPECT(untouched);
    io->flags = vm_area_alloc;
    vfree(b);
    vfree(a);
}
