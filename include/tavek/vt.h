// What the rest of the terminal layer calls of the virtual consoles.
#pragma once

struct tty;
struct inode;

extern "C" {
// The console bell's tone generator: a frequency in hertz for a number of ticks; the platform
// set-up fills it in.
extern void (*kd_mksound)(unsigned int hz, unsigned int ticks);
// The console shown, counted from 0.
extern int fg_console;
void vc_boot_init();
void vc_register_lines();
int screen_dev_boot_init();
// The size of a screen device's file, or -ENXIO when its console does not exist.
long screen_dev_size(inode* i);
int console_control_ioctl(tty* t, unsigned long arg);
void keyboard_setup();
// Starts a switch to console n, completed at once unless a process controls the switching.
void vt_request_switch(unsigned n);
}
