/*
 * Keeps the board's registers and gates the pending interrupt level by a mask. Changes to the
 * level inputs or the mask end in update(), which calls on_int only when the line changes state.
 */
#include "board/accelerator.h"
#include <cstdio>

namespace ruze {

int Accelerator::reported_level() const {
    int level = pending_level();
    if (raw_report_) return level;
    // Mask 5 gives a threshold of 2, so levels 3 to 7 pass; mask 0 gives 7, which no level
    // exceeds.
    return level > (mask_ ^ 7) ? level : 0;
}

uint8_t Accelerator::read_byte(uint32_t offset) {
    if (offset == reg_ipl) {
        // The level sits inverted in bits 3 to 5: with mask 7 and the latch clear, level 6 reads
        // as 0x0f and no level as 0x3f.
        uint8_t v = uint8_t(mask_ | ((reported_level() ^ 7) << 3) | (latch6_ ? 0x40 : 0));
        // A spurious pulse is gone by the time the processor looks.
        if (spurious_) { spurious_ = false; update(); }
        return v;
    }
    return regs_[offset % window];
}

void Accelerator::write_byte(uint32_t offset, uint8_t value) {
    offset %= window;
    char text[64];
    switch (offset) {
    case reg_ipl: {
        uint8_t named = value & 0x07;
        bool bit6 = value & 0x40;
        // Bit 7 chooses between setting and clearing the named bits: 0x85 sets mask bits 0 and 2,
        // 0x05 clears them, and bit 1 keeps its state.
        if (value & 0x80) { mask_ |= named; latch6_ |= bit6; }
        else { mask_ &= ~named; if (bit6) latch6_ = false; }
        spurious_ = false;
        update();
        return;
    }
    case reg_control:
        regs_[offset] = value;
        if (log) { snprintf(text, sizeof text, "board register 0x%02x <- 0x%02x", offset, value); log(text); }
        if (value == 4 && on_restart) on_restart();
        return;
    case reg_power_off:
        if (on_power_off) on_power_off();
        return;
    default:
        regs_[offset] = value;
        if (log) { snprintf(text, sizeof text, "board register 0x%02x <- 0x%02x", offset, value); log(text); }
        return;
    }
}

void Accelerator::set_paula_level(int level) {
    paula_level_ = level;
    update();
}

void Accelerator::set_nmi(bool asserted) {
    nmi_ = asserted;
    update();
}

void Accelerator::spurious_pulse() {
    spurious_ = true;
    update();
}

void Accelerator::update() {
    int level = pending_level();
    bool asserted = spurious_ || level > (mask_ ^ 7);
    if (asserted != int_) {
        int_ = asserted;
        if (on_int) on_int(asserted);
    }
}

} // namespace ruze
