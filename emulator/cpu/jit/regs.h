// Guest registers in host registers within a block. A guest register (or CR, XER, LR, CTR)
// is loaded at its first use into a host register of the pool, and a result goes to its host
// register only; the dirty ones are written back on every road out of the block. The pool's
// registers that the calling convention keeps for the caller wait in the stack's red zone
// from their first use in the block (a block calls nothing, so that space is its own) and
// go back on the way out.
// All the code this emits is moves, which leave the host flags alone: a template may take
// registers between a compare and the instruction that reads its flags.
#pragma once
#include <cstdint>
#include "cpu/jit/emitter.h"

namespace ruze::jit {

// What the allocator holds: guest registers 0-31, then these.
enum Unit : uint8_t { u_cr = 32, u_xer = 33, u_lr = 34, u_ctr = 35, unit_count = 36 };

class Regs {
public:
    static constexpr unsigned pool_size = 8;
    static constexpr Reg pool[pool_size] = {r10, r11, rbx, rbp, r12, r13, r14, r15};
    static constexpr unsigned kept_mask = 0xfc;   // the ones the caller keeps

    // home[u]: where unit u sits in the state record (from rdi).
    Regs(Emitter& e, const int32_t* home) : e_(e), home_(home) {
        for (auto& w : where_) w = -1;
    }

    // A new word: what the last one held may be given up again.
    void next_word() { pinned_ = 0; }
    // The unit's value in a host register, held there for the rest of the word.
    Reg use(unsigned u) { return take(u, true, false); }
    // A host register the word writes the unit's new value to (its old value is not loaded).
    Reg def(unsigned u) { return take(u, false, true); }
    // Both: the word reads the unit and writes it back changed.
    Reg modify(unsigned u) { return take(u, true, true); }
    // The host register holding u, or none.
    Reg held(unsigned u) const { return where_[u] < 0 ? none : pool[where_[u]]; }
    // Every unit taken so far, as a mask of 1 << unit.
    uint64_t touched() const { return touched_; }
    // The units of `mask` (no more than the pool holds) loaded and counted as written, for a
    // run that loops to its own start holding them all the way round.
    void hold_all(uint64_t mask) {
        for (unsigned u = 0; u < unit_count; ++u)
            if (mask >> u & 1) modify(u);
        next_word();
    }
    // False when a word wanted more registers than the pool has (the block is then dropped).
    bool ok() const { return ok_; }

    // What a road out of the block must put back, taken where that road leaves.
    struct Exit {
        int8_t unit[pool_size];
        bool dirty[pool_size];
        unsigned saved;
    };
    Exit exit() const {
        Exit x{};
        for (unsigned i = 0; i < pool_size; ++i) {
            x.unit[i] = int8_t(held_[i].unit);
            x.dirty[i] = held_[i].dirty;
        }
        x.saved = saved_;
        return x;
    }
    // The dirty units to the state record.
    void write_back(const Exit& x) {
        for (unsigned i = 0; i < pool_size; ++i)
            if (x.unit[i] >= 0 && x.dirty[i]) e_.store(home(unsigned(x.unit[i])), pool[i]);
    }
    // The host registers to their owner.
    void restore(const Exit& x) {
        for (unsigned i = 0; i < pool_size; ++i)
            if (x.saved & 1u << i) e_.load64(pool[i], kept(i));
    }

private:
    struct Held {
        int unit = -1;
        bool dirty = false;
        unsigned stamp = 0;
    };
    Mem home(unsigned u) const { return {rdi, none, home_[u]}; }
    static Mem kept(unsigned i) { return {rsp, none, -8 * int32_t(i + 1)}; }

    Reg take(unsigned u, bool load, bool write) {
        int i = where_[u];
        if (i < 0) {
            i = free_one();
            if (i < 0) {
                ok_ = false;
                return rax;
            }
            if ((kept_mask & ~saved_) >> i & 1) {
                e_.store64(kept(unsigned(i)), pool[i]);
                saved_ |= 1u << i;
            }
            if (load) e_.load(pool[i], home(u));
            held_[i] = {int(u), false, 0};
            where_[u] = int8_t(i);
        }
        touched_ |= uint64_t(1) << u;
        Held& h = held_[i];
        h.dirty |= write;
        h.stamp = ++clock_;
        pinned_ |= 1u << i;
        return pool[i];
    }
    // An empty host register, else the one used longest ago outside this word (its unit
    // written back first when dirty).
    int free_one() {
        int best = -1;
        for (unsigned i = 0; i < pool_size; ++i) {
            if (held_[i].unit < 0) return int(i);
            if (!(pinned_ & 1u << i) && (best < 0 || held_[i].stamp < held_[best].stamp)) best = int(i);
        }
        if (best < 0) return -1;
        Held& h = held_[best];
        if (h.dirty) e_.store(home(unsigned(h.unit)), pool[best]);
        where_[h.unit] = -1;
        h = {};
        return best;
    }

    Emitter& e_;
    const int32_t* home_;
    Held held_[pool_size];
    int8_t where_[unit_count];
    unsigned saved_ = 0, pinned_ = 0, clock_ = 0;
    uint64_t touched_ = 0;
    bool ok_ = true;
};

} // namespace ruze::jit
