// Hanging a terminal up, the files left behind by it, giving up the controlling terminal,
// the job-control check, the secure attention key and output flow control.
#include <tavek/tty.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/signal_act.h>
#include <tavek/exit.h>
#include <tavek/keventd.h>
#include <tavek/poll.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/export.h>
#include <asm/system.h>

namespace {

ssize_t hung_up_read(file*, char*, size_t, loff_t*) { return 0; }
ssize_t hung_up_write(file*, const char*, size_t, loff_t*) { return -EIO; }
// Reports everything ready at once, so a poller does not sleep on a dead terminal; its next read
// gives end of file and its next write -EIO.
unsigned hung_up_poll(file*, poll_wait_table*) {
    return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}
int hung_up_ioctl(inode*, file*, unsigned cmd, unsigned long) {
    return cmd == TTY_SET_PGRP ? -ENOTTY : -EIO;
}

// The explicit-position rule of reads and writes holds for hung-up files too.
ssize_t hungup_read_at(file* f, char* b, size_t n, loff_t* ppos) {
    // A terminal has no positions, so a read that brings its own offset instead of the file's is
    // refused, even after a hang-up.
    if (ppos != &f->f_pos) return -ESPIPE;
    return hung_up_read(f, b, n, ppos);
}
ssize_t hungup_write_at(file* f, const char* b, size_t n, loff_t* ppos) {
    if (ppos != &f->f_pos) return -ESPIPE;
    return hung_up_write(f, b, n, ppos);
}

// These are the numbers tty_boot_init gives to /dev/vc/0 and /dev/console. Such files survive a
// hang-up.
bool is_console_file(file* f) {
    u16 d = u16(f->f_dentry->d_inode->i_rdev);
    return d == mkdev(4, 0) || d == mkdev(5, 1);
}

}

// The release stays the ordinary one, so closing a hung-up file still goes through the terminal's
// normal close. The address of this table is also the mark that tty_hung_up_p tests.
extern "C" const file_operations tty_hungup_fops = {
    .llseek = no_llseek,
    .read = hungup_read_at,
    .write = hungup_write_at,
    .poll = hung_up_poll,
    .ioctl = hung_up_ioctl,
    .release = tty_file_release,
};

extern "C" int tty_hung_up_p(file* f) { return f && f->f_ops == &tty_hungup_fops; }

// Cuts a terminal off from its open files and its session. The file operations are swapped before
// sleepers are woken: a reader in n_tty_read_chan then finds tty_hung_up_p true and leaves, where
// it would otherwise go back to sleep.
extern "C" void do_tty_hangup(void* data) {
    tty* t = static_cast<tty*>(data);
    if (!t) return;
    file* cons_filp = nullptr;
    int closecount = 0;

    tty_count_check(t, "do_tty_hangup");
    for (list_link* p = t->tty_files.next; p != &t->tty_files; p = p->next) {
        file* f = container_of(p, file, f_link);
        if (is_console_file(f)) {
            cons_filp = f;
            continue;
        }
        // Files hung up earlier already have other operations and are not counted twice.
        if (f->f_ops != &tty_file_ops) continue;
        closecount++;
        tty_fasync(-1, f, 0);
        f->f_ops = &tty_hungup_fops;
    }

    {
        irq_save_guard guard;
        if (t->ldisc.flush_buffer) t->ldisc.flush_buffer(t);
        if (t->driver.flush_buffer) t->driver.flush_buffer(t);
        if (tty_flag(t, TTYF_WRITE_WAKEUP) && t->ldisc.write_wakeup) t->ldisc.write_wakeup(t);
    }
    wake_up_interruptible(&t->write_wait);
    wake_up_interruptible(&t->read_wait);

    // Must come before the change of discipline, because it overwrites c_line along with the rest.
    if (t->driver.flags & TDF_RESET_TERMIOS) *t->termios = t->driver.init_termios;
    if (t->ldisc.num != ldisc_table[N_TTY].num) {
        if (t->ldisc.close) t->ldisc.close(t);
        t->ldisc = ldisc_table[N_TTY];
        t->termios->c_line = N_TTY;
        if (t->ldisc.open) {
            int i = t->ldisc.open(t);
            if (i < 0) printk("<3>do_tty_hangup: N_TTY open: error %d\n", -i);
        }
    }

    // The session leader gets SIGHUP, then SIGCONT so that a stopped one can act on it. The
    // foreground group is saved in the leader because pgrp is reset below, and
    // drop_controlling_tty signals that group later. Processes of other sessions lose the terminal
    // too if it was theirs.
    for_each_task(p) {
        if (t->session > 0 && p->session == t->session && p->session_leader) {
            send_sig(SIGHUP, p, 1);
            send_sig(SIGCONT, p, 1);
            if (t->pgrp > 0) p->old_tty_process_group = t->pgrp;
        }
        if (p->tty == t) p->tty = nullptr;
    }

    t->flags = 0;
    t->session = 0;
    t->pgrp = -1;
    t->ctrl_status = 0;

    // An open console file keeps the driver in use, so it is not hung up but closed once for each
    // file cut off: with two ordinary files and one console file, close runs twice.
    if (cons_filp) {
        if (t->driver.close)
            for (int n = 0; n < closecount; n++) t->driver.close(t, cons_filp);
    } else if (t->driver.hangup) {
        t->driver.hangup(t);
    }
}

// Queues the hang-up for a kernel thread, so the caller does not wait; tty_hangup_now does the
// same work before it returns.
extern "C" void tty_hangup(tty* t) { schedule_task(&t->tq_hangup); }

