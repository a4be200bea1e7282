// BAT values, the hashed page table's insert, rewrite, overflow, eviction and flush, the list
// of free memory pieces, and the segment registers of a memory map.
#include <asm/cputable.h>
#include <asm/cache.h>
#include <asm/mem_pieces.h>
#include <asm/mmu.h>
#include <asm/system.h>
#include <asm/thread.h>
#include <tavek/ktest.h>
#include <tavek/string.h>

namespace {

// Holds the BAT tables and the processor description while a test replaces them. There is room for
// one copy, so a second save before restore loses the original. Between the two calls, address
// lookups that use bat_ranges see the test's blocks instead of the real ones.
struct saved_bats {
    bat_pair_set regs[4];
    bat_range ranges[4];
    processor_spec* spec;
    void save() {
        memcpy(regs, bat_registers, sizeof(regs));
        memcpy(ranges, bat_ranges, sizeof(ranges));
        spec = cur_cpu_spec[0];
    }
    void restore() {
        memcpy(bat_registers, regs, sizeof(regs));
        memcpy(bat_ranges, ranges, sizeof(ranges));
        cur_cpu_spec[0] = spec;
    }
};
saved_bats bats;

}  // namespace

KTEST(cpu_mmu, bat_values) {
    static const struct {
        // The upper word holds the virtual base, the block length as size / 128 KB - 1 shifted
        // left by 2, and the valid bits: 2 for the supervisor, 1 for the user. For 32 MB that is
        // 255 << 2 | 2 = 0x3fe. The lower word holds the physical base, the cache bits and the
        // protection, 2 for read-write and 1 for read-only.
        int n;
        u32 virt, phys, size, flags;
        u32 iu, il, du, dl;
    } cases[] = {
        // RAM, 32 MB: instruction and data pairs alike
        {2, 0xc0000000, 0x08000000, 0x2000000, 0x581, 0xc00003fe, 0x08000002, 0xc00003fe, 0x08000002},
        // the Amiga's chip space: guarded, so no instruction pair
        {1, 0x80000000, 0x00000000, 0x1000000, 0x5a9, 0, 0, 0x800001fe, 0x0000002a},
        // the vector window
        {0, 0xfff00000, 0xfff00000, 0x20000, 0x581, 0xfff00002, 0xfff00002, 0xfff00002, 0xfff00002},
        // user-visible and read-only
        {3, 0xd0000000, 0x09000000, 0x100000, 0x105, 0xd000001f, 0x09000001, 0xd000001f, 0x09000001},
    };
    bats.save();
    cur_cpu_spec[0] = &cpu_specs[5];
    for (const auto& c : cases) {
        bat_set(c.n, c.virt, c.phys, c.size, c.flags);
        KT_EXPECT_EQ(bat_registers[c.n].iu, c.iu);
        KT_EXPECT_EQ(bat_registers[c.n].il, c.il);
        KT_EXPECT_EQ(bat_registers[c.n].du, c.du);
        KT_EXPECT_EQ(bat_registers[c.n].dl, c.dl);
        KT_EXPECT_EQ(bat_ranges[c.n].start, c.virt);
        // The limit is inclusive: the 32 MB block ends at 0xc1ffffff.
        KT_EXPECT_EQ(bat_ranges[c.n].limit, c.virt + c.size - 1);
    }
    KT_EXPECT_EQ(bat_virt_to_phys(0xc1234568), 0x09234568u);
    // Block 3 maps physical memory that block 2 also covers, but only 1 MB from 0x09000000, so
    // this address has a single answer.
    KT_EXPECT_EQ(bat_phys_to_virt(0x09234568), 0xc1234568u);
    // One byte past the limit of block 2, where no block set here applies; a failed lookup gives
    // 0.
    KT_EXPECT_EQ(bat_virt_to_phys(0xc2000000), 0u);
    bats.restore();
}

KTEST(cpu_mmu, bat_values_601) {
    bats.save();
    // The 601 uses another layout: the length mask and the valid bit 0x40 are in the lower word,
    // and protection is in the upper. For 8 MB the mask is 8 MB / 128 KB - 1 = 0x3f, giving 0x7f;
    // for 4 MB it is 0x1f, giving 0x5f. One set of BATs serves both instructions and data, so the
    // data words must be 0.
    cur_cpu_spec[0] = &cpu_specs[0];
    bat_set(2, 0xc0000000, 0x08000000, 0x800000, 0x581);
    KT_EXPECT_EQ(bat_registers[2].iu, 0xc0000004u);
    KT_EXPECT_EQ(bat_registers[2].il, 0x0800007fu);
    KT_EXPECT_EQ(bat_registers[2].du, 0u);
    bat_set(3, 0xc0800000, 0x08800000, 0x400000, 0x105);  // read-only: protection 3
    KT_EXPECT_EQ(bat_registers[3].iu, 0xc0800007u);
    KT_EXPECT_EQ(bat_registers[3].il, 0x0880005fu);
    bats.restore();
}

