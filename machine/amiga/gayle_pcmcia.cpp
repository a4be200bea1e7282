// The PCMCIA slot of the A600 and A1200, through Gayle's registers.
#include <amiga/amigahw.h>
#include <amiga/gayle.h>
#include <tavek/export.h>
#include <tavek/timer.h>

// Controls the PCMCIA slot: reset, supply voltage, access speed, write enable and reading the
// card's tuples. Voltage and speed share one configuration register, so both setters replace their
// two bits of gayle_config_shadow and write the whole byte through gayle_config_write; a direct
// register write would leave the shadow stale.
u8 gayle_config_shadow;

static u8 attribute_byte(u32 offset) { return io_read8(GAYLE_ATTRIBUTE + offset); }

static void gayle_config_write(u8 value) {
    gayle_config_shadow = value;
    io_write8(GAYLE_CONFIG, value);
}

void pcmcia_reset() {
    unsigned long start = jiffies;
    io_write8(GAYLE_RESET, 0);
    // Waits for the next tick, so at most one tick; with interrupts off jiffies stands still and
    // the loop never ends.
    while (jiffies == start) {
    }
    (void)io_read8(GAYLE_RESET);  // the read ends the reset
}

// Walks the card information structure: {code, link, link bytes} per tuple, every byte at
// an even address of attribute memory.
int pcmcia_copy_tuple(unsigned char code, void* buffer, int maximum) {
    u8* dest = static_cast<u8*>(buffer);
    u32 pos = 0;
    for (u8 id = attribute_byte(0); id != CISTPL_END && pos <= 0xffff; id = attribute_byte(pos)) {
        // The code and link bytes count too: a link of 4 gives len 6, and as only even addresses
        // are used the next tuple starts 12 further on.
        int len = attribute_byte(pos + 2) + 2;
        if (id == code) {
            if (len > maximum) len = maximum < 0 ? 0 : maximum;
            for (int i = 0; i < len; i++) dest[i] = attribute_byte(pos + (u32(i) << 1));
            return len;
        }
        pos += u32(len) << 1;
    }
    return 0;
}

int pcmcia_program_voltage(int volts) {
    u8 v = volts == 5 ? GAYLE_CFG_5V : volts == 12 ? GAYLE_CFG_12V : GAYLE_CFG_0V;
    gayle_config_write(u8((gayle_config_shadow & 0xfc) | v));
    return volts;
}

int pcmcia_access_speed(int nanoseconds) {
    // Rounds to the next slower setting: 200 ns selects 250, 300 selects 720. The return value is
    // the register code, not nanoseconds.
    u8 s = nanoseconds <= 100   ? GAYLE_CFG_100NS
           : nanoseconds <= 150 ? GAYLE_CFG_150NS
           : nanoseconds <= 250 ? GAYLE_CFG_250NS
                                : GAYLE_CFG_720NS;
    gayle_config_write(u8((gayle_config_shadow & 0xf3) | s));
    return s;
}

void pcmcia_write_enable() { io_write8(GAYLE_CARDSTATUS, GAYLE_CS_WR | GAYLE_CS_DA); }

void pcmcia_write_disable() { io_write8(GAYLE_CARDSTATUS, 0); }

EXPORT_SYMBOL(pcmcia_reset);
EXPORT_SYMBOL(pcmcia_copy_tuple);
EXPORT_SYMBOL(pcmcia_program_voltage);
EXPORT_SYMBOL(pcmcia_access_speed);
EXPORT_SYMBOL(pcmcia_write_enable);
EXPORT_SYMBOL(pcmcia_write_disable);
