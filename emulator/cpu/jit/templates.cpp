// A word's template reads and writes guest registers, CR and XER in host registers (regs.h);
// every road out of the block writes the dirty ones back first, so the interpreter's steps,
// the exceptions they raise and the next block all find the state complete.
#include "cpu/jit/templates.h"
#include "cpu/interp.h"

namespace ruze::jit {

using Impl = Cpu::Impl;
using Handler = Impl::Handler;
using Slot = Impl::Slot;
using namespace interp;

#if defined(__x86_64__)

namespace {

// A fast page entry is found at (ea >> 8) & 0xff0 from the table: the page index times 16;
// its victim Impl::victim_offset bytes further.
static_assert(sizeof(Impl::FastPage) == 16 && Impl::fast_entries == 256);
static_assert(sizeof(Slot) == 16);

class Templates {
public:
    Templates(Emitter& e, const Layout& l, const Chain& chain) : e_(e), l_(l), chain_(chain), regs_(e, l.home) {}

    bool ok() const { return regs_.ok(); }

    // The word's work; a load or store jumps to `miss` when its fast page cannot take it,
    // and what that road must put back is left in `out`.
    void word(uint32_t w, const Word& k, Emitter::Label& miss, Regs::Exit& out) {
        regs_.next_word();
        unsigned d = rd(w), a = ra(w), b = rb(w);
        switch (k.op) {
        case Op::addi:
        case Op::addis: {
            uint32_t imm = k.op == Op::addi ? uint32_t(simm(w)) : uint32_t(simm(w)) << 16;
            if (!a) return e_.mov_imm(regs_.def(d), imm);
            if (d != a) {
                Reg x = use(a);
                return e_.lea(regs_.def(d), Mem{x, none, int32_t(imm)});
            }
            if (imm) e_.alu_imm(Emitter::add, regs_.modify(d), imm);
            return;
        }
        case Op::addic: {   // rD = rA + SIMM, CA the carry out
            Reg r = into(d, a);
            e_.alu_imm(Emitter::add, r, uint32_t(simm(w)));
            set_ca(false);
            return record(r, k.rc);
        }
        case Op::subfic:  // rD = ~rA + SIMM + 1 = SIMM - rA, CA = no borrow
            e_.mov_imm(rax, uint32_t(simm(w)));
            e_.alu(Emitter::sub, rax, use(a));
            set_ca(true);
            return result(d, false);
        case Op::mulli: {
            Reg x = use(a);
            return e_.imul_imm(regs_.def(d), x, uint32_t(simm(w)));
        }
        case Op::cmpi:
        case Op::cmpli:
            e_.alu_imm(Emitter::cmp, use(a), k.op == Op::cmpi ? uint32_t(simm(w)) : uimm(w));
            return set_crf((w >> 23) & 7, k.op == Op::cmpi);
        case Op::cmp:
        case Op::cmpl: {
            Reg x = use(a), y = use(b);
            e_.alu(Emitter::cmp, x, y);
            return set_crf((w >> 23) & 7, k.op == Op::cmp);
        }
        case Op::ori: return logical_imm(w, Emitter::or_, uimm(w), false);
        case Op::oris: return logical_imm(w, Emitter::or_, uimm(w) << 16, false);
        case Op::xori: return logical_imm(w, Emitter::xor_, uimm(w), false);
        case Op::xoris: return logical_imm(w, Emitter::xor_, uimm(w) << 16, false);
        case Op::andi: return logical_imm(w, Emitter::and_, uimm(w), true);
        case Op::andis: return logical_imm(w, Emitter::and_, uimm(w) << 16, true);
        case Op::rlwinm:
        case Op::rlwimi: {
            uint32_t m = mask((w >> 6) & 31, (w >> 1) & 31);
            if (k.op == Op::rlwinm) return rotate(a, d, b, m, k.rc);
            e_.mov(rax, use(d));   // rS
            if (b) e_.shift(Emitter::rol, rax, uint8_t(b));
            e_.alu_imm(Emitter::and_, rax, m);
            if (k.op == Op::rlwimi) {
                e_.mov(r8, use(a));
                e_.alu_imm(Emitter::and_, r8, ~m);
                e_.alu(Emitter::or_, rax, r8);
            }
            return result(a, k.rc);
        }
        case Op::add: {
            if (d == a || d == b) return record(binary(Emitter::add, d, a, b, true), k.rc);
            Reg x = use(a), y = use(b), r = regs_.def(d);
            e_.lea(r, Mem{x, y, 0});
            return record(r, k.rc);
        }
        case Op::subf: return record(binary(Emitter::sub, d, b, a, false), k.rc);   // rB - rA
        case Op::addc: {
            Reg r = binary(Emitter::add, d, a, b, true);
            set_ca(false);
            return record(r, k.rc);
        }
        case Op::subfc: {   // ~rA + rB + 1 = rB - rA, CA = no borrow
            Reg r = binary(Emitter::sub, d, b, a, false);
            set_ca(true);
            return record(r, k.rc);
        }
        case Op::adde:
        case Op::subfe: {
            Reg x = use(a), y = use(b), xer = regs_.modify(u_xer);
            e_.mov(rax, x);
            if (k.op == Op::subfe) e_.not_(rax);
            e_.bt(xer, 29);   // CF = XER CA
            e_.alu(Emitter::adc, rax, y);
            set_ca(false);
            return result(d, k.rc);
        }
        case Op::addze: {
            Reg x = use(a), xer = regs_.modify(u_xer);
            e_.mov(rax, x);
            e_.bt(xer, 29);
            e_.alu_imm(Emitter::adc, rax, 0);
            set_ca(false);
            return result(d, k.rc);
        }
        case Op::neg: {
            Reg r = into(d, a);
            e_.neg(r);
            return record(r, k.rc);
        }
        case Op::mullw: {
            Reg x = use(a), y = use(b), r;
            if (d == b) {
                r = regs_.modify(d);
                e_.imul(r, x);
            } else {
                r = into(d, a);
                e_.imul(r, y);
            }
            return record(r, k.rc);
        }
        case Op::and_: return logical(w, Emitter::and_, false, false, k.rc);
        case Op::andc: return logical(w, Emitter::and_, true, false, k.rc);
        case Op::or_: return logical(w, Emitter::or_, false, false, k.rc);
        case Op::orc: return logical(w, Emitter::or_, true, false, k.rc);
        case Op::xor_: return logical(w, Emitter::xor_, false, false, k.rc);
        case Op::nor: return logical(w, Emitter::or_, false, true, k.rc);
        case Op::nand: return logical(w, Emitter::and_, false, true, k.rc);
        case Op::eqv: return logical(w, Emitter::xor_, false, true, k.rc);
        case Op::extsb:
        case Op::extsh: {
            Reg s = use(d), r = regs_.def(a);
            if (k.op == Op::extsb) e_.movsx8(r, s);
            else e_.movsx16(r, s);
            return record(r, k.rc);
        }
        case Op::mfcr: return copy(u_cr, d, false);
        case Op::mfspr:
        case Op::mtspr: {
            unsigned n = ((w >> 16) & 0x1f) | ((w >> 6) & 0x3e0);
            unsigned spr = n == 1 ? u_xer : n == 8 ? u_lr : u_ctr;
            return k.op == Op::mfspr ? copy(spr, d, false) : copy(d, spr, n == 1);
        }
        case Op::srawi: {   // CA: a negative rS lost one bits
            unsigned n = b;
            e_.mov(r8, use(d));
            e_.mov(rax, r8);
            if (n) e_.shift(Emitter::sar, rax, uint8_t(n));
            e_.mov(r9, r8);
            e_.shift(Emitter::sar, r9, 31);
            e_.alu_imm(Emitter::and_, r8, n ? (1u << n) - 1 : 0);
            e_.alu(Emitter::and_, r8, r9);
            e_.neg(r8);                             // CF = r8 != 0
            set_ca(false);
            return result(a, k.rc);
        }
        case Op::slw:
        case Op::srw: {     // a shift by rB's low six bits: 32 or more leave 0
            Reg s = use(d), by = use(b);
            e_.mov(rax, s);
            e_.mov(r9, rcx);                        // the address, while cl counts
            e_.mov(rcx, by);
            e_.shift_cl(k.op == Op::slw ? Emitter::shl : Emitter::shr, rax);
            e_.mov_imm(r8, 0);
            e_.test_imm(rcx, 0x20);
            e_.cmov(c_ne, rax, r8);
            e_.mov(rcx, r9);
            return result(a, k.rc);
        }
        case Op::load:
        case Op::store: return access(w, k, miss, out);
        case Op::crop: return cr_logic(w);
        }
    }

