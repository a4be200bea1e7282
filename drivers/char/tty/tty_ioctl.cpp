// The ioctl operation of terminal files: the requests about the terminal as a whole, then the
// driver's and the line discipline's own.
#include "drivers/char/ioctl_arg.h"
#include <tavek/tty.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/capability.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/vt.h>
#include <asm/uaccess.h>

namespace {

// Answers ioctl requests on an open terminal in stages, where the first stage that settles a
// request returns. Break requests come first when the driver has no break_ctl, then a job-control
// check and a drain for requests that disturb the line, then the terminal-wide requests. Whatever
// remains is offered to the driver and after it to the line discipline, with -ENOIOCTLCMD meaning
// that the request should be passed on. On a pty master, real_tty is the linked slave, so process
// group and session requests made through the master act on the slave.
bool superuser() {
    if (current->euid != 0) return false;
    // Marks the task as having used its privilege. Callers therefore test the conditions that make
    // privilege needless first, and call this last.
    current->flags |= PF_SUPERPRIV;
    return true;
}

bool is_pty_master(const tty* t) {
    return t->driver.type == TTY_DRIVER_TYPE_PTY && t->driver.subtype == PTY_TYPE_MASTER;
}

int send_break(tty* t, long duration) {
    set_current_state(TASK_INTERRUPTIBLE);
    t->driver.break_ctl(t, -1);
    // The task state was set before this test, so a wakeup arriving in between makes it runnable
    // again and schedule_timeout does not sleep through it.
    if (!current->signal_pending) schedule_timeout(duration);
    set_current_state(TASK_RUNNING);
    // The break is ended even when a signal cut the wait short; otherwise the line would stay in
    // the break state.
    t->driver.break_ctl(t, 0);
    return current->signal_pending ? -EINTR : 0;
}

int tiocsti(tty* t, unsigned long arg) {
    // Anyone may feed input to their own controlling terminal; for another terminal the effective
    // user must be 0.
    if (current->tty != t && !superuser()) return -EPERM;
    u8 ch;
    if (user_read_value(ch, reinterpret_cast<const u8*>(arg))) return -EFAULT;
    char flag = TTY_NORMAL;
    // The byte enters where received characters enter, so the discipline treats it like typed
    // input.
    if (t->ldisc.receive_buf) t->ldisc.receive_buf(t, &ch, &flag, 1);
    return 0;
}

int tiocswinsz(tty* t, tty* real_tty, unsigned long arg) {
    struct winsize ws;
    if (ioctl_get(ws, arg)) return -EFAULT;
    // Setting the size it already has is a successful no-op, so no SIGWINCH is sent.
    if (!memcmp(&ws, &t->winsize, sizeof ws)) return 0;
    if (t->pgrp > 0) kill_pg(t->pgrp, SIGWINCH, 1);
    // Only a pty master can have a second group here. The comparison keeps a group shared by both
    // sides from being signalled twice.
    if (real_tty->pgrp != t->pgrp && real_tty->pgrp > 0) kill_pg(real_tty->pgrp, SIGWINCH, 1);
    t->winsize = ws;
    real_tty->winsize = ws;
    return 0;
}

int tioccons(file* f, tty* real_tty) {
    u16 d = u16(f->f_dentry->d_inode->i_rdev);
    // These are the two devices whose writes tty_write diverts. The request on one of them cancels
    // the redirection; on any other terminal it makes that terminal the target.
    if (d == mkdev(4, 0) || d == mkdev(5, 1)) {
        if (!superuser()) return -EPERM;
        console_redirect = nullptr;
        return 0;
    }
    // Whoever redirects the console reads what is written to it: an administrator's right.
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    // A redirection in force must be cancelled first, or end when its terminal closes, before
    // another can be set.
    if (console_redirect) return -EBUSY;
    console_redirect = real_tty;
    return 0;
}

int tiocsctty(tty* t, unsigned long arg) {
    if (current->session_leader && current->session == t->session) return 0;
    // Only a session leader that has no controlling terminal yet may acquire one.
    if (!current->session_leader || current->tty) return -EPERM;
    if (t->session > 0) {
        // Taking a terminal from another session needs both an argument of exactly 1 and user 0.
        // Every task still pointing at it loses it before the new session is recorded.
        if (arg == 1 && superuser()) {
            for_each_task(p) {
                if (p->tty == t) p->tty = nullptr;
            }
        } else {
            return -EPERM;
        }
    }
    tty_set_controlling(t);
    return 0;
}

int tiocspgrp(tty* t, tty* real_tty, unsigned long arg) {
    int retval = tty_check_change(real_tty);
    if (retval == -EIO) return -ENOTTY;
    if (retval) return retval;
    if (!current->tty || current->tty != real_tty || current->session != real_tty->session)
        return -ENOTTY;
    int pgrp;
    if (ioctl_get(pgrp, arg)) return -EFAULT;
    if (pgrp < 0) return -EINVAL;
    // The group needs at least one member in the caller's session. If group 500 lives only in
    // session 400 and the caller is in session 300, the answer is -EPERM.
    bool same_session = false;
    for_each_task(p) {
        if (p->process_group == pgrp && p->session == current->session) {
            same_session = true;
            break;
        }
    }
    if (!same_session) return -EPERM;
    real_tty->pgrp = pgrp;
    (void)t;
    return 0;
}

// The record as it lies in memory, without any kernel address: pointers are zeroed, so the
// caller learns the terminal's state but not where the kernel keeps anything.
int tty_record_copy(tty* t, unsigned long arg) {
    // Working on a copy lets pointers be cleared without disturbing the live terminal.
    tty* copy = static_cast<tty*>(kmalloc(sizeof(tty), gfp_kernel));
    if (!copy) return -ENOMEM;
    memcpy(copy, t, sizeof(tty));
    tty_driver& d = copy->driver;
    // The driver part is rebuilt from a list of wanted fields, so a field added to tty_driver
    // stays zero until named here. The fields of tty itself are cleared one by one below, so a new
    // pointer there needs its own line.
    tty_driver kept = {};
    kept.magic = d.magic;
    kept.name_base = d.name_base;
    kept.major = d.major;
    kept.minor_start = d.minor_start;
    kept.num = d.num;
    kept.type = d.type;
    kept.subtype = d.subtype;
    kept.init_termios = d.init_termios;
    kept.flags = d.flags;
    d = kept;
    tty_ldisc ld = {};
    ld.magic = copy->ldisc.magic;
    ld.num = copy->ldisc.num;
    ld.flags = copy->ldisc.flags;
    copy->ldisc = ld;
    copy->termios = copy->termios_locked = nullptr;
    copy->link = nullptr;
    copy->fasync = nullptr;
    memset(&copy->flip.tqueue, 0, sizeof copy->flip.tqueue);
    memset(&copy->flip.pty_sem.wait, 0, sizeof copy->flip.pty_sem.wait);
    copy->flip.char_buf_ptr = copy->flip.flag_buf_ptr = nullptr;
    memset(&copy->write_wait, 0, sizeof copy->write_wait);
    memset(&copy->read_wait, 0, sizeof copy->read_wait);
    memset(&copy->tq_hangup, 0, sizeof copy->tq_hangup);
    copy->disc_data = copy->driver_data = nullptr;
    memset(&copy->tty_files, 0, sizeof copy->tty_files);
    copy->read_buf = nullptr;
    memset(&copy->atomic_read.wait, 0, sizeof copy->atomic_read.wait);
    memset(&copy->atomic_write.wait, 0, sizeof copy->atomic_write.wait);
    memset(&copy->SAK_tq, 0, sizeof copy->SAK_tq);
    int r = user_write_block(reinterpret_cast<void*>(arg), copy, sizeof(tty)) ? -EFAULT : 0;
    kfree(copy);
    return r;
}

}

