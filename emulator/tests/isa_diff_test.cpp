// Differential test of the user instruction set: seeded generated programs run in qemu-ppc
// (an independent implementation, used only as an oracle) and in the interpreter; the
// register and memory dumps the programs write must be identical.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "tools/user_mode.h"

namespace {

// Data area layout, relative to r31 (which the programs never change): 512 bytes of data,
// then the dump, then the pristine copy of the data restored before each program.
constexpr unsigned area_size = 512, dump_gpr = 512, dump_cr = 640, dump_fpr = 656, dump_fpscr = 912;
// The dump written out is the first 920 bytes at r31: 512 bytes of data, 32 general registers from
// 512 to 640, CR, XER, LR and CTR up to 656, 32 floating-point registers up to 912, then FPSCR as
// a doubleword. The pristine copy starts right behind it, so saving the registers does not touch
// the words the next program is restored from. A change to one offset moves all that follow.
constexpr unsigned dump_size = 920, pristine = 920;
constexpr unsigned programs_per_file = 100;

// The standard fixes the output sequence of mt19937, and below() reduces it with a plain modulo
// instead of a library distribution, whose results may differ between implementations. below(0)
// would divide by zero, so callers must pass a nonzero bound.
struct Rng {
    std::mt19937 g;
    explicit Rng(uint32_t seed) : g(seed) {}
    uint32_t u32() { return g(); }
    uint32_t below(uint32_t n) { return g() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T, size_t N> const T& pick(const T (&a)[N]) { return a[below(N)]; }
};

// A quarter of the draws take boundary values where carry, overflow and sign extension change, a
// quarter are below 64 to suit shift counts (a count of 32 or more shifts everything out), and
// half are uniform. Uniform words alone would rarely meet the edges.
uint32_t interesting_word(Rng& r) {
    static const uint32_t pool[] = {0, 1, 2, 3, 0xffffffff, 0xfffffffe, 0x80000000, 0x7fffffff, 0x80000001,
                                    0xffff, 0x10000, 0x8000, 0x7fff, 0xffff8000, 31, 32, 33, 63, 64, 0xff, 0x100};
    switch (r.below(4)) {
    case 0: return r.pick(pool);
    case 1: return r.below(64);
    default: return r.u32();
    }
}

uint64_t interesting_double(Rng& r) {
    static const uint64_t pool[] = {
        0x0000000000000000, 0x8000000000000000, 0x3ff0000000000000, 0xbff0000000000000, 0x4000000000000000,
        0x3fe0000000000000, 0x3ff8000000000000, 0xc006000000000000, 0x4008000000000000, 0x3fd5555555555555,
        0x400921fb54442d18, 0x4202a05f20000000, 0xbddb7cdfd9d7bdbb, 0x7e37e43c8800759c, 0xfe37e43c8800759c,
        0x0000000000000001, 0x000fffffffffffff, 0x0010000000000000, 0x7fefffffffffffff, 0x7ff0000000000000,
        0xfff0000000000000, 0x7ff8000000000000, 0x7ff8000012345678, 0xfff8000000000001, 0x7ff4000000000000,
        0x41dfffffffe00000, 0xc1e0000000100000, 0x41dfffffffc00000, 0x3fe8000000000000, 0x4004000000000000,
        0xbfe0000000000000, 0x47efffffe0000000, 0x3810000000000000, 0x36a0000000000000, 0x380fffffc0000000,
    };
    switch (r.below(5)) {
    case 0: case 1: return r.pick(pool);
    case 2: {   // a single-precision value
        // The mask keeps sign and fraction, and the exponent field is drawn from 100 to 155, short
        // of the 255 that marks infinities and NaNs. The value is therefore a normal number
        // between about 2^-27 and 2^29, and widening it to double is exact.
        uint32_t w = (r.u32() & 0x807fffff) | ((100 + r.below(56)) << 23);
        float f;
        std::memcpy(&f, &w, 4);
        double d = f;
        uint64_t b;
        std::memcpy(&b, &d, 8);
        return b;
    }
    case 3: {   // a small integer value
        // A shift of 0 to 30 spreads the magnitudes. Adding 0.5 to half of them puts the value
        // exactly between two integers, the case in which conversion to integer depends on the
        // rounding mode: 5.5 gives 6 to nearest and 5 towards zero.
        double d = double(int32_t(r.u32()) >> r.below(31)) + (r.chance(50) ? 0.5 : 0.0);
        uint64_t b;
        std::memcpy(&b, &d, 8);
        return b;
    }
    // Random sign and fraction with a biased exponent from 0x3c0 to 0x43f, that is 2^-63 to 2^64.
    // Operands this close in size still influence each other in sums, while their products stay
    // far from the limits of a double.
    default: return (uint64_t(r.u32() & 0x800fffff) | uint64_t(0x3c0 + r.below(0x80)) << 20) << 32 | r.u32();
    }
}

struct Program {
    std::string body;       // the generated instructions, also the listing printed on mismatch
    std::string setup;      // register set-up
    std::string consts;     // data for the set-up
};

// Builds one program as assembler text. The index becomes part of each label, which must be unique
// because all programs of a batch share one source file. The members carry state from step to
// step: the text so far, the label counter and the rounding mode that setup() chose and fp()
// consults.
class Generator {
public:
    Generator(uint32_t seed, unsigned index) : r(seed), id(index) {}

