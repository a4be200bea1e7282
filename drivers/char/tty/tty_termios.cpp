// Terminal settings: waiting for output to drain, changing the settings under the locked
// mask, and the settings requests every line discipline shares.
#include "drivers/char/ioctl_arg.h"
#include <tavek/tty.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/export.h>
#include <asm/uaccess.h>
#include <asm/system.h>

// Changes a terminal's settings and serves the requests common to line disciplines, with
// n_tty_ioctl as the dispatcher. Requests that change settings pass tty_check_change, edit a copy
// and hand it to tty_change_termios, which restores locked fields, resets line editing when
// canonical mode flips, and tells the driver and discipline. Some requests first drain the output
// through tty_wait_until_sent, which returns no status, so callers must look at signal_pending
// afterwards. Settings requests made on a pty master mostly act on the slave, while flow control,
// flushing and queue counts act on the terminal itself.
extern "C" void tty_wait_until_sent(tty* t, long timeout) {
    if (!t->driver.chars_in_buffer) return;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&t->write_wait, &wait);
    // A zero timeout means waiting as long as it takes.
    if (!timeout) timeout = 0x7fffffff;
    bool signalled = false;
    do {
        // The state is set before the tests, so a wakeup that comes between a test and the sleep
        // is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (current->signal_pending) {
            signalled = true;
            break;
        }
        if (!t->driver.chars_in_buffer(t)) break;
        timeout = schedule_timeout(timeout);
    } while (timeout);
    // The driver's buffer is only part of the way out; this waits for the rest with the ticks that
    // remain. A signal skips it.
    if (!signalled && t->driver.wait_until_sent) t->driver.wait_until_sent(t, int(timeout));
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&t->write_wait, &wait);
}

