// The block compiler: each supported word becomes a fixed template over the processor state
// in memory (each result is stored at once, so every exit finds the state complete; the
// next word only skips reloading a register whose value rax or r11 still holds), and a block is a
// run of such templates between an entry test and an exit. How a block sits in the threaded interpreter:
// - it is the step of its first word's slot and is called as any step is, with the state,
//   the slot, the count less the word number, and the word's address; it keeps all four in
//   the argument registers and leaves by a jump, so no host frame of it ever stays behind;
// - it runs only when the batch can take all its words (count + words <= end), since a stop
//   slot inside it would not be seen; otherwise it jumps to the word's decoded step;
// - its words are Local, so by the count-by-position rule nothing counts inside them; it ends
//   after its last word with a jump to the step of the slot after it, with the address moved
//   on, or with a closing branch (b, bl, bc on a condition bit, bdnz, a compare and branch
//   pair, blr) that counts and goes on exactly as the interpreter's linked step (RUZE_GO):
//   straight to the target's slot when it is in the page and the batch is far from its end
//   (or into the body of the block there, past its entry test: the block itself, or one
//   already made, checked against the slot each time), otherwise through arrive(), which
//   plants the stop slot and crosses pages;
// - a load or store that is not aligned or misses its fast page jumps to that word's own
//   step with that word's slot and address, which takes the full road (exceptions and all)
//   exactly as the interpreter does from there.
#include "cpu/jit/jit.h"
#include <sys/mman.h>
#include "cpu/interp.h"
#include "cpu/jit/emitter.h"

namespace ruze::jit {

using Impl = Cpu::Impl;
using Handler = Impl::Handler;
using Slot = Impl::Slot;
using namespace interp;

#if defined(__x86_64__)

class Compiler {
public:
    uint8_t* code = nullptr;
    size_t capacity = 0, used = 0;
    bool writable = true;              // RWX mapping; otherwise flipped around each copy
    bool broken = false;               // could not be made executable again: generates nothing
    uint8_t scratch[32 * 1024];        // a block is built here, then copied in whole
};

void CompilerDeleter::operator()(Compiler* c) const {
    if (c && c->code) munmap(c->code, c->capacity);
    delete c;
}

bool host_supported() { return true; }

CompilerPtr create(size_t bytes) {
    bytes = (bytes + 0xfff) & ~size_t(0xfff);
    if (bytes < 0x10000) bytes = 0x10000;
    CompilerPtr c(new Compiler);
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        // The host refuses pages both writable and executable: write, then execute.
        m = mmap(nullptr, bytes, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        c->writable = false;
    }
    c->code = static_cast<uint8_t*>(m);
    c->capacity = bytes;
    return c;
}

void clear(Compiler& c) { c.used = 0; }

bool owns(const Compiler& c, Handler h) {
    auto p = reinterpret_cast<const uint8_t*>(h);
    return p >= c.code && p < c.code + c.capacity;
}

// Each block is preceded by a header of block_header bytes holding its word count and the
// offset of its body, the code after its entry test.
constexpr size_t block_header = 16;

unsigned block_words(const Compiler&, Handler h) {
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<const uint8_t*>(h) - block_header, 4);
    return n;
}

