// The processor table and the work done on it with translation off: identifying the processor,
// patching out the feature-dependent ranges that do not apply, and running its set-up routine.
// Until translation goes on every link address is turned into a usable one by the run offset.
#include <asm/cputable.h>
#include <asm/processor.h>
#include <tavek/compiler.h>

// The boot path runs at an address other than the linked one, so early_boot_setup first finds the
// offset between the two, clears the BSS, records the matching table row and patches the code for
// that row's features. The order is fixed, since patching reads the row that identification
// stored. cpu_setup_call is a separate entry that needs the recorded row too. Pointers kept in
// memory stay link addresses, and each routine adds the offset when it follows one.
asmlinkage void cpu_setup_none(unsigned long, int, processor_spec*);
asmlinkage void cpu_setup_603(unsigned long, int, processor_spec*);
asmlinkage void cpu_setup_604(unsigned long, int, processor_spec*);
asmlinkage void cpu_setup_750(unsigned long, int, processor_spec*);
asmlinkage void cpu_setup_750cx(unsigned long, int, processor_spec*);
asmlinkage void cpu_setup_7410(unsigned long, int, processor_spec*);
asmlinkage void cpu_setup_745x(unsigned long, int, processor_spec*);

namespace {
// user_vec is user_std plus the bit 0x10000000; the 7400, 7410, 7450 and 7455 rows carry it.
constexpr u32 user_601 = 0xad000000, user_std = 0x8c000000, user_vec = 0x9c000000;

// Feature words named by their bits; the comments of the table are the row's character.
constexpr u32 f_603 = feature_split_cache | feature_doze | feature_time_base | feature_nap;
constexpr u32 f_604 = feature_split_cache | feature_time_base | feature_604_monitor |
                      feature_hash_table;
constexpr u32 f_750 = feature_split_cache | feature_l2_control | feature_doze |
                      feature_time_base | feature_hash_table | feature_nap;
constexpr u32 f_750t = f_750 | feature_thermal_unit;
constexpr u32 f_7450 = feature_split_cache | feature_l2_control | feature_7450_family |
                       feature_time_base | feature_hash_table | feature_l3_control;
constexpr u32 f_7450_l3nap = f_7450 | feature_nap | feature_l3_stops_nap | feature_nap_l2_prefetch;
constexpr u32 f_7450_nap = f_7450 | feature_nap | feature_nap_l2_prefetch;
// Renumbering a feature bit or changing a combination stops the build here. As a check, f_7450 is
// 0x0a47, nap and its L2 prefetch bit add 0x2400 to make 0x2e47, and feature_l3_stops_nap adds
// 0x1000 to make 0x3e47.
static_assert(f_603 == 0x0461 && f_604 == 0x02c1 && f_750 == 0x0663 && f_750t == 0x0673);
static_assert(f_7450 == 0x0a47 && f_7450_l3nap == 0x3e47 && f_7450_nap == 0x2e47);

// The sum may wrap, which is how a lower run address is reached: link address 0xc0012000 with
// offset 0x40000000 gives 0x00012000.
template <class T> inline T* at_run(T* p, unsigned long offset) {
    return reinterpret_cast<T*>(reinterpret_cast<unsigned long>(p) + offset);
}
}  // namespace

// Row order matters: the first match wins and the last row matches every processor.
constinit processor_spec cpu_specs[processor_table_rows] = {
    {0xffff0000, 0x00010000, "601", feature_601 | feature_hash_table, user_601, 32, 32, cpu_setup_none},
    {0xffff0000, 0x00030000, "603", f_603, user_std, 32, 32, cpu_setup_603},
    {0xffff0000, 0x00060000, "603e", f_603, user_std, 32, 32, cpu_setup_603},
    {0xffff0000, 0x00070000, "603ev", f_603, user_std, 32, 32, cpu_setup_603},
    {0xffff0000, 0x00040000, "604", f_604, user_std, 32, 32, cpu_setup_604},
    {0xfffff000, 0x00090000, "604e", f_604, user_std, 32, 32, cpu_setup_604},
    {0xffff0000, 0x00090000, "604r", f_604, user_std, 32, 32, cpu_setup_604},
    {0xffff0000, 0x000a0000, "604ev", f_604, user_std, 32, 32, cpu_setup_604},
    {0xffffffff, 0x00084202, "740/750", f_750, user_std, 32, 32, cpu_setup_750},
    {0xfffff000, 0x00083000, "745/755", f_750t, user_std, 32, 32, cpu_setup_750},
    {0xffffff00, 0x00082200, "750CX", f_750t, user_std, 32, 32, cpu_setup_750cx},
    {0xffffffff, 0x70000200, "750FX", f_750t | feature_no_dpm, user_std, 32, 32, cpu_setup_750},
    {0xffff0000, 0x70000000, "750FX", f_750t | feature_dual_pll, user_std, 32, 32, cpu_setup_750},
    {0xffff0000, 0x00080000, "740/750", f_750t, user_std, 32, 32, cpu_setup_750},
    {0xffffffff, 0x000c1101, "7400 (1.1)", f_750, user_vec, 32, 32, cpu_setup_750},
    {0xffff0000, 0x000c0000, "7400", f_750t, user_vec, 32, 32, cpu_setup_750},
    {0xffff0000, 0x800c0000, "7410", f_750t, user_vec, 32, 32, cpu_setup_7410},
    {0xffffffff, 0x80000200, "7450", f_7450, user_vec, 32, 32, cpu_setup_745x},
    {0xffffffff, 0x80000201, "7450", f_7450_l3nap, user_vec, 32, 32, cpu_setup_745x},
    {0xffff0000, 0x80000000, "7450", f_7450_nap, user_vec, 32, 32, cpu_setup_745x},
    {0xffffff00, 0x80010100, "7455", f_7450, user_vec, 32, 32, cpu_setup_745x},
    {0xffffffff, 0x80010200, "7455", f_7450_l3nap, user_vec, 32, 32, cpu_setup_745x},
    {0xffff0000, 0x80010000, "7455", f_7450_nap, user_vec, 32, 32, cpu_setup_745x},
    {0x7fff0000, 0x00810000, "82xx", feature_split_cache | feature_doze | feature_time_base, user_std, 32, 32, cpu_setup_603},
    {0x00000000, 0x00000000, "(generic PPC)", feature_split_cache | feature_time_base | feature_hash_table, user_std, 32, 32, cpu_setup_none},
};

