// The IOBlix board operations for the generic serial layer: UART start-up and shut-down,
// the interrupt enables, line settings, draining at close, open, throttling and break.
#include "ioblix.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <tavek/capability.h>
#include <asm/system.h>

namespace {

// The cast holds only while gs is the first member of ioblix_port.
ioblix_port* iob(gs_port* g) { return reinterpret_cast<ioblix_port*>(g); }
ioblix_port* iob_of(tty* t) { return t ? static_cast<ioblix_port*>(t->driver_data) : nullptr; }

// The enhanced registers hide behind LCR 0xbf; the sequence must not be split.
void write_efr(ioblix_port* p, u8 efr, u8 lcr_after) {
    // Under LCR 0xbf, register 2 is EFR instead of IIR and FCR, so an interrupt handler running in
    // between would read the wrong register. Callers therefore hold interrupts off. p->LCR is not
    // updated; lcr_after is simply what the register is left with.
    ioblix_out(p, UART_LCR, LCR_ENHANCED);
    ioblix_out(p, UART_EFR, efr);
    ioblix_out(p, UART_LCR, lcr_after);
}

void ioblix_disable_rx_ints(gs_port* g) {
    ioblix_port* p = iob(g);
    irq_save_guard guard;
    p->IER &= u8(~(IER_RDI | IER_RLSI | IER_MSI));
    ioblix_out(p, UART_IER, p->IER);
}

// Going through ioblix_msr means that a change noticed by this poll is still counted and acted on.
int ioblix_get_CD(gs_port* g) { return (ioblix_msr(iob(g)) & UMSR_DCD) ? 1 : 0; }

void ioblix_shutdown_port(gs_port* g) {
    ioblix_port* p = iob(g);
    // Sleepers in serial_wait_line_change wake, find their counters unchanged and return -EIO
    // instead of waiting on a closed port.
    wake_up_interruptible(&p->delta_msr_wait);
    irq_save_guard guard;
    g->flags &= ~GS_ACTIVE;
    // DTR and RTS fall only if HUPCL asks for it or no terminal is left; otherwise the other end
    // still sees the lines up.
    if (!g->tty || (g->tty->termios->c_cflag & HUPCL)) p->MCR &= u8(~(MCR_DTR | MCR_RTS));
    p->IER = 0;
    ioblix_out(p, UART_IER, 0);
    p->LCR &= u8(~LCR_SBC);
    ioblix_out(p, UART_LCR, p->LCR);
    p->MCR &= u8(~MCR_OUT2);
    ioblix_out(p, UART_MCR, p->MCR);
    // The first write empties both FIFOs, the second switches them off.
    ioblix_out(p, UART_FCR, FCR_CLEAR_BOTH);
    ioblix_out(p, UART_FCR, 0);
    // The sleep bit in IER can be changed only while EFR_ECB is set. So the enhanced bits are
    // unlocked, sleep is set, and the last write locks them again with sleep still on.
    write_efr(p, EFR_ECB, 0);
    ioblix_out(p, UART_IER, IER_SLEEP);
    write_efr(p, 0, 0);
}

// Answers 1 while the transmitter is busy and 0 once it is empty. It also runs the DSR loss clock,
// which moves only when this is called: if DSR is first seen missing at jiffies 10000, a call at
// 16001 or later throws the buffered output away and answers 0. DSR coming back resets the clock.
int ioblix_chars_in_buffer(gs_port* g) {
    ioblix_port* p = iob(g);
    irq_save_guard guard;
    if (ioblix_msr(p) & UMSR_DSR) {
        p->dsr_loss_time = 0;
    } else if (!p->dsr_loss_time) {
        // Zero means "not running"; a start at jiffies 0 counts from 1.
        p->dsr_loss_time = jiffies ? jiffies : 1;
    } else if (time_after(jiffies, p->dsr_loss_time + IOBLIX_DSR_LOSS_LIMIT)) {
        p->dsr_loss_time = 0;
        g->xmit_cnt = 0;
        g->xmit_head = g->xmit_tail = 0;
        return 0;
    }
    return (ioblix_in(p, UART_LSR) & LSR_TEMT) ? 0 : 1;
}

// Waits for the transmitter to empty, in steps of at most 1000 ticks and no longer than
// 500 ticks in all, with interrupts on so that the UART is served meanwhile.
void ioblix_close(gs_port* g) {
    ioblix_port* p = iob(g);
    constexpr long step = 1000, bound = 500;
    unsigned long start = jiffies;
    while (!(ioblix_in(p, UART_LSR) & LSR_TEMT)) {
        long spent = long(jiffies - start);
        if (spent > bound) break;
        // The extra tick makes one full sleep pass the bound: at the start 501 ticks are slept,
        // spent is then 501 and the loop ends.
        long ticks = bound + 1 - spent < step ? bound + 1 - spent : step;
        // The state must be set before schedule_timeout, or the task would not really sleep. A
        // signal ends the wait early.
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(ticks);
        if (current->signal_pending) break;
    }
    ioblix_disable_tx_ints(g);
}

void ioblix_hungup(gs_port*) {}

void ioblix_getserial(gs_port* g, serial_settings* s) {
    ioblix_port* p = iob(g);
    s->type = p->type;
    s->line = p->line;
    s->port = p->uart_base;
    s->irq = p->irq;
    s->xmit_fifo_size = p->xmit_fifo_size;
}

}