namespace {

// Where the templates find the processor state, from the running object itself (Impl is
// not standard-layout, so offsetof is not for it).
struct Layout {
    int32_t gpr, cr, xer, lr, ctr, batch_end, fast_load, fast_store;
    explicit Layout(const Impl& s) {
        auto at = [&](const void* p) { return int32_t(static_cast<const char*>(p) - reinterpret_cast<const char*>(&s)); };
        gpr = at(&s.gpr[0]);
        lr = at(&s.lr);
        ctr = at(&s.ctr);
        cr = at(&s.cr);
        xer = at(&s.xer);
        batch_end = at(&s.batch_end);
        fast_load = at(&s.fast_load[0]);
        fast_store = at(&s.fast_store[0]);
    }
    Mem g(unsigned r) const { return {rdi, none, gpr + int32_t(4 * r)}; }
    Mem state(int32_t off) const { return {rdi, none, off}; }
};

// A fast page entry is found at (ea >> 8) & 0xff0 from the table: the page index times 16;
// its victim Impl::victim_offset bytes further.
static_assert(sizeof(Impl::FastPage) == 16 && Impl::fast_entries == 256);
static_assert(sizeof(Slot) == 16);

enum class Op {
    addi, addis, addic, subfic, mulli, cmpi, cmpli, ori, oris, xori, xoris, andi, andis, rlwinm, rlwimi,
    add, subf, addc, adde, subfc, subfe, addze, neg, and_, andc, or_, orc, xor_, nor, nand, eqv,
    extsb, extsh, mullw, cmp, cmpl, mfcr, mfspr, mtspr, srawi, slw, srw, load, store,
};

// One word as the templates take it: the operation and, for loads and stores, the form.
struct Word {
    Op op;
    bool rc = false;
    unsigned size = 0;
    bool sign = false, indexed = false, update = false;
};

// The words with a template: the interpreter's Local work without traps, time or special
// registers beyond XER, LR and CTR, whose only way to go wrong is a load or store leaving
// its fast page.
bool plan(uint32_t w, Word& out) {
    auto mem = [&](Op op, unsigned size, bool sign, bool x, bool u) {
        out = {op, false, size, sign, x, u};
        return true;
    };
    auto is = [&](Op op, bool rc = false) {
        out = {op, rc};
        return true;
    };
    bool rc = w & 1;
    switch (w >> 26) {
    case 7: return is(Op::mulli);
    case 8: return is(Op::subfic);
    case 10: return is(Op::cmpli);
    case 11: return is(Op::cmpi);
    case 12: return is(Op::addic, false);
    case 13: return is(Op::addic, true);
    case 14: return is(Op::addi);
    case 15: return is(Op::addis);
    case 20: return is(Op::rlwimi, rc);
    case 21: return is(Op::rlwinm, rc);
    case 24: return is(Op::ori);
    case 25: return is(Op::oris);
    case 26: return is(Op::xori);
    case 27: return is(Op::xoris);
    case 28: return is(Op::andi, true);
    case 29: return is(Op::andis, true);
    case 32: return mem(Op::load, 4, false, false, false);
    case 33: return mem(Op::load, 4, false, false, true);
    case 34: return mem(Op::load, 1, false, false, false);
    case 35: return mem(Op::load, 1, false, false, true);
    case 36: return mem(Op::store, 4, false, false, false);
    case 37: return mem(Op::store, 4, false, false, true);
    case 38: return mem(Op::store, 1, false, false, false);
    case 39: return mem(Op::store, 1, false, false, true);
    case 40: return mem(Op::load, 2, false, false, false);
    case 41: return mem(Op::load, 2, false, false, true);
    case 42: return mem(Op::load, 2, true, false, false);
    case 43: return mem(Op::load, 2, true, false, true);
    case 44: return mem(Op::store, 2, false, false, false);
    case 45: return mem(Op::store, 2, false, false, true);
    case 31: break;
    default: return false;
    }
    // The extended opcode with OE (bit 21) included: the overflow forms have no template.
    switch ((w >> 1) & 0x3ff) {
    case 0: return is(Op::cmp);          // Rc and L ignored, as the interpreter does
    case 32: return is(Op::cmpl);
    case 266: return is(Op::add, rc);
    case 40: return is(Op::subf, rc);
    case 10: return is(Op::addc, rc);
    case 138: return is(Op::adde, rc);
    case 8: return is(Op::subfc, rc);
    case 136: return is(Op::subfe, rc);
    case 202: return is(Op::addze, rc);
    case 104: return is(Op::neg, rc);
    case 235: return is(Op::mullw, rc);
    case 28: return is(Op::and_, rc);
    case 60: return is(Op::andc, rc);
    case 444: return is(Op::or_, rc);
    case 412: return is(Op::orc, rc);
    case 316: return is(Op::xor_, rc);
    case 124: return is(Op::nor, rc);
    case 476: return is(Op::nand, rc);
    case 284: return is(Op::eqv, rc);
    case 954: return is(Op::extsb, rc);
    case 922: return is(Op::extsh, rc);
    case 19: if (rc) return false; return is(Op::mfcr);   // mfcr's Rc = 1 is another word
    // XER, LR and CTR moves (Rc ignored, as their decode entries do); other registers may
    // trap, read the time or end the batch.
    case 339:
    case 467: {
        unsigned n = ((w >> 16) & 0x1f) | ((w >> 6) & 0x3e0);
        if (n != 1 && n != 8 && n != 9) return false;
        return is(((w >> 1) & 0x3ff) == 339 ? Op::mfspr : Op::mtspr);
    }
    case 824: return is(Op::srawi, rc);
    case 24: return is(Op::slw, rc);
    case 536: return is(Op::srw, rc);
    // Loads and stores ignore Rc, as their decode entries do.
    case 23: return mem(Op::load, 4, false, true, false);
    case 55: return mem(Op::load, 4, false, true, true);
    case 87: return mem(Op::load, 1, false, true, false);
    case 119: return mem(Op::load, 1, false, true, true);
    case 279: return mem(Op::load, 2, false, true, false);
    case 311: return mem(Op::load, 2, false, true, true);
    case 343: return mem(Op::load, 2, true, true, false);
    case 375: return mem(Op::load, 2, true, true, true);
    case 151: return mem(Op::store, 4, false, true, false);
    case 183: return mem(Op::store, 4, false, true, true);
    case 215: return mem(Op::store, 1, false, true, false);
    case 247: return mem(Op::store, 1, false, true, true);
    case 407: return mem(Op::store, 2, false, true, false);
    case 439: return mem(Op::store, 2, false, true, true);
    default: return false;
    }
}

// The branch that may close a run, as the decoder would make it a linked step (select_b,
// select_bc, the bclr table entry); a branch that waits on itself or closes a wait loop has
// a step of its own and is left to it.
enum class Close { none, b, bl, bc, bdnz, pair, blr };

Close closing(const uint8_t* page, uint32_t off, uint32_t w) {
    uint32_t unused;
    if (select_wait_loop(page, off, w, unused)) return Close::none;
    switch (w >> 26) {
    case 18:
        if (aa(w) || (w & 0x03fffffe) == 0) return Close::none;
        return lk(w) ? Close::bl : Close::b;
    case 16: {
        if (aa(w) || lk(w) || (w & 0xfffc) == 0) return Close::none;
        unsigned o = bo(w);
        if ((o & 0x14) == 0x04) return Close::bc;
        if ((o & 0x16) == 0x10) return Close::bdnz;
        return Close::none;
    }
    case 19:
        return ((w >> 1) & 0x3ff) == 16 && !lk(w) && (bo(w) & 0x14) == 0x14 ? Close::blr : Close::none;
    default: return Close::none;
    }
}

// What a block's exits may jump to directly: the block itself (its body starts at `body` in
// the scratch area), and blocks already made for slots of its page.
struct Chain {
    const Compiler* c;
    const Slot* slots;
    const uint8_t* body;
};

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
        uint32_t body;
        std::memcpy(&body, b - block_header + 4, 4);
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

// A run shorter than this is left to the interpreter: the entry test would eat the gain.
constexpr unsigned min_block_words = 2;

} // namespace