    Program make() {
        Program p;
        // This has to come before the body, since setup() draws the rounding mode on which fp()
        // bases its choice of instructions.
        p.setup = setup(p.consts);
        // The kind is drawn once for the whole program, so 6 to 25 steps of one group act on each
        // other's results; only the default kind mixes groups. Floating point holds two of the
        // eight values and so comes up twice as often.
        unsigned kind = r.below(8);
        unsigned n = 6 + r.below(20);
        for (unsigned k = 0; k < n; ++k) {
            switch (kind) {
            case 0: integer(); break;
            case 1: logical(); break;
            case 2: loadstore(); break;
            case 3: branch(); break;
            case 4: case 5: fp(); break;
            case 6: multiple(); break;
            default: mixed(); break;
            }
        }
        p.body = out.str();
        return p;
    }

private:
    Rng r;
    unsigned id, labels = 0, rounding = 0;
    std::ostringstream out;

    unsigned gpr() { return r.below(31); }         // r0..r30: r31 is the area base
    unsigned fpr() { return r.below(32); }
    std::string label() { return "L" + std::to_string(id) + "_" + std::to_string(labels++); }
    void emit(const std::string& s) { out << "  " << s << "\n"; }
    // Instructions the integrated assembler does not know, as words with the listing beside.
    void emit_word(uint32_t w, const std::string& listing) {
        char buf[32];
        std::snprintf(buf, sizeof buf, ".long 0x%08x", w);
        emit(std::string(buf) + "   # " + listing);
    }
    // The text is cut at 159 characters without notice, and the arguments are not checked against
    // the format, so each must have the type its conversion expects.
    template <class... A> void emitf(const char* fmt, A... a) {
        char buf[160];
        std::snprintf(buf, sizeof buf, fmt, a...);
        emit(buf);
    }

    // Writes the code that puts the machine in a known state before a body runs: memory first,
    // then FPSCR, the floating-point registers, the special registers and last the general
    // registers. That order matters, because r3 to r6 and f0 serve as scratch on the way and
    // receive their own values only afterwards.
    std::string setup(std::string& consts) {
        std::ostringstream s, c;
        std::string base = "C" + std::to_string(id);
        c << base << ":\n";
        for (unsigned f = 0; f < 32; ++f) c << "  .quad 0x" << std::hex << interesting_double(r) << std::dec << "\n";
        // FPSCR: rounding mode and some sticky bits; no enables, so nothing traps.
        rounding = r.chance(60) ? 0 : r.below(4);
        // The mask covers FX and the individual exception bits. It leaves out FEX and VX, which
        // the processor derives from the others, and the enable bits, so the low byte holds
        // nothing but the rounding mode.
        uint32_t fpscr = rounding | (r.chance(30) ? (r.u32() & 0x9ff80700) : 0);
        c << "  .quad 0x" << std::hex << fpscr << std::dec << "\n";
        consts = c.str();
        // lwzu and stwu add 4 before they access memory, so both pointers start one word early: r3
        // at 916 to read first from 920, r4 at -4 to write first to 0. CTR gets 512 / 4 = 128
        // words.
        s << "  addi 3, 31, " << pristine - 4 << "\n  addi 4, 31, -4\n  li 5, " << area_size / 4
          << "\n  mtctr 5\n" << base << "_copy:\n  lwzu 6, 4(3)\n  stwu 6, 4(4)\n  bdnz " << base << "_copy\n";
        s << "  lis 3, " << base << "@ha\n  addi 3, 3, " << base << "@l\n";
        // The FPSCR image is the 33rd doubleword, at 32 * 8 = 256. mtfsf takes it from the low
        // half of f0, which the loop below then loads with its real value.
        s << "  lfd 0, 256(3)\n  mtfsf 0xff, 0\n";
        for (unsigned f = 0; f < 32; ++f) s << "  lfd " << f << ", " << f * 8 << "(3)\n";
        // ori does not sign-extend, so the upper half needs no correction for the lower one. lis
        // takes a signed operand, hence the int16_t: 0xffff8000 becomes "lis -1" and "ori 32768".
        auto load = [&](unsigned reg, uint32_t v) {
            s << "  lis " << reg << ", " << int16_t(v >> 16) << "\n  ori " << reg << ", " << reg << ", " << (v & 0xffff) << "\n";
        };
        load(3, r.u32());
        s << "  mtcrf 0xff, 3\n";
        // Only SO, OV and CA are set, the three top bits of XER. The string length in its low bits
        // stays zero.
        load(3, r.u32() & 0xe0000000);
        s << "  mtxer 3\n";
        load(3, r.u32());
        s << "  mtlr 3\n";
        // Two times out of three CTR is below 8, which gives the branches that decrement and test
        // it a real chance of reaching zero. A start of 1 gets there at once, and 0 wraps to
        // 0xffffffff.
        load(3, r.below(3) ? r.below(8) : r.u32());
        s << "  mtctr 3\n";
        for (unsigned g = 0; g < 31; ++g) load(g, interesting_word(r));
        return s.str();
    }

