// The Amiga keyboard driver: what the platform set-up hands to the terminal layer.
#pragma once

struct kbd_repeat;

extern "C" {
int amikeyb_init();
int amikeyb_translate(unsigned char scancode, unsigned char* keycode, char raw_mode);
int amikeyb_set_repeat_rate(kbd_repeat* rate);
}
