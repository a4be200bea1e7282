// Unix-domain stream sockets: connect, accept, listen, sending, receiving and poll.
#include "unix_internal.h"
#include <tavek/dcache.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/mm.h>
#include <tavek/mount.h>
#include <tavek/poll.h>
#include <tavek/sched.h>
#include <tavek/signal.h>

namespace {

// Carries a byte stream between two socks that hold references to each other as peers. Connect
// makes the far end itself and queues it on the listener as the owner of a buffer; accept attaches
// that sock to the new socket. Sending cuts data into buffers and appends them straight to the
// peer's rcv_queue; receiving takes them from the front and puts back what it does not use up.
// Readers release read_sem before they sleep for data, and connectors facing a full listener sleep
// on its peer_waiters.
constexpr int STREAM_CHUNK_MAX = 16320;

long stream_data_wait(sock* sk, long timeo) {
    wait_queue_entry w;
    init_waitqueue_entry(&w, current);
    add_wait_queue(sk->sleep_queue, &w);
    for (;;) {
        // Set before the tests, so that a wake-up arriving between them and schedule_timeout is
        // not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!skb_queue_empty(&sk->rcv_queue) || sk->error || (sk->shutdown_mask & RCV_SHUTDOWN) ||
            current->signal_pending || !timeo)
            break;
        sk->socket->sflags |= SOCK_ASYNC_WAITDATA;
        timeo = schedule_timeout(timeo);
        sk->socket->sflags &= ~SOCK_ASYNC_WAITDATA;
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep_queue, &w);
    return timeo;
}

ucred caller_cred() {
    return {s32(current->pid), s32(current->euid), s32(current->egid)};
}

bool same_creds(const unix_skb_parms* cb, const ucred& c) {
    return cb->pid == c.pid && cb->uid == c.uid && cb->gid == c.gid;
}

}  // namespace

long unix_wait_for_peer(sock* other, long timeo) {
    wait_queue_entry w;
    init_waitqueue_entry(&w, current);
    wait_queue_head* q = &unix_part(other)->peer_waiters;
    // Exclusive, so that the wake-up after one accept rouses one connector for the one free place.
    // This sleeps at most once; the caller must test the queue again and hold a reference to
    // other.
    add_wait_queue_exclusive(q, &w);
    set_current_state(TASK_INTERRUPTIBLE);
    if (!other->dead && !(other->shutdown_mask & RCV_SHUTDOWN) && unix_recvq_full(other))
        timeo = schedule_timeout(timeo);
    set_current_state(TASK_RUNNING);
    remove_wait_queue(q, &w);
    return timeo;
}

int unix_stream_connect(struct socket* so, sockaddr* uaddr, int addr_len, int flags) {
    sock* sk = so->sk;
    auto* addr = reinterpret_cast<sockaddr_un*>(uaddr);
    unsigned hash;
    int err = unix_connect_addr(so, addr, addr_len, &hash);
    if (err < 0) return err;
    addr_len = err;

    long timeo = (flags & O_NONBLOCK) ? 0 : sk->snd_timeout;
    sock* other = nullptr;
    sk_buff* skb = nullptr;
    sock* newsk = unix_create_sock(nullptr);
    err = -ENOMEM;
    if (!newsk) goto out;
    // unix_accept finds newsk through this buffer's owner. Both are made before the lookup, so no
    // allocation comes between the checks on other and the queueing.
    skb = sock_wmalloc(newsk, 1, 0, gfp_kernel);
    if (!skb) goto out;

restart:
    other = unix_find_other(addr, addr_len, sk->sock_type, hash, &err);
    if (!other) goto out;
    // Dropped since the lookup. unix_drop_sock takes a sock off its chain first, so a new search
    // cannot find this one again.
    if (other->dead) {
        sock_unref(other);
        goto restart;
    }
    err = -ECONNREFUSED;
    if (other->state != TCP_LISTEN) goto out;
    // Full means more than max_backlog: with a backlog of 5, six connections can wait.
    if (unix_recvq_full(other)) {
        // Shut for reading, it will never make room: waiting for it would spin.
        err = -ECONNREFUSED;
        if (other->shutdown_mask & RCV_SHUTDOWN) goto out;
        err = -EAGAIN;
        if (!timeo) goto out;
        timeo = unix_wait_for_peer(other, timeo);
        err = unix_intr_errno(timeo);
        if (current->signal_pending) goto out;
        sock_unref(other);
        goto restart;
    }
    // Tested after any wait, during which another thread may have connected sk.
    if (sk->state != TCP_CLOSE) {
        err = sk->state == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
        goto out;
    }
    {
        unix_sock_part* nu = unix_part(newsk);
        unix_sock_part* ou = unix_part(other);
        sock_ref(sk);
        newsk->peer_sock = sk;
        newsk->state = TCP_ESTABLISHED;
        newsk->sock_type = SOCK_STREAM;
        newsk->peer_cred = caller_cred();
        newsk->sleep_queue = &nu->peer_waiters;
        // The accepted end answers with the listener's name but is not moved to that name's chain,
        // so lookups still find the listener.
        if (ou->local_addr) {
            __atomic_add_fetch(&ou->local_addr->refs, 1, __ATOMIC_RELAXED);
            nu->local_addr = ou->local_addr;
        }
        if (ou->name_dentry) {
            nu->name_dentry = dget(ou->name_dentry);
            nu->name_mount = mount_get(ou->name_mount);
        }
        // These are the credentials unix_listen recorded, not those of whoever will accept.
        sk->peer_cred = other->peer_cred;
        sock_ref(newsk);
        sk->peer_sock = newsk;
        sk->state = TCP_ESTABLISHED;
        so->sstate = SS_CONNECTED;
        skb_queue_append(&other->rcv_queue, skb);
        // Goes from -1 to 0, so the collector no longer takes newsk for a root. By now the
        // listener's queue leads to it.
        __atomic_add_fetch(&nu->in_flight, 1, __ATOMIC_RELAXED);
        other->on_data_ready(other, 0);
        sock_unref(other);
        return 0;
    }
out:
    if (skb) kfree_skb(skb);
    // newsk sits in the table, which holds a reference of its own, so it needs a full drop and not
    // just sock_unref.
    if (newsk) unix_drop_sock(newsk, false);
    if (other) sock_unref(other);
    return err;
}

