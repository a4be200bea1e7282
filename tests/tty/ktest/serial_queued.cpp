// The polled console paths against a character the transmit interrupt has just queued: the
// shift register busy with one byte and the buffer holding another. The host checks that
// the queued byte and every console byte after it arrive.
#include "drivers/char/serial/amiserial.h"
#include "machine/amiga/debug_console.h"
#include <amiga/amigahw.h>
#include <asm/system.h>
#include <tavek/ktest.h>

namespace {

// Leaves the shift register sending `a` and the buffer holding `b`, as the transmit
// interrupt leaves it when it refills the buffer.
bool queue_two(char a, char b) {
    while ((custom_read(SERDATR) & (SDR_TBE | SDR_TSRE)) != (SDR_TBE | SDR_TSRE)) {
    }
    custom_write(SERDAT, u16(u8(a)) | 0x100);
    custom_write(SERDAT, u16(u8(b)) | 0x100);
    return !(custom_read(SERDATR) & SDR_TBE);
}

}

KTEST(serial_queued, console_waits_for_the_queued_byte) {
    irq_save_guard guard;
    KT_EXPECT(queue_two('Q', 'R'));
    for (const char* p = "console-kept\n"; *p; p++) {
        if (*p == '\n') amiserial_console_putc('\r');
        amiserial_console_putc(*p);
    }
}

KTEST(serial_queued, debug_output_waits_for_the_queued_byte) {
    irq_save_guard guard;
    KT_EXPECT(queue_two('S', 'T'));
    amiga_serial_puts("debug-kept\n", 11);
}
