// Reading, writing, polling and async notification on terminal files, and the flip buffer
// that carries received characters from drivers to the line discipline.
#include <tavek/tty.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/fasync.h>
#include <tavek/poll.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/export.h>
#include <asm/system.h>

// Carries data between open terminal files and the line discipline. Reads, writes and polls check
// the record and then call the discipline's own operation, with writers taking turns on
// atomic_write. In the other direction, drivers collect received characters in one half of the
// flip buffer and push it; tty_flip_flush switches halves and hands the filled one to the
// discipline, either at once or from the timer queue.
constexpr size_t WRITE_CHUNK = 16384;

namespace {

inode* file_inode(file* f) { return f->f_dentry->d_inode; }


}

extern "C" ssize_t tty_read(file* f, char* buf, size_t count, loff_t* ppos) {
    // A position other than the file's own comes from a positioned read, which a terminal cannot
    // honour.
    if (ppos != &f->f_pos) return -ESPIPE;
    tty* t = static_cast<tty*>(f->f_private);
    inode* node = file_inode(f);
    if (tty_paranoia_check(t, u16(node->i_rdev), "tty_read")) return -EIO;
    if (!t || tty_flag(t, TTYF_IO_ERROR)) return -EIO;
    ssize_t i = -EIO;
    if (t->ldisc.read) i = t->ldisc.read(t, f, reinterpret_cast<u8*>(buf), count);
    if (i > 0) node->i_atime = xtime.tv_sec;
    return i;
}

extern "C" ssize_t tty_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    if (ppos != &f->f_pos) return -ESPIPE;
    inode* node = file_inode(f);
    u16 device = u16(node->i_rdev);
    tty* t = static_cast<tty*>(f->f_private);
    // The target is swapped before the checks, so they apply to the terminal that will receive the
    // output.
    if ((device == mkdev(4, 0) || device == mkdev(5, 1)) && console_redirect) t = console_redirect;
    if (tty_paranoia_check(t, device, "tty_write")) return -EIO;
    if (!t || !t->driver.write || tty_flag(t, TTYF_IO_ERROR) || !t->ldisc.write) return -EIO;

    if (f->f_flags & O_NONBLOCK) {
        // A nonblocking writer gives up when the semaphore is held; otherwise down can take it
        // without waiting.
        if (t->atomic_write.count <= 0) return -EAGAIN;
        down(&t->atomic_write);
    } else if (down_interruptible(&t->atomic_write)) {
        return -ERESTARTSYS;
    }
    // The guard takes over the semaphore already acquired and releases it on return.
    semaphore_guard held(&t->atomic_write, adopt_held);

    ssize_t ret = 0, written = 0;
    const u8* b = reinterpret_cast<const u8*>(buf);
    // The count written is reported in a signed word.
    if (count > 0x7fffffff) count = 0x7fffffff;
    // With this flag the discipline must see the write whole, in a single call.
    if (tty_flag(t, TTYF_NO_WRITE_SPLIT)) {
        written = t->ldisc.write(t, f, b, count);
    } else {
        while (count) {
            // Long writes go in pieces so that signals and other tasks get a turn: 40000 bytes
            // become 16384, 16384 and 7232 if each piece is fully accepted.
            size_t size = count < WRITE_CHUNK ? count : WRITE_CHUNK;
            ret = t->ldisc.write(t, f, b, size);
            if (ret <= 0) break;
            written += ret;
            b += ret;
            count -= ret;
            if (!count) break;
            ret = -ERESTARTSYS;
            if (current->signal_pending) break;
            cond_resched();
        }
    }
    // Bytes already written outrank a later error: if the first 16384 go out and the next piece
    // fails, the caller gets 16384.
    if (written) {
        node->i_mtime = xtime.tv_sec;
        ret = written;
    }
    return ret;
}

extern "C" unsigned tty_poll(file* f, poll_wait_table* wait) {
    tty* t = static_cast<tty*>(f->f_private);
    if (tty_paranoia_check(t, u16(file_inode(f)->i_rdev), "tty_poll")) return 0;
    if (t->ldisc.poll) return t->ldisc.poll(t, f, wait);
    return 0;
}

extern "C" int tty_fasync(int fd, file* f, int on) {
    tty* t = static_cast<tty*>(f->f_private);
    if (tty_paranoia_check(t, u16(file_inode(f)->i_rdev), "tty_fasync")) return 0;
    int retval = fasync_helper(fd, f, on, &t->fasync);
    if (retval <= 0) return retval;
    if (on) {
        // With no reader asleep, a single character is enough to count as input worth reporting.
        if (!waitqueue_active(&t->read_wait)) t->minimum_to_wake = 1;
        if (f->f_owner.fo_pid == 0) {
            // A negative pid names a process group, so group 500 is stored as -500. An owner
            // chosen earlier is left alone.
            f->f_owner.fo_pid = t->pgrp ? -t->pgrp : current->pid;
            f->f_owner.fo_uid = current->uid;
            f->f_owner.fo_euid = current->euid;
        }
    } else {
        if (!t->fasync && !waitqueue_active(&t->read_wait)) t->minimum_to_wake = N_TTY_BUF_SIZE;
    }
    return 0;
}

extern "C" const file_operations tty_file_ops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_file_release,
    .fasync = tty_fasync,
};

extern "C" void tty_flip_flush(void* data) {
    tty* t = static_cast<tty*>(data);
    // The discipline cannot take input now, so the work queues itself again and the buffer keeps
    // filling meanwhile.
    if (tty_flag(t, TTYF_DONT_FLIP)) {
        queue_task(&t->flip.tqueue, &tq_timer);
        return;
    }
    u8* cp;
    u8* fp;
    int count;
    {
        // A driver's interrupt handler adds characters through these same pointers, so half,
        // pointers and count must change as one step.
        irq_save_guard guard;
        // When buf_num is 1 the driver was filling the second half: that half is taken and filling
        // resumes in the first. Otherwise the roles are reversed.
        if (t->flip.buf_num) {
            cp = t->flip.char_buf + TTY_FLIPBUF_SIZE;
            fp = t->flip.flag_buf + TTY_FLIPBUF_SIZE;
            t->flip.buf_num = 0;
            t->flip.char_buf_ptr = t->flip.char_buf;
            t->flip.flag_buf_ptr = t->flip.flag_buf;
        } else {
            cp = t->flip.char_buf;
            fp = t->flip.flag_buf;
            t->flip.buf_num = 1;
            t->flip.char_buf_ptr = t->flip.char_buf + TTY_FLIPBUF_SIZE;
            t->flip.flag_buf_ptr = t->flip.flag_buf + TTY_FLIPBUF_SIZE;
        }
        count = t->flip.count;
        t->flip.count = 0;
    }
    // Interrupts are allowed again here, since the driver now fills the other half.
    if (t->ldisc.receive_buf) t->ldisc.receive_buf(t, cp, reinterpret_cast<char*>(fp), count);
}

extern "C" void tty_flip_buffer_push(tty* t) {
    // Low latency delivers in the caller's own context; otherwise delivery waits for the next run
    // of the timer queue.
    if (t->low_latency) {
        tty_flip_flush(t);
        return;
    }
    queue_task(&t->flip.tqueue, &tq_timer);
}

EXPORT_SYMBOL(tty_flip_buffer_push);
