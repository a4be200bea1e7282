// The run loop against single steps: whatever it does to go fast (branches to themselves
// and loops that wait on memory run many turns at once, compares and branches run as pairs),
// instruction counts, virtual time, timers and interrupts come out exactly as when each
// instruction runs on its own.
#include <array>
#include <cstddef>
#include <memory>
#include <random>
#include <cstring>
#include <string>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "supervisor_fixture.h"

namespace ruze::test {
namespace {

constexpr uint32_t msr_ee_real = 0x9002;   // EE, ME, RI; vectors at 0

struct Board;

struct Program {
    const char* name;
    std::vector<uint32_t> code;   // at 0x3000 (with translation on: at 0x10003000, see Board)
    uint32_t ctr, cr, dec;
    uint32_t msr = msr_ee_real;
    void (*setup)(Board&) = nullptr;   // more memory, handlers or translation, after the rest
    bool strict_user_alignment = false;
};

// How a board's processor runs its straight code: the interpreter alone, or generated code
// with the default buffer or one so small that it fills again and again.
enum class Code { interpreted, generated, generated_small };

struct Board {
    Timeline timeline;
    RamBus bus;
    Cpu cpu;
    explicit Board(const Program& p, Code code = Code::interpreted) : cpu(config(code, p.strict_user_alignment), bus, timeline) {
        // Decrementer interrupt: count it, also at 0x100, rearm, return.
        const uint32_t handler[] = {0x38630001, 0x90600100, 0x38800bb8, 0x7c9603a6, 0x4c000064};
        for (unsigned n = 0; n < 5; ++n) bus.put32(0x900 + 4 * n, handler[n]);
        // Machine check, instruction storage, program and trace exceptions: count them in r9 and return.
        for (uint32_t v : {0x200u, 0x400u, 0x700u, 0xd00u}) {
            bus.put32(v, 0x39290001);
            bus.put32(v + 4, 0x4c000064);
        }
        for (size_t n = 0; n < p.code.size(); ++n) bus.put32(0x3000 + 4 * uint32_t(n), p.code[n]);
        // With translation: the first 128 KB at 0x10000000 and again at 0x20000000.
        for (unsigned n = 0; n < 2; ++n) {
            uint32_t upper = (0x10000000u << n) | 2, lower = 2;
            cpu.set_spr(528 + 2 * n, upper);
            cpu.set_spr(529 + 2 * n, lower);
            cpu.set_spr(536 + 2 * n, upper);
            cpu.set_spr(537 + 2 * n, lower);
        }
        cpu.set_spr(1008, 0xc000);   // caches on: dcbz works
        cpu.reset(p.msr & 0x30 ? 0x10003000 : 0x3000, p.msr);
        cpu.regs().ctr = p.ctr;
        cpu.regs().cr = p.cr;
        cpu.set_spr(22, p.dec);
        if (p.setup) p.setup(*this);
    }
    static CpuConfig config(Code code = Code::interpreted, bool strict_user_alignment = false) {
        CpuConfig c;
        c.pvr = pvr_750;
        c.jit = code != Code::interpreted;
        if (code == Code::generated_small) c.jit_bytes = 4096;
        c.jit_compile_after = 1;   // blocks from a word's first run, so that short runs use them
        c.strict_user_alignment = strict_user_alignment;
        return c;
    }
};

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
    for (unsigned v : {2u, 4u, 7u, 9u, 13u}) EXPECT_EQ(a.cpu.counters().exceptions[v], b.cpu.counters().exceptions[v]) << name;
    EXPECT_EQ(a.cpu.spr(26), b.cpu.spr(26)) << name;
    EXPECT_EQ(a.cpu.spr(27), b.cpu.spr(27)) << name;
    EXPECT_EQ(a.cpu.regs().msr, b.cpu.regs().msr) << name;
    EXPECT_EQ(x.xer, y.xer) << name;
    EXPECT_EQ(x.dar, y.dar) << name;
    EXPECT_EQ(x.dsisr, y.dsisr) << name;
    for (unsigned v : {3u, 6u, 12u}) EXPECT_EQ(a.cpu.counters().exceptions[v], b.cpu.counters().exceptions[v]) << name;
    EXPECT_EQ(std::memcmp(a.bus.ram.data(), b.bus.ram.data(), a.bus.ram.size()), 0) << name << ": memory differs";
}

// The word at 0x3000 + 4 * `at` of `code`, which grows to hold it.
void put(std::vector<uint32_t>& code, size_t at, std::initializer_list<uint32_t> words) {
    if (code.size() < at + words.size()) code.resize(at + words.size(), 0x60000000);
    std::copy(words.begin(), words.end(), code.begin() + at);
}

// b from word `from` to word `to` of a program at 0x3000.
uint32_t b_to(size_t from, size_t to) { return 0x48000000 | (uint32_t(4 * (int32_t(to) - int32_t(from))) & 0x03fffffc); }

// Programs whose branches are linked to their targets, against whatever changes those
// targets: stores into them and into the branches, the same page at two addresses, icbi,
// dcbz, translation switched by the interrupts, a target beyond memory, a loop of two
// linked branches that never returns to the run loop by itself, trace.
std::vector<Program> linked_programs() {
    constexpr uint32_t addi_r5 = 0x38a50001, addi_r6 = 0x38c60001, lwz_r11 = 0x81680000, xor_r11_r7 = 0x7d6b3a78,
                       stw_r11 = 0x91680000, msr_ir_dr = msr_ee_real | 0x30;
    std::vector<Program> out;
    auto add = [&](const char* name, std::vector<uint32_t> code, uint32_t msr = msr_ee_real) {
        out.push_back({name, std::move(code), 0, 0, 2000, msr});
    };
    std::vector<uint32_t> c;
    // Two blocks in two pages branching to each other.
    put(c, 0, {b_to(0, 1024)});
    put(c, 1024, {addi_r5, b_to(1025, 0)});
    add("two linked blocks in two pages", c);
    add("two linked blocks in one page", {0x48000008, addi_r6, addi_r5, 0x4bfffff8});
    // The target in the next page flips between two words on every turn (r7 = their xor).
    auto flip = [&](uint32_t base_hi, uint32_t at) {
        std::vector<uint32_t> f;
        put(f, 0, {0x3d000000 | base_hi, 0x61080000 | (0x3000 + 4 * at), 0x3ce00063, 0x60e70000, b_to(4, 1024)});
        put(f, 1024, {addi_r5, lwz_r11, xor_r11_r7, stw_r11, b_to(1028, 4)});
        return f;
    };
    add("store into the linked target's page", flip(0, 1024));
    add("store into the linked target through a second address", flip(0x2000, 1024), msr_ir_dr);
    add("store into the linked target, translation on", flip(0x1000, 1024), msr_ir_dr);
    // The branch itself flips between b +8 and addi r6 (xor 0x70c60009), in the page it links within.
    c.clear();
    put(c, 0, {0x3d000000, 0x61083020, 0x3ce070c6, 0x60e70009, lwz_r11, xor_r11_r7, stw_r11, addi_r5,
               0x48000008, addi_r6, 0x38840001, b_to(11, 4)});
    add("store into the linking branch's own page", c);
    c[0] = 0x3d002000;
    add("store into the linking branch through a second address", c, msr_ir_dr);
    // A branch in the far page, run and so linked, flips between a branch back and one ahead:
    // the store is into the word right after it.
    c.clear();
    uint32_t back = b_to(1027, 4), ahead = b_to(1027, 1028);
    put(c, 0, {0x3d000000, 0x6108400c, 0x3ce00000 | (back ^ ahead) >> 16, 0x60e70000 | ((back ^ ahead) & 0xffff),
               b_to(4, 1024)});
    put(c, 1024, {lwz_r11, xor_r11_r7, stw_r11, ahead, addi_r6, addi_r5, b_to(1030, 4)});
    add("store into a far linked branch", c);
    // icbi of the target without a store, and dcbz of a line of code after the target.
    c.clear();
    put(c, 0, {0x39004000, b_to(1, 1024)});
    put(c, 1024, {0x7c0047ac, addi_r5, b_to(1026, 1)});
    add("icbi of the linked target", c);
    c.clear();
    put(c, 0, {0x39004020, 0x3ce04bff, 0x60e7ffe0, b_to(3, 1024)});
    put(c, 1024, {addi_r5, 0x7c0047ec, 0x90e80000, b_to(1027, 1032)});
    put(c, 1032, {0});
    add("dcbz over code after the linked target", c);
    // A branch into a page beyond memory, and a straight run into it.
    add("linked branch beyond memory", {addi_r5, 0x48000000 | (0x200000 - 0x3004)});
    c.assign(0x200000 / 4 - 0x3000 / 4, addi_r5);
    c[0] = b_to(0, c.size() - 8);
    add("straight run off the end of memory", c);
    // Each turn moves the instruction BAT between physical 0 and 0x20000, under a linked
    // branch to the next page: at 0x4000 it finds addi r5, at 0x24000 addi r6.
    c.clear();
    for (size_t at : {size_t(0), size_t(0x20000 / 4)}) {
        put(c, at, {0x3ce00002, 0x60e70000, 0x60000000, 0x60000000, 0x7d7182a6, xor_r11_r7, 0x7d7183a6, 0x4c00012c,
                    b_to(8, 1024)});
        put(c, at + 1024, {at ? addi_r6 : addi_r5, b_to(1025, 4)});
    }
    add("instruction BAT moved under a linked branch", c, msr_ir_dr);
    // With translation, a branch and a straight run into the page after the BAT's block.
    add("linked branch into an unmapped page", {addi_r5, 0x48000000 | (0x20000 - 0x3004)}, msr_ir_dr);
    c.assign(0x20000 / 4 - 0x3000 / 4, addi_r5);
    c[0] = b_to(0, c.size() - 8);
    add("straight run into an unmapped page", c, msr_ir_dr);
    // Every instruction traced, through linked branches.
    c.clear();
    put(c, 0, {b_to(0, 1024)});
    put(c, 1024, {addi_r5, 0x42000000 | 8, addi_r6, b_to(1027, 0)});
    add("traced linked branches", c, msr_ee_real | 0x400);
    add("branch trace on linked branches", c, msr_ee_real | 0x200);
    return out;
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
    std::vector<Program> all(std::begin(programs), std::end(programs));
    for (Program& p : linked_programs()) all.push_back(std::move(p));
    constexpr uint64_t total = 180'000;
    for (const Program& p : all) {
        Board fast(p), slow(p), generated(p, Code::generated);
        for (uint64_t n = 0; n < total; n += 39'999) fast.cpu.run(std::min<uint64_t>(39'999, total - n));
        for (uint64_t n = 0; n < total; ++n) slow.cpu.run(1);
        for (uint64_t n = 0; n < total; n += 39'999) generated.cpu.run(std::min<uint64_t>(39'999, total - n));
        expect_same(fast, slow, p.name);
        if (Cpu::jit_supported()) expect_same(generated, slow, (std::string(p.name) + ", generated code").c_str());
        // A fetch that faults (a machine check, an instruction storage exception) is a step
        // but no instruction.
        const CpuCounters& k = fast.cpu.counters();
        EXPECT_EQ(k.instructions + k.exceptions[2] + k.exceptions[4], total) << p.name;
        EXPECT_GT(fast.cpu.regs().gpr[3], 0u) << p.name << ": no decrementer interrupt came";
    }
}