namespace {

constexpr u32 context = 0x7123;  // no memory map uses it during the test

// A group is 64 bytes: eight slots of two words each.
u32* group_of(u32 group) { return hash_table + group * 16; }

// The counters run on from boot, so a test takes one snapshot before and one after and compares
// differences.
struct hash_counters {
    u32 reloads, preloads, evicts, full, searches, slot;
    void read() {
        reloads = htab_reloads;
        preloads = htab_preloads;
        evicts = htab_evicts;
        full = primary_pteg_full;
        searches = htab_hash_searches;
        slot = htab_evict_slot;
    }
};

// Addresses of one segment that all hash to the same primary group.
unsigned long colliding(u32 group, int k) {
    u32 groups = hash_table_mask + 1;
    u32 vsid = segment_id(context, 0);
    // The hash is the segment id XOR the page index, cut to the table's mask, so XORing the wanted
    // group with the id yields an index that hashes back to it. Adding whole multiples of the
    // group count leaves the masked bits alone. The index must stay below 0x10000, or the address
    // leaves segment 0, whose id was used here.
    u32 index = ((group ^ vsid) & hash_table_mask) + k * groups;
    return (unsigned long)index << 12;
}

// First word of a slot: valid bit, segment id, the bit that marks an entry placed by the secondary
// hash, and the top six bits of the page index. The rest of the index is implied by the group.
u32 word1(unsigned long address, bool secondary) {
    return 0x80000000 | (segment_id(context, address) << 7) | (secondary ? 0x40 : 0) |
           ((address >> 22) & 0x3f);
}

}  // namespace

KTEST(cpu_mmu, hash_insert_overflow_evict_flush) {
    if (!cpu_has_feature(feature_hash_table)) {
        // the processor reloads its TLB in software: there is no table to fill
        KT_EXPECT(hash_table == nullptr);
        KT_EXPECT_EQ(hash_table_size, 0u);
        KT_EXPECT_EQ(sdr1_value, 0u);
        return;
    }
    KT_EXPECT(hash_table != nullptr);
    // Interrupts stay off to the end of the test, so that no handler can fill these groups or move
    // the counters between the snapshots.
    irq_save_guard guard;
    // The secondary hash is the complement of the primary: with a mask of 0x3ff, group 0x155 pairs
    // with 0x2aa.
    const u32 group = 0x155 & hash_table_mask, secondary = group ^ hash_table_mask;
    u32 saved[32];
    memcpy(saved, group_of(group), 64);
    memcpy(saved + 16, group_of(secondary), 64);
    // Both groups must start empty, or the slot positions and the counts expected below would
    // depend on what the kernel had mapped.
    memset(group_of(group), 0, 64);
    memset(group_of(secondary), 0, 64);
    hash_counters before, after;
    before.read();

    u32 ptes[17];
    // Seventeen pages are one more than the two groups can hold: 0 to 7 fill the primary, 8 to 15
    // go to the secondary, and 16 has to evict.
    for (int k = 0; k < 17; ++k) {
        ptes[k] = (0x01000000 + k * 0x1000) | 0x1 | 0x4 | 0x400;  // user, writable, clean
        hash_add_page(context, colliding(group, k), &ptes[k]);
        KT_EXPECT(ptes[k] & pte_hashed);
        KT_EXPECT(ptes[k] & pte_accessed);
    }
    after.read();
    KT_EXPECT_EQ(after.preloads - before.preloads, 17);
    // Pages 8 to 16 each find the primary group full, including the one that then evicts.
    KT_EXPECT_EQ(after.full - before.full, 9);
    KT_EXPECT_EQ(after.evicts - before.evicts, 1);
    for (int k = 0; k < 8; ++k) {
        // The victim is the slot after the one last recorded, wrapping at 8: a recorded 7 means
        // slot 0. It is taken in the primary group, so page 16 appears there and the secondary
        // group stays as it was.
        u32 evicted_slot = (before.slot + 1) & 7;
        int owner = k == int(evicted_slot) ? 16 : k;
        // Two words per slot, so slot k starts at word 2 * k.
        KT_EXPECT_EQ(group_of(group)[2 * k], word1(colliding(group, owner), false));
        // clean user page: read-only in the table, referenced
        KT_EXPECT_EQ(group_of(group)[2 * k + 1], (0x01000000 + owner * 0x1000) | 0x100 | 3);
        KT_EXPECT_EQ(group_of(secondary)[2 * k], word1(colliding(group, 8 + k), true));
    }

    // A write makes the page dirty: only the second word of its slot changes.
    u32 old = ptes[9];
    ptes[9] |= pte_dirty;
    // Takes the segment id, where hash_add_page takes the context. The old value still has its
    // hashed bit, which tells the routine to look for an existing slot.
    hash_write_entry(segment_id(context, 0), colliding(group, 9), ptes[9], old);
    KT_EXPECT_EQ(htab_hash_searches - after.searches, 1);
    // Page 9 is in secondary slot 1, so its second word is word 3. 0x180 is referenced plus
    // changed, and protection 2 now allows writes: 0x01009182.
    KT_EXPECT_EQ(group_of(secondary)[3], (0x01000000 + 9 * 0x1000) | 0x180 | 2);

    // Flushing drops the slot and the entry's hashed bit; a second flush finds nothing to do.
    flush_hash_page(context, colliding(group, 9), &ptes[9]);
    KT_EXPECT_EQ(group_of(secondary)[2], 0u);
    KT_EXPECT(!(ptes[9] & pte_hashed));
    flush_hash_page(context, colliding(group, 9), &ptes[9]);
    // One of these pages lost its slot to page 16, so the flush must also cope with an entry that
    // is no longer in the table.
    for (int k = 0; k < 17; ++k) flush_hash_page(context, colliding(group, k), &ptes[k]);
    for (int k = 0; k < 8; ++k) KT_EXPECT_EQ(group_of(secondary)[2 * k], 0u);

    // Put back only after the test's own entries are flushed; the sync completes these stores
    // before the test ends and interrupts return.
    memcpy(group_of(group), saved, 64);
    memcpy(group_of(secondary), saved + 16, 64);
    asm volatile("sync" : : : "memory");
}

