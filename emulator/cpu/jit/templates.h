// The templates: each word of a run as host code over the processor state, and the exits
// that close the run.
#pragma once
#include "cpu/jit/buffer.h"
#include "cpu/jit/emitter.h"
#include "cpu/jit/plan.h"
#include "cpu/jit/regs.h"
#include "cpu/state.h"

namespace ruze::jit {

#if defined(__x86_64__)

using Impl = Cpu::Impl;
using Slot = Impl::Slot;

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
        for (unsigned r = 0; r < 32; ++r) home[r] = gpr + int32_t(4 * r);
        home[u_cr] = cr;
        home[u_xer] = xer;
        home[u_lr] = lr;
        home[u_ctr] = ctr;
    }
    int32_t home[unit_count];   // each unit the register allocator holds
    Mem g(unsigned r) const { return {rdi, none, gpr + int32_t(4 * r)}; }
    Mem state(int32_t off) const { return {rdi, none, off}; }
};

// Where a block keeps, in the stack's red zone past what the register pool keeps there, the
// room left in the batch at its first word (batch_end less the count there): set by the entry
// test, and by a block that goes straight on into another's body, for that one.
constexpr Mem room_left{rsp, none, -8 * int32_t(Regs::pool_size + 2)};

// What a block's exits may jump to directly: the block itself (its body starts at `body` in
// the scratch area), and blocks already made for slots of its page.
struct Chain {
    const Compiler* c;
    const Slot* slots;
    const uint8_t* body;
};

// A run as the planner found it: n words from word first_index of its page, the first `body`
// of them plain words, then the closing branch (a pair: the compare and its branch).
struct Run {
    const uint32_t* words;
    const Word* plans;
    unsigned n, body;
    Close close;
    unsigned first_index;
};

// The run's words and its exits, after the entry test, and the roads out of its loads and
// stores that their fast page cannot take: to the word's own step (`own` for the first word),
// from its slot. missed[j] tells whether word j has one. False when the run cannot be made.
bool emit_run(Emitter& e, const Layout& l, const Chain& chain, const Run& r, Impl::Handler own, bool* missed);

#endif

} // namespace ruze::jit
