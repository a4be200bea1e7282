// Opening a FIFO special file: a pipe record on first open, and the rendezvous of a blocking
// reader with its first writer and the other way round.
#include <tavek/pipe_fs.h>
#include <tavek/chrdev.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/sched.h>
#include <tavek/errno.h>

namespace {

// Sleeps until the counter moves on; false when a signal came first.
bool fifo_wait_for_partner(inode* i, const u32* counter) {
    u32 seen = *counter;
    while (*counter == seen) {
        pipe_wait(i);
        if (current->signal_pending) return false;
    }
    return true;
}

}  // namespace

extern "C" {

int fifo_open(inode* i, file* f) {
    if (down_interruptible(&i->i_content_sem)) return -ERESTART_IF_ALLOWED;
    semaphore_guard held(&i->i_content_sem, adopt_held);
    int error = 0;
    if (!i->i_pipe && !pipe_new(i)) return -ENOMEM;
    pipe_inode_info* p = i->i_pipe;
    f->f_version = 0;
    switch (f->f_mode) {
    case FMODE_READ:
        f->f_ops = &read_fifo_fops;
        p->r_counter++;
        if (p->readers++ == 0) wake_up_interruptible(&p->wait);
        if (!p->writers) {
            if (f->f_flags & O_NONBLOCK) {
                f->f_version = p->w_counter;
            } else if (!fifo_wait_for_partner(i, &p->w_counter)) {
                if (--p->readers == 0) wake_up_interruptible(&p->wait);
                error = -ERESTART_IF_ALLOWED;
            }
        }
        break;
    case FMODE_WRITE:
        if ((f->f_flags & O_NONBLOCK) && !p->readers) {
            error = -ENXIO;
            break;
        }
        f->f_ops = &write_fifo_fops;
        p->w_counter++;
        if (p->writers++ == 0) wake_up_interruptible(&p->wait);
        if (!p->readers && !fifo_wait_for_partner(i, &p->r_counter)) {
            if (--p->writers == 0) wake_up_interruptible(&p->wait);
            error = -ERESTART_IF_ALLOWED;
        }
        break;
    case FMODE_READ | FMODE_WRITE:
        f->f_ops = &rdwr_fifo_fops;
        p->readers++;
        p->writers++;
        p->r_counter++;
        p->w_counter++;
        if (p->readers == 1 || p->writers == 1) wake_up_interruptible(&p->wait);
        break;
    default:
        error = -EINVAL;
    }
    if (error && !p->readers && !p->writers) pipe_free(i);
    return error;
}

constinit const file_operations def_fifo_fops = {.open = fifo_open};

}  // extern "C"