    void integer() {
        static const char* xo[] = {"add", "addc", "adde", "subf", "subfc", "subfe", "mullw", "mulhw", "mulhwu"};
        static const char* xo1[] = {"neg", "addze", "subfze", "addme", "subfme"};
        static const char* d[] = {"addi", "addis", "addic", "addic.", "subfic", "mulli"};
        switch (r.below(6)) {
        case 0: {
            const char* op = r.pick(xo);
            // The high-word multiplies have no overflow form, so "o" must not be added to mulhw
            // and mulhwu.
            bool o = std::strncmp(op, "mulh", 4) != 0 && r.chance(50);
            emitf("%s%s%s %u, %u, %u", op, o ? "o" : "", r.chance(50) ? "." : "", gpr(), gpr(), gpr());
            break;
        }
        case 1: emitf("%s%s%s %u, %u", r.pick(xo1), r.chance(50) ? "o" : "", r.chance(50) ? "." : "", gpr(), gpr()); break;
        case 2: {
            const char* op = r.pick(d);
            unsigned t = gpr(), a = gpr();
            emitf("%s %u, %u, %d", op, t, a, int(int16_t(interesting_word(r))));
            break;
        }
        case 3: {   // divides, with a divisor that is defined
            unsigned a = gpr(), b = gpr();
            while (b == a) b = gpr();
            bool sign = r.chance(50);
            // The result of a division by zero, and of 0x80000000 by -1, is undefined, and two
            // correct implementations may differ there. Setting bit 0 makes the divisor nonzero (0
            // becomes 1); for the signed divide rlwinm also clears the sign bit, so 0xffffffff
            // becomes 0x7fffffff. The divisor is a different register from the dividend, which
            // keeps its value.
            emitf("ori %u, %u, 1", b, b);
            if (sign) emitf("rlwinm %u, %u, 0, 1, 31", b, b);
            emitf("%s%s%s %u, %u, %u", sign ? "divw" : "divwu", r.chance(50) ? "o" : "", r.chance(50) ? "." : "", gpr(), a, b);
            break;
        }
        case 4: emitf("cmp%s %u, 0, %u, %u", r.chance(50) ? "" : "l", r.below(8), gpr(), gpr()); break;
        default:
            if (r.chance(50)) emitf("cmpi %u, 0, %u, %d", r.below(8), gpr(), int(int16_t(interesting_word(r))));
            else emitf("cmpli %u, 0, %u, %u", r.below(8), gpr(), interesting_word(r) & 0xffff);
        }
    }

    void logical() {
        static const char* x[] = {"and", "andc", "or", "orc", "xor", "nor", "nand", "eqv", "slw", "srw", "sraw"};
        static const char* x1[] = {"cntlzw", "extsb", "extsh"};
        static const char* d[] = {"ori", "oris", "xori", "xoris", "andi.", "andis."};
        static const char* cr[] = {"crand", "crandc", "creqv", "crnand", "crnor", "cror", "crorc", "crxor"};
        const char* dot = r.chance(50) ? "." : "";
        switch (r.below(9)) {
        case 0: case 1: emitf("%s%s %u, %u, %u", r.pick(x), dot, gpr(), gpr(), gpr()); break;
        case 2: emitf("%s%s %u, %u", r.pick(x1), dot, gpr(), gpr()); break;
        case 3: emitf("%s %u, %u, %u", r.pick(d), gpr(), gpr(), interesting_word(r) & 0xffff); break;
        case 4: emitf("srawi%s %u, %u, %u", dot, gpr(), gpr(), r.below(32)); break;
        // The mask bounds are drawn independently, so the first may lie after the last and the
        // mask then wraps around: 30 and 1 select bits 30, 31, 0 and 1, or 0xc0000003.
        case 5: emitf("rlwinm%s %u, %u, %u, %u, %u", dot, gpr(), gpr(), r.below(32), r.below(32), r.below(32)); break;
        // The third operand is a shift count for rlwimi and a register number for rlwnm, and any
        // number from 0 to 31 is valid as either. r31 can turn up here because it is only read.
        case 6: emitf("rlw%s%s %u, %u, %u, %u, %u", r.chance(50) ? "imi" : "nm", dot, gpr(), gpr(),
                      r.chance(50) ? r.below(32) : gpr(), r.below(32), r.below(32)); break;
        case 7: emitf("%s %u, %u, %u", r.pick(cr), r.below(32), r.below(32), r.below(32)); break;
        default:
            switch (r.below(4)) {
            case 0: emitf("mcrf %u, %u", r.below(8), r.below(8)); break;
            case 1: emitf("mfcr %u", gpr()); break;
            case 2: emitf("mtcrf %u, %u", r.below(256), gpr()); break;
            default: {
                unsigned f = r.below(8);
                // Primary opcode 31, the CR field at bit 23 and extended opcode 512: field 3 gives
                // 0x7d800400. The instruction moves the top four bits of XER to that field and
                // clears them in XER.
                emit_word(31u << 26 | f << 23 | 512 << 1, "mcrxr " + std::to_string(f));
                break;
            }
            }
        }
    }

