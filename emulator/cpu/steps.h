// Steps for work that always completes and goes on to the next word.
#pragma once
#include <cstring>
#include "cpu/interp.h"

namespace ruze::interp {

// The register fields of integer, logical and load/store words, predecoded into the slot's
// operand (operand_of) as bytes: rD (rS), rA, then rB or a D-form's 16-bit immediate.
// Read byte by byte from the slot, each field is one load.
struct Fields {
    const uint8_t* p;
    unsigned rd() const { return p[0]; }
    unsigned ra() const { return p[1]; }
    unsigned rb() const { return p[2]; }
    int32_t simm() const { int16_t v; std::memcpy(&v, p + 2, 2); return v; }
    uint32_t uimm() const { uint16_t v; std::memcpy(&v, p + 2, 2); return v; }
};
inline uint32_t pack_fields(uint8_t d, uint8_t a, uint16_t rest) {
    uint8_t b[4] = {d, a};
    std::memcpy(b + 2, &rest, 2);
    uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}
inline uint32_t pack_d(uint32_t i) { return pack_fields(uint8_t(rd(i)), uint8_t(ra(i)), uint16_t(i)); }
inline uint32_t pack_x(uint32_t i) { return pack_fields(uint8_t(rd(i)), uint8_t(ra(i)), uint16_t(rb(i))); }

// Integer, logical, rotate, compare and condition-register work raises nothing and reads
// neither the program counter nor the count: its step stores neither (any step that leaves
// the chain stores them, as after a fast half) and jumps straight on. The work gets the
// instruction word, and the slot's predecoded operand (Slot::aux), as Fields or as it is,
// if it takes a third argument; it does not advance the program counter itself.
template <auto W> void P(Impl& s, Slot* sl, uint64_t done, uint32_t pc) {
    if constexpr (std::is_invocable_v<decltype(W), Impl&, uint32_t, Fields>)
        W(s, sl->insn, Fields{reinterpret_cast<const uint8_t*>(&sl->aux)});
    else if constexpr (std::is_invocable_v<decltype(W), Impl&, uint32_t, uint32_t>) W(s, sl->insn, sl->aux);
    else W(s, sl->insn);
    [[clang::musttail]] return sl[1].fn(s, sl + 1, done, pc + 4);
}

// rlwinm that is a plain shift (slwi, srwi): its step needs no mask, and its operand is the
// register fields instead.
inline bool rotate_is_shift(uint32_t insn) {
    unsigned sh = rb(insn);
    uint32_t m = mask((insn >> 6) & 31, (insn >> 1) & 31);
    return m == ~0u << sh || (sh != 0 && m == ~0u >> (32 - sh));
}

// interp::TF with a fast half that reads the predecoded fields.
template <bool (*F)(Impl&, Fields), auto H> void TFF(Impl& s, Slot* sl, uint64_t done, uint32_t pc) {
    if (RUZE_LIKELY(F(s, Fields{reinterpret_cast<const uint8_t*>(&sl->aux)})))
        [[clang::musttail]] return sl[1].fn(s, sl + 1, done, pc + 4);
    [[clang::musttail]] return T<H>(s, sl, done, pc);
}

// A relative branch step, as interp::L with the target given as its distance from the word
// (W counts the instructions it ran in `count` and returns the distance). Within a page a
// distance is a number of slots, so the target's slot and count need no division of the
// address.
using RelWork = int32_t (*)(Impl&, const Slot*, uint32_t pc, uint64_t& count);
template <RelWork W> void R(Impl& s, Slot* sl, uint64_t done, uint32_t pc) {
    uint64_t count = count_at(done, pc);
    int32_t d = W(s, sl, pc, count);
    uint32_t to = pc + uint32_t(d);
    if (RUZE_LIKELY(int64_t(s.batch_end - count) > 1024 && ((to ^ pc) < 0x1000))) {
        Slot* go = sl + (d >> 2);
        [[clang::musttail]] return go->fn(s, go, count - (pc >> 2) - (d >> 2), to);
    }
    [[clang::musttail]] return arrive(s, nullptr, count, to);
}

} // namespace ruze::interp