extern "C" int tty_ioctl(inode* node, file* f, unsigned cmd, unsigned long arg) {
    tty* t = static_cast<tty*>(f->f_private);
    if (tty_paranoia_check(t, u16(node->i_rdev), "tty_ioctl")) return -EINVAL;
    tty* real_tty = is_pty_master(t) ? t->link : t;
    int retval;

    if (!t->driver.break_ctl) {
        switch (cmd) {
        case TTY_BREAK_ON:
        case TTY_BREAK_OFF:
            if (t->driver.ioctl) return t->driver.ioctl(t, f, cmd, arg);
            return -EINVAL;
        case TTY_SEND_BREAK:
        case TTY_SEND_BREAK_TIMED:
            if (t->driver.ioctl) {
                retval = t->driver.ioctl(t, f, cmd, arg);
                if (retval != -ENOIOCTLCMD) return retval;
            }
            // A nonzero argument asks only for a drain, which needs no help from the driver.
            if (cmd == TTY_SEND_BREAK && arg) {
                retval = tty_check_change(t);
                if (retval) return retval;
                tty_wait_until_sent(t, 0);
                if (current->signal_pending) return -EINTR;
            }
            return 0;
        }
    }

    switch (cmd) {
    case TTY_SET_LDISC:
    case TTY_SEND_BREAK_TIMED:
    case TTY_BREAK_ON:
    case TTY_BREAK_OFF:
    case TTY_SEND_BREAK:
        retval = tty_check_change(t);
        if (retval) return retval;
        // Ending a break need not wait for output. The others drain first, and a signal during the
        // drain returns before anything has changed.
        if (cmd != TTY_BREAK_OFF) {
            tty_wait_until_sent(t, 0);
            if (current->signal_pending) return -EINTR;
        }
        break;
    }

    switch (cmd) {
    case TTY_SIMULATE_INPUT: return tiocsti(t, arg);
    case TTY_GET_WINSIZE: return ioctl_put(t->winsize, arg);
    case TTY_SET_WINSIZE: return tiocswinsz(t, real_tty, arg);
    case TTY_REDIRECT_CONSOLE: return tioccons(f, real_tty);
    case TTY_SET_NONBLOCK: {
        int nonblock;
        if (ioctl_get(nonblock, arg)) return -EFAULT;
        // The flag belongs to this open file, so other opens of the same terminal keep their own
        // mode.
        if (nonblock) f->f_flags |= O_NONBLOCK;
        else f->f_flags &= ~O_NONBLOCK;
        return 0;
    }
    case TTY_SET_EXCLUSIVE: tty_set_flag(t, TTYF_EXCLUSIVE); return 0;
    case TTY_CLEAR_EXCLUSIVE: tty_clear_flag(t, TTYF_EXCLUSIVE); return 0;
    case TTY_DROP_CTTY:
        if (current->tty != t) return -ENOTTY;
        if (current->session_leader) drop_controlling_tty(0);
        current->tty = nullptr;
        return 0;
    case TTY_SET_CTTY: return tiocsctty(t, arg);
    case TTY_GET_PGRP:
        // A master may ask about its slave without having it as controlling terminal; everyone
        // else must own the terminal they ask about.
        if (!is_pty_master(t) && current->tty != real_tty) return -ENOTTY;
        return ioctl_put(real_tty->pgrp, arg);
    case TTY_SET_PGRP: return tiocspgrp(t, real_tty, arg);
    case TTY_GET_SID:
        if (!is_pty_master(t) && current->tty != real_tty) return -ENOTTY;
        if (real_tty->session <= 0) return -ENOTTY;
        return ioctl_put(real_tty->session, arg);
    case TTY_GET_LDISC: return ioctl_put(t->ldisc.num, arg);
    case TTY_SET_LDISC: {
        int ldisc;
        if (ioctl_get(ldisc, arg)) return -EFAULT;
        return tty_switch_ldisc(t, ldisc);
    }
    case TTY_CONSOLE_CONTROL: return console_control_ioctl(t, arg);
    case TTY_GET_RECORD: return tty_record_copy(t, arg);
    case TTY_BREAK_ON: t->driver.break_ctl(t, -1); return 0;
    case TTY_BREAK_OFF: t->driver.break_ctl(t, 0); return 0;
    case TTY_SEND_BREAK:
        // With a nonzero argument the drain done above was the whole request.
        if (!arg) return send_break(t, HZ / 4);
        return 0;
    case TTY_SEND_BREAK_TIMED: {
        // Tenths of a second; a count too large for the tick counter waits the longest time.
        long ticks = arg > 0x7fffffffu / (HZ / 10) ? 0x7fffffff : long(arg) * (HZ / 10);
        // A zero count gives a quarter of a second. With HZ at 100, a count of 5 gives 5 * 10 = 50
        // ticks, half a second.
        return send_break(t, arg ? ticks : HZ / 4);
    }
    }

    // Any result but -ENOIOCTLCMD, errors included, ends the search. If both decline, the caller
    // sees -EINVAL instead of that internal code.
    if (t->driver.ioctl) {
        retval = t->driver.ioctl(t, f, cmd, arg);
        if (retval != -ENOIOCTLCMD) return retval;
    }
    if (t->ldisc.ioctl) {
        retval = t->ldisc.ioctl(t, f, cmd, arg);
        if (retval != -ENOIOCTLCMD) return retval;
    }
    return -EINVAL;
}
