// What the rest of the terminal layer calls of the virtual consoles.
#pragma once

struct tty;

extern "C" {
// The console shown, counted from 0.
extern int fg_console;
void vc_boot_init();
void vc_register_lines();
int screen_dev_boot_init();
int console_control_ioctl(tty* t, unsigned long arg);
void keyboard_setup();
}
