// Boot-time MMU set-up: memory size and "mem=", the BAT blocks that map RAM, the hashed page
// table, the kernel page tables over low memory, and the fixed I/O mappings of the board.
#include <asm/mem_pieces.h>
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <amiga/bootinfo.h>
#include <ruze/ruze.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/sections.h>

extern "C" {
void flush_icache_range(unsigned long start, unsigned long end);
extern u32 __hash_mask_sites_start[], __hash_mask_sites_end[];
extern u32 __hash_base_sites_start[], __hash_base_sites_end[];
}

constinit bat_pair_set bat_registers[4] = {};
// The kernel's page directory: the reference the hashed table and the TLB reload copy from.
extern "C" [[gnu::aligned(4096)]] constinit unsigned long swapper_pg_dir[1024] = {};
constinit bat_range bat_ranges[4] = {};
constinit int next_io_bat = 0;
constinit u32 sdr1_value = 0;
constinit unsigned long total_memory, total_lowmem, max_memory, bat2_size, bat3_size;
constinit unsigned long io_virt_bottom = 0;
constinit unsigned long ppc_memstart = 0;
constinit unsigned long ppc_memoffset = 0;



static inline void progress(const char* text, unsigned code) {
    if (ppc_md.boot_progress) ppc_md.boot_progress(text, code);
}

static inline bool is_601() { return cur_cpu_spec[0]->kernel_features & feature_601; }

asmlinkage void bat_set(int number, unsigned long virt, unsigned long phys, unsigned long size,
                        int flags) {
    unsigned long code = (size >> 17) - 1;
    bat_pair_set& b = bat_registers[number];
    if (!is_601()) {
        u32 upper = virt | (code << 2) | 2;
        if (flags & pte_user) upper |= 3;
        u32 lower = phys | (flags & 0x78) | ((flags & pte_rw) ? 2 : 1);
        b.du = upper;
        b.dl = lower;
        if (flags & pte_guarded) {
            b.iu = b.il = 0;
        } else {
            b.iu = upper;
            b.il = lower;
        }
    } else {
        u32 pp = (flags & pte_rw) ? ((flags & pte_user) ? 2 : 0) : 3;
        b.iu = virt | (flags & 0x70) | pp | 4;
        b.il = phys | code | 0x40;
        b.du = b.dl = 0;
    }
    bat_ranges[number] = {virt, virt + ((code + 1) << 17) - 1, phys};
}

asmlinkage unsigned long bat_virt_to_phys(unsigned long address) {
    for (const bat_range& r : bat_ranges)
        if (r.limit && address >= r.start && address <= r.limit) return r.phys + address - r.start;
    return 0;
}

asmlinkage unsigned long bat_phys_to_virt(unsigned long phys) {
    for (const bat_range& r : bat_ranges)
        if (r.limit && phys >= r.phys && phys <= r.phys + (r.limit - r.start))
            return r.start + phys - r.phys;
    return 0;
}

static constexpr bool power_of_two(unsigned long v) { return v && !(v & (v - 1)); }

asmlinkage void io_block_map(unsigned long virt, unsigned long phys, unsigned int size, int flags) {
    if (virt > KERNELBASE && virt < io_virt_bottom) io_virt_bottom = virt;
    // The 601's blocks stop at 8 MB; larger ones go through the page tables.
    unsigned long largest = is_601() ? 0x800000 : 0x10000000;
    if (next_io_bat < 2 && power_of_two(size) && size >= 0x20000 && size <= largest &&
        !(virt & (size - 1)) && !(phys & (size - 1))) {
        bat_set(next_io_bat++, virt, phys, size, flags);
        return;
    }
    for (unsigned long off = 0; off < size; off += PAGE_SIZE)
        if (kernel_map_page(virt + off, phys + off, flags)) return;
}

// "mem=" wherever it starts a word, the last one winning; "nobats" anywhere.
static __init void mmu_command_line_scan(const char* line) {
    for (const char* p = line; *p; ++p) {
        if (p[0] == 'n' && !strncmp(p, "nobats", 6)) ruze_nobats = 1;
        if ((p == line || p[-1] == ' ') && !strncmp(p, "mem=", 4)) {
            char* end;
            unsigned long v = simple_strtoul(p + 4, &end, 0);
            if (*end == 'k' || *end == 'K') v <<= 10;
            else if (*end == 'm' || *end == 'M') v <<= 20;
            max_memory = v;
        }
    }
}

static constexpr unsigned long floor_power_of_two(unsigned long v) {
    unsigned long p = 1;
    while (p <= v / 2) p <<= 1;
    return v ? p : 0;
}

