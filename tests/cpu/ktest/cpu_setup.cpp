// What the processor set-up routines leave behind, judged against the matched row: caches
// on, the HID0 bits of the family, DPM unless the row forbids it, nap withdrawn where the PLL
// or the L3 cache rule it out, and the registers the idle loop restores on wake-up.
#include <asm/cputable.h>
#include <asm/processor.h>
#include <tavek/ktest.h>

namespace {
const processor_spec* row() { return cur_cpu_spec[0]; }
int row_index() { return int(row() - cpu_specs); }
}  // namespace

KTEST(cpu_setup, caches_and_hid0) {
    int r = row_index();
    KT_EXPECT(r >= 0 && r < processor_table_rows);
    if (r == 0 || r == 24) return;  // no set-up: the 601 and the generic row keep HID0 as found
    unsigned long hid0 = mfspr(SPRN_HID0);
    KT_EXPECT_EQ(hid0 & (HID0_ICE | HID0_DCE), unsigned(HID0_ICE | HID0_DCE));
    if (r >= 4 && r <= 7) KT_EXPECT_EQ(hid0 & 0x86, 0x84u);  // SIED, BHTE; BTCD back to 0
    if (r >= 8 && r <= 16) {
        KT_EXPECT_EQ(hid0 & 0xac, 0xacu);
        KT_EXPECT_EQ(hid0 & 0x200, 0u);
        KT_EXPECT_EQ(mfspr(SPRN_ICTC), 0u);
    }
    if (r >= 17 && r <= 22) {
        KT_EXPECT_EQ(hid0 & 0xbc, 0xbcu);
        KT_EXPECT_EQ(hid0 & 0x203, 0u);
        KT_EXPECT_EQ(mfspr(SPRN_MSSCR0) & 3, 3u);
    }
    if (r >= 8 && r <= 22)
        KT_EXPECT_EQ(bool(hid0 & HID0_DPM), !(row()->kernel_features & feature_no_dpm));
}

KTEST(cpu_setup, nap_withdrawn_where_ruled_out) {
    int r = row_index();
    // the rows' own nap bits as the table declares them
    static const bool declared[processor_table_rows] = {
        0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 0, 0};
    bool table_nap = declared[r];
    bool nap = row()->kernel_features & feature_nap;
    bool withdrawn = false;
    if (r == 10) {
        unsigned pll = mfspr(SPRN_HID1) >> 28;
        withdrawn = pll == 7 || pll == 9 || pll == 11;
    }
    if ((r == 18 || r == 21) && (mfspr(SPRN_L3CR) & 0x80000000)) withdrawn = true;
    KT_EXPECT_EQ(nap, table_nap && !withdrawn);
}

KTEST(cpu_setup, wake_up_registers_saved) {
    u32 f = row()->kernel_features;
    if ((f & feature_nap) && (f & feature_dual_pll))
        KT_EXPECT_EQ(idle_saved_hid1[0], u32(mfspr(SPRN_HID1)));
    if ((f & feature_nap) && (f & feature_nap_l2_prefetch))
        KT_EXPECT_EQ(idle_saved_msscr0[0] | 3, u32(mfspr(SPRN_MSSCR0)) | 3);
    KT_EXPECT_EQ(mfspr(SPRN_HID0) & HID0_NAP, 0u);
}
