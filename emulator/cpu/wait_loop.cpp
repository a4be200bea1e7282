// Loops that wait for something to change in memory (a flag, the tick count): a short
// backward branch in one page whose body only loads from memory, computes and compares,
// with every branch in it staying inside. Such a loop leaves only through its closing
// branch. Once a turn leaves the registers it writes as the turn before did, every later
// turn reads the same memory and does the same, until an event, a store by someone else
// or an exception, none of which can come inside a batch (device accesses end it). So the
// whole turns up to the end of the batch run at once, counted as if run one by one.
#include "cpu/interp.h"

namespace ruze {
using namespace interp;

namespace {

inline unsigned xo(uint32_t i) { return (i >> 1) & 0x3ff; }

// What a turn of the loop may do: registers written (bit per GPR), CR fields written
// (bit per field, 0x80 = CR0).
struct Effects { uint32_t gprs = 0; uint8_t crfs = 0; };

// Records what the word writes, or false when it may do more than that: store, change XER,
// CTR or LR, or read anything but registers and memory.
bool waits_only(uint32_t w, Effects& e) {
    auto record = [&](bool rc) { if (rc) e.crfs |= 0x80; return true; };
    switch (w >> 26) {
    case 10: case 11: e.crfs |= 0x80 >> ((w >> 23) & 7); return true;       // cmpli, cmpi
    case 14: case 15: case 32: case 34: case 40: case 42: e.gprs |= 1u << rd(w); return true;
    case 24: case 25: case 26: case 27: e.gprs |= 1u << ra(w); return true; // ori ... xoris
    case 21: e.gprs |= 1u << ra(w); return record(rc_bit(w));               // rlwinm
    case 28: case 29: e.gprs |= 1u << ra(w); return record(true);           // andi., andis.
    case 16: return !aa(w) && !lk(w) && (bo(w) & 4);                         // bc without CTR
    case 31:
        switch (xo(w)) {
        case 0: case 32: e.crfs |= 0x80 >> ((w >> 23) & 7); return true;    // cmp, cmpl
        case 23: case 87: case 279: e.gprs |= 1u << rd(w); return true;     // lwzx, lbzx, lhzx
        case 266: case 40: e.gprs |= 1u << rd(w); return record(rc_bit(w)); // add, subf
        case 28: case 444: case 316: e.gprs |= 1u << ra(w); return record(rc_bit(w)); // and, or, xor
        default: return false;
        }
    default: return false;
    }
}

// A condition bit the loop never writes decides one branch inside it: only the words
// reachable with it at `value` count (the kernel's idle loop skips its sleep call so).
struct Guard { int bit = -1; bool value = false; };

// Every word a turn can reach from the head to the closing branch at `end` only waits,
// with every branch staying inside.
bool pure_turn(const uint8_t* page, uint32_t head, uint32_t end, Guard g, Effects& e) {
    bool seen[wait_loop_words] = {};
    uint32_t todo[2 * wait_loop_words];
    unsigned n = 0;
    todo[n++] = head;
    while (n) {
        uint32_t at = todo[--n];
        if (at == end || seen[(at - head) >> 2]) continue;
        seen[(at - head) >> 2] = true;
        uint32_t w = uint32_t(be_load<4>(page + at));
        if (!waits_only(w, e)) return false;
        if ((w >> 26) != 16) {
            todo[n++] = at + 4;
            continue;
        }
        uint32_t to = at + (simm(w) & ~3);
        bool always = bo(w) & 0x10, fixed = !always && int(bi(w)) == g.bit;
        bool may_take = always || !fixed || bool(bo(w) & 8) == g.value, may_pass = !always && (!fixed || bool(bo(w) & 8) != g.value);
        if (may_take) {
            if (to < head || to > end) return false;
            todo[n++] = to;
        }
        if (may_pass) todo[n++] = at + 4;
    }
    return g.bit < 0 || !(e.crfs & (0x80 >> (g.bit >> 2)));
}

// The closing branch at `offset`: the loop it closes, if that loop only waits.
bool analyse(const uint8_t* page, uint32_t offset, uint32_t w, Effects& e, Guard& g) {
    int32_t disp;
    if ((w >> 26) == 16 && !aa(w) && !lk(w) && (bo(w) & 4)) disp = simm(w) & ~3;
    else if ((w >> 26) == 18 && !aa(w) && !lk(w)) disp = int32_t(w << 6) >> 6 & ~3;
    else return false;
    if (disp >= 0 || disp < -4 * int32_t(wait_loop_words - 1) || int32_t(offset) + disp < 0) return false;
    uint32_t head = offset + disp;
    g = {};
    if (pure_turn(page, head, offset, g, e = {})) return true;
    for (uint32_t at = head; at < offset; at += 4) {
        uint32_t inner = uint32_t(be_load<4>(page + at));
        if ((inner >> 26) != 16 || (bo(inner) & 0x14) != 0x04) continue;
        for (bool value : {false, true}) {
            g = {int(bi(inner)), value};
            if (pure_turn(page, head, offset, g, e = {})) return true;
        }
    }
    return false;
}

uint64_t count_now(const Impl& s) { return s.counters.instructions + s.batch_done - s.batch_synced; }
Picoseconds time_now(const Impl& s) { return s.timeline.now() + (s.batch_done - s.batch_synced) * s.cycle_ps; }

// The turn before ran in this batch, or its batch ended at a quiet device read with no event
// since (so the register it polls still holds what that turn read).
bool same_turn(const Impl& s, uint32_t writes, bool& polled) {
    const Impl::WaitTurn& t = s.wait_turn;
    polled = t.serial + 1 == s.batch_serial && s.quiet_serial == t.serial && t.events == s.timeline.runs();
    if (t.pc != s.pc || (t.serial != s.batch_serial && !polled) || t.cr != s.cr) return false;
    for (uint32_t m = writes; m; m &= m - 1)
        if (t.gpr[__builtin_ctz(m)] != s.gpr[__builtin_ctz(m)]) return false;
    return true;
}

// The turn just run started from the CR it ends with: if that holds the guard's value,
// it was one of the words that only wait. (Worked out again: this is once per batch.)
bool guard_holds(const Impl& s, uint32_t w) {
    Effects e;
    Guard g;
    const Impl::CodePage* cp = s.fast_fetch[(s.pc >> 12) & (Impl::fast_entries - 1)].code;
    return analyse(cp->host, s.pc & 0xfff, w, e, g) && (g.bit < 0 || cr_bit(s, unsigned(g.bit)) == g.value);
}

// The closing branch: a bc on a condition bit (COND) or a b.
template <bool COND> void wait_branch(Impl& s, uint32_t i) {
    if (COND && !((bo(i) & 0x10) || cr_bit(s, bi(i)) == bool(bo(i) & 8))) {
        s.wait_turn.pc = ~0u;
        s.pc += 4;
        return;
    }
    int32_t disp = COND ? simm(i) & ~3 : int32_t(i << 6) >> 6 & ~3;
    Impl::WaitTurn& t = s.wait_turn;
    uint32_t writes = s.fast_fetch[(s.pc >> 12) & (Impl::fast_entries - 1)].code->slot[(s.pc >> 2) & 1023].aux;
    bool polled = false;
    if (same_turn(s, writes, polled) && guard_holds(s, i)) {
        uint64_t turn = count_now(s) - t.done, left = s.batch_end - s.batch_done - 1, turns = left / turn;
        if (polled) {
            // Each turn also waited for the device: whole turns up to the next event, with
            // the time their reads took.
            Picoseconds span = time_now(s) - t.at, due = s.timeline.next_due(), at = time_now(s);
            Picoseconds extra = span > turn * s.cycle_ps ? span - turn * s.cycle_ps : 0;
            turns = span && due > at ? std::min<uint64_t>(turns, (due - at - 1) / span) : 0;
            s.timeline.advance(turns * extra);
        }
        s.batch_done += turns * turn;
    } else {
        t.pc = s.pc;
        t.cr = s.cr;
        for (uint32_t m = writes; m; m &= m - 1) t.gpr[__builtin_ctz(m)] = s.gpr[__builtin_ctz(m)];
    }
    t.serial = s.batch_serial;
    t.done = count_now(s);
    t.at = time_now(s);
    t.events = s.timeline.runs();
    s.pc += disp;
}

} // namespace

Handler interp::select_wait_loop(const uint8_t* page, uint32_t offset, uint32_t w, uint32_t& writes) {
    Effects e;
    Guard g;
    if (!analyse(page, offset, w, e, g)) return nullptr;
    writes = e.gprs;
    return (w >> 26) == 16 ? T<wait_branch<true>> : T<wait_branch<false>>;
}

} // namespace ruze