// A transmitter at 0xdff000: a status word at +0x18 (0x2000 when it takes a byte), a data
// word at +0x30 that makes it busy for `busy` picoseconds. Reads cost `cost` picoseconds and
// are counted; the status is quiet (Bus::quiet) unless `loud`.
struct PollBus : RamBus {
    Timeline& timeline;
    Picoseconds busy, cost;
    bool loud, ready = true;
    uint64_t reads = 0, sent = 0;
    PollBus(Timeline& t, Picoseconds busy, Picoseconds cost, bool loud) : timeline(t), busy(busy), cost(cost), loud(loud) {}
    bool read(uint32_t pa, unsigned, uint64_t& v) override {
        ++reads;
        timeline.advance(cost);
        v = pa == 0xdff018 && ready ? 0x2000 : 0;
        return true;
    }
    bool write(uint32_t pa, unsigned, uint64_t) override {
        if (pa != 0xdff030 || !ready) return true;
        ready = false;
        ++sent;
        timeline.schedule(timeline.now() + busy, [this] { ready = true; });
        return true;
    }
    bool quiet(uint32_t pa, unsigned) override { return !loud && pa == 0xdff018; }
};

struct PollBoard {
    Timeline timeline;
    PollBus bus;
    Cpu cpu;
    PollBoard(Picoseconds busy, Picoseconds cost, bool loud) : bus(timeline, busy, cost, loud), cpu(Board::config(), bus, timeline) {
        // r10 = 0xdff000; wait for the status bit, send r5, count it, again.
        const uint32_t code[] = {0x3d4000df, 0x614af000, 0xa00a0018, 0x70002000, 0x4182fff8, 0xb0aa0030, 0x38a50001,
                                 0x4bffffec};
        for (unsigned n = 0; n < 8; ++n) bus.put32(0x3000 + 4 * n, code[n]);
        cpu.reset(0x3000, msr_ee_real);
        cpu.set_spr(22, 0x7fffffff);
    }
};

