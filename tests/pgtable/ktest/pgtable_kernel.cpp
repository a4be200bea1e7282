// The kernel's own page tables: every page of low memory entered at boot, a page mapped at an
// address no BAT covers is readable and writable through it, a remap is seen after the flush,
// and entry stores keep the hashed bit.
#include <asm/cputable.h>
#include <asm/pgtable.h>
#include <asm/system.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/string.h>
#include <asm/sections.h>


namespace {

// The first 4 MB block above low memory and below the early I/O mappings with no table yet.
unsigned long unused_kernel_block() {
    unsigned long a = ((unsigned long)high_memory + DIR_SIZE - 1) & ~(DIR_SIZE - 1);
    for (; a < io_virt_bottom; a += DIR_SIZE)
        if (dir_none(swapper_pg_dir[dir_index(a)]) && !bat_virt_to_phys(a)) return a;
    return 0;
}

u32 read_word(unsigned long a) { return *reinterpret_cast<volatile u32*>(a); }
void write_word(unsigned long a, u32 v) { *reinterpret_cast<volatile u32*>(a) = v; }

}  // namespace

KTEST(pgtable, boot_maps_all_low_memory) {
    unsigned long text_end = (unsigned long)_etext;
    unsigned long missing = 0, wrong = 0;
    for (unsigned long off = 0; off < total_lowmem; off += PAGE_SIZE) {
        unsigned long v = PAGE_OFFSET + off;
        u32* pte = pte_lookup(&init_mm, v);
        if (!pte || !pte_is_present(*pte)) {
            ++missing;
            continue;
        }
        // text is read-only (user bit, no write), data writable and kernel-only
        u32 want = v < text_end ? pte_present | pte_user : pte_present | pte_rw;
        if (pte_phys(*pte) != ppc_memstart + off ||
            (*pte & (pte_present | pte_user | pte_rw)) != want)
            ++wrong;
    }
    KT_EXPECT_EQ(missing, 0);
    KT_EXPECT_EQ(wrong, 0);
    // the last word of RAM, beyond the BATs on the larger presets; its owner gets it back
    unsigned long last = (unsigned long)high_memory - 4;
    u32 seen;
    {
        irq_save_guard masked;
        u32 kept = read_word(last);
        write_word(last, ~kept);
        seen = read_word(last) ^ ~kept;
        write_word(last, kept);
    }
    KT_EXPECT_EQ(seen, 0u);
}

KTEST(pgtable, entry_stores_keep_hashed_bit) {
    static const struct {
        u32 old, value, want;
    } cases[] = {
        {0x00000000, 0x08001581, 0x08001581},
        {0x08001583, 0x08002105, 0x08002107},  // hashed before: stays
        {0x08001581, 0x08002107, 0x08002105},  // the new value cannot set it
        {0x08001583, 0x00000000, 0x00000002},  // a cleared entry keeps it too
    };
    for (const auto& c : cases) {
        u32 pte = c.old;
        KT_EXPECT_EQ(pte_store(&pte, c.value), c.old);
        KT_EXPECT_EQ(pte, c.want);
    }
    u32 pte = 0x08001583;
    KT_EXPECT_EQ(pte_clear_bits(&pte, pte_rw | pte_dirty | pte_hashed), 0x08001583u);
    KT_EXPECT_EQ(pte, 0x08001103u);
    KT_EXPECT(pte_none(0x2));
    KT_EXPECT(!pte_none(0x4));
    KT_EXPECT(pte_same(0x08001583, 0x08001581));
    KT_EXPECT(!pte_same(0x08001583, 0x08001181));
    // a swap entry stands in a not-present entry, two bits up
    KT_EXPECT_EQ(swap_entry_to_pte(0x1234567), 0x48d159cu);
    KT_EXPECT_EQ(pte_to_swap_entry(swap_entry_to_pte(0x1234567) | pte_hashed), 0x1234567u);
    KT_EXPECT(!pte_is_present(swap_entry_to_pte(0x3ffffff)));
}

KTEST(pgtable, kernel_map_page_beyond_bats) {
    unsigned long v = unused_kernel_block();
    KT_EXPECT(v != 0);
    if (!v) return;
    u32 free_before = count_free_pages();
    unsigned long a = __get_free_page(gfp_kernel), b = __get_free_page(gfp_kernel);
    KT_EXPECT(a && b);
    if (!a || !b) return;
    write_word(a, 0x11111111);
    write_word(b, 0x22222222);

    KT_EXPECT_EQ(kernel_map_page(v + 0x5000, __pa((void*)a), pte_kernel_data), 0);
    KT_EXPECT(!dir_none(swapper_pg_dir[dir_index(v)]));
    KT_EXPECT(!dir_bad(swapper_pg_dir[dir_index(v)]));
    u32* pte = pte_lookup(&init_mm, v + 0x5000);
    KT_EXPECT(pte != nullptr);
    if (!pte) return;
    KT_EXPECT_EQ(read_word(v + 0x5000), 0x11111111u);
    write_word(v + 0x5004, 0x33333333);
    KT_EXPECT_EQ(read_word(a + 4), 0x33333333u);
    KT_EXPECT(vmalloc_to_page(v + 0x5000) == virt_to_page(a));
    KT_EXPECT(vmalloc_to_page(v + 0x6000) == nullptr);
    if (hash_table) {
        // the access entered the page in the hashed table; a store leaves that known
        KT_EXPECT(*pte & pte_hashed);
        pte_store(pte, *pte);
        KT_EXPECT(*pte & pte_hashed);
    }

    // a remap must not leave the old translation behind
    KT_EXPECT_EQ(kernel_map_page(v + 0x5000, __pa((void*)b), pte_kernel_data), 0);
    KT_EXPECT_EQ(pte_phys(*pte), __pa((void*)b));
    KT_EXPECT_EQ(read_word(v + 0x5000), 0x22222222u);

    pte_clear(pte);
    hash_flush_page(nullptr, v + 0x5000);
    KT_EXPECT_EQ(*pte, 0u);
    release_page_tables(&init_mm, dir_index(v), 1);
    KT_EXPECT(dir_none(swapper_pg_dir[dir_index(v)]));
    free_page(a);
    free_page(b);
    KT_EXPECT_EQ(count_free_pages(), free_before);
}

KTEST(pgtable, zero_page_is_reserved_and_clear) {
    KT_EXPECT_EQ((unsigned long)zero_page & ~PAGE_MASK, 0);
    KT_EXPECT(page_test(zero_page_record(), pg_reserved));
    unsigned long ored = 0;
    for (unsigned i = 0; i < PAGE_SIZE / 4; ++i) ored |= reinterpret_cast<u32*>(zero_page)[i];
    KT_EXPECT_EQ(ored, 0);
}
