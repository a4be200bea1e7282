// The file operations of a socket descriptor, its asynchronous-notice registrations and its
// owner control.
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/fs.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/dcache.h>
#include <tavek/fasync.h>
#include <tavek/fcntl.h>
#include <tavek/read_write.h>
#include <tavek/signal.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include "socket_internal.h"

namespace {

// Carries file operations on a socket descriptor over to the message calls and to the ops table of
// the socket behind the inode. Reads and writes, plain or vectored, are wrapped in a msghdr, take
// their don't-wait flag from the file and end in sock_recvmsg or sock_sendmsg. Asynchronous-notice
// entries hang on the socket's async_list: sock_fasync adds and removes them, sock_wake_async
// signals their owners, and sock_close drops the file's entry before releasing the socket.
socket* socket_of(file* f) { return socki_lookup(f->f_dentry->d_inode); }

ssize_t sock_read(file* f, char* buffer, size_t size, loff_t* pos) {
    // A pointer to anything but the file's own position means a read at a chosen offset, which a
    // socket cannot do.
    if (pos != &f->f_pos) return -ESPIPE;
    // A zero-byte read ends here without reaching the family, so it neither waits nor takes a
    // message.
    if (!size) return 0;
    if (size > 0x7fffffff) size = 0x7fffffff;  // the families count in ints
    msghdr m;
    iovec entry;
    sock_single_msg(&m, &entry, buffer, size);
    return sock_recvmsg(socket_of(f), &m, int(size), file_msg_flags(f));
}

// A plain write has no flags argument, so on a SOCK_SEQPACKET socket each write is marked as the
// end of a record.
int write_flags(const file* f, const socket* s) {
    int flags = file_msg_flags(f);
    if (s->type == SOCK_SEQPACKET) flags |= MSG_EOR;
    return flags;
}

ssize_t sock_write(file* f, const char* buffer, size_t size, loff_t* pos) {
    if (pos != &f->f_pos) return -ESPIPE;
    if (!size) return 0;
    if (size > 0x7fffffff) size = 0x7fffffff;
    socket* s = socket_of(f);
    msghdr m;
    iovec entry;
    sock_single_msg(&m, &entry, const_cast<char*>(buffer), size);
    m.msg_flags = u32(write_flags(f, s));
    return sock_sendmsg(s, &m, int(size));
}

// The vector is the caller's kernel copy; the socket calls may advance its entries.
ssize_t sock_vector(file* f, const iovec* vector, unsigned long count, loff_t* pos,
                    bool reading) {
    if (pos != &f->f_pos) return -ESPIPE;
    socket* s = socket_of(f);
    size_t total = 0;
    for (unsigned long k = 0; k < count; ++k) total += vector[k].iov_len;
    msghdr m = {};
    m.msg_iov = const_cast<iovec*>(vector);
    m.msg_iovlen = u32(count);
    if (reading) return sock_recvmsg(s, &m, int(total), file_msg_flags(f));
    m.msg_flags = u32(write_flags(f, s));
    return sock_sendmsg(s, &m, int(total));
}

ssize_t sock_readv(file* f, const iovec* vector, unsigned long count, loff_t* pos) {
    return sock_vector(f, vector, count, pos, true);
}
ssize_t sock_writev(file* f, const iovec* vector, unsigned long count, loff_t* pos) {
    return sock_vector(f, vector, count, pos, false);
}

unsigned int sock_poll(file* f, poll_wait_table* table) {
    socket* s = socket_of(f);
    return s->ops->poll(f, s, table);
}

int sock_ioctl(inode* i, file*, unsigned int cmd, unsigned long arg) {
    socket* s = socki_lookup(i);
    return s->ops->ioctl(s, cmd, arg);
}

int sock_mmap(file* f, vm_area_struct* area) {
    socket* s = socket_of(f);
    return s->ops->mmap(f, s, area);
}

// A socket cannot be opened again through its inode (for instance through /proc).
int sock_no_open(inode*, file*) { return -ENXIO; }

// A file has at most one entry on the list, so registering again just stores the new fd. The new
// entry is allocated first, because a gfp_kernel allocation may sleep and must not happen with
// bottom halves off.
int sock_fasync(int fd, file* f, int on) {
    fasync_struct* fresh = nullptr;
    if (on) {
        fresh = static_cast<fasync_struct*>(kmalloc(sizeof(fasync_struct), gfp_kernel));
        if (!fresh) return -ENOMEM;
    }
    socket* s = socket_of(f);
    sock* sk = s->sk;
    if (!sk) {
        kfree(fresh);
        return -EINVAL;
    }
    sock_lock_user(sk);
    fasync_struct** link = &s->async_list;
    while (*link && (*link)->fa_file != f) link = &(*link)->fa_next;
    fasync_struct* found = *link;
    // The socket lock keeps other callers of this function out; switching bottom halves off keeps
    // them from meeting the list half changed.
    local_bh_disable();
    if (on && found) {
        found->fa_fd = fd;
    } else if (on) {
        fresh->magic = FASYNC_MAGIC;
        fresh->fa_fd = fd;
        fresh->fa_file = f;
        fresh->fa_next = s->async_list;
        s->async_list = fresh;
        // The list owns the entry now. Clearing the pointer keeps the kfree at the end from
        // freeing it.
        fresh = nullptr;
    } else if (found) {
        *link = found->fa_next;
    }
    local_bh_enable();
    sock_unlock_user(sk);
    if (!on) kfree(found);
    kfree(fresh);
    return 0;
}

int sock_close(inode* i, file* f) {
    if (!i) {
        printk("<7>sock_close: NULL inode\n");
        return 0;
    }
    // This has to come before the release: sock_fasync refuses a socket whose sk is null and would
    // leave the entry behind.
    sock_fasync(-1, f, 0);
    sock_release(socki_lookup(i));
    return 0;
}

ssize_t sock_sendpage(file* f, page* p, int offset, size_t size, loff_t*, int more) {
    socket* s = socket_of(f);
    int flags = file_msg_flags(f);
    if (more) flags |= MSG_MORE;
    return s->ops->sendpage(s, p, offset, size, flags);
}

}  // namespace