// A loop polling a device's status runs ahead to the event that changes it, arriving at the
// same count, time and state as one instruction at a time, with the wait's reads skipped;
// a status without the promise is read every turn.
TEST(RunLoop, PollingAQuietStatusRunsAheadToItsEvent) {
    constexpr uint64_t total = 150'000;
    for (Picoseconds cost : {Picoseconds(0), Picoseconds(7'000)}) {
        PollBoard fast(50'000'000, cost, false), slow(50'000'000, cost, false), loud(50'000'000, cost, true);
        for (uint64_t n = 0; n < total; n += 39'999) fast.cpu.run(std::min<uint64_t>(39'999, total - n));
        for (uint64_t n = 0; n < total; n += 39'999) loud.cpu.run(std::min<uint64_t>(39'999, total - n));
        for (uint64_t n = 0; n < total; ++n) slow.cpu.run(1);
        std::string name = "read cost " + std::to_string(cost);
        EXPECT_EQ(fast.cpu.counters().instructions, slow.cpu.counters().instructions) << name;
        EXPECT_EQ(fast.timeline.now(), slow.timeline.now()) << name;
        EXPECT_EQ(fast.cpu.regs().pc, slow.cpu.regs().pc) << name;
        EXPECT_EQ(fast.cpu.regs().gpr[5], slow.cpu.regs().gpr[5]) << name;
        EXPECT_EQ(fast.cpu.regs().cr, slow.cpu.regs().cr) << name;
        EXPECT_GT(fast.bus.sent, 2u) << name;
        EXPECT_EQ(fast.bus.sent, slow.bus.sent) << name;
        EXPECT_LT(fast.bus.reads * 100, slow.bus.reads) << name;
        EXPECT_EQ(loud.bus.reads, slow.bus.reads) << name;
        EXPECT_EQ(loud.timeline.now(), slow.timeline.now()) << name;
    }
}

// Handlers that count in r9 and go on after the word that raised the exception (DSI,
// alignment, program), and one for the system call, whose SRR0 is already the next word.
void skipping_handlers(Board& b) {
    const uint32_t skip[] = {0x39290001, 0x7d5a02a6, 0x394a0004, 0x7d5a03a6, 0x4c000064};
    for (uint32_t v : {0x300u, 0x600u, 0x700u})
        for (unsigned n = 0; n < 5; ++n) b.bus.put32(v + 4 * n, skip[n]);
    b.bus.put32(0xc00, 0x39290001);
    b.bus.put32(0xc04, 0x4c000064);
}

