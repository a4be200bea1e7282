// The Amiga serial port's terminal operations: the transmit ring, flow control, breaks, and
// opening and closing the dial-in and call-out devices.
#include "amiserial.h"
#include "serial_driver.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/file_table.h>
#include <tavek/slab.h>
#include <tavek/timer.h>
#include <asm/uaccess.h>
#include <asm/system.h>

namespace {

// Runs a terminal over the Amiga's serial hardware through one port record. Writers put bytes into
// a ring at xmit_head and start the transmitter, while flow control, breaks and settings changes
// go to the chip's interrupt and control registers. An open takes a count on the port, starts it
// up and then waits for carrier or is refused; the last close drains the output, shuts the port
// down and wakes waiting opens. The dial-in and call-out terminals share the record, its flags and
// its count, so ring and count updates are made with interrupts masked.
u8* write_bounce;
// Lets one writer at a time use the bounce page. It is a sleeping lock because the copy from user
// memory, made while it is held, can itself sleep.
constinit semaphore bounce_sem = SEMAPHORE_INIT(bounce_sem, 1);

async_struct* info_of(tty* t) { return t ? static_cast<async_struct*>(t->driver_data) : nullptr; }

// Only queues the character; rs_flush_chars starts the transmitter afterwards. A character that
// finds the ring full is dropped without notice, since there is no return value to report it.
void rs_put_char(tty* t, u8 ch) {
    async_struct* info = info_of(t);
    if (!info || !info->xmit_buf) return;
    irq_save_guard guard;
    if (xmit_space(info) <= 0) return;
    info->xmit_buf[info->xmit_head] = ch;
    info->xmit_head = (info->xmit_head + 1) & (SERIAL_XMIT_SIZE - 1);
}

void rs_flush_chars(tty* t) {
    async_struct* info = info_of(t);
    if (!info || !info->xmit_buf || xmit_count(info) <= 0 || t->stopped || t->hw_stopped) return;
    irq_save_guard guard;
    amiserial_tx_start(info);
}

// Returns how many bytes were queued, which may be fewer than count when the ring fills, or
// -EFAULT if the first user copy brings nothing. User data passes through the bounce page because
// a copy that may sleep on a page fault can't run with interrupts masked; kernel data is copied
// straight into the ring.
int rs_write(tty* t, int from_user, const u8* buf, int count) {
    async_struct* info = info_of(t);
    if (!info || !info->xmit_buf || !write_bounce || count <= 0) return 0;
    int ret = 0;
    if (from_user) {
        down(&bounce_sem);
        while (count > 0) {
            // A piece ends at the ring's physical end, so data that wraps takes two turns. With a
            // ring of 4096, the head at 4090 and 100 bytes to queue into ample space, the first
            // piece is 6 bytes, the head wraps to 0 and the second piece is 94.
            int c = SERIAL_XMIT_SIZE - info->xmit_head;
            if (xmit_space(info) < c) c = xmit_space(info);
            if (count < c) c = count;
            if (c <= 0) break;
            // user_read_block returns the number of bytes it could not copy. If 30 of 100 fail,
            // done is 70: those 70 are queued, the test for done below c ends the loop, and the
            // caller gets the count rather than an error.
            int done = c - int(user_read_block(write_bounce, buf, c));
            if (!done) {
                if (!ret) ret = -EFAULT;
                break;
            }
            {
                // The room is worked out again under the mask, because the head may have moved
                // while the copy slept. Using the earlier figure could overwrite queued bytes or
                // run past the end of the buffer.
                irq_save_guard guard;
                int room = SERIAL_XMIT_SIZE - info->xmit_head;
                if (xmit_space(info) < room) room = xmit_space(info);
                if (done > room) done = room;
                memcpy(info->xmit_buf + info->xmit_head, write_bounce, done);
                info->xmit_head = (info->xmit_head + done) & (SERIAL_XMIT_SIZE - 1);
            }
            buf += done;
            count -= done;
            ret += done;
            if (done < c) break;
        }
        up(&bounce_sem);
    } else {
        irq_save_guard guard;
        while (count > 0) {
            int c = SERIAL_XMIT_SIZE - info->xmit_head;
            if (xmit_space(info) < c) c = xmit_space(info);
            if (count < c) c = count;
            if (c <= 0) break;
            memcpy(info->xmit_buf + info->xmit_head, buf, c);
            info->xmit_head = (info->xmit_head + c) & (SERIAL_XMIT_SIZE - 1);
            buf += c;
            count -= c;
            ret += c;
        }
    }
    // With UART_IER_THRI set the transmitter is already at work on the ring and needs no start. A
    // stopped terminal keeps its bytes queued until rs_start.
    if (xmit_count(info) && !t->stopped && !t->hw_stopped && !(info->IER & UART_IER_THRI)) {
        irq_save_guard guard;
        amiserial_tx_start(info);
    }
    return ret;
}

int rs_write_room(tty* t) {
    async_struct* info = info_of(t);
    return info ? xmit_space(info) : 0;
}

int rs_chars_in_buffer(tty* t) {
    async_struct* info = info_of(t);
    return info ? xmit_count(info) : 0;
}

void rs_flush_buffer(tty* t) {
    async_struct* info = info_of(t);
    if (!info) return;
    {
        // Head and tail change together under the mask, so the interrupt side can't see one reset
        // without the other. Writers are woken only afterwards, when the space is there.
        irq_save_guard guard;
        info->xmit_head = info->xmit_tail = 0;
    }
    wake_up_interruptible(&t->write_wait);
    if (tty_flag(t, TTYF_WRITE_WAKEUP) && t->ldisc.write_wakeup) t->ldisc.write_wakeup(t);
}

// Leaves the flow control character in x_char, outside the ring, so it need not wait behind queued
// data. A zero character only clears the slot and starts nothing.
void rs_send_xchar(tty* t, char ch) {
    async_struct* info = info_of(t);
    if (!info) return;
    info->x_char = u8(ch);
    if (ch) {
        irq_save_guard guard;
        // With the transmit interrupt off nothing would pick the character up, so it is enabled
        // and also requested by hand. IF_SETCLR makes these registers set the named bits; a write
        // without it clears them.
        if (!(custom_read(INTENAR) & IF_TBE)) {
            custom_write(INTENA, IF_SETCLR | IF_TBE);
            custom_write(INTREQ, IF_SETCLR | IF_TBE);
        }
        info->IER |= UART_IER_THRI;
    }
}

void rs_stop(tty* t) {
    async_struct* info = info_of(t);
    if (!info) return;
    irq_save_guard guard;
    // Enable and pending request are both cleared, so that no interrupt already raised goes on
    // sending after the stop. The ring keeps its contents for rs_start.
    if (info->IER & UART_IER_THRI) {
        info->IER &= ~UART_IER_THRI;
        custom_write(INTENA, IF_TBE);
        custom_write(INTREQ, IF_TBE);
    }
}

void rs_start(tty* t) {
    async_struct* info = info_of(t);
    if (!info) return;
    irq_save_guard guard;
    if (xmit_count(info) && info->xmit_buf && !(info->IER & UART_IER_THRI)) amiserial_tx_start(info);
}

void rs_throttle(tty* t) {
    async_struct* info = info_of(t);
    if (!info) return;
    if (tty_iflag(t, IXOFF)) rs_send_xchar(t, char(tty_cc(t, VSTOP)));
    if (tty_cflag(t, CRTSCTS)) info->MCR &= ~SER_RTS;
    amiserial_set_lines(info);
}

void rs_unthrottle(tty* t) {
    async_struct* info = info_of(t);
    if (!info) return;
    if (tty_iflag(t, IXOFF)) {
        // A character still in x_char has not gone out, so dropping it is enough: the other side
        // was not told to stop and needs no start character.
        if (info->x_char) info->x_char = 0;
        else rs_send_xchar(t, char(tty_cc(t, VSTART)));
    }
    if (tty_cflag(t, CRTSCTS)) info->MCR |= SER_RTS;
    amiserial_set_lines(info);
}

void rs_break(tty* t, int state) {
    if (!info_of(t)) return;
    // A state of -1 turns the break on and any other value turns it off. ADKCON follows the
    // set/clear convention, so the same bit is written with or without IF_SETCLR.
    custom_write(ADKCON, state == -1 ? unsigned(IF_SETCLR) | ADK_UARTBRK : ADK_UARTBRK);
}

void rs_wait_until_sent(tty* t, int timeout) {
    async_struct* info = info_of(t);
    if (!info || !info->xmit_fifo_size) return;
    unsigned long orig_jiffies = jiffies;
    // The polling interval is a fifth of one character's time, at least one tick and at most the
    // caller's timeout. An info->timeout of 52 with a FIFO of 1 gives 50 / 1 / 5 = 10 ticks.
    long char_time = ((info->timeout - 2) / info->xmit_fifo_size) / 5;
    if (char_time <= 0) char_time = 1;
    if (timeout) char_time = char_time < timeout ? char_time : timeout;
    // Zero or an overlong timeout becomes twice info->timeout, so a transmitter that does not
    // empty can't hold the caller for ever while info->timeout is nonzero.
    if (!timeout || timeout > 2 * info->timeout) timeout = 2 * info->timeout;
    while (!(custom_read(SERDATR) & SDR_TSRE)) {
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(char_time);
        if (current->signal_pending) break;
        if (timeout && time_after(jiffies, orig_jiffies + timeout)) break;
    }
    set_current_state(TASK_RUNNING);
}

void rs_set_termios(tty* t, struct termios* old) {
    async_struct* info = info_of(t);
    if (!info) return;
    u32 cflag = t->termios->c_cflag;
    // Changes confined to other fields, or to input flags above the low five bits, do not reach
    // the hardware. The old settings are read here, so the caller must pass them.
    if (cflag == old->c_cflag && ((t->termios->c_iflag ^ old->c_iflag) & 0x1f) == 0) return;
    amiserial_change_speed(info, old);
    // A speed of zero means hang up the line, so DTR and RTS are dropped. Leaving it raises DTR
    // again, but RTS stays down if hardware flow control is on and the terminal is throttled.
    if ((old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        info->MCR &= ~(SER_DTR | SER_RTS);
        amiserial_set_lines(info);
    }
    if (!(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
        info->MCR |= SER_DTR;
        if (!(cflag & CRTSCTS) || !tty_flag(t, TTYF_THROTTLED)) info->MCR |= SER_RTS;
        amiserial_set_lines(info);
    }
    if ((old->c_cflag & CRTSCTS) && !(cflag & CRTSCTS)) {
        // With CRTSCTS off, a stop left over from hardware flow control would hold the output
        // back, so it is lifted and the queued bytes are started.
        t->hw_stopped = 0;
        rs_start(t);
    }
}

void rs_hangup(tty* t) {
    async_struct* info = info_of(t);
    if (!info) return;
    rs_flush_buffer(t);
    amiserial_shutdown(info);
    info->event = 0;
    // The count goes straight to zero however many opens there were. Their later closes return
    // early in rs_close because the file counts as hung up, so they don't lower it again.
    info->state->count = 0;
    info->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CALLOUT_ACTIVE);
    info->tty = nullptr;
    wake_up_interruptible(&info->open_wait);
}

void rs_close(tty* t, file* f) {
    async_struct* info = info_of(t);
    if (!info || tty_hung_up_p(f)) return;
    serial_state* state = info->state;
    {
        irq_save_guard guard;
        // The terminal's own count wins on a mismatch: if this is its last close, the port count
        // is forced to 1 so that the decrement below reaches 0 and the port is really shut down.
        if (t->count == 1 && state->count != 1) {
            printk("rs_close: bad serial port count; tty->count is 1, state->count is %d\n",
                   state->count);
            state->count = 1;
        }
        if (--state->count < 0) {
            printk("rs_close: bad serial port count for ttys%d: %d\n", info->line, state->count);
            state->count = 0;
        }
        if (state->count) return;
        // Set under the same mask as the decrement to zero, so an open that arrives during the
        // sleeps below finds the port closing and waits on close_wait.
        info->flags |= ASYNC_CLOSING;
    }
    if (info->flags & ASYNC_NORMAL_ACTIVE) state->normal_termios = *t->termios;
    if (info->flags & ASYNC_CALLOUT_ACTIVE) state->callout_termios = *t->termios;
    t->closing = 1;
    if (info->closing_wait != 0xffff) tty_wait_until_sent(t, info->closing_wait);
    info->read_status_mask &= ~UART_LSR_DR;
    if (info->flags & ASYNC_INITIALIZED) {
        // Reception is turned off before the last wait, which lets the shift register empty.
        // Shutting down first would cut off the final character.
        custom_write(INTENA, IF_RBF);
        custom_write(INTREQ, IF_RBF);
        rs_wait_until_sent(t, info->timeout);
    }
    amiserial_shutdown(info);
    rs_flush_buffer(t);
    if (t->ldisc.flush_buffer) t->ldisc.flush_buffer(t);
    t->closing = 0;
    info->event = 0;
    info->tty = nullptr;
    if (info->blocked_open) {
        if (info->close_delay) {
            set_current_state(TASK_INTERRUPTIBLE);
            schedule_timeout(info->close_delay);
        }
        wake_up_interruptible(&info->open_wait);
    }
    // ASYNC_CLOSING must be clear before close_wait is woken, or the opens retried from there
    // would find the port still closing and go back to sleep.
    info->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CALLOUT_ACTIVE | ASYNC_CLOSING);
    wake_up_interruptible(&info->close_wait);
}

// Gives the open either -EAGAIN, which the caller sees, or -ERESTARTSYS, which has the call made
// again once the port has settled.
int hangup_result(const async_struct* info) {
    return (info->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
}

int block_til_ready(tty* t, file* f, async_struct* info) {
    serial_state* state = info->state;
    if (tty_hung_up_p(f) || (info->flags & ASYNC_CLOSING)) {
        if (info->flags & ASYNC_CLOSING) interruptible_sleep_on(&info->close_wait);
        return hangup_result(info);
    }
    // A call-out open doesn't wait for carrier. It is refused while the dial-in side is active, or
    // when a lockout flag keeps an active call-out port for another session or process group.
    if (t->driver.subtype == SERIAL_TYPE_CALLOUT) {
        if (info->flags & ASYNC_NORMAL_ACTIVE) return -EBUSY;
        if ((info->flags & ASYNC_CALLOUT_ACTIVE) && (info->flags & ASYNC_SESSION_LOCKOUT) &&
            info->session != current->session)
            return -EBUSY;
        if ((info->flags & ASYNC_CALLOUT_ACTIVE) && (info->flags & ASYNC_PGRP_LOCKOUT) &&
            info->pgrp != current->process_group)
            return -EBUSY;
        info->flags |= ASYNC_CALLOUT_ACTIVE;
        return 0;
    }
    if ((f->f_flags & O_NONBLOCK) || tty_flag(t, TTYF_IO_ERROR)) {
        if (info->flags & ASYNC_CALLOUT_ACTIVE) return -EBUSY;
        info->flags |= ASYNC_NORMAL_ACTIVE;
        return 0;
    }
    bool do_clocal;
    // While call-out has the port, the dial-in side's saved settings decide whether carrier
    // matters, not whatever the call-out user has set.
    if (info->flags & ASYNC_CALLOUT_ACTIVE) do_clocal = state->normal_termios.c_cflag & CLOCAL;
    else do_clocal = tty_cflag(t, CLOCAL);

    int retval = 0;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&info->open_wait, &wait);
    bool lowered = false;
    {
        irq_save_guard guard;
        if (!tty_hung_up_p(f)) {
            // A waiting open doesn't count as a user. If call-out holds the port at 1 and a
            // dial-in open makes it 2, this returns it to 1, so the call-out close can reach 0 and
            // release the port.
            state->count--;
            lowered = true;
        }
    }
    info->blocked_open++;
    for (;;) {
        if (!(info->flags & ASYNC_CALLOUT_ACTIVE) && tty_cflag(t, CBAUD)) {
            info->MCR |= SER_DTR | SER_RTS;
            amiserial_set_lines(info);
        }
        // The state is set before the conditions are tested. A wake-up arriving between a test and
        // schedule() then makes the task runnable again instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(f) || !(info->flags & ASYNC_INITIALIZED)) {
            retval = hangup_result(info);
            break;
        }
        // SER_DCD reads low when carrier is present, hence the negation.
        if (!(info->flags & ASYNC_CALLOUT_ACTIVE) && !(info->flags & ASYNC_CLOSING) &&
            (do_clocal || !(ciab_pra() & SER_DCD)))
            break;
        if (current->signal_pending) {
            retval = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&info->open_wait, &wait);
    // Raised only if it was lowered above, so an open already hung up on entry doesn't gain a
    // count.
    if (lowered) state->count++;
    info->blocked_open--;
    if (retval) return retval;
    info->flags |= ASYNC_NORMAL_ACTIVE;
    return 0;
}

async_struct* get_async_struct() {
    serial_state* state = &amiserial_state;
    // The count is taken before the allocation, which may sleep, and given back only if that
    // fails. Later opens reuse the record kept in the state.
    state->count++;
    if (state->info) return state->info;
    auto* info = static_cast<async_struct*>(kmalloc(sizeof(async_struct), gfp_kernel));
    if (!info) {
        state->count--;
        return nullptr;
    }
    memset(info, 0, sizeof *info);
    info->magic = SERIAL_MAGIC;
    info->port = state->port;
    info->flags = state->flags;
    info->xmit_fifo_size = state->xmit_fifo_size;
    info->line = state->line;
    info->tqueue.routine = nullptr;
    info->state = state;
    init_waitqueue_head(&info->open_wait);
    init_waitqueue_head(&info->close_wait);
    init_waitqueue_head(&info->delta_msr_wait);
    state->info = info;
    return info;
}

// The open after the port record is taken and linked with the tty.
int open_port(tty* t, file* f, async_struct* info) {
    t->low_latency = (info->flags & ASYNC_LOW_LATENCY) ? 1 : 0;

    if (!write_bounce) {
        unsigned long page = get_zeroed_page(gfp_kernel);
        if (!page) return -ENOMEM;
        // The allocation may sleep and another open may have installed a page meanwhile; the spare
        // one is then freed.
        if (write_bounce) free_page(page);
        else write_bounce = reinterpret_cast<u8*>(page);
    }

    if (tty_hung_up_p(f) || (info->flags & ASYNC_CLOSING)) {
        if (info->flags & ASYNC_CLOSING) interruptible_sleep_on(&info->close_wait);
        return hangup_result(info);
    }

    int retval = amiserial_startup(info);
    if (retval) return retval;
    retval = block_til_ready(t, f, info);
    if (retval) return retval;

    // Only the sole user gets the saved settings for its side. A second open must not change the
    // line under the first.
    if (info->state->count == 1 && (info->flags & ASYNC_SPLIT_TERMIOS)) {
        *t->termios = t->driver.subtype == SERIAL_TYPE_NORMAL ? info->state->normal_termios
                                                              : info->state->callout_termios;
        amiserial_change_speed(info, nullptr);
    }
    info->session = current->session;
    info->pgrp = current->process_group;
    return 0;
}

int rs_open(tty* t, file* f) {
    // There is a single port, so any minor but the first is turned away before a count is taken.
    if (int(dev_minor(t->device)) - t->driver.minor_start != 0) return -ENODEV;
    async_struct* info = get_async_struct();
    if (!info) return -ENOMEM;
    tty* previous = info->tty;
    t->driver_data = info;
    info->tty = t;
    int retval = open_port(t, f, info);
    // A refused open while the other device has the port (a call-out open while the dial-in
    // one is active): closing it would take the port's count for its own and shut the port
    // down under its user. The port goes back as it was; the close has nothing to undo.
    if (retval && t->count == 1 && info->state->count > 1) {
        irq_save_guard guard;
        info->state->count--;
        if (previous && previous != t) info->tty = previous;
        t->driver_data = nullptr;
    }
    return retval;
}

constinit serial_driver_slots<1> slots = {};

}

