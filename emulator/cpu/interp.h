// Shared pieces of the instruction groups: field extraction, condition-register helpers,
// the fast memory paths and the decode tables each group fills in.
#pragma once
#include <cstring>
#include <type_traits>
#include "cpu/state.h"

namespace ruze::interp {

using Impl = Cpu::Impl;
using Handler = Impl::Handler;
using Slot = Impl::Slot;

#define RUZE_LIKELY(x) __builtin_expect(!!(x), 1)
#define RUZE_UNLIKELY(x) __builtin_expect(!!(x), 0)

// Instruction fields, numbered as the architecture numbers bits (0 = most significant).
inline unsigned rd(uint32_t i) { return (i >> 21) & 31; }
inline unsigned ra(uint32_t i) { return (i >> 16) & 31; }
inline unsigned rb(uint32_t i) { return (i >> 11) & 31; }
inline unsigned rc(uint32_t i) { return (i >> 6) & 31; }
inline int32_t simm(uint32_t i) { return int16_t(i & 0xffff); }
inline uint32_t uimm(uint32_t i) { return i & 0xffff; }
inline bool rc_bit(uint32_t i) { return i & 1; }
// Branch fields.
inline unsigned bo(uint32_t i) { return (i >> 21) & 31; }
inline unsigned bi(uint32_t i) { return (i >> 16) & 31; }
inline bool lk(uint32_t i) { return i & 1; }
inline bool aa(uint32_t i) { return i & 2; }

constexpr uint32_t xer_so = 0x80000000, xer_ov = 0x40000000, xer_ca = 0x20000000;

// CR field 0 from a result compared with zero, plus XER SO.
inline void set_cr0(Impl& s, uint32_t v) {
    uint32_t f = int32_t(v) < 0 ? 8 : v ? 4 : 2;
    s.cr = (s.cr & 0x0fffffff) | (f << 28) | ((s.xer >> 3) & 0x10000000);
}
inline void set_crf(Impl& s, unsigned field, uint32_t bits4) {
    unsigned sh = 28 - 4 * field;
    s.cr = (s.cr & ~(0xfu << sh)) | (bits4 << sh);
}
inline bool cr_bit(const Impl& s, unsigned bit) { return (s.cr >> (31 - bit)) & 1; }

inline uint32_t rotl(uint32_t v, unsigned n) { return (v << (n & 31)) | (v >> ((32 - n) & 31)); }
// Mask with ones from bit mb to bit me (wrapping when mb > me).
inline uint32_t mask(unsigned mb, unsigned me) {
    uint32_t m1 = 0xffffffffu >> mb, m2 = 0xffffffffu << (31 - me);
    return mb <= me ? (m1 & m2) : (m1 | m2);
}

// Effective address of D-form and X-form accesses (rA = 0 means zero).
inline uint32_t ea_d(const Impl& s, uint32_t i) { return (ra(i) ? s.gpr[ra(i)] : 0) + simm(i); }
inline uint32_t ea_x(const Impl& s, uint32_t i) { return (ra(i) ? s.gpr[ra(i)] : 0) + s.gpr[rb(i)]; }

template <unsigned N> inline uint64_t be_load(const uint8_t* p) {
    if constexpr (N == 1) return *p;
    else if constexpr (N == 2) { uint16_t v; std::memcpy(&v, p, 2); return __builtin_bswap16(v); }
    else if constexpr (N == 4) { uint32_t v; std::memcpy(&v, p, 4); return __builtin_bswap32(v); }
    else { uint64_t v; std::memcpy(&v, p, 8); return __builtin_bswap64(v); }
}
template <unsigned N> inline void be_store(uint8_t* p, uint64_t x) {
    if constexpr (N == 1) *p = uint8_t(x);
    else if constexpr (N == 2) { uint16_t v = __builtin_bswap16(uint16_t(x)); std::memcpy(p, &v, 2); }
    else if constexpr (N == 4) { uint32_t v = __builtin_bswap32(uint32_t(x)); std::memcpy(p, &v, 4); }
    else { uint64_t v = __builtin_bswap64(x); std::memcpy(p, &v, 8); }
}

// Loads and stores of N bytes: a cached host page when one is there and the access stays
// inside it, otherwise the full road through translation.
// The entry of ea's page in a fast table, in either way; nullptr when neither holds it.
inline const Impl::FastPage* fast_page(const Impl::FastPage* table, uint32_t ea) {
    const Impl::FastPage* e = &table[(ea >> 12) & (Impl::fast_entries - 1)];
    if (RUZE_LIKELY(e->tag == (ea & ~0xfffu))) return e;
    e += Impl::fast_entries;
    return e->tag == (ea & ~0xfffu) ? e : nullptr;
}
template <unsigned N> inline bool load(Impl& s, uint32_t ea, uint64_t& v) {
    const Impl::FastPage* e = fast_page(s.fast_load, ea);
    if (RUZE_LIKELY(e && (ea & 0xfff) <= 0x1000 - N)) {
        v = be_load<N>(e->host + (ea & 0xfff));
        return true;
    }
    return s.read(ea, N, v, Access::load);
}
template <unsigned N> inline bool store(Impl& s, uint32_t ea, uint64_t v) {
    const Impl::FastPage* e = fast_page(s.fast_store, ea);
    if (RUZE_LIKELY(e && (ea & 0xfff) <= 0x1000 - N)) {
        be_store<N>(e->host + (ea & 0xfff), v);
        return true;
    }
    return s.write(ea, N, v, Access::store);
}

// Misaligned integer accesses trap only in user mode under the strict-user policy.
inline bool user_misaligned(Impl& s, uint32_t insn, uint32_t ea, unsigned size) {
    if (RUZE_LIKELY((ea & (size - 1)) == 0) || !s.config.strict_user_alignment || !(s.msr & msr_pr))
        return false;
    s.raise_alignment(insn, ea);
    return true;
}

inline void next(Impl& s) { s.pc += 4; }
inline void illegal(Impl& s, uint32_t) { s.raise_program(prog_illegal); }
// Supervisor-only instruction: false (after the program exception) in user mode.
inline bool supervisor(Impl& s) {
    if (RUZE_LIKELY(!(s.msr & msr_pr))) return true;
    s.raise_program(prog_privileged);
    return false;
}

// An optional instruction the configured model lacks: illegal in strict mode, carried out
// otherwise. False after the program exception.
inline bool model_has(Impl& s, bool present) {
    if (RUZE_LIKELY(present || !s.config.strict)) return true;
    s.raise_program(prog_illegal);
    return false;
}

// How the count travels: a step gets `done` less its own word number (pc >> 2), so that a
// run of words in order counts itself and the steps that go straight on (the common work and
// the fast halves) neither count nor test the end of the batch. The steps that may go
// elsewhere (branches, exceptions, work that reads the count or may end the batch) are the
// checkpoints: they test the end and, when it is near, plant a stop slot on the word where
// the count reaches it (Impl::place_stop), so that a run in order stops exactly there.
inline uint64_t count_at(uint64_t done, uint32_t pc) { return done + (pc >> 2); }

// A checkpoint on the slow road: lifts the stop slot, ends the batch or plants the stop again,
// and runs the word at `pc`. `to` is its slot, or nullptr to look it up through the fetch
// cache (on a miss the batch ends and the run loop looks the page up). `count` is the plain
// count, not relative to a word.
void arrive(Impl& s, Slot* to, uint64_t count, uint32_t pc);

// Control goes from the word at `pc` (slot `sl`) to the word at `to` after `count`
// instructions. Far from the end of the batch (no stop slot is planted then) a word of the
// same page is reached through its slot, where the words are (slots are reset to the decoder
// when their words change); any other through the fetch cache, which every translation
// change empties: so a link never leads to code that is gone.
#define RUZE_GO(s, sl, pc, count, to)                                                     \
    do {                                                                                  \
        if (RUZE_LIKELY(int64_t((s).batch_end - (count)) > 1024 && (((to) ^ (pc)) < 0x1000))) { \
            Slot* go_ = (sl) + (int32_t((to) - (pc)) >> 2);                              \
            [[clang::musttail]] return go_->fn(s, go_, (count) - ((to) >> 2), to);       \
        }                                                                                 \
        [[clang::musttail]] return arrive(s, nullptr, count, to);                        \
    } while (0)

// The dispatch step around each instruction's work, threaded: every step ends in a jump to
// the next instruction's, so a batch is a chain of jumps that returns to the run loop only
// when it ends. The program counter and the count travel in registers; the stores before
// the work keep them exact for whatever reads them (exceptions, time, the slow paths).
// Work that never reads the count (it syncs no time, ends no batch and is no branch to
// itself) is Local: going on to the next word it is no checkpoint.
// Work taking a third argument gets the slot's predecoded operand (Slot::aux).
template <auto H, bool Local = false> void T(Impl& s, Slot* sl, uint64_t done, uint32_t pc) {
    s.pc = pc;
    if (!Local) s.batch_done = count_at(done, pc);
    if constexpr (std::is_invocable_v<decltype(H), Impl&, uint32_t, uint32_t>) H(s, sl->insn, sl->aux);
    else H(s, sl->insn);
    uint32_t next_pc = s.pc;
    if (Local && RUZE_LIKELY(next_pc == pc + 4)) [[clang::musttail]] return sl[1].fn(s, sl + 1, done, next_pc);
    // A branch to itself may have run several turns.
    uint64_t count = (Local ? count_at(done, pc) : s.batch_done) + 1;
    RUZE_GO(s, sl, pc, count, next_pc);
}

template <auto H> constexpr Handler local = T<H, true>;

// A branch step linked to where it goes: W does the branch's work, counts the instructions it
// ran in `count` and returns the next address, which then runs without a return to the run
// loop and without the program counter passing through memory.
using Work = uint32_t (*)(Impl&, const Slot*, uint32_t pc, uint64_t& count);
template <Work W> void L(Impl& s, Slot* sl, uint64_t done, uint32_t pc) {
    uint64_t count = count_at(done, pc);
    uint32_t to = W(s, sl, pc, count);
    RUZE_GO(s, sl, pc, count, to);
}

// Work with a fast path F that either completes in place and goes on to the next word, or
// declines and leaves everything to the full handler H. The fast step then knows the next
// address, needs no frame, and keeps the program counter in its register (any step that
// leaves the chain stores it); the full road is a jump to H's general step.
template <bool (*F)(Impl&, uint32_t), auto H> void TF(Impl& s, Slot* sl, uint64_t done, uint32_t pc) {
    if (RUZE_LIKELY(F(s, sl->insn))) [[clang::musttail]] return sl[1].fn(s, sl + 1, done, pc + 4);
    [[clang::musttail]] return T<H>(s, sl, done, pc);
}

// Decode tables. Primary opcodes 19, 31, 59 and 63 are indexed further by their extended
// opcode (bits 21-30) and the Rc bit: index = ((insn >> 1) & 0x3ff) << 1 | Rc.
struct DecodeTables {
    Handler primary[64];
    // Where the handler depends on further fields (the BO field of bc), a selector picks it.
    using Selector = Handler (*)(uint32_t insn);
    Selector select[64] = {};
    Selector select19[1024] = {}, select31[1024] = {};   // the same for opcodes 19 and 31, by extended opcode
    Handler op19[2048], op31[2048], op59[2048], op63[2048];
    // Extended table entry for every Rc value, or only one.
    static void set(Handler* t, unsigned xo, Handler no_rc, Handler with_rc) {
        t[xo << 1] = no_rc;
        t[(xo << 1) | 1] = with_rc;
    }
    static void set_both(Handler* t, unsigned xo, Handler h) { set(t, xo, h, h); }
};

// CR field bits of a comparison, SO from XER.
inline uint32_t cmp_bits(const Impl& s, bool lt, bool gt) { return (lt ? 8 : gt ? 4 : 2) | ((s.xer >> 31) & 1); }

// A compare followed by a conditional branch (see pairs.cpp): the handler running both, with
// the branch word in `branch`; nullptr when the words do not pair.
Handler select_pair(const uint8_t* page, uint32_t offset, uint32_t insn, uint32_t& branch);

// A short backward branch closing a loop that only waits (see wait_loop.cpp): its handler,
// with the registers the loop writes in `writes`; nullptr for any other word.
constexpr unsigned wait_loop_words = 8;   // longest loop, closing branch included
Handler select_wait_loop(const uint8_t* page, uint32_t offset, uint32_t insn, uint32_t& writes);

void install_integer(DecodeTables&);
void install_branch(DecodeTables&);
void install_loadstore(DecodeTables&);
void install_float(DecodeTables&);
void install_system(DecodeTables&);

} // namespace ruze::interp
