// Time base, decrementer and the 601 clock under virtual time, and doze/nap sleeping until
// the next event.
#include "supervisor_fixture.h"

namespace ruze::test {
namespace {

constexpr uint64_t tb_hz = 66'666'667 / 4;

uint32_t read(Machine& m, unsigned spr) {
    uint32_t v = 0;
    EXPECT_TRUE(m.s().mfspr(spr, v)) << spr;
    return v;
}

TEST(TimeBase, CountsAtBusOverFourAndCanBeWritten) {
    Machine m{pvr_750};
    m.timeline.advance(ps_per_second / 10);
    // 0.1 s of bus/4 ticks over 25,000 gives the bus speed in MHz, as the calibration expects.
    EXPECT_EQ(read(m, 268), tb_hz / 10);
    EXPECT_EQ(read(m, 268) / 25'000, 66u);
    ASSERT_TRUE(m.s().mtspr(285, 0x00000007));
    ASSERT_TRUE(m.s().mtspr(284, 0xfffffff0));
    EXPECT_EQ(m.s().time_base(), 0x7fffffff0ull);
    m.timeline.advance(time_of_tick(0x20, tb_hz));
    EXPECT_EQ(read(m, 269), 8u);
    EXPECT_EQ(read(m, 268), 0x10u);
}

TEST(Decrementer, InterruptsAtTheExactVirtualTime) {
    Machine m{pvr_750};
    Cpu::Impl& s = m.s();
    m.timeline.advance(12'345'678);
    const uint64_t base = ticks_at(m.timeline.now(), tb_hz);
    ASSERT_TRUE(s.mtspr(22, 1000));
    const Picoseconds edge = time_of_tick(base + 1001, tb_hz);
    EXPECT_EQ(m.timeline.next_due(), edge);
    m.timeline.advance_to(edge - 1);
    m.timeline.run_due();
    EXPECT_FALSE(s.sv.dec_pending);
    EXPECT_EQ(read(m, 22), 0u);
    m.timeline.advance_to(edge);
    m.timeline.run_due();
    EXPECT_TRUE(s.sv.dec_pending);
    EXPECT_TRUE(s.attention);
    EXPECT_EQ(read(m, 22), 0xffffffffu);
    // Pending while EE is clear, taken once it is set; then not again until the next pass.
    s.pc = 0x2000;
    EXPECT_FALSE(s.check_interrupts());
    s.set_msr(msr_kernel | msr_ee);
    ASSERT_TRUE(s.check_interrupts());
    EXPECT_EQ(s.pc, 0xfff00900u);
    EXPECT_EQ(s.srr0, 0x2000u);
    s.set_msr(msr_kernel | msr_ee);
    EXPECT_FALSE(s.check_interrupts());
    EXPECT_EQ(m.timeline.next_due(), time_of_tick(base + 1001 + (uint64_t(1) << 32), tb_hz));
    // Software moving bit 0 from 0 to 1 requests the exception as well.
    ASSERT_TRUE(s.mtspr(22, 5));
    ASSERT_TRUE(s.mtspr(22, 0x80000000));
    EXPECT_TRUE(s.sv.dec_pending);
}

TEST(Decrementer, LateTickFindsTheCountNegative) {
    // The kernel reloads with the remainder after a late interrupt: DEC keeps counting below 0.
    Machine m{pvr_604e};
    ASSERT_TRUE(m.s().mtspr(22, 100));
    m.timeline.advance(time_of_tick(ticks_at(m.timeline.now(), tb_hz) + 350, tb_hz) - m.timeline.now());
    EXPECT_EQ(int32_t(read(m, 22)), -250);
}

TEST(Clock601, NanosecondRegistersAndDecrementer) {
    Machine m{pvr_601, true};
    Cpu::Impl& s = m.s();
    m.timeline.advance(ps_per_second + ps_per_second / 2 + 300'000);
    EXPECT_EQ(read(m, 4), 1u);
    EXPECT_EQ(read(m, 5), 500'000'300u & ~0x7fu);
    ASSERT_TRUE(s.mtspr(20, 100));
    ASSERT_TRUE(s.mtspr(21, 999'999'900));
    EXPECT_EQ(read(m, 4), 100u);
    m.timeline.advance(200'000);   // 200 ns: RTCL wraps into RTCU
    EXPECT_EQ(read(m, 4), 101u);
    EXPECT_EQ(read(m, 5), 0u);
    // The decrementer counts nanoseconds: the kernel's 10,000,000 is one 10 ms tick.
    const uint64_t base = ticks_at(m.timeline.now(), 1'000'000'000);
    ASSERT_TRUE(s.mtspr(22, 10'000'000));
    EXPECT_EQ(m.timeline.next_due(), time_of_tick(base + 10'000'001, 1'000'000'000));
    // User programs may read the clock.
    s.set_msr(msr_user);
    uint32_t v;
    EXPECT_TRUE(s.mfspr(5, v));
}

struct Sleep : ::testing::Test {
    // Sleeps with `hid0` and MSR EE|POW; returns whether the processor went to sleep.
    static bool sleep(Machine& m, uint32_t hid0) {
        EXPECT_TRUE(m.s().mtspr(1008, hid0));
        m.s().pc = 0x5004;   // the instruction after the mtmsr
        m.s().set_msr(msr_kernel | msr_ee | msr_pow);
        return m.s().sleeping;
    }
};

TEST_F(Sleep, DozeJumpsToTheDecrementerAndWakesThere) {
    Machine m{pvr_750};
    Cpu::Impl& s = m.s();
    ASSERT_TRUE(s.mtspr(22, 125'000));   // about 7.5 ms
    const Picoseconds edge = m.timeline.next_due();
    ASSERT_TRUE(sleep(m, 0x00800000 | 0x00100000));
    EXPECT_EQ(s.counters.pow_entries, 1u);
    EXPECT_EQ(s.counters.doze_entries, 1u);
    ASSERT_TRUE(s.check_interrupts());
    EXPECT_EQ(m.timeline.now(), edge);
    EXPECT_EQ(s.sv.asleep_ps, edge);
    EXPECT_FALSE(s.sleeping);
    EXPECT_EQ(s.pc, 0xfff00900u);
    EXPECT_EQ(s.srr0, 0x5004u);
    EXPECT_FALSE(s.msr & msr_pow);
    // The wake-up test of the kernel's entry needs DOZE still set.
    EXPECT_EQ(read(m, 1008), 0x00900000u);
}

TEST_F(Sleep, NapWakesOnAnExternalInterruptFromABoardEvent) {
    Machine m{pvr_7450};
    Cpu::Impl& s = m.s();
    const Picoseconds at = m.timeline.now() + 5'000'000;
    m.timeline.schedule(at, [&] {
        s.external_line = true;
        s.attention = true;
    });
    ASSERT_TRUE(sleep(m, 0x00400000));
    ASSERT_TRUE(s.check_interrupts());
    EXPECT_EQ(m.timeline.now(), at);
    EXPECT_EQ(s.pc, 0xfff00500u);
    EXPECT_EQ(s.counters.nap_entries, 1u);
    EXPECT_EQ(read(m, 1008) & 0x00400000, 0x00400000u);
}

TEST_F(Sleep, ModelsWithoutTheModeKeepRunning) {
    struct Case { uint32_t pvr; uint32_t hid0; bool sleeps; } cases[] = {
        {pvr_603e, 0x00800000, true}, {pvr_603e, 0x00400000, true}, {pvr_750, 0x00400000, true},
        {pvr_7400, 0x00800000, true}, {pvr_7450, 0x00800000, false}, {pvr_604e, 0x00800000, false},
        {pvr_604e, 0x00400000, false}, {pvr_601, 0x00800000, false}, {pvr_generic, 0x00400000, false},
        {pvr_750, 0, false},
    };
    for (const Case& c : cases) {
        Machine m{c.pvr};
        EXPECT_EQ(sleep(m, c.hid0), c.sleeps) << std::hex << c.pvr << " hid0 " << c.hid0;
        EXPECT_EQ(m.s().counters.pow_entries, c.sleeps ? 1u : 0u);
    }
}

TEST_F(Sleep, PendingInterruptIsTakenAtOnce) {
    Machine m{pvr_750};
    m.s().sv.dec_pending = true;
    const Picoseconds now = m.timeline.now();
    ASSERT_TRUE(sleep(m, 0x00800000));
    ASSERT_TRUE(m.s().check_interrupts());
    EXPECT_EQ(m.timeline.now(), now);
    EXPECT_EQ(m.s().pc, 0xfff00900u);
}

TEST_F(Sleep, SleepingWithInterruptsOffStopsWithADiagnostic) {
    Machine m{pvr_750};
    ASSERT_TRUE(m.s().mtspr(1008, 0x00800000));
    m.s().set_msr(msr_kernel | msr_pow);
    EXPECT_FALSE(m.s().check_interrupts());
    EXPECT_EQ(m.s().stop, StopReason::fatal);
}

TEST(SleepProgram, MtmsrPowSleepsUntilTheDecrementer) {
    Timeline timeline;
    RamBus bus{1u << 20};
    CpuConfig c;
    c.pvr = pvr_750;
    Cpu cpu(c, bus, timeline);
    bus.put32(0x900, 0x48000000);      // b . at the decrementer vector
    bus.put32(0x1000, 0x7c600124);     // mtmsr r3
    cpu.reset(0x1000, msr_me);
    cpu.set_spr(1008, 0x00800000);
    cpu.set_spr(22, 1'000'000);
    const Picoseconds edge = timeline.next_due();
    cpu.regs().gpr[3] = msr_me | msr_ee | msr_pow;
    cpu.run(10);
    EXPECT_EQ(cpu.regs().srr0, 0x1004u);
    EXPECT_EQ(cpu.regs().pc, 0x900u);
    EXPECT_GE(timeline.now(), edge);
    EXPECT_LT(timeline.now(), edge + 20 * ps_per_second / c.core_hz);
    EXPECT_EQ(cpu.counters().doze_entries, 1u);
    EXPECT_EQ(cpu.counters().exceptions[9], 1u);
}

} // namespace
} // namespace ruze::test
