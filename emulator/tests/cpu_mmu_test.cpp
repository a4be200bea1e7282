// Address translation: BATs in both formats, the hash-table walk with R/C updates,
// key/PP protection, the VSID-tagged translation cache and tlbie.
#include "supervisor_fixture.h"
#include "cpu/interp.h"

namespace ruze::test {
namespace {

constexpr uint32_t sdr1 = 0x00100000;   // 64 KB table at 1 MB, 1024 groups

// Maps ea of segment VSID `vsid` to `pa` with the given PP, in the primary or secondary group.
uint32_t map_page(Machine& m, uint32_t vsid, uint32_t ea, uint32_t pa, uint32_t pp, bool secondary = false,
                  unsigned slot = 0, uint32_t extra = 0) {
    uint32_t hash = primary_hash(vsid, ea);
    uint32_t group = pteg_of(sdr1, secondary ? ~hash & 0x7ffff : hash);
    uint32_t pte = group + slot * 8;
    m.bus.put32(pte, pte_word0(vsid, ea, secondary));
    m.bus.put32(pte + 4, (pa & 0xfffff000) | extra | pp);
    return pte;
}

struct Paged : ::testing::Test {
    Machine m{pvr_750};
    void SetUp() override {
        m.s().sdr1 = sdr1;
        for (unsigned n = 0; n < 16; ++n) m.s().set_sr(n, 0x20000000 + n * 0x111);   // boot values
    }
};

// A DSI with DSISR/DAR exactly as the kernel decodes them.
void expect_dsi(Machine& m, uint32_t ea, Access a, uint32_t dsisr) {
    Translation t{};
    m.s().pc = 0x3000;
    EXPECT_FALSE(m.s().translate(ea, a, t));
    EXPECT_EQ(m.s().pc, 0xfff00300u);
    EXPECT_EQ(m.s().srr0, 0x3000u);
    EXPECT_EQ(m.s().dsisr, dsisr) << std::hex << ea;
    EXPECT_EQ(m.s().dar, ea);
    m.s().set_msr(m.s().srr1 & 0xffff);
}

void expect_isi(Machine& m, uint32_t ea, uint32_t cause) {
    Translation t{};
    EXPECT_FALSE(m.s().translate(ea, Access::fetch, t));
    EXPECT_EQ(m.s().pc, 0xfff00400u);
    EXPECT_EQ(m.s().srr0, ea);
    EXPECT_EQ(m.s().srr1 & 0xffff0000, cause) << std::hex << ea;
    m.s().set_msr(m.s().srr1 & 0xffff);
}

TEST(Bat, KernelValuesInTheSplitFormat) {
    Machine m{pvr_750};
    Cpu::Impl& s = m.s();
    s.dbat[0] = {0xfff00002, 0xfff00002};   // vector window
    s.dbat[1] = {0x800001fe, 0x0000002a};   // Amiga space, supervisor only, I|G
    s.dbat[2] = {0xc00003fe, 0x08000002};   // 32 MB of RAM
    s.dbat[3] = {0xc20001fe, 0x0a000002};   // next 16 MB
    s.ibat[2] = {0x800001ff, 0x0000002a};   // boot IBAT2: I|G must be ignored for fetches
    struct Case { uint32_t ea; Access a; uint32_t pa, wimg; } cases[] = {
        {0xfff01234, Access::load, 0xfff01234, 0},
        {0xfff1fffc, Access::store, 0xfff1fffc, 0},
        {0x80dff000, Access::load, 0x00dff000, 0x28},
        {0xc0000000, Access::store, 0x08000000, 0},
        {0xc1fffffc, Access::load, 0x09fffffc, 0},
        {0xc2000010, Access::load, 0x0a000010, 0},
        {0xc2fffff0, Access::store, 0x0afffff0, 0},
        {0x80bf0000, Access::fetch, 0x00bf0000, 0x20},
    };
    for (const Case& c : cases) {
        Translation t{};
        ASSERT_TRUE(s.translate(c.ea, c.a, t)) << std::hex << c.ea;
        EXPECT_EQ(t.pa, c.pa) << std::hex << c.ea;
        EXPECT_EQ(t.wimg, c.wimg) << std::hex << c.ea;
    }
    // Past the blocks, and the supervisor-only block from user mode, fall to the page table
    // (empty here: SDR1 0 and zeroed RAM give no translation).
    expect_dsi(m, 0xc3000000, Access::load, 0x40000000);
    s.set_msr(msr_user);
    expect_dsi(m, 0x80001000, Access::store, 0x42000000);
}

TEST(Bat, ProtectionOfTheSplitFormat) {
    Machine m{pvr_604e};
    Cpu::Impl& s = m.s();
    s.dbat[0] = {0xc00000fe, 0x08000001};   // read-only
    s.dbat[1] = {0xd00000fe, 0x08000000};   // no access
    s.dbat[2] = {0xe00000fe, 0x08000003};   // read-only
    EXPECT_EQ(m.pa(0xc0000100), 0x08000100u);
    expect_dsi(m, 0xc0000100, Access::store, 0x0a000000);
    expect_dsi(m, 0xd0000100, Access::load, 0x08000000);
    expect_dsi(m, 0xe0000104, Access::cache_store, 0x0a000000);
    EXPECT_EQ(m.pa(0xe0000104), 0x08000104u);
    // Fetches use the instruction BATs only, data the data BATs only.
    s.ibat[0] = {0xc00000fe, 0x09000002};
    EXPECT_EQ(m.pa(0xc0400000, Access::fetch), 0x09400000u);
    EXPECT_EQ(m.pa(0xc0400000), 0x08400000u);
    expect_dsi(m, 0xc0400000, Access::store, 0x0a000000);
}

TEST(Bat, KernelValuesInThe601Format) {
    Machine m{pvr_601};
    Cpu::Impl& s = m.s();
    s.ibat[0] = {0xc0000004, 0x0000007f};   // 8 MB at 0xc0000000 onto phys 0, Kp = 1, PP 0
    s.ibat[1] = {0xc0800004, 0x0080007f};
    s.ibat[2] = {0x80000000 | 0x20 | 2 | 4, 0x00000000 | 0x3f | 0x40};   // user read/write, I
    EXPECT_EQ(m.pa(0xc0123456), 0x00123456u);
    EXPECT_EQ(m.pa(0xc0812340, Access::store), 0x00812340u);
    EXPECT_EQ(m.pa(0xc0001000, Access::fetch), 0x00001000u);   // unified: fetches too
    Translation t{};
    ASSERT_TRUE(s.translate(0x80700000, Access::store, t));
    EXPECT_EQ(t.pa, 0x00700000u);
    EXPECT_EQ(t.wimg, 0x20u);
    // The user key (Kp = 1) with PP 0 refuses every access to the kernel blocks.
    s.set_msr(msr_user);
    expect_dsi(m, 0xc0123456, Access::load, 0x08000000);
    EXPECT_EQ(m.pa(0x80700000, Access::store), 0x00700000u);
    // V clear in the lower word: no block.
    s.set_msr(msr_kernel);
    s.ibat[1].lower &= ~0x40u;
    expect_dsi(m, 0xc0812340, Access::load, 0x40000000);
}

TEST_F(Paged, WalkFindsPrimaryAndSecondaryGroupsAndSetsReferencedAndChanged) {
    const uint32_t vsid = 0xccc, ea = 0xc0345678;
    uint32_t pte_a = map_page(m, vsid, ea, 0x00456000, 0);
    uint32_t pte_b = map_page(m, vsid, 0xc0777000, 0x00999000, 0, true, 7);
    EXPECT_EQ(m.pa(ea), 0x00456678u);
    EXPECT_EQ(m.bus.get32(pte_a + 4), 0x00456100u);   // R only
    EXPECT_EQ(m.pa(ea + 4, Access::store), 0x0045667cu);
    EXPECT_EQ(m.bus.get32(pte_a + 4), 0x00456180u);   // R and C
    EXPECT_EQ(m.pa(0xc0777abc, Access::store), 0x00999abcu);
    EXPECT_EQ(m.bus.get32(pte_b + 4), 0x00999180u);
    // An entry whose H bit does not match its group is not used.
    uint32_t h = primary_hash(vsid, 0xc0555000);
    m.bus.put32(pteg_of(sdr1, h), pte_word0(vsid, 0xc0555000, true));
    m.bus.put32(pteg_of(sdr1, h) + 4, 0x00123000);
    expect_dsi(m, 0xc0555000, Access::load, 0x40000000);
    expect_isi(m, 0xc0555000, 0x40000000);
}

TEST_F(Paged, KeyAndPpProtectionWithExactCauses) {
    // Segment 0 keeps the boot value (Ks = 0, Kp = 1); segment 1 is a user segment (both keys 1).
    m.s().set_sr(1, 0x60000000 | 0x4711);
    struct Case { bool user; uint32_t segment; uint32_t pp; bool load_ok, store_ok; } cases[] = {
        {false, 0, 0, true, true},  {false, 0, 1, true, true},  {false, 0, 2, true, true},
        {false, 0, 3, true, false}, {true, 0, 0, false, false}, {true, 0, 1, true, false},
        {true, 0, 2, true, true},   {true, 0, 3, true, false},  {false, 1, 0, false, false},
        {false, 1, 3, true, false}, {false, 1, 2, true, true},
    };
    uint32_t page = 0;
    for (const Case& c : cases) {
        uint32_t ea = c.segment << 28 | (0x40000 + (page++ << 12));
        uint32_t vsid = c.segment ? 0x4711 : 0;
        map_page(m, vsid, ea, 0x00800000 + (ea & 0xfffff000 & 0xfffff), c.pp, false, 0, 0x180);
        m.s().set_msr(c.user ? msr_user : msr_kernel);
        Translation t{};
        SCOPED_TRACE(::testing::Message() << "user " << c.user << " segment " << c.segment << " pp " << c.pp);
        if (c.load_ok) EXPECT_TRUE(m.s().translate(ea, Access::load, t));
        else expect_dsi(m, ea, Access::load, 0x08000000);
        m.s().set_msr(c.user ? msr_user : msr_kernel);
        if (c.store_ok) EXPECT_TRUE(m.s().translate(ea, Access::store, t));
        else expect_dsi(m, ea, Access::store, 0x0a000000);
        m.s().set_msr(c.user ? msr_user : msr_kernel);
        if (c.load_ok) EXPECT_TRUE(m.s().translate(ea, Access::fetch, t));
        else expect_isi(m, ea, 0x08000000);
    }
}

TEST_F(Paged, NoExecuteSegmentsAndGuardedPagesRefuseFetches) {
    map_page(m, 0x222, 0x20001000, 0x00400000, 0);
    map_page(m, 0x333, 0x30001000, 0x00401000, 0, false, 0, 0x08);   // guarded
    m.s().set_sr(2, 0x10000222);
    m.s().set_sr(3, 0x00000333);
    EXPECT_EQ(m.pa(0x20001000), 0x00400000u);
    expect_isi(m, 0x20001000, 0x10000000);
    EXPECT_EQ(m.pa(0x30001000), 0x00401000u);
    expect_isi(m, 0x30001000, 0x10000000);
}

TEST_F(Paged, StaleTranslationPersistsUntilTlbie) {
    const uint32_t ea = 0x00042000;
    uint32_t pte = map_page(m, 0, ea, 0x00500000, 2);
    EXPECT_EQ(m.pa(ea), 0x00500000u);
    // The kernel rewrites the entry; without tlbie the old translation stays.
    m.bus.put32(pte + 4, 0x00600000 | 0x180 | 2);
    EXPECT_EQ(m.pa(ea), 0x00500000u);
    m.bus.put32(pte, 0);
    EXPECT_EQ(m.pa(ea), 0x00500000u);
    // tlbie of any address in the congruence class drops it.
    m.s().tlbie(ea + 0x10000000 * 3 + 0x123);
    expect_dsi(m, ea, Access::load, 0x40000000);
}

// Pages 1 MB apart share an entry of the load and store tables, the older one kept as its
// victim: both stay fast, and both follow a translation change and code run in the page.
TEST_F(Paged, PagesSharingAFastEntryFollowTlbieAndCode) {
    const uint32_t a = 0x00042000, b = a + 0x100000;
    uint32_t pte_a = map_page(m, 0, a, 0x00150000, 2, false, 0, 0x180);
    map_page(m, 0, b, 0x00160000, 2, false, 0, 0x180);
    m.bus.put32(0x00150010, 0xaaaa0001);
    m.bus.put32(0x00160010, 0xbbbb0001);
    m.bus.put32(0x00170010, 0xcccc0001);
    Cpu::Impl& s = m.s();
    uint64_t v = 0;
    for (unsigned turn = 0; turn < 3; ++turn) {
        ASSERT_TRUE(interp::load<4>(s, a + 0x10, v));
        EXPECT_EQ(v, 0xaaaa0001u);
        ASSERT_TRUE(interp::load<4>(s, b + 0x10, v));
        EXPECT_EQ(v, 0xbbbb0001u);
    }
    // Both pages are in the table, one of them as the victim.
    const unsigned n = (a >> 12) & (Cpu::Impl::fast_entries - 1);
    EXPECT_EQ(s.fast_load[n].tag ^ s.fast_load[n + Cpu::Impl::fast_entries].tag, a ^ b);
    // The victim's translation changes: after tlbie the load sees the new page.
    m.bus.put32(pte_a + 4, 0x00170000 | 0x180 | 2);
    s.tlbie(a);
    ASSERT_TRUE(interp::load<4>(s, a + 0x10, v));
    EXPECT_EQ(v, 0xcccc0001u);
    ASSERT_TRUE(interp::load<4>(s, b + 0x10, v));
    EXPECT_EQ(v, 0xbbbb0001u);

    // Stores: page a (now at 0x170000) goes into the victims, then runs code. A store there
    // afterwards must reach the decoded words.
    ASSERT_TRUE(interp::store<4>(s, a + 0x800, 1));
    ASSERT_TRUE(interp::store<4>(s, b + 0x800, 2));
    EXPECT_EQ(m.bus.get32(0x00170800), 1u);
    EXPECT_EQ(m.bus.get32(0x00160800), 2u);
    m.bus.put32(0x00170000, 0x38600001);   // li r3, 1
    m.bus.put32(0x00170004, 0x48000000);   // b .
    s.pc = a;
    s.run(5);
    EXPECT_EQ(s.gpr[3], 1u);
    ASSERT_TRUE(interp::store<4>(s, a, 0x38600002));   // li r3, 2
    s.pc = a;
    s.run(5);
    EXPECT_EQ(s.gpr[3], 2u) << "the store went past the decoded page";
}

TEST_F(Paged, SegmentRegisterWritesDoNotFlush) {
    const uint32_t ea = 0x00042000;
    uint32_t pte_a = map_page(m, 0x100, ea, 0x00500000, 2);
    map_page(m, 0x200, ea, 0x00700000, 2, false, 1);
    m.s().set_sr(0, 0x20000100);
    EXPECT_EQ(m.pa(ea), 0x00500000u);
    m.s().set_sr(0, 0x20000200);   // another memory map
    EXPECT_EQ(m.pa(ea), 0x00700000u);
    m.bus.put32(pte_a, 0);          // gone from the table, but still cached under its VSID
    m.s().set_sr(0, 0x20000100);
    EXPECT_EQ(m.pa(ea), 0x00500000u);
    m.s().tlbie(ea);
    expect_dsi(m, ea, Access::load, 0x40000000);
}

TEST_F(Paged, CleanUserPageWriteFaultsUntilTheEntryIsRewrittenAndFlushed) {
    const uint32_t ea = 0x0ffff010;
    m.s().set_sr(0, 0x60000000 | 0x3810);   // a user segment: both keys 1
    uint32_t pte = map_page(m, 0x3810, ea, 0x00321000, 3, false, 0, 0x180);
    m.s().set_msr(msr_user);
    EXPECT_EQ(m.pa(ea), 0x00321010u);
    expect_dsi(m, ea, Access::store, 0x0a000000);
    // The fast path makes the page writable and dirty; the cached PP 3 still refuses...
    m.bus.put32(pte + 4, 0x00321000 | 0x180 | 2);
    m.s().set_msr(msr_user);
    expect_dsi(m, ea, Access::store, 0x0a000000);
    // ...until tlbie, then the retry succeeds.
    m.s().tlbie(ea);
    m.s().set_msr(msr_user);
    EXPECT_EQ(m.pa(ea, Access::store), 0x00321010u);
}

TEST(PagedNoCache, WithoutTheTranslationCacheEveryAccessWalks) {
    Machine m{pvr_750, false, false};
    m.s().sdr1 = sdr1;
    uint32_t pte = map_page(m, 0, 0x42000, 0x00500000, 2);
    EXPECT_EQ(m.pa(0x42000), 0x00500000u);
    m.bus.put32(pte + 4, 0x00600000 | 2);
    EXPECT_EQ(m.pa(0x42000), 0x00600000u);
}

TEST(PageTableOutsideMemory, MachineCheckOrOpenBus) {
    for (bool tea : {true, false}) {
        Timeline timeline;
        RamBus bus;
        CpuConfig c;
        c.pvr = pvr_750;
        c.machine_check_on_tea = tea;
        Cpu::Impl s(c, bus, timeline);
        s.init_model();
        s.set_msr(msr_kernel);
        s.sdr1 = 0x40000000;   // nothing answers there
        s.pc = 0x3000;
        Translation t{};
        EXPECT_FALSE(s.translate(0x00042000, Access::load, t));
        EXPECT_EQ(s.pc, tea ? 0xfff00200u : 0xfff00300u);
        EXPECT_EQ(s.srr1 & 0xffff0000, tea ? 0x00040000u : 0u);
        if (!tea) EXPECT_EQ(s.dsisr, 0x40000000u);
    }
}

TEST_F(Paged, TouchesNeverFault) {
    Translation t{};
    uint32_t before = m.s().pc;
    EXPECT_FALSE(m.s().translate(0x00abc000, Access::touch, t));
    EXPECT_EQ(m.s().pc, before);
    EXPECT_EQ(m.s().counters.exceptions[3], 0u);
}

TEST_F(Paged, RealModeIsUntranslated) {
    m.s().set_msr(msr_kernel_real);
    EXPECT_EQ(m.pa(0x00abc123, Access::store), 0x00abc123u);
    m.s().set_msr(msr_kernel_real | msr_ir);   // IR on, DR off: data stays real
    EXPECT_EQ(m.pa(0xc0000000), 0xc0000000u);
    expect_isi(m, 0xc0000000, 0x40000000);
}

} // namespace
} // namespace ruze::test