Handler compile(Compiler& c, Impl& s, Impl::CodePage& page, unsigned index, Handler own, bool& full) {
    full = false;
    if (c.broken) return nullptr;
    // The run: words with a template up to the page's end, and the branch that closes it if
    // it has one (with the compare before it when the interpreter pairs the two).
    uint32_t words[max_block_words];
    Word plans[max_block_words];
    unsigned n = 0, body = 0;
    Close close = Close::none;
    while (n < max_block_words && index + n < 1024) {
        uint32_t off = 4 * (index + n), w = uint32_t(be_load<4>(page.host + off)), branch;
        if (plan(w, plans[n])) {
            Op op = plans[n].op;
            if ((op == Op::cmp || op == Op::cmpl || op == Op::cmpi || op == Op::cmpli) &&
                select_pair(page.host, off, w, branch)) {
                if (n + 2 > max_block_words) break;
                words[n] = w;
                words[n + 1] = branch;
                body = n;
                n += 2;
                close = Close::pair;
                break;
            }
            words[n++] = w;
            continue;
        }
        body = n;
        if ((close = closing(page.host, off, w)) != Close::none) words[n++] = w;
        break;
    }
    if (close == Close::none) body = n;
    if (n < min_block_words) return nullptr;

    // Where the block will sit, so that its exits can jump straight to other blocks.
    size_t at = ((c.used + 15) & ~size_t(15)) + block_header;
    if (at >= c.capacity) {
        full = true;
        return nullptr;
    }
    Layout l(s);
    Emitter e(c.scratch, sizeof c.scratch);
    e.set_origin(c.code + at);
    // Entry: the batch must take all n words; signed, since an ended batch has end 0.
    Emitter::Label fallback;
    e.mov(rax, rcx);
    e.shift(Emitter::shr, rax, 2);
    e.alu(Emitter::add, rax, rdx, true);          // the count at this word
    e.load64(r8, l.state(l.batch_end));
    e.alu(Emitter::sub, r8, rax, true);
    e.alu_imm(Emitter::cmp, r8, n, true);
    e.jcc(c_l, fallback);
    const uint32_t body_offset = uint32_t(e.size());
    Chain chain{&c, page.slot, e.here()};
    Templates t(e, l, chain);
    Emitter::Label miss[max_block_words];
    for (unsigned j = 0; j < body; ++j) t.word(words[j], plans[j], miss[j]);
    if (close == Close::pair) t.word(words[body], plans[body], miss[body]);
    if (close != Close::none) {
        t.close(close, words[n - 1], n, index);
    } else {
        // On to the slot after the run, which may be the page's end step.
        e.alu_imm(Emitter::add, rsi, uint32_t(n * sizeof(Slot)), true);
        e.alu_imm(Emitter::add, rcx, 4 * n);
        e.jmp_mem(Mem{rsi, none, int32_t(offsetof(Slot, fn))});
    }
    e.bind(fallback);
    e.jmp_abs(reinterpret_cast<const void*>(own));
    // A miss: the word's own step from its slot, whose insn and aux it reads (only loads and
    // stores miss, and their step is what the decoder makes of the word alone).
    for (unsigned j = 0; j < n; ++j) {
        if (!miss[j].used()) continue;
        e.bind(miss[j]);
        if (j) {
            e.alu_imm(Emitter::add, rsi, uint32_t(j * sizeof(Slot)), true);
            e.alu_imm(Emitter::add, rcx, 4 * j);
        }
        e.jmp_abs(reinterpret_cast<const void*>(j ? decode(words[j]) : own));
    }
    if (!e.ok()) return nullptr;   // cannot happen with the scratch sized for the longest run

    if (at + e.size() > c.capacity) {
        full = true;
        return nullptr;
    }
    if (!c.writable && mprotect(c.code, c.capacity, PROT_READ | PROT_WRITE) != 0) return nullptr;
    const uint32_t count = n;
    std::memcpy(c.code + at - block_header, &count, 4);
    std::memcpy(c.code + at - block_header + 4, &body_offset, 4);
    std::memcpy(c.code + at, c.scratch, e.size());
    if (!c.writable && mprotect(c.code, c.capacity, PROT_READ | PROT_EXEC) != 0) {
        // The blocks there cannot run now: have them all dropped, as for a full buffer, and
        // generate nothing more (the interpreter runs everything from here on).
        c.broken = true;
        full = true;
        return nullptr;
    }
    c.used = at + e.size();

    // The inner loads' and stores' slots must hold their words for a miss there, even if never
    // decoded; where one is the stop slot, what it gives back when lifted must too.
    Slot* sl = &page.slot[index];
    for (unsigned j = 1; j < n; ++j) {
        if (!miss[j].used()) continue;
        Slot& in = s.stop_slot == &sl[j] ? s.stop_saved : sl[j];
        in.insn = words[j];
        in.aux = operand_of(words[j]);
    }
    return reinterpret_cast<Handler>(c.code + at);
}

#else   // no generated code on this host

class Compiler {};
void CompilerDeleter::operator()(Compiler* c) const { delete c; }
bool host_supported() { return false; }
CompilerPtr create(size_t) { return nullptr; }
void clear(Compiler&) {}
bool owns(const Compiler&, Handler) { return false; }
unsigned block_words(const Compiler&, Handler) { return 0; }
Handler compile(Compiler&, Impl&, Impl::CodePage&, unsigned, Handler, bool& full) {
    full = false;
    return nullptr;
}

#endif

} // namespace ruze::jit
