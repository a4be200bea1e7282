/*
 * Keeps two port registers and two down-counting timers without being clocked: a timer or flag
 * access passes in the current tick, and update() works out in one go what happened since the last
 * one. Ticks must never run backwards, because the elapsed count is unsigned.
 */
#include "zorro/board_cia8520.h"

namespace ruze {

void BoardCia8520::update(Timer& t, unsigned flag, uint64_t tick) {
    uint64_t elapsed = tick - t.last;
    // Moved on for a stopped timer too, so that the time it stood still is not counted after a
    // start.
    t.last = tick;
    if (!(t.control & 0x01) || !elapsed) return;
    // Reaching zero is not yet an underflow: a counter of 5 gets to 0 after 5 ticks and underflows
    // on the sixth.
    if (elapsed <= t.counter) {
        t.counter = uint16_t(t.counter - elapsed);
        return;
    }
    // Underflow: the counter reloads from the latch; one-shot timers stop there.
    elapsed -= uint64_t(t.counter) + 1;
    icr_ |= uint8_t(flag);
    if (t.control & 0x08) {
        t.counter = t.latch;
        t.control &= uint8_t(~0x01);
        return;
    }
    // Whole periods drop out, and several underflows leave one flag. Latch 9, counter 3 and 16
    // ticks: 12 remain after the first underflow, 12 % 10 = 2, and the counter ends at 7.
    uint64_t period = uint64_t(t.latch) + 1;
    elapsed %= period;
    t.counter = uint16_t(t.latch - elapsed);
}

uint8_t BoardCia8520::read(unsigned reg, uint64_t tick) {
    reg &= 0x0f;
    switch (reg) {
    case 0: case 1: return uint8_t((pins[reg] & ~ddr_[reg]) | (port_[reg] & ddr_[reg]));
    case 2: case 3: return ddr_[reg - 2];
    case 4: case 5: case 6: case 7: {
        Timer& t = timers_[(reg - 4) / 2];
        update(t, reg < 6 ? 1 : 2, tick);
        return reg & 1 ? uint8_t(t.counter >> 8) : uint8_t(t.counter);
    }
    case 0x0d: {
        // Reading clears the flags, so both timers are settled first.
        update(timers_[0], 1, tick);
        update(timers_[1], 2, tick);
        uint8_t v = icr_;
        if (v & mask_) v |= 0x80;
        icr_ = 0;
        return v;
    }
    case 0x0e: case 0x0f: {
        Timer& t = timers_[reg - 0x0e];
        update(t, reg == 0x0e ? 1 : 2, tick);
        return t.control;
    }
    default: return 0xff;   // time of day and serial register: not used on this board
    }
}

void BoardCia8520::write(unsigned reg, uint8_t value, uint64_t tick) {
    reg &= 0x0f;
    switch (reg) {
    case 0: case 1: port_[reg] = value; break;
    case 2: case 3: ddr_[reg - 2] = value; break;
    case 4: case 5: case 6: case 7: {
        Timer& t = timers_[(reg - 4) / 2];
        // Settled before the latch changes, since reloads already past used the old value.
        update(t, reg < 6 ? 1 : 2, tick);
        if (reg & 1) t.latch = uint16_t((t.latch & 0x00ff) | value << 8);
        else t.latch = uint16_t((t.latch & 0xff00) | value);
        // The high byte of a stopped timer loads the counter.
        if ((reg & 1) && !(t.control & 0x01)) t.counter = t.latch;
        break;
    }
    case 0x0d:
        // Bit 7 picks set or clear: 0x81 enables flag 1, 0x01 disables it.
        if (value & 0x80) mask_ |= uint8_t(value & 0x7f);
        else mask_ &= uint8_t(~value);
        break;
    case 0x0e: case 0x0f: {
        Timer& t = timers_[reg - 0x0e];
        update(t, reg == 0x0e ? 1 : 2, tick);
        if (value & 0x10) t.counter = t.latch;   // force load, not kept
        t.control = uint8_t(value & ~0x10);
        break;
    }
    default: break;
    }
}

void BoardCia8520::hardware_reset(uint64_t tick) {
    for (Timer& t : timers_) t = Timer{0xffff, 0xffff, 0, tick};
    port_[0] = port_[1] = ddr_[0] = ddr_[1] = 0;
    icr_ = mask_ = 0;
}

} // namespace ruze
