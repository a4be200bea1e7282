// The IPv4 family's stream operations: connect with its waits, listen and accept.
#include <tavek/af_inet.h>
#include <tavek/tcp.h>
#include <tavek/tcp_calls.h>
#include <tavek/sock.h>
#include <tavek/sched.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

constexpr int file_nonblock = 0x800;

bool handshaking(const sock* sk) {
    return (1 << sk->state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV));
}

// A failed disconnect leaves the socket half torn down.
void settle_after_disconnect(socket* s, int err) {
    s->sstate = err ? SS_DISCONNECTING : SS_UNCONNECTED;
}

}  // namespace

extern "C" {

long inet_connect_wait(sock* sk, long timeo) {
    // Nobody could wake a sock that has lost its socket.
    if (!sk->sleep_queue) return 0;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(sk->sleep_queue, &wait);
    set_current_state(TASK_INTERRUPTIBLE);
    while (handshaking(sk)) {
        sock_unlock_user(sk);
        timeo = schedule_timeout(timeo);
        sock_lock_user(sk);
        if (current->signal_pending || !timeo) break;
        set_current_state(TASK_INTERRUPTIBLE);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk->sleep_queue, &wait);
    return timeo;
}

int inet_stream_connect(socket* s, sockaddr* address, int length, int flags) {
    sock* sk = s->sk;
    if (length < 2) return -EINVAL;
    sock_lock_user(sk);
    int err;
    if (address->sa_family == 0) {
        err = sk->prot_ops->disconnect(sk, flags);
        settle_after_disconnect(s, err);
        goto out;
    }
    switch (s->sstate) {
    case SS_CONNECTED:
        err = -EISCONN;
        goto out;
    case SS_CONNECTING:
        err = -EALREADY;
        break;
    case SS_UNCONNECTED:
        err = -EISCONN;
        if (sk->state != TCP_CLOSE) goto out;
        err = sk->prot_ops->connect(sk, address, length);
        if (err < 0) goto out;
        s->sstate = SS_CONNECTING;
        err = -EINPROGRESS;
        break;
    default:
        err = -EINVAL;
        goto out;
    }
    {
        long timeo = (flags & file_nonblock) ? 0 : long(sk->snd_timeout);
        if (handshaking(sk)) {
            if (!timeo || !inet_connect_wait(sk, timeo)) goto out;
            if (current->signal_pending) {
                err = tcp_signal_errno(timeo);
                goto out;
            }
        }
    }
    if (sk->state == TCP_CLOSE) {
        err = sock_take_error(sk);
        if (!err) err = -ECONNABORTED;
        s->sstate = SS_UNCONNECTED;
        if (sk->prot_ops->disconnect(sk, flags)) s->sstate = SS_DISCONNECTING;
        goto out;
    }
    s->sstate = SS_CONNECTED;
    err = 0;
out:
    sock_unlock_user(sk);
    return err;
}

int inet_accept(socket* s, socket* news, int flags) {
    sock* sk = s->sk;
    int err = -EINVAL;
    sock* child = sk->prot_ops->accept(sk, flags, &err);
    if (!child) return err;
    sock_lock_user(child);
    if (!((1 << child->state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT) | (1 << TCP_CLOSE))))
        printk("KERNEL: assertion ((1<<sk2->state)&(TCPF_ESTABLISHED|TCPF_CLOSE_WAIT|TCPF_CLOSE)) failed at af_inet(%d)\n",
               __LINE__);
    local_bh_disable();
    sock_attach(child, news);
    local_bh_enable();
    news->sstate = SS_CONNECTED;
    sock_unlock_user(child);
    return 0;
}

int inet_listen(socket* s, int backlog) {
    sock* sk = s->sk;
    sock_lock_user(sk);
    int err = -EINVAL;
    if (s->sstate != SS_UNCONNECTED || s->type != SOCK_STREAM) goto out;
    if (sk->state != TCP_CLOSE && sk->state != TCP_LISTEN) goto out;
    if (sk->state != TCP_LISTEN) {
        err = tcp_begin_listening(sk);
        if (err) goto out;
    }
    // The field is 16 bits wide; a larger request means "as many as allowed".
    if (backlog < 0) backlog = 0;
    sk->max_backlog = u16(backlog > 0xffff ? 0xffff : backlog);
    err = 0;
out:
    sock_unlock_user(sk);
    return err;
}

constinit const socket_ops inet_stream_ops = {
    2,
    inet_release,
    inet_sock_bind,
    inet_stream_connect,
    sock_no_socketpair,
    inet_accept,
    inet_sock_getname,
    tcp_poll,
    inet_sock_ioctl,
    inet_listen,
    inet_shutdown,
    inet_setsockopt,
    inet_getsockopt,
    inet_sendmsg,
    inet_recvmsg,
    sock_no_mmap,
    tcp_sendpage,
};

}