    // Effective addresses stay inside the 512-byte area at r31.
    void loadstore() {
        // size is the access width in bytes. update means the base register receives the effective
        // address, and indexed that the offset comes from a register; together they select the
        // operand syntax below and which register clashes must be avoided.
        struct Form { const char* name; unsigned size; bool store, update, indexed; };
        static const Form forms[] = {
            {"lwz", 4, 0, 0, 0}, {"lwzu", 4, 0, 1, 0}, {"lwzx", 4, 0, 0, 1}, {"lwzux", 4, 0, 1, 1},
            {"lbz", 1, 0, 0, 0}, {"lbzu", 1, 0, 1, 0}, {"lbzx", 1, 0, 0, 1}, {"lbzux", 1, 0, 1, 1},
            {"lhz", 2, 0, 0, 0}, {"lhzu", 2, 0, 1, 0}, {"lhzx", 2, 0, 0, 1}, {"lhzux", 2, 0, 1, 1},
            {"lha", 2, 0, 0, 0}, {"lhau", 2, 0, 1, 0}, {"lhax", 2, 0, 0, 1}, {"lhaux", 2, 0, 1, 1},
            {"stw", 4, 1, 0, 0}, {"stwu", 4, 1, 1, 0}, {"stwx", 4, 1, 0, 1}, {"stwux", 4, 1, 1, 1},
            {"stb", 1, 1, 0, 0}, {"stbu", 1, 1, 1, 0}, {"stbx", 1, 1, 0, 1}, {"stbux", 1, 1, 1, 1},
            {"sth", 2, 1, 0, 0}, {"sthu", 2, 1, 1, 0}, {"sthx", 2, 1, 0, 1}, {"sthux", 2, 1, 1, 1},
            {"lwbrx", 4, 0, 0, 1}, {"lhbrx", 2, 0, 0, 1}, {"stwbrx", 4, 1, 0, 1}, {"sthbrx", 2, 1, 0, 1},
        };
        if (r.chance(15)) return atomic();
        if (r.chance(8)) return cache();
        const Form& f = r.pick(forms);
        // Offsets end at 503, so even a word at an unaligned offset stays within the 512 bytes.
        // Clearing the low bits aligns to the access size: 503 becomes 500 for a word and 502 for
        // a halfword.
        unsigned off = r.below(area_size - 8);
        if (r.chance(70)) off &= ~(f.size - 1);   // mostly aligned, sometimes not
        unsigned d = gpr();
        if (!f.update && !f.indexed) return emitf("%s %u, %u(31)", f.name, d, off);
        if (!f.update) {
            unsigned b = gpr();
            // The modulo wraps r30 to r0, so the index does not become r31, which the li below
            // would overwrite. r0 is fine as an index; only as a base does it read as zero.
            if (!f.store && b == d) b = (b + 1) % 31;
            emitf("li %u, %u", b, off);
            return emitf("%s %u, 31, %u", f.name, d, b);
        }
        // Update forms are invalid with r0 as the base, and update loads also when base and target
        // are the same register. Stores may share them: the base address from before the update is
        // what gets stored.
        unsigned a = gpr();
        while (a == 0 || (!f.store && a == d)) a = gpr();
        if (!f.indexed) {
            // Splits the offset between base and displacement so that the sum is unchanged. With
            // off 100 and start 37 the base is r31 + 37, the displacement 63, and the base
            // register ends at r31 + 100, which the dump then shows.
            unsigned start = r.below(off + 1);
            emitf("addi %u, 31, %u", a, start);
            return emitf("%s %u, %u(%u)", f.name, d, off - start, a);
        }
        // The index must differ from the base, because the li that sets it would otherwise destroy
        // the address just computed.
        unsigned b = gpr();
        while (b == a || (!f.store && b == d)) b = gpr();
        unsigned part = r.below(off + 1);
        emitf("addi %u, 31, %u", a, part);
        emitf("li %u, %u", b, off - part);
        emitf("%s %u, %u, %u", f.name, d, a, b);
    }

    // Exercises reservations: mostly a matching pair, sometimes a stwcx. with no lwarx in front,
    // sometimes one to another address. Whether the store took place shows in both CR0 and memory.
    // The address register differs from the target, or lwarx would overwrite the address that
    // stwcx. needs. Both instructions require word alignment, hence the multiples of 4.
    void atomic() {
        unsigned a = gpr(), d = gpr(), s = gpr();
        while (a == d || a == s) a = gpr();
        unsigned off = r.below(area_size / 4) * 4;
        emitf("addi %u, 31, %u", a, off);
        if (r.chance(80)) emitf("lwarx %u, 0, %u", d, a);
        if (r.chance(30)) {
            // 32 to 60 bytes further on, so the address falls in another 32-byte block than the
            // reserved one. The modulo keeps it inside the area: 500 + 32 wraps to 20.
            unsigned other = (off + 32 + 4 * r.below(8)) % area_size;
            emitf("addi %u, 31, %u", a, other);
        }
        emitf("stwcx. %u, 0, %u", s, a);
    }

    void cache() {
        unsigned b = gpr();
        // Any byte offset will do, because dcbz clears the whole block around the address. The
        // area is aligned to 4096 bytes, so a 32-byte block at offset 511 runs from 480 to 511 and
        // does not reach the dump behind it.
        emitf("li %u, %u", b, r.below(area_size));
        static const char* ops[] = {"dcbz", "dcbst", "dcbf", "dcbt", "dcbtst", "icbi"};
        emitf("%s 31, %u", r.pick(ops), b);
        static const char* bar[] = {"sync", "eieio", "isync"};
        if (r.chance(50)) emit(r.pick(bar));
    }

