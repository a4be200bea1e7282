// The alignment fix-up on a fake frame: DSISR as the processor builds it from the instruction
// word, DAR the misaligned address in a kernel buffer.
#include <tavek/ktest.h>
#include <asm/alignment.h>
#include <asm/ptrace.h>
#include <tavek/string.h>
#include "fault_window.h"

namespace {

// DSISR of an instruction word, as the processor reports it.
u32 dsisr_of(u32 insn) {
    // The index is built differently for the two instruction forms, so one operation has two: lwz
    // (opcode 32) gives 0x00 and lwzx (extended opcode 23) gives 0x60.
    u32 opcode = insn >> 26, index;
    if (opcode == 31) {
        u32 xo = (insn >> 1) & 0x3ff;
        index = ((xo & 3) << 5) | (((xo >> 5) & 1) << 4) | ((xo >> 6) & 0xf);
    } else {
        index = ((opcode & 1) << 4) | ((opcode >> 1) & 0xf);
    }
    // Index, target register and base register are packed side by side. For lwz with registers 5
    // and 3 this is 5 << 5 | 3 = 0xa3. The displacement isn't kept, so the address can come only
    // from DAR.
    return (index << 10) | (((insn >> 21) & 0x1f) << 5) | ((insn >> 16) & 0x1f);
}
// The displacement stays zero, as dsisr_of drops it anyway and run supplies the address.
constexpr u32 d_form(u32 opcode, u32 rt, u32 ra) { return opcode << 26 | rt << 21 | ra << 16; }
constexpr u32 x_form(u32 xo, u32 rt, u32 ra) { return 31u << 26 | rt << 21 | ra << 16 | xo << 1; }

// The buffer's alignment makes an offset into it equal to the misalignment within a 32-byte line.
struct fake_fault {
    exception_frame frame;
    alignas(32) u8 buf[96];

    // Leaves the general registers alone, so a test sets them between reset and run. The default
    // msr has MSR_PR clear, which means kernel mode.
    int run(u32 insn, unsigned offset, unsigned long msr = 0) {
        frame.dsisr = dsisr_of(insn);
        frame.dar = reinterpret_cast<unsigned long>(buf + offset);
        frame.msr = msr;
        frame.trap = 0x600;
        return fix_alignment(&frame);
    }
    // The 0x5a fill lets tests spot writes outside the expected bytes.
    void reset() {
        memset(&frame, 0, sizeof(frame));
        memset(buf, 0x5a, sizeof(buf));
    }
};

// The fix-up uses the current thread's saved floating-point state as its registers, so a test that
// changes it must hold one of these. The destructor puts the state back however the scope is left.
struct saved_fp {
    u64 regs[32];
    u64 status;
    saved_fp() {
        memcpy(regs, current->thread.fp_regs, sizeof(regs));
        status = current->thread.fp_status;
    }
    ~saved_fp() {
        memcpy(current->thread.fp_regs, regs, sizeof(regs));
        current->thread.fp_status = status;
    }
};

}  // namespace

KTEST(alignment, table_entries) {
    // Opcode 42 has index 0x05 and its update form 43 has 0x15: same length, with flags that
    // differ only in bit 0x10.
    struct row {
        unsigned index, length, flags;
    } rows[] = {
        {0x00, 4, 0x01}, {0x60, 4, 0x01}, {0x05, 2, 0x05}, {0x07, 4, 0x21}, {0x08, 4, 0x49},
        {0x0b, 8, 0x0a}, {0x15, 2, 0x15}, {0x17, 4, 0x22}, {0x1a, 4, 0x5a}, {0x7b, 8, 0x1a},
        {0x29, 0, 0x81}, {0x2a, 0, 0x82}, {0x42, 0, 0x82}, {0x48, 4, 0x41}, {0x4e, 2, 0x42},
        {0x5f, 0, 0x82}, {0x01, 0, 0x00}, {0x7f, 0, 0x00},
    };
    for (const row& r : rows) {
        KT_EXPECT_EQ(alignment_table[r.index].length, r.length);
        KT_EXPECT_EQ(alignment_table[r.index].flags, r.flags);
    }
}

