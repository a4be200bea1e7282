// The run loop against single steps: whatever it does to go fast (branches to themselves
// and loops that wait on memory run many turns at once, compares and branches run as pairs),
// instruction counts, virtual time, timers and interrupts come out exactly as when each
// instruction runs on its own.
#include <array>
#include "supervisor_fixture.h"

namespace ruze::test {
namespace {

constexpr uint32_t msr_ee_real = 0x9002;   // EE, ME, RI; vectors at 0

struct Program {
    const char* name;
    std::vector<uint32_t> code;   // at 0x3000
    uint32_t ctr, cr, dec;
};

struct Board {
    Timeline timeline;
    RamBus bus;
    Cpu cpu;
    explicit Board(const Program& p) : cpu(config(), bus, timeline) {
        // Decrementer interrupt: count it, also at 0x100, rearm, return.
        const uint32_t handler[] = {0x38630001, 0x90600100, 0x38800bb8, 0x7c9603a6, 0x4c000064};
        for (unsigned n = 0; n < 5; ++n) bus.put32(0x900 + 4 * n, handler[n]);
        for (size_t n = 0; n < p.code.size(); ++n) bus.put32(0x3000 + 4 * uint32_t(n), p.code[n]);
        cpu.reset(0x3000, msr_ee_real);
        cpu.regs().ctr = p.ctr;
        cpu.regs().cr = p.cr;
        cpu.set_spr(22, p.dec);
    }
    static CpuConfig config() {
        CpuConfig c;
        c.pvr = pvr_750;
        return c;
    }
};

// b from word `from` to word `to` of a program at 0x3000.
uint32_t b_to(size_t from, size_t to) { return 0x48000000 | (uint32_t(4 * (int32_t(to) - int32_t(from))) & 0x03fffffc); }

void expect_same(Board& a, Board& b, const char* name) {
    CpuRegisters &x = a.cpu.regs(), &y = b.cpu.regs();
    EXPECT_EQ(a.cpu.counters().instructions, b.cpu.counters().instructions) << name;
    EXPECT_EQ(a.timeline.now(), b.timeline.now()) << name;
    EXPECT_EQ(x.pc, y.pc) << name;
    EXPECT_EQ(x.ctr, y.ctr) << name;
    EXPECT_EQ(x.lr, y.lr) << name;
    for (unsigned n = 0; n < 32; ++n) EXPECT_EQ(x.gpr[n], y.gpr[n]) << name << ": r" << n;
    EXPECT_EQ(x.cr, y.cr) << name;
    EXPECT_EQ(a.cpu.spr(22), b.cpu.spr(22)) << name;
    EXPECT_EQ(a.cpu.spr(268), b.cpu.spr(268)) << name;
    EXPECT_EQ(a.cpu.counters().exceptions[9], b.cpu.counters().exceptions[9]) << name;
}

// `head` once, then a loop of `body` and `n` words of addi r5: runs of words in order as long
// as a page and more, crossing page ends, ended by the batches the interrupts cut.
std::vector<uint32_t> straight_loop(const std::vector<uint32_t>& head, const std::vector<uint32_t>& body, unsigned n) {
    std::vector<uint32_t> code = head;
    code.insert(code.end(), body.begin(), body.end());
    code.insert(code.end(), n, 0x38a50001);
    code.push_back(0x48000000 | (uint32_t(-4 * int32_t(body.size() + n)) & 0x03fffffc));
    return code;
}

TEST(RunLoop, ManyTurnsAtOnceMatchOneByOne) {
    constexpr uint32_t addi_r5 = 0x38a50001, b_self = 0x48000000;
    // lwz r6,0x100(0); cmpwi r6,3: the count the interrupt handler leaves in memory.
    constexpr uint32_t load_count = 0x80c00100, cmp_3 = 0x2c060003;
    // bl to the next page, whose first word returns.
    std::vector<uint32_t> call_across = {0x48001001, addi_r5, 0x4bfffff8};
    call_across.resize(1025, 0x60000000);
    call_across[1024] = 0x4e800020;
    // r8 = 0x3000, r7 = addi r5: the loop rewrites one of its words with what is there.
    constexpr uint32_t li_r8 = 0x39003000, lis_r7 = 0x3ce038a5, ori_r7 = 0x60e70001, stw_r7_ahead = 0x90e80100;
    const Program programs[] = {
        {"bdnz . past interrupts", {0x42000000, addi_r5, b_self}, 100'000, 0, 2000},
        {"bdnz . from zero", {0x42000000, addi_r5, b_self}, 0, 0, 2000},
        {"bdnz . of one turn", {0x42000000, addi_r5, b_self}, 1, 0, 2000},
        {"b . waiting for interrupts", {b_self}, 0, 0, 700},
        {"bl . ", {0x48000001}, 0, 0, 700},
        {"bdnzt eq . with eq set", {0x41020000, addi_r5, b_self}, 50'000, 0x20000000, 2000},
        {"bdnzt eq . with eq clear", {0x41020000, addi_r5, b_self}, 50'000, 0, 2000},
        {"bdz .", {0x42400000, addi_r5, b_self}, 1, 0, 2000},
        {"beq . with eq set", {0x41820000, addi_r5, b_self}, 7, 0x20000000, 900},
        {"bne . with eq set", {0x40820000, addi_r5, b_self}, 7, 0x20000000, 900},
        {"bcl always .", {0x429f0001}, 3, 0, 900},
        {"wait loop: blt back until the third interrupt", {load_count, cmp_3, 0x4180fff8, addi_r5, b_self}, 0, 0, 2000},
        {"wait loop with a branch inside", {load_count, 0x41800008, 0x60000000, cmp_3, 0x4180fff0, addi_r5, b_self},
         0, 0, 2000},
        {"wait loop passing a call by a condition bit it keeps",
         {0x418a000c, 0x48000101, 0x60000000, load_count, cmp_3, 0x4180ffec, addi_r5, b_self}, 0, 0x00200000, 2000},
        {"wait loop closed by b", {0x80e00104, 0x70e80001, 0x4bfffff8}, 0, 0, 800},
        {"loop counting its turns", {load_count, 0x39290001, cmp_3, 0x4180fff4, addi_r5, b_self}, 0, 0, 2000},
        {"compare and branch pair closing a counting loop", {0x39290001, 0x91200200, 0x2c097530, 0x4180fff4, addi_r5, b_self},
         0, 0, 2000},
        {"loop leaving from inside", {load_count, cmp_3, 0x40800008, 0x4bfffff4, addi_r5, b_self}, 0, 0, 2000},
        {"straight run longer than a page", straight_loop({}, {}, 1500), 0, 0, 2000},
        {"straight run of a page's words from a page start", straight_loop(std::vector<uint32_t>(1024, 0x60000000), {}, 1023),
         0, 0, 1500},
        {"call and return across a page end", call_across, 0, 0, 900},
        {"straight run storing into the words ahead", straight_loop({li_r8, lis_r7, ori_r7}, {stw_r7_ahead}, 100), 0, 0, 2000},
    };
    constexpr uint64_t total = 180'000;
    for (const Program& p : programs) {
        Board fast(p), slow(p);
        for (uint64_t n = 0; n < total; n += 39'999) fast.cpu.run(std::min<uint64_t>(39'999, total - n));
        for (uint64_t n = 0; n < total; ++n) slow.cpu.run(1);
        expect_same(fast, slow, p.name);
        EXPECT_EQ(fast.cpu.counters().instructions, total) << p.name;
        EXPECT_GT(fast.cpu.regs().gpr[3], 0u) << p.name << ": no decrementer interrupt came";
    }
}

// Memory seen at two physical addresses (as chip RAM repeats through its decode range, or
// the vector window shows the top of board RAM): a store through one address reaches code
// that runs from the other, and code run from both.
TEST(RunLoop, StoreThroughAPhysicalAliasReachesTheCode) {
    struct MirrorBus : RamBus {
        MirrorBus() : RamBus(1u << 20) {}
        uint8_t* ram_pointer(uint32_t pa, uint32_t& avail) override {
            if (pa >= 2 * ram.size()) return nullptr;
            pa &= uint32_t(ram.size() - 1);
            avail = uint32_t(ram.size() - pa);
            return ram.data() + pa;
        }
    };
    // r8 = the word at 0x3020 (through 0x103020 when `alias`), which flips between b +8 and
    // addi r6 on every turn; r5 counts turns, r6 the turns that found addi r6.
    auto run = [](bool alias, uint32_t at) {
        Timeline timeline;
        MirrorBus bus;
        Cpu cpu(Board::config(), bus, timeline);
        const uint32_t code[] = {alias ? 0x3d000010u : 0x3d000000u, 0x61083020, 0x3ce070c6, 0x60e70009, 0x81680000,
                                 0x7d6b3a78, 0x91680000, 0x38a50001, 0x48000008, 0x38c60001, 0x38840001, b_to(11, 4)};
        for (unsigned n = 0; n < 12; ++n) bus.put32(0x3000 + 4 * n, code[n]);
        cpu.reset(at, 0x1002);
        cpu.run(5000);
        if (at == 0x3000) {   // the same code, run from the other address too
            cpu.regs().pc = 0x103010;
            cpu.run(5000);
        }
        return std::array<uint32_t, 3>{cpu.regs().gpr[5], cpu.regs().gpr[6], cpu.regs().pc};
    };
    for (uint32_t at : {0x3000u, 0x103000u}) {
        auto direct = run(false, at), through = run(true, at);
        EXPECT_GT(direct[1], 500u);
        EXPECT_LE(std::max(direct[0], direct[1]) - std::min(direct[0], direct[1]), 2u) << "a turn ran stale code";
        EXPECT_EQ(direct, through) << std::hex << "code at 0x" << at;
    }
}

} // namespace
} // namespace ruze::test

namespace ruze::test {
namespace {

// The branch of a compare-and-branch pair is rewritten after the pair has run once: the
// second pass must see the new word.
TEST(RunLoop, StoreIntoAPairedBranchTakesEffect) {
    Timeline timeline;
    RamBus bus;
    Cpu cpu(Board::config(), bus, timeline);
    const uint32_t code[] = {
        0x2c060000,   // cmpwi r6, 0
        0x41820008,   // beq +8
        0x38a50001,   // addi r5, r5, 1
        0x90e80004,   // stw r7, 4(r8): the beq becomes a nop
        0x394a0001,   // addi r10, r10, 1
        0x2c0a0002,   // cmpwi r10, 2
        0x4180ffe8,   // blt back to the compare
        0x48000000,   // b .
    };
    for (unsigned n = 0; n < 8; ++n) bus.put32(0x3000 + 4 * n, code[n]);
    cpu.reset(0x3000, 0x1002);
    cpu.regs().gpr[7] = 0x60000000;
    cpu.regs().gpr[8] = 0x3000;
    cpu.run(1000);
    EXPECT_EQ(cpu.regs().gpr[10], 2u);
    EXPECT_EQ(cpu.regs().gpr[5], 1u) << "the second pass still branched";
    EXPECT_EQ(cpu.regs().pc, 0x301cu);
}

} // namespace
} // namespace ruze::test