    void multiple() {
        if (r.chance(50)) {
            // The transfer covers r(first) to r31, 32 - first words, and the bound on the offset
            // leaves room for them. With first 20 that is 48 bytes and the largest offset is 460,
            // ending at 508.
            unsigned first = 20 + r.below(11), off = r.below((area_size - 4 * (32 - first)) / 4) * 4;
            if (r.chance(50)) return emitf("stmw %u, %u(31)", first, off);
            // lmw also loads r31: put its own value where that word comes from.
            emitf("stw 31, %u(31)", off + 4 * (31 - first));
            return emitf("lmw %u, %u(31)", first, off);
        }
        // The string instructions move 1 to 24 bytes, four to a register, and the last register
        // may be only partly filled: 5 bytes occupy two registers.
        unsigned nb = 1 + r.below(24), regs = (nb + 3) / 4;
        unsigned first = 1 + r.below(31 - regs);   // r1.. r30, never r31, never the base r0
        unsigned off = r.below(area_size - nb);
        bool store = r.chance(50), indexed = r.chance(50);
        unsigned a = 0;
        if (indexed) {
            // The index may not be r0, which is about to carry the byte count, nor one of the
            // registers being loaded, which would make lswx invalid.
            unsigned b = gpr();
            while (b == 0 || (b >= first && b < first + regs)) b = gpr();
            emitf("li %u, %u", b, off);
            emitf("li 0, %u", nb);
            // The indexed forms take their length from the low bits of XER. Since the count is at
            // most 24, this also clears SO, OV and CA.
            emit("mtxer 0");
            return emit_word(31u << 26 | first << 21 | 31 << 16 | b << 11 | (store ? 661 : 533) << 1,
                             std::string(store ? "stswx " : "lswx ") + std::to_string(first) + ", 31, " + std::to_string(b));
        }
        do a = gpr(); while (a == 0 || (a >= first && a < first + regs));
        emitf("addi %u, 31, %u", a, off);
        emitf("%s %u, %u, %u", store ? "stswi" : "lswi", first, a, nb);
    }

    void branch() {
        // The BO field selects whether to test a CR bit, whether to decrement CTR and which
        // outcome branches; 20 branches unconditionally. The odd values repeat a condition with
        // the prediction hint set, which must not change the result.
        static const unsigned bos[] = {4, 12, 20, 0, 2, 8, 10, 16, 18, 5, 13};
        std::string l = label();
        switch (r.below(6)) {
        case 0: case 1: {   // conditional forward branch over a few instructions
            // The target lies ahead, so the program ends whatever the condition yields. The
            // linking form writes LR even when the branch is not taken, and the dump reveals it.
            emitf("bc%s %u, %u, %s", r.chance(20) ? "l" : "", r.pick(bos), r.below(32), l.c_str());
            for (unsigned k = r.below(3) + 1; k--;) integer();
            out << l << ":\n";
            break;
        }
        case 2: {   // counted loop
            unsigned c = gpr(), acc = gpr();
            while (acc == c) acc = gpr();
            emitf("li %u, %u", c, 1 + r.below(6));
            emitf("mtctr %u", c);
            out << l << ":\n";
            emitf("addi %u, %u, %d", acc, acc, int(r.below(200)) - 100);
            // bdnz runs the body 1 to 6 times. bdz ends as well: from 1 it reaches zero and
            // branches back once, then CTR wraps to 0xffffffff and it falls through; from a larger
            // count it does not branch at all.
            emitf("%s %s", r.chance(70) ? "bdnz" : "bdz", l.c_str());
            break;
        }
        case 3: {   // call and return through LR
            unsigned t = 1 + r.below(30);   // addi from r0 would read 0
            // bl to the very next instruction puts that instruction's address in LR. From the
            // label there are four instructions of 4 bytes, so adding 16 makes the return land
            // just behind itself. An instruction added to or removed from the sequence must change
            // the 16, here and in the two cases below.
            emitf("bl %s", l.c_str());
            out << l << ":\n";
            emitf("mflr %u", t);
            emitf("addi %u, %u, 16", t, t);
            emitf("mtlr %u", t);
            emit(r.chance(50) ? "blrl" : "blr");
            break;
        }
        case 4: {   // through CTR
            unsigned t = 1 + r.below(30);   // addi from r0 would read 0
            emitf("bl %s", l.c_str());
            out << l << ":\n";
            emitf("mflr %u", t);
            emitf("addi %u, %u, 16", t, t);
            emitf("mtctr %u", t);
            emit(r.chance(50) ? "bctrl" : "bctr");
            break;
        }
        default: {   // conditional return: taken or not, it lands on the next instruction
            unsigned t = 1 + r.below(30);   // addi from r0 would read 0
            emitf("bl %s", l.c_str());
            out << l << ":\n";
            emitf("mflr %u", t);
            emitf("addi %u, %u, 16", t, t);
            emitf("mtlr %u", t);
            emitf("bclr%s %u, %u", r.chance(50) ? "l" : "", r.pick(bos), r.below(32));
        }
        }
    }

