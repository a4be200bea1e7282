// The power LED, and CIA B timer A as a 100 Hz tick source (installed as a hook, unused: the
// decrementer is the system clock).
#include "neighbours.h"
#include <amiga/amiga_hooks.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>

// Drives the power LED and programs CIA B timer A to count down one tick of 1/100 second.
// amiga_tick_timer_setup stores the count in cia_jiffy_ticks, by which amiga_tick_offset divides,
// so the set-up has to come first.
static u16 cia_jiffy_ticks;
static resource timer_res = {.name = "timer", .start = 0xbfd400, .end = 0xbfd5ff};

void amiga_power_led(int on) {
    u8 pra = io_read8(CIAA_PHYS + CIA_PRA);
    // Bit 1 is active low: clearing it lights the LED, and the other port bits are kept.
    io_write8(CIAA_PHYS + CIA_PRA, on ? u8(pra & ~0x02) : u8(pra | 0x02));
}

void amiga_tick_timer_setup(irq_handler_fn handler) {
    cia_jiffy_ticks = u16((amiga_eclock + 50) / 100);
    if (request_resource(amiga_ciab_resource, &timer_res))
        printk("Cannot allocate ciab.ta{lo,hi}\n");
    // Stops the timer before its count is changed; 0x11 below loads the count and starts it once
    // the handler is in place.
    io_write8(CIAB_PHYS + CIA_CRA, io_read8(CIAB_PHYS + CIA_CRA) & 0xc0);
    io_write8(CIAB_PHYS + CIA_TALO, u8(cia_jiffy_ticks));
    io_write8(CIAB_PHYS + CIA_TAHI, u8(cia_jiffy_ticks >> 8));
    request_irq(IRQ_AMIGA_CIAB_TA, handler, 0, "timer", nullptr);
    io_write8(CIAB_PHYS + CIA_CRA, io_read8(CIAB_PHYS + CIA_CRA) | 0x11);
}

unsigned long amiga_tick_offset() {
    (void)io_read8(CIAB_PHYS + CIA_TAHI);
    unsigned lo = io_read8(CIAB_PHYS + CIA_TALO);
    unsigned hi = io_read8(CIAB_PHYS + CIA_TAHI);
    unsigned t = hi << 8 | lo;
    // The timer counts down, so the elapsed part is the count minus t, in microseconds: t = 3547
    // of 7094 gives 5000.
    unsigned long offset = (cia_jiffy_ticks - t) * 10000ul / cia_jiffy_ticks;
    if (t > cia_jiffy_ticks / 2u && (cia_read_icr(IRQ_AMIGA_CIAB_TA) & 0x01)) offset += 10000;
    return offset;
}
