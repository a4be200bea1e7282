// The Amiga serial port's hardware side: speed and framing, start-up and shut-down, the
// receive, transmit and modem-status interrupt handlers, and the write wake-up.
#include "amiserial.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/irq.h>
#include <tavek/timer.h>
#include <tavek/capability.h>
#include <amiga/amigaints.h>
#include <asm/system.h>

extern "C" {
constinit serial_state amiserial_state = {};
// Filled by amiserial_sched_event, often from an interrupt, and emptied by the SERIAL_BH bottom
// half.
constinit task_queue amiserial_tq = LIST_HEAD_INIT(amiserial_tq);
}

namespace {

// The port the interrupt handlers serve; none while it is shut down.
async_struct* irq_port;
// DCD, CTS and DSR as the last poll saw them, in the CIA's low-is-asserted form. Start-up seeds it
// before the handler can run for the port.
u8 last_modem_state;

// INTENA and INTREQ change only the bits named in the write: with IF_SETCLR those bits are set,
// without it they are cleared.
void intena(u16 bits) { custom_write(INTENA, bits); }
void intreq(u16 bits) { custom_write(INTREQ, bits); }

// Enabling alone might bring no interrupt, as the transmit buffer may have emptied long ago and
// its request been cleared. Raising the request by hand makes tx_interrupt run and send the first
// byte.
void tx_enable_and_request() {
    intena(IF_SETCLR | IF_TBE);
    intreq(IF_SETCLR | IF_TBE);
}
void tx_disable_and_clear() {
    intena(IF_TBE);
    intreq(IF_TBE);
}

// Takes one character from SERDATR into the terminal's flip buffer with a flag for its condition.
// A character that finds the buffer full is not stored, but the buffer is still pushed.
void receive_chars(async_struct* info) {
    tty* t = info->tty;
    serial_state* state = info->state;
    // Data and overrun bit come from a single read, made before the request is cleared, because
    // clearing RBF also resets the overrun bit.
    u16 data = custom_read(SERDATR);
    intreq(IF_RBF);

    int status = UART_LSR_DR;
    // Eight zero data bits with a zero where the stop bit should be mean that the line was held
    // low, which is a break.
    if (!(data & 0x1ff)) status |= UART_LSR_BI;
    if (data & SDR_OVRUN) status |= UART_LSR_OE;

    if (t->flip.count < TTY_FLIPBUF_SIZE) {
        u8 ch = u8(data);
        *t->flip.char_buf_ptr = ch;
        *t->flip.flag_buf_ptr = TTY_NORMAL;
        state->icount[IC_RX]++;
        bool keep = true;
        if (status & (UART_LSR_BI | UART_LSR_PE | UART_LSR_FE | UART_LSR_OE)) {
            if (status & UART_LSR_BI) {
                status &= ~(UART_LSR_FE | UART_LSR_PE);
                state->icount[IC_BRK]++;
            } else if (status & UART_LSR_PE) {
                state->icount[IC_PARITY]++;
            } else if (status & UART_LSR_FE) {
                state->icount[IC_FRAME]++;
            }
            if (status & UART_LSR_OE) state->icount[IC_OVERRUN]++;
            // The ignore mask is tested before the read mask: the first drops the character, the
            // second only removes the flag. A break with IGNBRK, BRKINT and PARMRK all off
            // therefore arrives as an ordinary zero byte.
            if (status & info->ignore_status_mask) keep = false;
            status &= info->read_status_mask;
            if (keep) {
                if (status & UART_LSR_BI) {
                    *t->flip.flag_buf_ptr = TTY_BREAK;
                    if (info->flags & ASYNC_SAK) do_SAK(t);
                } else if (status & UART_LSR_PE) {
                    *t->flip.flag_buf_ptr = TTY_PARITY;
                } else if (status & UART_LSR_FE) {
                    *t->flip.flag_buf_ptr = TTY_FRAME;
                }
                // An overrun takes a second entry after the character, since it concerns what was
                // lost and not the character itself. With a single free entry left the character
                // is kept and the marker omitted.
                if ((status & UART_LSR_OE) && t->flip.count < TTY_FLIPBUF_SIZE - 1) {
                    t->flip.count++;
                    t->flip.flag_buf_ptr++;
                    t->flip.char_buf_ptr++;
                    *t->flip.flag_buf_ptr = TTY_OVERRUN;
                }
            }
        }
        if (keep) {
            t->flip.flag_buf_ptr++;
            t->flip.char_buf_ptr++;
            t->flip.count++;
        }
    }
    tty_flip_buffer_push(t);
    info->last_active = jiffies;
}

// Sends one byte for each interrupt: a pending x_char first, even when output is stopped, then the
// ring. The request is cleared before SERDAT is written, because clearing it afterwards could wipe
// out the request raised by the new byte.
void transmit_chars(async_struct* info) {
    intreq(IF_TBE);
    if (info->x_char) {
        // Bit 8 is the stop bit, which SERDAT expects from software above the eight data bits.
        custom_write(SERDAT, u16(info->x_char) | 0x100);
        info->state->icount[IC_TX]++;
        info->x_char = 0;
        return;
    }
    // With nothing to send the interrupt is turned off. amiserial_tx_start or a returning CTS
    // turns it on again.
    if (info->xmit_head == info->xmit_tail || info->tty->stopped || info->tty->hw_stopped) {
        info->IER &= ~UART_IER_THRI;
        intena(IF_TBE);
        return;
    }
    custom_write(SERDAT, u16(info->xmit_buf[info->xmit_tail]) | 0x100);
    info->xmit_tail = (info->xmit_tail + 1) & (SERIAL_XMIT_SIZE - 1);
    info->state->icount[IC_TX]++;
    // Writers are woken while fewer than 256 of the ring's 4096 bytes remain, so that they can
    // refill it before the line falls idle.
    if (xmit_count(info) < 256) amiserial_sched_event(info, 0);
    if (info->xmit_head == info->xmit_tail) {
        intena(IF_TBE);
        info->IER &= ~UART_IER_THRI;
    }
}

void rx_interrupt(int, void*, exception_frame*) {
    async_struct* info = irq_port;
    if (!info || !info->tty) return;
    receive_chars(info);
    info->last_active = jiffies;
}

void tx_interrupt(int, void*, exception_frame*) {
    // The request may have been raised by tx_enable_and_request while a byte still waits in the
    // buffer, so SERDATR decides whether another can be written.
    if (!(custom_read(SERDATR) & SDR_TBE)) return;
    async_struct* info = irq_port;
    if (!info || !info->tty) return;
    transmit_chars(info);
    info->last_active = jiffies;
}

// Runs at every vertical blank and compares the three inputs with the previous poll, so a pulse
// that comes and goes between two blanks is not seen. Without UART_IER_MSI it does nothing:
// neither the counters nor the waiters on delta_msr_wait see a change.
void modem_status_interrupt(int, void*, exception_frame*) {
    async_struct* info = irq_port;
    if (!info || !(info->IER & UART_IER_MSI)) return;
    u8 status = ciab_pra() & (SER_DCD | SER_CTS | SER_DSR);
    u8 dstatus = status ^ last_modem_state;
    last_modem_state = status;
    if (!dstatus) return;
    serial_state* state = info->state;
    if (dstatus & SER_DSR) state->icount[IC_DSR]++;
    if (dstatus & SER_DCD) state->icount[IC_DCD]++;
    if (dstatus & SER_CTS) state->icount[IC_CTS]++;
    wake_up_interruptible(&info->delta_msr_wait);

    tty* t = info->tty;
    if ((info->flags & ASYNC_CHECK_CD) && (dstatus & SER_DCD)) {
        // A low DCD means that carrier has arrived, which lets a blocked open go on. A high one
        // hangs the terminal up, unless a callout session asked to be spared.
        if (!(status & SER_DCD)) {
            wake_up_interruptible(&info->open_wait);
        } else if (!((info->flags & ASYNC_CALLOUT_ACTIVE) && (info->flags & ASYNC_CALLOUT_NOHUP))) {
            if (t) tty_hangup(t);
        }
    }
    if ((info->flags & ASYNC_CTS_FLOW) && t) {
        // transmit_chars turned its interrupt off when it saw hw_stopped, so clearing the flag is
        // not enough: output resumes only once the interrupt is enabled and requested again.
        if (t->hw_stopped) {
            if (!(status & SER_CTS)) {
                t->hw_stopped = 0;
                info->IER |= UART_IER_THRI;
                tx_enable_and_request();
                amiserial_sched_event(info, 0);
            }
        } else if (status & SER_CTS) {
            t->hw_stopped = 1;
            info->IER &= ~UART_IER_THRI;
            tx_disable_and_clear();
        }
    }
}

void do_softint(void* data) {
    async_struct* info = static_cast<async_struct*>(data);
    tty* t = info->tty;
    if (!t) return;
    // The bit is taken and cleared in one atomic step, so an event raised from here on sets it
    // afresh and is not lost.
    if (__atomic_fetch_and(&info->event, ~1ul, __ATOMIC_SEQ_CST) & 1) {
        if (tty_flag(t, TTYF_WRITE_WAKEUP) && t->ldisc.write_wakeup) t->ldisc.write_wakeup(t);
        wake_up_interruptible(&t->write_wait);
    }
}

}