    // Record forms only where nothing reads CR1 afterwards (see agree()).
    void fp(bool record = true) {
        static const char* three[] = {"fmadd", "fmsub", "fnmadd", "fnmsub", "fmadds", "fmsubs", "fnmadds", "fnmsubs"};
        static const char* two[] = {"fadd", "fsub", "fdiv", "fadds", "fsubs", "fdivs"};
        // fres and frsqrte are left out (qemu-ppc answers 0.5 for fres of zero); the unit
        // tests cover them.
        static const char* one[] = {"frsp", "fctiw", "fctiwz", "fabs", "fneg", "fnabs", "fmr"};
        const char* dot = record && r.chance(30) ? "." : "";
        switch (r.below(12)) {
        case 0: case 1: emitf("%s%s %u, %u, %u", r.pick(two), dot, fpr(), fpr(), fpr()); break;
        case 2: emitf("fmul%s%s %u, %u, %u", r.chance(50) ? "s" : "", dot, fpr(), fpr(), fpr()); break;
        case 3: case 4: {
            // qemu-ppc rounds the negated forms after negating; only round to nearest agrees.
            std::string op = r.pick(three);
            // Drops the "n", so "fnmadds" turns into "fmadds". The check can rely on the mode
            // drawn in setup() because none of the FPSCR instructions below writes the field that
            // holds it.
            if (rounding && op[1] == 'n') op = "f" + op.substr(2);
            emitf("%s%s %u, %u, %u, %u", op.c_str(), dot, fpr(), fpr(), fpr(), fpr());
            break;
        }
        case 5: emitf("%s%s %u, %u", r.pick(one), dot, fpr(), fpr()); break;
        case 6: emitf("fsel%s %u, %u, %u, %u", dot, fpr(), fpr(), fpr(), fpr()); break;
        case 7: emitf("fcmp%s %u, %u, %u", r.chance(50) ? "u" : "o", r.below(8), fpr(), fpr()); break;
        case 8:
            switch (r.below(5)) {
            case 0: emitf("mtfsfi%s %u, %u", dot, 1 + r.below(5), r.below(16)); break;
            case 1: emitf("mtfsfi%s %u, %u", dot, 1 + r.below(5), r.below(16)); break;   // not the enables
            case 2: {   // exception bits only
                // These are the single exception bits. FX, the derived summaries, the result
                // flags, the enables and the rounding mode are left alone.
                static const unsigned bits[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 21, 22, 23};
                unsigned one = r.below(2), bit = r.pick(bits);
                bool rec = *dot;
                emit_word(63u << 26 | bit << 21 | (one ? 38 : 70) << 1 | rec,
                          "mtfsb" + std::to_string(one) + (rec ? ". " : " ") + std::to_string(bit));
                break;
            }
            case 3: {
                // Fields 0 and 3 contain FX, FR, FI and the C bit, which agree() leaves out of the
                // comparison. Copied to CR they would land in bits that are compared and could
                // spread to other registers.
                static const unsigned fields[] = {1, 2, 4, 5};
                emitf("mcrfs %u, %u", r.below(8), r.pick(fields));
                break;
            }
            // The mask 0xfc excludes the last two fields, which hold the exception enables and the
            // rounding mode. An arbitrary register value therefore cannot make a later instruction
            // trap.
            default: emitf("mtfsf%s %u, %u", dot, r.below(256) & 0xfc, fpr()); break;
            }
            break;
        default: {   // FP loads and stores, word aligned
            if (r.chance(10)) {
                unsigned b = gpr();
                emitf("li %u, %u", b, r.below((area_size - 4) / 4) * 4);
                return emitf("stfiwx %u, 31, %u", fpr(), b);
            }
            static const char* ls[] = {"lfs", "lfd", "stfs", "stfd"};
            const char* op = r.pick(ls);
            // The bound leaves room for a doubleword: the largest offset is 500. A multiple of 4
            // is enough, so lfd and stfd also cross doubleword boundaries.
            unsigned off = r.below((area_size - 8) / 4) * 4;
            unsigned form = r.below(4);
            if (form == 0) return emitf("%s %u, %u(31)", op, fpr(), off);
            unsigned a = gpr(), b = gpr();
            while (a == 0) a = gpr();
            while (b == a) b = gpr();
            if (form == 1) {
                emitf("addi %u, 31, %u", a, off);
                return emitf("%su %u, 0(%u)", op, fpr(), a);
            }
            emitf("addi %u, 31, 0", a);
            emitf("li %u, %u", b, off);
            emitf("%s%sx %u, %u, %u", op, form == 3 ? "u" : "", fpr(), a, b);
        }
        }
    }

