// The block compiler: each supported word becomes a template over guest registers held in
// host registers (written back on every road out, so every exit finds the state complete),
// and a block is a run of such templates between an entry test and an exit; a run that loops
// to its own start goes round holding them. How a block sits in the threaded interpreter:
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
#include "cpu/interp.h"
#include "cpu/jit/buffer.h"
#include "cpu/jit/templates.h"

namespace ruze::jit {

using Impl = Cpu::Impl;
using Handler = Impl::Handler;
using Slot = Impl::Slot;
using namespace interp;

#if defined(__x86_64__)

namespace {

// A run shorter than this is left to the interpreter: the entry test would eat the gain. A
// lone bdnz is taken all the same: it links a loop's last run to its first without the
// dispatcher in between.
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
            if (is_compare(plans[n].op) && select_pair(page.host, off, w, branch)) {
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
    if (n < min_block_words && close != Close::bdnz) return nullptr;

    // The block as it would sit at `at` (past its header), so that its exits can jump straight
    // to other blocks; its size, 0 if it could not be built.
    Layout l(s);
    uint32_t body_offset = 0;
    bool missed[max_block_words] = {};
    auto build_at = [&](size_t at) -> size_t {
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
        e.store64(room_left, r8);
        body_offset = uint32_t(e.size());
        Chain chain{&c, page.slot, e.here()};
        std::fill_n(missed, max_block_words, false);
        if (!emit_run(e, l, chain, Run{words, plans, n, body, close, index}, own, missed)) return 0;
        e.bind(fallback);
        e.jmp_abs(reinterpret_cast<const void*>(own));
        return e.ok() ? e.size() : 0;   // not ok cannot happen with the scratch sized for the longest run
    };
    // At the buffer's end, or in the space of dropped blocks where one takes it (built again
    // there, since its jumps are relative; back to the end if it came out longer than the hole).
    size_t at = next_block(c), size = build_at(at < c.capacity ? at : block_header), room = 0;
    if (!size) return nullptr;
    if (size_t hole = find_hole(c, size, room)) {
        size_t moved = build_at(hole);
        if (moved && moved <= room) at = hole, size = moved;
        else if (!(size = build_at(at < c.capacity ? at : block_header))) return nullptr;
    }
    if (at + size > c.capacity) {
        full = true;
        return nullptr;
    }
    if (!install(c, at, c.scratch, size, n, body_offset)) {
        full = c.broken;   // a broken buffer's blocks must all go
        return nullptr;
    }

    // The inner loads' and stores' slots must hold their words for a miss there, even if never
    // decoded; where one is the stop slot, what it gives back when lifted must too.
    Slot* sl = &page.slot[index];
    for (unsigned j = 1; j < n; ++j) {
        if (!missed[j]) continue;
        Slot& in = s.stop_slot == &sl[j] ? s.stop_saved : sl[j];
        in.insn = words[j];
        in.aux = operand_of(words[j]);
    }
    return reinterpret_cast<Handler>(c.code + at);
}

#else   // no generated code on this host

Handler compile(Compiler&, Impl&, Impl::CodePage&, unsigned, Handler, bool& full) {
    full = false;
    return nullptr;
}

#endif

} // namespace ruze::jit
