// What the differential test cannot show: alignment exceptions and their DSISR, faults
// that must leave memory and registers untouched, the reservation, FP unavailable, dcbz,
// privilege, self-modifying code, device accesses and the cost model.
#include <gtest/gtest.h>
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>
#include "cpu/jit/buffer.h"
#include "cpu/jit/jit.h"
#include "cpu/state.h"

namespace ruze {
namespace {

// Instruction encoders for the few forms the tests use.
uint32_t d_form(unsigned op, unsigned rt, unsigned ra, int imm) { return op << 26 | rt << 21 | ra << 16 | (uint32_t(imm) & 0xffff); }
uint32_t x_form(unsigned op, unsigned rt, unsigned ra, unsigned rb, unsigned xo, unsigned rc = 0) {
    return op << 26 | rt << 21 | ra << 16 | rb << 11 | xo << 1 | rc;
}
uint32_t addi(unsigned rt, unsigned ra, int imm) { return d_form(14, rt, ra, imm); }
uint32_t addis(unsigned rt, unsigned ra, int imm) { return d_form(15, rt, ra, imm); }
uint32_t lwz(unsigned rt, int d, unsigned ra) { return d_form(32, rt, ra, d); }
uint32_t stw(unsigned rs, int d, unsigned ra) { return d_form(36, rs, ra, d); }
uint32_t mfspr(unsigned rt, unsigned spr) { return x_form(31, rt, spr & 31, spr >> 5, 339); }
uint32_t sc() { return 0x44000002; }
uint32_t branch_self() { return 0x48000000; }
uint32_t nop() { return 0x60000000; }

constexpr uint32_t code = 0x1000, data = 0x8000;

struct RamBus : Bus {
    std::vector<uint8_t> ram = std::vector<uint8_t>(1u << 20);
    // Optional device: one register at `device_pa`, answered when `device_present`.
    uint32_t device_pa = 0x00f00000;
    bool device_present = false;
    uint64_t device_value = 0;
    unsigned device_reads = 0, device_writes = 0;
    std::function<void()> on_write;
    uint8_t* ram_pointer(uint32_t pa, uint32_t& avail) override {
        if (pa >= ram.size()) return nullptr;
        avail = uint32_t(ram.size() - pa);
        return ram.data() + pa;
    }
    bool read(uint32_t pa, unsigned size, uint64_t& v) override {
        if (!device_present || pa != device_pa) return false;
        ++device_reads;
        v = device_value;
        return true;
    }
    bool write(uint32_t pa, unsigned size, uint64_t v) override {
        if (!device_present || pa != device_pa) return false;
        ++device_writes;
        device_value = v;
        if (on_write) on_write();
        return true;
    }
    void put32(uint32_t pa, uint32_t v) { for (int i = 0; i < 4; ++i) ram[pa + i] = uint8_t(v >> (24 - 8 * i)); }
    uint32_t get32(uint32_t pa) const { return uint32_t(ram[pa]) << 24 | ram[pa + 1] << 16 | ram[pa + 2] << 8 | ram[pa + 3]; }
};

struct Taken { uint32_t vector = 0, srr0 = 0, srr1 = 0; };

// A processor with exceptions vectored to 0 (MSR IP clear); the first exception stops it.
struct Machine {
    RamBus bus;
    Timeline timeline;
    CpuConfig config;
    std::unique_ptr<Cpu> cpu;
    std::vector<Taken> taken;

