/*
 * Turns register writes, chip events and held input lines into one interrupt level. Each entry
 * point changes its own state and then runs update(), which puts back the requests of held lines,
 * recomputes the level and reports it only when it changed.
 */
#include "board/paula_interrupts.h"

namespace ruze {

namespace {
// Bit 15 picks set or clear for the bits written as 1; the others keep their state. From 0x0003,
// writing 0x8004 gives 0x0007 and writing 0x0001 gives 0x0002.
uint16_t apply(uint16_t reg, uint16_t value) {
    uint16_t bits = value & 0x7fff;
    return (value & int_setclr) ? reg | bits : reg & ~bits;
}

// Must stay sorted from the highest level down, since update() stops at the first match.
constexpr struct { uint16_t bits; int level; } level_bits[] = {
    {int_exter, 6},
    {int_rbf | int_dsksyn, 5},
    {int_aud0 | int_aud1 | int_aud2 | int_aud3, 4},
    {int_coper | int_vertb | int_blit, 3},
    {int_ports, 2},
    {int_tbe | int_dskblk | int_soft, 1},
};
} // namespace

void PaulaInterrupts::write_intena(uint16_t value) {
    intena_ = apply(intena_, value);
    update();
}

void PaulaInterrupts::write_intreq(uint16_t value) {
    intreq_ = apply(intreq_, value);
    update();
}

void PaulaInterrupts::request(uint16_t bits) {
    // The mask keeps INTEN and SETCLR, which are not sources, out of the request register.
    intreq_ |= bits & 0x3fff;
    update();
}

void PaulaInterrupts::clear(uint16_t bits) {
    intreq_ &= ~(bits & 0x3fff);
    update();
}

void PaulaInterrupts::set_int2(unsigned source, bool asserted) {
    if (asserted) int2_sources_ |= 1u << source; else int2_sources_ &= ~(1u << source);
    update();
}

void PaulaInterrupts::set_int6(unsigned source, bool asserted) {
    if (asserted) int6_sources_ |= 1u << source; else int6_sources_ &= ~(1u << source);
    update();
}

void PaulaInterrupts::update() {
    // A held line wins over a clear: the request comes straight back.
    if (int2_sources_) intreq_ |= int_ports;
    if (int6_sources_) intreq_ |= int_exter;
    int level = 0;
    if (intena_ & int_inten) {
        uint16_t active = intreq_ & intena_;
        for (const auto& l : level_bits)
            if (active & l.bits) { level = l.level; break; }
    }
    if (level != level_) {
        // Stored before the callback, so a handler that reads level() or changes a request sees
        // the new level.
        level_ = level;
        if (on_level_change) on_level_change(level);
    }
}

} // namespace ruze