namespace {

// On entry tp holds the new settings; locked fields are put back from old. Without a mask
// everything new stands.
void unset_locked_termios(struct termios* tp, const struct termios* old,
                          const struct termios* locked) {
    if (!locked) {
        printk("<4>Warning?!? termios_locked is NULL.\n");
        return;
    }
    // A set mask bit keeps the old value. With old 1010, new 0101 and mask 0011 in binary, the
    // result is 0010 | 0100 = 0110.
    auto merge = [](u32 oldv, u32 newv, u32 mask) { return (oldv & mask) | (newv & ~mask); };
    tp->c_iflag = merge(old->c_iflag, tp->c_iflag, locked->c_iflag);
    tp->c_oflag = merge(old->c_oflag, tp->c_oflag, locked->c_oflag);
    tp->c_cflag = merge(old->c_cflag, tp->c_cflag, locked->c_cflag);
    tp->c_lflag = merge(old->c_lflag, tp->c_lflag, locked->c_lflag);
    // Here and for the control characters the lock is per byte: any nonzero value locks the whole
    // field.
    if (locked->c_line) tp->c_line = old->c_line;
    for (int i = 0; i < NCCS; i++)
        if (locked->c_cc[i]) tp->c_cc[i] = old->c_cc[i];
}

// True when output stops on Ctrl-S (0x13) and restarts on Ctrl-Q (0x11). A master in packet mode
// is told when this changes.
bool standard_flow(const struct termios* tp) {
    return (tp->c_iflag & IXON) && tp->c_cc[VSTOP] == 0x13 && tp->c_cc[VSTART] == 0x11;
}

tty* real_tty_of(tty* t) {
    if (t->driver.type == TTY_DRIVER_TYPE_PTY && t->driver.subtype == PTY_TYPE_MASTER)
        return t->link;
    return t;
}

// Folds the settings into the old flag word that set_sgttyb unfolds. Outside canonical mode, 0x02
// means signal characters still work and 0x20 means they do not.
int get_sgflags(tty* t) {
    int flags = 0;
    if (!tty_lflag(t, ICANON)) flags |= tty_lflag(t, ISIG) ? 0x02 : 0x20;
    if (tty_lflag(t, ECHO)) flags |= 0x08;
    if (tty_oflag(t, OPOST) && tty_oflag(t, ONLCR)) flags |= 0x10;
    return flags;
}

// User programs share this layout, so its size is fixed: four bytes and one 16-bit word, 6 in all.
struct sgttyb {
    u8 sg_ispeed, sg_ospeed, sg_erase, sg_kill;
    u16 sg_flags;
};
static_assert(sizeof(sgttyb) == 6);

int set_sgttyb(tty* t, unsigned long arg) {
    int retval = tty_check_change(t);
    if (retval) return retval;
    // Starting from the current settings keeps what the old request cannot express, such as
    // c_cflag and the other control characters.
    struct termios tmp = *t->termios;
    sgttyb sg;
    if (user_read_block(&sg, reinterpret_cast<void*>(arg), sizeof sg)) return -EFAULT;
    tmp.c_cc[VERASE] = sg.sg_erase;
    tmp.c_cc[VKILL] = sg.sg_kill;
    int flags = sg.sg_flags;
    // The input, output and local modes are rebuilt from nothing. Flags 0x18, for example, give
    // canonical input with signals, echo, and newline translation on output.
    tmp.c_iflag = ICRNL | IXON;
    tmp.c_oflag = 0;
    tmp.c_lflag = ISIG | ICANON;
    if (flags & 0x02) {
        tmp.c_iflag = 0;
        tmp.c_lflag &= ~ICANON;
    }
    if (flags & 0x08) tmp.c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    if (flags & 0x10) tmp.c_oflag |= OPOST | ONLCR;
    // Tested after 0x02, so it wins when both are given, and signals are turned off as well.
    if (flags & 0x20) {
        tmp.c_iflag = 0;
        tmp.c_lflag &= ~(ISIG | ICANON);
    }
    if (!(tmp.c_lflag & ICANON)) {
        // Without line editing, a read is satisfied by the first byte and uses no timer.
        tmp.c_cc[VMIN] = 1;
        tmp.c_cc[VTIME] = 0;
    }
    tty_change_termios(t, &tmp);
    return 0;
}

// Sends a flow character ahead of the queued output.
void send_prio_char(tty* t, char ch) {
    if (t->driver.send_xchar) {
        t->driver.send_xchar(t, ch);
        return;
    }
    bool was_stopped = t->stopped;
    if (was_stopped) {
        // A stopped terminal might not send the character, so the stop is lifted just for this
        // write and then restored.
        t->stopped = 0;
        if (t->driver.start) t->driver.start(t);
    }
    u8 c = u8(ch);
    t->driver.write(t, 0, &c, 1);
    if (was_stopped) {
        t->stopped = 1;
        if (t->driver.stop) t->driver.stop(t);
    }
}

// Runs an edit on a copy of the settings and applies the result, after the job-control check.
// Values from user space must be fetched before calling, as the edit cannot report failure.
template <typename F> int change_settings(tty* t, F edit) {
    if (int retval = tty_check_change(t)) return retval;
    struct termios tmp = *t->termios;
    edit(tmp);
    tty_change_termios(t, &tmp);
    return 0;
}

int inq_count(tty* t) {
    // Input can arrive from an interrupt, so the indices and flags are read with interrupts off to
    // keep them consistent.
    irq_save_guard guard;
    if (!t->icanon) return t->read_cnt;
    // In canonical mode only completed lines can be read, so a half-typed line counts as 0.
    if (t->canon_data <= 0) return 0;
    int n = 0;
    unsigned head = t->canon_head;
    // The index wraps round the buffer by masking, which requires N_TTY_BUF_SIZE to be a power of
    // two.
    for (unsigned i = t->read_tail; i != head; i = (i + 1) & (N_TTY_BUF_SIZE - 1)) {
        // One bit per position marks a line end: position 37 is word 1, bit 5.
        bool eol = (t->read_flags[i >> 5] >> (i & 31)) & 1;
        if (eol && t->read_buf[i] == 0) continue;  // an end-of-file mark holds no data
        n++;
    }
    return n;
}

}

extern "C" void tty_change_termios(tty* t, struct termios* new_termios) {
    // The old settings are needed after they are overwritten: for the locked fields, for finding
    // what changed, and for the two callbacks.
    struct termios old = *t->termios;
    {
        irq_save_guard guard;
        *t->termios = *new_termios;
        unset_locked_termios(t->termios, &old, t->termios_locked);
        // The line marks describe the mode being left, so they are dropped and the line start
        // moves to the read position. Characters already buffered stay.
        if ((old.c_lflag ^ t->termios->c_lflag) & ICANON) {
            memset(t->read_flags, 0, sizeof t->read_flags);
            t->canon_head = t->read_tail;
            t->canon_data = 0;
            t->erasing = 0;
        }
    }
    // A reader waiting for a full line can now have the characters already buffered, so it must
    // look again.
    if ((old.c_lflag & ICANON) && !(t->termios->c_lflag & ICANON) && t->read_cnt)
        wake_up_interruptible(&t->read_wait);

    if (t->link && t->link->packet) {
        bool old_flow = standard_flow(&old), new_flow = standard_flow(t->termios);
        if (old_flow != new_flow) {
            // The two notices exclude each other, so the earlier one is cleared before the current
            // one is set for the master.
            t->ctrl_status &= ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
            t->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
            wake_up_interruptible(&t->link->read_wait);
        }
    }
    // Called last, with the locked fields already restored, so both see the settings really in
    // force.
    if (t->driver.set_termios) t->driver.set_termios(t, &old);
    if (t->ldisc.set_termios) t->ldisc.set_termios(t, &old);
}