    // The way out at the end of a run without a closing branch: on to the slot after it,
    // which may be the page's end step.
    void fall_through(unsigned n) {
        leave();
        e_.alu_imm(Emitter::add, rsi, uint32_t(n * sizeof(Slot)), true);
        e_.alu_imm(Emitter::add, rcx, 4 * n);
        e_.jmp_mem(Mem{rsi, none, int32_t(offsetof(Slot, fn))});
    }

    // The accesses' second tries, at their victim entries: back to the access on a hit,
    // else to its miss.
    void victims() {
        for (unsigned n = 0; n < victim_count_; ++n) {
            Victim& v = victims_[n];
            e_.bind(v.entry);
            e_.alu_imm(Emitter::add, r8, uint32_t(Impl::victim_offset));
            e_.alu(Emitter::cmp, r9, Mem{rdi, r8, v.table + int32_t(offsetof(Impl::FastPage, tag))});
            e_.jcc(c_ne, *v.miss);
            e_.jmp(v.hit);
        }
    }

    // A road out of word j (a miss): what it held put back, then its own step.
    void miss_exit(const Regs::Exit& x, unsigned j, Handler step) {
        regs_.write_back(x);
        regs_.restore(x);
        if (j) {
            e_.alu_imm(Emitter::add, rsi, uint32_t(j * sizeof(Slot)), true);
            e_.alu_imm(Emitter::add, rcx, 4 * j);
        }
        e_.jmp_abs(reinterpret_cast<const void*>(step));
    }

