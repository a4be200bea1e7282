// Pipe reads, writes, poll and ioctl: one page used as a ring, all changes under the inode's
// content semaphore, readers and writers sleeping on the one queue of the pipe.
#include <tavek/pipe_fs.h>
#include <tavek/file_table.h>
#include <tavek/read_write.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/poll.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/time.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

namespace {

// Carries bytes from pipe_write to pipe_read through a start offset and a length; the write
// position is computed from the two. Both calls copy what they can and otherwise sleep in
// pipe_wait_counted, which lets the semaphore go, so after waking they test the length and the
// other side's count again. Opens and releases keep the reader and writer counts by which those
// loops tell waiting from end of file or SIGPIPE. The operations use i_pipe unchecked, so pipe_new
// must have attached the pipe before they run.
constexpr unsigned int FIONREAD = 0x4004667f;

pipe_inode_info* pipe_of(file* f) { return f->f_dentry->d_inode->i_pipe; }

u32 pipe_free_space(const pipe_inode_info* p) { return PIPE_BUFFER_SIZE - p->len; }
// The mask wraps the position, which needs a power-of-two ring size. In a 4096-byte ring, start
// 4000 and length 200 give 4200, which wraps to 104.
u32 pipe_end(const pipe_inode_info* p) { return (p->start + p->len) & (PIPE_BUFFER_SIZE - 1); }

// These fill the slot for the direction an end was not opened for, so the call fails without
// touching the pipe.
ssize_t bad_pipe_r(file*, char*, size_t, loff_t*) { return -EBADF; }
ssize_t bad_pipe_w(file*, const char*, size_t, loff_t*) { return -EBADF; }

// Drops the given numbers of readers and writers; the last one frees the buffer.
int pipe_release(inode* i, u32 readers, u32 writers) {
    // The semaphore belongs to the inode, not to the pipe record, so the guard can still let it go
    // after pipe_free.
    semaphore_guard held(&i->i_content_sem);
    pipe_inode_info* p = i->i_pipe;
    p->readers -= readers;
    p->writers -= writers;
    // Sleepers must look at the counts again: a reader whose last writer left gets end of file, a
    // writer whose last reader left gets SIGPIPE.
    if (!p->readers && !p->writers) pipe_free(i);
    else wake_up_interruptible(&p->wait);
    return 0;
}

int pipe_read_release(inode* i, file*) { return pipe_release(i, 1, 0); }
int pipe_write_release(inode* i, file*) { return pipe_release(i, 0, 1); }
// Takes off the same ends that pipe_rdwr_open added, so f_mode must not change between the two or
// the counts never balance.
int pipe_rdwr_release(inode* i, file* f) {
    return pipe_release(i, f->f_mode & FMODE_READ ? 1 : 0, f->f_mode & FMODE_WRITE ? 1 : 0);
}

// The counts go up under the semaphore, so a sleeper that wakes and tests them sees whole updates.
int pipe_open_count(inode* i, u32 readers, u32 writers) {
    semaphore_guard held(&i->i_content_sem);
    i->i_pipe->readers += readers;
    i->i_pipe->writers += writers;
    return 0;
}

int pipe_read_open(inode* i, file*) { return pipe_open_count(i, 1, 0); }
int pipe_write_open(inode* i, file*) { return pipe_open_count(i, 0, 1); }
int pipe_rdwr_open(inode* i, file* f) {
    return pipe_open_count(i, f->f_mode & FMODE_READ ? 1 : 0, f->f_mode & FMODE_WRITE ? 1 : 0);
}

// Sleeps once as a reader or writer; -ERESTART_IF_ALLOWED when a signal is what woke it.
int pipe_wait_counted(inode* i, u32* waiting) {
    // The count changes only with the semaphore held, but stays raised while pipe_wait has let it
    // go. That is how pipe_read learns that a writer is asleep.
    ++*waiting;
    pipe_wait(i);
    --*waiting;
    // Zero means only that the sleep ended without a signal. Another task may have emptied or
    // filled the ring first, so callers test their condition in a loop.
    return current->signal_pending ? -ERESTART_IF_ALLOWED : 0;
}

// Nothing written: the caller gets SIGPIPE, after the pipe is let go. Otherwise the bytes
// written stand.
ssize_t pipe_broken(semaphore_guard& held, ssize_t written) {
    held.release();
    if (written) return written;
    send_sig(SIGPIPE, current, 0);
    return -EPIPE;
}

}  // namespace