extern "C" int tty_set_soft_carrier(tty* t, bool on) {
    return change_settings(t, [on](struct termios& tp) {
        tp.c_cflag = (tp.c_cflag & ~CLOCAL) | (on ? CLOCAL : 0);
    });
}

extern "C" int tty_set_termios_opt(tty* t, unsigned long arg, int opt) {
    int retval = tty_check_change(t);
    if (retval) return retval;
    struct termios tmp;
    if (opt & TERMIOS_SHORT) {
        tmp = *t->termios;
        short_termios st;
        if (ioctl_get(st, arg)) return -EFAULT;
        // The short form carries the low 16 bits and the upper half is kept: 0x00010500 with a new
        // value of 0x0002 becomes 0x00010002.
        tmp.c_iflag = (tmp.c_iflag & 0xffff0000) | st.c_iflag;
        tmp.c_oflag = (tmp.c_oflag & 0xffff0000) | st.c_oflag;
        tmp.c_cflag = (tmp.c_cflag & 0xffff0000) | st.c_cflag;
        tmp.c_lflag = (tmp.c_lflag & 0xffff0000) | st.c_lflag;
        // Only the first 10 control characters exist in the short form; the others and c_line keep
        // their values.
        memcpy(tmp.c_cc, st.c_cc, 10);
    } else if (ioctl_get(tmp, arg)) {
        return -EFAULT;
    }
    // The user's settings have been read by now, so a bad address throws no input away.
    if ((opt & TERMIOS_FLUSH) && t->ldisc.flush_buffer) t->ldisc.flush_buffer(t);
    if (opt & TERMIOS_WAIT) {
        tty_wait_until_sent(t, 0);
        // Interrupted while draining, the request leaves the settings alone, though a flush asked
        // for has already happened.
        if (current->signal_pending) return -EINTR;
    }
    tty_change_termios(t, &tmp);
    return 0;
}

