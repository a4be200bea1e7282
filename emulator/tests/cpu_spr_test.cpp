// Special registers: privilege, strict-mode presence per model, cache-control quirks, and
// the same rules seen through real instructions.
#include "supervisor_fixture.h"

namespace ruze::test {
namespace {

// Exercises the emulated processor's special registers at two levels: the earlier tests call mfspr
// and mtspr directly on a Machine's Cpu::Impl, and the Program fixture runs encoded instruction
// words on a Cpu over a RAM bus. An access that is refused returns false and leaves its evidence
// in the exception state, so pc, srr0 and srr1 are what the tests inspect. Since a trap overwrites
// that state, tests that loop over cases either set it again or build a fresh processor.
TEST(Models, EveryRowOfTheKernelTableSelectsItsFamily) {
    struct Case { uint32_t pvr; Family family; } cases[] = {
        {0x00010001, Family::f601},  {0x00030001, Family::f603},  {0x00060101, Family::f603},
        {0x00070101, Family::f603},  {0x00040103, Family::f604},  {0x00090204, Family::f604},
        {0x00091101, Family::f604},  {0x000a0101, Family::f604},  {0x00084202, Family::f750},
        {0x00083203, Family::f750},  {0x00082201, Family::f750},  {0x70000200, Family::f750},
        {0x70000102, Family::f750},  {0x00080202, Family::f750},  {0x000c1101, Family::f74x0},
        {0x000c0209, Family::f74x0}, {0x800c1104, Family::f74x0}, {0x80000200, Family::f745x},
        {0x80000201, Family::f745x}, {0x80000203, Family::f745x}, {0x80010101, Family::f745x},
        {0x80010200, Family::f745x}, {0x80010302, Family::f745x}, {0x00810101, Family::f603},
        {0x80811014, Family::f603},  {0x00390000, Family::generic}, {0x00020000, Family::generic},
    };
    for (const Case& c : cases) EXPECT_EQ(family_of_pvr(c.pvr), c.family) << std::hex << c.pvr;
    // Construction from a PVR has to reach the same family as the bare lookup. The cycle length is
    // 10^12 ps / 200,000,000 = 5000.
    Machine m{0x00010001};
    EXPECT_EQ(m.s().family, Family::f601);
    EXPECT_EQ(m.s().cycle_ps, 5000u);   // 200 MHz
}

TEST(SpecialRegisters, SupervisorOnlyNumbersTrapFromUserMode) {
    Machine m{pvr_750};
    Cpu::Impl& s = m.s();
    for (unsigned n : {287u, 272u, 275u, 26u, 27u, 18u, 19u, 22u, 25u, 528u, 543u, 1008u, 1017u, 952u, 284u}) {
        // Set again on each round because the trap taken by the previous access has changed both
        // msr and pc.
        s.set_msr(msr_user);
        s.pc = 0x10000010;
        // A marker value: a refused read must leave its destination alone.
        uint32_t v = 0x5a5a;
        EXPECT_FALSE(s.mfspr(n, v)) << n;
        EXPECT_EQ(v, 0x5a5au) << n;
        // The program exception lies at offset 0x700. The high prefix applies under this msr; the
        // Program tests, which start with only ME or ME and PR set, arrive at plain 0x700.
        EXPECT_EQ(s.pc, 0xfff00700u) << n;
        EXPECT_EQ(s.srr0, 0x10000010u) << n;
        // srr1 combines the cause in its upper half with the low 16 bits of the interrupted msr.
        EXPECT_EQ(s.srr1, prog_privileged | (msr_user & 0xffff)) << n;
        s.set_msr(msr_user);
        EXPECT_FALSE(s.mtspr(n, 1)) << n;
        EXPECT_EQ(s.srr1 & 0xffff0000, prog_privileged) << n;
    }
    s.set_msr(msr_user);
    uint32_t v;
    // Numbers a user program may read: XER, LR, CTR and the two halves of the time base.
    for (unsigned n : {1u, 8u, 9u, 268u, 269u}) EXPECT_TRUE(s.mfspr(n, v)) << n;
    s.set_msr(msr_kernel);
    EXPECT_TRUE(s.mfspr(287, v));
    EXPECT_EQ(v, pvr_750);
    // The PVR is read-only.
    EXPECT_FALSE(s.mtspr(287, 0));
    // The processor is in supervisor mode here, so the cause is illegal, not privileged as in the
    // loop above.
    EXPECT_EQ(s.srr1 & 0xffff0000, prog_illegal);
}

TEST(SpecialRegisters, StrictModeTrapsRegistersTheModelLacks) {
    struct Case { uint32_t pvr; unsigned spr; bool present; } cases[] = {
        {pvr_601, 268, false},  {pvr_601, 0, true},     {pvr_601, 4, true},    {pvr_601, 536, false},
        {pvr_601, 528, true},   {pvr_604e, 4, false},   {pvr_604e, 0, false},  {pvr_604e, 952, true},
        {pvr_604e, 976, false}, {pvr_603e, 976, true},  {pvr_603e, 982, true}, {pvr_603e, 1017, false},
        {pvr_603e, 952, false}, {pvr_750, 1017, true},  {pvr_750, 1019, true}, {pvr_750, 1018, false},
        {pvr_750, 1014, false}, {pvr_7400, 1014, true}, {pvr_7400, 1016, false}, {pvr_7410, 1016, true},
        {pvr_7450, 1018, true}, {pvr_7450, 1014, true}, {pvr_generic, 1017, false}, {pvr_generic, 268, true},
        {pvr_generic, 1009, false}, {pvr_750, 1009, true},
    };
    for (const Case& c : cases) {
        // The second argument turns strict mode on. A new machine for each row keeps an earlier
        // row's srr1 from satisfying the check.
        Machine m{c.pvr, true};
        uint32_t v = 0;
        m.s().pc = 0x3000;
        EXPECT_EQ(m.s().mfspr(c.spr, v), c.present) << std::hex << c.pvr << std::dec << " spr " << c.spr;
        if (!c.present) EXPECT_EQ(m.s().srr1 & 0xffff0000, prog_illegal);
        // Outside strict mode every model answers, except that the 601 never has a time base.
        Machine lenient{c.pvr};
        // Only the pair 601 and 268 makes this false for an absent register. For example, 601 with
        // 536 is absent in strict mode yet answers here, because the number is not 268.
        EXPECT_EQ(lenient.s().mfspr(c.spr, v), c.present || c.pvr != pvr_601 || c.spr != 268) << c.spr;
    }
    // Numbers no model has are illegal everywhere.
    Machine m{pvr_750};
    uint32_t v;
    EXPECT_FALSE(m.s().mfspr(1000, v));
    EXPECT_EQ(m.s().srr1 & 0xffff0000, prog_illegal);
}

TEST(SpecialRegisters, L2AndL3InvalidationCompletes) {
    for (uint32_t pvr : {pvr_750, pvr_7450}) {
        for (unsigned reads : {0u, 2u}) {
            Machine m{pvr};
            Cpu::Impl& s = m.s();
            // Sets how many reads still report the invalidation as busy. With 2, the first two
            // reads show the busy bit and the third does not; with 0, the first read already shows
            // it finished.
            s.sv.l2_invalidate_reads = reads;
            const bool l2i_reports = pvr == pvr_7450;
            // The 7450 shows progress in the request bit itself, the 750 in a separate low bit, so
            // a polling loop watches a different bit on each.
            const uint32_t busy_bit = l2i_reports ? 0x00200000 : 0x00000001;
            ASSERT_TRUE(s.mtspr(1017, 0x00200000 | 0x00080000));
            uint32_t v = 0;
            for (unsigned n = 0; n < reads; ++n) {
                ASSERT_TRUE(s.mfspr(1017, v));
                EXPECT_TRUE(v & busy_bit) << std::hex << pvr << " read " << n;
            }
            ASSERT_TRUE(s.mfspr(1017, v));
            EXPECT_FALSE(v & busy_bit) << std::hex << pvr;
            EXPECT_TRUE(v & 0x00080000);   // other bits as written
            // Before the 745x, L2I stays as written until the kernel clears it.
            EXPECT_EQ(bool(v & 0x00200000), !l2i_reports);
        }
    }
    Machine m{pvr_7450};
    // One busy read: the first returns the value as written, the second has dropped 0x400 and kept
    // 0x08000000.
    m.s().sv.l2_invalidate_reads = 1;
    uint32_t v = 0;
    ASSERT_TRUE(m.s().mtspr(1018, 0x08000400));
    ASSERT_TRUE(m.s().mfspr(1018, v));
    EXPECT_EQ(v, 0x08000400u);
    ASSERT_TRUE(m.s().mfspr(1018, v));
    EXPECT_EQ(v, 0x08000000u);
}

TEST(SpecialRegisters, Hid0FlashInvalidateBitsDoNotStay) {
    Machine m{pvr_750};
    uint32_t v = 0;
    // The sum written is 0x0080cc00. The two invalidate bits, 0x0c00, are gone on reading back,
    // which leaves 0x0080c000; the 601 below keeps the same two bits.
    ASSERT_TRUE(m.s().mtspr(1008, 0x8000 | 0x4000 | 0x0800 | 0x0400 | 0x00800000));
    ASSERT_TRUE(m.s().mfspr(1008, v));
    EXPECT_EQ(v, 0x0080c000u);
    Machine m601{pvr_601};
    ASSERT_TRUE(m601.s().mtspr(1008, 0x0c00));
    ASSERT_TRUE(m601.s().mfspr(1008, v));
    EXPECT_EQ(v, 0x0c00u);
}

TEST(SpecialRegisters, BatWritesReachTheTranslation) {
    Machine m{pvr_750};
    m.s().set_msr(msr_kernel);
    // 542 and 543 are the upper and lower words of data pair 3. The final 2 marks the block valid
    // for the supervisor in the upper word and grants read and write in the lower one, which the
    // store below needs.
    ASSERT_TRUE(m.s().mtspr(542, 0xfff00002));
    ASSERT_TRUE(m.s().mtspr(543, 0xfff00002));
    EXPECT_EQ(m.s().dbat[3].upper, 0xfff00002u);
    // Both words name 0xfff00000 as their base, so the offset 0x700 comes out at the same address.
    EXPECT_EQ(m.pa(0xfff00700, Access::store), 0xfff00700u);
    uint32_t v = 0;
    ASSERT_TRUE(m.s().mfspr(543, v));
    EXPECT_EQ(v, 0xfff00002u);
}

// The same rules through instructions on the public processor.
struct Program : ::testing::Test {
    // Declared ahead of cpu, which is constructed with both the bus and the timeline, so that they
    // are destroyed after it.
    Timeline timeline;
    RamBus bus{1u << 20};
    std::unique_ptr<Cpu> cpu;
    // Places the words one after another from 0x1000 and starts there. A second call replaces the
    // processor, but memory and virtual time carry over.
    void boot(uint32_t pvr, bool strict, uint32_t msr, std::initializer_list<uint32_t> code) {
        CpuConfig c;
        c.pvr = pvr;
        c.strict = strict;
        cpu = std::make_unique<Cpu>(c, bus, timeline);
        uint32_t at = 0x1000;
        for (uint32_t w : code) bus.put32(at, w), at += 4;
        cpu->reset(0x1000, msr);
    }
};

TEST_F(Program, UserMfpvrTrapsForTheKernelToEmulate) {
    boot(pvr_750, false, msr_pr | msr_me, {0x7cbf42a6});   // mfspr r5,287
    cpu->regs().gpr[5] = 0x1234;
    cpu->run(1);
    EXPECT_EQ(cpu->regs().pc, 0x700u);
    // srr0 names the trapping instruction itself, not 0x1004, so a handler can fetch and decode
    // it.
    EXPECT_EQ(cpu->regs().srr0, 0x1000u);
    EXPECT_EQ(cpu->regs().srr1, uint32_t(prog_privileged) | msr_pr | msr_me);
    EXPECT_EQ(cpu->regs().gpr[5], 0x1234u);
}

TEST_F(Program, StrictModelsTrapWhatTheyLack) {
    struct Case { uint32_t pvr; uint32_t insn; } cases[] = {
        {pvr_601, 0x7c6c42e6},   // mftb r3
        {pvr_603e, 0x7c79faa6},  // mfspr r3,L2CR
        {pvr_750, 0x7c0027a4},   // tlbld r4
    };
    for (const Case& c : cases) {
        boot(c.pvr, true, msr_me, {c.insn});
        cpu->run(1);
        EXPECT_EQ(cpu->regs().pc, 0x700u) << std::hex << c.insn;
        EXPECT_EQ(cpu->regs().srr1 & 0xffff0000, prog_illegal) << std::hex << c.insn;
        // The lenient model runs them, but a 601 has no time base to read in any mode.
        boot(c.pvr, false, msr_me, {c.insn});
        cpu->run(1);
        // 0x1004 means that the instruction completed and execution moved on to the next word.
        EXPECT_EQ(cpu->regs().pc, c.pvr == pvr_601 ? 0x700u : 0x1004u) << std::hex << c.insn;
    }
}

} // namespace
} // namespace ruze::test