extern "C" void tty_hangup_now(tty* t) {
    if (t) do_tty_hangup(t);
}

// Gives up the caller's terminal for its whole session. When the terminal was already taken by a
// hang-up, only the group remembered then is signalled.
extern "C" void drop_controlling_tty(int on_exit) {
    tty* t = current->tty;
    if (t) {
        // Saved first, because a hang-up sets pgrp to -1 and the group is still to be signalled.
        int tty_pgrp = t->pgrp;
        if (on_exit && t->driver.type != TTY_DRIVER_TYPE_PTY) {
            // What the session wrote last reaches the line before the hang-up flushes it;
            // a line that never drains holds the exit at most 30 seconds.
            tty_wait_until_sent(t, 30 * HZ);
            tty_hangup_now(t);
        }
        if (tty_pgrp > 0) {
            kill_pg(tty_pgrp, SIGHUP, on_exit);
            if (!on_exit) kill_pg(tty_pgrp, SIGCONT, on_exit);
        }
    } else {
        if (current->old_tty_process_group) {
            kill_pg(current->old_tty_process_group, SIGHUP, on_exit);
            kill_pg(current->old_tty_process_group, SIGCONT, on_exit);
        }
        return;
    }

    current->old_tty_process_group = 0;
    // Read again, since the hang-up may have cleared current->tty.
    t = current->tty;
    if (t) {
        t->session = 0;
        t->pgrp = -1;
    }
    pid_t session = current->session;
    for_each_task(p) {
        if (p->session == session) p->tty = nullptr;
    }
    current->tty = nullptr;
}

// True when the signal is blocked or ignored by the current process. Callers draw opposite
// conclusions: a background read then fails with -EIO, while tty_check_change lets the change go
// ahead. Signals count from 1, hence the index sig - 1.
extern "C" bool tty_signal_refused(int sig) {
    if (current->blocked.sig[sigmask_word(sig)] & sigmask_bit(sig)) return true;
    return current->signal_actions->action[sig - 1].handler == SIG_IGN;
}

// Returns 0 when the caller may change the terminal. A background group is otherwise sent SIGTTOU
// and the call restarts when it is continued; an orphaned group gets -EIO, as nobody would
// continue it.
extern "C" int tty_check_change(tty* t) {
    if (current->tty != t) return 0;
    if (t->pgrp <= 0) {
        printk("<4>tty_check_change: tty->pgrp <= 0!\n");
        return 0;
    }
    if (current->process_group == t->pgrp) return 0;
    if (tty_signal_refused(SIGTTOU)) return 0;
    if (pgrp_is_orphaned(current->process_group)) return -EIO;
    kill_pg(current->process_group, SIGTTOU, 1);
    return -ERESTARTSYS;
}

namespace {

// Kills each process tied to the terminal: by controlling terminal, by session, or by an open
// descriptor alone. The session test needs a positive number, so that a terminal without a session
// does not match processes in session 0.
void do_SAK_work(void* data) {
    tty* t = static_cast<tty*>(data);
    if (!t) return;
    int session = t->session;
    if (t->ldisc.flush_buffer) t->ldisc.flush_buffer(t);
    if (t->driver.flush_buffer) t->driver.flush_buffer(t);
    for_each_task(p) {
        bool kill = p->tty == t || (session > 0 && p->session == session);
        if (!kill && p->files) {
            files_struct* files = p->files;
            for (int i = 0; i < files->max_fds && !kill; i++) {
                file* f = files->fd[i];
                // The operations are compared first, because f_private is known to be a terminal
                // only for such files.
                kill = f && f->f_ops == &tty_file_ops && f->f_private == t;
            }
        }
        if (kill) send_sig(SIGKILL, p, 1);
    }
}

}

extern "C" void do_SAK(tty* t) {
    if (!t) return;
    t->SAK_tq.routine = do_SAK_work;
    t->SAK_tq.data = t;
    schedule_task(&t->SAK_tq);
}

// In packet mode the partner's reader is told through ctrl_status. START and STOP replace each
// other, so a reader that comes late sees just the latest state.
extern "C" void tty_stop_output(tty* t) {
    if (t->stopped) return;
    t->stopped = 1;
    if (t->link && t->link->packet) {
        t->ctrl_status &= ~TIOCPKT_START;
        t->ctrl_status |= TIOCPKT_STOP;
        wake_up_interruptible(&t->link->read_wait);
    }
    if (t->driver.stop) t->driver.stop(t);
}

extern "C" void tty_start_output(tty* t) {
    // A terminal held by flow_stopped stays stopped, whoever asks for a start.
    if (!t->stopped || t->flow_stopped) return;
    t->stopped = 0;
    if (t->link && t->link->packet) {
        t->ctrl_status &= ~TIOCPKT_STOP;
        t->ctrl_status |= TIOCPKT_START;
        wake_up_interruptible(&t->link->read_wait);
    }
    if (t->driver.start) t->driver.start(t);
    // Writers got no room while output was stopped, so both the discipline and sleeping writers
    // are prompted to try again, after the driver has started.
    if (tty_flag(t, TTYF_WRITE_WAKEUP) && t->ldisc.write_wakeup) t->ldisc.write_wakeup(t);
    wake_up_interruptible(&t->write_wait);
}

EXPORT_SYMBOL(tty_hangup);
EXPORT_SYMBOL(tty_hung_up_p);
EXPORT_SYMBOL(tty_check_change);
EXPORT_SYMBOL(do_SAK);