    // The closing branch `w`, the last of the run's `n` words (a pair's branch: the compare
    // before it has run as the word before). The count after it is the count at the run's
    // first word plus n, whatever is taken. The condition is tested on the registers the
    // block holds; each road out then leaves on its own (a loop round this block may keep them).
    void close(Close kind, uint32_t w, unsigned n, unsigned first_index) {
        regs_.next_word();
        unsigned at = n - 1;   // the branch word's place in the run
        int32_t disp = (w >> 26) == 18 ? int32_t(w << 6) >> 6 & ~3 : simm(w) & ~3;
        int32_t taken = int32_t(at) + disp / 4, past = int32_t(at) + 1;   // in words from the first
        switch (kind) {
        case Close::bl:
            leave();
            e_.mov(rax, rcx);
            e_.alu_imm(Emitter::add, rax, 4 * (at + 1));
            e_.store(l_.state(l_.lr), rax);
            return go(taken, n, first_index, false);
        case Close::b: return go(taken, n, first_index);
        case Close::bc:
        case Close::pair:
            e_.bt(use(u_cr), uint8_t(31 - bi(w)));   // CF = the condition bit
            return branch(bo(w) & 8 ? c_b : c_ae, taken, past, n, first_index);
        case Close::bdnz:
            e_.alu_imm(Emitter::sub, regs_.modify(u_ctr), 1);
            return branch(c_ne, taken, past, n, first_index);
        case Close::blr:
            leave();
            return go_lr(n);
        case Close::none: return;
        }
    }