// The event bit is set before the task is queued, so that do_softint finds it when it runs. Events
// raised before it has run merge into a single wake-up.
extern "C" void amiserial_sched_event(async_struct* info, int event) {
    __atomic_fetch_or(&info->event, 1ul << event, __ATOMIC_SEQ_CST);
    info->tqueue.routine = do_softint;
    info->tqueue.data = info;
    queue_task(&info->tqueue, &amiserial_tq);
    mark_bh(SERIAL_BH);
}

extern "C" void amiserial_tx_start(async_struct* info) {
    info->IER |= UART_IER_THRI;
    tx_enable_and_request();
}

// Drives DTR and RTS from the modem-control shadow: the lines are low when asserted.
extern "C" void amiserial_set_lines(async_struct* info) {
    // The port register is read, changed and written back as one step, so that its other bits keep
    // their values.
    irq_save_guard guard;
    u8 pra = ciab_pra();
    pra |= SER_DTR | SER_RTS;
    if (info->MCR & SER_DTR) pra &= ~SER_DTR;
    if (info->MCR & SER_RTS) pra &= ~SER_RTS;
    io_write8(CIAB_PHYS + CIA_PRA, pra);
}

// Turns the terminal's termios into the divisor, the flow and carrier flags and the two receive
// masks, then programs SERPER. Without a terminal or termios it changes nothing.
extern "C" void amiserial_change_speed(async_struct* info, struct termios* old) {
    tty* t = info->tty;
    if (!t || !t->termios) return;
    u32 cflag = t->termios->c_cflag;
    int cval = UART_LCR_WLEN8, bits = 10;
    if (cflag & CSTOPB) {
        cval |= UART_LCR_STOP;
        bits++;
    }
    if (cflag & PARENB) {
        cval |= UART_LCR_PARITY;
        bits++;
    }
    if (!(cflag & PARODD)) cval |= UART_LCR_EPAR;

    int baud_base = info->state->baud_base;
    int quot = 0;
    // quot comes out as 0 when the rate exceeds baud_base or the custom divisor is 0. The first
    // pass then puts the old speed back into c_cflag and tries once more; if that fails too, or
    // there is no old setting, 9600 is used.
    for (int attempt = 0; attempt < 2 && !quot; ++attempt) {
        int baud = tty_get_baud_rate(t);
        if (!baud) baud = 9600;
        if (baud == 38400 && (info->flags & ASYNC_SPD_MASK) == ASYNC_SPD_CUST)
            quot = info->state->custom_divisor;
        else if (baud == 134)
            quot = (2 * baud_base / 269);
        else
            quot = baud_base / baud;
        if (!quot && old && attempt == 0) {
            t->termios->c_cflag = (t->termios->c_cflag & ~CBAUD) | (old->c_cflag & CBAUD);
            continue;
        }
        break;
    }
    if (!quot) quot = baud_base / 9600;
    // A period register holds 15 bits; a divisor beyond it would wrap to a fast rate.
    if (quot > 0x8000) quot = 0x8000;
    if (quot < 1) quot = 1;
    info->quot = quot;
    info->timeout = int((u64(info->xmit_fifo_size) * bits * HZ * quot) / u64(baud_base)) + 2;

    // The modem poll is needed only for carrier timing, CTS flow control or carrier checking. With
    // CLOCAL set and the other two off, modem_status_interrupt stays idle.
    info->IER &= ~UART_IER_MSI;
    if (info->flags & ASYNC_HARDPPS_CD) info->IER |= UART_IER_MSI;
    if (cflag & CRTSCTS) {
        info->flags |= ASYNC_CTS_FLOW;
        info->IER |= UART_IER_MSI;
    } else {
        info->flags &= ~ASYNC_CTS_FLOW;
    }
    if (cflag & CLOCAL) {
        info->flags &= ~ASYNC_CHECK_CD;
    } else {
        info->flags |= ASYNC_CHECK_CD;
        info->IER |= UART_IER_MSI;
    }

    info->read_status_mask = UART_LSR_OE | UART_LSR_DR;
    if (tty_iflag(t, INPCK)) info->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
    if (tty_iflag(t, BRKINT | PARMRK)) info->read_status_mask |= UART_LSR_BI;
    info->ignore_status_mask = 0;
    if (tty_iflag(t, IGNPAR)) info->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
    if (tty_iflag(t, IGNBRK)) {
        info->ignore_status_mask |= UART_LSR_BI;
        if (tty_iflag(t, IGNPAR)) info->ignore_status_mask |= UART_LSR_OE;
    }
    if (!(cflag & CREAD)) info->ignore_status_mask |= UART_LSR_DR;

    irq_save_guard guard;
    // quot is between 1 and 0x8000 here, so quot - 1 fits in 15 bits and leaves bit 15 free to
    // select nine-bit receive. A base of 3546895 at 9600 baud gives quot 369 and a period of 368.
    u16 serper = u16(quot - 1);
    if (cflag & PARENB) serper |= 0x8000;
    custom_write(SERPER, serper);
    info->LCR = cval;
}