namespace {
// Shared by the two tests below. Each sets the count and the regions before use, but within a test
// the steps build on each other's result.
memory_pieces pieces;
void set2(u32 a0, u32 s0, u32 a1, u32 s1) {
    pieces.count = 2;
    pieces.regions[0] = {a0, s0};
    pieces.regions[1] = {a1, s1};
}
}  // namespace

KTEST(cpu_mmu, memory_pieces) {
    // from the middle: split in two
    set2(0x1000, 0x9000, 0x20000, 0x1000);
    // Removing 0x3000-0x4fff from 0x1000-0x9fff leaves 0x1000-0x2fff and 0x5000-0x9fff. The new
    // piece goes in directly after its other half, pushing the region at 0x20000 to index 2, so
    // address order is kept.
    memory_pieces_remove(&pieces, 0x3000, 0x2000, 1);
    KT_EXPECT_EQ(pieces.count, 3);
    KT_EXPECT_EQ(pieces.regions[0].address, 0x1000u);
    KT_EXPECT_EQ(pieces.regions[0].size, 0x2000u);
    KT_EXPECT_EQ(pieces.regions[1].address, 0x5000u);
    KT_EXPECT_EQ(pieces.regions[1].size, 0x5000u);
    KT_EXPECT_EQ(pieces.regions[2].address, 0x20000u);
    // a whole region: deleted, the rest moves down
    memory_pieces_remove(&pieces, 0x5000, 0x5000, 1);
    KT_EXPECT_EQ(pieces.count, 2);
    KT_EXPECT_EQ(pieces.regions[1].address, 0x20000u);
    // the front and the tail of regions
    memory_pieces_remove(&pieces, 0x1000, 0x1000, 1);
    KT_EXPECT_EQ(pieces.regions[0].address, 0x2000u);
    KT_EXPECT_EQ(pieces.regions[0].size, 0x1000u);
    // across two regions: the tail of one and the head of the next
    set2(0x1000, 0x2000, 0x4000, 0x2000);
    // The range 0x2000-0x4fff also covers the gap 0x3000-0x3fff, which belongs to no region. The
    // last argument is 0 in the calls whose range is not wholly inside one region, and 1 in the
    // others.
    memory_pieces_remove(&pieces, 0x2000, 0x3000, 0);
    KT_EXPECT_EQ(pieces.count, 2);
    KT_EXPECT_EQ(pieces.regions[0].size, 0x1000u);
    KT_EXPECT_EQ(pieces.regions[1].address, 0x5000u);
    KT_EXPECT_EQ(pieces.regions[1].size, 0x1000u);
    // outside every region: nothing changes
    memory_pieces_remove(&pieces, 0x9000, 0x1000, 0);
    KT_EXPECT_EQ(pieces.count, 2);
    KT_EXPECT_EQ(pieces.regions[1].size, 0x1000u);
}