KTEST(alignment, integer_loads) {
    static fake_fault f;
    struct row {
        u32 insn;
        u8 bytes[4];
        u32 want;
    } rows[] = {
        {d_form(32, 5, 3), {0x11, 0x22, 0x33, 0x44}, 0x11223344},  // lwz
        {x_form(23, 5, 3), {0x11, 0x22, 0x33, 0x44}, 0x11223344},  // lwzx
        {d_form(40, 5, 3), {0x80, 0x01}, 0x00008001},              // lhz
        {d_form(42, 5, 3), {0x80, 0x01}, 0xffff8001},              // lha
        {d_form(42, 5, 3), {0x7f, 0x01}, 0x00007f01},
        {x_form(343, 5, 3), {0x80, 0x01}, 0xffff8001},             // lhax
        {x_form(790, 5, 3), {0x80, 0x01}, 0x00000180},             // lhbrx
        {x_form(534, 5, 3), {0x11, 0x22, 0x33, 0x44}, 0x44332211}, // lwbrx
    };
    for (const row& r : rows) {
        f.reset();
        f.frame.gpr[3] = 0x1111;
        // A full old value shows whether the upper half is really replaced: the bytes 80 01 must
        // give 0x00008001 for lhz but 0xffff8001 for lha.
        f.frame.gpr[5] = 0xdeadbeef;
        memcpy(f.buf + 3, r.bytes, 4);
        KT_EXPECT_EQ(f.run(r.insn, 3), 1);
        KT_EXPECT_EQ(f.frame.gpr[5], r.want);
        KT_EXPECT_EQ(f.frame.gpr[3], 0x1111);  // not an update form
    }
}

KTEST(alignment, integer_stores) {
    static fake_fault f;
    struct row {
        u32 insn;
        unsigned length;
        u8 want[4];
    } rows[] = {
        {d_form(36, 6, 4), 4, {0xde, 0xad, 0xbe, 0xef}},   // stw
        {x_form(151, 6, 4), 4, {0xde, 0xad, 0xbe, 0xef}},  // stwx
        {d_form(44, 6, 4), 2, {0xbe, 0xef}},               // sth
        {x_form(918, 6, 4), 2, {0xef, 0xbe}},              // sthbrx
        {x_form(662, 6, 4), 4, {0xef, 0xbe, 0xad, 0xde}},  // stwbrx
    };
    for (const row& r : rows) {
        f.reset();
        f.frame.gpr[6] = 0xdeadbeef;
        KT_EXPECT_EQ(f.run(r.insn, 5), 1);
        KT_EXPECT(memcmp(f.buf + 5, r.want, r.length) == 0);
        // The bytes just before and after the stored ones must be untouched. For a half-word at
        // offset 5 these are 4 and 7.
        KT_EXPECT(f.buf[4] == 0x5a && f.buf[5 + r.length] == 0x5a);
    }
}

KTEST(alignment, update_forms_set_the_base) {
    static fake_fault f;
    const u32 forms[] = {d_form(33, 5, 7), x_form(55, 5, 7), d_form(37, 5, 7),
                         d_form(43, 5, 7), d_form(45, 5, 7), x_form(311, 5, 7)};
    for (u32 insn : forms) {
        f.reset();
        // Starting from zero shows that the base register receives the faulting address itself and
        // not a sum with its old value.
        f.frame.gpr[7] = 0;
        KT_EXPECT_EQ(f.run(insn, 9), 1);
        KT_EXPECT_EQ(f.frame.gpr[7], reinterpret_cast<unsigned long>(f.buf + 9));
    }
}

