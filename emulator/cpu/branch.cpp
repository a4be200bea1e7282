// Branches, condition-register logic, traps and the system call.
#include <algorithm>
#include "cpu/steps.h"

namespace ruze {
using namespace interp;

namespace {

// The BO test: CTR decrement and compare, then the condition bit.
inline bool taken(Impl& s, unsigned o, unsigned b, bool use_ctr) {
    bool ctr_ok = true;
    if (use_ctr && !(o & 4)) {
        --s.ctr;
        ctr_ok = (s.ctr != 0) != bool(o & 2);
    }
    bool cond_ok = (o & 0x10) || cr_bit(s, b) == bool(o & 8);
    return ctr_ok && cond_ok;
}

void b(Impl& s, uint32_t i) {
    int32_t li = int32_t(i << 6) >> 6 & ~3;
    uint32_t target = (aa(i) ? 0 : s.pc) + li;
    if (lk(i)) s.lr = s.pc + 4;
    s.pc = target;
}
void bc(Impl& s, uint32_t i) {
    uint32_t target = (aa(i) ? 0 : s.pc) + (simm(i) & ~3);
    bool t = taken(s, bo(i), bi(i), true);
    if (lk(i)) s.lr = s.pc + 4;
    s.pc = t ? target : s.pc + 4;
}

// Branches to themselves: delay loops and waits for an interrupt. Nothing in such a loop
// changes its condition, so the turns up to the end of the batch (which stops at the next
// timeline event) run at once, each counted as an instruction as if run one by one.
inline uint64_t turns_left(const Impl& s) { return s.batch_end - s.batch_done; }
inline void spin(Impl& s, uint64_t turns) { s.batch_done += turns - 1; }

void b_self(Impl& s, uint32_t i) {
    if (lk(i)) s.lr = s.pc + 4;
    spin(s, turns_left(s));
}
void bc_self(Impl& s, uint32_t i) {
    unsigned o = bo(i);
    bool cond_ok = (o & 0x10) || cr_bit(s, bi(i)) == bool(o & 8);
    if (lk(i)) s.lr = s.pc + 4;
    if (!cond_ok) {
        if (!(o & 4)) --s.ctr;
        s.pc += 4;
        return;
    }
    if (o & 4) {
        spin(s, turns_left(s));
        return;
    }
    if (o & 2) {
        // bdz to itself: at most two turns, taken only when the count reaches zero.
        s.pc += --s.ctr == 0 ? 0 : 4;
        return;
    }
    // bdnz: leaves on the turn that brings CTR to zero (2^32 turns from zero).
    uint64_t to_exit = uint64_t(uint32_t(s.ctr - 1)) + 1, turns = std::min(to_exit, turns_left(s));
    s.ctr -= uint32_t(turns);
    if (turns == to_exit) s.pc += 4;
    spin(s, turns);
}

// The relative forms, linked (interp::R), the displacement in the slot's operand: b and bl,
// and the two forms loops are made of, without link: a condition bit (BO 1z1zz: taken when
// the bit equals BO's 0x08), and bdnz (BO 1z000).
template <bool LK> int32_t b_link(Impl& s, const Slot* sl, uint32_t pc, uint64_t& count) {
    ++count;
    if (LK) s.lr = pc + 4;
    return int32_t(sl->aux);
}
template <bool WANT> int32_t bc_cond_link(Impl& s, const Slot* sl, uint32_t, uint64_t& count) {
    ++count;
    return cr_bit(s, bi(sl->insn)) == WANT ? int32_t(sl->aux) : 4;
}
int32_t bdnz_link(Impl& s, const Slot* sl, uint32_t, uint64_t& count) {
    ++count;
    return --s.ctr != 0 ? int32_t(sl->aux) : 4;
}

Handler select_b(uint32_t i) {
    if ((i & 0x03fffffe) == 0) return T<b_self>;
    if (aa(i)) return local<b>;
    return lk(i) ? R<b_link<true>> : R<b_link<false>>;
}

Handler select_bc(uint32_t i) {
    if (!aa(i) && (i & 0xfffc) == 0) return T<bc_self>;
    if (aa(i) || lk(i)) return local<bc>;
    unsigned o = bo(i);
    if ((o & 0x14) == 0x04) return o & 8 ? R<bc_cond_link<true>> : R<bc_cond_link<false>>;
    if ((o & 0x16) == 0x10) return R<bdnz_link>;
    return local<bc>;
}
// bclr and bcctr, linked (interp::L); the common blr and bctr (BO 1z1zz) test nothing.
// The CTR-decrementing forms of bcctr are invalid; they branch without decrementing.
template <bool LK> uint32_t bclr_link(Impl& s, const Slot* sl, uint32_t pc, uint64_t& count) {
    ++count;
    uint32_t i = sl->insn, target = s.lr & ~3u;
    bool t = (bo(i) & 0x14) == 0x14 || taken(s, bo(i), bi(i), true);
    if (LK) s.lr = pc + 4;
    return t ? target : pc + 4;
}
// blr, blrl: BO 1z1zz, always taken.
template <bool LK> uint32_t blr_link(Impl& s, const Slot*, uint32_t pc, uint64_t& count) {
    ++count;
    uint32_t target = s.lr & ~3u;
    if (LK) s.lr = pc + 4;
    return target;
}
Handler select_bclr(uint32_t i) {
    if ((bo(i) & 0x14) == 0x14) return lk(i) ? L<blr_link<true>> : L<blr_link<false>>;
    return lk(i) ? L<bclr_link<true>> : L<bclr_link<false>>;
}
template <bool LK> uint32_t bcctr_link(Impl& s, const Slot* sl, uint32_t pc, uint64_t& count) {
    ++count;
    uint32_t i = sl->insn;
    bool t = (bo(i) & 0x14) == 0x14 || taken(s, bo(i), bi(i), false);
    if (LK) s.lr = pc + 4;
    return t ? s.ctr & ~3u : pc + 4;
}

// Condition-register logic: crbD, crbA, crbB in the rD, rA, rB fields.
template <int OP> void crop(Impl& s, uint32_t i) {
    bool a = cr_bit(s, ra(i)), b = cr_bit(s, rb(i)), r;
    switch (OP) {
    case 0: r = a && b; break;
    case 1: r = a && !b; break;
    case 2: r = a == b; break;
    case 3: r = !(a && b); break;
    case 4: r = !(a || b); break;
    case 5: r = a || b; break;
    case 6: r = a || !b; break;
    default: r = a != b; break;
    }
    uint32_t bit = 0x80000000u >> rd(i);
    s.cr = r ? s.cr | bit : s.cr & ~bit;
}
void mcrf(Impl& s, uint32_t i) {
    set_crf(s, (i >> 23) & 7, (s.cr >> (28 - 4 * ((i >> 18) & 7))) & 0xf);
}
void mfcr(Impl& s, uint32_t i) { s.gpr[rd(i)] = s.cr; }
void mtcrf(Impl& s, uint32_t i) {
    unsigned crm = (i >> 12) & 0xff;
    uint32_t m = 0;
    for (unsigned f = 0; f < 8; ++f)
        if (crm & (0x80 >> f)) m |= 0xf0000000u >> (4 * f);
    s.cr = (s.cr & ~m) | (s.gpr[rd(i)] & m);
}

inline bool trap_if(unsigned to, uint32_t a, uint32_t b) {
    return ((to & 0x10) && int32_t(a) < int32_t(b)) || ((to & 0x08) && int32_t(a) > int32_t(b)) ||
           ((to & 0x04) && a == b) || ((to & 0x02) && a < b) || ((to & 0x01) && a > b);
}
void tw(Impl& s, uint32_t i) {
    if (trap_if(rd(i), s.gpr[ra(i)], s.gpr[rb(i)])) s.raise_program(prog_trap);
    else next(s);
}
void twi(Impl& s, uint32_t i) {
    if (trap_if(rd(i), s.gpr[ra(i)], uint32_t(simm(i)))) s.raise_program(prog_trap);
    else next(s);
}

// SRR0 of a system call is the next instruction; a host hook may take the call instead.
void sc(Impl& s, uint32_t i) {
    s.sync_time();
    Cpu* cpu = s.owner;
    if (cpu && cpu->syscall_hook) {
        uint32_t at = s.pc;
        if (cpu->syscall_hook(cpu->syscall_hook_ctx, *cpu)) {
            if (s.pc == at) s.pc += 4;
            return;
        }
    }
    s.raise(vec_syscall, s.pc + 4, 0);
}

} // namespace

void interp::install_branch(DecodeTables& t) {
    t.primary[3] = T<twi>;   // a trap is a checkpoint: its vector may be the next word
    t.primary[16] = local<bc>;
    t.select[16] = select_bc;
    t.primary[17] = T<sc>;
    t.primary[18] = local<b>;
    t.select[18] = select_b;
    DecodeTables::set(t.op19, 16, L<bclr_link<false>>, L<bclr_link<true>>);
    t.select19[16] = select_bclr;
    DecodeTables::set(t.op19, 528, L<bcctr_link<false>>, L<bcctr_link<true>>);
    t.op19[0 << 1] = P<mcrf>;
    t.op19[257 << 1] = P<crop<0>>;   // crand
    t.op19[129 << 1] = P<crop<1>>;   // crandc
    t.op19[289 << 1] = P<crop<2>>;   // creqv
    t.op19[225 << 1] = P<crop<3>>;   // crnand
    t.op19[33 << 1] = P<crop<4>>;    // crnor
    t.op19[449 << 1] = P<crop<5>>;   // cror
    t.op19[417 << 1] = P<crop<6>>;   // crorc
    t.op19[193 << 1] = P<crop<7>>;   // crxor
    t.op31[4 << 1] = T<tw>;
    t.op31[19 << 1] = P<mfcr>;
    t.op31[144 << 1] = P<mtcrf>;
}

} // namespace ruze
