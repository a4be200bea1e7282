// The generic serial layer's port life: start-up, the blocking open with carrier detection
// and the dial-in/call-out exclusion, draining at close, hang-up and break delivery.
#include "generic_serial_internal.h"
#include <tavek/serial.h>
#include <tavek/tty.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <tavek/file_table.h>
#include <asm/system.h>

namespace {

// Takes a port from open to close on behalf of a board driver. gs_claim_port ties the terminal to
// the port, counts it and starts the port up; gs_finish_open then waits for carrier or refuses,
// and gs_open_failed undoes a refused open. The last gs_close drains the ring and shuts the board
// down, while a hang-up does so at once and frees the ring. The port's flags and count carry the
// state between these steps, and sleepers on open_wait and close_wait look at them again when
// woken.
gs_port* port_of(tty* t) { return t ? static_cast<gs_port*>(t->driver_data) : nullptr; }

int hangup_result(const gs_port* p) { return (p->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS; }

// A signal ends the sleep early, so a caller that loops has to test signal_pending itself.
void sleep_ticks(long ticks) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(ticks);
}

}

extern "C" int gs_real_chars_in_buffer(tty* t) {
    gs_port* p = port_of(t);
    if (!p) return 0;
    if (!p->rd->chars_in_buffer) return p->xmit_cnt;
    // The board may discard the ring when it asks its hardware: its count comes first.
    int in_hardware = p->rd->chars_in_buffer(p);
    return p->xmit_cnt + in_hardware;
}

// Returns 0 both when the output has gone and when time has run out; only a signal gives -EINTR. A
// timeout of 0 waits without a practical limit.
extern "C" int gs_wait_tx_flushed(gs_port* p, long timeout) {
    if (!p || p->count < 0 || !p->xmit_buf) return -EINVAL;
    int left = gs_real_chars_in_buffer(p->tty);
    if (!left) return 0;
    if (timeout == 0) timeout = 0x7fffffff;
    unsigned long end = jiffies;
    // A limited wait is lengthened by a time that grows with the backlog: 960 characters at 9600
    // add 960 * 2000 / 9600 = 200 ticks to the timeout.
    if (timeout != 0x7fffffff && p->baud > 0) end += (unsigned long)left * 2000 / unsigned(p->baud);
    while ((left = gs_real_chars_in_buffer(p->tty)) > 0 && time_before(jiffies, end + timeout)) {
        // Sleeps about as long as the rest should take. For 960 characters at 9600 that is 976 *
        // 1000 / 9600 + 1 = 102 ticks; with no rate known it polls every tick.
        long ticks = p->baud > 0 ? long((left + 16) * 1000 / p->baud) + 1 : 1;
        sleep_ticks(ticks);
        if (current->signal_pending) return -EINTR;
    }
    return 0;
}

extern "C" int gs_init_port(gs_port* p) {
    if (!gs_write_bounce) {
        unsigned long page = get_zeroed_page(gfp_kernel);
        if (!page) return -ENOMEM;
        // The allocation may sleep, and another open may have installed a page by then, so the
        // pointer is tested again and the spare page freed. The ring below is treated the same
        // way.
        if (gs_write_bounce) free_page(page);
        else gs_write_bounce = reinterpret_cast<u8*>(page);
    }
    if (p->flags & ASYNC_INITIALIZED) return 0;
    if (!p->xmit_buf) {
        unsigned long page = get_zeroed_page(gfp_kernel);
        if (!page) return -ENOMEM;
        if (p->xmit_buf) free_page(page);
        else p->xmit_buf = reinterpret_cast<u8*>(page);
    }
    {
        irq_save_guard guard;
        if (p->tty) tty_clear_flag(p->tty, TTYF_IO_ERROR);
        p->xmit_cnt = p->xmit_head = p->xmit_tail = 0;
    }
    // The settings change may sleep for output the hardware still holds, so it runs unmasked.
    gs_set_termios(p->tty, nullptr);
    irq_save_guard guard;
    p->flags |= ASYNC_INITIALIZED;
    // Cleared so that the first write turns the board's transmit interrupt on. Left set, it would
    // make gs_write believe the transmitter was already running.
    p->flags &= ~GS_TX_INTEN;
    return 0;
}