extern "C" int n_tty_ioctl(tty* t, file*, unsigned cmd, unsigned long arg) {
    tty* real_tty = real_tty_of(t);
    int retval;
    switch (cmd) {
    case TTY_GET_ATTR: return ioctl_put(*real_tty->termios, arg);
    case TTY_SET_ATTR: return tty_set_termios_opt(real_tty, arg, 0);
    case TTY_SET_ATTR_DRAIN: return tty_set_termios_opt(real_tty, arg, TERMIOS_WAIT);
    case TTY_SET_ATTR_FLUSH:
        return tty_set_termios_opt(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TTY_GET_ATTR_SHORT: {
        // Zeroed first so that bytes not assigned below do not carry old stack contents to the
        // user.
        short_termios st = {};
        const struct termios* tp = real_tty->termios;
        st.c_iflag = u16(tp->c_iflag);
        st.c_oflag = u16(tp->c_oflag);
        st.c_cflag = u16(tp->c_cflag);
        st.c_lflag = u16(tp->c_lflag);
        st.c_line = tp->c_line;
        memcpy(st.c_cc, tp->c_cc, 10);
        return ioctl_put(st, arg);
    }
    case TTY_SET_ATTR_SHORT: return tty_set_termios_opt(real_tty, arg, TERMIOS_SHORT);
    case TTY_SET_ATTR_SHORT_DRAIN:
        return tty_set_termios_opt(real_tty, arg, TERMIOS_SHORT | TERMIOS_WAIT);
    case TTY_SET_ATTR_SHORT_FLUSH:
        return tty_set_termios_opt(real_tty, arg, TERMIOS_SHORT | TERMIOS_WAIT | TERMIOS_FLUSH);
    case TTY_GET_SGTTY: {
        sgttyb sg = {0, 0, tty_cc(real_tty, VERASE), tty_cc(real_tty, VKILL),
                     u16(get_sgflags(real_tty))};
        return ioctl_put(sg, arg);
    }
    case TTY_SET_SGTTY:
    case TTY_SET_SGTTY_NOW: return set_sgttyb(real_tty, arg);
    case TTY_GET_TCHARS: {
        const u8* cc = real_tty->termios->c_cc;
        u8 tc[6] = {cc[VINTR], cc[VQUIT], cc[VSTART], cc[VSTOP], cc[VEOF], cc[VEOL2]};
        return ioctl_put(tc, arg);
    }
    // The old requests change a few fields of the settings: by the same road as the full
    // ones, so the locked fields hold, a background caller gets SIGTTOU, and the discipline
    // learns its new characters.
    case TTY_SET_TCHARS: {
        u8 tc[6];
        if (ioctl_get(tc, arg)) return -EFAULT;
        return change_settings(real_tty, [&](struct termios& tp) {
            tp.c_cc[VINTR] = tc[0];
            tp.c_cc[VQUIT] = tc[1];
            tp.c_cc[VSTART] = tc[2];
            tp.c_cc[VSTOP] = tc[3];
            tp.c_cc[VEOF] = tc[4];
            tp.c_cc[VEOL2] = tc[5];
        });
    }
    case TTY_GET_LTCHARS: {
        const u8* cc = real_tty->termios->c_cc;
        // The suspend character fills two places. The matching set request stores the first and
        // ignores the second.
        u8 ltc[6] = {cc[VSUSP], cc[VSUSP], cc[VREPRINT], cc[VEOL2], cc[VWERASE], cc[VLNEXT]};
        return ioctl_put(ltc, arg);
    }
    case TTY_SET_LTCHARS: {
        u8 ltc[6];
        if (ioctl_get(ltc, arg)) return -EFAULT;
        return change_settings(real_tty, [&](struct termios& tp) {
            tp.c_cc[VSUSP] = ltc[0];
            tp.c_cc[VREPRINT] = ltc[2];
            tp.c_cc[VEOL2] = ltc[3];
            tp.c_cc[VWERASE] = ltc[4];
            tp.c_cc[VLNEXT] = ltc[5];
        });
    }
    case TTY_FLOW:
        retval = tty_check_change(t);
        if (retval) return retval;
        switch (arg) {
        case 0:
            // Tested first so that repeating the request does not stop the output again; case 1
            // does the same for starting.
            if (!t->flow_stopped) {
                t->flow_stopped = 1;
                tty_stop_output(t);
            }
            return 0;
        case 1:
            if (t->flow_stopped) {
                t->flow_stopped = 0;
                tty_start_output(t);
            }
            return 0;
        case 2:
            // Cases 2 and 3 send a character to the far end to stop or restart its sending. A zero
            // character is disabled and nothing is sent.
            if (tty_cc(t, VSTOP)) send_prio_char(t, char(tty_cc(t, VSTOP)));
            return 0;
        case 3:
            if (tty_cc(t, VSTART)) send_prio_char(t, char(tty_cc(t, VSTART)));
            return 0;
        default: return -EINVAL;
        }
    case TTY_FLUSH:
        retval = tty_check_change(t);
        if (retval) return retval;
        // 0 discards input held by the discipline, 1 discards output held by the driver, and 2
        // discards both.
        switch (arg) {
        case 0:
            if (t->ldisc.flush_buffer) t->ldisc.flush_buffer(t);
            return 0;
        case 1:
            if (t->driver.flush_buffer) t->driver.flush_buffer(t);
            return 0;
        case 2:
            if (t->ldisc.flush_buffer) t->ldisc.flush_buffer(t);
            if (t->driver.flush_buffer) t->driver.flush_buffer(t);
            return 0;
        default: return -EINVAL;
        }
    case TTY_OUTQ: {
        // A driver that keeps no count of waiting output is reported as having none.
        int n = t->driver.chars_in_buffer ? t->driver.chars_in_buffer(t) : 0;
        return ioctl_put(n, arg);
    }
    case TTY_INQ: {
        int n = inq_count(t);
        return ioctl_put(n, arg);
    }
    case TTY_PACKET: {
        if (t->driver.type != TTY_DRIVER_TYPE_PTY || t->driver.subtype != PTY_TYPE_MASTER)
            return -ENOTTY;
        int pktmode;
        if (ioctl_get(pktmode, arg)) return -EFAULT;
        if (pktmode) {
            // Old status is cleared only when packet mode goes from off to on, so repeating the
            // request loses no pending notice.
            if (!t->packet) {
                t->packet = 1;
                t->link->ctrl_status = 0;
            }
        } else {
            t->packet = 0;
        }
        return 0;
    }
    case TTY_GET_SOFTCAR: {
        int v = tty_cflag(t, CLOCAL) ? 1 : 0;
        return ioctl_put(v, arg);
    }
    case TTY_SET_SOFTCAR: {
        int v;
        if (ioctl_get(v, arg)) return -EFAULT;
        return tty_set_soft_carrier(t, v != 0);
    }
    case TTY_GET_LOCKED: return ioctl_put(*real_tty->termios_locked, arg);
    case TTY_SET_LOCKED: {
        // The mask limits what others may change, so setting it is an administrator's right. It
        // leaves the present settings alone and takes effect at the next change.
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        struct termios locked;
        if (ioctl_get(locked, arg)) return -EFAULT;
        *real_tty->termios_locked = locked;
        return 0;
    }
    // Tells tty_ioctl that the request is unknown here too, which it turns into -EINVAL.
    default: return -ENOIOCTLCMD;
    }
}

EXPORT_SYMBOL(tty_wait_until_sent);
EXPORT_SYMBOL(n_tty_ioctl);
