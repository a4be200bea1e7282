// L2 and L3 cache control on the processor the emulator runs: the set-up sequence leaves
// the register as asked with the invalidation done, and the "l2cr" tunable's text and writes.
#include "tests/fault/ktest/fault_window.h"
#include <asm/cputable.h>
#include <asm/l2cache.h>
#include <asm/processor.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/string.h>
#include <tavek/sysctl.h>

namespace {
struct fake_file {
    alignas(8) char bytes[64] = {};
    file* f() { return reinterpret_cast<file*>(bytes); }
    long long& position() { return sysctl_file_position(f()); }
};

int tunable_write(const char* text, size_t* length, fake_file& ff) {
    *length = strlen(text);
    return l2cr_sysctl_handler(nullptr, 1, ff.f(), const_cast<char*>(text), length);
}
}  // namespace

KTEST(l2cr, set_up_sequence) {
    if (!cpu_has_feature(feature_l2_control)) {
        KT_EXPECT_EQ(set_l2cr(0x80000000), -1);
        KT_EXPECT_EQ(get_l2cr(), 0);
        return;
    }
    unsigned long saved = get_l2cr();
    unsigned long msr = mfmsr(), hid0 = mfspr(SPRN_HID0);
    const struct {
        unsigned long value, want;
    } cases[] = {
        {0x80000000, 0x80000000},
        {0x00000000, 0x00000000},
        // The invalidate bit asked for is not kept; the other fields are.
        {0x90200000, 0x90000000},
        {0x30280000, 0x30080000},
        {0xa0000000, 0xa0000000},
    };
    for (const auto& c : cases) {
        KT_EXPECT_EQ(set_l2cr(c.value), 0);
        KT_EXPECT_EQ(get_l2cr(), c.want);
        KT_EXPECT_EQ(mfmsr(), msr);
        KT_EXPECT_EQ(mfspr(SPRN_HID0), hid0);
    }
    set_l2cr(saved);
}

KTEST(l2cr, l3_set_up_sequence) {
    if (!cpu_has_feature(feature_l3_control)) {
        KT_EXPECT_EQ(set_l3cr(0x80000000), -1);
        KT_EXPECT_EQ(get_l3cr(), 0);
        return;
    }
    unsigned long saved = get_l3cr();
    unsigned long msr = mfmsr();
    // Clock enable and invalidate are the sequence's own; enabling turns the clock on too.
    KT_EXPECT_EQ(set_l3cr(0x80000000), 0);
    KT_EXPECT_EQ(get_l3cr(), 0x8c000000);
    KT_EXPECT_EQ(set_l3cr(0x00000000), 0);
    KT_EXPECT_EQ(get_l3cr(), 0x04000000);
    KT_EXPECT_EQ(set_l3cr(0x88000400), 0);
    KT_EXPECT_EQ(get_l3cr(), 0x8c000000);
    KT_EXPECT_EQ(mfmsr(), msr);
    set_l3cr(saved);
}

KTEST(l2cr, register_text) {
    const struct {
        u32 value;
        const char* text;
    } cases[] = {
        {0x80000000, "0x80000000:  enabled, no parity, 2MB, clock disabled, flow-through burst "
                     "SRAM, copy-back, 0.5ns hold\n"},
        {0x00000000, "0x00000000:  disabled, no parity, 2MB, clock disabled, flow-through burst "
                     "SRAM, copy-back, 0.5ns hold\n"},
        {0xfffff000, "0xfffff000:  enabled, parity, 1MB, reserved(7), pipelined late-write SRAM, "
                     "data only, ZZ enabled, write-through, testing, (reserved3)ns hold, DLL slow, "
                     "diff clock, DLL bypass\n"},
        {0x6b010000, "0x6b010000:  disabled, parity, 512KB, +2.5 clock, pipelined burst SRAM, "
                     "copy-back, 1.0ns hold\n"},
    };
    char text[256];
    for (const auto& c : cases) {
        l2cr_describe(c.value, text, sizeof(text));
        KT_EXPECT_STREQ(text, c.text);
    }
}

KTEST(l2cr, tunable) {
    fake_file ff;
    char out[256];
    size_t length = sizeof(out);
    if (!cpu_has_feature(feature_l2_control)) {
        KT_EXPECT_EQ(l2cr_sysctl_handler(nullptr, 0, ff.f(), out, &length), -EFAULT);
        KT_EXPECT_EQ(tunable_write("0x80000000", &length, ff), -EFAULT);
        return;
    }
    unsigned long saved = get_l2cr();

    KT_EXPECT_EQ(tunable_write("0x80000000", &length, ff), 0);
    KT_EXPECT_EQ(length, 10);
    KT_EXPECT_EQ(ff.position(), 10);
    KT_EXPECT_EQ(get_l2cr(), 0x80000000);

    // Several values in turn, white space around them included in what was taken.
    ff.position() = 0;
    KT_EXPECT_EQ(tunable_write("  0x10000000\t0x90000000 \n", &length, ff), 0);
    KT_EXPECT_EQ(length, 25);
    KT_EXPECT_EQ(get_l2cr(), 0x90000000);

    // Text that does not start with a digit stops the loop: nothing written at all is an error.
    KT_EXPECT_EQ(tunable_write("abc", &length, ff), -EINVAL);
    KT_EXPECT_EQ(tunable_write("   ", &length, ff), -EINVAL);
    KT_EXPECT_EQ(get_l2cr(), 0x90000000);
    ff.position() = 0;
    KT_EXPECT_EQ(tunable_write("0x80000000 junk", &length, ff), 0);
    KT_EXPECT_EQ(length, 11);
    KT_EXPECT_EQ(get_l2cr(), 0x80000000);
    KT_EXPECT_EQ(tunable_write("0x90000000x", &length, ff), -EINVAL);
    KT_EXPECT_EQ(get_l2cr(), 0x80000000);

    ff.position() = 0;
    length = sizeof(out);
    memset(out, 0, sizeof(out));
    KT_EXPECT_EQ(l2cr_sysctl_handler(nullptr, 0, ff.f(), out, &length), 0);
    KT_EXPECT_STREQ(out, "0x80000000:  enabled, no parity, 2MB, clock disabled, flow-through "
                         "burst SRAM, copy-back, 0.5ns hold\n");
    KT_EXPECT_EQ(length, strlen(out));
    KT_EXPECT_EQ(ff.position(), (long long)strlen(out));
    // The whole text comes with the first read; reading on gives nothing.
    length = sizeof(out);
    KT_EXPECT_EQ(l2cr_sysctl_handler(nullptr, 0, ff.f(), out, &length), 0);
    KT_EXPECT_EQ(length, 0);
    // A short buffer takes the text's beginning.
    ff.position() = 0;
    length = 10;
    memset(out, 0, sizeof(out));
    KT_EXPECT_EQ(l2cr_sysctl_handler(nullptr, 0, ff.f(), out, &length), 0);
    KT_EXPECT_EQ(length, 10);
    KT_EXPECT_STREQ(out, "0x80000000");

    fault_window w;
    if (w.open_kernel()) {
        char* edge = reinterpret_cast<char*>(w.end());
        ff.position() = 0;
        length = 20;
        KT_EXPECT_EQ(l2cr_sysctl_handler(nullptr, 0, ff.f(), edge - 5, &length), -EFAULT);
        memcpy(edge - 4, "  0x", 4);
        length = 8;
        KT_EXPECT_EQ(l2cr_sysctl_handler(nullptr, 1, ff.f(), edge - 4, &length), -EFAULT);
        w.close();
    }
    set_l2cr(saved);
}