// Does nothing on a port that is not up, so a second call can't free the ring twice. The board's
// shutdown_port runs here with interrupts masked and therefore must not sleep.
extern "C" void gs_shutdown_port(gs_port* p) {
    if (!p || !(p->flags & ASYNC_INITIALIZED)) return;
    irq_save_guard guard;
    if (p->xmit_buf) {
        free_page((unsigned long)p->xmit_buf);
        p->xmit_buf = nullptr;
    }
    p->xmit_cnt = p->xmit_head = p->xmit_tail = 0;
    if (p->tty) tty_set_flag(p->tty, TTYF_IO_ERROR);
    p->rd->shutdown_port(p);
    p->flags &= ~ASYNC_INITIALIZED;
}

extern "C" void gs_hangup(tty* t) {
    gs_port* p = port_of(t);
    if (!p || !p->tty) return;
    gs_shutdown_port(p);
    p->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CALLOUT_ACTIVE | GS_ACTIVE);
    // Detached only after the shutdown, which needs the terminal to mark it with TTYF_IO_ERROR.
    p->tty = nullptr;
    p->count = 0;
    wake_up_interruptible(&p->open_wait);
}

extern "C" int gs_block_til_ready(gs_port* p, file* f) {
    if (!p || !p->tty) return 0;
    tty* t = p->tty;
    if (tty_hung_up_p(f) || (p->flags & ASYNC_CLOSING)) {
        // The closing port is waited for, but this open still fails: its result asks for a retry
        // or reports -EAGAIN, and a new attempt starts from a settled port.
        if (p->flags & ASYNC_CLOSING) interruptible_sleep_on(&p->close_wait);
        return hangup_result(p);
    }
    if (t->driver.subtype == SERIAL_TYPE_CALLOUT) {
        if (p->flags & ASYNC_NORMAL_ACTIVE) return -EBUSY;
        if ((p->flags & ASYNC_CALLOUT_ACTIVE) && (p->flags & ASYNC_SESSION_LOCKOUT) &&
            p->session != current->session)
            return -EBUSY;
        if ((p->flags & ASYNC_CALLOUT_ACTIVE) && (p->flags & ASYNC_PGRP_LOCKOUT) &&
            p->pgrp != current->process_group)
            return -EBUSY;
        p->flags |= ASYNC_CALLOUT_ACTIVE;
        return 0;
    }
    // These opens don't wait for carrier, but they still can't share the port with an active
    // call-out user.
    if ((f->f_flags & O_NONBLOCK) || tty_flag(t, TTYF_IO_ERROR)) {
        if (p->flags & ASYNC_CALLOUT_ACTIVE) return -EBUSY;
        p->flags |= ASYNC_NORMAL_ACTIVE;
        return 0;
    }
    // While call-out is active, the saved dial-in settings say whether carrier can be ignored.
    bool clocal = (p->flags & ASYNC_CALLOUT_ACTIVE) ? (p->normal_termios.c_cflag & CLOCAL)
                                                    : tty_cflag(t, CLOCAL);
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&p->open_wait, &wait);
    bool lowered = false;
    {
        irq_save_guard guard;
        if (!tty_hung_up_p(f)) {
            // The waiting open gives up its count so that the call-out user's close can bring the
            // port to 0. It is taken back after the loop, whatever the result.
            p->count--;
            lowered = true;
        }
    }
    p->blocked_open++;
    int retval = 0;
    for (;;) {
        int cd = p->rd->get_CD(p);
        set_current_state(TASK_INTERRUPTIBLE);
        // A hang-up or a close while this task slept leaves the port down, so the open can't go on
        // with it and has to be made anew.
        if (tty_hung_up_p(f) || !(p->flags & ASYNC_INITIALIZED)) {
            retval = hangup_result(p);
            break;
        }
        if (!(p->flags & ASYNC_CALLOUT_ACTIVE) && !(p->flags & ASYNC_CLOSING) && (clocal || cd)) break;
        if (current->signal_pending) {
            retval = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&p->open_wait, &wait);
    if (lowered) p->count++;
    p->blocked_open--;
    if (retval) return retval;
    p->flags |= ASYNC_NORMAL_ACTIVE;
    return 0;
}

extern "C" int gs_claim_port(gs_port* p, void* board_port, tty* t, tty** previous) {
    *previous = p->tty;
    // port_of reads this pointer back as a gs_port, so the board's structure must begin with one.
    t->driver_data = board_port;
    p->tty = t;
    p->count++;
    // Terminal and count are set first because the start-up applies the settings through p->tty.
    int retval = gs_init_port(p);
    if (retval) gs_open_failed(p, t, *previous);
    return retval;
}

