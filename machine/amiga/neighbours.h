// Routines and words of other layers that the Amiga set-up hands out or fills. They are
// weak here: a layer that is not in the image leaves its hook empty, and an empty hook
// means "not supported" to everyone who reads it.
#pragma once
#include <asm/amiga_hooks.h>
#include <asm/amigachip.h>
#include <tavek/ioport.h>

struct console_switch;

extern "C" {
// Terminal layer: the Amiga keyboard, the console's tone hook, the dummy console.
[[gnu::weak]] int amikeyb_init();
[[gnu::weak]] int amikeyb_translate(unsigned char scancode, unsigned char* keycode, char raw_mode);
[[gnu::weak]] int amikeyb_set_repeat_rate(kbd_repeat* rate);
[[gnu::weak]] extern void (*kd_mksound)(unsigned int hz, unsigned int ticks);
[[gnu::weak]] extern const console_switch* default_console_switch;
[[gnu::weak]] extern const console_switch dummy_con;

// Block layer: the floppy driver's default drive type.
[[gnu::weak]] void amiflop_df0_type_setup(char* text, int* ints);

}

struct seq_file;
extern "C" {
// Sequential files.
[[gnu::weak]] int seq_printf(seq_file* m, const char* fmt, ...);
}
