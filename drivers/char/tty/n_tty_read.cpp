// The default line discipline's read and poll operations: whole lines in canonical mode, the
// minimum-count and timeout rules otherwise, and the job-control rule for background readers.
#include "n_tty_internal.h"
#include <tavek/errno.h>
#include <tavek/ctype.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/signal_act.h>
#include <tavek/exit.h>
#include <tavek/file_table.h>
#include <tavek/poll.h>
#include <tavek/timer.h>
#include <asm/uaccess.h>
#include <asm/system.h>

namespace {

// Copies the contiguous run at the tail; bytes copied, or -EFAULT.
int copy_from_read_buf(tty* t, u8** b, size_t* nr) {
    int n;
    {
        // Tail and count are read with interrupts off so that they belong together. The run stops
        // at the physical end of the ring even when the count goes on past it.
        irq_save_guard guard;
        n = N_TTY_BUF_SIZE - t->read_tail;
        if (t->read_cnt < n) n = t->read_cnt;
    }
    if ((size_t)n > *nr) n = int(*nr);
    if (n <= 0) return 0;
    unsigned long left = user_write_block(*b, t->read_buf + t->read_tail, n);
    int done = n - int(left);
    {
        irq_save_guard guard;
        // Bytes that reached the user are consumed even when the copy falls short. The count is
        // lowered by done rather than set, because input may have arrived while the copy ran with
        // interrupts on.
        t->read_tail = (t->read_tail + done) & (N_TTY_BUF_SIZE - 1);
        t->read_cnt -= done;
    }
    *b += done;
    *nr -= done;
    return left ? -EFAULT : done;
}

}

// Canonical mode looks at finished lines, so an unfinished line is no input yet, however long.
// Otherwise amt is the number of bytes wanted, with 0 taken as 1.
extern "C" bool ntty_input_available(tty* t, int amt) {
    if (t->icanon) return t->canon_data != 0;
    return t->read_cnt >= (amt ? amt : 1);
}

// The rule for a reader outside the foreground group of its controlling terminal; true when
// the read may go on, else *error holds the result.
extern "C" bool tty_job_control_read(tty* t, file*, int* error) {
    if (current->tty != t) return true;
    if (t->pgrp <= 0) {
        printk("read_chan: tty->pgrp <= 0!\n");
        return true;
    }
    if (current->process_group == t->pgrp) return true;
    // With SIGTTIN blocked or ignored, or the group orphaned, the signal could not usefully stop
    // the reader, so the read fails. Otherwise the whole group gets it, and -ERESTARTSYS lets the
    // read start over once the group is continued.
    if (tty_signal_refused(SIGTTIN) || pgrp_is_orphaned(current->process_group)) {
        *error = -EIO;
        return false;
    }
    kill_pg(current->process_group, SIGTTIN, 1);
    *error = -ERESTARTSYS;
    return false;
}

