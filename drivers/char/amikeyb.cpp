// The Amiga keyboard on CIA A's serial port: each byte is acknowledged, decoded into a keycode
// with its released flag for the keyboard layer, and the last key pressed repeats on a timer.
#include <tavek/amikeyb.h>
#include <tavek/errno.h>
#include <tavek/interrupt.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <amiga/amiga_hooks.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/delay.h>
#include <asm/machdep.h>
#include <asm/system.h>
#include "amikeyb_internal.h"

namespace {

constexpr u8 CAPS_LOCK = 0x62;
constexpr u8 HELP = 0x5f;
constexpr u8 CRA_SPMODE = 0x40, CRA_START = 0x01;

constinit kernel_timer repeat_timer = {};
u8 repeat_keycode;
unsigned long repeat_delay = 25;
unsigned long repeat_period = 4;
// The letter of each key while SysRq is held, from the plain layout.
u8 sysrq_letters[NR_KEYS];
// Help went down as SysRq: it comes up as SysRq too, whatever modifiers are let go first,
// or the layer would go on taking every key for a SysRq action.
bool help_is_sysrq;

void repeat_routine(unsigned long) {
    irq_save_guard masked;
    repeat_timer.expires = jiffies + repeat_period;
    keyboard_interrupt_frame = nullptr;
    add_timer(&repeat_timer);
    handle_scancode(repeat_keycode, 1);
}

void status_code(u8 byte) {
    switch (byte & 0x7f) {
    case 0x78: break;
    case 0x79: printk("<4>amikeyb: keyboard lost sync\n"); break;
    case 0x7a: printk("<4>amikeyb: keyboard buffer overflow\n"); break;
    case 0x7c: printk("<3>amikeyb: keyboard selftest failure\n"); break;
    case 0x7d: printk("<6>amikeyb: initiate power-up key stream\n"); break;
    case 0x7e: printk("<6>amikeyb: terminate power-up key stream\n"); break;
    default: printk("<4>amikeyb: unknown keyboard communication code 0x%02x\n", byte); break;
    }
}

void keyboard_interrupt(int, void*, exception_frame* regs) {
    keyboard_interrupt_frame = regs;
    u8 raw = io_read8(CIAA_PHYS + CIA_SDR);
    // The acknowledge: the port drives the keyboard's data line for 85 microseconds.
    io_write8(CIAA_PHYS + CIA_CRA, u8(io_read8(CIAA_PHYS + CIA_CRA) | CRA_SPMODE));
    udelay(85);
    io_write8(CIAA_PHYS + CIA_CRA, u8(io_read8(CIAA_PHYS + CIA_CRA) & ~CRA_SPMODE));
    tasklet_schedule(&keyboard_tasklet);

    u8 inv = u8(~raw);
    u8 byte = u8((inv >> 1) | (inv << 7));
    u8 code = byte & 0x7f;
    bool released = byte & 0x80;
    if (code == CAPS_LOCK) {
        handle_scancode(CAPS_LOCK, 1);
        handle_scancode(CAPS_LOCK, 0);
        return;
    }
    if (code <= 0x77) {
        del_timer(&repeat_timer);
        if (released) {
            repeat_keycode = 0;
        } else {
            repeat_timer.expires = jiffies + repeat_delay;
            repeat_keycode = code;
            add_timer(&repeat_timer);
        }
        handle_scancode(code, !released);
        if (code == HELP && released) help_is_sysrq = false;
        return;
    }
    status_code(byte);
}

unsigned long ms_to_ticks(int ms) {
    unsigned long t = (unsigned long)(ms + 5) / 10;
    return t ? t : 1;
}

}

extern "C" {

int amikeyb_init() {
    if (!(amiga_hw_present & KEYBOARD)) return -EIO;
    if (!__request_region(&iomem_resource, 0xbfeb00, 256, "amikeyb")) return -EBUSY;
    static constexpr u8 targets[7] = {0, 1, 2, 4, 5, 8, 12};
    for (int i = 0; i < 7; i++)
        if (keymap_table[targets[i]])
            memcpy(keymap_table[targets[i]], amikeyb_layout.maps[i], sizeof amikeyb_layout.maps[i]);
    for (unsigned k = 0; k < NR_KEYS; k++) {
        u16 sym = amikeyb_layout.maps[0][k];
        unsigned type = (sym >> 8) - 0xf0;
        sysrq_letters[k] = (type == KT_LATIN || type == KT_LETTER) ? u8(sym) : 0;
    }
    if (!ppc_md.sysrq_table) ppc_md.sysrq_table = sysrq_letters;
    init_timer(&repeat_timer);
    repeat_timer.function = repeat_routine;
    repeat_timer.data = 0;
    io_write8(CIAA_PHYS + CIA_CRA, u8(io_read8(CIAA_PHYS + CIA_CRA) & ~(CRA_SPMODE | CRA_START)));
    request_irq(IRQ_AMIGA_CIAA_SP, keyboard_interrupt, 0, "keyboard", nullptr);
    return 0;
}

int amikeyb_translate(unsigned char scancode, unsigned char* keycode, char) {
    *keycode = scancode;
    if (scancode == HELP && ((key_modifier_mask & 0xff) == 3 || help_is_sysrq)) {
        *keycode = SYSRQ_KEYCODE;
        help_is_sysrq = true;
    }
    return 1;
}

int amikeyb_set_repeat_rate(kbd_repeat* rate) {
    if (rate->delay > 0) repeat_delay = ms_to_ticks(rate->delay);
    if (rate->period > 0) repeat_period = ms_to_ticks(rate->period);
    rate->delay = int(repeat_delay * 10);
    rate->period = int(repeat_period * 10);
    return 0;
}

}