extern "C" int amiserial_startup(async_struct* info) {
    // The allocation may sleep, so it comes before the guard. Another opener may have finished the
    // start-up meanwhile, in which case the page is given back; it is also given back if the port
    // already has a buffer.
    unsigned long page = get_zeroed_page(gfp_kernel);
    if (!page) return -ENOMEM;
    {
        irq_save_guard guard;
        if (info->flags & ASYNC_INITIALIZED) {
            free_page(page);
            return 0;
        }
        if (info->xmit_buf) free_page(page);
        else info->xmit_buf = reinterpret_cast<u8*>(page);
    }
    intreq(IF_RBF);
    int retval = request_irq(IRQ_AMIGA_VERTB, modem_status_interrupt, irqf_shared,
                             "serial status", info);
    if (retval) {
        // An administrator's open succeeds with the terminal marked as failed, so that the
        // settings can still be corrected. ASYNC_INITIALIZED stays clear, and setting them runs
        // this function again.
        if (capable(CAP_SYS_ADMIN)) {
            if (info->tty) tty_set_flag(info->tty, TTYF_IO_ERROR);
            return 0;
        }
        return retval;
    }
    {
        irq_save_guard guard;
        intena(IF_SETCLR | IF_RBF | IF_TBE);
        info->IER = UART_IER_MSI;
        // Taken before the handlers are given the port, or the first poll would report changes
        // that never happened.
        last_modem_state = ciab_pra() & (SER_DCD | SER_CTS | SER_DSR);
        irq_port = info;
        info->MCR = 0;
        // A speed of zero (B0) means hung up, so DTR and RTS are raised only for a real speed.
        if (info->tty && info->tty->termios->c_cflag & CBAUD) info->MCR = SER_DTR | SER_RTS;
    }
    amiserial_set_lines(info);
    if (info->tty) tty_clear_flag(info->tty, TTYF_IO_ERROR);
    info->xmit_head = info->xmit_tail = 0;
    if (info->tty) {
        int spd = info->flags & ASYNC_SPD_MASK;
        info->tty->alt_speed = spd == ASYNC_SPD_HI ? 57600 : spd == ASYNC_SPD_VHI ? 115200
                               : spd == ASYNC_SPD_SHI ? 230400 : spd == ASYNC_SPD_WARP ? 460800 : 0;
    }
    amiserial_change_speed(info, nullptr);
    info->flags |= ASYNC_INITIALIZED;
    return 0;
}