int unix_accept(struct socket* so, struct socket* newsock, int flags) {
    sock* sk = so->sk;
    if (so->type != SOCK_STREAM) return -EOPNOTSUPP;
    if (sk->state != TCP_LISTEN) return -EINVAL;
    int err = 0;
    sk_buff* skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
    if (!skb) return err ? err : -EINVAL;
    sock* embryo = skb->owner;
    skb_free_datagram(sk, skb);
    wake_up_interruptible(&unix_part(sk)->peer_waiters);
    newsock->sstate = SS_CONNECTED;
    sock_attach(embryo, newsock);
    return 0;
}

int unix_listen(struct socket* so, int backlog) {
    sock* sk = so->sk;
    if (so->type != SOCK_STREAM) return -EOPNOTSUPP;
    unix_sock_part* u = unix_part(sk);
    if (!u->local_addr) return -EINVAL;
    if (sk->state != TCP_CLOSE && sk->state != TCP_LISTEN) return -EINVAL;
    if (backlog > int(sk->max_backlog)) wake_up_interruptible_all(&u->peer_waiters);
    // Clamped to what a u16 holds: -1 becomes 0 and 70000 becomes 65535, where a bare cast would
    // wrap.
    sk->max_backlog = u16(backlog < 0 ? 0 : backlog > 0xffff ? 0xffff : backlog);
    sk->state = TCP_LISTEN;
    sk->peer_cred = caller_cred();
    return 0;
}

int unix_socketpair(struct socket* a, struct socket* b) {
    sock* ska = a->sk;
    sock* skb_ = b->sk;
    sock_ref(ska);
    skb_->peer_sock = ska;
    sock_ref(skb_);
    ska->peer_sock = skb_;
    ska->peer_cred = skb_->peer_cred = caller_cred();
    if (ska->sock_type != SOCK_DGRAM) {
        ska->state = skb_->state = TCP_ESTABLISHED;
        a->sstate = b->sstate = SS_CONNECTED;
    }
    return 0;
}

int unix_stream_sendmsg(struct socket* so, msghdr* msg, int len, scm_cookie* scm) {
    sock* sk = so->sk;
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    if (msg->msg_namelen) return sk->state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
    sock* other = sk->peer_sock;
    if (!other) return -ENOTCONN;
    sock_ref(other);
    int sent = 0;
    int err = 0;
    if (sk->shutdown_mask & SEND_SHUTDOWN) goto pipe_err;
    while (sent < len) {
        int size = len - sent;
        // Keeps a buffer under half the send limit, so one can be filled while another waits to be
        // read. A limit of 128 gives 64 - 64 = 0, which the last test raises to 1.
        int limit = (sk->snd_limit >> 1) - 64;
        if (size > limit) size = limit;
        if (size > STREAM_CHUNK_MAX) size = STREAM_CHUNK_MAX;
        if (size < 1) size = 1;
        sk_buff* skb = sock_alloc_send_skb(sk, unsigned(size), msg->msg_flags & MSG_DONTWAIT, &err);
        if (!skb) goto out_err;
        if (size > skb_back_room(skb)) size = skb_back_room(skb);
        unix_put_creds(skb, scm);
        if (scm->fp) unix_attach_fds(scm, skb);
        err = memcpy_fromiovec(skb_grow_tail(skb, unsigned(size)), msg->msg_iov, size);
        if (err) {
            kfree_skb(skb);
            goto out_err;
        }
        // Tested just before queueing, as the allocation and the copy can sleep and the peer may
        // close meanwhile.
        if (other->dead || (other->shutdown_mask & RCV_SHUTDOWN)) {
            kfree_skb(skb);
            goto pipe_err;
        }
        skb_queue_append(&other->rcv_queue, skb);
        other->on_data_ready(other, size);
        sent += size;
    }
    sock_unref(other);
    return sent;

pipe_err:
    // Bytes already queued are reported instead of the error, and then no signal is sent.
    if (!sent && !(msg->msg_flags & MSG_NOSIGNAL)) send_sig(SIGPIPE, current, 0);
    err = -EPIPE;
out_err:
    sock_unref(other);
    return sent ? sent : err;
}

