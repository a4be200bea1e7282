// Unix-domain datagram sockets: connect, sending and receiving; and the files that ride on
// a buffer.
#include "unix_internal.h"
#include <tavek/errno.h>
#include <tavek/sched.h>

namespace {

// Freeing an unreceived buffer gives its files back.
void unix_destruct_fds(sk_buff* skb) {
    scm_cookie scm = {};
    unix_detach_fds(&scm, skb);
    scm_destroy(&scm);
    // unix_detach_fds only stored sock_wfree as the destructor, and the destructor is already
    // running, so the write memory is given back by a direct call.
    sock_wfree(skb);
}

}  // namespace

// Stamps the sender's identity on the buffer and clears its file list. It must run before
// unix_attach_fds, whose list it would otherwise wipe out.
void unix_put_creds(sk_buff* skb, const scm_cookie* scm) {
    unix_skb_parms* cb = unix_cb(skb);
    cb->pid = scm->creds.pid;
    cb->uid = scm->creds.uid;
    cb->gid = scm->creds.gid;
    cb->fp = nullptr;
}

// Moves the file list from the cookie to the buffer, so the cookie no longer owns it. scm->fp must
// not be null. From here on, freeing the buffer also releases the files.
void unix_attach_fds(scm_cookie* scm, sk_buff* skb) {
    passed_file_list* fpl = scm->fp;
    for (int i = fpl->count - 1; i >= 0; i--) unix_mark_in_flight(fpl->files[i]);
    unix_cb(skb)->fp = fpl;
    scm->fp = nullptr;
    skb->destructor = unix_destruct_fds;
}

// The reverse of attaching: the cookie takes over the list, and the buffer's destructor returns to
// plain write-memory accounting, so a later free leaves the files alone. A buffer without files
// gives a null list.
void unix_detach_fds(scm_cookie* scm, sk_buff* skb) {
    passed_file_list* fpl = unix_cb(skb)->fp;
    unix_cb(skb)->fp = nullptr;
    scm->fp = fpl;
    skb->destructor = sock_wfree;
    if (fpl)
        for (int i = fpl->count - 1; i >= 0; i--) unix_mark_landed(fpl->files[i]);
}

// Drops the datagrams still queued on sk when it leaves old_peer. Emptying the queue makes room,
// so senders waiting on it are woken. With nothing queued, old_peer is told nothing.
void unix_dgram_disconnected(sock* sk, sock* old_peer) {
    if (skb_queue_empty(&sk->rcv_queue)) return;
    skb_queue_drain(&sk->rcv_queue);
    wake_up_interruptible_all(&unix_part(sk)->peer_waiters);
    if (!old_peer->dead && unix_our_peer(sk, old_peer)) {
        old_peer->error = ECONNRESET;
        old_peer->on_error_report(old_peer);
    }
}

int unix_dgram_connect(struct socket* so, sockaddr* addr, int alen, int) {
    sock* sk = so->sk;
    sock* other = nullptr;
    // The family field takes 2 bytes and must be there before it is read.
    if (alen < 2) return -EINVAL;
    if (addr->sa_family != AF_UNSPEC) {
        auto* sunaddr = reinterpret_cast<sockaddr_un*>(addr);
        unsigned hash;
        int err = unix_connect_addr(so, sunaddr, alen, &hash);
        if (err < 0) return err;
        alen = err;
        other = unix_find_other(sunaddr, alen, so->type, hash, &err);
        if (!other) return err;
        if (!unix_may_send(sk, other)) {
            sock_unref(other);
            return -EPERM;
        }
    }
    sock* old = sk->peer_sock;
    // An AF_UNSPEC address leaves other null, which dissolves the association. Otherwise peer_sock
    // takes over the reference that came with unix_find_other.
    sk->peer_sock = other;
    if (old) {
        // Connecting again to the same peer keeps the queue, but the old reference is still
        // dropped, since the lookup brought a second one.
        if (old != other) unix_dgram_disconnected(sk, old);
        sock_unref(old);
    }
    return 0;
}