KTEST(cpu_mmu, bitmap_region_choice) {
    pieces.count = 3;
    pieces.regions[0] = {0x1000, 0x8000};
    pieces.regions[1] = {0x20000, 0x21000};
    pieces.regions[2] = {0x80000, 0x100000};
    // Region 2 is far larger, but the first region that is big enough wins.
    KT_EXPECT_EQ(bootmem_bitmap_region(&pieces), 1);  // the first above 0x20fff
    pieces.regions[1].size = 0x20fff;
    pieces.regions[2].size = 0x20fff;
    // A size of exactly 0x20fff does not pass the limit, so the choice falls back to the largest
    // region, and the lower index wins the tie.
    KT_EXPECT_EQ(bootmem_bitmap_region(&pieces), 1);  // all small: the first of the largest
    pieces.regions[0].size = 0x10000;
    pieces.regions[1].size = 0x4000;
    KT_EXPECT_EQ(bootmem_bitmap_region(&pieces), 2);
}

KTEST(cpu_mmu, segments_of_a_map) {
    // The low 24 bits are context * 897 * 16 + segment * 0x111. Context 1 gives 0x3810 for segment
    // 0, and adding 7 * 0x111 = 0x777 gives 0x3f87 for segment 7. Large contexts wrap at 24 bits,
    // as 4660 does. The leading 6 sets both protection key bits.
    static const struct {
        unsigned long context;
        u32 sr0, sr7;
    } cases[] = {{1, 0x60003810, 0x60003f87}, {0x7fff, 0x6007c7f0, 0x6007cf67},
                 {4660, 0x60fc8340, 0x60fc8ab7}};
    u32 saved[8];
    // The top four bits of the address select the segment register. Only 0 to 7 are saved, as the
    // user part that set_context replaces.
    for (int n = 0; n < 8; ++n) asm volatile("mfsrin %0, %1" : "=r"(saved[n]) : "r"(n << 28));
    for (const auto& c : cases) {
        set_context(c.context, nullptr);
        u32 sr0, sr7;
        asm volatile("mfsrin %0, %1" : "=r"(sr0) : "r"(0x00000000));
        asm volatile("mfsrin %0, %1" : "=r"(sr7) : "r"(0x70000000));
        KT_EXPECT_EQ(sr0, c.sr0);
        KT_EXPECT_EQ(sr7, c.sr7);
    }
    u32 sr8;
    asm volatile("mfsrin %0, %1" : "=r"(sr8) : "r"(0x80000000));
    // Segment 8 belongs to the kernel and must not follow the map: it keeps context 0, hence 8 *
    // 0x111 = 0x888, and has only the user key bit.
    KT_EXPECT_EQ(sr8, 0x20000888u);
    // The isync makes each new segment value take effect before any later access.
    for (int n = 0; n < 8; ++n) asm volatile("mtsrin %0, %1; isync" : : "r"(saved[n]), "r"(n << 28));
}

#include <asm/page.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>

