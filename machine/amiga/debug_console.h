// The "debug" consoles: the Paula serial port and the kernel-message save area in Chip RAM.
#pragma once
#include <tavek/compiler.h>

asmlinkage void amiga_serial_putc(char c);
asmlinkage void amiga_serial_puts(const char* s, unsigned count);
void amiga_serial_console_register();
void amiga_savekmsg_register();