// Builds the datagram first, then loops until a receiver will take it. Whenever other is set, this
// function holds a reference to it, and the common exit drops that along with the unsent buffer.
int unix_dgram_sendmsg(struct socket* so, msghdr* msg, int len, scm_cookie* scm) {
    sock* sk = so->sk;
    sockaddr_un* sunaddr = nullptr;
    int namelen = 0;
    unsigned hash = 0;
    sock* other = nullptr;
    sk_buff* skb = nullptr;
    int err;
    long timeo;

    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    if (msg->msg_namelen) {
        sunaddr = static_cast<sockaddr_un*>(msg->msg_name);
        err = unix_check_addr(sunaddr, msg->msg_namelen, &hash);
        if (err < 0) return err;
        namelen = err;
    } else {
        other = sk->peer_sock;
        if (!other) return -ENOTCONN;
        sock_ref(other);
    }
    if (so->pass_cred && !unix_part(sk)->local_addr && (err = unix_autobind(so))) goto out;
    err = -EMSGSIZE;
    // Compared as unsigned, so a negative length counts as huge and is refused too.
    if (unsigned(len) > unsigned(sk->snd_limit - 32)) goto out;
    skb = sock_alloc_send_skb(sk, unsigned(len), msg->msg_flags & MSG_DONTWAIT, &err);
    if (!skb) goto out;
    unix_put_creds(skb, scm);
    if (scm->fp) unix_attach_fds(scm, skb);
    err = memcpy_fromiovec(skb_grow_tail(skb, unsigned(len)), msg->msg_iov, len);
    if (err) goto out;

    timeo = (msg->msg_flags & MSG_DONTWAIT) ? 0 : sk->snd_timeout;
    // Each pass checks everything again, because the receiver may have died, shut down or filled
    // up while this sender slept.
    for (;;) {
        if (!other) {
            err = -ECONNRESET;
            // A sender that gave no address has nothing to look up again, so a connected receiver
            // that went away ends the call.
            if (!sunaddr) goto out;
            other = unix_find_other(sunaddr, namelen, so->type, hash, &err);
            if (!other) goto out;
        }
        err = -EPERM;
        if (!unix_may_send(sk, other)) goto out;
        if (other->dead) {
            sock* dead = other;
            other = nullptr;
            if (sk->peer_sock == dead) {
                sk->peer_sock = nullptr;
                unix_dgram_disconnected(sk, dead);
                sock_unref(dead);  // the peer's reference
                sock_unref(dead);
                err = -ECONNREFUSED;
                goto out;
            }
            // A dead receiver found by name may have a successor bound there, so the name is
            // looked up again.
            sock_unref(dead);
            continue;
        }
        err = -EPIPE;
        if (other->shutdown_mask & RCV_SHUTDOWN) goto out;
        // The queue limit is not applied to a receiver for which unix_our_peer holds.
        if (!unix_our_peer(sk, other) && unix_recvq_full(other)) {
            err = -EAGAIN;
            if (!timeo) goto out;
            timeo = unix_wait_for_peer(other, timeo);
            err = unix_intr_errno(timeo);
            if (current->signal_pending) goto out;
            continue;
        }
        break;
    }
    skb_queue_append(&other->rcv_queue, skb);
    // Passes len and not the buffer's length: once queued, the buffer may already have been
    // received and freed.
    other->on_data_ready(other, len);
    sock_unref(other);
    return len;

out:
    // If files were attached, the buffer's destructor gives them back here.
    if (skb) kfree_skb(skb);
    if (other) sock_unref(other);
    return err;
}

int unix_dgram_recvmsg(struct socket* so, msghdr* msg, int size, int flags, scm_cookie* scm) {
    sock* sk = so->sk;
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    msg->msg_namelen = 0;
    int err = 0;
    // A null buffer returns whatever the wait put in err.
    sk_buff* skb = skb_recv_datagram(sk, unsigned(flags), flags & MSG_DONTWAIT, &err);
    if (!skb) return err;
    wake_up_interruptible(&unix_part(sk)->peer_waiters);
    if (msg->msg_name) unix_copy_name(msg, skb->owner);
    // The result is the smaller of the two sizes. Asking for 10 bytes of a 25-byte datagram
    // returns 10 and sets MSG_TRUNC.
    if (size > int(skb->length))
        size = int(skb->length);
    else if (size < int(skb->length))
        msg->msg_flags |= MSG_TRUNC;
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, size);
    if (!err) {
        unix_skb_parms* cb = unix_cb(skb);
        scm->creds = {cb->pid, cb->uid, cb->gid};
        if (!(flags & MSG_PEEK)) {
            // The files must leave the buffer before it is freed below, or its destructor would
            // release them.
            if (cb->fp) unix_detach_fds(scm, skb);
        } else if (cb->fp) {
            // A peeked buffer stays queued with its files for the real receive, so the caller gets
            // a duplicate list.
            scm->fp = scm_fp_dup(cb->fp);
        }
        err = size;
    }
    skb_free_datagram(sk, skb);
    return err;
}