extern "C" {
constinit tty_driver amiserial_driver = {};
constinit tty_driver amiserial_callout_driver = {};
}

extern "C" void amiserial_fill_drivers() {
    const serial_driver_names names = {
        .driver_name = "amiserial",
        .name = "ttyS",
        .major = TTY_MAJOR,
        .minor_start = AMISERIAL_MINOR,
        .callout_name = "cua",
        .callout_major = TTYAUX_MAJOR,
    };
    tty_driver& d = amiserial_driver;
    serial_driver_init(&d, names, 1, &slots);
    d.open = rs_open;
    d.close = rs_close;
    d.write = rs_write;
    d.put_char = rs_put_char;
    d.flush_chars = rs_flush_chars;
    d.write_room = rs_write_room;
    d.chars_in_buffer = rs_chars_in_buffer;
    d.ioctl = amiserial_ioctl;
    d.set_termios = rs_set_termios;
    d.throttle = rs_throttle;
    d.unthrottle = rs_unthrottle;
    d.stop = rs_stop;
    d.start = rs_start;
    d.hangup = rs_hangup;
    d.break_ctl = rs_break;
    d.flush_buffer = rs_flush_buffer;
    d.wait_until_sent = rs_wait_until_sent;
    d.send_xchar = rs_send_xchar;
    d.read_proc = amiserial_read_proc;
    // The call-out driver is set up from d, so this comes after all of d's operations are filled
    // in.
    serial_callout_init(&amiserial_callout_driver, d, names, &slots);
}