    // On to `taken` where the flags meet `c`, else to `past`; a loop round the run goes on
    // straight ahead.
    void branch(Cond c, int32_t taken, int32_t past, unsigned n, unsigned first_index) {
        Emitter::Label other;
        bool round = taken == 0 && looping_;
        e_.jcc(round ? Cond(c ^ 1) : c, other);   // the low bit of a condition code inverts it
        go(round ? taken : past, n, first_index);
        e_.bind(other);
        go(round ? past : taken, n, first_index);
    }

    // A run that loops to its own start keeps the units it holds all the way round: they
    // are loaded once, here, before the loop's head.
    // Each turn tests the count against a bound made here: it goes round while rdx (the
    // count less the first word's number) stays below batch_end less the first word's number
    // less a page of words, as go() would find the batch far from its end.
    void hold_for_loop(uint64_t units) {
        regs_.hold_all(units);
        e_.mov(r8, rcx);
        e_.shift(Emitter::shr, r8, 2);
        e_.load64(rax, l_.state(l_.batch_end));
        e_.alu(Emitter::sub, rax, r8, true);
        e_.alu_imm(Emitter::sub, rax, 1024, true);
        e_.store64(loop_bound, rax);
        e_.bind(loop_head_);
        looping_ = true;
    }
    uint64_t touched() const { return regs_.touched(); }

private:
    // r8 = the count after the run: the count at its first word plus n.
    void count_after(unsigned n) {
        e_.mov(r8, rcx);
        e_.shift(Emitter::shr, r8, 2);
        e_.alu(Emitter::add, r8, rdx, true);
        e_.alu_imm(Emitter::add, r8, n, true);
    }
    // On only when far from the batch's end (more than a page of words left after the
    // count in r8), else to `near_end`, the road through arrive().
    void when_far_from_end(Emitter::Label& near_end) {
        e_.load64(r9, l_.state(l_.batch_end));
        e_.alu(Emitter::sub, r9, r8, true);
        e_.alu_imm(Emitter::cmp, r9, 1024, true);
        e_.jcc(c_le, near_end);
    }
    // On to the word `to` words from the run's first (at word `first_index` of its page);
    // `held`: the block still holds its registers (it has not left yet).
    void go(int32_t to, unsigned n, unsigned first_index, bool held = true) {
        if (to == 0 && held && looping_) return loop(n);
        Emitter::Label far;
        int32_t target = int32_t(first_index) + to;
        bool in_page = target >= 0 && target < 1024;
        if (in_page) {
            // A loop has gone round since room_left was set: it counts afresh.
            if (looping_) {
                count_after(n);
                when_far_from_end(far);
                e_.store64(room_left, r9);
            } else {
                e_.alu_imm(Emitter::cmp, room_left, 1024 + n, true);
                e_.jcc(c_le, far);
                e_.alu_imm(Emitter::sub, room_left, n, true);
            }
            // Its slot, with the count less its word number: done + n - to.
            if (int32_t(n) != to) e_.alu_imm(Emitter::add, rdx, uint32_t(int32_t(n) - to), true);
            if (held) leave();
            if (to) {
                e_.alu_imm(Emitter::add, rsi, uint32_t(to * int32_t(sizeof(Slot))), true);
                e_.alu_imm(Emitter::add, rcx, uint32_t(4 * to));
            }
            link(to, unsigned(target));
            e_.jmp_mem(Mem{rsi, none, int32_t(offsetof(Slot, fn))});
            e_.bind(far);
        }
        if (!(in_page && looping_)) count_after(n);
        if (held) leave();
        // arrive(s, nullptr, count, address)
        e_.mov64(rdx, r8);
        e_.alu(Emitter::xor_, rsi, rsi);
        e_.alu_imm(Emitter::add, rcx, uint32_t(4 * to));
        e_.jmp_abs(reinterpret_cast<const void*>(&arrive));
    }
    // Round the loop again, holding everything; near the batch's end out through arrive().
    void loop(unsigned n) {
        e_.alu_imm(Emitter::add, rdx, n, true);
        e_.alu(Emitter::cmp, rdx, loop_bound, true);
        e_.jcc(c_l, loop_head_);
        e_.mov(r8, rcx);
        e_.shift(Emitter::shr, r8, 2);
        e_.alu(Emitter::add, r8, rdx, true);   // the count
        leave();
        e_.mov64(rdx, r8);
        e_.alu(Emitter::xor_, rsi, rsi);
        e_.jmp_abs(reinterpret_cast<const void*>(&arrive));
    }
    // With the batch far from its end and the registers set for the slot `target` (`to`
    // words from the first), straight into the body of the block there, past its entry test
    // (the batch has room for any block). The block itself is running, so it still holds its
    // slot (nothing has left generated code since it was entered through a slot or a checked
    // link); any other is checked against the slot each time, since it may have been dropped
    // since, or the slot may be the stop slot.
    void link(int32_t to, unsigned target) {
        if (to == 0) return e_.jmp_back(chain_.body);
        Handler h = chain_.slots[target].fn;
        if (!owns(*chain_.c, h)) return;
        auto b = reinterpret_cast<const uint8_t*>(h);
        uint32_t body = block_body(h);
        Emitter::Label moved;
        e_.mov_imm64(rax, uint64_t(reinterpret_cast<uintptr_t>(b)));
        e_.alu(Emitter::cmp, rax, Mem{rsi, none, int32_t(offsetof(Slot, fn))}, true);
        e_.jcc(c_ne, moved);
        e_.jmp_to(b + body);
        e_.bind(moved);
    }
    // On to LR: its slot when it is in this page and the batch far from its end.
    void go_lr(unsigned n) {
        e_.load(rax, l_.state(l_.lr));
        e_.alu_imm(Emitter::and_, rax, ~3u);
        count_after(n);
        Emitter::Label far;
        e_.mov(r9, rax);
        e_.alu(Emitter::xor_, r9, rcx);
        e_.alu_imm(Emitter::cmp, r9, 0x1000);
        e_.jcc(c_ae, far);
        when_far_from_end(far);
        e_.mov(r9, rax);
        e_.alu(Emitter::sub, r9, rcx);
        e_.movsxd(r9, r9);
        e_.shift64(Emitter::shl, r9, 2);            // bytes to the target word, times 16 / 4
        e_.alu(Emitter::add, rsi, r9, true);
        e_.mov(r10, rax);
        e_.shift(Emitter::shr, r10, 2);
        e_.mov64(rdx, r8);
        e_.alu(Emitter::sub, rdx, r10, true);
        e_.mov(rcx, rax);
        e_.jmp_mem(Mem{rsi, none, int32_t(offsetof(Slot, fn))});
        e_.bind(far);
        e_.mov64(rdx, r8);
        e_.alu(Emitter::xor_, rsi, rsi);
        e_.mov(rcx, rax);
        e_.jmp_abs(reinterpret_cast<const void*>(&arrive));
    }
    Reg use(unsigned g) { return regs_.use(g); }
    // Every road out from here: the dirty units to the state record, the host registers to
    // their owner. Moves only, so the flags stay for the branch that follows.
    void leave() {
        Regs::Exit x = regs_.exit();
        regs_.write_back(x);
        regs_.restore(x);
    }
    // The result in eax to guest register `to`, and CR0 from it for the record forms.
    void result(unsigned to, bool rc) {
        e_.mov(regs_.def(to), rax);
        if (rc) {
            e_.test(rax, rax);
            set_crf(0, true);
        }
    }
    // One unit's value to another (the moves to and from CR, XER, LR and CTR); XER keeps
    // only the bits it has.
    void copy(unsigned from, unsigned to, bool to_xer) {
        Reg s = use(from), t = regs_.def(to);
        e_.mov(t, s);
        if (to_xer) e_.alu_imm(Emitter::and_, t, 0xe000007f);
    }
    // CR0 from a result in r, for the record forms.
    void record(Reg r, bool rc) {
        if (!rc) return;
        e_.test(r, r);
        set_crf(0, true);
    }
    // The host register a result for `to` is made in: to's own, holding x's value first
    // (x's own when to is x).
    Reg into(unsigned to, unsigned x) {
        Reg hx = use(x);
        if (to == x) return regs_.modify(to);
        Reg r = regs_.def(to);
        e_.mov(r, hx);
        return r;
    }
    // to = x op y in to's register; the flags are the operation's.
    Reg binary(Emitter::Alu op, unsigned to, unsigned x, unsigned y, bool commutes) {
        Reg hx = use(x), hy = use(y);
        if (to == y && to != x) {
            if (commutes) {
                Reg r = regs_.modify(to);
                e_.alu(op, r, hx);
                return r;
            }
            e_.mov(rax, hx);
            e_.alu(op, rax, hy);
            Reg r = regs_.def(to);
            e_.mov(r, rax);
            return r;
        }
        Reg r = into(to, x);
        e_.alu(op, r, hy);
        return r;
    }
    // rlwinm: a rotate and a mask, as a plain shift where it is one.
    void rotate(unsigned to, unsigned s, unsigned n, uint32_t m, bool rc) {
        Reg r = into(to, s);
        if (n && m == ~0u << n) {
            e_.shift(Emitter::shl, r, uint8_t(n));
        } else if (n && m == ~0u >> (32 - n)) {
            e_.shift(Emitter::shr, r, uint8_t(32 - n));
        } else {
            if (n) e_.shift(Emitter::rol, r, uint8_t(n));
            if (m != ~0u) e_.alu_imm(Emitter::and_, r, m);
        }
        record(r, rc);
    }
    // Logical forms: rS (the rD field) with rB, into rA.
    void logical(uint32_t w, Emitter::Alu op, bool complement_b, bool complement, bool rc) {
        unsigned s = rd(w), b = rb(w), a = ra(w);
        Reg r;
        if (s == b && !complement_b && op != Emitter::xor_) {
            r = into(a, s);   // mr and its kin
        } else if (complement_b) {
            e_.mov(r8, use(b));
            e_.not_(r8);
            r = into(a, s);
            e_.alu(op, r, r8);
        } else {
            r = binary(op, a, s, b, true);
        }
        if (complement) e_.not_(r);
        record(r, rc);
    }
    void logical_imm(uint32_t w, Emitter::Alu op, uint32_t imm, bool rc) {
        Reg r = into(ra(w), rd(w));
        e_.alu_imm(op, r, imm);
        record(r, rc);
    }
    // XER CA from the host carry (inverted: from the borrow of a subtraction).
    void set_ca(bool inverted) {
        if (inverted) e_.cmc();
        e_.alu(Emitter::sbb, r8, r8);
        Reg xer = regs_.modify(u_xer);
        e_.alu(Emitter::xor_, r8, xer);
        e_.alu_imm(Emitter::and_, r8, xer_ca);
        e_.alu(Emitter::xor_, xer, r8);             // only CA differs
    }
    // CR field `f` from the host flags of a compare (LT, GT or EQ), with XER SO (from
    // memory unless the block holds XER: a compare does not take a register for it).
    void set_crf(unsigned f, bool is_signed) {
        unsigned sh = 28 - 4 * f;
        e_.mov_imm(r8, 2u << sh);
        e_.mov_imm(r9, 4u << sh);
        e_.cmov(is_signed ? c_g : c_a, r8, r9);
        e_.mov_imm(r9, 8u << sh);
        e_.cmov(is_signed ? c_l : c_b, r8, r9);
        if (Reg xer = regs_.held(u_xer); xer != none) e_.mov(r9, xer);
        else e_.load(r9, l_.state(l_.xer));
        e_.shift(Emitter::shr, r9, uint8_t(31 - sh));     // SO to the field's low bit
        e_.alu_imm(Emitter::and_, r9, 1u << sh);
        e_.alu(Emitter::or_, r8, r9);
        Reg cr = regs_.modify(u_cr);
        e_.alu_imm(Emitter::and_, cr, ~(0xfu << sh));
        e_.alu(Emitter::or_, cr, r8);
    }
    // crand, crandc, creqv, crnand, crnor, cror, crorc, crxor: CR bit rD from bits rA and rB.
    void cr_logic(uint32_t w) {
        unsigned xo = (w >> 1) & 0x3ff, to = 31 - rd(w);
        Reg cr = regs_.modify(u_cr);
        e_.mov(r8, cr);
        if (31 - ra(w)) e_.shift(Emitter::shr, r8, uint8_t(31 - ra(w)));
        e_.mov(r9, cr);
        if (31 - rb(w)) e_.shift(Emitter::shr, r9, uint8_t(31 - rb(w)));
        if (xo == 129 || xo == 417) e_.not_(r9);                 // andc, orc
        e_.alu(xo == 257 || xo == 129 || xo == 225 ? Emitter::and_
               : xo == 289 || xo == 193 ? Emitter::xor_ : Emitter::or_, r8, r9);
        if (xo == 289 || xo == 225 || xo == 33) e_.not_(r8);      // eqv, nand, nor
        e_.alu_imm(Emitter::and_, r8, 1);
        if (to) e_.shift(Emitter::shl, r8, uint8_t(to));
        e_.alu_imm(Emitter::and_, cr, ~(1u << to));
        e_.alu(Emitter::or_, cr, r8);
    }
    // The interpreter's fast halves of the integer loads and stores: the same address, the
    // same alignment and page tests, and the update after the access. Every register the
    // word reads is taken before its first test, and what it writes only after the last, so
    // that the miss road finds the state of the word before.
    void access(uint32_t w, const Word& k, Emitter::Label& miss, Regs::Exit& out) {
        bool base = k.update || ra(w);   // the update forms use rA even when it is r0
        Reg value = k.op == Op::store ? use(rd(w)) : none;
        Reg ha = base ? use(ra(w)) : none, hb = k.indexed ? use(rb(w)) : none;
        if (base && k.indexed) e_.lea(rax, Mem{ha, hb, 0});
        else if (base) e_.lea(rax, Mem{ha, none, simm(w)});
        else if (k.indexed) e_.mov(rax, hb);
        else e_.mov_imm(rax, uint32_t(simm(w)));
        out = regs_.exit();
        // The page's entry, in its own way or its victim: a tag holds no low bits, so the
        // address's own alignment bits make a misaligned access miss as well.
        int32_t table = k.op == Op::load ? l_.fast_load : l_.fast_store;
        e_.mov(r8, rax);
        e_.shift(Emitter::shr, r8, 8);
        e_.alu_imm(Emitter::and_, r8, 0xff0);
        e_.mov(r9, rax);
        e_.alu_imm(Emitter::and_, r9, ~0xfffu | (k.size - 1));
        // The victim is tried out of the way, after the block's code.
        Victim& v = victims_[victim_count_++];
        v.table = table;
        v.miss = &miss;
        e_.alu(Emitter::cmp, r9, Mem{rdi, r8, table + int32_t(offsetof(Impl::FastPage, tag))});
        e_.jcc(c_ne, v.entry);
        e_.bind(v.hit);
        e_.load64(r9, Mem{rdi, r8, table + int32_t(offsetof(Impl::FastPage, host))});
        // Nothing can fail from here: the update may come first (a store's value is taken
        // before it, as the update may name the same register).
        if (k.op == Op::store) e_.mov(r8, value);
        if (k.update) e_.mov(regs_.def(ra(w)), rax);
        e_.alu_imm(Emitter::and_, rax, 0xfff);
        Mem at{r9, rax, 0};
        if (k.op == Op::load) {
            // A load with update into its own base register leaves the address there.
            Reg to = k.update && rd(w) == ra(w) ? r8 : regs_.def(rd(w));
            if (k.size == 4) {
                e_.load(to, at);
                e_.bswap(to);
            } else if (k.size == 2) {
                e_.movzx16(to, at);
                e_.bswap(to);
                e_.shift(k.sign ? Emitter::sar : Emitter::shr, to, 16);
            } else {
                e_.movzx8(to, at);
            }
        } else if (k.size == 4) {
            e_.bswap(r8);
            e_.store(at, r8);
        } else if (k.size == 2) {
            e_.shift(Emitter::rol, r8, 8, true);
            e_.store16(at, r8);
        } else {
            e_.store8(at, r8);
        }
    }

