// Supervisor and special-register instructions. The registers themselves, privilege
// rules per register and the model differences are the supervisor side's; this file only
// decodes and hands over.
#include "cpu/steps.h"

namespace ruze {
using namespace interp;

namespace {

inline unsigned spr_number(uint32_t i) { return ((i >> 16) & 0x1f) | ((i >> 6) & 0x3e0); }

// The registers every exception entry and exit moves (MQ, DSISR, DAR, SRR0/1, SPRG0-3)
// neither depend on the time nor change what the next instruction sees; the others (time
// base, decrementer, clocks, HID0, BATs...) bring the time up to date and end the batch.
inline bool plain_storage(unsigned n) {
    return n == 0 || n == 18 || n == 19 || n == 26 || n == 27 || (n >= 272 && n <= 275);
}

// LR, CTR and XER are moved without leaving the interpreter: compiled code uses them
// constantly.
void mfspr(Impl& s, uint32_t i) {
    unsigned n = spr_number(i);
    uint32_t v;
    switch (n) {
    case 1: v = s.xer; break;
    case 8: v = s.lr; break;
    case 9: v = s.ctr; break;
    default:
        if (!plain_storage(n)) s.sync_time();
        if (!s.mfspr(n, v)) return;
    }
    s.gpr[rd(i)] = v;
    next(s);
}
void mtspr(Impl& s, uint32_t i) {
    unsigned n = spr_number(i);
    uint32_t v = s.gpr[rd(i)];
    switch (n) {
    case 1: s.xer = v & 0xe000007f; break;
    case 8: s.lr = v; break;
    case 9: s.ctr = v; break;
    default:
        if (!plain_storage(n)) s.sync_time();
        if (!s.mtspr(n, v)) return;
    }
    next(s);
}
// The same three chosen at decode time: steps that cannot fail (steps.h).
template <unsigned N> void mf_user(Impl& s, uint32_t, Fields f) { s.gpr[f.rd()] = N == 1 ? s.xer : N == 8 ? s.lr : s.ctr; }
template <unsigned N> void mt_user(Impl& s, uint32_t, Fields f) {
    uint32_t v = s.gpr[f.rd()];
    if constexpr (N == 1) s.xer = v & 0xe000007f;
    else if constexpr (N == 8) s.lr = v;
    else s.ctr = v;
}
template <auto XER, auto LR, auto CTR, auto OTHER> Handler select_user_spr(uint32_t i) {
    switch (spr_number(i)) {
    case 1: return P<XER>;
    case 8: return P<LR>;
    case 9: return P<CTR>;
    default: return T<OTHER>;
    }
}

// mftb reads the time base under the rules of mfspr 268/269 (so the 601 traps).
void mftb(Impl& s, uint32_t i) {
    uint32_t v;
    s.sync_time();
    if (!s.mfspr(spr_number(i), v)) return;
    s.gpr[rd(i)] = v;
    next(s);
}

void mfmsr(Impl& s, uint32_t i) {
    if (!supervisor(s)) return;
    s.gpr[rd(i)] = s.msr;
    next(s);
}
// With POW the processor sleeps after this instruction (the run loop does not execute
// while asleep), so the interrupt that wakes it returns to the next one.
void mtmsr(Impl& s, uint32_t i) {
    if (!supervisor(s)) return;
    next(s);
    s.sync_time();
    s.set_msr(s.gpr[rd(i)]);
}
void rfi(Impl& s, uint32_t) {
    if (!supervisor(s)) return;
    s.sync_time();
    s.rfi();
}
void mfsr(Impl& s, uint32_t i) {
    if (!supervisor(s)) return;
    s.gpr[rd(i)] = s.sr[(i >> 16) & 15];
    next(s);
}
void mfsrin(Impl& s, uint32_t i) {
    if (!supervisor(s)) return;
    s.gpr[rd(i)] = s.sr[s.gpr[rb(i)] >> 28];
    next(s);
}
void mtsr(Impl& s, uint32_t i) {
    if (!supervisor(s)) return;
    s.set_sr((i >> 16) & 15, s.gpr[rd(i)]);
    next(s);
}
void mtsrin(Impl& s, uint32_t i) {
    if (!supervisor(s)) return;
    s.set_sr(s.gpr[rb(i)] >> 28, s.gpr[rd(i)]);
    next(s);
}
void tlbie(Impl& s, uint32_t i) {
    if (!supervisor(s)) return;
    s.tlbie(s.gpr[rb(i)]);
    next(s);
}
// tlbia is optional and none of the table's models has it (the 603 family defines it as
// illegal); outside strict mode it drops every congruence class, as 1024 tlbie do.
void tlbia(Impl& s, uint32_t) {
    if (!supervisor(s)) return;
    if (s.family == Family::f603 || (s.config.strict && s.family != Family::generic))
        return s.raise_program(prog_illegal);
    for (uint32_t ea = 0; ea < 0x400000; ea += 0x1000) s.tlbie(ea);
    next(s);
}
void tlbsync(Impl& s, uint32_t) {
    if (!supervisor(s)) return;
    next(s);
}
void tlbld(Impl& s, uint32_t i) {
    if (!supervisor(s)) return;
    if (s.tlbld(s.gpr[rb(i)])) next(s);
}
void tlbli(Impl& s, uint32_t i) {
    if (!supervisor(s)) return;
    if (s.tlbli(s.gpr[rb(i)])) next(s);
}
void isync(Impl& s, uint32_t) { next(s); }

// Vector instructions: MSR VEC is never set, so models with the unit report it
// unavailable and the others do not know the instruction.
void vector_op(Impl& s, uint32_t) {
    if (s.family == Family::f74x0 || s.family == Family::f745x) s.raise(vec_vector_unavailable, s.pc, 0);
    else s.raise_program(prog_illegal);
}

} // namespace

void interp::install_system(DecodeTables& t) {
    auto x = [&](unsigned xo, Handler h) { DecodeTables::set_both(t.op31, xo, h); };
    x(339, T<mfspr>);
    t.select31[339] = select_user_spr<mf_user<1>, mf_user<8>, mf_user<9>, mfspr>;
    x(467, T<mtspr>);
    t.select31[467] = select_user_spr<mt_user<1>, mt_user<8>, mt_user<9>, mtspr>;
    x(371, T<mftb>);
    x(83, T<mfmsr>);
    x(146, T<mtmsr>);
    x(595, T<mfsr>);
    x(659, T<mfsrin>);
    x(210, T<mtsr>);
    x(242, T<mtsrin>);
    x(306, T<tlbie>);
    x(566, T<tlbsync>);
    x(370, T<tlbia>);
    x(978, T<tlbld>);
    x(1010, T<tlbli>);
    DecodeTables::set_both(t.op19, 50, T<rfi>);
    DecodeTables::set_both(t.op19, 150, T<isync>);

    t.primary[4] = T<vector_op>;
    for (unsigned xo : {6u, 7u, 38u, 39u, 71u, 103u, 135u, 167u, 199u, 231u, 342u, 359u, 374u, 487u, 822u}) x(xo, T<vector_op>);
}

} // namespace ruze
