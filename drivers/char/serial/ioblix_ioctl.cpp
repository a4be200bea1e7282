// The IOBlix serial ioctls: modem lines, soft carrier, settings, counters and line waits.
#include "ioblix.h"
#include "drivers/char/ioctl_arg.h"
#include "serial_counters.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <asm/system.h>

// serial_counters.cpp indexes this driver's icount array by the SC_ names, so both enumerations
// must agree in size and order.
static_assert(int(IOB_COUNTERS) == int(SC_COUNTERS) && int(IOB_OVERRUN) == int(SC_OVERRUN));

namespace {

// The input lines are read live through ioblix_msr, which also hands on any change bits the read
// clears. DTR and RTS come from the MCR shadow.
int get_signals(ioblix_port* p, unsigned long arg) {
    u8 msr = ioblix_msr(p);
    u8 mcr = p->MCR;
    u32 v = ((msr & UMSR_CTS) ? TIOCM_CTS : 0) | ((msr & UMSR_DSR) ? TIOCM_DSR : 0) |
            ((msr & UMSR_RI) ? TIOCM_RNG : 0) | ((msr & UMSR_DCD) ? TIOCM_CAR : 0) |
            ((mcr & MCR_DTR) ? TIOCM_DTR : 0) | ((mcr & MCR_RTS) ? TIOCM_RTS : 0);
    return ioctl_put(v, arg);
}

// Only DTR and RTS can change here; the other MCR bits, such as OUT2, are kept. With MCR at 0x0b,
// SERIAL_SET_LINES with just TIOCM_RTS gives (0x0b & ~0x03) | 0x02 = 0x0a.
int set_signals(ioblix_port* p, unsigned cmd, unsigned long arg) {
    u32 v;
    if (ioctl_get(v, arg)) return -EFAULT;
    irq_save_guard guard;
    u8 bits = u8(((v & TIOCM_DTR) ? MCR_DTR : 0) | ((v & TIOCM_RTS) ? MCR_RTS : 0));
    if (cmd == SERIAL_SET_LINE_BITS) p->MCR |= bits;
    else if (cmd == SERIAL_CLEAR_LINE_BITS) p->MCR &= u8(~bits);
    else p->MCR = u8((p->MCR & ~(MCR_DTR | MCR_RTS)) | bits);
    ioblix_out(p, UART_MCR, p->MCR);
    return 0;
}

}

extern "C" int ioblix_ioctl(tty* t, file*, unsigned cmd, unsigned long arg) {
    auto* p = static_cast<ioblix_port*>(t->driver_data);
    if (!p) return -ENODEV;
    switch (cmd) {
    case SERIAL_GET_LINES: return get_signals(p, arg);
    case SERIAL_SET_LINE_BITS:
    case SERIAL_CLEAR_LINE_BITS:
    case SERIAL_SET_LINES: return set_signals(p, cmd, arg);
    case TTY_GET_SOFTCAR: {
        u32 v = tty_cflag(t, CLOCAL) ? 1 : 0;
        return ioctl_put(v, arg);
    }
    case TTY_SET_SOFTCAR: {
        u32 v;
        if (ioctl_get(v, arg)) return -EFAULT;
        return tty_set_soft_carrier(t, v != 0);
    }
    case SERIAL_GET_SETTINGS: {
        int r = gs_getserial(&p->gs, reinterpret_cast<serial_settings*>(arg));
        return r < 0 ? r : 0;
    }
    case SERIAL_SET_SETTINGS: return gs_setserial(&p->gs, reinterpret_cast<serial_settings*>(arg));
    case SERIAL_GET_WILD:
    case SERIAL_SET_WILD: printk("TIOCSER?WILD ioctl obsolete, ignored.\n"); return 0;
    case SERIAL_GET_LINE_STATUS: {
        // TEMT is set only when both the FIFO and the shift register have emptied, so 1 means the
        // last bit has left.
        u32 v = (ioblix_in(p, UART_LSR) & LSR_TEMT) ? 1 : 0;
        return ioctl_put(v, arg);
    }
    // ioblix_set_real_termios turns IER_MSI off for CLOCAL without CRTSCTS, and then no interrupt
    // would wake the waiter. The inner block ends the guard before the sleep.
    case SERIAL_WAIT_LINES: {
        {
            irq_save_guard guard;
            p->IER |= IER_MSI;
            ioblix_out(p, UART_IER, p->IER);
        }
        return serial_wait_line_change(&p->delta_msr_wait, p->icount, arg);
    }
    case SERIAL_GET_COUNTERS: return serial_put_counters(p->icount, arg);
    default: return -ENOIOCTLCMD;
    }
}