// Straight runs the code generator takes, against whatever can happen inside them or to
// their words: the decrementer cutting batches at any word, misses of the fast pages,
// exceptions from a load or store in the middle, stores into the run's own words, the top
// of the address space, and a code buffer too small for the program.
std::vector<Program> generated_programs() {
    std::vector<Program> out;
    // Every word with a template, the record and carry forms with XER SO set, the loads and
    // stores in every form (some misaligned, which leave for the interpreter's step).
    out.push_back({"every template", {
        0x3a800000, 0x62948000, 0x3c00c000, 0x7c0103a6, 0x38000008, 0x3820000c, 0x3c807fff, 0x6084fff0, 0x38841235,
        0x3ca4fffd, 0x7cc42a14, 0x7ce62051, 0x7d062814, 0x7d282115, 0x7d493010, 0x7d6a2110, 0x7d8b0194, 0x7dac00d1,
        0x7dcd21d6, 0x1deeffb3, 0x7df07039, 0x7df18078, 0x7e322378, 0x7e532b39, 0x7e753278, 0x7eb638f8, 0x7ed743b9,
        0x7ef84a38, 0x7f190775, 0x7f3a0734, 0x575b38fb, 0x531b6d0a, 0x637cf0f0, 0x679d8001, 0x6bbe1234, 0x6fdffedc,
        0x77e28000, 0x305fffff, 0x34420005, 0x20420064, 0x7c822000, 0x7d041040, 0x2d82fffb, 0x2a020005, 0x7d600026,
        0x90d40000, 0xb0f40006, 0x99140009, 0x95340010, 0x8194fff0, 0xa1b4fff6, 0xa9d4fff6, 0x89f4fff9, 0x7e14002e,
        0x7e34022e, 0x7e540aae, 0x7e7408ae, 0x7eb4012e, 0x7ed40b2e, 0x7ef401ae, 0x87140004, 0x8f340001, 0xa7540001,
        0xaf540002, 0xb7540002, 0x9f340001, 0x7f14006e, 0x7f3408ee, 0x7f54026e, 0x7f5402ee, 0x7f14016e, 0x7f3409ee,
        0x7f54036e, 0xa1b40001, 0x81b40002, 0x91b40002, 0x56940536, 0x62948000, 0x4bfffee8}, 0, 0, 2000});
    // A load from a page without translation every other turn: DSI in the middle of a run.
    out.push_back({"DSI from a load inside a run",
                   {0x3e801000, 0x62948000, 0x38a50001, 0x6e945000, 0x81940000, 0x38c60001, 0x90d40004, 0x38a50001,
                    b_to(8, 2)}, 0, 0, 2000, msr_ee_real | 0x30, skipping_handlers});
    // A misaligned load across the end of the translated block into a page without
    // translation, from a page the fast table holds (the aligned load before it put it there).
    out.push_back({"DSI from a misaligned load across a page end",
                   {0x3e801002, 0x38a50001, 0x8194fff8, 0x81b4fffe, 0x38c60001, b_to(5, 1)}, 0, 0, 2000,
                   msr_ee_real | 0x30, skipping_handlers});
    // User mode with misaligned accesses trapping: alignment exceptions from a load and a store
    // in a page the fast tables hold.
    out.push_back({"alignment exceptions inside a run",
                   {0x3a807000, 0x38a50001, 0x81b40000, 0x81940002, 0x38c60001, 0xb0d40001, 0x90d40008, 0x38a50001,
                    b_to(8, 1)}, 0, 0, 2000, msr_ee_real | 0x4000, skipping_handlers, true});
    // Runs cut by a system call and by an illegal word.
    out.push_back({"runs around sc and an illegal word",
                   {0x38a50001, 0x38c60001, 0x44000002, 0x38a50001, 0x38c60001, 0, 0x38a50001, 0x38c60001, b_to(8, 0)},
                   0, 0, 2000, msr_ee_real, skipping_handlers});
    // The run rewrites one of its own later words on every turn, between addi r5 and addi r6.
    out.push_back({"run storing into its own words",
                   {0x39003000, 0x3ce038a5, 0x60e70001, 0x3d600063, 0x398c0001, 0x7ce75a78, 0x90e80028, 0x398c0001,
                    0x398c0001, 0x398c0001, 0x38a50001, 0x398c0001, b_to(12, 4)}, 0, 0, 2000});
    // A run whose exit goes straight into the run at word 10 (made before it), while every
    // fourth turn another run flips that run's first word between addi r5 and addi r6: the
    // exit must then reach the run made again, never the dropped one.
    std::vector<uint32_t> dropped;
    put(dropped, 0, {0x39003028, 0x3ce00063, b_to(2, 10)});
    put(dropped, 10, {0x38a50001, 0x394a0001, b_to(12, 40)});
    put(dropped, 40, {0x398c0001, 0x71800003, 0x4082ff80, 0x81680000, 0x7d6b3a78, 0x91680000, b_to(46, 10)});
    out.push_back({"linked exit into a run that is dropped and made again", dropped, 0, 0, 2000});
    // A page of runs at 0xfffff000 (an instruction BAT onto physical 0x1f000) that runs on
    // past 2^32 into address 0 (another BAT, onto 0x20000), which branches back.
    out.push_back({"runs at the top of the address space", {}, 0, 0, 2000, msr_ee_real | 0x30, [](Board& b) {
        for (uint32_t a = 0x1f000; a < 0x20000; a += 4) b.bus.put32(a, 0x38a50001);
        b.bus.put32(0x20000, 0x38c60001);
        b.bus.put32(0x20004, 0x4bfff002);   // ba 0xfffff000
        b.cpu.set_spr(532, 0xfffe0002);
        b.cpu.set_spr(533, 0x00000002);
        b.cpu.set_spr(534, 0x00000002);
        b.cpu.set_spr(535, 0x00020002);
        b.cpu.regs().pc = 0xfffff000;
    }});
    // The processor benchmark's loop: runs closed by a compare and branch pair, bl, blr and
    // bdnz, each going on straight to the next run.
    out.push_back({"benchmark loop", {
        0x3be00000, 0x63ff8000, 0x3e800100, 0x7e8903a6, 0x38600000, 0x38800000, 0x38a00001, 0x708600fc, 0x7cff302e,
        0x7c633a14, 0x7d032814, 0x7d283914, 0x552a1838, 0x7c635278, 0x7c7f312e, 0x38840004, 0x2f830000, 0x419c0008,
        0x7c651850, 0x897f0001, 0xb17f0002, 0x48000015, 0x4200ffc4, 0x38000001, 0x38600000, 0x44000002, 0x54ac103a,
        0x7ca56378, 0x54a5f87e, 0x4e800020}, 0, 0, 2000});
    // Runs closed by branches into the next page and back: bl there and blr back, a pair
    // taken there, a b back, and a bdnz loop inside the far page.
    std::vector<uint32_t> across;
    put(across, 0, {0x39000000, 0x38a50001, 0x38c60001, 0x4800100d, 0x39080001, 0x2c080003, 0x41800fe8, 0x550807be,
                    b_to(8, 1)});
    put(across, 1024, {0x38a50001, 0x39200003, 0x7d2903a6, 0x38c60001, 0x4200fffc, b_to(1029, 1), 0x38a50001,
                       0x38c60001, 0x4e800020});
    out.push_back({"runs closed by branches across a page end", across, 0, 0, 2000});
    // More short runs than a small buffer holds: it fills and empties while they run.
    std::vector<uint32_t> many;
    for (unsigned n = 0; n < 1500; ++n)
        for (uint32_t w : {0x38a50001u, 0x38c60001u, 0x38a50001u, 0x48000004u}) many.push_back(w);
    many.push_back(b_to(many.size(), 0));
    out.push_back({"more runs than the code buffer holds", many, 0, 0, 2000});
    return out;
}

