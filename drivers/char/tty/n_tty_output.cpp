// The default line discipline's output side: the output translations, one character or one
// block at a time, and the write operation that feeds them to the driver.
#include "n_tty_internal.h"
#include <tavek/errno.h>
#include <tavek/ctype.h>
#include <tavek/kernel.h>
#include <tavek/ctype.h>
#include <tavek/sched.h>
#include <tavek/file_table.h>
#include <tavek/wait.h>
#include <asm/uaccess.h>

// Writes user data to the driver with the output translations applied. ntty_write alternates
// between output_block, which sends a run of simple bytes at once, and ntty_output_char, which
// handles the byte that stopped the run. Both keep t->column and t->canon_column in step with the
// cursor, and the input side's echo depends on these too. When the driver has no room, the writer
// sleeps on write_wait and tries again.
constexpr int OUTPUT_BLOCK = 80;

extern "C" int ntty_output_char(u8 c, tty* t) {
    int space = t->driver.write_room(t);
    // -1 means the character was not taken, and the caller must offer it again.
    if (!space) return -1;
    if (tty_oflag(t, OPOST)) {
        switch (c) {
        case '\n':
            if (tty_oflag(t, ONLRET)) t->column = 0;
            if (tty_oflag(t, ONLCR)) {
                // Room for both characters is checked before either is sent, so a '\r' can't go
                // out without its '\n'.
                if (space < 2) return -1;
                t->driver.put_char(t, '\r');
                t->column = 0;
            }
            t->canon_column = t->column;
            break;
        case '\r':
            // At column 0 the return is dropped but reported as done, so the caller moves on.
            if (tty_oflag(t, ONOCR) && t->column == 0) return 0;
            if (tty_oflag(t, OCRNL)) {
                c = '\n';
                if (tty_oflag(t, ONLRET)) t->canon_column = t->column = 0;
                break;
            }
            t->canon_column = t->column = 0;
            break;
        case '\t':
            // Moves to the next multiple of 8: column 5 gives 8, and column 8 gives 16.
            t->column = (t->column | 7) + 1;
            break;
        case '\b':
            if (t->column > 0) t->column--;
            break;
        default:
            if (tty_oflag(t, OLCUC)) c = u8(toupper(c));
            if (!iscntrl(c)) t->column++;
            break;
        }
    }
    t->driver.put_char(t, c);
    return 0;
}

namespace {

// Scans up to the first byte that needs single-character treatment and hands the rest to the
// driver in one write; the count taken, or an error.
ssize_t output_block(tty* t, const u8* user_buf, int nr) {
    int space = t->driver.write_room(t);
    if (!space) return 0;
    // The run is limited by the driver's room, so that columns are not advanced for bytes the
    // driver can't take.
    if (nr > space) nr = space;
    if (nr > OUTPUT_BLOCK) nr = OUTPUT_BLOCK;
    u8 buf[OUTPUT_BLOCK];
    if (user_read_block(buf, user_buf, nr)) return -EFAULT;

    int i = 0;
    for (; i < nr; ++i) {
        u8 c = buf[i];
        if (c == '\n') {
            if (tty_oflag(t, ONLRET)) t->column = 0;
            // Stopping before byte i leaves it to ntty_output_char, which can send two characters
            // for one. Tabs and returns to be dropped stop the run as well.
            if (tty_oflag(t, ONLCR)) break;
            t->canon_column = t->column;
        } else if (c == '\r') {
            if (tty_oflag(t, ONOCR) && t->column == 0) break;
            if (tty_oflag(t, OCRNL)) {
                buf[i] = '\n';
                if (tty_oflag(t, ONLRET)) t->canon_column = t->column = 0;
            } else {
                t->canon_column = t->column = 0;
            }
        } else if (c == '\t') {
            break;
        } else if (c == '\b') {
            if (t->column > 0) t->column--;
        } else {
            if (tty_oflag(t, OLCUC)) buf[i] = u8(toupper(c));
            if (!iscntrl(c)) t->column++;
        }
    }
    // Characters already given to put_char are pushed out ahead of the block to keep the order.
    if (t->driver.flush_chars) t->driver.flush_chars(t);
    if (i == 0) return 0;
    return t->driver.write(t, 0, buf, i);
}

}

extern "C" bool ntty_is_console_device(u16 device) {
    return device == mkdev(4, 0) || device == mkdev(5, 1);
}

extern "C" ssize_t ntty_write(tty* t, file* f, const u8* buf, size_t nr) {
    // Console devices skip the TOSTOP check for background writers.
    if (tty_lflag(t, TOSTOP) && !ntty_is_console_device(t->device)) {
        int error = tty_check_change(t);
        if (error) return error;
    }

    const u8* b = buf;
    ssize_t retval = 0;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&t->write_wait, &wait);
    for (;;) {
        // The task is queued and marked as sleeping before it tries to write, so a wake-up between
        // a full driver and schedule() isn't lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (current->signal_pending) {
            retval = -ERESTARTSYS;
            break;
        }
        // The second test catches a pseudo-terminal whose other end has no opens left.
        if (tty_hung_up_p(f) || (t->link && !t->link->count)) {
            retval = -EIO;
            break;
        }
        if (tty_oflag(t, OPOST) && !tty_flag(t, TTYF_HW_COOK_OUT)) {
            // With ONLCR, "ab\ncd" goes out as the block "ab", then '\r' and '\n' singly, then the
            // block "cd".
            while (nr > 0) {
                ssize_t num = output_block(t, b, int(nr > 0x7fffffff ? 0x7fffffff : nr));
                if (num < 0) {
                    if (num == -EAGAIN) break;
                    retval = num;
                    goto break_out;
                }
                b += num;
                nr -= num;
                if (nr == 0) break;
                u8 c;
                if (user_read_value(c, b)) {
                    retval = -EFAULT;
                    goto break_out;
                }
                // No room: the byte stays at b and is tried again after the sleep.
                if (ntty_output_char(c, t) < 0) break;
                b++;
                nr--;
            }
            if (t->driver.flush_chars) t->driver.flush_chars(t);
        } else {
            int c = t->driver.write(t, 1, b, int(nr > 0x7fffffff ? 0x7fffffff : nr));
            if (c < 0) {
                retval = c;
                goto break_out;
            }
            b += c;
            nr -= c;
        }
        if (!nr) break;
        if (f->f_flags & O_NONBLOCK) {
            retval = -EAGAIN;
            break;
        }
        schedule();
    }
break_out:
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&t->write_wait, &wait);
    // Progress outranks an error: a signal after 10 bytes returns 10, and -ERESTARTSYS is returned
    // only if nothing was written.
    return (b - buf) ? ssize_t(b - buf) : retval;
}