extern "C" {

constinit gs_real_driver ioblix_board_operations = {
    .disable_tx_ints = ioblix_disable_tx_ints,
    .enable_tx_ints = ioblix_enable_tx_ints,
    .disable_rx_ints = ioblix_disable_rx_ints,
    .enable_rx_ints = ioblix_enable_rx_ints,
    .get_CD = ioblix_get_CD,
    .shutdown_port = ioblix_shutdown_port,
    .set_real_termios = ioblix_set_real_termios,
    .chars_in_buffer = ioblix_chars_in_buffer,
    .close = ioblix_close,
    .hungup = ioblix_hungup,
    .getserial = ioblix_getserial,
};

void ioblix_disable_tx_ints(gs_port* g) {
    ioblix_port* p = iob(g);
    irq_save_guard guard;
    p->IER &= u8(~IER_THRI);
    // GS_TX_INTEN is dropped together with the enable bit. ioblix_enable_tx_ints does not set it
    // again; that is left to its callers.
    g->flags &= ~GS_TX_INTEN;
    ioblix_out(p, UART_IER, p->IER);
}

// This is also what starts output: an empty holding register interrupts as soon as IER_THRI is on,
// and transmit_chars then sends the first bytes.
void ioblix_enable_tx_ints(gs_port* g) {
    ioblix_port* p = iob(g);
    irq_save_guard guard;
    p->IER |= IER_THRI;
    ioblix_out(p, UART_IER, p->IER);
}

void ioblix_enable_rx_ints(gs_port* g) {
    ioblix_port* p = iob(g);
    irq_save_guard guard;
    // Held back while throttled: the characters wait in the UART.
    p->IER |= (g->flags & IOBLIX_THROTTLED) ? u8(IER_MSI) : u8(IER_RDI | IER_RLSI | IER_MSI);
    ioblix_out(p, UART_IER, p->IER);
}

// Resets the UART to a known state with its FIFOs off. Line settings, speed and FIFOs come later
// from ioblix_set_real_termios.
int ioblix_startup(ioblix_port* p, tty* t) {
    irq_save_guard guard;
    write_efr(p, EFR_ECB, LCR_ENHANCED);
    ioblix_out(p, UART_IER, 0);
    ioblix_out(p, UART_LCR, 0);
    write_efr(p, EFR_ECB, 0);
    ioblix_out(p, UART_FCR, FCR_ENABLE);
    ioblix_out(p, UART_FCR, FCR_CLEAR_BOTH);
    ioblix_out(p, UART_FCR, 0);
    // An absent chip reads as all ones. An administrator still gets the port, marked with an I/O
    // error, so that its settings can be changed; others get -ENODEV.
    if (ioblix_in(p, UART_LSR) == 0xff) {
        if (capable(CAP_SYS_ADMIN)) {
            if (t) tty_set_flag(t, TTYF_IO_ERROR);
            return 0;
        }
        return -ENODEV;
    }
    // Eight data bits, no parity and one stop bit, until the terminal settings are applied.
    ioblix_out(p, UART_LCR, 3);
    p->LCR = 3;
    // Changes and errors from before this open would interrupt at once: they are read away.
    ioblix_in(p, UART_LSR);
    ioblix_in(p, UART_MSR);
    ioblix_in(p, UART_IIR);
    // DTR and RTS start low and rise when a nonzero speed is set.
    p->MCR = MCR_OUT2;
    p->IER = 0;
    p->EFR = 0;
    ioblix_out(p, UART_MCR, p->MCR);
    // The shadow was just zeroed, so IER becomes 0x0d, or 0x08 if the port is still throttled.
    ioblix_enable_rx_ints(&p->gs);
    // No valid speed equals 0, so the next settings call must write FCR. Otherwise a port reopened
    // at its old speed would keep the FIFOs off.
    p->last_rate = 0;
    if (t) tty_clear_flag(t, TTYF_IO_ERROR);
    return 0;
}

// The new register values are worked out on copies first and written in one stretch with
// interrupts off at the end.
int ioblix_set_real_termios(gs_port* g) {
    ioblix_port* p = iob(g);
    tty* t = g->tty;
    if (!t || !t->termios) return 0;
    u32 cflag = t->termios->c_cflag, iflag = t->termios->c_iflag;
    u8 lcr = u8((cflag & CSIZE) >> 8);
    if (cflag & CSTOPB) lcr |= 0x04;
    // 0x08 turns parity on as odd, and 0x10 on top makes it even. Seven data bits (code 2) with
    // even parity give 0x02 | 0x18 = 0x1a.
    if (cflag & PARENB) lcr |= (cflag & PARODD) ? 0x08 : 0x18;

    u8 ier = p->IER, mcr = p->MCR, efr = p->EFR;
    // Modem status interrupts are needed if either carrier or CTS matters, so only CLOCAL without
    // CRTSCTS turns them off.
    if ((cflag & CLOCAL) && !(cflag & CRTSCTS)) ier &= u8(~IER_MSI);
    else ier |= IER_MSI;
    if (cflag & CLOCAL) g->flags &= ~ASYNC_CHECK_CD;
    else g->flags |= ASYNC_CHECK_CD;
    if (cflag & CRTSCTS) {
        g->flags |= ASYNC_CTS_FLOW;
        efr |= EFR_CTS;
    } else {
        g->flags &= ~ASYNC_CTS_FLOW;
        efr &= u8(~EFR_CTS);
    }
    int rate = g->baud;
    // Speed 0 means hang up: the modem lines drop, and the UART keeps its old speed and format.
    if (rate <= 0) {
        irq_save_guard guard;
        p->MCR &= u8(~(MCR_DTR | MCR_RTS));
        ioblix_out(p, UART_MCR, p->MCR);
        return 0;
    }
    mcr |= MCR_DTR;
    // A throttled terminal with CRTSCTS keeps RTS as it is; raising it would invite the data that
    // ioblix_throttle is holding off.
    if (!(cflag & CRTSCTS) || !tty_flag(t, TTYF_THROTTLED)) mcr |= MCR_RTS;

    // Speed 134 stands for 134.5, so both sides are doubled: 3000000 / 269 = 11152. At 9600 the
    // result is 1500000 / 9600 = 156, rounded down.
    long long quotient = rate == 134 ? 2LL * g->baud_base / 269 : (long long)g->baud_base / rate;
    // The divisor latch holds 1 to 0xffff: faster or slower rates take the nearest end.
    int divisor = quotient < 1 ? 1 : quotient > 0xffff ? 0xffff : int(quotient);
    bool new_rate = rate != p->last_rate;
    // Slow lines interrupt at the lowest FIFO level, so characters are not kept waiting; from 2400
    // up, a high trigger saves interrupts.
    u8 fcr = rate > 2399 ? FCR_TRIGGER_HIGH : FCR_ENABLE;

    // INPCK adds the parity and framing bits, 0x0c. receive_chars drops a character only for bits
    // found in this mask and in the ignore mask.
    u8 read_mask = (iflag & INPCK) ? 0x2f : 0x23;
    if (iflag & (BRKINT | PARMRK)) read_mask |= LSR_BI;
    u8 ignore = 0;
    if (iflag & IGNPAR) ignore |= LSR_PE | LSR_FE;
    if (iflag & IGNBRK) ignore |= (iflag & IGNPAR) ? u8(LSR_BI | LSR_OE) : u8(LSR_BI);
    if (!(cflag & CREAD)) ignore |= LSR_DR;
    p->read_status_mask = read_mask;
    p->ignore_status_mask = ignore;

    // The UART cooks nothing: the discipline may skip its input work only where it would
    // do none anyway, so flow control, line editing, echo and signals stay its own.
    u32 cooked_iflag = 0x11c0 | ISTRIP | PARMRK | IXON;
    u32 cooked_lflag = 0x80 | ICANON | ISIG | ECHO;
    if (!(iflag & cooked_iflag) && !tty_lflag(t, cooked_lflag)) tty_set_flag(t, TTYF_HW_COOK_IN);
    else tty_clear_flag(t, TTYF_HW_COOK_IN);
    if ((t->termios->c_oflag & 0x1ffff) == 0x1) tty_set_flag(t, TTYF_HW_COOK_OUT);
    else tty_clear_flag(t, TTYF_HW_COOK_OUT);

    irq_save_guard guard;
    p->IER = ier;
    p->MCR = mcr;
    p->EFR = efr;
    // EFR_ECB stays set while IER and MCR are written, so that their enhanced bits can change too.
    // The later plain EFR write locks them again.
    write_efr(p, u8(efr | EFR_ECB), p->LCR);
    ioblix_out(p, UART_IER, p->IER);
    ioblix_out(p, UART_MCR, p->MCR);
    if (new_rate) {
        p->FCR = fcr;
        ioblix_out(p, UART_FCR, fcr);
        p->last_rate = rate;
    }
    ioblix_out(p, UART_LCR, LCR_ENHANCED);
    ioblix_out(p, UART_EFR, p->EFR);
    p->LCR = lcr;
    // With DLAB set, registers 0 and 1 are the divisor latch: 11152 is 0x2b90, so DLL gets 0x90
    // and DLM 0x2b. An interrupt here would read the latch as data, hence the guard. The last LCR
    // write brings the normal registers back.
    ioblix_out(p, UART_LCR, u8(lcr | LCR_DLAB));
    ioblix_out(p, UART_DLL, u8(divisor));
    ioblix_out(p, UART_DLM, u8(divisor >> 8));
    ioblix_out(p, UART_LCR, lcr);
    return 0;
}

int ioblix_open(tty* t, file* f) {
    int index = int(dev_minor(t->device)) - t->driver.minor_start;
    if (index < 0 || index >= t->driver.num || index >= IOBLIX_MAX_PORTS) return -ENODEV;
    ioblix_port* p = &ioblix_ports[index];
    gs_port* g = &p->gs;
    // The UART is reset only for the port's first user: later opens keep its settings.
    if (!(g->flags & ASYNC_INITIALIZED)) {
        int retval = ioblix_startup(p, t);
        if (retval) return retval;
    }
    tty* previous;
    int retval = gs_claim_port(g, p, t, &previous);
    if (retval) return retval;
    // The layer cleared the terminal's error mark; an administrator's open of a missing UART
    // keeps it, so that nothing waits on a UART that never answers.
    if (ioblix_in(p, UART_LSR) == 0xff) tty_set_flag(t, TTYF_IO_ERROR);
    {
        // The port must be active before its enables return, because ioblix_interrupt zeroes IER
        // on a port that is not.
        irq_save_guard guard;
        g->flags |= GS_ACTIVE;
        ioblix_out(p, UART_IER, p->IER);
    }
    return gs_finish_open(g, t, f, previous);
}

void ioblix_throttle(tty* t) {
    ioblix_port* p = iob_of(t);
    if (!p) return;
    irq_save_guard guard;
    bool any = false;
    if (tty_iflag(t, IXOFF)) {
        // The 0x100 marks the character as pending even if VSTOP is 0; 0x13 is stored as 0x113.
        p->x_char = 0x100 | tty_cc(t, VSTOP);
        ioblix_enable_tx_ints(&p->gs);
        any = true;
    }
    if (tty_cflag(t, CRTSCTS)) {
        p->MCR &= u8(~MCR_RTS);
        ioblix_out(p, UART_MCR, p->MCR);
        any = true;
    }
    // Without either kind of flow control the sender cannot be stopped, so reception goes on.
    // Otherwise only the receive interrupts go off, and line changes are still reported.
    if (any) {
        p->gs.flags |= IOBLIX_THROTTLED;
        p->IER &= u8(~(IER_RDI | IER_RLSI));
        ioblix_out(p, UART_IER, p->IER);
    }
}

void ioblix_unthrottle(tty* t) {
    ioblix_port* p = iob_of(t);
    if (!p) return;
    irq_save_guard guard;
    if (tty_iflag(t, IXOFF)) {
        // A stop character that has not gone out yet is simply cancelled, since the other end was
        // not stopped. Otherwise a start character is queued.
        if (p->x_char) p->x_char = 0;
        else {
            p->x_char = 0x100 | tty_cc(t, VSTART);
            ioblix_enable_tx_ints(&p->gs);
        }
    }
    if (tty_cflag(t, CRTSCTS)) {
        p->MCR |= MCR_RTS;
        ioblix_out(p, UART_MCR, p->MCR);
    }
    bool was = p->gs.flags & IOBLIX_THROTTLED;
    // The flag must fall first, because ioblix_enable_rx_ints tests it. A port that is not active
    // keeps its interrupts off.
    p->gs.flags &= ~IOBLIX_THROTTLED;
    if (was && (p->gs.flags & GS_ACTIVE)) ioblix_enable_rx_ints(&p->gs);
}

// State -1 starts the break and any other value ends it. ioblix_set_real_termios builds LCR
// afresh, so new settings end a break too.
void ioblix_break(tty* t, int state) {
    ioblix_port* p = iob_of(t);
    if (!p) return;
    irq_save_guard guard;
    if (state == -1) p->LCR |= LCR_SBC;
    else p->LCR &= u8(~LCR_SBC);
    ioblix_out(p, UART_LCR, p->LCR);
}

}
