/*
 * Copies a port's event counters out to the caller, and sleeps until a modem line changes. Both
 * functions take their snapshot with interrupts off, because interrupt handlers update the
 * counters. The waiter relies on the driver to count a change first and wake the queue afterwards.
 */
#include "serial_counters.h"
#include "drivers/char/ioctl_arg.h"
#include <tavek/serial.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/system.h>

extern "C" int serial_put_counters(const int* ic, unsigned long arg) {
    serial_counters c = {};
    {
        irq_save_guard guard;
        c.cts = ic[SC_CTS];
        c.dsr = ic[SC_DSR];
        c.rng = ic[SC_RNG];
        c.dcd = ic[SC_DCD];
        c.rx = ic[SC_RX];
        c.tx = ic[SC_TX];
        c.frame = ic[SC_FRAME];
        c.overrun = ic[SC_OVERRUN];
        c.parity = ic[SC_PARITY];
        c.brk = ic[SC_BRK];
        c.buf_overrun = ic[SC_BUF_OVERRUN];
    }
    return ioctl_put(c, arg);
}

extern "C" int serial_wait_line_change(wait_queue_head* changes, const int* icount, unsigned long arg) {
    // Only the first four counters are copied, so the CTS, DSR, RNG and DCD indexes must all be
    // below 4.
    int cprev[4];
    {
        irq_save_guard guard;
        memcpy(cprev, icount, sizeof cprev);
    }
    for (;;) {
        interruptible_sleep_on(changes);
        if (current->signal_pending) return -ERESTARTSYS;
        int cnow[4];
        {
            irq_save_guard guard;
            memcpy(cnow, icount, sizeof cnow);
        }
        // A wake-up with nothing counted means that the port was shut down.
        if (cnow[SC_RNG] == cprev[SC_RNG] && cnow[SC_DSR] == cprev[SC_DSR] &&
            cnow[SC_DCD] == cprev[SC_DCD] && cnow[SC_CTS] == cprev[SC_CTS])
            return -EIO;
        if (((arg & TIOCM_RNG) && cnow[SC_RNG] != cprev[SC_RNG]) ||
            ((arg & TIOCM_DSR) && cnow[SC_DSR] != cprev[SC_DSR]) ||
            ((arg & TIOCM_CAR) && cnow[SC_DCD] != cprev[SC_DCD]) ||
            ((arg & TIOCM_CTS) && cnow[SC_CTS] != cprev[SC_CTS]))
            return 0;
        // Only unrequested lines changed: their new counts become the baseline and the wait goes
        // on.
        memcpy(cprev, cnow, sizeof cprev);
    }
}