KTEST(alignment, floating_point) {
    static fake_fault f;
    // Declared before any floating-point register is changed, so it captures the task's real
    // state.
    saved_fp keep;
    thread_state& t = current->thread;

    f.reset();
    const u8 d[8] = {0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18};
    memcpy(f.buf + 2, d, 8);
    KT_EXPECT_EQ(f.run(d_form(50, 12, 3), 2), 1);  // lfd
    KT_EXPECT_EQ(t.fp_regs[12], 0x400921fb54442d18ull);
    t.fp_regs[13] = 0x0123456789abcdefull;
    KT_EXPECT_EQ(f.run(d_form(54, 13, 3), 18), 1);  // stfd
    const u8 stored[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    KT_EXPECT(memcmp(f.buf + 18, stored, 8) == 0);

    const u8 one_and_a_half[4] = {0x3f, 0xc0, 0x00, 0x00};
    memcpy(f.buf + 30, one_and_a_half, 4);
    t.fp_status = 0;
    KT_EXPECT_EQ(f.run(d_form(48, 14, 3), 30), 1);  // lfs
    // 1.5 in its double form, since a single is widened when loaded.
    KT_EXPECT_EQ(t.fp_regs[14], 0x3ff8000000000000ull);

    // stfs rounds under the task's own mode: 1 + 0.75 ulp of a single.
    struct row {
        // The low two bits are the rounding mode: 0 rounds to nearest and 1 toward zero. The value
        // lies three quarters of the way to the next single, so nearest gives 0x3f800001 and
        // truncation gives 0x3f800000.
        u64 fpscr;
        u32 want;
    } rounding[] = {{0, 0x3f800001}, {1, 0x3f800000}};
    for (const row& r : rounding) {
        t.fp_regs[15] = 0x3ff0000018000000ull;
        t.fp_status = r.fpscr;
        KT_EXPECT_EQ(f.run(d_form(52, 15, 3), 41), 1);  // stfs
        // Assembled byte by byte, most significant first, because offset 41 is misaligned for a
        // word.
        u32 single = u32(f.buf[41]) << 24 | u32(f.buf[42]) << 16 | u32(f.buf[43]) << 8 | f.buf[44];
        KT_EXPECT_EQ(single, r.want);
        KT_EXPECT_EQ(t.fp_status & 3, r.fpscr);
    }
    // The inexact result is recorded in the task's FPSCR.
    KT_EXPECT(t.fp_status & 0x02000000);
}

KTEST(alignment, refused_forms_get_sigbus) {
    static fake_fault f;
    const u32 forms[] = {
        d_form(46, 5, 3),   // lmw
        d_form(47, 5, 3),   // stmw
        x_form(150, 5, 3),  // stwcx.
        x_form(597, 5, 3),  // lswi
        x_form(661, 5, 3),  // stswx
    };
    for (u32 insn : forms) {
        f.reset();
        f.frame.gpr[5] = 0x77;
        // 0 means not handled, as opposed to 1 for done and -14 for a bad address. A length in the
        // table isn't enough to be handled: lmw has index 0x07, listed with length 4, and is
        // refused all the same.
        KT_EXPECT_EQ(f.run(insn, 1), 0);
        KT_EXPECT_EQ(f.frame.gpr[5], 0x77);
        KT_EXPECT(f.buf[1] == 0x5a && f.buf[4] == 0x5a);
    }
}

KTEST(alignment, dcbz_zeroes_the_whole_line) {
    static fake_fault f;
    f.reset();
    // Address 45 lies in the line from 32 to 63, so the whole line is cleared and not just the
    // bytes from 45 on.
    KT_EXPECT_EQ(f.run(x_form(1014, 0, 3), 32 + 13), 1);
    bool zero = true;
    for (int i = 32; i < 64; ++i) zero &= f.buf[i] == 0;
    KT_EXPECT(zero);
    KT_EXPECT(f.buf[31] == 0x5a && f.buf[64] == 0x5a);
}

KTEST(alignment, bad_addresses_are_efault) {
    static fake_fault f;
    f.reset();
    // User mode with the user limit: a range reaching 0x80000000.
    unsigned long saved = current->thread.address_limit;
    // The limit belongs to the running thread, so it is put back before the kernel-mode part
    // below.
    current->thread.address_limit = 1;
    f.frame.dsisr = dsisr_of(d_form(32, 5, 3));
    // Four bytes from here end beyond 0x80000000, so the start is in range but the access isn't.
    f.frame.dar = 0x7ffffffe;
    f.frame.msr = MSR_PR;
    KT_EXPECT_EQ(fix_alignment(&f.frame), -14);
    f.frame.dsisr = dsisr_of(x_form(1014, 0, 3));
    f.frame.dar = 0xc0000040;  // dcbz outside user space
    KT_EXPECT_EQ(fix_alignment(&f.frame), -14);
    current->thread.address_limit = saved;

    // An access that runs into an unmapped page.
    fault_window w;
    KT_EXPECT(w.open_kernel());
    // A failed expectation is only recorded, so without this return the test would go on to use a
    // page it may not have.
    if (kt->failures) return;
    memset(w.page + PAGE_SIZE - 2, 0x12, 2);
    f.frame.msr = 0;
    f.frame.dsisr = dsisr_of(d_form(32, 5, 3));
    // Two bytes of the word lie inside the page and two beyond it, so the load faults halfway.
    f.frame.dar = reinterpret_cast<unsigned long>(w.end() - 2);
    f.frame.gpr[5] = 0x99;
    KT_EXPECT_EQ(fix_alignment(&f.frame), -14);
    // A load that faults must not leave a partial value in its register.
    KT_EXPECT_EQ(f.frame.gpr[5], 0x99);
    // This store may reach the two mapped bytes before it faults, which is why they are filled
    // again below.
    f.frame.dsisr = dsisr_of(d_form(36, 5, 3));  // stw
    KT_EXPECT_EQ(fix_alignment(&f.frame), -14);
    // With both bytes inside the page the value is right.
    memset(w.page + PAGE_SIZE - 2, 0x12, 2);
    f.frame.dsisr = dsisr_of(d_form(40, 5, 3));
    KT_EXPECT_EQ(fix_alignment(&f.frame), 1);
    KT_EXPECT_EQ(f.frame.gpr[5], 0x1212);
    w.close();
}
