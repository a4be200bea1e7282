// The accelerator's interrupt-level register: which Paula level is pending, and a mask that
// keeps a level and everything below it out while that level is served.
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <ruze/ruze.h>
#include <tavek/kernel.h>

u8 last_ipl[8];
s8 ipl_history[16];
u32 ipl_history_count;
int ipl_warnings_left = 2;

static void ipl_record(int value) { ipl_history[ipl_history_count++ % 16] = s8(value); }

int ruze_pending_irq(exception_frame*) {
    u8 value = ruze_reg_read(RUZE_IPL);
    int level = ((value >> 3) & 7) ^ 7;
    if (!level) return -1;
    ipl_record(level);
    if (last_ipl[level]) {
        if (ipl_warnings_left > 0) {
            printk("last_ipl[%d] already set to %x, now %x!\n", level, last_ipl[level], value);
            printk("%d:", ipl_history_count);
            for (int i = 0; i < 16; i++) printk(" %d", ipl_history[(ipl_history_count + i) % 16]);
            printk("\n");
            ipl_warnings_left--;
        }
        return -2;
    }
    last_ipl[level] = value;
    ruze_reg_write(RUZE_IPL, u8(((value >> 3) & 7) | 0x80));
    ruze_reg_write(RUZE_IPL, u8(level));
    return IRQ_AMIGA_AUTO + level;
}

void ruze_ipl_end(unsigned int irq) {
    int level = int(irq) - IRQ_AMIGA_AUTO;
    ipl_record(-level);
    u8 m = last_ipl[level] & 7;
    ruze_reg_write(RUZE_IPL, u8(m | 0x80));
    last_ipl[level] = 0;
    ruze_reg_write(RUZE_IPL, u8(m ^ 7));
}
