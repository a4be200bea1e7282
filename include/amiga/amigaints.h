// Amiga interrupt numbers: Paula's sources 0-13, the CIAs' 14-23 and the levels 24-31.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

// Gives the custom chips, both CIAs and the processor levels one number space, which also sizes
// amiga_ablecount. A CIA's five sources share one Paula bit, so each depends on two masks: the
// chip's own and Paula's. A cia_base ties the two together for one chip.
struct exception_frame;

enum amiga_irq : unsigned int {
    IRQ_AMIGA_VERTB = 0, IRQ_AMIGA_COPPER = 1, IRQ_AMIGA_AUD0 = 2, IRQ_AMIGA_AUD1 = 3,
    IRQ_AMIGA_AUD2 = 4, IRQ_AMIGA_AUD3 = 5, IRQ_AMIGA_BLIT = 6, IRQ_AMIGA_DSKSYN = 7,
    IRQ_AMIGA_DSKBLK = 8, IRQ_AMIGA_RBF = 9, IRQ_AMIGA_TBE = 10, IRQ_AMIGA_SOFT = 11,
    IRQ_AMIGA_PORTS = 12, IRQ_AMIGA_EXTER = 13,
    // A source's bit in its CIA's interrupt control register is its number minus the chip's first:
    // IRQ_AMIGA_CIAB_SP gives 22 - 19 = 3, mask 0x08.
    IRQ_AMIGA_CIAA = 14, IRQ_AMIGA_CIAA_TA = 14, IRQ_AMIGA_CIAA_TB = 15, IRQ_AMIGA_CIAA_ALRM = 16,
    IRQ_AMIGA_CIAA_SP = 17, IRQ_AMIGA_CIAA_FLG = 18,
    IRQ_AMIGA_CIAB = 19, IRQ_AMIGA_CIAB_TA = 19, IRQ_AMIGA_CIAB_TB = 20, IRQ_AMIGA_CIAB_ALRM = 21,
    IRQ_AMIGA_CIAB_SP = 22, IRQ_AMIGA_CIAB_FLG = 23,
    IRQ_AMIGA_AUTO = 24, IRQ_AMIGA_AUTO_1 = 25, IRQ_AMIGA_AUTO_2 = 26, IRQ_AMIGA_AUTO_3 = 27,
    IRQ_AMIGA_AUTO_4 = 28, IRQ_AMIGA_AUTO_5 = 29, IRQ_AMIGA_AUTO_6 = 30, IRQ_AMIGA_AUTO_7 = 31,
    AMIGA_NR_IRQS = 32,
};

// Paula's interrupt bits.
enum paula_int : u16 {
    // In a write to INTENA or INTREQ, IF_SETCLR decides whether the other 1 bits are set or
    // cleared: 0x8020 enables the vertical blank, 0x0020 disables it.
    IF_SETCLR = 0x8000, IF_INTEN = 0x4000, IF_EXTER = 0x2000, IF_DSKSYN = 0x1000,
    IF_RBF = 0x0800, IF_AUD3 = 0x0400, IF_AUD2 = 0x0200, IF_AUD1 = 0x0100, IF_AUD0 = 0x0080,
    IF_BLIT = 0x0040, IF_VERTB = 0x0020, IF_COPER = 0x0010, IF_PORTS = 0x0008,
    IF_SOFT = 0x0004, IF_DSKBLK = 0x0002, IF_TBE = 0x0001,
};

struct cia_base {
    volatile u8* cia;  // first register, in kernel space
    u8 icr_mask;       // sources enabled
    // Reading the chip's interrupt control register clears it, so pending bits not yet handled
    // would be lost without this copy.
    u8 icr_data;       // sources seen pending
    u16 int_mask;      // its Paula bit
    u32 handler_irq;
    u32 cia_irq;
    u32 server_irq;
    const char* name;
};

extern "C" {
extern cia_base ciaa_base, ciab_base;
extern s16 amiga_ablecount[AMIGA_NR_IRQS];
extern const u16 amiga_intena_vals[IRQ_AMIGA_CIAA];

void amiga_board_irq_setup();
void amiga_irq_setup();
void amiga_enable_irq(unsigned int irq);
void amiga_disable_irq(unsigned int irq);
void amiga_do_irq(int irq, exception_frame* regs);
void amiga_do_irq_list(int irq, exception_frame* regs);

u8 cia_set_irq(cia_base* base, u8 mask);
u8 cia_able_irq(cia_base* base, u8 mask);
u8 cia_irq_pending_set(unsigned int irq, int set);
u8 cia_irq_enable(unsigned int irq, int enable);
u8 cia_read_icr(unsigned int irq);
void cia_handler(int irq, void* dev_id, exception_frame* regs);
}
