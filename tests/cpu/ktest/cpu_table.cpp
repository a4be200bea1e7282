// The processor table's search order at its boundaries, and feature fix-ups applied to a
// fixture of code words.
#include <asm/cputable.h>
#include <tavek/ktest.h>
#include <asm/sections.h>

KTEST(cpu_table, rows_by_version) {
    static const struct {
        u32 pvr;
        int row;
    } cases[] = {
        {0x00010001, 0},  {0x00030001, 1},  {0x00060101, 2},  {0x00070101, 3},
        {0x00040103, 4},  {0x00090204, 5},  {0x00090fff, 5},  {0x00091101, 6},
        {0x0009f000, 6},  {0x000a0101, 7},  {0x00084202, 8},  {0x00084203, 13},
        {0x00083203, 9},  {0x00082201, 10}, {0x00082301, 13}, {0x70000200, 11},
        {0x70000201, 12}, {0x70000102, 12}, {0x00080202, 13}, {0x000c1101, 14},
        {0x000c1102, 15}, {0x800c1104, 16}, {0x80000200, 17}, {0x80000201, 18},
        {0x80000203, 19}, {0x80010101, 20}, {0x80010200, 21}, {0x80010302, 22},
        {0x00810101, 23}, {0x80811014, 23}, {0x00390000, 24}, {0xffffffff, 24},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(processor_row_match(cpu_specs, 25, c.pvr), c.row);
}

KTEST(cpu_table, feature_words) {
    KT_EXPECT_EQ(cpu_specs[0].kernel_features, 0x0300);
    KT_EXPECT_EQ(cpu_specs[0].user_features, 0xad000000u);
    KT_EXPECT_EQ(cpu_specs[11].kernel_features, 0x8673);
    KT_EXPECT_EQ(cpu_specs[12].kernel_features, 0x4673);
    KT_EXPECT_EQ(cpu_specs[14].kernel_features, 0x0663);
    KT_EXPECT_EQ(cpu_specs[17].kernel_features, 0x0a47);
    KT_EXPECT_EQ(cpu_specs[18].kernel_features, 0x3e47);
    KT_EXPECT_EQ(cpu_specs[22].kernel_features, 0x2e47);
    KT_EXPECT_EQ(cpu_specs[23].kernel_features, 0x0061);
    KT_EXPECT_EQ(cpu_specs[24].kernel_features, 0x0241);
    KT_EXPECT_STREQ(cpu_specs[24].display_name, "(generic PPC)");
}

namespace {
constexpr u32 nop = 0x60000000;
u32 code[12];
void code_fill() {
    for (u32 i = 0; i < 12; ++i) code[i] = 0x38600000 | i;  // li r3, i
}
u32 at(int i) { return u32(reinterpret_cast<unsigned long>(&code[i])); }
}  // namespace

KTEST(cpu_table, fixups_on_a_fixture) {
    code_fill();
    feature_fixup records[] = {
        {feature_nap, feature_nap, at(0), at(2)},   // kept: nap present
        {feature_doze, feature_doze, at(2), at(4)}, // patched: no doze
        {feature_no_dpm, 0, at(4), at(5)},          // kept: no_dpm clear
        {feature_l2_control, 0, at(5), at(7)},      // patched: L2 present
        {feature_vector_unit, feature_vector_unit, at(7), at(7)},  // empty range
        {feature_601, 0, at(8), at(11)},            // kept: not the 601
    };
    u32 features = feature_split_cache | feature_nap | feature_l2_control;
    KT_EXPECT_EQ(feature_fixups_apply(features, records, records + 6, 0), 2);
    const u32 want[12] = {0x38600000, 0x38600001, nop, nop, 0x38600004, nop,
                          nop,        0x38600007, 0x38600008, 0x38600009, 0x3860000a, 0x3860000b};
    for (int i = 0; i < 12; ++i) KT_EXPECT_EQ(code[i], want[i]);
}

KTEST(cpu_table, fixups_follow_the_run_offset) {
    code_fill();
    // Records at link addresses 0x100 apart from where the words really are.
    feature_fixup records[] = {{feature_hash_table, feature_hash_table, at(3) - 0x100, at(5) - 0x100}};
    KT_EXPECT_EQ(feature_fixups_apply(0, records, records + 1, 0x100), 1);
    KT_EXPECT_EQ(code[2], 0x38600002u);
    KT_EXPECT_EQ(code[3], nop);
    KT_EXPECT_EQ(code[4], nop);
    KT_EXPECT_EQ(code[5], 0x38600005u);
}

// The image's own list: every range lies in the kernel's code, and the ranges that do not
// apply to the running processor are no-ops throughout. Nap is left out: a set-up routine may
// withdraw it after the patching, which leaves the nap code in place.
KTEST(cpu_table, image_records) {
    const u32 text = u32(reinterpret_cast<unsigned long>(_stext));
    const u32 text_end = u32(reinterpret_cast<unsigned long>(_etext));
    const u32 init = u32(reinterpret_cast<unsigned long>(__init_begin));
    const u32 init_end = u32(reinterpret_cast<unsigned long>(__init_end));
    int records = 0, patched = 0;
    for (feature_fixup* f = __start___ftr_fixup; f < __stop___ftr_fixup; ++f, ++records) {
        KT_EXPECT(f->start <= f->end);
        KT_EXPECT((f->start >= text && f->end <= text_end) || (f->start >= init && f->end <= init_end));
        if ((cur_cpu_spec[0]->kernel_features & f->mask) == f->value || f->start >= init ||
            (f->mask & feature_nap))
            continue;
        for (u32 a = f->start; a < f->end; a += 4) KT_EXPECT_EQ(*reinterpret_cast<u32*>(a), nop);
        ++patched;
    }
    KT_EXPECT(records > 0);
    KT_EXPECT(patched > 0);
}