static __init void bat_sizes() {
    unsigned long largest = is_601() ? 0x800000 : 0x10000000;
    unsigned long align = ppc_memstart & -ppc_memstart;
    if (align && align < largest) largest = align;
    bat2_size = floor_power_of_two(total_lowmem);
    if (bat2_size > largest) bat2_size = largest;
    unsigned long rest = total_lowmem - bat2_size;
    bat3_size = 0;
    if (rest) {
        bat3_size = floor_power_of_two(rest);
        if (bat3_size > largest) bat3_size = largest;
        rest -= bat3_size;
    }
    printk("<6>Memory BAT mapping: BAT2=%ldMb, BAT3=%ldMb, residual: %ldMb\n", bat2_size >> 20,
           bat3_size >> 20, rest >> 20);
    if (total_lowmem > 0x30000000) {
        total_lowmem = 0x30000000;
        printk("<6>Warning, memory limited to %ld Mb, use CONFIG_HIGHMEM to reach %ld Mb\n", 768L,
               768L);
        total_memory = total_lowmem;
    }
}

static __init void hash_table_setup() {
    if (!(cur_cpu_spec[0]->kernel_features & feature_hash_table)) {
        hash_table = nullptr;
        hash_table_size = 0;
        hash_table_end = nullptr;
        return;
    }
    progress("hash:enter", 0x105);
    unsigned long groups = total_memory >> 15;
    if (groups < 1024) groups = 1024;
    unsigned long g = 1;
    while (g < groups) g <<= 1;
    groups = g;
    hash_table_size = groups * 64;
    progress("hash:find piece", 0x322);
    hash_table = static_cast<u32*>(memory_pieces_find(hash_table_size, hash_table_size));
    // Plain stores rather than dcbz: the vectors are not in place yet, and a processor that
    // no set-up routine touched may still have its data cache off.
    for (volatile u32* p = hash_table; p < hash_table + hash_table_size / 4; p += 8)
        for (int k = 0; k < 8; ++k) p[k] = 0;
    hash_table_end = hash_table + hash_table_size / 4;
    sdr1_value = __pa(hash_table) | ((groups - 1) >> 10);
    printk("Total memory = %ldMB; using %ldkB for hash table (at %p)\n", total_memory >> 20,
           (unsigned long)hash_table_size >> 10, hash_table);
    progress("hash:patch", 0x345);
    int bits = 0;
    while ((1ul << bits) < groups) ++bits;
    if (bits > 16) bits = 16;
    // rlwinm rd, rs, 6, MB, 25 keeps the group index bits; oris adds the table's base.
    for (u32* site = __hash_mask_sites_start; site < __hash_mask_sites_end; ++site) {
        u32* insn = reinterpret_cast<u32*>(*site);
        *insn = (*insn & ~(0x1f << 6)) | ((26 - bits) << 6);
        flush_icache_range((unsigned long)insn, (unsigned long)insn + 4);
    }
    for (u32* site = __hash_base_sites_start; site < __hash_base_sites_end; ++site) {
        u32* insn = reinterpret_cast<u32*>(*site);
        *insn = (*insn & 0xffff0000) | (__pa(hash_table) >> 16);
        flush_icache_range((unsigned long)insn, (unsigned long)insn + 4);
    }
    hash_table_mask = groups - 1;
    progress("hash:done", 0x205);
}

static __init void ram_map() {
    if (!ruze_nobats) {
        bat_set(2, KERNELBASE, ppc_memstart, bat2_size, pte_kernel_data);
        if (bat2_size < total_lowmem && bat3_size)
            bat_set(3, KERNELBASE + bat2_size, ppc_memstart + bat2_size, bat3_size,
                    pte_kernel_data);
    }
    unsigned long text_end = (unsigned long)_etext;
    for (unsigned long off = 0; off < total_lowmem; off += PAGE_SIZE) {
        unsigned long v = KERNELBASE + off;
        if (kernel_map_page(v, ppc_memstart + off, v < text_end ? pte_kernel_text : pte_kernel_data))
            break;
    }
}

asmlinkage __init void mmu_boot_init() {
    progress("MMU:enter", 0x111);
    mmu_command_line_scan(cmd_line);
    total_memory = ppc_md.memory_end_find ? ppc_md.memory_end_find() : 0;
    if (max_memory && max_memory < total_memory) total_memory = max_memory;
    total_lowmem = total_memory;
    bat_sizes();
    avail_memory_init(total_lowmem);
    progress("MMU:hw init", 0x300);
    hash_table_setup();
    progress("MMU:mapin", 0x301);
    ram_map();
    io_virt_bottom = 0xfe000000;
    progress("MMU:setio", 0x302);
    if (ppc_md.io_mappings_setup) ppc_md.io_mappings_setup();
    mmu_context_map[0] = 1;
    next_mmu_context = 1;
    progress("MMU:exit", 0x211);
}
