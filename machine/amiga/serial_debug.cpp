// Early serial output through Paula, polled: no interrupts, no driver, usable from the
// board set-up on.
#include "debug_console.h"
#include <amiga/amigahw.h>
#include <tavek/console.h>

// A byte the serial driver just queued must not be overwritten: wait for the buffer first.
void amiga_serial_putc(char c) {
    while (!(custom_read(SERDATR) & 0x2000)) {
    }
    custom_write(SERDAT, u16(u8(c)) | 0x100);
    while (!(custom_read(SERDATR) & 0x2000)) {
    }
}

void amiga_serial_puts(const char* s, unsigned count) {
    for (unsigned i = 0; i < count; i++) {
        if (s[i] == '\n') amiga_serial_putc('\r');
        amiga_serial_putc(s[i]);
    }
}

static void amiga_serial_console_write(console*, const char* s, unsigned count) {
    amiga_serial_puts(s, count);
}

static constinit console amiga_serial_console = {
    .name = "debug",
    .write = amiga_serial_console_write,
    .flags = CONSOLE_REPLAY_LOG,
    .index = -1,
};

void amiga_serial_console_register() { register_console(&amiga_serial_console); }