int unix_stream_recvmsg(struct socket* so, msghdr* msg, int size, int flags, scm_cookie* scm) {
    sock* sk = so->sk;
    if (sk->state != TCP_ESTABLISHED) return -EINVAL;
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    // The bytes to have before it stops waiting: for a size of 100 and rcv_lowat 1 that is 1, with
    // MSG_WAITALL it is 100.
    int target = (flags & MSG_WAITALL) ? size : (sk->rcv_lowat < size ? sk->rcv_lowat : size);
    if (target <= 0) target = 1;
    long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->rcv_timeout;
    msg->msg_namelen = 0;
    unix_sock_part* u = unix_part(sk);
    bool have_creds = false;
    bool named = false;
    int copied = 0;
    int err = 0;

    semaphore_guard held(&u->read_sem);
    do {
        sk_buff* skb = skb_queue_take(&sk->rcv_queue);
        if (!skb) {
            if (copied >= target) break;
            if ((err = sock_take_error(sk))) break;
            // sock_take_error has just left err at 0, so a shut stream returns 0 once its queue is
            // empty.
            if (sk->shutdown_mask & RCV_SHUTDOWN) break;
            err = -EAGAIN;
            if (!timeo) break;
            held.release();
            timeo = stream_data_wait(sk, timeo);
            if (current->signal_pending) {
                err = unix_intr_errno(timeo);
                return copied ? copied : err;
            }
            held.take_again();
            continue;
        }
        unix_skb_parms* cb = unix_cb(skb);
        if (have_creds) {
            // Bytes sent under different credentials are not joined in one result; the buffer goes
            // back for the next call.
            if (!same_creds(cb, scm->creds)) {
                skb_queue_prepend(&sk->rcv_queue, skb);
                break;
            }
        } else {
            scm->creds = {cb->pid, cb->uid, cb->gid};
            have_creds = true;
        }
        if (!named && msg->msg_name) {
            unix_copy_name(msg, skb->owner);
            named = true;
        }
        int chunk = int(skb->length) < size ? int(skb->length) : size;
        if (skb_copy_datagram_iovec(skb, 0, msg->msg_iov, chunk)) {
            skb_queue_prepend(&sk->rcv_queue, skb);
            // Carries the fault out through the final return; if bytes were copied earlier, their
            // count is returned instead.
            if (!copied) copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= chunk;
        if (!(flags & MSG_PEEK)) {
            skb_shrink_front(skb, unsigned(chunk));
            // Passed files go out with the first bytes read, even when the rest of the buffer is
            // put back.
            if (cb->fp) unix_detach_fds(scm, skb);
            if (skb->length) {
                skb_queue_prepend(&sk->rcv_queue, skb);
                break;
            }
            kfree_skb(skb);
            // Stops here so that a later buffer's files cannot be mixed with these.
            if (scm->fp) break;
        } else {
            // A peek leaves the buffer its own list and hands out a copy. It ends after one
            // buffer, since that one goes back to the front.
            if (cb->fp) scm->fp = scm_fp_dup(cb->fp);
            skb_queue_prepend(&sk->rcv_queue, skb);
            break;
        }
    } while (size);
    return copied ? copied : err;
}

unsigned int unix_poll(file* f, struct socket* so, poll_wait_table* wait) {
    sock* sk = so->sk;
    poll_wait(f, sk->sleep_queue, wait);
    unsigned int mask = 0;
    if (sk->error) mask |= POLLERR;
    if (sk->shutdown_mask == SHUTDOWN_MASK) mask |= POLLHUP;
    if (sk->sock_type == SOCK_STREAM && sk->state == TCP_CLOSE) mask |= POLLHUP;
    if (!skb_queue_empty(&sk->rcv_queue) || (sk->shutdown_mask & RCV_SHUTDOWN))
        mask |= POLLIN | POLLRDNORM;
    // Writable while at most a quarter of snd_limit is in use: up to 16384 of 65536.
    // unix_write_space uses the same bound, so a writer it wakes finds room.
    if (4 * __atomic_load_n(&sk->wmem_alloc, __ATOMIC_RELAXED) <= sk->snd_limit)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

void unix_write_space(sock* sk) {
    if (4 * __atomic_load_n(&sk->wmem_alloc, __ATOMIC_RELAXED) > sk->snd_limit) return;
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue)) wake_up_interruptible(sk->sleep_queue);
    sock_notify_async(sk, SOCK_WAKE_SPACE, 2);
}
