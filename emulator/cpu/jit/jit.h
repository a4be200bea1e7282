// The template compiler for x86-64 hosts. A straight run of common integer words, loads and
// stores of one code page, with the branch that closes it, becomes host code, entered from
// its first word's slot as that slot's step: it runs the words back to back and goes on to
// the slot after the run or the branch's target, or, where a load or store misses its fast
// page, to the interpreter's own step of that word. Every other word stays with the
// interpreter, which remains the reference:
// a block does exactly what the interpreter's steps of its words do, and only where the
// batch has room for all of them, so it never runs past a stop slot.
#pragma once
#include <cstddef>
#include "cpu/state.h"

namespace ruze::jit {

// Whether this host can run generated code at all (x86-64 only).
bool host_supported();

// The code buffer and the compiler's scratch space; nullptr when the host has no support
// or no executable memory can be had.
CompilerPtr create(size_t bytes);

// The block from word `index` of `page`, whose decoded step is `own` (the block falls back
// to it), or nullptr when the run there is too short to pay. `full` tells that the code
// buffer has no room left, or that its blocks can no longer run: the caller drops every
// block (see owns) and clears the buffer, then asks again.
Cpu::Impl::Handler compile(Compiler& c, Cpu::Impl& s, Cpu::Impl::CodePage& page, unsigned index,
                            Cpu::Impl::Handler own, bool& full);
void clear(Compiler& c);
// Block h (one that c owns) is in no slot any more, so nothing can enter it again (links from
// other blocks check the slot): its space may be taken by a later block.
void release(Compiler& c, Cpu::Impl::Handler h);
// Whether a slot's step is a block of this buffer.
bool owns(const Compiler& c, Cpu::Impl::Handler h);
// How many words the block `h` (one that c owns) covers from its first word on.
unsigned block_words(const Compiler& c, Cpu::Impl::Handler h);

// The longest run one block covers: invalidation looks this far back for blocks over a word.
constexpr unsigned max_block_words = 64;

} // namespace ruze::jit