// Undoes amiserial_startup; a second call returns at once. irq_port is cleared first, so the
// handlers no longer touch the port when its buffer is freed.
extern "C" void amiserial_shutdown(async_struct* info) {
    if (!(info->flags & ASYNC_INITIALIZED)) return;
    {
        irq_save_guard guard;
        wake_up_interruptible(&info->delta_msr_wait);
        irq_port = nullptr;
    }
    free_irq(IRQ_AMIGA_VERTB, info);
    irq_save_guard guard;
    if (info->xmit_buf) {
        free_page(reinterpret_cast<unsigned long>(info->xmit_buf));
        info->xmit_buf = nullptr;
    }
    info->IER = 0;
    intena(IF_TBE | IF_RBF);
    // ADKCON also follows the set-or-clear rule: written without the set bit, this ends a break
    // still being sent.
    custom_write(ADKCON, ADK_UARTBRK);
    // Without HUPCL the lines stay as they are, so that a modem keeps its connection after the
    // close.
    if (!info->tty || tty_cflag(info->tty, HUPCL)) info->MCR &= ~(SER_DTR | SER_RTS);
    amiserial_set_lines(info);
    if (info->tty) tty_set_flag(info->tty, TTYF_IO_ERROR);
    info->flags &= ~ASYNC_INITIALIZED;
}

// The handlers find their port through irq_port, so the address passed here serves only to
// identify them to free_irq. If the second request fails the first is undone.
extern "C" int amiserial_request_irqs() {
    int r = request_irq(IRQ_AMIGA_TBE, tx_interrupt, 0, "serial TX", &amiserial_state);
    if (r) return r;
    r = request_irq(IRQ_AMIGA_RBF, rx_interrupt, irqf_interrupts_off, "serial RX", &amiserial_state);
    if (r) free_irq(IRQ_AMIGA_TBE, &amiserial_state);
    return r;
}