extern "C" {

// Stays null until pipefs_boot_init has mounted pipefs; pipe_inode_get reads through it without a
// check.
constinit vfsmount* pipe_mnt = nullptr;

// Called with i_content_sem held: lets it go while asleep and takes it again before it returns,
// so the caller's hold (and its guard) stands across the call.
void pipe_wait(inode* i) {
    wait_queue_entry entry;
    init_waitqueue_entry(&entry, current);
    // Queued before the semaphore goes, so a wake-up in between is not lost.
    set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue(&i->i_pipe->wait, &entry);
    up(&i->i_content_sem);
    schedule();
    // The entry lives on this stack frame, so it has to leave the queue before the function
    // returns.
    remove_wait_queue(&i->i_pipe->wait, &entry);
    set_current_state(TASK_RUNNING);
    // Not interruptible, so the semaphore is held on return even when a signal ended the sleep.
    down(&i->i_content_sem);
}

// Returns the same inode on success. On failure it returns null, keeps no memory and leaves i_pipe
// as it was.
inode* pipe_new(inode* i) {
    unsigned long page = __get_free_page(gfp_kernel);
    if (!page) return nullptr;
    auto* p = static_cast<pipe_inode_info*>(kmalloc(sizeof(pipe_inode_info), gfp_kernel));
    if (!p) {
        free_page(page);
        return nullptr;
    }
    init_waitqueue_head(&p->wait);
    p->base = reinterpret_cast<char*>(page);
    p->start = p->len = 0;
    // The new pipe has no ends yet; the caller or the open operations must count them in.
    p->readers = p->writers = p->waiting_readers = p->waiting_writers = 0;
    p->r_counter = p->w_counter = 1;
    i->i_pipe = p;
    return i;
}

// Only for a pipe that nobody sleeps on or will use again, since the wait queue goes with the
// record.
void pipe_free(inode* i) {
    pipe_inode_info* p = i->i_pipe;
    i->i_pipe = nullptr;
    free_page(reinterpret_cast<unsigned long>(p->base));
    kfree(p);
}

ssize_t pipe_read(file* f, char* buffer, size_t count, loff_t* pos) {
    // A position other than the file's own means a read at an offset, which a pipe cannot serve.
    if (pos != &f->f_pos) return -ESPIPE;
    if (!count) return 0;
    inode* i = f->f_dentry->d_inode;
    if (down_interruptible(&i->i_content_sem)) return -ERESTART_IF_ALLOWED;
    // Adopts the hold that down_interruptible has just taken, so every return below lets it go.
    semaphore_guard held(&i->i_content_sem, adopt_held);
    pipe_inode_info* p = i->i_pipe;
    ssize_t done = 0;
    ssize_t error = 0;
    for (;;) {
        if (!p->len) {
            // Empty with no writers left is end of file: error is still 0, so the result is 0 or
            // the bytes already copied.
            if (!p->writers) break;
            if (f->f_flags & O_NONBLOCK) {
                error = -EAGAIN;
                break;
            }
            // Another reader may take the bytes before this one has the semaphore back, hence a
            // loop and not a single sleep.
            while (!p->len && p->writers) {
                error = pipe_wait_counted(i, &p->waiting_readers);
                if (error) break;
            }
            if (error || !p->len) break;
        }
        while (count && p->len) {
            // A piece ends at the ring's edge, at the count or at the last byte held. In a
            // 4096-byte ring with start 4000 and length 200, a read of 300 takes 96 bytes, wraps
            // to 0, then takes 104.
            u32 piece = PIPE_BUFFER_SIZE - p->start;
            if (piece > count) piece = u32(count);
            if (piece > p->len) piece = p->len;
            // A failed copy leaves start and length alone, so that piece stays in the pipe.
            if (user_write_block(buffer, p->base + p->start, piece)) {
                error = -EFAULT;
                break;
            }
            p->start = (p->start + piece) & (PIPE_BUFFER_SIZE - 1);
            p->len -= piece;
            buffer += piece;
            count -= piece;
            done += piece;
        }
        // An empty ring starts again at offset 0, so the next write has the whole page in one run.
        if (!p->len) p->start = 0;
        // Only a blocking read with a writer asleep goes round for more. Otherwise a read of 100
        // that finds 40 bytes returns 40.
        if (!error && count && p->waiting_writers && !(f->f_flags & O_NONBLOCK)) {
            // The reader sleeps next, so let the writer run first.
            wake_up_interruptible_sync(&p->wait);
            continue;
        }
        break;
    }
    wake_up_interruptible(&p->wait);
    if (done) update_atime(i);
    // Bytes already taken out of the ring must be reported, so they win over a signal or a fault
    // that came later.
    return done ? done : error;
}

ssize_t pipe_write(file* f, const char* buffer, size_t count, loff_t* pos) {
    if (pos != &f->f_pos) return -ESPIPE;
    if (!count) return 0;
    inode* i = f->f_dentry->d_inode;
    if (down_interruptible(&i->i_content_sem)) return -ERESTART_IF_ALLOWED;
    semaphore_guard held(&i->i_content_sem, adopt_held);
    pipe_inode_info* p = i->i_pipe;
    if (!p->readers) return pipe_broken(held, 0);
    // A write of up to PIPE_BUF bytes waits until it fits whole, then copies without sleeping, so
    // other writers cannot mix into it. With 60 bytes free, a write of 100 waits; a write above
    // PIPE_BUF starts as soon as one byte is free.
    u32 room = count <= PIPE_BUF ? u32(count) : 1;
    ssize_t written = 0;
    ssize_t error = 0;
    if (pipe_free_space(p) < room) {
        if (f->f_flags & O_NONBLOCK) return -EAGAIN;
        while (pipe_free_space(p) < room) {
            if (pipe_wait_counted(i, &p->waiting_writers)) return -ERESTART_IF_ALLOWED;
            if (!p->readers) return pipe_broken(held, 0);
        }
    }
    while (count) {
        u32 space = pipe_free_space(p);
        if (space) {
            u32 end = pipe_end(p);
            // With start 1000 and length 3000 in a 4096-byte ring, a write of 500 puts 96 bytes at
            // 4000 and the other 404 at 0.
            u32 piece = PIPE_BUFFER_SIZE - end;
            if (piece > count) piece = u32(count);
            if (piece > space) piece = space;
            if (user_read_block(p->base + end, buffer, piece)) {
                error = -EFAULT;
                break;
            }
            p->len += piece;
            buffer += piece;
            count -= piece;
            written += piece;
            continue;
        }
        // The first wait ensured at least one free byte, so something has been written here and a
        // short count is returned, not -EAGAIN.
        if (f->f_flags & O_NONBLOCK) break;
        // The ring is full, so readers must be woken before this writer sleeps, or both sides
        // could wait for each other.
        wake_up_interruptible_sync(&p->wait);
        while (!pipe_free_space(p)) {
            if (pipe_wait_counted(i, &p->waiting_writers)) break;
            if (!p->readers) return pipe_broken(held, written);
        }
        // Still full means a signal ended the wait, and the write stops short. If room appeared as
        // well, the copying goes on.
        if (!pipe_free_space(p)) break;
    }
    wake_up_interruptible(&p->wait);
    i->i_mtime = i->i_ctime = xtime.tv_sec;
    mark_inode_dirty(i);
    return written ? written : error;
}

unsigned int pipe_poll(file* f, poll_wait_table* table) {
    pipe_inode_info* p = pipe_of(f);
    // Joins the queue before looking at the state, so a change after the look still wakes the
    // poller.
    poll_wait(f, &p->wait, table);
    // Writable is reported only for an empty ring: a single byte in it gives POLLIN and no
    // POLLOUT.
    unsigned int mask = p->len ? POLLIN | POLLRDNORM : POLLOUT | POLLWRNORM;
    // A reader that opened before any writer came sees no hang-up until one has come and gone.
    if (!p->writers && f->f_version != p->w_counter) mask |= POLLHUP;
    if (!p->readers) mask |= POLLERR;
    return mask;
}

int pipe_ioctl(inode* i, file*, unsigned int cmd, unsigned long arg) {
    if (cmd != FIONREAD) return -EINVAL;
    return user_write_value(int(i->i_pipe->len), reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
}

// Fields not named here are null. The fifo tables hold the same operations as their pipe twins but
// are separate objects.
#define PIPE_FOPS(name, read_op, write_op, open_op, release_op)                              \
    constinit const file_operations name = {                                                \
        .llseek = no_llseek,                                                                \
        .read = read_op,                                                                    \
        .write = write_op,                                                                  \
        .poll = pipe_poll,                                                                  \
        .ioctl = pipe_ioctl,                                                                \
        .open = open_op,                                                                    \
        .release = release_op,                                                              \
    };
PIPE_FOPS(read_pipe_fops, pipe_read, bad_pipe_w, pipe_read_open, pipe_read_release)
PIPE_FOPS(write_pipe_fops, bad_pipe_r, pipe_write, pipe_write_open, pipe_write_release)
PIPE_FOPS(rdwr_pipe_fops, pipe_read, pipe_write, pipe_rdwr_open, pipe_rdwr_release)
PIPE_FOPS(read_fifo_fops, pipe_read, bad_pipe_w, pipe_read_open, pipe_read_release)
PIPE_FOPS(write_fifo_fops, bad_pipe_r, pipe_write, pipe_write_open, pipe_write_release)
PIPE_FOPS(rdwr_fifo_fops, pipe_read, pipe_write, pipe_rdwr_open, pipe_rdwr_release)
#undef PIPE_FOPS

}  // extern "C"

EXPORT_SYMBOL(pipe_new);
EXPORT_SYMBOL(pipe_wait);