TEST(RunLoop, GeneratedCodeMatchesTheInterpreter) {
    if (!Cpu::jit_supported()) GTEST_SKIP() << "no code generator on this host";
    constexpr uint64_t total = 180'000;
    for (const Program& p : generated_programs()) {
        Board slow(p), generated(p, Code::generated), small(p, Code::generated_small), stepped(p, Code::generated);
        ASSERT_TRUE(generated.cpu.jit_running());
        for (uint64_t n = 0; n < total; ++n) slow.cpu.run(1);
        for (uint64_t n = 0; n < total; n += 39'999) generated.cpu.run(std::min<uint64_t>(39'999, total - n));
        for (uint64_t n = 0; n < total; n += 39'999) small.cpu.run(std::min<uint64_t>(39'999, total - n));
        // Batches of 13 and 61 words: the end of a batch falls inside runs at every offset.
        for (uint64_t n = 0, k = 0; n < total; n += k) stepped.cpu.run(k = std::min<uint64_t>(n % 2 ? 13 : 61, total - n));
        expect_same(generated, slow, p.name);
        expect_same(small, slow, (std::string(p.name) + ", small buffer").c_str());
        expect_same(stepped, slow, (std::string(p.name) + ", short batches").c_str());
        EXPECT_GT(slow.cpu.regs().gpr[3], 0u) << p.name << ": no decrementer interrupt came";
    }
    // The exceptions came, and the rewritten word ran in both of its forms.
    auto counts = [](const char* name) {
        for (const Program& p : generated_programs())
            if (std::string(p.name) == name) {
                Board b(p, Code::generated);
                b.cpu.run(total);
                return std::array<uint64_t, 4>{b.cpu.counters().exceptions[3], b.cpu.counters().exceptions[6],
                                               b.cpu.regs().gpr[5], b.cpu.regs().gpr[6]};
            }
        return std::array<uint64_t, 4>{};
    };
    EXPECT_GT(counts("DSI from a load inside a run")[0], 1000u);
    EXPECT_GT(counts("DSI from a misaligned load across a page end")[0], 1000u);
    EXPECT_GT(counts("alignment exceptions inside a run")[1], 2000u);   // load and store
    auto own = counts("run storing into its own words");
    EXPECT_GT(own[2], 1000u);
    EXPECT_GT(own[3], 1000u);
    EXPECT_GT(counts("runs at the top of the address space")[3], 100u);
}

