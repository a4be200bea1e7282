// The two CIAs' interrupt sources. Reading a CIA's control register clears it, so every
// read is folded into a software copy of the pending sources.
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/system.h>
#include <tavek/irq.h>
#include <tavek/sched.h>

// Dispatches the interrupts of the two CIAs, each described by one cia_base. The functions that
// take an interrupt number derive the chip and the source bit from it, then change the pending or
// enabled sources. cia_handler collects the pending sources, runs their handlers and then the list
// of other devices on the same Paula line.
cia_base ciaa_base = {reinterpret_cast<volatile u8*>(amiga_io(CIAA_PHYS)), 0, 0, IF_PORTS,
                      IRQ_AMIGA_AUTO_2, IRQ_AMIGA_CIAA, IRQ_AMIGA_PORTS, "CIAA handler"};
cia_base ciab_base = {reinterpret_cast<volatile u8*>(amiga_io(CIAB_PHYS)), 0, 0, IF_EXTER,
                      IRQ_AMIGA_AUTO_6, IRQ_AMIGA_CIAB, IRQ_AMIGA_EXTER, "CIAB handler"};

static u8 icr_read(cia_base* base) { return base->cia[CIA_ICR]; }
static void icr_write(cia_base* base, u8 v) {
    base->cia[CIA_ICR] = v;
    io_barrier();
}

static void request_paula(cia_base* base) {
    // Sources kept in software no longer hold the CIA's line active, so Paula is asked for the
    // interrupt by hand once one is both pending and enabled.
    if (base->icr_data & base->icr_mask) custom_write(INTREQ, IF_SETCLR | base->int_mask);
}

u8 cia_set_irq(cia_base* base, u8 mask) {
    base->icr_data |= icr_read(base);
    u8 old = base->icr_data & base->icr_mask;
    // Bit 7 chooses between set and clear, as in the chip's own register: 0x81 adds source 0, 0x01
    // removes it.
    if (mask & 0x80)
        base->icr_data |= mask;
    else
        base->icr_data &= ~mask;
    request_paula(base);
    return old;
}

u8 cia_able_irq(cia_base* base, u8 mask) {
    u8 old = base->icr_mask;
    base->icr_data |= icr_read(base);
    icr_write(base, mask);
    if (mask & 0x80)
        base->icr_mask |= mask;
    else
        base->icr_mask &= ~mask;
    base->icr_mask &= 0x1f;
    request_paula(base);
    return old;
}

static cia_base* cia_of(unsigned int irq) { return irq < IRQ_AMIGA_CIAB ? &ciaa_base : &ciab_base; }
// Works for both chips only while their numbers form consecutive groups of five: IRQ_AMIGA_CIAA +
// 7 gives 7 % 5 = 2, mask 0x04.
static u8 cia_bit(unsigned int irq) { return u8(1 << ((irq - IRQ_AMIGA_CIAA) % 5)); }

u8 cia_irq_pending_set(unsigned int irq, int set) {
    return cia_set_irq(cia_of(irq), u8((set ? 0x80 : 0) | cia_bit(irq)));
}

u8 cia_irq_enable(unsigned int irq, int enable) {
    return cia_able_irq(cia_of(irq), u8((enable ? 0x80 : 0) | cia_bit(irq)));
}

u8 cia_read_icr(unsigned int irq) { return icr_read(cia_of(irq)); }

static void cia_dispatch(unsigned int irq, exception_frame* regs) {
    irq_action* action = irq_desc[irq].action;
    kstat.irqs[irq]++;
    if (action) action->handler(irq, action->dev_id, regs);
}

void cia_handler(int, void* dev_id, exception_frame* regs) {
    cia_base* base = static_cast<cia_base*>(dev_id);
    u8 pending = cia_set_irq(base, 0x1f);
    custom_write(INTREQ, base->int_mask);
    // This Paula line stays disabled while the handlers run, since __sti lets interrupts in and
    // the same one could otherwise re-enter.
    custom_write(INTENA, base->int_mask);
    __sti();
    for (unsigned int bit = 0; bit < 5; bit++)
        if (pending & (1 << bit)) cia_dispatch(base->cia_irq + bit, regs);
    amiga_do_irq_list(base->server_irq, regs);
    custom_write(INTENA, IF_SETCLR | base->int_mask);
}
