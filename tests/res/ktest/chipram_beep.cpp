// The beep plays its Chip RAM sample on audio channel 2 and stops when its time is up. The
// boot test reads the emulator's log of the channel for the same beep.
#include <amiga/amiga_hooks.h>
#include <amiga/amigachip.h>
#include <amiga/amigahw.h>
#include <tavek/ktest.h>
#include <tavek/string.h>
#include <tavek/timer.h>

static bool channel2_playing() { return custom_read(DMACONR) & 0x0004; }

KTEST(chipram, beep_plays_from_chip_ram_and_stops) {
    const resource* beep = nullptr;
    for (const resource* r = chipram_res.child; r; r = r->sibling)
        if (r->name && !strcmp(r->name, "Beep")) beep = r;
    KT_EXPECT(beep != nullptr);
    if (!beep) return;
    const s8* sample = reinterpret_cast<const s8*>(uintptr_t(beep->start + AMIGA_IO_BASE));
    KT_EXPECT_EQ(sample[5], 127);
    KT_EXPECT_EQ(sample[15], -127);

    KT_EXPECT(!channel2_playing());
    amiga_beep(440, 5);
    KT_EXPECT(channel2_playing());
    unsigned long until = jiffies + 50;
    while (channel2_playing() && time_before(jiffies, until)) {
    }
    KT_EXPECT(!channel2_playing());
    KT_EXPECT_EQ(custom_read(DMACONR) & 0x0200, 0x0200);  // the master enable stays on
}
