// The interrupt-level register protocol with Paula's software interrupt held pending and
// interrupts masked, so the test itself plays the dispatcher. Run normally and with the
// board reporting Paula's level unmasked, which takes the "already in service" road.
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <ruze/ruze.h>
#include <asm/system.h>
#include <tavek/ktest.h>

KTEST(amiga_ipl, take_and_end_a_level) {
    irq_save_guard guard;
    KT_EXPECT_EQ(ruze_reg_read(RUZE_IPL), 0x3f);  // nothing pending, nothing masked
    custom_write(INTENA, IF_SETCLR | IF_SOFT);
    custom_write(INTREQ, IF_SETCLR | IF_SOFT);
    KT_EXPECT_EQ(ruze_reg_read(RUZE_IPL), 0x37);  // level 1

    KT_EXPECT_EQ(ruze_pending_irq(nullptr), IRQ_AMIGA_AUTO_1);
    KT_EXPECT_EQ(last_ipl[1], 0x37);
    u8 masked = ruze_reg_read(RUZE_IPL);
    KT_EXPECT_EQ(masked & 7, 6);  // levels up to 1 blocked
    int warnings = ipl_warnings_left;
    if (((masked >> 3) & 7) == 7) {
        KT_EXPECT_EQ(ruze_pending_irq(nullptr), -1);
    } else {
        // the board still reports the level being served
        KT_EXPECT_EQ(ruze_pending_irq(nullptr), -2);
        KT_EXPECT_EQ(ipl_warnings_left, warnings > 0 ? warnings - 1 : 0);
    }
    ipl_warnings_left = warnings;

    ruze_ipl_end(IRQ_AMIGA_AUTO_1);
    KT_EXPECT_EQ(last_ipl[1], 0);
    KT_EXPECT_EQ(ruze_reg_read(RUZE_IPL), 0x37);  // mask back, level 1 still pending
    custom_write(INTREQ, IF_SOFT);
    custom_write(INTENA, IF_SOFT);
    KT_EXPECT_EQ(ruze_reg_read(RUZE_IPL), 0x3f);
    KT_EXPECT_EQ(ruze_pending_irq(nullptr), -1);
}