    void mixed() {
        switch (r.below(5)) {
        case 0: integer(); break;
        case 1: logical(); break;
        case 2: loadstore(); break;
        case 3: branch(); break;
        // Here later steps may read CR through mfcr, bc or the CR logic. A record form would put
        // FX in CR1, and a difference that agree() ignores in CR would reach registers where it
        // counts.
        default: fp(false); break;
        }
    }
};

// Saves the state and writes it to standard output. The order is essential: r0 carries the special
// registers and f0 the FPSCR, so each is reused only after its own value is stored. The closing
// system call is write (4) to descriptor 1 from r31. What it does to registers is harmless, since
// the next program's set-up loads them all again.
std::string dump_code() {
    std::ostringstream s;
    for (unsigned g = 0; g < 31; ++g) s << "  stw " << g << ", " << dump_gpr + 4 * g << "(31)\n";
    s << "  stw 31, " << dump_gpr + 124 << "(31)\n";
    s << "  mfcr 0\n  stw 0, " << dump_cr << "(31)\n  mfxer 0\n  stw 0, " << dump_cr + 4 << "(31)\n";
    s << "  mflr 0\n  stw 0, " << dump_cr + 8 << "(31)\n  mfctr 0\n  stw 0, " << dump_cr + 12 << "(31)\n";
    for (unsigned f = 0; f < 32; ++f) s << "  stfd " << f << ", " << dump_fpr + 8 * f << "(31)\n";
    s << "  mffs 0\n  stfd 0, " << dump_fpscr << "(31)\n";
    s << "  li 0, 4\n  li 3, 1\n  mr 4, 31\n  li 5, " << dump_size << "\n  sc\n";
    return s.str();
}

struct Batch {
    std::vector<Program> programs;
    std::string source;
};

Batch make_batch(uint32_t seed) {
    Batch b;
    // The memory contents have their own generator, so they do not depend on how many numbers the
    // programs draw.
    Rng data(seed ^ 0x5a5a5a5a);
    std::ostringstream text, consts;
    // r31 is set once for the whole executable. The programs follow each other in a single
    // process, and one that changed r31 would spoil every later one.
    text << "  .text\n  .globl _start\n_start:\n  lis 31, area@ha\n  addi 31, 31, area@l\n";
    std::string dump = dump_code();
    for (unsigned n = 0; n < programs_per_file; ++n) {
        // Consecutive batch seeds are 1000 apart here, so the 100 programs of one batch share no
        // seed with the next: batch 0x1000 uses 4096000 to 4096099, batch 0x1001 starts at
        // 4097000.
        Generator g(seed * 1000 + n, n);
        Program p = g.make();
        text << "# program " << n << "\n" << p.setup << "P" << n << ":\n" << p.body << dump;
        consts << p.consts;
        b.programs.push_back(std::move(p));
    }
    text << "  li 0, 1\n  li 3, 0\n  sc\n";
    std::ostringstream d;
    // The pristine words must follow the reserved space directly, because the copy loop finds them
    // at r31 + 920.
    d << "  .data\n  .p2align 12\narea:\n  .space " << pristine << "\n";
    for (unsigned k = 0; k < area_size; k += 4) d << "  .long 0x" << std::hex << data.u32() << std::dec << "\n";
    d << "  .p2align 3\n" << consts.str();
    b.source = text.str() + d.str();
    return b;
}

// Collects the standard output of a shell command. The output may be binary, so it is appended by
// length and zero bytes survive. status is the wait status from pclose, zero for a normal exit
// with code 0, or -1 if the command could not be started.
std::string shell_output(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = pclose(p);
    return out;
}

std::string describe(const std::string& dump) {
    std::ostringstream s;
    // The dump is big-endian whatever the host is, so words are put together byte by byte. The
    // string must hold a full dump, as nothing here checks its length.
    auto word = [&](unsigned off) {
        const auto* p = reinterpret_cast<const uint8_t*>(dump.data() + off);
        return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    char line[80];
    for (unsigned g = 0; g < 32; ++g) {
        std::snprintf(line, sizeof line, "r%-2u %08x%s", g, word(dump_gpr + 4 * g), g % 4 == 3 ? "\n" : "  ");
        s << line;
    }
    std::snprintf(line, sizeof line, "cr %08x  xer %08x  lr %08x  ctr %08x\n", word(dump_cr), word(dump_cr + 4),
                  word(dump_cr + 8), word(dump_cr + 12));
    s << line;
    for (unsigned f = 0; f < 32; ++f) {
        std::snprintf(line, sizeof line, "f%-2u %08x%08x%s", f, word(dump_fpr + 8 * f), word(dump_fpr + 8 * f + 4),
                      f % 4 == 3 ? "\n" : "  ");
        s << line;
    }
    // mffs leaves FPSCR in the low half of the doubleword, hence the 4.
    std::snprintf(line, sizeof line, "fpscr %08x\n", word(dump_fpscr + 4));
    s << line;
    for (unsigned k = 0; k < area_size; k += 4)
        if (k % 32 == 0) {
            std::snprintf(line, sizeof line, "mem+%03x", k);
            s << line;
            for (unsigned j = k; j < k + 32; j += 4) {
                std::snprintf(line, sizeof line, " %08x", word(j));
                s << line;
            }
            s << "\n";
        }
    return s.str();
}

// The names of the registers and memory words that differ.
std::string differences(const std::string& a, const std::string& b) {
    std::string s;
    for (unsigned off = 0; off < dump_size; off += 4) {
        if (a.compare(off, 4, b, off, 4) == 0) continue;
        char name[16];
        if (off < area_size) std::snprintf(name, sizeof name, "mem+%03x", off);
        else if (off < dump_cr) std::snprintf(name, sizeof name, "r%u", (off - dump_gpr) / 4);
        else if (off < dump_fpr) std::snprintf(name, sizeof name, "%s", (const char*[]){"cr", "xer", "lr", "ctr"}[(off - dump_cr) / 4]);
        else if (off < dump_fpscr) std::snprintf(name, sizeof name, "f%u", (off - dump_fpr) / 8);
        else std::snprintf(name, sizeof name, "fpscr");
        // Both halves of a floating-point register have the same name, which is listed once. The
        // spaces on either side keep "r1" from being found inside "r12". The list comes from the
        // raw dumps, so it can also name registers whose only difference is one that agree()
        // ignores.
        if (s.find(std::string(" ") + name + " ") != std::string::npos) continue;
        s += std::string(" ") + name + " ";
    }
    return s;
}

// Where qemu-ppc and the architecture part ways, the bits are left out of the comparison:
// qemu sets FPSCR FX on every exception (not only when a bit goes from 0 to 1), changes FR
// and FI on compares and sets FR only sometimes, and classifies single-precision denormal
// results as normal doubles (the C bit of FPRF). FX also reaches CR1 through record forms.
bool agree(std::string a, std::string b) {
    // Clears bits numbered as in a 32-bit word within the big-endian bytes: 0x80070000 takes 0x80
    // from the first byte and 0x07 from the second. The strings are copies, so the caller can
    // still print the dumps as they were.
    auto mask = [](std::string& d, unsigned off, uint32_t bits) {
        for (unsigned k = 0; k < 4; ++k) d[off + k] = char(uint8_t(d[off + k]) & ~uint8_t(bits >> (24 - 8 * k)));
    };
    for (std::string* d : {&a, &b}) {
        mask(*d, dump_fpscr + 4, 0x80070000);
        // The first bit of CR1, where record forms place their copy of FX. The rest of CR has to
        // match.
        mask(*d, dump_cr, 0x08000000);
    }
    return a == b;
}

struct BatchResult {
    std::string qemu, ruze, error;
    std::string generated;       // the same run with generated code, when the host has it
    uint64_t instructions = 0, generated_instructions = 0;
};

TEST(IsaDifferential, GeneratedProgramsAgreeWithQemu) {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and dir points
    // into it for the rest of the test.
    char dir_template[] = "/tmp/ruze-isa-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    // RUZE_ISA_SEED and RUZE_ISA_FILES explore other programs; the default set is fixed.
    const char* seed_env = std::getenv("RUZE_ISA_SEED");
    const char* files_env = std::getenv("RUZE_ISA_FILES");
    const uint32_t seed = seed_env ? uint32_t(std::strtoul(seed_env, nullptr, 0)) : 0x1000;
    const unsigned files = files_env ? unsigned(std::strtoul(files_env, nullptr, 0)) : 50;
    // The jobs refer to these batches from other threads, so all are made before the first job
    // starts and the vector does not change afterwards. It is declared before the futures, which
    // are thus destroyed first and wait for their jobs.
    std::vector<Batch> batches;
    for (unsigned f = 0; f < files; ++f) batches.push_back(make_batch(seed + f));

    std::vector<std::future<BatchResult>> jobs;
    for (unsigned f = 0; f < files; ++f) {
        jobs.push_back(std::async(std::launch::async, [&, f] {
            BatchResult res;
            std::string base = std::string(dir) + "/p" + std::to_string(f);
            // The temporary stream is closed at the end of this statement, so the source is
            // completely written before the assembler opens it.
            std::ofstream(base + ".s") << batches[f].source;
            int st;
            std::string log = shell_output("clang --target=powerpc-unknown-none-elf -c " + base + ".s -o " + base +
                                           ".o 2>&1 && ld.lld -static " + base + ".o -o " + base + " 2>&1", st);
            if (st != 0) {
                res.error = "assembling " + base + ".s failed:\n" + log;
                return res;
            }
            res.qemu = shell_output("qemu-ppc -cpu 750 " + base + " 2>/dev/null", st);
            if (st != 0) res.error = "qemu-ppc failed on " + base + " (is qemu-user installed?)";
            std::ifstream in(base, std::ios::binary);
            std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The user instruction set is the same on every model; the executables rotate
            // through them, and every other one (never on the 601, whose BATs differ) runs
            // through the translated fast paths.
            static const uint32_t pvrs[] = {0x00084202, 0x00010001, 0x00060101, 0x00090204, 0x000c0209, 0x80000201};
            ruze::UserOptions opt;
            // Batches 0 and 1 use the first model, plain and translated, 2 and 3 the second, and
            // so on; batch 12 is back at the first. Dividing by 2 is what gives a model both an
            // even and an odd batch.
            opt.pvr = pvrs[(f / 2) % 6];
            opt.translate = f % 2 && opt.pvr != 0x00010001;
            // The call stands first in the condition so that the program runs even if qemu-ppc has
            // already failed; in that case the earlier error is the one kept.
            ruze::UserResult out;
            if (!ruze::run_user_program(elf, opt, out) && res.error.empty())
                res.error = "ruze: " + out.error + " at pc " + std::to_string(out.regs.pc);
            res.ruze = out.output;
            res.instructions = out.instructions;
            if (ruze::Cpu::jit_supported()) {
                opt.jit = true;
                opt.jit_compile_after = 1;   // the programs run straight through: blocks from the first run
                ruze::UserResult gen;
                ruze::run_user_program(elf, opt, gen);
                res.generated = gen.output;
                res.generated_instructions = gen.instructions;
            }
            return res;
        }));
    }

    unsigned ran = 0, mismatches = 0;
    for (unsigned f = 0; f < files; ++f) {
        BatchResult res = jobs[f].get();
        EXPECT_EQ(res.error, "") << "batch " << f;
        if (ruze::Cpu::jit_supported()) {
            // Both runs come from the same emulator, so they must match in every bit, without the
            // exceptions of agree(). Comparing inside EXPECT_TRUE keeps the binary dumps, up to
            // 92000 bytes each, out of the failure message.
            EXPECT_TRUE(res.generated == res.ruze) << "batch " << f << ": generated code ends in another state";
            EXPECT_EQ(res.generated_instructions, res.instructions) << "batch " << f;
        }
        for (unsigned n = 0; n < programs_per_file; ++n) {
            size_t at = size_t(n) * dump_size;
            // A run that stopped early leaves fewer dumps. Those that are complete on both sides
            // are still compared, and the shortfall is caught by the check of ran below.
            if (res.qemu.size() < at + dump_size || res.ruze.size() < at + dump_size) break;
            ++ran;
            std::string q = res.qemu.substr(at, dump_size), z = res.ruze.substr(at, dump_size);
            if (agree(q, z)) continue;
            std::printf("mismatch: batch %u program %u:%s\n", f, n, differences(q, z).c_str());
            // Every mismatch gets its line above, but only the first five print the program and
            // both states, so that one broken instruction does not flood the log.
            if (++mismatches <= 5)
                ADD_FAILURE() << "program " << n << " of batch " << f << " differs\n"
                              << batches[f].programs[n].body << "--- qemu-ppc:\n" << describe(q) << "--- ruze:\n"
                              << describe(z);
        }
    }
    std::printf("isa differential: %u programs ran in %u executables, %u mismatches\n", ran, files, mismatches);
    EXPECT_EQ(ran, files * programs_per_file);
    EXPECT_EQ(mismatches, 0u);
    // After a failure the directory stays, so the sources and executables can be run again by
    // hand.
    if (HasFailure()) {
        std::printf("the generated programs are kept in %s\n", dir);
    } else {
        std::string cmd = std::string("rm -rf ") + dir;
        int rc = std::system(cmd.c_str());
        (void)rc;
    }
}

} // namespace