extern "C" ssize_t n_tty_read_chan(tty* t, file* f, u8* buf, size_t nr) {
    u8* b;
    int minimum, time;
    ssize_t retval;
    long timeout;
    wait_queue_entry wait;

do_it_again:
    b = buf;
    retval = 0;
    if (!t->read_buf) {
        printk("n_tty_read_chan: called with read_buf == NULL?!?\n");
        return -EIO;
    }
    if (!ntty_is_console_device(t->device)) {
        int error;
        if (!tty_job_control_read(t, f, &error)) return error;
    }

    minimum = time = 0;
    timeout = 0x7fffffff;
    if (!t->icanon) {
        // VTIME counts tenths of a second. VMIN 0 with VTIME 5 waits about half a second for a
        // first byte; with both 0, an empty buffer ends the read at once. With both set, the timer
        // starts after the first bytes and runs between arrivals, so a single byte must wake the
        // reader, hence the threshold of 1.
        time = (HZ / 10) * tty_cc(t, VTIME);
        minimum = tty_cc(t, VMIN);
        if (minimum) {
            if (time) t->minimum_to_wake = 1;
            else if (!waitqueue_active(&t->read_wait) || t->minimum_to_wake > minimum)
                t->minimum_to_wake = u16(minimum);
        } else {
            timeout = time;
            time = 0;
            t->minimum_to_wake = minimum = 1;
        }
    }

    if (f->f_flags & O_NONBLOCK) {
        if (t->atomic_read.count <= 0) return -EAGAIN;
        down(&t->atomic_read);
    } else if (down_interruptible(&t->atomic_read)) {
        return -ERESTARTSYS;
    }

    init_waitqueue_entry(&wait, current);
    add_wait_queue(&t->read_wait, &wait);
    tty_set_flag(t, TTYF_DONT_FLIP);
    while (nr) {
        if (t->packet && t->link->ctrl_status) {
            // A status byte is returned by itself. If data has already been copied, the read ends
            // here and the status stays pending for the next one.
            if (b != buf) break;
            u8 cs = t->link->ctrl_status;
            t->link->ctrl_status = 0;
            if (user_write_value(cs, b)) {
                retval = -EFAULT;
                b--;
            }
            b++;
            nr--;
            break;
        }
        // The state is set before the test for input, so a wake-up that comes between the test and
        // schedule_timeout makes the task runnable again instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        // Bytes already copied lower the wake-up threshold: with a minimum of 10 and 4 copied, 6
        // more are enough. A canonical read has minimum 0 and leaves the threshold alone.
        if (((minimum - (b - buf)) < t->minimum_to_wake) && ((minimum - (b - buf)) >= 1))
            t->minimum_to_wake = u16(minimum - (b - buf));
        if (!ntty_input_available(t, 0)) {
            // Tested only when no input is ready, so what the other side sent before closing is
            // still delivered.
            if (tty_flag(t, TTYF_OTHER_CLOSED)) {
                retval = -EIO;
                break;
            }
            if (tty_hung_up_p(f)) break;
            if (!timeout) break;
            if (f->f_flags & O_NONBLOCK) {
                retval = -EAGAIN;
                break;
            }
            if (current->signal_pending) {
                retval = -ERESTARTSYS;
                break;
            }
            tty_clear_flag(t, TTYF_DONT_FLIP);
            timeout = schedule_timeout(timeout);
            tty_set_flag(t, TTYF_DONT_FLIP);
            continue;
        }
        set_current_state(TASK_RUNNING);

        if (t->packet && b == buf) {
            u8 zero = 0;
            if (user_write_value(zero, b)) {
                retval = -EFAULT;
                break;
            }
            b++;
            nr--;
        }

        if (t->icanon) {
            bool fault = false;
            while (nr && t->read_cnt) {
                int eol;
                u8 c;
                {
                    irq_save_guard guard;
                    eol = n_tty_bit(t->read_flags, t->read_tail);
                    n_tty_clear_bit(t->read_flags, t->read_tail);
                    c = t->read_buf[t->read_tail];
                    t->read_tail = (t->read_tail + 1) & (N_TTY_BUF_SIZE - 1);
                    t->read_cnt--;
                    if (eol) {
                        if (--t->canon_data < 0) t->canon_data = 0;
                    }
                }
                // A zero byte marked as a line end is consumed but not copied. When it stands
                // alone, nothing is stored and the read returns 0, which the caller sees as end of
                // file; after "abc" it just ends the read with 3 bytes.
                if (!eol || c != 0) {
                    if (user_write_value(c, b)) {
                        fault = true;
                        break;
                    }
                    b++;
                    nr--;
                }
                if (eol) break;
            }
            if (fault) {
                retval = -EFAULT;
                break;
            }
        } else {
            int r = copy_from_read_buf(t, &b, &nr);
            // The second call fetches the part that wrapped round. With 30 bytes waiting and the
            // tail 10 short of the end, the first call takes 10 and this one 20 from index 0.
            if (r >= 0) r = copy_from_read_buf(t, &b, &nr);
            if (r < 0) {
                retval = r;
                break;
            }
        }

        if (ntty_chars_waiting(t) <= TTY_THRESHOLD_UNTHROTTLE) ntty_unthrottle_check(t);
        // The minimum is 0 in canonical mode, so a single line ends the read.
        if (b - buf >= minimum) break;
        if (time) timeout = time;
    }
    tty_clear_flag(t, TTYF_DONT_FLIP);
    up(&t->atomic_read);
    remove_wait_queue(&t->read_wait, &wait);
    set_current_state(TASK_RUNNING);
    if (!waitqueue_active(&t->read_wait)) t->minimum_to_wake = u16(minimum);

    ssize_t size = b - buf;
    // Data already delivered outweighs an error: retval is returned only when nothing was copied.
    if (size) {
        if (nr) tty_clear_flag(t, TTYF_PUSH);
        return size;
    }
    if (tty_test_and_clear_flag(t, TTYF_PUSH)) goto do_it_again;
    return retval;
}

extern "C" unsigned ntty_poll(tty* t, file* f, poll_wait_table* wait) {
    unsigned mask = 0;
    poll_wait(f, &t->read_wait, wait);
    poll_wait(f, &t->write_wait, wait);
    // With VMIN 5 and VTIME 0, three waiting bytes do not count as readable. With VTIME set, or in
    // canonical mode, the amount asked for is 1.
    int amt = (!t->icanon && !tty_cc(t, VTIME)) ? tty_cc(t, VMIN) : 1;
    if (ntty_input_available(t, amt)) mask |= POLLIN | POLLRDNORM;
    if (t->packet && t->link->ctrl_status) mask |= POLLPRI | POLLIN | POLLRDNORM;
    if (tty_flag(t, TTYF_OTHER_CLOSED)) mask |= POLLHUP;
    if (tty_hung_up_p(f)) mask |= POLLHUP;
    if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
        if (tty_cc(t, VMIN) && !tty_cc(t, VTIME)) t->minimum_to_wake = tty_cc(t, VMIN);
        else t->minimum_to_wake = 1;
    }
    if (t->driver.chars_in_buffer(t) < WAKEUP_CHARS) mask |= POLLOUT | POLLWRNORM;
    return mask;
}

tty_ldisc tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = 0,
    .flags = 0,
    .open = ntty_open,
    .close = ntty_close,
    .flush_buffer = ntty_flush,
    .chars_in_buffer = ntty_chars_waiting,
    .read = n_tty_read_chan,
    .write = ntty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = ntty_set_termios,
    .poll = ntty_poll,
    .receive_buf = ntty_receive_buf,
    .receive_room = ntty_receive_room,
    .write_wakeup = ntty_write_wakeup,
};