// The message points at entry, so both must live until the message call returns. The rest of the
// header is zeroed: no name, no control data, no flags.
void sock_single_msg(msghdr* m, iovec* entry, void* buffer, size_t size) {
    entry->iov_base = buffer;
    entry->iov_len = size;
    *m = {};
    m->msg_iov = entry;
    m->msg_iovlen = 1;
}

extern "C" {

constinit const file_operations socket_file_ops = {
    .llseek = no_llseek,
    .read = sock_read,
    .write = sock_write,
    .poll = sock_poll,
    .ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .open = sock_no_open,
    .release = sock_close,
    .fasync = sock_fasync,
    .readv = sock_readv,
    .writev = sock_writev,
    .sendpage = sock_sendpage,
};

int sock_wake_async(socket* s, int kind, int band) {
    if (!s || !s->async_list) return -1;
    switch (kind) {
    case SOCK_WAKE_WAITD:
        if (s->sflags & SOCK_ASYNC_WAITDATA) break;
        kill_fasync(&s->async_list, SIGIO, band);
        break;
    case SOCK_WAKE_SPACE:
        // The flag is tested and cleared in one atomic step, so each time it is set at most one
        // wake-up sends the signal, even if two arrive together.
        if (!(__atomic_fetch_and(&s->sflags, ~SOCK_ASYNC_NOSPACE, __ATOMIC_ACQ_REL) &
              SOCK_ASYNC_NOSPACE))
            break;
        kill_fasync(&s->async_list, SIGIO, band);
        break;
    case SOCK_WAKE_IO:
        kill_fasync(&s->async_list, SIGIO, band);
        break;
    case SOCK_WAKE_URG:
        kill_fasync(&s->async_list, SIGURG, band);
        break;
    }
    return 0;
}

long sock_file_fcntl(file* f, unsigned int cmd, unsigned long arg) {
    socket* s = socket_of(f);
    if (!s || !s->ops || !s->sk) return -EINVAL;
    return sock_owner_fcntl(s, cmd, arg);
}

}  // extern "C"
