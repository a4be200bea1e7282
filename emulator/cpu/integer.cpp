// Integer arithmetic, logical, rotate, shift and compare instructions.
#include <utility>
#include "cpu/steps.h"

namespace ruze {
using namespace interp;

namespace {

// Sum a + b + c with the carry out and the signed overflow of the 32-bit result.
// The carry is the 33rd bit as it stands (0 or 1), so that setting XER CA needs no test.
struct Sum { uint32_t v, ca; bool ov; };
// Since c is 0 or 1, the 64-bit total is at most 0x1ffffffff and its upper half is exactly the
// carry. Overflow means that both addends have the sign the result lacks: 0x7fffffff + 1 gives
// 0x80000000 with ov set and ca 0.
inline Sum add3(uint32_t a, uint32_t b, uint32_t c) {
    uint64_t r = uint64_t(a) + b + c;
    uint32_t v = uint32_t(r);
    return {v, uint32_t(r >> 32), bool(((a ^ v) & (b ^ v)) >> 31)};
}
inline uint32_t ca_in(const Impl& s) { return (s.xer >> 29) & 1; }
inline void set_ca(Impl& s, uint32_t ca) { s.xer = (s.xer & ~xer_ca) | ca << 29; }   // ca: 0 or 1
// OV follows the latest result, but SO is sticky: a result without overflow clears OV and leaves
// SO as it was.
inline void set_ov(Impl& s, bool ov) { s.xer = ov ? s.xer | xer_ov | xer_so : s.xer & ~xer_ov; }

// Sources must be read before this call, since rD may be the same register as rA or rB. OV goes
// first because set_cr0 copies SO from XER, so a recording form must already see an overflow of
// its own.
template <bool OE, bool RC> inline void finish(Impl& s, Fields f, uint32_t v, bool ov) {
    s.gpr[f.rd()] = v;
    if constexpr (OE) set_ov(s, ov);
    if constexpr (RC) set_cr0(s, v);
}

// XO-form arithmetic: operands are rA (or its complement) and rB, or constants.
enum class Op { add, addc, adde, subf, subfc, subfe, addze, subfze, addme, subfme, neg };

// Subtraction is rB - rA, computed as ~rA + rB + 1. CA then means "no borrow": 5 - 3 carries out
// (CA 1), 3 - 5 does not (CA 0). The extended forms put the old CA in place of the 1, which chains
// multiword arithmetic. OP is a template argument, so the switch is settled at compile time.
template <Op OP, bool OE, bool RC> void arith(Impl& s, uint32_t, Fields f) {
    uint32_t a = s.gpr[f.ra()], b = s.gpr[f.rb()];
    Sum r;
    switch (OP) {
    case Op::add: r = add3(a, b, 0); break;
    case Op::addc: r = add3(a, b, 0); set_ca(s, r.ca); break;
    // The old CA is consumed by add3 before set_ca replaces it; the order matters in every
    // extended form below.
    case Op::adde: r = add3(a, b, ca_in(s)); set_ca(s, r.ca); break;
    case Op::subf: r = add3(~a, b, 1); break;
    case Op::subfc: r = add3(~a, b, 1); set_ca(s, r.ca); break;
    case Op::subfe: r = add3(~a, b, ca_in(s)); set_ca(s, r.ca); break;
    case Op::addze: r = add3(a, 0, ca_in(s)); set_ca(s, r.ca); break;
    case Op::subfze: r = add3(~a, 0, ca_in(s)); set_ca(s, r.ca); break;
    // Adding 0xffffffff is adding -1, so the result is rA - 1 + CA.
    case Op::addme: r = add3(a, 0xffffffff, ca_in(s)); set_ca(s, r.ca); break;
    case Op::subfme: r = add3(~a, 0xffffffff, ca_in(s)); set_ca(s, r.ca); break;
    case Op::neg: r = add3(~a, 0, 1); break;
    }
    finish<OE, RC>(s, f, r.v, r.ov);
}

template <bool OE, bool RC> void mullw(Impl& s, uint32_t, Fields f) {
    int64_t p = int64_t(int32_t(s.gpr[f.ra()])) * int32_t(s.gpr[f.rb()]);
    // Overflow is when the low half, sign-extended, no longer equals the full product: 0x10000 *
    // 0x10000 leaves 0 in rD and sets OV.
    finish<OE, RC>(s, f, uint32_t(p), p != int64_t(int32_t(p)));
}
template <bool RC> void mulhw(Impl& s, uint32_t, Fields f) {
    int64_t p = int64_t(int32_t(s.gpr[f.ra()])) * int32_t(s.gpr[f.rb()]);
    finish<false, RC>(s, f, uint32_t(uint64_t(p) >> 32), false);
}
template <bool RC> void mulhwu(Impl& s, uint32_t, Fields f) {
    uint64_t p = uint64_t(s.gpr[f.ra()]) * s.gpr[f.rb()];
    finish<false, RC>(s, f, uint32_t(p >> 32), false);
}
// Undefined quotients (division by zero, the most negative number by -1) give what the
// 7xx parts give: 0, or -1 for a negative dividend.
template <bool OE, bool RC> void divw(Impl& s, uint32_t, Fields f) {
    int32_t a = int32_t(s.gpr[f.ra()]), b = int32_t(s.gpr[f.rb()]);
    // Both cases must be caught before the division below, which is undefined for them in C++ and
    // can trap on the host.
    bool bad = b == 0 || (a == INT32_MIN && b == -1);
    finish<OE, RC>(s, f, bad ? (a < 0 ? 0xffffffffu : 0u) : uint32_t(a / b), bad);
}
template <bool OE, bool RC> void divwu(Impl& s, uint32_t, Fields f) {
    uint32_t a = s.gpr[f.ra()], b = s.gpr[f.rb()];
    finish<OE, RC>(s, f, b ? a / b : 0, b == 0);
}

// D-form arithmetic.
// rA = 0 (li, lis) is told apart at decode time.
void addi(Impl& s, uint32_t, Fields f) { s.gpr[f.rd()] = s.gpr[f.ra()] + f.simm(); }
void addis(Impl& s, uint32_t, Fields f) { s.gpr[f.rd()] = s.gpr[f.ra()] + (uint32_t(f.simm()) << 16); }
void li(Impl& s, uint32_t, Fields f) { s.gpr[f.rd()] = f.simm(); }
void lis(Impl& s, uint32_t, Fields f) { s.gpr[f.rd()] = uint32_t(f.simm()) << 16; }
// An rA field of 0 means the constant zero, not r0. Choosing a separate handler here spares addi
// and addis a test on each run.
template <auto W, auto W0> Handler select_ra0(uint32_t i) { return ra(i) ? P<W> : P<W0>; }
// Serves both primary opcodes 12 and 13, which differ only in RC. OE is false, so OV and SO stay
// untouched.
template <bool RC> void addic(Impl& s, uint32_t, Fields f) {
    Sum r = add3(s.gpr[f.ra()], uint32_t(f.simm()), 0);
    set_ca(s, r.ca);
    finish<false, RC>(s, f, r.v, false);
}
void subfic(Impl& s, uint32_t, Fields f) {
    // Immediate minus rA. With rA = 5 and immediate 3 the sum is 0xfffffffa + 3 + 1 = 0xfffffffe
    // with CA 0, a borrow.
    Sum r = add3(~s.gpr[f.ra()], uint32_t(f.simm()), 1);
    set_ca(s, r.ca);
    finish<false, false>(s, f, r.v, false);
}
// The 64-bit product avoids signed overflow, which is undefined in C++; only its low 32 bits are
// kept.
void mulli(Impl& s, uint32_t, Fields f) { s.gpr[f.rd()] = uint32_t(int32_t(s.gpr[f.ra()]) * int64_t(f.simm())); }

// Compares: crfD in bits 6-8, chosen at decode time (F).
template <unsigned F> void cmp(Impl& s, uint32_t, Fields f) {
    int32_t a = s.gpr[f.ra()], b = s.gpr[f.rb()];
    set_crf(s, F, cmp_bits(s, a < b, a > b));
}
template <unsigned F> void cmpl(Impl& s, uint32_t, Fields f) {
    uint32_t a = s.gpr[f.ra()], b = s.gpr[f.rb()];
    set_crf(s, F, cmp_bits(s, a < b, a > b));
}
template <unsigned F> void cmpi(Impl& s, uint32_t, Fields f) {
    // The immediate is sign-extended here and zero-extended in cmpli: 0xffff compares as -1 here,
    // as 65535 there.
    int32_t a = s.gpr[f.ra()], b = f.simm();
    set_crf(s, F, cmp_bits(s, a < b, a > b));
}
template <unsigned F> void cmpli(Impl& s, uint32_t, Fields f) {
    uint32_t a = s.gpr[f.ra()], b = f.uimm();
    set_crf(s, F, cmp_bits(s, a < b, a > b));
}
template <unsigned... F> Handler compare_step(unsigned kind, uint32_t i, std::integer_sequence<unsigned, F...>) {
    // The row order is the meaning of KIND: 0 cmp, 1 cmpl, 2 cmpi, 3 cmpli. install_integer passes
    // these numbers, so rows and calls must change together.
    static constexpr Handler steps[4][8] = {{P<cmp<F>>...}, {P<cmpl<F>>...}, {P<cmpi<F>>...}, {P<cmpli<F>>...}};
    return steps[kind][(i >> 23) & 7];
}
template <unsigned KIND> Handler select_compare(uint32_t i) {
    return compare_step(KIND, i, std::make_integer_sequence<unsigned, 8>());
}
// Logical: the source is the rD field (rS), the target rA.
template <bool RC> inline void logical_result(Impl& s, Fields f, uint32_t v) {
    s.gpr[f.ra()] = v;
    if constexpr (RC) set_cr0(s, v);
}
#define LOGICAL(name, expr) \
    template <bool RC> void name(Impl& s, uint32_t, Fields f) { \
        uint32_t a = s.gpr[f.rd()], b = s.gpr[f.rb()]; (void)b; \
        logical_result<RC>(s, f, (expr)); \
    }
// For slw and srw the amount is the low six bits of rB: bit 0x20 means 32 to 63 and yields 0,
// since a C++ shift by 32 or more is undefined. cntlzw tests for zero because __builtin_clz(0) is
// undefined too.
LOGICAL(and_, a & b)
LOGICAL(andc, a & ~b)
LOGICAL(or_, a | b)
LOGICAL(orc, a | ~b)
LOGICAL(xor_, a ^ b)
LOGICAL(nor, ~(a | b))
LOGICAL(nand, ~(a & b))
LOGICAL(eqv, ~(a ^ b))
LOGICAL(slw, (b & 0x20) ? 0 : a << (b & 31))
LOGICAL(srw, (b & 0x20) ? 0 : a >> (b & 31))
LOGICAL(cntlzw, a ? uint32_t(__builtin_clz(a)) : 32)
LOGICAL(extsb, uint32_t(int32_t(int8_t(a))))
LOGICAL(extsh, uint32_t(int32_t(int16_t(a))))
#undef LOGICAL

template <bool RC> void sraw(Impl& s, uint32_t, Fields f) {
    uint32_t a = s.gpr[f.rd()], n = s.gpr[f.rb()] & 0x3f;
    uint32_t v;
    bool ca;
    // Amounts 32 to 63 leave only copies of the sign, and CA is set for any negative source.
    if (n >= 32) {
        v = int32_t(a) < 0 ? 0xffffffff : 0;
        ca = int32_t(a) < 0;
    } else {
        v = uint32_t(int32_t(a) >> n);
        // CA records that a negative source lost one bits, so that a following addze rounds toward
        // zero: -5 >> 1 is -3 with CA 1, and adding CA gives -2.
        ca = int32_t(a) < 0 && (a & ((1u << n) - 1));
    }
    set_ca(s, ca ? 1 : 0);
    logical_result<RC>(s, f, v);
}
template <bool RC> void srawi(Impl& s, uint32_t, Fields f) {
    // The amount is the rB field itself, 0 to 31, so no case for 32 and up is needed. A shift by 0
    // has an empty mask and clears CA.
    uint32_t a = s.gpr[f.rd()], n = f.rb();
    set_ca(s, int32_t(a) < 0 && (a & ((1u << n) - 1)) ? 1 : 0);
    logical_result<RC>(s, f, uint32_t(int32_t(a) >> n));
}

void ori(Impl& s, uint32_t, Fields f) { s.gpr[f.ra()] = s.gpr[f.rd()] | f.uimm(); }
void oris(Impl& s, uint32_t, Fields f) { s.gpr[f.ra()] = s.gpr[f.rd()] | (f.uimm() << 16); }
void xori(Impl& s, uint32_t, Fields f) { s.gpr[f.ra()] = s.gpr[f.rd()] ^ f.uimm(); }
void xoris(Impl& s, uint32_t, Fields f) { s.gpr[f.ra()] = s.gpr[f.rd()] ^ (f.uimm() << 16); }
// andi and andis exist only in the recording form, hence the fixed RC.
void andi(Impl& s, uint32_t, Fields f) { logical_result<true>(s, f, s.gpr[f.rd()] & f.uimm()); }
void andis(Impl& s, uint32_t, Fields f) { logical_result<true>(s, f, s.gpr[f.rd()] & (f.uimm() << 16)); }

// Rotates: SH in the rB field; the mask of MB and ME (bits 21-25 and 26-30) comes predecoded
// (operand_of). Rc is chosen at decode time.
// rlwinm, the commonest, also has its shift chosen at decode time.
template <bool RC, unsigned SH> void rlwinm(Impl& s, uint32_t i, uint32_t m) {
    uint32_t v = rotl(s.gpr[rd(i)], SH) & m;
    s.gpr[ra(i)] = v;
    if constexpr (RC) set_cr0(s, v);
}
// slwi and srwi (and a shift by 0, a move) take the register fields (steps.h rotate_is_shift).
template <bool RC, unsigned SH, bool LEFT> void shift_imm(Impl& s, uint32_t, Fields f) {
    // A right shift by n is encoded as a left rotate by 32 - n: for n = 8, SH is 24 and the mask
    // 0x00ffffff. A left shift by 8 has SH 8 and mask 0xffffff00. The & 31 keeps the shift valid
    // when SH is 0, as that variant is instantiated too.
    constexpr uint32_t m = LEFT ? ~0u << SH : ~0u >> ((32 - SH) & 31);
    uint32_t v = rotl(s.gpr[f.rd()], SH) & m;
    s.gpr[f.ra()] = v;
    if constexpr (RC) set_cr0(s, v);
}
template <bool RC, unsigned... SH> constexpr Handler rlwinm_steps[32] = {P<rlwinm<RC, SH>>...};
template <bool RC, bool LEFT, unsigned... SH> constexpr Handler shift_steps[32] = {P<shift_imm<RC, SH, LEFT>>...};
template <unsigned... SH> Handler select_rlwinm_of(uint32_t i, std::integer_sequence<unsigned, SH...>) {
    unsigned sh = rb(i);
    if (rotate_is_shift(i)) {
        // A shift by 0 has the full mask, equal to ~0u << 0, and so counts as left.
        bool left = mask((i >> 6) & 31, (i >> 1) & 31) == ~0u << sh;
        if (left) return rc_bit(i) ? shift_steps<true, true, SH...>[sh] : shift_steps<false, true, SH...>[sh];
        return rc_bit(i) ? shift_steps<true, false, SH...>[sh] : shift_steps<false, false, SH...>[sh];
    }
    return rc_bit(i) ? rlwinm_steps<true, SH...>[sh] : rlwinm_steps<false, SH...>[sh];
}
Handler select_rlwinm(uint32_t i) { return select_rlwinm_of(i, std::make_integer_sequence<unsigned, 32>()); }
template <bool RC> void rlwnm(Impl& s, uint32_t i, uint32_t m) {
    // The amount comes from a register, so it can't be a template argument as in rlwinm.
    uint32_t v = rotl(s.gpr[rd(i)], s.gpr[rb(i)] & 31) & m;
    s.gpr[ra(i)] = v;
    if constexpr (RC) set_cr0(s, v);
}
template <bool RC> void rlwimi(Impl& s, uint32_t i, uint32_t m) {
    // rA is a source as well as the target: bits outside the mask keep their old value. With mask
    // 0x0000ff00 only that byte is replaced.
    uint32_t v = (rotl(s.gpr[rd(i)], rb(i)) & m) | (s.gpr[ra(i)] & ~m);
    s.gpr[ra(i)] = v;
    if constexpr (RC) set_cr0(s, v);
}
template <void (*W)(Impl&, uint32_t, uint32_t), void (*WRC)(Impl&, uint32_t, uint32_t)>
Handler select_rc(uint32_t i) { return rc_bit(i) ? P<WRC> : P<W>; }

void mcrxr(Impl& s, uint32_t i) {
    // The top four XER bits, SO, OV and CA among them, go to the chosen CR field and must be
    // copied before the next line clears them.
    set_crf(s, (i >> 23) & 7, s.xer >> 28);
    s.xer &= 0x0fffffff;
}

// Every OE/Rc variant of an XO-form instruction.
template <Op OP> void set_arith(DecodeTables& t, unsigned xo) {
    DecodeTables::set(t.op31, xo, P<arith<OP, false, false>>, P<arith<OP, false, true>>);
    // OE is the top bit of the ten-bit extended opcode, so the overflow variant sits 0x200 higher:
    // add is 266, and 778 with OE.
    DecodeTables::set(t.op31, xo | 0x200, P<arith<OP, true, false>>, P<arith<OP, true, true>>);
}
#define SET_OE_RC(xo, f) \
    DecodeTables::set(t.op31, xo, P<f<false, false>>, P<f<false, true>>); \
    DecodeTables::set(t.op31, (xo) | 0x200, P<f<true, false>>, P<f<true, true>>)
#define SET_RC(xo, f) DecodeTables::set(t.op31, xo, P<f<false>>, P<f<true>>)

} // namespace

void interp::install_integer(DecodeTables& t) {
    t.primary[7] = P<mulli>;
    t.primary[8] = P<subfic>;
    t.primary[10] = P<cmpli<0>>;
    // The selector picks the step for the word's CR field; the primary entry is the variant for
    // field 0.
    t.select[10] = select_compare<3>;
    t.primary[11] = P<cmpi<0>>;
    t.select[11] = select_compare<2>;
    t.primary[12] = P<addic<false>>;
    t.primary[13] = P<addic<true>>;
    t.primary[14] = P<addi>;
    t.select[14] = select_ra0<addi, li>;
    t.primary[15] = P<addis>;
    t.select[15] = select_ra0<addis, lis>;
    t.primary[20] = P<rlwimi<false>>;
    t.select[20] = select_rc<rlwimi<false>, rlwimi<true>>;
    t.primary[21] = P<rlwinm<false, 0>>;
    t.select[21] = select_rlwinm;
    t.primary[23] = P<rlwnm<false>>;
    t.select[23] = select_rc<rlwnm<false>, rlwnm<true>>;
    t.primary[24] = P<ori>;
    t.primary[25] = P<oris>;
    t.primary[26] = P<xori>;
    t.primary[27] = P<xoris>;
    t.primary[28] = P<andi>;
    t.primary[29] = P<andis>;

    // The L bit (64-bit compare) is ignored, as 32-bit parts do.
    DecodeTables::set_both(t.op31, 0, P<cmp<0>>);
    // select31 is indexed by the extended opcode alone, without the Rc bit that op31 includes in
    // its index.
    t.select31[0] = select_compare<0>;
    DecodeTables::set_both(t.op31, 32, P<cmpl<0>>);
    t.select31[32] = select_compare<1>;
    DecodeTables::set_both(t.op31, 512, P<mcrxr>);

    set_arith<Op::subfc>(t, 8);
    set_arith<Op::addc>(t, 10);
    set_arith<Op::subf>(t, 40);
    set_arith<Op::neg>(t, 104);
    set_arith<Op::subfe>(t, 136);
    set_arith<Op::adde>(t, 138);
    set_arith<Op::subfze>(t, 200);
    set_arith<Op::addze>(t, 202);
    set_arith<Op::subfme>(t, 232);
    set_arith<Op::addme>(t, 234);
    set_arith<Op::add>(t, 266);
    SET_OE_RC(235, mullw);
    SET_OE_RC(459, divwu);
    SET_OE_RC(491, divw);
    // The high-word multiplies have no OE variant, so only the Rc pair is filled in.
    SET_RC(11, mulhwu);
    SET_RC(75, mulhw);

    SET_RC(28, and_);
    SET_RC(60, andc);
    SET_RC(444, or_);
    SET_RC(412, orc);
    SET_RC(316, xor_);
    SET_RC(124, nor);
    SET_RC(476, nand);
    SET_RC(284, eqv);
    SET_RC(24, slw);
    SET_RC(536, srw);
    SET_RC(792, sraw);
    SET_RC(824, srawi);
    SET_RC(26, cntlzw);
    SET_RC(954, extsb);
    SET_RC(922, extsh);
}

} // namespace ruze
