// Amiga interrupt sources: Paula's levels arrive as lines 25-31 and each level handler
// hands the individual Paula and CIA sources to the drivers' chains.
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <ruze/ruze.h>
#include <asm/system.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>

s16 amiga_ablecount[AMIGA_NR_IRQS];

// Paula's bit for each of the lines 0-13.
const u16 amiga_intena_vals[IRQ_AMIGA_CIAA] = {
    IF_VERTB, IF_COPER, IF_AUD0, IF_AUD1, IF_AUD2, IF_AUD3, IF_BLIT,
    IF_DSKSYN, IF_DSKBLK, IF_RBF, IF_TBE, IF_SOFT, IF_PORTS, IF_EXTER,
};

static irq_controller amiga_sys_irqctrl = {
    .name = "Amiga    ",
    .enable = amiga_enable_irq,
    .disable = amiga_disable_irq,
};
static irq_controller amiga_ipl_irqctrl = {
    .name = "Amiga IPL",
    .end = ruze_ipl_end,
};

void amiga_enable_irq(unsigned int irq) {
    if (irq >= AMIGA_NR_IRQS) {
        printk("%s: Unknown IRQ %d\n", "amiga_enable_irq", irq);
        return;
    }
    amiga_ablecount[irq]--;
    if (amiga_ablecount[irq] < 0) amiga_ablecount[irq] = 0;
    if (amiga_ablecount[irq] > 0) return;
    if (irq >= IRQ_AMIGA_AUTO) {
        printk("%s: Trying to enable auto-vector IRQ %i\n", "amiga_enable_irq", irq - IRQ_AMIGA_AUTO);
        return;
    }
    if (irq >= IRQ_AMIGA_CIAA) {
        cia_irq_pending_set(irq, 0);
        cia_irq_enable(irq, 1);
        return;
    }
    custom_write(INTENA, IF_SETCLR | amiga_intena_vals[irq]);
}

void amiga_disable_irq(unsigned int irq) {
    if (irq >= AMIGA_NR_IRQS) {
        printk("%s: Unknown IRQ %d\n", "amiga_disable_irq", irq);
        return;
    }
    if (amiga_ablecount[irq]++) return;
    if (irq >= IRQ_AMIGA_AUTO) {
        printk("%s: Trying to disable auto-vector IRQ %i\n", "amiga_disable_irq", irq - IRQ_AMIGA_AUTO);
        return;
    }
    if (irq >= IRQ_AMIGA_CIAA) {
        cia_irq_enable(irq, 0);
        return;
    }
    custom_write(INTENA, amiga_intena_vals[irq]);
}

void amiga_do_irq(int irq, exception_frame* regs) {
    irq_action* action = irq_desc[irq].action;
    kstat.irqs[irq]++;
    if (action) action->handler(irq, action->dev_id, regs);
}

void amiga_do_irq_list(int irq, exception_frame* regs) {
    kstat.irqs[irq]++;
    for (irq_action* action = irq_desc[irq].action; action; action = action->next)
        action->handler(irq, action->dev_id, regs);
}

// Acknowledges and masks the level's sources, lets higher levels in while they are served,
// and unmasks them at the end.
template <typename Dispatch>
static void serve_level(u16 bits, Dispatch dispatch) {
    u16 pending = custom_read(INTREQR) & custom_read(INTENAR) & bits;
    custom_write(INTREQ, pending);
    custom_write(INTENA, pending);
    __sti();
    dispatch(pending);
    custom_write(INTENA, IF_SETCLR | pending);
}

static void ami_int1(int, void*, exception_frame* regs) {
    serve_level(IF_TBE | IF_DSKBLK | IF_SOFT, [regs](u16 pending) {
        if (pending & IF_TBE) amiga_do_irq(IRQ_AMIGA_TBE, regs);
        if (pending & IF_DSKBLK) amiga_do_irq(IRQ_AMIGA_DSKBLK, regs);
        if (pending & IF_SOFT) amiga_do_irq(IRQ_AMIGA_SOFT, regs);
    });
}