    // compile_after 1: blocks from a word's first run, so that short runs use them.
    explicit Machine(uint32_t pvr = 0x00084202, bool strict_user = false, bool strict = false, bool jit = false,
                     unsigned compile_after = 1) {
        config.pvr = pvr;
        config.jit = jit;
        config.jit_compile_after = compile_after;
        config.strict_user_alignment = strict_user;
        config.strict = strict;
        cpu = std::make_unique<Cpu>(config, bus, timeline);
        cpu->exception_trace = [](void* ctx, uint32_t vector, uint32_t srr0, uint32_t srr1) {
            auto* m = static_cast<Machine*>(ctx);
            m->taken.push_back({vector, srr0, srr1});
            m->cpu->request_stop(StopReason::halted_by_board);
        };
        cpu->exception_trace_ctx = this;
        cpu->set_spr(1008, 0x0000c000);   // caches on
    }
    void load(const std::vector<uint32_t>& words, uint32_t at = code) {
        for (size_t n = 0; n < words.size(); ++n) bus.put32(at + uint32_t(4 * n), words[n]);
        cpu->invalidate_code(at, uint32_t(4 * words.size()));
    }
    // Run from `code` in the given MSR until an exception or `limit` instructions.
    void run(uint32_t msr, uint64_t limit = 1000) {
        cpu->reset(code, msr);
        cpu->run(limit);
    }
    CpuRegisters& r() { return cpu->regs(); }
    Cpu::Impl& s() { return static_cast<Cpu::Impl&>(cpu->regs()); }
};

constexpr uint32_t msr_super = 0x2000 | 0x1000;            // FP ME, real mode
constexpr uint32_t msr_user_real = 0x4000 | 0x2000 | 0x1000;

// One case: set up registers, run one instruction at `code`, expect 0x600 and a DSISR.
struct AlignCase {
    const char* what;
    uint32_t insn;
    uint32_t ea;           // r3 = ea (the instructions use 0(r3) or r0=0 indexing with rB = r3)
    bool user;
    bool raises;
    uint32_t dsisr;
};

TEST(Alignment, WhichAccessesRaiseAndTheirDsisr) {
    const AlignCase cases[] = {
        // Integer accesses are carried out by the hardware, misaligned or not.
        {"lwz misaligned, supervisor", lwz(5, 0, 3), data + 1, false, false, 0},
        {"lwz misaligned, user (model policy)", lwz(5, 0, 3), data + 2, true, false, 0},
        {"lhbrx misaligned", x_form(31, 5, 0, 3, 790), data + 1, true, false, 0},
        {"lswi misaligned", x_form(31, 5, 3, 7, 597), data + 1, true, false, 0},
        {"dcbt anywhere", x_form(31, 0, 0, 3, 278), data + 5, true, false, 0},
        {"lfd on a word boundary", d_form(50, 1, 3, 0), data + 4, true, false, 0},
        // Multiple, reservation and floating-point accesses need word alignment.
        {"lmw", d_form(46, 28, 3, 0), data + 2, true, true, 0x07u << 10 | 28 << 5 | 3},
        {"stmw", d_form(47, 29, 3, 0), data + 1, false, true, 0x17u << 10 | 29 << 5 | 3},
        {"lwarx", x_form(31, 6, 0, 3, 20), data + 2, true, true, 0x00u << 10 | 6 << 5 | 0},
        {"stwcx.", x_form(31, 6, 0, 3, 150, 1), data + 1, true, true, 0x42u << 10 | 6 << 5 | 0},
        {"lfs", d_form(48, 2, 3, 0), data + 2, true, true, 0x08u << 10 | 2 << 5 | 3},
        {"lfd", d_form(50, 2, 3, 0), data + 6, false, true, 0x09u << 10 | 2 << 5 | 3},
        {"stfsu", d_form(53, 4, 3, 0), data + 3, true, true, 0x1au << 10 | 4 << 5 | 3},
        {"stfdx", x_form(31, 7, 0, 3, 727), data + 1, true, true, 0x6bu << 10 | 7 << 5 | 0},
    };
    for (const AlignCase& c : cases) {
        Machine m;
        m.load({c.insn, branch_self()});
        m.r().gpr[3] = c.ea;
        m.r().xer = 4;
        m.run(c.user ? msr_user_real : msr_super, 1);
        if (!c.raises) {
            EXPECT_TRUE(m.taken.empty()) << c.what << ": vector 0x" << std::hex << m.taken[0].vector;
            EXPECT_EQ(m.r().pc, code + 4) << c.what;
            continue;
        }
        ASSERT_EQ(m.taken.size(), 1u) << c.what;
        EXPECT_EQ(m.taken[0].vector, 0x600u) << c.what;
        EXPECT_EQ(m.taken[0].srr0, code) << c.what;
        EXPECT_EQ(m.r().dsisr, c.dsisr) << c.what << std::hex << " dsisr 0x" << m.r().dsisr;
        EXPECT_EQ(m.r().dar, c.ea) << c.what;
    }
}

TEST(Alignment, StrictUserPolicyTrapsMisalignedUserIntegerAccessesOnly) {
    struct Case { uint32_t insn; bool user; bool raises; uint32_t index; } cases[] = {
        {lwz(5, 0, 3), true, true, 0x00},
        {d_form(44, 5, 3, 0), true, true, 0x06},                // sth
        {x_form(31, 5, 0, 3, 662), true, true, 0x4a},           // stwbrx
        {d_form(33, 5, 3, 0), true, true, 0x10},                // lwzu
        {lwz(5, 0, 3), false, false, 0},                        // supervisor: carried out
        {d_form(34, 5, 3, 0), true, false, 0},                  // lbz is never misaligned
    };
    for (const Case& c : cases) {
        Machine m(0x00084202, true);
        m.load({c.insn, branch_self()});
        m.r().gpr[3] = data + 1;
        m.run(c.user ? msr_user_real : msr_super, 1);
        ASSERT_EQ(m.taken.size(), c.raises ? 1u : 0u) << std::hex << c.insn;
        if (!c.raises) continue;
        EXPECT_EQ(m.taken[0].vector, 0x600u);
        EXPECT_EQ(m.r().dsisr >> 10, c.index) << std::hex << c.insn;
        EXPECT_EQ(m.r().dar, data + 1);
        EXPECT_EQ(m.r().gpr[3], data + 1) << "the update form must not update on a fault";
    }
}

TEST(Alignment, DcbzOnCacheInhibitedOrWithTheCacheOffRaises) {
    // Cache off (HID0 DCE clear): alignment, memory untouched.
    {
        Machine m;
        m.cpu->set_spr(1008, 0);
        std::memset(&m.bus.ram[data], 0xaa, 64);
        m.load({x_form(31, 0, 0, 3, 1014), branch_self()});
        m.r().gpr[3] = data + 40;
        m.run(msr_super, 1);
        ASSERT_EQ(m.taken.size(), 1u);
        EXPECT_EQ(m.taken[0].vector, 0x600u);
        EXPECT_EQ(m.r().dsisr >> 10, 0x5fu);
        EXPECT_EQ(m.bus.ram[data + 32], 0xaa);
    }
    // Through a cache-inhibited data BAT: alignment as well.
    {
        Machine m;
        m.cpu->set_spr(538, 0x000003fe);   // DBAT1U: 32 MB at 0, supervisor
        m.cpu->set_spr(539, 0x00000022);   // DBAT1L: phys 0, I, RW
        m.load({x_form(31, 0, 0, 3, 1014), branch_self()});
        m.r().gpr[3] = data;
        m.run(msr_super | 0x10, 1);        // DR on
        ASSERT_EQ(m.taken.size(), 1u);
        EXPECT_EQ(m.taken[0].vector, 0x600u);
    }
}

TEST(Dcbz, ZeroesTheWholeAlignedLineAndNothingElse) {
    Machine m;
    std::memset(&m.bus.ram[data], 0x55, 128);
    m.load({x_form(31, 0, 4, 3, 1014), branch_self()});   // dcbz r4, r3
    m.r().gpr[4] = data;
    m.r().gpr[3] = 32 + 17;                              // inside the second line
    m.run(msr_user_real, 1);
    EXPECT_TRUE(m.taken.empty());
    for (unsigned k = 0; k < 128; ++k)
        EXPECT_EQ(m.bus.ram[data + k], (k >= 32 && k < 64) ? 0 : 0x55) << k;
}

// A data BAT maps 0-128 KB; the page above is in no BAT and the hash table is empty.
struct Translated : ::testing::Test {
    Machine m;
    static constexpr uint32_t edge = 0x20000;
    void SetUp() override {
        m.cpu->set_spr(25, 0x00080000);      // SDR1: empty 64 KB table at 512 KB
        m.cpu->set_spr(536, 0x00000003);     // DBAT0U: 128 KB at 0, Vs|Vp
        m.cpu->set_spr(537, 0x00000002);     // DBAT0L: phys 0, RW
        std::memset(&m.bus.ram[edge - 16], 0x77, 32);
    }
    void run_one(uint32_t insn) {
        m.load({insn, branch_self()});
        m.run(msr_super | 0x10, 1);
    }
};

TEST_F(Translated, PageCrossingStoreThatFaultsWritesNothing) {
    struct Case { const char* what; uint32_t insn; uint32_t ea; } cases[] = {
        {"stw", stw(5, 0, 3), edge - 2},
        {"stfd", d_form(54, 1, 3, 0), edge - 4},
        {"stmw", d_form(47, 28, 3, 0), edge - 8},
        {"stswi", x_form(31, 5, 3, 10, 725), edge - 3},
    };
    for (const Case& c : cases) {
        SetUp();
        m.taken.clear();
        m.r().gpr[3] = c.ea;
        m.r().gpr[5] = 0x11223344;
        run_one(c.insn);
        ASSERT_EQ(m.taken.size(), 1u) << c.what;
        EXPECT_EQ(m.taken[0].vector, 0x300u) << c.what;
        EXPECT_EQ(m.taken[0].srr0, code) << c.what;
        EXPECT_EQ(m.r().dar, edge) << c.what << ": DAR is the first byte of the faulting page";
        EXPECT_EQ(m.r().dsisr, 0x42000000u) << c.what;
        for (uint32_t a = edge - 16; a < edge; ++a) EXPECT_EQ(m.bus.ram[a], 0x77) << c.what << " wrote at " << a;
    }
}

TEST_F(Translated, PageCrossingLoadThatFaultsLeavesTheTarget) {
    struct Case { const char* what; uint32_t insn, ea; } cases[] = {
        {"lwz", lwz(5, 0, 3), edge - 2},
        {"lfd", d_form(50, 5, 3, 0), edge - 4},
        {"lmw", d_form(46, 27, 3, 0), edge - 4},
        {"lswi", x_form(31, 5, 3, 12, 597), edge - 2},
    };
    for (const Case& c : cases) {
        SetUp();
        m.taken.clear();
        m.r().gpr[3] = c.ea;
        for (unsigned n = 5; n < 32; ++n) m.r().gpr[n] = 0xdead0000 + n;
        m.r().fpr[5] = 2.5;
        run_one(c.insn);
        ASSERT_EQ(m.taken.size(), 1u) << c.what;
        EXPECT_EQ(m.taken[0].vector, 0x300u);
        EXPECT_EQ(m.r().dsisr, 0x40000000u) << c.what;
        EXPECT_EQ(m.r().dar, edge) << c.what;
        for (unsigned n = 5; n < 32; ++n) EXPECT_EQ(m.r().gpr[n], 0xdead0000 + n) << c.what << " r" << n;
        EXPECT_EQ(m.r().fpr[5], 2.5) << c.what;
    }
}

TEST_F(Translated, PageCrossingAccessInsideMappedPagesIsCarriedOut) {
    m.cpu->set_spr(536, 0x00000007);   // DBAT0U: 256 KB at 0
    m.r().gpr[3] = edge - 2;
    m.r().gpr[5] = 0xa1b2c3d4;
    run_one(stw(5, 0, 3));
    EXPECT_TRUE(m.taken.empty());
    EXPECT_EQ(m.bus.get32(edge - 2), 0xa1b2c3d4u);
}

TEST(Reservation, StwcxSucceedsOnlyAfterLwarxOfTheSameGranule) {
    const uint32_t lwarx = x_form(31, 5, 0, 3, 20), stwcx = x_form(31, 6, 0, 4, 150, 1);
    struct Case { const char* what; std::vector<uint32_t> prog; uint32_t second; bool stored; } cases[] = {
        {"no reservation", {stwcx, branch_self()}, data, false},
        {"same word", {lwarx, stwcx, branch_self()}, data, true},
        {"same granule", {lwarx, stwcx, branch_self()}, data + 28, true},
        {"other granule", {lwarx, stwcx, branch_self()}, data + 32, false},
        {"second stwcx fails", {lwarx, stwcx, stwcx, branch_self()}, data, true},
    };
    for (const Case& c : cases) {
        Machine m;
        m.load(c.prog);
        m.bus.put32(data, 0x1234);
        m.bus.put32(data + 28, 0x1234);
        m.bus.put32(data + 32, 0x1234);
        m.r().gpr[3] = data;
        m.r().gpr[4] = c.second;
        m.r().gpr[6] = 0xfeed;
        m.r().xer = 0x80000000;   // SO is copied into CR0
        m.run(msr_user_real, c.prog.size() - 1);
        EXPECT_TRUE(m.taken.empty()) << c.what;
        EXPECT_EQ(m.bus.get32(c.second), c.stored ? 0xfeedu : 0x1234u) << c.what;
        bool last_ok = c.stored && c.prog.size() == 3;
        EXPECT_EQ(m.r().cr >> 28, last_ok ? 0x3u : 0x1u) << c.what;
        if (c.prog[0] == lwarx) EXPECT_EQ(m.r().gpr[5], 0x1234u) << c.what;
    }
}

TEST(FloatingPoint, UnavailableWhenMsrFpIsClear) {
    struct Case { const char* what; uint32_t insn; } cases[] = {
        {"lfd", d_form(50, 1, 3, 0)},
        {"stfs", d_form(52, 1, 3, 0)},
        {"fadd", 0xfc22182a},
        {"fmr", 0xfc201090},
        {"mffs", 0xfc20048e},
        {"mtfsf", 0xfdfe0d8e},
    };
    for (const Case& c : cases) {
        Machine m;
        m.load({c.insn, branch_self()});
        m.r().gpr[3] = data;
        m.run(0x4000 | 0x1000, 1);   // user, FP clear
        ASSERT_EQ(m.taken.size(), 1u) << c.what;
        EXPECT_EQ(m.taken[0].vector, 0x800u) << c.what;
        EXPECT_EQ(m.taken[0].srr0, code) << c.what;
    }
}

TEST(FloatingPoint, EnabledExceptionTrapsWhenMsrAsksForIt) {
    Machine m;
    // fdiv f3, f1, f2 with f2 = 0 and ZE set.
    m.load({0xfc611024, branch_self()});
    m.r().fpr[1] = 1.0;
    m.r().fpr[2] = 0.0;
    m.r().fpr[3] = 7.0;
    m.r().fpscr = 0x10;   // ZE
    m.run(msr_user_real | 0x800, 1);   // FE0
    ASSERT_EQ(m.taken.size(), 1u);
    EXPECT_EQ(m.taken[0].vector, 0x700u);
    EXPECT_EQ(m.taken[0].srr1 & 0xffff0000, 0x00100000u);
    EXPECT_EQ(m.taken[0].srr0, code);
    EXPECT_EQ(m.r().fpr[3], 7.0) << "a trapping zero divide leaves the target";
    EXPECT_EQ(m.r().fpscr & 0xc4000000, 0xc4000000u) << "FX FEX ZX";
}

TEST(FloatingPoint, EstimatesOfReciprocalsAndTheirSpecialCases) {
    const uint32_t fres = 0xec201030, frsqrte = 0xfc201034;   // f1 <- f2
    const double inf = __builtin_inf();
    struct Case { const char* what; uint32_t insn; double in, out; uint32_t status; } cases[] = {
        {"fres 2", fres, 2.0, 0.5, 0},
        {"fres +0 divides by zero", fres, 0.0, inf, 0x84000000},        // FX ZX
        {"fres -inf", fres, -inf, -0.0, 0},
        {"frsqrte 4", frsqrte, 4.0, 0.5, 0},
        {"frsqrte -0", frsqrte, -0.0, -inf, 0x84000000},
        {"frsqrte of a negative number is invalid", frsqrte, -1.0, __builtin_nan(""), 0xa0000200},   // FX VX VXSQRT
    };
    for (const Case& c : cases) {
        Machine m;
        m.load({c.insn, branch_self()});
        m.r().fpr[2] = c.in;
        m.run(msr_user_real, 1);
        ASSERT_TRUE(m.taken.empty()) << c.what;
        uint64_t got, want;
        std::memcpy(&got, &m.r().fpr[1], 8);
        std::memcpy(&want, &c.out, 8);
        if (c.out != c.out) EXPECT_EQ(got, 0x7ff8000000000000ull) << c.what;
        else EXPECT_EQ(got, want) << c.what;
        EXPECT_EQ(m.r().fpscr & 0xfff80700, c.status) << c.what << std::hex << " fpscr 0x" << m.r().fpscr;
    }
}

// The host's own unit, its flags read through the library, as the reference for double add,
// subtract and multiply: results and OX UX XX FI over operands whose results reach from
// overflow to the subnormals, through 2^-969 where the interpreter stops deciding exactness
// from the error term and reads the flags, in all four rounding modes.
#pragma STDC FENV_ACCESS ON
TEST(FloatingPoint, DoubleArithmeticStatusAgreesWithTheHostUnit) {
    enum { add, sub, mul };
    const uint32_t insn[] = {0xfc61102a, 0xfc611028, 0xfc6100b2};   // f3 <- f1 op f2
    const int host_mode[] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto next = [&] { seed ^= seed << 13; seed ^= seed >> 7; seed ^= seed << 17; return seed; };
    // A double with a random mantissa (sometimes short, so that results can be exact) and
    // the given unbiased exponent.
    auto make = [&](int e) {
        uint64_t m = next() & 0x000fffffffffffffull;
        if (next() & 1) m &= 0x000ff00000000000ull;
        uint64_t b = uint64_t(e + 1023) << 52 | m | (next() & 1 ? 0x8000000000000000ull : 0);
        double d;
        std::memcpy(&d, &b, 8);
        return d;
    };
    Machine m;
    unsigned checked = 0, exact = 0;
    for (unsigned op = add; op <= mul; ++op) {
        m.load({insn[op], branch_self()});
        for (unsigned n = 0; n < 4000; ++n) {
            // Result exponents around the bounds: -1074 .. -960 and 1010 .. 1023, and plain ones.
            int target = n % 3 == 0 ? -1060 + int(next() % 110) : n % 3 == 1 ? 1010 + int(next() % 14) : int(next() % 200) - 100;
            int ex, ey;
            if (op == mul) {
                ex = std::clamp(target / 2 + int(next() % 40) - 20, -1022, 1023);
                ey = std::clamp(target - ex, -1022, 1023);
            } else {
                ex = std::clamp(target, -1022, 1023);
                ey = std::clamp(ex - int(next() % 60), -1022, 1023);   // close exponents cancel
            }
            double x = make(ex), y = make(ey);
            if (op != mul && n % 5 == 0) y = -x * (1 + 0x1p-40);
            unsigned rn = n & 3;
            std::fesetround(host_mode[rn]);
            std::feclearexcept(FE_ALL_EXCEPT);
            volatile double vx = x, vy = y;
            volatile double want = op == add ? vx + vy : op == sub ? vx - vy : vx * vy;
            int f = std::fetestexcept(FE_ALL_EXCEPT);
            std::fesetround(FE_TONEAREST);
            uint64_t wb;
            double w = want;
            std::memcpy(&wb, &w, 8);
            // The host judges tininess after rounding, the processor before: results rounded
            // to the smallest normal are left to the differential test.
            if ((wb & ~0x8000000000000000ull) == 0x0010000000000000ull) continue;
            uint32_t status = (f & FE_OVERFLOW ? 0x10000000 : 0) | (f & FE_UNDERFLOW ? 0x08000000 : 0) |
                              (f & FE_INEXACT ? 0x02020000 : 0);
            m.r().fpr[1] = x;
            m.r().fpr[2] = y;
            m.r().fpscr = rn;
            m.run(msr_user_real, 1);
            ASSERT_TRUE(m.taken.empty());
            uint64_t got;
            std::memcpy(&got, &m.r().fpr[3], 8);
            ASSERT_EQ(got, wb) << "op " << op << " rn " << rn << " x " << x << " y " << y;
            ASSERT_EQ(m.r().fpscr & 0x1a020000, status)
                << "op " << op << " rn " << rn << " x " << std::hexfloat << x << " y " << y << " = " << w;
            ++checked;
            exact += !(f & FE_INEXACT);
        }
    }
    EXPECT_GT(checked, 11000u);
    EXPECT_GT(exact, 500u) << "exact results are among the cases";

    // The fused forms, f3 <- f1 * f4 +/- f2, negated or not: addends that cancel the
    // product in part, in whole (the result is then the product's own error) or not at all.
    const uint32_t fused[] = {0xfc61113a, 0xfc611138, 0xfc61113e, 0xfc61113c};   // fmadd fmsub fnmadd fnmsub
    unsigned fused_exact = 0;
    for (unsigned op = 0; op < 4; ++op) {
        m.load({fused[op], branch_self()});
        for (unsigned n = 0; n < 4000; ++n) {
            int target = n % 3 == 0 ? -1060 + int(next() % 200) : n % 3 == 1 ? 900 + int(next() % 124) : int(next() % 200) - 100;
            int ex = std::clamp(target / 2 + int(next() % 40) - 20, -1022, 1023);
            int ez = std::clamp(target - ex, -1022, 1023);
            double x = make(ex), z = make(ez), y;
            volatile double vp = x;
            double p = vp * z;
            switch (n % 4) {
            case 0: y = -p; break;                                            // the product's error alone
            case 1: y = make(std::clamp(ex + ez - int(next() % 60), -1022, 1023)); break;
            case 2: y = -p * (1 + 0x1p-30); break;
            default: y = make(std::clamp(ex + ez + int(next() % 60) - 30, -1022, 1023)); break;
            }
            if (op & 1) y = -y;   // the subtracting forms then cancel as the adding ones do
            unsigned rn = (op >= 2) ? 0 : n & 3;   // qemu-ppc rounds the negated forms after negating: nearest only
            std::fesetround(host_mode[rn]);
            std::feclearexcept(FE_ALL_EXCEPT);
            volatile double vx = x, vy = y, vz = z;
            volatile double want = std::fma(vx, vz, op & 1 ? -vy : vy);
            int f = std::fetestexcept(FE_ALL_EXCEPT);
            std::fesetround(FE_TONEAREST);
            uint64_t wb;
            double w = want;
            std::memcpy(&wb, &w, 8);
            if ((wb & ~0x8000000000000000ull) == 0x0010000000000000ull) continue;
            if (op >= 2 && w == w) wb ^= 0x8000000000000000ull;
            uint32_t status = (f & FE_OVERFLOW ? 0x10000000 : 0) | (f & FE_UNDERFLOW ? 0x08000000 : 0) |
                              (f & FE_INEXACT ? 0x02020000 : 0);
            m.r().fpr[1] = x;
            m.r().fpr[2] = y;
            m.r().fpr[4] = z;
            m.r().fpscr = rn;
            m.run(msr_user_real, 1);
            ASSERT_TRUE(m.taken.empty());
            uint64_t got;
            std::memcpy(&got, &m.r().fpr[3], 8);
            ASSERT_EQ(got, wb) << "fused " << op << " rn " << rn << std::hexfloat << " x " << x << " z " << z << " y " << y;
            ASSERT_EQ(m.r().fpscr & 0x1a020000, status)
                << "fused " << op << " rn " << rn << std::hexfloat << " x " << x << " z " << z << " y " << y << " = " << w;
            fused_exact += !(f & FE_INEXACT);
        }
    }
    EXPECT_GT(fused_exact, 1000u) << "exact results are among the fused cases";
}

TEST(Privilege, SupervisorInstructionsTrapFromUserMode) {
    struct Case { const char* what; uint32_t insn; } cases[] = {
        {"mfspr PVR", 0x7cbf42a6},                      // the kernel emulates this one
        {"mfspr SPRG0", mfspr(5, 272)},
        {"mtspr SRR0", x_form(31, 5, 26, 0, 467)},
        {"mfmsr", x_form(31, 5, 0, 0, 83)},
        {"mtmsr", x_form(31, 5, 0, 0, 146)},
        {"rfi", 0x4c000064},
        {"mtsr", x_form(31, 5, 3, 0, 210)},
        {"mfsrin", x_form(31, 5, 0, 3, 659)},
        {"tlbie", x_form(31, 0, 0, 3, 306)},
        {"dcbi", x_form(31, 0, 0, 3, 470)},
    };
    for (const Case& c : cases) {
        Machine m;
        m.load({c.insn, branch_self()});
        m.r().gpr[5] = 0x55;
        m.run(msr_user_real, 1);
        ASSERT_EQ(m.taken.size(), 1u) << c.what;
        EXPECT_EQ(m.taken[0].vector, 0x700u) << c.what;
        EXPECT_EQ(m.taken[0].srr1 & 0xffff0000, 0x00040000u) << c.what;
        EXPECT_EQ(m.taken[0].srr0, code) << c.what;
        EXPECT_EQ(m.r().gpr[5], 0x55u) << c.what;
    }
    Machine m;   // user SPRs stay reachable
    m.load({mfspr(5, 8), mfspr(6, 1), mfspr(7, 9), branch_self()});
    m.r().lr = 0x1111;
    m.r().xer = 0x20000000;
    m.r().ctr = 0x3333;
    m.run(msr_user_real, 3);
    EXPECT_TRUE(m.taken.empty());
    EXPECT_EQ(m.r().gpr[5], 0x1111u);
    EXPECT_EQ(m.r().gpr[6], 0x20000000u);
    EXPECT_EQ(m.r().gpr[7], 0x3333u);
}

// The carry in and out of the extended adds and subtracts, so that a fault in it is caught
// where the differential test's reference emulator is missing.
TEST(Carry, ExtendedAddsAndSubtractsTakeAndSetCa) {
    constexpr uint32_t ca = 0x20000000;
    enum : unsigned { subfe = 136, adde = 138, addze = 202, subfme = 232 };
    struct CarryCase {
        const char* what;
        unsigned xo;
        uint32_t a, b;  // rA, rB (rB unused by addze and subfme)
        bool carry_in;
        uint32_t result;
        bool carry_out;
    } cases[] = {
        {"adde wraps with the carry", adde, 0xffffffff, 0, true, 0, true},
        {"adde wraps without it", adde, 0xffffffff, 1, false, 0, true},
        {"adde small", adde, 1, 2, true, 4, false},
        {"adde sign change only", adde, 0x7fffffff, 0x80000000, false, 0xffffffff, false},
        {"adde all ones twice", adde, 0xffffffff, 0xffffffff, true, 0xffffffff, true},
        {"addze takes the carry", addze, 0xffffffff, 0, true, 0, true},
        {"addze without it", addze, 0xffffffff, 0, false, 0xffffffff, false},
        {"addze small", addze, 5, 0, true, 6, false},
        {"subfe equal with carry", subfe, 0, 0, true, 0, true},
        {"subfe equal with borrow", subfe, 0, 0, false, 0xffffffff, false},
        {"subfe borrow from zero", subfe, 1, 0, true, 0xffffffff, false},
        {"subfe no borrow", subfe, 5, 7, true, 2, true},
        {"subfe borrow", subfe, 7, 5, true, 0xfffffffe, false},
        {"subfe all ones, borrow in", subfe, 0xffffffff, 0xffffffff, false, 0xffffffff, false},
        {"subfme of zero with carry", subfme, 0, 0, true, 0xffffffff, true},
        {"subfme of zero with borrow", subfme, 0, 0, false, 0xfffffffe, true},
        {"subfme of all ones with borrow", subfme, 0xffffffff, 0, false, 0xffffffff, false},
        {"subfme of all ones with carry", subfme, 0xffffffff, 0, true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        m.load({x_form(31, 5, 3, 4, c.xo), branch_self()});
        m.r().gpr[3] = c.a;
        m.r().gpr[4] = c.b;
        m.r().gpr[5] = 0x5a5a5a5a;
        m.r().xer = c.carry_in ? ca : 0;
        m.run(msr_super, 1);
        EXPECT_TRUE(m.taken.empty());
        EXPECT_EQ(m.r().gpr[5], c.result);
        EXPECT_EQ((m.r().xer & ca) != 0, c.carry_out);
        EXPECT_EQ(m.r().xer & 0xc0000000u, 0u);  // no overflow bits from the plain forms
    }
}

TEST(Decode, IllegalAndVectorWords) {
    struct Case { const char* what; uint32_t pvr, insn, vector, cause; } cases[] = {
        {"all-zero word (BUG)", 0x00084202, 0x00000000, 0x700, 0x00080000},
        {"vector add on a 750", 0x00084202, 0x10000080, 0x700, 0x00080000},
        {"vector add on a 7400", 0x000c0209, 0x10000080, 0xf20, 0},
        {"lvx on a 7450", 0x80000201, x_form(31, 0, 0, 3, 103), 0xf20, 0},
        {"dssall on a 604e", 0x00090204, 0x7e00066c, 0x700, 0x00080000},
        {"unknown extended opcode", 0x00084202, x_form(31, 0, 0, 0, 1), 0x700, 0x00080000},
    };
    for (const Case& c : cases) {
        Machine m(c.pvr);
        m.load({c.insn, branch_self()});
        m.run(msr_super, 1);
        ASSERT_EQ(m.taken.size(), 1u) << c.what;
        EXPECT_EQ(m.taken[0].vector, c.vector) << c.what;
        EXPECT_EQ(m.taken[0].srr0, code) << c.what;
        EXPECT_EQ(m.taken[0].srr1 & 0xffff0000, c.cause) << c.what;
    }
}

TEST(Decode, StrictModeTrapsOptionalInstructionsTheModelLacks) {
    const uint32_t fsqrt = 0xfc20102c, fsel = 0xfc2220ee, stfiwx = x_form(31, 1, 0, 3, 983);
    struct Case { const char* what; uint32_t pvr; bool strict; uint32_t insn; bool illegal; } cases[] = {
        {"fsqrt, 750, strict", 0x00084202, true, fsqrt, true},
        {"fsqrt, 750, lenient", 0x00084202, false, fsqrt, false},
        {"fsqrt, generic, strict", 0x00390000, true, fsqrt, false},
        {"fsel, 601, strict", 0x00010001, true, fsel, true},
        {"fsel, 604e, strict", 0x00090204, true, fsel, false},
        {"stfiwx, 601, strict", 0x00010001, true, stfiwx, true},
        {"stfiwx, 7450, strict", 0x80000201, true, stfiwx, false},
    };
    for (const Case& c : cases) {
        Machine m(c.pvr, false, c.strict);
        m.load({c.insn, branch_self()});
        m.r().gpr[3] = data;
        m.r().fpr[2] = 4.0;
        m.run(msr_super, 1);
        ASSERT_EQ(m.taken.size(), c.illegal ? 1u : 0u) << c.what;
        if (c.illegal) {
            EXPECT_EQ(m.taken[0].vector, 0x700u) << c.what;
            EXPECT_EQ(m.taken[0].srr1 & 0xffff0000, 0x00080000u) << c.what;
        } else if (c.insn == fsqrt) {
            EXPECT_EQ(m.r().fpr[1], 2.0) << c.what;
        }
    }
}

TEST(SystemCall, VectorsWithTheNextInstructionInSrr0) {
    Machine m;
    m.load({nop(), sc(), branch_self()});
    m.run(msr_user_real, 5);
    ASSERT_EQ(m.taken.size(), 1u);
    EXPECT_EQ(m.taken[0].vector, 0xc00u);
    EXPECT_EQ(m.taken[0].srr0, code + 8);
}

TEST(SelfModifyingCode, StoreIntoAnExecutedPageTakesEffect) {
    Machine m;
    // The loop runs `addi r5,r5,1` once, then overwrites it with `addi r5,r5,100` and
    // branches back: the second pass must run the new word.
    const uint32_t patched = addi(5, 5, 100);
    m.load({
        addi(5, 5, 1),                       // code + 0
        addis(6, 0, int(patched >> 16)),     // r6 = new word
        d_form(24, 6, 6, patched & 0xffff),  // ori
        addi(7, 0, code),                    // r7 = code
        stw(6, 0, 7),
        d_form(11, 0, 5, 50),                // cmpwi r5, 50
        0x4181000c,                          // bgt +12: done
        0x4bffffe4,                          // b code
        nop(),
        branch_self(),                       // code + 36
    });
    m.run(msr_super, 100);
    EXPECT_EQ(m.r().gpr[5], 101u);
    EXPECT_EQ(m.r().pc, code + 36);
}

// Generated blocks: a store drops only the blocks whose words it covers.
TEST(SelfModifyingCode, StoreDropsOnlyTheBlocksOverTheWord) {
    if (!Cpu::jit_supported()) GTEST_SKIP() << "no code generator on this host";
    Machine m(0x00084202, false, false, true);
    ASSERT_TRUE(m.cpu->jit_running());
    // A run of eight integer words from code (the branch to itself after them waits in the
    // interpreter); the counter word 44 bytes on lies outside the block.
    std::vector<uint32_t> words;
    for (int n = 1; n <= 8; ++n) words.push_back(addi(5, 5, n));
    words.push_back(branch_self());
    words.insert(words.end(), 8, nop());
    m.load(words);
    m.run(msr_super, 20);
    EXPECT_EQ(m.r().gpr[5], 36u);
    Cpu::Impl& s = m.s();
    Cpu::Impl::CodePage* cp = s.code_page_at(code);
    ASSERT_NE(cp, nullptr);
    const unsigned first = (code >> 2) & 1023;
    ASSERT_TRUE(jit::owns(*s.jit, cp->slot[first].fn)) << "the run became a block";
    EXPECT_EQ(jit::block_words(*s.jit, cp->slot[first].fn), 8u);
    s.invalidate_code(code + 44, 4);
    EXPECT_TRUE(jit::owns(*s.jit, cp->slot[first].fn)) << "a store past the block dropped it";
    s.invalidate_code(code + 28, 4);   // the eighth word
    EXPECT_FALSE(jit::owns(*s.jit, cp->slot[first].fn)) << "a store into the block left it";
    // Runs again from the words as they are.
    m.bus.put32(code + 28, addi(5, 5, 100));
    m.cpu->invalidate_code(code + 28, 4);
    m.r().gpr[5] = 0;
    m.run(msr_super, 20);
    EXPECT_EQ(m.r().gpr[5], 128u);
}

// A word becomes a block only once the interpreter has run it a few times; a store into
// the block's words sends them back to the interpreter, which counts their runs afresh.
TEST(SelfModifyingCode, WordsBecomeABlockAfterAFewRuns) {
    if (!Cpu::jit_supported()) GTEST_SKIP() << "no code generator on this host";
    Machine m(0x00084202, false, false, true, 4);
    ASSERT_TRUE(m.cpu->jit_running());
    m.load({
        addi(7, 0, 3),       // code + 0: three turns
        0x7ce903a6,          // mtctr r7
        addi(5, 5, 1),       // code + 8: the loop
        addi(6, 6, 2),
        0x4200fff8,          // bdnz code + 8
        branch_self(),
    });
    Cpu::Impl& s = m.s();
    const unsigned head = ((code >> 2) & 1023) + 2;
    auto block_at = [&](unsigned k) {
        Cpu::Impl::CodePage* cp = s.code_page_at(code);
        return cp && jit::owns(*s.jit, cp->slot[k].fn);
    };
    m.run(msr_super, 30);
    EXPECT_EQ(m.r().gpr[5], 3u);
    EXPECT_FALSE(block_at(head)) << "a block after three runs";
    m.run(msr_super, 30);   // the loop's fourth run makes it a block; the words before ran twice
    EXPECT_EQ(m.r().gpr[5], 6u);
    EXPECT_EQ(m.r().gpr[6], 12u);
    ASSERT_TRUE(block_at(head)) << "no block after the fourth run";
    EXPECT_EQ(jit::block_words(*s.jit, s.code_page_at(code)->slot[head].fn), 3u);
    EXPECT_FALSE(block_at(head - 2));
    // Stored over: the words run interpreted again, from their new contents.
    m.bus.put32(code + 12, addi(6, 6, 100));
    m.cpu->invalidate_code(code + 12, 4);
    EXPECT_FALSE(block_at(head));
    m.run(msr_super, 30);
    EXPECT_EQ(m.r().gpr[6], 312u);
    EXPECT_FALSE(block_at(head)) << "the count went on from before the store";
    m.run(msr_super, 30);
    EXPECT_EQ(m.r().gpr[6], 612u);
    EXPECT_TRUE(block_at(head));
}

// A dropped block's space is taken by the next block that fits it: a block stored over again
// and again, with another block after it in the buffer, keeps one place and the buffer does
// not grow.
TEST(SelfModifyingCode, DroppedBlocksLeaveTheirSpaceToNewOnes) {
    if (!Cpu::jit_supported()) GTEST_SKIP() << "no code generator on this host";
    Machine m(0x00084202, false, false, true);
    ASSERT_TRUE(m.cpu->jit_running());
    const uint32_t second = code + 0x100;
    std::vector<uint32_t> run;
    for (int n = 1; n <= 8; ++n) run.push_back(addi(5, 5, n));
    run.push_back(branch_self());
    m.load(run);
    m.load(run, second);
    Cpu::Impl& s = m.s();
    const jit::Compiler& c = *s.jit;
    auto block = [&](uint32_t at) { return s.code_page_at(code)->slot[(at >> 2) & 1023].fn; };
    m.run(msr_super, 20);
    m.cpu->reset(second, msr_super);
    m.cpu->run(20);
    ASSERT_TRUE(jit::owns(c, block(code)) && jit::owns(c, block(second)));
    const auto first_place = block(code);
    const size_t used = c.used;
    for (int turn = 0; turn < 2000; ++turn) {
        m.bus.put32(code + 28, addi(5, 5, 200 + turn));   // an immediate of one size: a block of one length
        m.cpu->invalidate_code(code + 28, 4);
        m.r().gpr[5] = 0;
        m.run(msr_super, 20);
        ASSERT_EQ(m.r().gpr[5], uint32_t(228 + turn)) << turn;
        ASSERT_EQ(block(code), first_place) << turn;
    }
    EXPECT_EQ(c.used, used);
    EXPECT_TRUE(jit::owns(c, block(second)));
}

// A page that ran code and then only takes stores becomes a data page again (its stores
// take the fast road), and runs as code again, from its new words, when branched to. A loop
// storing into its own page stays code and sees its own stores.
TEST(SelfModifyingCode, PageStoredIntoButNoLongerRunBecomesData) {
    const uint32_t other = 0x3000, data_word = code + 0x800;
    const uint32_t new_word = addi(9, 0, 77);
    for (bool jit : {false, true}) {
        if (jit && !Cpu::jit_supported()) continue;
        SCOPED_TRACE(jit ? "generated code" : "interpreter");
        Machine m(0x00084202, false, false, jit);
        m.load({addi(9, 0, 1), branch_self()});
        m.run(msr_super, 4);
        EXPECT_EQ(m.r().gpr[9], 1u);
        Cpu::Impl& s = m.s();
        ASSERT_NE(s.code_page_at(code), nullptr);
        // From another page: 600 stores into the code page, then a new first word, and a
        // branch to it.
        m.load({addi(7, 0, int(data_word)), addi(8, 0, 600), 0x7d0903a6,   // mtctr r8
                stw(5, 0, 7), addi(5, 5, 1), 0x4200fff8,                   // bdnz -8
                addis(6, 0, int(new_word >> 16)), d_form(24, 6, 6, new_word & 0xffff), addi(10, 0, code),
                stw(6, 0, 10), 0x48000000 | code | 2},                     // ba code
               other);
        m.cpu->reset(other, msr_super);
        m.cpu->run(3 + 600 * 3);
        EXPECT_EQ(m.bus.get32(data_word), 599u);
        EXPECT_EQ(s.code_page_at(code), nullptr) << "still a code page after 600 stores and no fetch";
        const unsigned n = (code >> 12) & (Cpu::Impl::fast_entries - 1);
        EXPECT_TRUE(s.fast_store[n].tag == (code & ~0xfffu) || s.fast_store[n + Cpu::Impl::fast_entries].tag == (code & ~0xfffu));
        m.cpu->run(10);
        EXPECT_EQ(m.r().gpr[9], 77u);
        EXPECT_EQ(m.r().pc, code + 4);

        // A loop in the code page stores 2000 times into it, then patches a word after the
        // loop and runs into it.
        const uint32_t patched = addi(11, 11, 500);
        m.load({addi(7, 0, int(data_word)), addi(8, 0, 2000), 0x7d0903a6,
                stw(5, 0, 7), addi(5, 5, 1), 0x4200fff8,
                addis(6, 0, int(patched >> 16)), d_form(24, 6, 6, patched & 0xffff), addi(10, 0, code + 40),
                stw(6, 0, 10), addi(11, 11, 1), branch_self()});
        m.r().gpr[5] = m.r().gpr[11] = 0;
        m.run(msr_super, 3 + 2000 * 3 + 6);
        EXPECT_EQ(m.bus.get32(data_word), 1999u);
        EXPECT_EQ(m.r().gpr[11], 500u) << "the patched word ran";
        EXPECT_EQ(m.r().pc, code + 44);
        EXPECT_NE(s.code_page_at(code), nullptr);
    }
}

// Decoded pages are bounded: past the limit the least recently fetched go, and run again
// from their words when they are reached.
TEST(SelfModifyingCode, DecodedPagesStayWithinTheirLimit) {
    for (bool jit : {false, true}) {
        if (jit && !Cpu::jit_supported()) continue;
        SCOPED_TRACE(jit ? "generated code" : "interpreter");
        Machine m(0x00084202, false, false, jit);
        m.s().code_page_limit = 8;
        // 40 pages in a ring, each `addi r5,r5,1; addi r6,r6,2; b` to the next page's start.
        const uint32_t first = 0x10000, pages = 40;
        for (uint32_t k = 0; k < pages; ++k) {
            uint32_t at = first + k * 0x1000;
            int32_t to = k + 1 < pages ? 0x1000 - 8 : -int32_t((pages - 1) * 0x1000) - 8;
            m.load({addi(5, 5, 1), addi(6, 6, 2), 0x48000000 | (uint32_t(to) & 0x03fffffc)}, at);
        }
        m.cpu->reset(first, msr_super);
        m.cpu->run(3 * pages * 3);   // three turns
        EXPECT_EQ(m.r().gpr[5], 3 * pages);
        EXPECT_EQ(m.r().gpr[6], 6 * pages);
        EXPECT_EQ(m.r().pc, first);
        EXPECT_LE(m.s().code_pages.size(), 8u);
        // A page dropped long ago runs its new words.
        m.bus.put32(first + 0x1000, addi(5, 5, 100));
        m.cpu->invalidate_code(first + 0x1000, 4);
        m.cpu->run(3 * 2);
        EXPECT_EQ(m.r().gpr[5], 3 * pages + 101);
    }
}

TEST(SelfModifyingCode, WordsWrittenBehindTheProcessorRunAfterIcbi) {
    // The word at code+8 is first `addi r5,r5,1`; a device then rewrites it in RAM (no
    // store by the processor) and the program issues icbi on it before running it again.
    Machine m;
    m.load({
        addi(7, 0, code + 8),
        x_form(31, 0, 0, 7, 982),   // icbi 0, r7
        addi(5, 5, 1),              // code + 8
        branch_self(),
    });
    m.run(msr_super, 4);
    EXPECT_EQ(m.r().gpr[5], 1u);
    m.bus.put32(code + 8, addi(5, 5, 40));
    m.run(msr_super, 4);
    EXPECT_EQ(m.r().gpr[5], 41u);
}

TEST(Devices, AccessesReachTheBusAndUnansweredOnesMachineCheck) {
    {
        Machine m;
        m.bus.device_present = true;
        m.bus.device_value = 0xcafe;
        m.load({lwz(5, 0, 3), stw(6, 0, 3), branch_self()});
        m.r().gpr[3] = m.bus.device_pa;
        m.r().gpr[6] = 0xbeef;
        m.run(msr_super, 2);
        EXPECT_TRUE(m.taken.empty());
        EXPECT_EQ(m.r().gpr[5], 0xcafeu);
        EXPECT_EQ(m.bus.device_value, 0xbeefu);
        EXPECT_EQ(m.bus.device_reads, 1u);
        EXPECT_EQ(m.bus.device_writes, 1u);
    }
    {
        Machine m;   // nothing answers: transfer error
        m.load({lwz(5, 0, 3), branch_self()});
        m.r().gpr[3] = m.bus.device_pa;
        m.r().gpr[5] = 0x99;
        m.run(msr_super, 1);
        ASSERT_EQ(m.taken.size(), 1u);
        EXPECT_EQ(m.taken[0].vector, 0x200u);
        EXPECT_EQ(m.taken[0].srr1 & 0xffff0000, 0x00040000u);
        EXPECT_EQ(m.r().gpr[5], 0x99u);
    }
}

TEST(Cost, EveryInstructionAdvancesTimeByOneCycle) {
    Machine m;
    std::vector<uint32_t> prog(200, nop());
    prog.push_back(branch_self());
    m.load(prog);
    m.cpu->reset(code, msr_super);
    Picoseconds t0 = m.timeline.now();
    uint64_t n0 = m.cpu->counters().instructions;
    // An event in the middle is run when its time has come, between instructions.
    Picoseconds cycle = ps_per_second / m.config.core_hz;
    uint64_t seen_at = 0;
    m.timeline.schedule(t0 + 50 * cycle, [&] { seen_at = m.cpu->counters().instructions - n0; });
    EXPECT_EQ(m.cpu->run(150), StopReason::instruction_limit);
    EXPECT_EQ(m.cpu->counters().instructions - n0, 150u);
    EXPECT_EQ(m.timeline.now() - t0, 150 * cycle);
    EXPECT_EQ(seen_at, 50u);
    EXPECT_EQ(m.r().pc, code + 600);
}

// Instructions run in batches between events; single steps must see the same machine:
// the same time-base reads, the interrupts taken after the same instructions, the same end.
TEST(Cost, BatchesAndSingleStepsGiveTheSameRun) {
    const uint32_t msr = 0x9000 | 0x2000;   // EE ME FP, real mode
    auto build = [&](Machine& m) {
        m.load({
            mfspr(5, 268),                 // mftb r5
            d_form(37, 5, 6, 4),           // stwu r5, 4(r6)
            addi(7, 7, 1),
            d_form(11, 0, 7, 300),         // cmpwi r7, 300
            0x4180fff0,                    // blt code
            branch_self(),
        });
        m.load({
            addi(20, 20, 1),
            stw(20, 0, 21),                // the device write drops the interrupt line
            0x4c000064,                    // rfi
        }, 0x500);
        m.bus.device_present = true;
        m.bus.on_write = [&m] { m.cpu->set_external_interrupt(false); };
        m.cpu->exception_trace = nullptr;  // interrupts are part of the run here
        m.cpu->reset(code, msr);
        m.r().gpr[6] = data - 4;
        m.r().gpr[21] = m.bus.device_pa;
        Picoseconds cycle = ps_per_second / m.config.core_hz;
        for (unsigned k = 1; k <= 3; ++k)
            m.timeline.schedule(m.timeline.now() + k * 317 * cycle, [&m] { m.cpu->set_external_interrupt(true); });
    };
    Machine a, b;
    build(a);
    build(b);
    const uint64_t steps = 2500;
    a.cpu->run(steps);
    for (uint64_t n = 0; n < steps; ++n) b.cpu->step();
    EXPECT_EQ(a.r().gpr[20], 3u) << "three interrupts taken";
    EXPECT_EQ(a.r().gpr[7], 300u);
    EXPECT_EQ(a.timeline.now(), b.timeline.now());
    EXPECT_EQ(a.cpu->counters().instructions, b.cpu->counters().instructions);
    for (unsigned n = 0; n < 32; ++n) EXPECT_EQ(a.r().gpr[n], b.r().gpr[n]) << "r" << n;
    EXPECT_EQ(0, std::memcmp(&a.bus.ram[data], &b.bus.ram[data], 4 * 300)) << "time-base reads differ";
}

TEST(Debugger, BreakpointStopsBeforeTheInstructionAndStepRunsOne) {
    Machine m;
    m.load({addi(5, 0, 1), addi(5, 5, 1), addi(5, 5, 1), branch_self()});
    m.cpu->add_breakpoint(code + 8);
    m.cpu->reset(code, msr_super);
    EXPECT_EQ(m.cpu->run(100), StopReason::breakpoint);
    EXPECT_EQ(m.r().pc, code + 8);
    EXPECT_EQ(m.r().gpr[5], 2u);
    EXPECT_EQ(m.cpu->step(), StopReason::step);
    EXPECT_EQ(m.r().gpr[5], 3u);
    m.cpu->remove_breakpoint(code + 8);
    uint32_t word = 0;
    ASSERT_TRUE(m.cpu->debug_read(code + 4, &word, 4));
    EXPECT_EQ(__builtin_bswap32(word), addi(5, 5, 1));
}

} // namespace
} // namespace ruze