// Remapping a kernel page takes effect at once: the old translation leaves the hashed table
// and the TLB (the emulator's translation cache keeps stale entries until they are flushed).
KTEST(cpu_mmu, kernel_remap_flushes_the_old_translation) {
    constexpr unsigned long virt = 0xe8000000;
    unsigned long a = __get_free_page(gfp_kernel), b = __get_free_page(gfp_kernel);
    KT_EXPECT(a && b);
    if (!a || !b) return;
    *reinterpret_cast<volatile u32*>(a) = 0xaaaa0001;
    *reinterpret_cast<volatile u32*>(b) = 0xbbbb0002;
    asm volatile("sync" : : : "memory");
    volatile u32* window = reinterpret_cast<volatile u32*>(virt);

    KT_EXPECT_EQ(kernel_map_page(virt, __pa((void*)a), pte_kernel_data), 0);
    // This read is what loads the first translation into the table or TLB; without it the remap
    // below would have nothing stale to drop.
    KT_EXPECT_EQ(*window, 0xaaaa0001u);
    KT_EXPECT_EQ(kernel_map_page(virt, __pa((void*)b), pte_kernel_data), 0);
    KT_EXPECT_EQ(*window, 0xbbbb0002u);
    *window = 0xbbbb0003;
    KT_EXPECT_EQ(*reinterpret_cast<volatile u32*>(b), 0xbbbb0003u);
    KT_EXPECT_EQ(iopa(virt + 0x10), __pa((void*)b) + 0x10);

    // Walks the kernel's two-level table by hand: the top ten address bits pick the directory
    // entry (0x3a0 here), the next ten the page entry (0).
    u32* pte = reinterpret_cast<u32*>(init_mm.page_dir[virt >> 22] & PAGE_MASK) + ((virt >> 12) & 0x3ff);
    if (hash_table) {
        KT_EXPECT(*pte & pte_hashed);
        // Must come before the entry is zeroed: the flush relies on the hashed bit in it, and
        // clearing that first would leave the old translation live. Kernel addresses use context
        // 0.
        flush_hash_page(0, virt, pte);
        KT_EXPECT(!(*pte & pte_hashed));
    } else {
        tlb_invalidate_page(virt);
    }
    *pte = 0;
    KT_EXPECT_EQ(iopa(virt), 0ul);
    // The pages go back only once the window no longer maps them; otherwise it would reach memory
    // given to someone else.
    free_page(a);
    free_page(b);
}

#include "tests/mem/ktest/mem_log.h"

KTEST(cpu_mmu, ioremap_rules) {
    char text[256];
    unsigned long ram = __get_free_page(gfp_kernel);
    KT_EXPECT(ram != 0);
    u32 mark = log_mark();
    // Pages of RAM in use are refused, even for an unaligned address inside one, and the refusal
    // is logged.
    KT_EXPECT(ioremap(__pa((void*)ram) + 8, 16) == nullptr);
    KT_EXPECT(strstr(log_text_since(mark, text, sizeof text), "__ioremap(): phys addr ") != nullptr);
    free_page(ram);
    KT_EXPECT(ioremap(0x00e90000, 0) == nullptr);
    // the custom chips lie in the Amiga's block mapping wherever a BAT holds it
    if (unsigned long v = bat_phys_to_virt(0x00dff000)) {
        KT_EXPECT_EQ(v, 0x80dff000ul);
        // The block already maps this address, so the result is the block's own address with the
        // offset kept. iounmap must then leave the block alone, which the lookup after it
        // confirms.
        KT_EXPECT_EQ(reinterpret_cast<unsigned long>(ioremap(0x00dff01c, 2)), 0x80dff01cul);
        iounmap(reinterpret_cast<void*>(0x80dff01c));
        KT_EXPECT_EQ(bat_virt_to_phys(0x80dff01c), 0x00dff01cul);
    }
}

#include <tavek/kernel.h>
#include <tavek/sysinfo.h>
#include <asm/setup.h>


KTEST(cpu_mmu, memory_figures_and_report) {
    sysinfo info = {};
    si_meminfo(&info);
    KT_EXPECT_EQ(info.totalram, total_ram_pages);
    KT_EXPECT(info.freeram > 0 && info.freeram <= info.totalram);
    // The unit is one page, so the other figures are page counts, not bytes.
    KT_EXPECT_EQ(info.mem_unit, 4096u);
    KT_EXPECT_EQ(info.totalhigh, 0u);

    static char report[8192];
    char want[64];
    u32 mark = log_mark();
    print_memory_info();
    log_text_since(mark, report, sizeof report);
    // Equality with the start of the buffer means the heading is the first thing logged after the
    // mark.
    KT_EXPECT(strstr(report, "Mem-info:\n") == report);
    snprintf(want, sizeof want, "%d pages of RAM\n", int(max_mapnr));
    KT_EXPECT(strstr(report, want) != nullptr);
    KT_EXPECT(strstr(report, "0 pages of HIGHMEM\n") != nullptr);
    KT_EXPECT(strstr(report, "Process  Pid      Ctx   Ctx<<4 Last Sys        pc     task\n") != nullptr);
    KT_EXPECT(strstr(report, "swapper    0        0        0 ") != nullptr);
    KT_EXPECT(strstr(report, "current\n") != nullptr);
}