static void ami_int3(int, void*, exception_frame* regs) {
    serve_level(IF_COPER | IF_VERTB | IF_BLIT, [regs](u16 pending) {
        if (pending & IF_BLIT) amiga_do_irq(IRQ_AMIGA_BLIT, regs);
        if (pending & IF_COPER) amiga_do_irq(IRQ_AMIGA_COPPER, regs);
        if (pending & IF_VERTB) amiga_do_irq_list(IRQ_AMIGA_VERTB, regs);
    });
}

static void ami_int4(int, void*, exception_frame* regs) {
    serve_level(IF_AUD0 | IF_AUD1 | IF_AUD2 | IF_AUD3, [regs](u16 pending) {
        if (pending & IF_AUD0) amiga_do_irq(IRQ_AMIGA_AUD0, regs);
        if (pending & IF_AUD1) amiga_do_irq(IRQ_AMIGA_AUD1, regs);
        if (pending & IF_AUD2) amiga_do_irq(IRQ_AMIGA_AUD2, regs);
        if (pending & IF_AUD3) amiga_do_irq(IRQ_AMIGA_AUD3, regs);
    });
}

static void ami_int5(int, void*, exception_frame* regs) {
    serve_level(IF_RBF | IF_DSKSYN, [regs](u16 pending) {
        if (pending & IF_RBF) amiga_do_irq(IRQ_AMIGA_RBF, regs);
        if (pending & IF_DSKSYN) amiga_do_irq(IRQ_AMIGA_DSKSYN, regs);
    });
}

static void ami_int7(int, void*, exception_frame*) { panic("level 7 interrupt received\n"); }

static void ami_badint(int, void*, exception_frame*) {}

static irq_action amiga_sys_irqaction[8] = {
    {ami_badint, irqf_interrupts_off, 0, "spurious int", nullptr, nullptr},
    {ami_int1, irqf_interrupts_off, 0, "int1 handler", nullptr, nullptr},
    {nullptr, 0, 0, nullptr, nullptr, nullptr},
    {ami_int3, irqf_interrupts_off, 0, "int3 handler", nullptr, nullptr},
    {ami_int4, irqf_interrupts_off, 0, "int4 handler", nullptr, nullptr},
    {ami_int5, irqf_interrupts_off, 0, "int5 handler", nullptr, nullptr},
    {nullptr, 0, 0, nullptr, nullptr, nullptr},
    {ami_int7, irqf_interrupts_off, 0, "int7 handler", nullptr, nullptr},
};

void amiga_board_irq_setup() {
    for (unsigned int i = 0; i < AMIGA_NR_IRQS; i++) {
        irq_desc[i].status = irq_level;
        irq_desc[i].controller = i < IRQ_AMIGA_AUTO ? &amiga_sys_irqctrl : &amiga_ipl_irqctrl;
        irq_action* action = i >= IRQ_AMIGA_AUTO ? &amiga_sys_irqaction[i - IRQ_AMIGA_AUTO] : nullptr;
        if (action && action->handler) setup_irq(i, action);
    }
    amiga_irq_setup();
}

static void cia_setup(cia_base* base) {
    cia_set_irq(base, 0x1f);
    cia_able_irq(base, 0x1f);
    request_irq(base->handler_irq, cia_handler, irqf_interrupts_off, base->name, base);
    custom_write(INTENA, IF_SETCLR | base->int_mask);
}

void amiga_irq_setup() {
    for (s16& depth : amiga_ablecount) depth = 0;
    if (amiga_hw_present & PCMCIA) io_write8(0xdaa000, 0x80);
    custom_write(INTENA, 0x7fff);
    custom_write(INTREQ, 0x7fff);
    ruze_reg_write(RUZE_IRQ_SETUP1, 0xff);
    ruze_reg_write(RUZE_IRQ_SETUP2, 3);
    ruze_reg_write(RUZE_IPL, 0x40);
    ruze_reg_write(RUZE_IPL, 0x87);
    custom_write(INTENA, IF_SETCLR | IF_INTEN);
    cia_setup(&ciaa_base);
    cia_setup(&ciab_base);
}
