// Each result is stored at once, so every exit finds the state complete; the next word only
// skips reloading a register whose value rax or r11 still holds.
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
    Templates(Emitter& e, const Layout& l, const Chain& chain) : e_(e), l_(l), chain_(chain) {}

    // The word's work; a load or store jumps to `miss` when its fast page cannot take it.
    void word(uint32_t w, const Word& k, Emitter::Label& miss) {
        carried_ = rax_gpr_;
        carried11_ = r11_gpr_;
        rax_gpr_ = r11_gpr_ = -1;
        cr_in_r9_ = false;
        Mem d = l_.g(rd(w)), a = l_.g(ra(w)), b = l_.g(rb(w));
        switch (k.op) {
        case Op::addi:
        case Op::addis: {
            uint32_t imm = k.op == Op::addi ? uint32_t(simm(w)) : uint32_t(simm(w)) << 16;
            if (ra(w)) {
                load_rax(a);
                if (imm) e_.alu_imm(Emitter::add, rax, imm);
            } else {
                e_.mov_imm(rax, imm);
            }
            return result(d, false);
        }
        case Op::addic:   // rD = rA + SIMM, CA the carry out
            load_rax(a);
            e_.alu_imm(Emitter::add, rax, uint32_t(simm(w)));
            set_ca(false);
            return result(d, k.rc);
        case Op::subfic:  // rD = ~rA + SIMM + 1 = SIMM - rA, CA = no borrow
            e_.mov_imm(rax, uint32_t(simm(w)));
            e_.alu(Emitter::sub, rax, a);
            set_ca(true);
            return result(d, false);
        case Op::mulli:
            e_.imul_imm(rax, a, uint32_t(simm(w)));
            return result(d, false);
        case Op::cmpi:
        case Op::cmpli:
            load_rax(a);
            e_.alu_imm(Emitter::cmp, rax, k.op == Op::cmpi ? uint32_t(simm(w)) : uimm(w));
            set_crf((w >> 23) & 7, k.op == Op::cmpi);
            rax_gpr_ = int(ra(w));
            return;
        case Op::cmp:
        case Op::cmpl:
            load_rax(a);
            e_.alu(Emitter::cmp, rax, b);
            set_crf((w >> 23) & 7, k.op == Op::cmp);
            rax_gpr_ = int(ra(w));
            return;
        case Op::ori: return logical_imm(w, Emitter::or_, uimm(w), false);
        case Op::oris: return logical_imm(w, Emitter::or_, uimm(w) << 16, false);
        case Op::xori: return logical_imm(w, Emitter::xor_, uimm(w), false);
        case Op::xoris: return logical_imm(w, Emitter::xor_, uimm(w) << 16, false);
        case Op::andi: return logical_imm(w, Emitter::and_, uimm(w), true);
        case Op::andis: return logical_imm(w, Emitter::and_, uimm(w) << 16, true);
        case Op::rlwinm:
        case Op::rlwimi: {
            uint32_t m = mask((w >> 6) & 31, (w >> 1) & 31);
            load_rax(d);   // rS
            if (rb(w)) e_.shift(Emitter::rol, rax, uint8_t(rb(w)));
            e_.alu_imm(Emitter::and_, rax, m);
            if (k.op == Op::rlwimi) {
                e_.load(r8, a);
                e_.alu_imm(Emitter::and_, r8, ~m);
                e_.alu(Emitter::or_, rax, r8);
            }
            return result(a, k.rc);
        }
        case Op::add: return arith(Emitter::add, a, b, d, k.rc);
        case Op::subf: return arith(Emitter::sub, b, a, d, k.rc);   // rB - rA
        case Op::addc:
            load_rax(a);
            e_.alu(Emitter::add, rax, b);
            set_ca(false);
            return result(d, k.rc);
        case Op::subfc:   // ~rA + rB + 1 = rB - rA, CA = no borrow
            load_rax(b);
            e_.alu(Emitter::sub, rax, a);
            set_ca(true);
            return result(d, k.rc);
        case Op::adde:
        case Op::subfe:
            load_rax(a);
            if (k.op == Op::subfe) e_.not_(rax);
            e_.bt_mem(l_.state(l_.xer), 29);   // CF = XER CA
            e_.alu(Emitter::adc, rax, b);
            set_ca(false);
            return result(d, k.rc);
        case Op::addze:
            load_rax(a);
            e_.bt_mem(l_.state(l_.xer), 29);
            e_.alu_imm(Emitter::adc, rax, 0);
            set_ca(false);
            return result(d, k.rc);
        case Op::neg:
            load_rax(a);
            e_.neg(rax);
            return result(d, k.rc);
        case Op::mullw:
            load_rax(a);
            e_.imul(rax, b);
            return result(d, k.rc);
        case Op::and_: return logical(w, Emitter::and_, false, false, k.rc);
        case Op::andc: return logical(w, Emitter::and_, true, false, k.rc);
        case Op::or_: return logical(w, Emitter::or_, false, false, k.rc);
        case Op::orc: return logical(w, Emitter::or_, true, false, k.rc);
        case Op::xor_: return logical(w, Emitter::xor_, false, false, k.rc);
        case Op::nor: return logical(w, Emitter::or_, false, true, k.rc);
        case Op::nand: return logical(w, Emitter::and_, false, true, k.rc);
        case Op::eqv: return logical(w, Emitter::xor_, false, true, k.rc);
        case Op::extsb:
            e_.movsx8(rax, d);
            return result(a, k.rc);
        case Op::extsh:
            e_.movsx16(rax, d);
            return result(a, k.rc);
        case Op::mfcr:
            e_.load(rax, l_.state(l_.cr));
            e_.store(d, rax);
            return;
        case Op::mfspr:
        case Op::mtspr: {
            unsigned n = ((w >> 16) & 0x1f) | ((w >> 6) & 0x3e0);
            Mem spr = l_.state(n == 1 ? l_.xer : n == 8 ? l_.lr : l_.ctr);
            if (k.op == Op::mfspr) {
                e_.load(rax, spr);
                e_.store(d, rax);
            } else {
                e_.load(rax, d);
                if (n == 1) e_.alu_imm(Emitter::and_, rax, 0xe000007f);   // the bits XER has
                e_.store(spr, rax);
            }
            return;
        }
        case Op::srawi: {   // CA: a negative rS lost one bits
            unsigned n = rb(w);
            e_.load(r8, d);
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
            load_rax(d);
            e_.mov(r11, rcx);                       // the address, while cl counts
            e_.load(rcx, b);
            e_.shift_cl(k.op == Op::slw ? Emitter::shl : Emitter::shr, rax);
            e_.mov_imm(r8, 0);
            e_.test_imm(rcx, 0x20);
            e_.cmov(c_ne, rax, r8);
            e_.mov(rcx, r11);
            return result(a, k.rc);
        }
        case Op::load:
        case Op::store: return access(w, k, miss);
        }
    }

    // The closing branch `w`, the last of the run's `n` words (a pair's branch: the compare
    // before it has run as the word before). The count after it is the count at the run's
    // first word plus n, whatever is taken.
    void close(Close kind, uint32_t w, unsigned n, unsigned first_index) {
        unsigned at = n - 1;   // the branch word's place in the run
        int32_t disp = (w >> 26) == 18 ? int32_t(w << 6) >> 6 & ~3 : simm(w) & ~3;
        int32_t taken = int32_t(at) + disp / 4, past = int32_t(at) + 1;   // in words from the first
        switch (kind) {
        case Close::bl:
            e_.mov(rax, rcx);
            e_.alu_imm(Emitter::add, rax, 4 * (at + 1));
            e_.store(l_.state(l_.lr), rax);
            [[fallthrough]];
        case Close::b: return go(taken, n, first_index);
        case Close::bc:
        case Close::pair: {
            Emitter::Label yes;
            // CF = the condition bit, from r9 where the word before set a CR field.
            if (cr_in_r9_) e_.bt(r9, uint8_t(31 - bi(w)));
            else e_.bt_mem(l_.state(l_.cr), uint8_t(31 - bi(w)));
            e_.jcc(bo(w) & 8 ? c_b : c_ae, yes);
            go(past, n, first_index);
            e_.bind(yes);
            return go(taken, n, first_index);
        }
        case Close::bdnz: {
            Emitter::Label yes;
            e_.load(rax, l_.state(l_.ctr));
            e_.alu_imm(Emitter::sub, rax, 1);
            e_.store(l_.state(l_.ctr), rax);
            e_.jcc(c_ne, yes);
            go(past, n, first_index);
            e_.bind(yes);
            return go(taken, n, first_index);
        }
        case Close::blr: return go_lr(n);
        case Close::none: return;
        }
    }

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
    // On to the word `to` words from the run's first (at word `first_index` of its page).
    void go(int32_t to, unsigned n, unsigned first_index) {
        count_after(n);
        Emitter::Label far;
        int32_t target = int32_t(first_index) + to;
        if (target >= 0 && target < 1024) {
            when_far_from_end(far);
            // Its slot, with the count less its word number: done + n - to.
            e_.alu_imm(Emitter::add, rdx, uint32_t(int32_t(n) - to), true);
            e_.alu_imm(Emitter::add, rsi, uint32_t(to * int32_t(sizeof(Slot))), true);
            e_.alu_imm(Emitter::add, rcx, uint32_t(4 * to));
            link(to, unsigned(target));
            e_.jmp_mem(Mem{rsi, none, int32_t(offsetof(Slot, fn))});
            e_.bind(far);
        }
        // arrive(s, nullptr, count, address)
        e_.mov64(rdx, r8);
        e_.alu(Emitter::xor_, rsi, rsi);
        e_.alu_imm(Emitter::add, rcx, uint32_t(4 * to));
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
    // A guest register into rax, where the word before did not leave it there: the first
    // write of rax in a word, and only for what result() or an update stored from it.
    void load_rax(Mem m) {
        int g = gpr_of(m);
        if (carried_ < 0 || g != carried_) {
            if (carried11_ >= 0 && g == carried11_) e_.mov(rax, r11);
            else e_.load(rax, m);
        }
        carried_ = -1;
    }
    int gpr_of(Mem m) const {
        int32_t off = m.disp - l_.gpr;
        return m.base == rdi && m.index == none && off >= 0 && off < 128 ? off / 4 : -1;
    }
    // The result in eax to `to`, and CR0 from it for the record forms; rax keeps it for
    // the next word.
    void result(Mem to, bool rc) {
        e_.store(to, rax);
        rax_gpr_ = gpr_of(to);
        if (rc) {
            e_.test(rax, rax);
            set_crf(0, true);
        }
    }
    void arith(Emitter::Alu op, Mem x, Mem y, Mem to, bool rc) {
        load_rax(x);
        e_.alu(op, rax, y);
        result(to, rc);
    }
    // Logical forms: rS (the rD field) with rB, into rA.
    void logical(uint32_t w, Emitter::Alu op, bool complement_b, bool complement, bool rc) {
        load_rax(l_.g(rd(w)));
        if (complement_b) {
            e_.load(r8, l_.g(rb(w)));
            e_.not_(r8);
            e_.alu(op, rax, r8);
        } else {
            e_.alu(op, rax, l_.g(rb(w)));
        }
        if (complement) e_.not_(rax);
        result(l_.g(ra(w)), rc);
    }
    void logical_imm(uint32_t w, Emitter::Alu op, uint32_t imm, bool rc) {
        load_rax(l_.g(rd(w)));
        e_.alu_imm(op, rax, imm);
        result(l_.g(ra(w)), rc);
    }
    // XER CA from the host carry (inverted: from the borrow of a subtraction).
    void set_ca(bool inverted) {
        if (inverted) e_.cmc();
        e_.alu(Emitter::sbb, r8, r8);
        e_.alu_imm(Emitter::and_, r8, xer_ca);
        e_.load(r9, l_.state(l_.xer));
        e_.alu_imm(Emitter::and_, r9, ~xer_ca);
        e_.alu(Emitter::or_, r9, r8);
        e_.store(l_.state(l_.xer), r9);
    }
    // CR field `f` from the host flags of a compare (LT, GT or EQ), with XER SO.
    void set_crf(unsigned f, bool is_signed) {
        e_.mov_imm(r8, 2);
        e_.mov_imm(r9, 4);
        e_.cmov(is_signed ? c_g : c_a, r8, r9);
        e_.mov_imm(r9, 8);
        e_.cmov(is_signed ? c_l : c_b, r8, r9);
        e_.load(r9, l_.state(l_.xer));
        e_.shift(Emitter::shr, r9, 31);
        e_.alu(Emitter::or_, r8, r9);
        unsigned sh = 28 - 4 * f;
        if (sh) e_.shift(Emitter::shl, r8, uint8_t(sh));
        e_.load(r9, l_.state(l_.cr));
        e_.alu_imm(Emitter::and_, r9, ~(0xfu << sh));
        e_.alu(Emitter::or_, r9, r8);
        e_.store(l_.state(l_.cr), r9);
        cr_in_r9_ = true;
    }
    // The interpreter's fast halves of the integer loads and stores: the same address, the
    // same alignment and page tests, and the update after the access.
    void access(uint32_t w, const Word& k, Emitter::Label& miss) {
        bool base = k.update || ra(w);   // the update forms use rA even when it is r0
        // A store's value may be in rax (taken before rax becomes the address) or in r11.
        bool value_ready = false;
        if (k.op == Op::store && carried_ == int(rd(w))) {
            e_.mov(r11, rax);
            value_ready = true;
        } else if (k.op == Op::store && carried11_ == int(rd(w))) {
            value_ready = true;
        }
        if (base) load_rax(l_.g(ra(w)));
        if (k.indexed) {
            if (base) e_.alu(Emitter::add, rax, l_.g(rb(w)));
            else load_rax(l_.g(rb(w)));
        } else if (base) {
            if (simm(w)) e_.alu_imm(Emitter::add, rax, uint32_t(simm(w)));
        } else {
            e_.mov_imm(rax, uint32_t(simm(w)));
        }
        if (k.size > 1) {
            e_.test_low8(rax, uint8_t(k.size - 1));
            e_.jcc(c_ne, miss);
        }
        int32_t table = k.op == Op::load ? l_.fast_load : l_.fast_store;
        e_.mov(r8, rax);
        e_.shift(Emitter::shr, r8, 8);
        e_.alu_imm(Emitter::and_, r8, 0xff0);
        e_.mov(r9, rax);
        e_.alu_imm(Emitter::and_, r9, ~0xfffu);
        // The entry's own way, else its victim.
        Mem tag{rdi, r8, table + int32_t(offsetof(Impl::FastPage, tag))};
        Emitter::Label hit;
        e_.alu(Emitter::cmp, r9, tag);
        e_.jcc(c_e, hit);
        e_.alu_imm(Emitter::add, r8, uint32_t(Impl::victim_offset));
        e_.alu(Emitter::cmp, r9, tag);
        e_.jcc(c_ne, miss);
        e_.bind(hit);
        e_.load64(r9, Mem{rdi, r8, table + int32_t(offsetof(Impl::FastPage, host))});
        e_.mov(r10, rax);
        e_.alu_imm(Emitter::and_, r10, 0xfff);
        Mem at{r9, r10, 0};
        if (k.op == Op::load) {
            if (k.size == 4) {
                e_.load(r11, at);
                e_.bswap(r11);
            } else if (k.size == 2) {
                e_.movzx16(r11, at);
                e_.bswap(r11);
                e_.shift(k.sign ? Emitter::sar : Emitter::shr, r11, 16);
            } else {
                e_.movzx8(r11, at);
            }
            e_.store(l_.g(rd(w)), r11);
            r11_gpr_ = int(rd(w));
        } else {
            if (!value_ready) e_.load(r11, l_.g(rd(w)));
            if (k.size == 4) {
                e_.bswap(r11);
                e_.store(at, r11);
            } else if (k.size == 2) {
                e_.shift(Emitter::rol, r11, 8, true);
                e_.store16(at, r11);
            } else {
                e_.store8(at, r11);
            }
        }
        if (k.update) {
            e_.store(l_.g(ra(w)), rax);
            rax_gpr_ = int(ra(w));   // after the load into rD, so also when rD is rA
            if (r11_gpr_ == rax_gpr_) r11_gpr_ = -1;
        }
    }

    Emitter& e_;
    const Layout& l_;
    const Chain& chain_;
    int rax_gpr_ = -1;   // the guest register whose value rax holds after the last word
    int carried_ = -1;   // the same, for the word being made, until rax is first written
    int r11_gpr_ = -1;   // the guest register a load of the last word left in r11
    int carried11_ = -1; // the same, for the word being made (r11 is written only after load_rax)
    bool cr_in_r9_ = false;   // the last word ended setting a CR field: r9 holds all of CR
};

} // namespace

void emit_run(Emitter& e, const Layout& l, const Chain& chain, const Run& r, Emitter::Label* miss) {
    Templates t(e, l, chain);
    for (unsigned j = 0; j < r.body; ++j) t.word(r.words[j], r.plans[j], miss[j]);
    if (r.close == Close::pair) t.word(r.words[r.body], r.plans[r.body], miss[r.body]);
    if (r.close != Close::none) {
        t.close(r.close, r.words[r.n - 1], r.n, r.first_index);
    } else {
        // On to the slot after the run, which may be the page's end step.
        e.alu_imm(Emitter::add, rsi, uint32_t(r.n * sizeof(Slot)), true);
        e.alu_imm(Emitter::add, rcx, 4 * r.n);
        e.jmp_mem(Mem{rsi, none, int32_t(offsetof(Slot, fn))});
    }
}

#endif

} // namespace ruze::jit