    Emitter& e_;
    const Layout& l_;
    const Chain& chain_;
    Regs regs_;
    struct Victim {
        Emitter::Label entry, hit;
        Emitter::Label* miss;
        int32_t table;
    };
    Victim victims_[max_block_words];
    unsigned victim_count_ = 0;
    bool looping_ = false;                 // the run goes round holding its registers
    Emitter::Label loop_head_;
    // Where a looping run keeps its bound, past the registers the pool keeps in the red zone.
    static constexpr Mem loop_bound{rsp, none, -8 * int32_t(Regs::pool_size + 1)};
    static_assert(room_left.disp < loop_bound.disp && room_left.disp >= -128);
};

// Whether the run's closing branch may go back to its first word.
bool loops_to_itself(const Run& r) {
    if (r.close != Close::b && r.close != Close::bc && r.close != Close::pair && r.close != Close::bdnz) return false;
    uint32_t w = r.words[r.n - 1];
    int32_t disp = (w >> 26) == 18 ? int32_t(w << 6) >> 6 & ~3 : simm(w) & ~3;
    return int32_t(r.n - 1) + disp / 4 == 0;
}

void emit_words(Templates& t, const Run& r, Emitter::Label* miss, Regs::Exit* out) {
    for (unsigned j = 0; j < r.body; ++j) t.word(r.words[j], r.plans[j], miss[j], out[j]);
    if (r.close == Close::pair) t.word(r.words[r.body], r.plans[r.body], miss[r.body], out[r.body]);
    if (r.close != Close::none) t.close(r.close, r.words[r.n - 1], r.n, r.first_index);
    else t.fall_through(r.n);
}

} // namespace

bool emit_run(Emitter& e, const Layout& l, const Chain& chain, const Run& r, Handler own, bool* missed) {
    Emitter::Label miss[max_block_words];
    Regs::Exit out[max_block_words];
    // A loop round the run holds every unit it uses, when the pool has room for all: a dry
    // run of the templates (into the space the real one then writes over) tells which.
    uint64_t units = 0;
    if (loops_to_itself(r)) {
        Emitter dry = e.rest();
        Templates d(dry, l, chain);
        Emitter::Label m[max_block_words];
        emit_words(d, r, m, out);
        if (d.ok() && __builtin_popcountll(d.touched()) <= int(Regs::pool_size)) units = d.touched();
    }
    Templates t(e, l, chain);
    if (units) t.hold_for_loop(units);
    emit_words(t, r, miss, out);
    t.victims();
    // A miss: the word's own step from its slot, whose insn and aux it reads (only loads and
    // stores miss, and their step is what the decoder makes of the word alone).
    for (unsigned j = 0; j < r.n; ++j) {
        if (!(missed[j] = miss[j].used())) continue;
        e.bind(miss[j]);
        t.miss_exit(out[j], j, j ? decode(r.words[j]) : own);
    }
    return t.ok();
}

#endif

} // namespace ruze::jit
