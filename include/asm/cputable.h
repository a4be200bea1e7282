// The processor table, the feature bits the kernel tests, and the feature fix-up records that
// patch feature-dependent instruction ranges once the processor is known.
#pragma once

#define feature_split_cache 0x0001
#define feature_l2_control 0x0002
#define feature_7450_family 0x0004
#define feature_vector_unit 0x0008
#define feature_thermal_unit 0x0010
#define feature_doze 0x0020
#define feature_time_base 0x0040
#define feature_604_monitor 0x0080
#define feature_601 0x0100
#define feature_hash_table 0x0200
#define feature_nap 0x0400
#define feature_l3_control 0x0800
#define feature_l3_stops_nap 0x1000
#define feature_nap_l2_prefetch 0x2000
#define feature_dual_pll 0x4000
#define feature_no_dpm 0x8000

#define user_feature_32 0x80000000
#define user_feature_601 0x20000000
#define user_feature_vector 0x10000000
#define user_feature_fpu 0x08000000
#define user_feature_mmu 0x04000000
#define user_feature_ucache 0x01000000

// Offsets in a processor_spec row, for the assembly that reads it with translation off.
#define CPU_SPEC_FEATURES 12

#ifdef __ASSEMBLY__
// An instruction range kept only when (features & mask) == value; nop'ed otherwise.
#define BEGIN_FTR_SECTION 97:
#define END_FTR_SECTION(msk, val)                                                            \
    98:                                                                                      \
    .pushsection __ftr_fixup, "a";                                                           \
    .align 2;                                                                                \
    .long msk, val, 97b, 98b;                                                                \
    .popsection
#define END_FTR_SECTION_IFSET(msk) END_FTR_SECTION((msk), (msk))
#define END_FTR_SECTION_IFCLR(msk) END_FTR_SECTION((msk), 0)
#else
#include <tavek/types.h>
#include <tavek/compiler.h>

struct processor_spec {
    u32 version_mask;
    u32 version_value;
    const char* display_name;
    u32 kernel_features;
    u32 user_features;
    u32 icache_line_size;
    u32 dcache_line_size;
    void (*setup_routine)(unsigned long offset, int cpu, processor_spec* spec);
};
static_assert(sizeof(processor_spec) == 32);
static_assert(__builtin_offsetof(processor_spec, kernel_features) == CPU_SPEC_FEATURES);

struct feature_fixup {
    u32 mask;
    u32 value;
    u32 start;
    u32 end;
};
static_assert(sizeof(feature_fixup) == 16);

constexpr int processor_table_rows = 25;
extern "C" processor_spec cpu_specs[processor_table_rows];
extern "C" processor_spec* cur_cpu_spec[1];
extern "C" feature_fixup __start___ftr_fixup[], __stop___ftr_fixup[];

extern "C" unsigned long icache_line_bytes, dcache_line_bytes, ucache_line_bytes;
extern "C" u32 idle_saved_msscr0[1], idle_saved_hid1[1];

asmlinkage unsigned long run_offset();
asmlinkage unsigned long early_boot_setup();
asmlinkage void cpu_identify(unsigned long offset, int cpu);
asmlinkage void cpu_feature_patch(unsigned long offset);
asmlinkage void cpu_setup_call(unsigned long offset, int cpu);
// Index of the first row matching pvr; a table ends with a row that matches every version.
asmlinkage int processor_row_match(const processor_spec* table, int rows, u32 pvr);
// Patches one list of records; split out so a fixture can be patched without touching the image.
asmlinkage int feature_fixups_apply(u32 features, feature_fixup* first, feature_fixup* last,
                                    unsigned long offset);

inline bool cpu_has_feature(u32 f) { return cur_cpu_spec[0]->kernel_features & f; }
#endif
