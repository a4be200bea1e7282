// Which words a block can hold, and which branch may close it: the planner's view of a
// word, read by the templates.
#pragma once
#include <cstdint>

namespace ruze::jit {

enum class Op {
    addi, addis, addic, subfic, mulli, cmpi, cmpli, ori, oris, xori, xoris, andi, andis, rlwinm, rlwimi,
    add, subf, addc, adde, subfc, subfe, addze, neg, and_, andc, or_, orc, xor_, nor, nand, eqv,
    extsb, extsh, mullw, cmp, cmpl, mfcr, mfspr, mtspr, srawi, slw, srw, load, store, crop,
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
bool plan(uint32_t w, Word& out);

// The branch that may close a run, as the decoder would make it a linked step (select_b,
// select_bc, the bclr table entry); a branch that waits on itself or closes a wait loop has
// a step of its own and is left to it.
enum class Close { none, b, bl, bc, bdnz, pair, blr };
Close closing(const uint8_t* page, uint32_t off, uint32_t w);

inline bool is_compare(Op op) { return op == Op::cmp || op == Op::cmpl || op == Op::cmpi || op == Op::cmpli; }

} // namespace ruze::jit