extern "C" int gs_finish_open(gs_port* p, tty* t, file* f, tty* previous) {
    int retval = gs_block_til_ready(p, f);
    if (retval) {
        // A refused second open leaves the port to the terminal that has it.
        gs_open_failed(p, t, previous);
        return retval;
    }
    // Only the sole user has its side's saved settings restored; a further open leaves the line as
    // the first one set it.
    if (p->count == 1 && (p->flags & ASYNC_SPLIT_TERMIOS)) {
        *t->termios = t->driver.subtype == SERIAL_TYPE_NORMAL ? p->normal_termios : p->callout_termios;
        p->rd->set_real_termios(p);
    }
    p->session = current->session;
    p->pgrp = current->process_group;
    return 0;
}

extern "C" void gs_open_failed(gs_port* p, tty* t, tty* previous) {
    // Closing the refused terminal would take the port's count for its own and shut the port
    // down under the terminal that has it.
    if (t->count != 1 || p->count <= 1) return;
    irq_save_guard guard;
    // If call-out holds the port at 1 and a refused dial-in open made it 2, the count returns to 1
    // and p->tty to the call-out terminal. With driver_data null, gs_close then returns at once
    // for the refused one.
    p->count--;
    if (previous && previous != t) p->tty = previous;
    t->driver_data = nullptr;
}

extern "C" void gs_close(tty* t, file* f) {
    gs_port* p = port_of(t);
    if (!p) return;
    // The drain finds the ring through p->tty, which another terminal's close may have cleared;
    // without it the output would count as empty.
    if (!p->tty) p->tty = t;
    // The hang-up has already reset the count and shut the port down, so only the board is told.
    if (tty_hung_up_p(f)) {
        p->rd->hungup(p);
        return;
    }
    {
        irq_save_guard guard;
        // On the terminal's last close a differing port count is forced to 1, so that the
        // decrement reaches 0 and the shutdown takes place.
        if (t->count == 1 && p->count != 1) {
            printk("<3>gs: gs_close: bad port count; tty->count is 1, port count is %d\n", p->count);
            p->count = 1;
        }
        if (--p->count < 0) {
            printk("<3>gs: gs_close: bad port count: %d\n", p->count);
            p->count = 0;
        }
        if (p->count) return;
        p->flags |= ASYNC_CLOSING;
    }
    if (p->flags & ASYNC_NORMAL_ACTIVE) p->normal_termios = *t->termios;
    if (p->flags & ASYNC_CALLOUT_ACTIVE) p->callout_termios = *t->termios;
    // A port that is not up has been closed and shut down already, by the terminal that had it
    // while this one's open waited (the call-out side closing under a blocked dial-in open):
    // the board must not close and shut it down twice.
    bool up = p->flags & ASYNC_INITIALIZED;
    t->closing = 1;
    if (up) {
        // Input is stopped before the drain, which may sleep for long, so that no more arrives for
        // a terminal that is going away.
        p->rd->disable_rx_ints(p);
        if (p->closing_wait != GS_CLOSING_WAIT_NONE) gs_wait_tx_flushed(p, p->closing_wait);
    }
    p->flags &= ~GS_ACTIVE;
    if (t->driver.flush_buffer) t->driver.flush_buffer(t);
    if (t->ldisc.flush_buffer) t->ldisc.flush_buffer(t);
    t->closing = 0;
    p->event = 0;
    if (up) {
        p->rd->close(p);
        // A hang-up during the drain has shut the port down already.
        if (p->flags & ASYNC_INITIALIZED) p->rd->shutdown_port(p);
    }
    p->tty = nullptr;
    if (p->blocked_open) {
        // The delay comes before the wake-up, so the line stays down for that time before a
        // waiting open can raise it again.
        if (p->close_delay) sleep_ticks(p->close_delay);
        wake_up_interruptible(&p->open_wait);
    }
    // The flags are cleared before close_wait is woken, since an open retried from there would
    // sleep again on ASYNC_CLOSING.
    p->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CALLOUT_ACTIVE | ASYNC_INITIALIZED | ASYNC_CLOSING);
    wake_up_interruptible(&p->close_wait);
}

extern "C" void gs_got_break(gs_port* p) {
    tty* t = p->tty;
    if (!t) return;
    // Comes before the test for room, so the attention key works even when the flip buffer is full
    // and the break itself is dropped.
    if (p->flags & ASYNC_SAK) do_SAK(t);
    if (t->flip.count >= TTY_FLIPBUF_SIZE) return;
    *t->flip.flag_buf_ptr++ = TTY_BREAK;
    // Zero rather than whatever an earlier character left in the slot.
    *t->flip.char_buf_ptr++ = 0;
    t->flip.count++;
}
