// The Amiga serial port's boot set-up, its /proc/tty/driver line, and the system console on
// it for "console=ttyS0".
#include "amiserial.h"
#include <tavek/initcalls.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/ioport.h>
#include <tavek/console.h>
#include <tavek/irq.h>
#include <tavek/timer.h>
#include <amiga/amigaints.h>
#include <asm/system.h>

// The transmit interrupt may have just filled the buffer: a write now would be lost, so wait
// for it to empty first as well as after.
void amiserial_console_putc(char c) {
    while (!(custom_read(SERDATR) & SDR_TBE)) {
    }
    custom_write(SERDAT, u16(u8(c)) | 0x100);
    while (!(custom_read(SERDATR) & SDR_TBE)) {
    }
}

namespace {

constexpr const char* serial_name = "Amiga-builtin serial driver";
constexpr const char* serial_version = "4.30";

// Runs the wake-ups that the interrupt handlers queued through amiserial_sched_event, outside the
// handlers themselves.
void serial_bh() { run_task_queue(&amiserial_tq); }

// Builds the port's line in buf and returns its length. The baud rate appears only for an open
// port, as the divisor is kept in its async_struct.
int line_info(char* buf, serial_state* state) {
    int ret = sprintf(buf, "%d: uart:amiga_builtin", state->line);
    async_struct* info = state->info;
    char stat_buf[30];
    // Both bytes are cleared because the text is printed from stat_buf + 1 to skip the leading
    // bar. With no line asserted that must be an empty string. All five names together take 20
    // bytes with the terminator, so 30 are enough.
    stat_buf[0] = stat_buf[1] = 0;
    u8 status;
    int control;
    {
        irq_save_guard guard;
        status = ciab_pra();
        control = info ? info->MCR : status;
    }
    // Open ports report their shadow; a closed one the output lines as they stand (low = on).
    bool rts = info ? (control & SER_RTS) : !(status & SER_RTS);
    bool dtr = info ? (control & SER_DTR) : !(status & SER_DTR);
    if (rts) strcat(stat_buf, "|RTS");
    if (!(status & SER_CTS)) strcat(stat_buf, "|CTS");
    if (dtr) strcat(stat_buf, "|DTR");
    if (!(status & SER_DSR)) strcat(stat_buf, "|DSR");
    if (!(status & SER_DCD)) strcat(stat_buf, "|CD");
    // Gives the rate really in use after rounding: a base of 3546895 with divisor 369 shows 9612
    // for a nominal 9600.
    if (info && info->quot) ret += sprintf(buf + ret, " baud:%d", state->baud_base / info->quot);
    ret += sprintf(buf + ret, " tx:%d rx:%d", state->icount[IC_TX], state->icount[IC_RX]);
    if (state->icount[IC_FRAME]) ret += sprintf(buf + ret, " fe:%d", state->icount[IC_FRAME]);
    if (state->icount[IC_PARITY]) ret += sprintf(buf + ret, " pe:%d", state->icount[IC_PARITY]);
    if (state->icount[IC_BRK]) ret += sprintf(buf + ret, " brk:%d", state->icount[IC_BRK]);
    if (state->icount[IC_OVERRUN]) ret += sprintf(buf + ret, " oe:%d", state->icount[IC_OVERRUN]);
    ret += sprintf(buf + ret, " %s\n", stat_buf + 1);
    return ret;
}

// Sends by polling with the transmit interrupt off, so tx_interrupt cannot slip a byte of its own
// between the console's. Interrupts stay off for the whole text, and a newline goes out as
// carriage return and newline.
void serial_console_write(console*, const char* s, unsigned count) {
    irq_save_guard guard;
    u16 intena = custom_read(INTENAR);
    custom_write(INTENA, IF_TBE);
    for (unsigned i = 0; i < count; i++) {
        if (s[i] == '\n') amiserial_console_putc('\r');
        amiserial_console_putc(s[i]);
    }
    // Puts back the earlier state: if TBE was off before, the write names no bit and leaves it
    // off.
    custom_write(INTENA, IF_SETCLR | (intena & IF_TBE));
}

u16 serial_console_device(console*) { return mkdev(4, AMISERIAL_MINOR); }

constinit console serial_console = {
    "ttyS", serial_console_write, nullptr, serial_console_device, nullptr, nullptr,
    CONSOLE_REPLAY_LOG, -1, 0, nullptr,
};

}