// A host that never lets memory be writable and executable at once: the code buffer is
// mapped executable and made writable only while a block is copied in. Where it could not
// be made executable again, blocks must not run from it (and the run goes on interpreted).
TEST(RunLoop, CodeBufferLeftWritableAfterACopy) {
    if (!Cpu::jit_supported()) GTEST_SKIP() << "no code generator on this host";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // mmap asking for write and execute, and mprotect asking for execute, are refused.
        constexpr uint32_t wx = PROT_WRITE | PROT_EXEC;
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
            BPF_STMT(BPF_ALU | BPF_AND | BPF_K, wx),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, wx, 3, 4),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mprotect, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(3);
        const Program p = generated_programs()[0];
        Board slow(p), generated(p, Code::generated);
        if (!generated.cpu.jit_running()) _exit(2);   // the executable mapping itself is allowed
        for (uint64_t n = 0; n < 20'000; ++n) slow.cpu.run(1);
        generated.cpu.run(20'000);
        CpuRegisters &x = slow.cpu.regs(), &y = generated.cpu.regs();
        bool same = x.pc == y.pc && x.cr == y.cr && x.xer == y.xer &&
                    std::memcmp(x.gpr, y.gpr, sizeof x.gpr) == 0 &&
                    slow.cpu.counters().instructions == generated.cpu.counters().instructions &&
                    slow.bus.ram == generated.bus.ram;
        _exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no filter, 2: no code buffer, 1: the runs differ";
}

// Random runs of every word with a template, from random registers, XER and CR, run by the
// interpreter and as generated code: the same state, memory and count. Loads and stores use
// r20-r23 as bases near 0x10000 (some misaligned) and r24-r27 as small indexes; the other
// words write only r0-r19. Some runs are short loops that go round in generated code holding
// every register they use; then loops of other closings and sizes, cut by batch ends and
// interrupts anywhere in a turn.
TEST(RunLoop, RandomRunsOfTemplatesMatchTheInterpreter) {
    if (!Cpu::jit_supported()) GTEST_SKIP() << "no code generator on this host";
    struct Form { unsigned op, xo; bool to_ra, mem; };
    std::vector<Form> forms;
    for (unsigned op : {7u, 8u, 10u, 11u, 12u, 13u, 14u, 15u}) forms.push_back({op, 0, false, false});
    for (unsigned op : {20u, 21u, 24u, 25u, 26u, 27u, 28u, 29u}) forms.push_back({op, 0, true, false});
    for (unsigned op = 32; op <= 45; ++op) forms.push_back({op, 0, false, true});
    for (unsigned xo : {0u, 32u, 266u, 40u, 10u, 138u, 8u, 136u, 202u, 104u, 235u, 19u, 339u, 467u})
        forms.push_back({31, xo, false, false});
    for (unsigned xo : {28u, 60u, 444u, 412u, 316u, 124u, 476u, 284u, 954u, 922u, 824u, 24u, 536u})
        forms.push_back({31, xo, true, false});
    for (unsigned xo : {23u, 55u, 87u, 119u, 279u, 311u, 343u, 375u, 151u, 183u, 215u, 247u, 407u, 439u})
        forms.push_back({31, xo, false, true});
    for (unsigned xo : {257u, 129u, 289u, 225u, 33u, 449u, 417u, 193u}) forms.push_back({19, xo, false, false});
    std::mt19937 rng(25);
    // `few`: the words of a short loop, on r0-r2 with r20 and r24 for addresses, so that the
    // whole loop fits the host registers.
    auto word = [&](bool few) {
        const Form& f = forms[rng() % forms.size()];
        uint32_t w = f.op << 26 | (rng() & 0x03ffffff);
        if (f.op == 31) w = (w & ~0x7feu) | f.xo << 1;
        if (f.op == 19) w = (w & ~0x7ffu) | f.xo << 1;   // CR logic, on bits not registers
        if (f.mem) {
            w = (w & ~0x03ff0000u) | (rng() % (few ? 3 : 20)) << 21 | (20 + rng() % (few ? 1 : 4)) << 16;
            w = f.op == 31 ? (w & ~0xf800u) | (24 + rng() % (few ? 1 : 4)) << 11 : (w & ~0xffffu) | (rng() % 64);
        } else if (f.xo == 339 || f.xo == 467) {   // XER, LR or CTR
            unsigned spr = (const unsigned[]){1, 8, 9}[rng() % 3];
            w = (w & ~0x03fff800u) | (rng() % (few ? 3 : 20)) << 21 | spr << 16;
        } else {
            w = (w & ~(31u << (f.to_ra ? 16 : 21))) | (rng() % 20) << (f.to_ra ? 16 : 21);
            // Results into an operand's own register, and the same register twice (mr).
            unsigned to = f.to_ra ? 16 : 21, other = f.to_ra ? 21 : 16;
            if (rng() % 4 == 0) w = (w & ~(31u << other)) | ((w >> to) & 31) << other;
            if (rng() % 4 == 0) w = (w & ~(31u << 11)) | ((w >> (rng() % 2 ? 16 : 21)) & 31) << 11;
            // rlwinm as the shifts slwi and srwi, and the plain rotate.
            if (f.op == 21 && rng() % 2) {
                unsigned n = rng() % 32, kind = rng() % 3;
                uint32_t sh = kind == 1 ? (32 - n) & 31 : n, mb = kind == 1 ? n : 0, me = kind == 0 ? 31 - n : 31;
                w = (w & ~0xfffeu) | sh << 11 | mb << 6 | me << 1;
            }
            if (few) {
                w = (w & ~0x03ff0000u) | (rng() % 3) << 21 | (rng() % 3) << 16;
                if (f.op == 31) w = (w & ~0xf800u) | (rng() % 3) << 11;
            }
        }
        return w;
    };
    for (unsigned run = 0; run < 900; ++run) {
        std::vector<uint32_t> code;
        // Every third run is a loop of six words closed by bdnz, up to 20 turns, in a batch
        // long enough to go round in generated code.
        bool loop = run % 3 == 2;
        for (unsigned n = 0; n < (loop ? 6u : 40u); ++n) code.push_back(word(loop));
        // Every other run closes with a bc over one word on a random CR bit, which the
        // words before may just have set: the 41st word is the branch, and pc tells where it went.
        if (loop) code.push_back(0x4200ffe8);
        else if (run % 2) code.push_back(0x40000008 | (rng() % 2 ? 12u : 4u) << 21 | (rng() % 32) << 16);
        code.push_back(0x48000000);
        code.push_back(0x48000000);
        uint32_t regs[32], xer = rng() & 0xe000007f, cr = rng(), lr = rng(), ctr = loop ? 1 + rng() % 20 : rng();
        for (unsigned r = 0; r < 32; ++r) regs[r] = rng() % 3 ? rng() : rng() % 64;
        for (unsigned r = 20; r < 24; ++r) regs[r] = 0x10000 + 16 * (rng() % 64) + rng() % 4;
        for (unsigned r = 24; r < 28; ++r) regs[r] = rng() % 32;
        std::unique_ptr<Board> boards[2];
        for (unsigned j = 0; j < 2; ++j) {
            boards[j] = std::make_unique<Board>(Program{"", code, ctr, cr, 0, 0x1002}, j ? Code::generated : Code::interpreted);
            Board& b = *boards[j];
            for (uint32_t a = 0x10000; a < 0x10500; a += 4) b.bus.put32(a, a * 2654435761u);
            std::memcpy(b.cpu.regs().gpr, regs, sizeof regs);
            b.cpu.regs().xer = xer;
            b.cpu.regs().lr = lr;
            b.cpu.run(loop ? 4000 : 41);
        }
        expect_same(*boards[1], *boards[0], ("random run " + std::to_string(run)).c_str());
        if (HasFailure()) break;
    }
    // Loops of 2-21 words over few or many registers (holding them all the way round, or
    // too many for the host registers), closed by bdnz, by a compare and bne on a count in r28
    // going down, or by a compare with r29 and blt on r28 going up (CR tested in its host
    // register). Batches end at random places and the decrementer may interrupt, so that a
    // turn leaves through the batch's end, an interrupt or a miss at any of its words.
    for (unsigned run = 0; run < 1500; ++run) {
        std::vector<uint32_t> code;
        bool few = rng() % 2;
        unsigned len = 2 + rng() % 20, shape = rng() % 3, f = rng() % 8;
        for (unsigned n = 0; n < len; ++n) code.push_back(word(few));
        auto back = [&] { return uint32_t(-4 * int32_t(code.size())) & 0xfffc; };
        if (shape == 0) {
            code.push_back(0x42000000 | back());                  // bdnz
        } else if (shape == 1) {
            code.insert(code.begin(), 0x3b9cffff);               // addi r28, r28, -1
            code.push_back(0x2c1c0000 | f << 23);                // cmpwi crf, r28, 0
            code.push_back(0x40820000 | (4 * f + 2) << 16 | back());   // bne crf
        } else {
            code.insert(code.begin(), 0x3b9c0001);               // addi r28, r28, 1
            code.push_back(0x7c1ce840 | f << 23);                // cmplw crf, r28, r29
            code.push_back(0x41800000 | (4 * f) << 16 | back());       // blt crf
        }
        code.push_back(0x48000000);
        uint32_t regs[32], xer = rng() & 0xe000007f, cr = rng(), lr = rng(), ctr = 1 + rng() % 300;
        for (unsigned r = 0; r < 32; ++r) regs[r] = rng() % 3 ? rng() : rng() % 64;
        for (unsigned r = 20; r < 24; ++r) regs[r] = 0x10000 + 16 * (rng() % 64) + rng() % 4;
        for (unsigned r = 24; r < 28; ++r) regs[r] = rng() % 32;
        regs[28] = shape == 1 ? 1 + rng() % 300 : 0;
        regs[29] = 1 + rng() % 300;
        uint64_t total = 200 + rng() % 6000;
        uint32_t dec = rng() % 2 ? 100 + rng() % 2000 : 0;
        std::unique_ptr<Board> boards[2];
        for (unsigned j = 0; j < 2; ++j) {
            boards[j] = std::make_unique<Board>(Program{"", code, ctr, cr, dec, dec ? msr_ee_real : 0x1002},
                                                j ? Code::generated : Code::interpreted);
            Board& b = *boards[j];
            for (uint32_t a = 0x10000; a < 0x10500; a += 4) b.bus.put32(a, a * 2654435761u);
            std::memcpy(b.cpu.regs().gpr, regs, sizeof regs);
            b.cpu.regs().xer = xer;
            b.cpu.regs().lr = lr;
        }
        for (uint64_t n = 0; n < total; ++n) boards[0]->cpu.run(1);
        for (uint64_t n = 0, k; n < total; n += k) boards[1]->cpu.run(k = std::min<uint64_t>(1 + rng() % 3000, total - n));
        expect_same(*boards[1], *boards[0], ("random loop " + std::to_string(run)).c_str());
        if (HasFailure()) break;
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

// A breakpoint on the target of a linked branch stops there, each time round.
TEST(RunLoop, BreakpointOnALinkedTarget) {
    Timeline timeline;
    RamBus bus;
    Cpu cpu(Board::config(), bus, timeline);
    bus.put32(0x3000, b_to(0, 1024));
    bus.put32(0x4000, 0x38a50001);   // addi r5, r5, 1
    bus.put32(0x4004, b_to(1025, 0));
    cpu.reset(0x3000, 0x1002);
    cpu.run(1000);   // the links are made; 333 turns and the b: at 0x4000
    ASSERT_EQ(cpu.regs().pc, 0x4000u);
    uint64_t before = cpu.counters().instructions;
    cpu.add_breakpoint(0x4000);
    cpu.add_breakpoint(0x4000);   // planted twice, one address still: one removal lifts it
    for (unsigned n = 0; n < 3; ++n) {
        EXPECT_EQ(cpu.run(1000), StopReason::breakpoint);
        EXPECT_EQ(cpu.regs().pc, 0x4000u);
    }
    // The first stop is where the run left off, then two turns of three words.
    EXPECT_EQ(cpu.counters().instructions - before, 6u);
    cpu.remove_breakpoint(0x4000);
    EXPECT_EQ(cpu.run(1000), StopReason::instruction_limit);
}

// Breakpoints away from a loop leave it its long batches: a counted loop of 4,003 words in one
// page, then a run of words in another with one or 100 breakpoints in it, each stopped at.
TEST(RunLoop, BreakpointsElsewhereDoNotSingleStepALoop) {
    for (unsigned planted : {1u, 100u, 1001u, 1100u}) {   // then the same with generated code
        bool generated = planted > 1000;
        planted %= 1000;
        if (generated && !Cpu::jit_supported()) continue;
        CpuConfig config = Board::config();
        config.jit = generated;
        Timeline timeline;
        RamBus bus;
        Cpu cpu(config, bus, timeline);
        bus.put32(0x3000, 0x38c007d0);   // li r6, 2000
        bus.put32(0x3004, 0x7cc903a6);   // mtctr r6
        bus.put32(0x3008, 0x38a50001);   // addi r5, r5, 1
        bus.put32(0x300c, 0x4200fffc);   // bdnz 0x3008
        bus.put32(0x3010, b_to(0x3010 / 4, 0x5000 / 4));
        for (unsigned i = 0; i < 100; ++i) bus.put32(0x5000 + 4 * i, 0x38a50001);
        bus.put32(0x5000 + 4 * 100, b_to(0x5000 / 4 + 100, 0x5000 / 4 + 100));
        cpu.reset(0x3000, 0x1002);
        for (unsigned i = 0; i < planted; ++i) cpu.add_breakpoint(0x5000 + 4 * i);
        ASSERT_EQ(cpu.run(1'000'000), StopReason::breakpoint) << planted;
        EXPECT_EQ(cpu.regs().pc, 0x5000u);
        EXPECT_EQ(cpu.counters().instructions, 4003u);
        EXPECT_EQ(cpu.regs().gpr[5], 2000u);
        // One word at a time would be 4,003 batches.
        EXPECT_LT(cpu.counters().batches, 100u) << planted;
        for (unsigned i = 1; i < planted; ++i) {
            ASSERT_EQ(cpu.run(1'000'000), StopReason::breakpoint) << i;
            EXPECT_EQ(cpu.regs().pc, 0x5000u + 4 * i);
            EXPECT_EQ(cpu.regs().gpr[5], 2000u + i);
        }
        // Past the last one it runs on to the limit.
        EXPECT_EQ(cpu.run(1000), StopReason::instruction_limit);
        EXPECT_EQ(cpu.regs().pc, 0x5000u + 4 * 100);
        EXPECT_EQ(cpu.regs().gpr[5], 2100u);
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

namespace ruze::test {
namespace {

// Words changed behind the processor's back (as a loader or DMA does) run only after an
// instruction-cache flash invalidate (HID0 ICFI), which must drop every decoded word of
// every page, not only those near where it runs.
TEST(RunLoop, FlashInvalidateDropsEveryDecodedWord) {
    Timeline timeline;
    RamBus bus;
    Cpu cpu(Board::config(), bus, timeline);
    bus.put32(0x3000, 0x38a50001);   // addi r5, r5, 1
    bus.put32(0x3004, b_to(1, 1024));
    bus.put32(0x4000, 0x38c60001);   // addi r6, r6, 1
    bus.put32(0x4004, 0x48000000);   // b .
    bus.put32(0x4008, 0x7c90fba6);   // mtspr hid0, r4
    bus.put32(0x400c, b_to(1027, 0));
    cpu.reset(0x3000, 0x1002);
    cpu.regs().gpr[4] = 0xc000 | 0x0800;   // caches on, ICFI
    cpu.run(100);
    ASSERT_EQ(cpu.regs().pc, 0x4004u);
    bus.put32(0x3000, 0x38a50010);   // addi r5, r5, 16
    bus.put32(0x4000, 0x38c60010);   // addi r6, r6, 16
    cpu.regs().pc = 0x4008;
    cpu.run(100);
    EXPECT_EQ(cpu.regs().pc, 0x4004u);
    EXPECT_EQ(cpu.regs().gpr[5], 17u) << "the first page ran its old word";
    EXPECT_EQ(cpu.regs().gpr[6], 17u) << "the second page ran its old word";
}

} // namespace
} // namespace ruze::test

namespace ruze::test {
namespace {

// A device register polled through a BAT: the page's translation is kept between loads, and
// a BAT change must drop it, as it drops the RAM pages' host pointers.
TEST(RunLoop, DeviceLoadsFollowATranslationChange) {
    struct EchoBus : RamBus {   // above the RAM every address reads as itself
        bool read(uint32_t pa, unsigned, uint64_t& v) override {
            v = pa;
            return true;
        }
    };
    Timeline timeline;
    EchoBus bus;
    Cpu cpu(Board::config(), bus, timeline);
    bus.put32(0x3000, 0x80a40000);   // lwz r5, 0(r4)
    bus.put32(0x3004, 0x80c40010);   // lwz r6, 16(r4)
    bus.put32(0x3008, 0x48000000);   // b .
    cpu.set_spr(536, 0x80000002);    // DBAT0: 128 KB at 0x80000000, supervisor
    for (uint32_t pa : {0x00400000u, 0x00500000u}) {
        cpu.set_spr(537, pa | 0x28 | 2);   // to device space, I and G, read/write
        cpu.reset(0x3000, 0x1012);   // data translation on
        cpu.regs().gpr[4] = 0x80000000;
        cpu.run(10);
        EXPECT_EQ(cpu.regs().gpr[5], pa) << std::hex << "BAT to 0x" << pa;
        EXPECT_EQ(cpu.regs().gpr[6], pa + 16) << std::hex << "BAT to 0x" << pa;
    }
}

} // namespace
} // namespace ruze::test
