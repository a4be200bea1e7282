// What the kernel core calls of the terminal layer.
#pragma once
#include <tavek/compiler.h>

extern "C" {
void console_boot_init();
void unblank_screen();
}