// The whole text is built anew at every call, and off and count then select a piece of it. With
// 100 bytes of text, off 80 and count 50, the caller gets the last 20.
extern "C" int amiserial_read_proc(char* page, char** start, off_t off, int count, int* eof,
                                   void*) {
    int len = sprintf(page, "serinfo:1.0 driver:%s\n", serial_version);
    len += line_info(page + len, &amiserial_state);
    if (off < 0) off = 0;
    if (off >= len) {
        *eof = 1;
        return 0;
    }
    *eof = 1;
    *start = page + off;
    int n = len - int(off);
    return n < count ? n : count;
}

extern "C" int __init amiserial_boot_init() {
    if (!(amiga_hw_present & SERIAL)) return -ENODEV;
    if (!__request_region(&iomem_resource, CUSTOM_PHYS + SERDAT, 4, "amiserial [Paula]"))
        return -EBUSY;
    // The bottom half is installed before the drivers are registered, so it is in place before an
    // open can lead to an event.
    init_bh(SERIAL_BH, serial_bh);
    printk("<6>%s version %s\n", serial_name, serial_version);

    // The records must be filled before they are registered, and before their init_termios are
    // copied into the port's state below.
    amiserial_fill_drivers();
    if (tty_register_driver(&amiserial_driver)) panic("Couldn't register serial driver\n");
    if (tty_register_driver(&amiserial_callout_driver)) panic("Couldn't register callout driver\n");

    serial_state* state = &amiserial_state;
    state->magic = SSTATE_MAGIC;
    state->port = amiga_io(CUSTOM_PHYS + SERDATR);
    state->line = 0;
    state->custom_divisor = 0;
    // Both times are in ticks: half a second and thirty seconds.
    state->close_delay = 5 * HZ / 10;
    state->closing_wait = 30 * HZ;
    state->icount[IC_CTS] = state->icount[IC_DSR] = state->icount[IC_RNG] = 0;
    state->icount[IC_DCD] = state->icount[IC_RX] = state->icount[IC_TX] = 0;
    state->icount[IC_FRAME] = state->icount[IC_PARITY] = 0;
    state->icount[IC_OVERRUN] = state->icount[IC_BRK] = 0;
    state->irq = 0;
    // The hardware has a single transmit buffer, so the timeout in amiserial_change_speed is
    // worked out for one character.
    state->xmit_fifo_size = 1;
    state->baud_base = int(amiga_colorclock);
    state->normal_termios = amiserial_driver.init_termios;
    state->callout_termios = amiserial_callout_driver.init_termios;
    printk("<6>ttyS%02d is the amiga builtin serial port\n", state->line);

    {
        irq_save_guard guard;
        amiserial_request_irqs();
        // Written without IF_SETCLR, these turn both interrupts off and drop requests left from
        // before. amiserial_startup enables them when the port is opened.
        custom_write(INTENA, IF_TBE | IF_RBF);
        custom_write(INTREQ, IF_TBE | IF_RBF);
        // DTR and RTS are outputs, DSR, CTS and CD inputs.
        u8 ddr = io_read8(CIAB_PHYS + CIA_DDRA);
        // Only the five modem bits are changed: 0x3f becomes 0xc7, with DTR and RTS set, DCD, CTS
        // and DSR cleared and the low three bits kept.
        ddr = u8((ddr | SER_DTR | SER_RTS) & ~(SER_DCD | SER_CTS | SER_DSR));
        io_write8(CIAB_PHYS + CIA_DDRA, ddr);
    }

    // The console on this port joins only when the command line chose a console, so that a
    // boot without "console=" keeps its own.
    if (preferred_choice >= 0) register_console(&serial_console);
    return 0;
}
