// The console's tone: one period of a sine in Chip RAM, played by Paula's audio channel 2.
#include "neighbours.h"
#include <amiga/amiga_hooks.h>
#include <amiga/amigahw.h>
#include <asm/system.h>
#include <tavek/kernel.h>
#include <tavek/timer.h>

// Plays console beeps by looping a 20-byte sine period from Chip RAM. amiga_init_sound copies the
// table there and derives the clock constant, so it must run after amiga_colorclock is set and
// Chip RAM is ready; until then amiga_beep does nothing. A kernel timer ends timed tones through
// amiga_beep_silence.
static constexpr s8 sine_period[20] = {0,   39,   73,   103,  121,  127,  121,  103,  75,  39,
                                       0,   -39,  -75,  -103, -121, -127, -121, -103, -75, -39};

static s8* beep_sample;
static unsigned long beep_clock_constant;
u16 amiga_audio_min_period = 124;
u16 amiga_audio_period = 65535;
static resource beep_res = {.name = "Beep"};

static void amiga_beep_silence(unsigned long) {
    custom_write(DMACON, 0x0004);
    custom_write(AUD2PER, amiga_audio_period);
}

static constinit kernel_timer beep_timer = {.function = amiga_beep_silence};

void amiga_init_sound() {
    void* sample = amiga_chip_alloc_res(sizeof(sine_period), &beep_res);
    if (!sample) {
        printk(KERN_CRIT "amiga init_sound: failed to allocate chipmem\n");
        return;
    }
    beep_sample = static_cast<s8*>(sample);
    for (unsigned i = 0; i < sizeof(sine_period); i++) beep_sample[i] = sine_period[i];
    beep_clock_constant = (amiga_colorclock + 10) / 20;
}

void amiga_beep(unsigned int hz, unsigned int ticks) {
    if (!beep_sample || (custom_read(DMACONR) & 0x0004)) return;
    irq_save_guard guard;
    // An older tone's timer would otherwise cut this one short.
    del_timer(&beep_timer);
    if (hz <= 20 || hz >= 32767) {
        amiga_beep_silence(0);
        return;
    }
    // Paula's period counts colour clocks per sample byte, and the constant already holds the
    // clock divided by the 20 samples: with 3546895 Hz it is 177345, so 1000 Hz gives 177. From
    // 1431 Hz up the quotient falls below 124 and is raised to it.
    unsigned long period = beep_clock_constant / hz;
    if (period < amiga_audio_min_period) period = amiga_audio_min_period;
    if (period > 0xffff) period = 0xffff;
    custom_write32(AUD2LC, u32(reinterpret_cast<uintptr_t>(beep_sample)));
    custom_write(AUD2LEN, 10);
    custom_write(AUD2PER, u16(period));
    custom_write(AUD2VOL, 32);
    if (ticks) mod_timer(&beep_timer, jiffies + ticks);
    custom_write(DMACON, 0x8004);
}
