// Exception entry: MSR and SRR0/SRR1 as the kernel's vectors expect them, the alignment
// DSISR encoding, rfi, interrupt priorities, and the 603 family's TLB-miss road.
#include "supervisor_fixture.h"

namespace ruze::test {
namespace {

TEST(ExceptionEntry, MsrAndSrr1FollowTheArchitecture) {
    Machine m{pvr_750};
    Cpu::Impl& s = m.s();
    s.set_msr(msr_user | msr_fp | msr_fe0 | msr_fe1 | msr_se | msr_be);
    const uint32_t before = s.msr;
    s.pc = 0x10000400;
    s.raise_program(prog_trap);
    EXPECT_EQ(s.pc, 0xfff00700u);
    EXPECT_EQ(s.srr0, 0x10000400u);
    EXPECT_EQ(s.srr1, prog_trap | (before & 0xffff));
    EXPECT_EQ(s.msr, msr_me | msr_ip);   // EE PR FP FE0 FE1 SE BE IR DR RI cleared
    EXPECT_EQ(s.counters.exceptions[7], 1u);

    // Without IP the vectors are at 0; a machine check also clears ME.
    s.set_msr(msr_me | msr_ir | msr_dr | msr_ri);
    s.raise(vec_machine_check, 0x2000, 0x00040000);
    EXPECT_EQ(s.pc, 0x200u);
    EXPECT_EQ(s.srr1, 0x00041032u);
    EXPECT_EQ(s.msr, 0u);
    // A machine check with ME clear stops the processor instead.
    s.raise(vec_machine_check, 0x200, 0x00040000);
    EXPECT_EQ(s.stop, StopReason::checkstop);
    EXPECT_EQ(s.pc, 0x200u);
}

TEST(ExceptionEntry, RfiRestoresTheLowHalfOnly) {
    Machine m{pvr_603e};
    Cpu::Impl& s = m.s();
    s.srr0 = 0x10000003;
    // POW, and the 603's miss bits where TGPR and ILE sit, must not come back.
    s.srr1 = msr_pow | msr_tgpr | msr_ile | msr_user;
    s.rfi();
    EXPECT_EQ(s.pc, 0x10000000u);
    EXPECT_EQ(s.msr, msr_user);
    EXPECT_EQ(s.stop, StopReason::none);
    s.set_msr(msr_kernel);
    s.srr1 = msr_kernel | msr_le;
    s.rfi();
    EXPECT_EQ(s.stop, StopReason::fatal);
    EXPECT_FALSE(s.msr & msr_le);
}

TEST(Alignment, DsisrEncodingOfEachInstructionForm) {
    Machine m{pvr_750};
    Cpu::Impl& s = m.s();
    auto d_form = [](unsigned op, unsigned rt, unsigned ra) { return op << 26 | rt << 21 | ra << 16 | 0x0003; };
    auto x_form = [](unsigned xo, unsigned rt, unsigned ra) { return 31u << 26 | rt << 21 | ra << 16 | 9 << 11 | xo << 1; };
    struct Case { const char* name; uint32_t insn; uint32_t index; } cases[] = {
        {"lwz", d_form(32, 5, 4), 0x00},   {"stw", d_form(36, 6, 1), 0x02},
        {"lhz", d_form(40, 7, 2), 0x04},   {"lha", d_form(42, 8, 3), 0x05},
        {"sth", d_form(44, 9, 4), 0x06},   {"lmw", d_form(46, 29, 1), 0x07},
        {"lfs", d_form(48, 1, 4), 0x08},   {"lfd", d_form(50, 31, 4), 0x09},
        {"stfs", d_form(52, 2, 4), 0x0a},  {"stfd", d_form(54, 3, 4), 0x0b},
        {"lwzu", d_form(33, 5, 9), 0x10},  {"stmw", d_form(47, 30, 1), 0x17},
        {"lfsu", d_form(49, 4, 5), 0x18},  {"lwzx", x_form(23, 5, 4), 0x60},
        {"stwx", x_form(151, 6, 4), 0x62}, {"lwarx", x_form(20, 3, 4), 0x00},
        {"stwcx.", x_form(150, 3, 4) | 1, 0x42}, {"lwbrx", x_form(534, 3, 4), 0x48},
        {"stwbrx", x_form(662, 3, 4), 0x4a}, {"lhbrx", x_form(790, 3, 4), 0x4c},
        {"sthbrx", x_form(918, 3, 4), 0x4e}, {"dcbz", x_form(1014, 0, 4), 0x5f},
        {"lswx", x_form(533, 3, 4), 0x28}, {"lswi", x_form(597, 3, 4), 0x29},
        {"stfsx", x_form(663, 3, 4), 0x6a}, {"lfdux", x_form(631, 3, 4), 0x79},
    };
    for (const Case& c : cases) {
        s.set_msr(msr_user);
        s.pc = 0x10001000;
        s.raise_alignment(c.insn, 0x7fff0ff1);
        const uint32_t rt = (c.insn >> 21) & 31, ra = (c.insn >> 16) & 31;
        EXPECT_EQ(s.dsisr, c.index << 10 | rt << 5 | ra) << c.name;
        EXPECT_EQ(s.dar, 0x7fff0ff1u) << c.name;
        EXPECT_EQ(s.pc, 0xfff00600u) << c.name;
        EXPECT_EQ(s.srr0, 0x10001000u) << c.name;
    }
}

TEST(Interrupts, PrioritiesAndEnableBit) {
    Machine m{pvr_750};
    Cpu::Impl& s = m.s();
    s.pc = 0x4000;
    s.external_line = true;
    s.sv.dec_pending = true;
    s.pending_injections = 1u << unsigned(Injection::thermal);
    EXPECT_FALSE(s.check_interrupts());      // EE clear: everything waits
    EXPECT_EQ(s.pc, 0x4000u);
    s.set_msr(msr_kernel | msr_ee);
    EXPECT_TRUE(s.attention);                // turning EE on asks for a look
    struct Step { uint32_t vector; } order[] = {{vec_thermal}, {vec_external}, {vec_external}};
    for (const Step& st : order) {
        ASSERT_TRUE(s.check_interrupts());
        EXPECT_EQ(s.pc, 0xfff00000u + st.vector);
        EXPECT_EQ(s.srr0, 0x4000u);
        s.pc = 0x4000;
        s.set_msr(msr_kernel | msr_ee);
    }
    s.external_line = false;                 // level-sensitive: taken while asserted
    ASSERT_TRUE(s.check_interrupts());
    EXPECT_EQ(s.pc, 0xfff00900u);
    EXPECT_FALSE(s.sv.dec_pending);
    s.set_msr(msr_kernel | msr_ee);
    EXPECT_FALSE(s.check_interrupts());
    // Injected reset and machine check do not wait for EE.
    s.set_msr(msr_kernel);
    s.pending_injections = 1u << unsigned(Injection::machine_check) | 1u << unsigned(Injection::reset);
    s.pc = 0x5000;
    ASSERT_TRUE(s.check_interrupts());
    EXPECT_EQ(s.pc, 0xfff00100u);
    s.set_msr(msr_kernel);
    ASSERT_TRUE(s.check_interrupts());
    EXPECT_EQ(s.pc, 0xfff00200u);
    EXPECT_EQ(s.srr1 & 0xffff0000, 0x00080000u);
}

struct SoftTlb : ::testing::Test {
    Machine m{pvr_603e};
    const uint32_t vsid = 0x3810 + 0x111;   // context 1, segment 1
    void SetUp() override {
        for (unsigned n = 0; n < 16; ++n) m.s().set_sr(n, 0x20000000 + n * 0x111);
        m.s().set_sr(1, 0x60000000 | vsid);
        m.s().cr = 0xa5000000;
        m.s().set_msr(msr_user);
    }
    void reload(uint32_t ea, uint32_t rpa, bool instruction) {
        m.s().rpa = rpa;
        if (instruction) EXPECT_TRUE(m.s().tlbli(ea));
        else EXPECT_TRUE(m.s().tlbld(ea));
        m.s().rfi();
    }
};

TEST_F(SoftTlb, DataMissRaisesTheReloadVectorWithTheShadowRegisters) {
    Cpu::Impl& s = m.s();
    const uint32_t ea = 0x10456789;
    for (unsigned i = 0; i < 4; ++i) s.gpr[i] = 0x100 + i;
    s.pc = 0x10000100;
    Translation t{};
    EXPECT_FALSE(s.translate(ea, Access::load, t));
    EXPECT_EQ(s.pc, 0xfff01100u);
    EXPECT_EQ(s.srr0, 0x10000100u);
    // CR0, KEY (user segment), data side, way 0, load; then the MSR low half.
    EXPECT_EQ(s.srr1, 0xa0000000u | 0x00080000 | 0x00040000 | (msr_user & 0xffff));
    EXPECT_EQ(s.msr, msr_ip | msr_me | msr_tgpr);
    EXPECT_EQ(s.dmiss, ea);
    EXPECT_EQ(s.dcmp, 0x80000000u | vsid << 7 | ((ea >> 22) & 0x3f));
    const uint32_t hash = primary_hash(vsid, ea);
    EXPECT_EQ(s.hash1, pteg_of(0, hash));
    EXPECT_EQ(s.hash2, pteg_of(0, ~hash & 0x7ffff));
    // GPR0-3 are the shadow set while TGPR is on; rfi brings the program's back.
    s.gpr[0] = s.gpr[3] = 0xdead;
    reload(ea, 0x00abc000 | 0x100 | 2, false);
    EXPECT_EQ(s.gpr[0], 0x100u);
    EXPECT_EQ(s.gpr[3], 0x103u);
    EXPECT_EQ(s.msr, msr_user);
    EXPECT_EQ(m.pa(ea), 0x00abc789u);
}

TEST_F(SoftTlb, StoreToAnEntryWithoutChangedMissesAfterProtection) {
    Cpu::Impl& s = m.s();
    const uint32_t ea = 0x10457000;
    Translation t{};
    EXPECT_FALSE(s.translate(ea, Access::store, t));
    EXPECT_EQ(s.pc, 0xfff01200u);
    EXPECT_EQ(s.srr1 & 0x000f0000, 0x00080000u | 0x00040000 | 0x00010000);
    reload(ea, 0x00abc000 | 0x100 | 2, false);   // writable, C clear
    EXPECT_EQ(m.pa(ea), 0x00abc000u);
    EXPECT_FALSE(s.translate(ea, Access::store, t));
    EXPECT_EQ(s.pc, 0xfff01200u);
    // The miss names the entry's own way, so the reload replaces it.
    EXPECT_EQ(s.srr1 & 0x00020000, 0u);
    reload(ea, 0x00abc000 | 0x180 | 3, false);   // dirty but read-only: protection comes first
    s.pc = 0x10000200;
    EXPECT_FALSE(s.translate(ea, Access::store, t));
    EXPECT_EQ(s.pc, 0xfff00300u);
    EXPECT_EQ(s.dsisr, 0x0a000000u);
    EXPECT_EQ(s.dar, ea);
    s.srr1 = msr_user & 0xffff;                  // a handler replacing way 0
    reload(ea, 0x00abc000 | 0x180 | 2, false);
    EXPECT_EQ(m.pa(ea, Access::store), 0x00abc000u);
    // tlbie empties both ways of the set in both TLBs.
    s.tlbie(ea);
    s.pc = 0x10000300;
    EXPECT_FALSE(s.translate(ea, Access::load, t));
    EXPECT_EQ(s.pc, 0xfff01100u);
}

TEST_F(SoftTlb, InstructionMissAndTwoWaysPerSet) {
    Cpu::Impl& s = m.s();
    const uint32_t a = 0x10020000, b = a + 0x20000, c = a + 0x40000;   // same set
    Translation t{};
    EXPECT_FALSE(s.translate(a, Access::fetch, t));
    EXPECT_EQ(s.pc, 0xfff01000u);
    EXPECT_EQ(s.srr0, a);
    EXPECT_EQ(s.imiss, a);
    EXPECT_EQ(s.icmp, 0x80000000u | vsid << 7 | ((a >> 22) & 0x3f));
    EXPECT_EQ(s.srr1 & 0x000f0000, 0x00080000u);   // way 0, instruction side
    reload(a, 0x00100000 | 0x180 | 3, true);
    s.pc = b;
    EXPECT_FALSE(s.translate(b, Access::fetch, t));
    EXPECT_EQ(s.srr1 & 0x00020000, 0x00020000u);
    reload(b, 0x00200000 | 0x180 | 3, true);
    EXPECT_EQ(m.pa(a, Access::fetch), 0x00100000u);
    EXPECT_EQ(m.pa(b, Access::fetch), 0x00200000u);
    // a was used last, so c replaces b.
    EXPECT_EQ(m.pa(a, Access::fetch), 0x00100000u);
    s.pc = c;
    EXPECT_FALSE(s.translate(c, Access::fetch, t));
    EXPECT_EQ(s.srr1 & 0x00020000, 0x00020000u);
    reload(c, 0x00300000 | 0x180 | 3, true);
    EXPECT_EQ(m.pa(a, Access::fetch), 0x00100000u);
    EXPECT_EQ(m.pa(c, Access::fetch), 0x00300000u);
    s.pc = b;
    EXPECT_FALSE(s.translate(b, Access::fetch, t));
    // The data TLB is separate.
    s.rfi();
    s.pc = 0x10000000;
    EXPECT_FALSE(s.translate(a, Access::load, t));
    EXPECT_EQ(s.pc, 0xfff01100u);
}

// The kernel's reload road through real instructions: the handler runs on the shadow
// registers, loads the entry with tlbld, puts CR0 back from SRR1 and returns.
TEST(SoftTlbProgram, ReloadHandlerLeavesTheProgramsRegistersAlone) {
    Timeline timeline;
    RamBus bus{1u << 20};
    CpuConfig config;
    config.pvr = pvr_603e;
    Cpu cpu(config, bus, timeline);
    const uint32_t handler[] = {
        0x7c70f2a6,   // mfspr r3,DMISS
        0x3c200005,   // lis r1,5
        0x60210182,   // ori r1,r1,0x182     R C, PP 2
        0x7c36f3a6,   // mtspr RPA,r1
        0x7c001fa4,   // tlbld r3
        0x7c7b02a6,   // mfspr r3,SRR1
        0x7c680120,   // mtcrf 0x80,r3
        0x4c000064,   // rfi
    };
    for (unsigned n = 0; n < 8; ++n) bus.put32(0x1100 + 4 * n, handler[n]);
    bus.put32(0x2000, 0x80a40000);   // lwz r5,0(r4)
    bus.put32(0x2004, 0x90a40004);   // stw r5,4(r4)
    bus.put32(0x2008, 0x48000000);   // b .
    bus.put32(0x50000, 0xcafebabe);
    cpu.set_spr(528, 0x00000003);    // IBAT0: 128 KB at 0, both modes
    cpu.set_spr(529, 0x00000002);
    cpu.regs().sr[1] = 0x60000123;
    cpu.reset(0x2000, msr_pr | msr_me | msr_ir | msr_dr);
    for (unsigned r = 0; r < 4; ++r) cpu.regs().gpr[r] = 0x11 * (r + 1);
    cpu.regs().gpr[4] = 0x10004000;
    cpu.regs().cr = 0x80000000;
    cpu.run(20);
    EXPECT_EQ(cpu.regs().pc, 0x2008u);
    EXPECT_EQ(cpu.regs().gpr[5], 0xcafebabeu);
    EXPECT_EQ(bus.get32(0x50004), 0xcafebabeu);
    for (unsigned r = 0; r < 4; ++r) EXPECT_EQ(cpu.regs().gpr[r], 0x11 * (r + 1)) << r;
    EXPECT_EQ(cpu.regs().cr >> 28, 8u);
    EXPECT_EQ(cpu.regs().msr, msr_pr | msr_me | msr_ir | msr_dr);
    EXPECT_EQ(cpu.counters().exceptions[0x11], 1u);
    EXPECT_EQ(cpu.counters().exceptions[0x12], 0u);
}

TEST(SoftTlbLoads, PrivilegedAndAbsentElsewhereInStrictMode) {
    Machine m603{pvr_603e};
    m603.s().set_msr(msr_user);
    m603.s().pc = 0x1000;
    EXPECT_FALSE(m603.s().tlbld(0x1000));
    EXPECT_EQ(m603.s().srr1 & 0xffff0000, prog_privileged);
    Machine strict{pvr_750, true};
    EXPECT_FALSE(strict.s().tlbld(0x1000));
    EXPECT_EQ(strict.s().pc, 0xfff00700u);
    EXPECT_EQ(strict.s().srr1 & 0xffff0000, prog_illegal);
    Machine lenient{pvr_750};
    EXPECT_TRUE(lenient.s().tlbli(0x1000));
}

// Trace through real instructions: the rfi that sets SE is not traced, the first user
// instruction is; BE traces branches only; the 601 uses its own vector.
TEST(Trace, SingleStepAndBranchTraceAfterRfi) {
    struct Case { uint32_t pvr; uint32_t trace_bits; uint32_t first; uint32_t vector, srr0; } cases[] = {
        {pvr_750, msr_se, 0x38630001, 0xd00, 0x3004},    // addi r3,r3,1
        {pvr_750, msr_be, 0x48000008, 0xd00, 0x3008},    // b +8
        {pvr_601, msr_se, 0x38630001, 0x2000, 0x3004},
    };
    for (const Case& c : cases) {
        Timeline timeline;
        RamBus bus{1u << 20};
        CpuConfig config;
        config.pvr = c.pvr;
        Cpu cpu(config, bus, timeline);
        bus.put32(0x1000, 0x4c000064);   // rfi
        bus.put32(0x3000, c.first);
        bus.put32(0x3004, 0x38630001);
        bus.put32(0x3008, 0x38630001);
        cpu.reset(0x1000, msr_me);
        cpu.regs().srr0 = 0x3000;
        cpu.regs().srr1 = msr_pr | msr_me | c.trace_bits;
        cpu.run(2);
        EXPECT_EQ(cpu.regs().pc, c.vector) << std::hex << c.pvr << " " << c.first;
        EXPECT_EQ(cpu.regs().srr0, c.srr0);
        EXPECT_EQ(cpu.regs().srr1 & 0xffff, msr_pr | msr_me | c.trace_bits);
        EXPECT_FALSE(cpu.regs().msr & (msr_se | msr_be));
    }
    // With BE alone a plain instruction is not traced.
    Timeline timeline;
    RamBus bus{1u << 20};
    CpuConfig config;
    config.pvr = pvr_750;
    Cpu cpu(config, bus, timeline);
    bus.put32(0x1000, 0x4c000064);
    bus.put32(0x3000, 0x38630001);
    bus.put32(0x3004, 0x38630001);
    cpu.reset(0x1000, msr_me);
    cpu.regs().srr0 = 0x3000;
    cpu.regs().srr1 = msr_pr | msr_me | msr_be;
    cpu.run(3);
    EXPECT_EQ(cpu.regs().pc, 0x3008u);
}

} // namespace
} // namespace ruze::test
