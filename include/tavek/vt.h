// What the rest of the terminal layer calls of the virtual consoles.
#pragma once

struct tty;

extern "C" {
// The console bell's tone generator: a frequency in hertz for a number of ticks; the platform
// set-up fills it in.
extern void (*kd_mksound)(unsigned int hz, unsigned int ticks);
// The console shown, counted from 0.
extern int fg_console;
void vc_boot_init();
void vc_register_lines();
int screen_dev_boot_init();
int console_control_ioctl(tty* t, unsigned long arg);
void keyboard_setup();
// Starts a switch to console n, completed at once unless a process controls the switching.
void vt_request_switch(unsigned n);
}