// Holds link addresses, usable directly once translation is on; before that both this array and
// the row it points to need the offset. There is one slot, so cpu must be 0.
processor_spec* cur_cpu_spec[1];
// The non-zero line sizes live in initialised data, so clearing the BSS at boot leaves them alone.
constinit unsigned long icache_line_bytes = 32, dcache_line_bytes = 32, ucache_line_bytes = 0;
constinit u32 idle_saved_msscr0[1] = {0}, idle_saved_hid1[1] = {0};

// Exact rows must stand before the broad ones of the same family: 0x000c1101 stops at "7400
// (1.1)", while 0x000c0209 fails that full mask and reaches "7400" through 0xffff0000. The
// fallback return covers a table without a catch-all row.
asmlinkage int processor_row_match(const processor_spec* table, int rows, u32 pvr) {
    for (int i = 0; i < rows; ++i)
        if ((pvr & table[i].version_mask) == table[i].version_value) return i;
    return rows - 1;
}

asmlinkage __init void cpu_identify(unsigned long offset, int cpu) {
    int row = processor_row_match(at_run(&cpu_specs[0], offset), processor_table_rows,
                                  mfspr(SPRN_PVR));
    // The slot is reached through the offset, but the value stored is the plain link address,
    // because readers such as cpuinfo_show follow it with translation on.
    at_run(&cur_cpu_spec[0], offset)[cpu] = &cpu_specs[row];
}

// Used with translation off at boot and by the test image on a fixture; the caches are kept
// coherent per patched word because the patched code may run before any global flush.
asmlinkage int feature_fixups_apply(u32 features, feature_fixup* first, feature_fixup* last,
                                    unsigned long offset) {
    int patched = 0;
    for (feature_fixup* f = first; f < last; ++f) {
        // A range is kept when the masked features equal value, so value 0 keeps code for
        // processors that lack the feature and value equal to mask keeps code for those that have
        // it. Empty ranges are skipped and not counted.
        if ((features & f->mask) == f->value || f->start >= f->end) continue;
        for (u32 a = f->start; a < f->end; a += 4) {
            u32* word = reinterpret_cast<u32*>(a + offset);
            *word = 0x60000000;
            // The new word has to reach memory before the instruction cache line is dropped, or
            // the old instruction could be fetched again. Processors without split caches skip
            // this.
            if (features & feature_split_cache)
                asm volatile("dcbst 0,%0; sync; icbi 0,%0" : : "r"(word) : "memory");
        }
        // Discards instructions already fetched from the range.
        asm volatile("sync; isync" : : : "memory");
        // Counts ranges, not words.
        ++patched;
    }
    return patched;
}

asmlinkage __init void cpu_feature_patch(unsigned long offset) {
    // Two steps are needed: the inner at_run reaches the pointer variable, the outer one the row
    // it names.
    processor_spec* row = at_run(*at_run(&cur_cpu_spec[0], offset), offset);
    feature_fixups_apply(row->kernel_features, at_run(__start___ftr_fixup, offset),
                         at_run(__stop___ftr_fixup, offset), offset);
}

asmlinkage __init void cpu_setup_call(unsigned long offset, int cpu) {
    processor_spec* row = at_run(at_run(&cur_cpu_spec[0], offset)[cpu], offset);
    // The routine's address in the table is a link address as well, so it is moved before the
    // call.
    auto routine = at_run(reinterpret_cast<char*>(row->setup_routine), offset);
    reinterpret_cast<void (*)(unsigned long, int, processor_spec*)>(routine)(offset, cpu, row);
}

extern "C" char __bss_start[], _end[];

asmlinkage __init unsigned long early_boot_setup() {
    unsigned long offset = run_offset();
    // This must come before cpu_identify: cur_cpu_spec has no initialiser and lies in the BSS, so
    // clearing later would erase the row just found.
    for (u32* p = at_run(reinterpret_cast<u32*>(__bss_start), offset),
             *e = at_run(reinterpret_cast<u32*>(_end), offset);
         p < e; ++p)
        *p = 0;
    cpu_identify(offset, 0);
    cpu_feature_patch(offset);
    // Where link address 0xc0000000 lies at present: for a kernel running at 0 the offset is
    // 0x40000000 and the 32-bit sum wraps to 0.
    return offset + 0xc0000000;
}
