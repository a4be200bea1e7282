// The RPC transport: its socket, request slots and XIDs, the write lock and the UDP
// congestion window, sending, retransmission timeouts and TCP reconnection.
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/interrupt.h>
#include <tavek/random.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/time.h>
#include <tavek/errno.h>

extern "C" {
u32 xprt_xid_counter = 0;
}

namespace {

struct bh_guard {
    bh_guard() { local_bh_disable(); }
    ~bh_guard() { local_bh_enable(); }
    bh_guard(const bh_guard&) = delete;
};

// Seeded once from the random pool mixed with the time, so that XIDs are not guessable from
// off the path; after that they count by one and skip 0.
u32 next_xid() {
    if (!xprt_xid_counter) {
        u32 seed = 0;
        get_random_bytes(&seed, sizeof seed);
        xprt_xid_counter = seed ^ (u32(xtime.tv_sec) << 12) ^ u32(jiffies);
        if (!xprt_xid_counter) xprt_xid_counter = 1;
    }
    u32 xid = xprt_xid_counter++;
    if (!xprt_xid_counter) xprt_xid_counter = 1;
    return xid;
}

bool xprt_cwnd_limited(rpc_xprt* xprt, rpc_task* task) {
    rpc_request_slot* req = task->slot;
    if (req->congestion) return true;
    rpc_dprintk(RPCDBG_XPRT, "RPC: %4d xprt_cwnd_limited cong = %ld cwnd = %ld\n", task->id, xprt->congestion,
                xprt->cwnd);
    if (xprt->congestion >= xprt->cwnd) return false;
    req->congestion = 1;
    xprt->congestion += RPC_CWND_SCALE;
    return true;
}

bool xprt_acquire_write(rpc_xprt* xprt, rpc_task* task) {
    if (!xprt->snd_task) {
        if (xprt->no_congestion_control || xprt_cwnd_limited(xprt, task)) xprt->snd_task = task;
    }
    if (xprt->snd_task != task) {
        rpc_dprintk(RPCDBG_XPRT, "RPC: %4d TCP write queue full\n", task->id);
        task->timeout = 0;
        task->status = -EAGAIN;
        rpc_sleep_on(task->slot && task->slot->resend ? &xprt->resend : &xprt->sending, task, nullptr, nullptr);
        return false;
    }
    return true;
}

void xprt_grant_write_next(rpc_xprt* xprt) {
    if (xprt->snd_task) return;
    rpc_task* task = rpc_wake_up_next(&xprt->resend);
    if (!task) {
        if (!xprt->no_congestion_control && xprt->congestion >= xprt->cwnd) return;
        task = rpc_wake_up_next(&xprt->sending);
        if (!task) return;
    }
    if (xprt->no_congestion_control || (task->slot && xprt_cwnd_limited(xprt, task))) xprt->snd_task = task;
}

void xprt_drop_write(rpc_xprt* xprt, rpc_task* task) {
    if (xprt->snd_task == task) {
        xprt->snd_task = nullptr;
        // A record given up half sent cannot be continued by the next sender: the server
        // would read that one's bytes as the rest of this one.
        rpc_request_slot* req = task->slot;
        if (xprt->stream && req && req->bytes_sent) {
            req->bytes_sent = 0;
            xprt_mark_disconnected(xprt);
        }
    }
    xprt_grant_write_next(xprt);
}

void xprt_wake_backlog(rpc_xprt* xprt) {
    rpc_wake_up_next(&xprt->backlog);
    wake_up(&xprt->cong_wait);
}

void xprt_close_socket(rpc_xprt* xprt) {
    sock* sk = xprt->inet;
    socket* s = xprt->sock_file;
    if (!sk) return;
    {
        bh_guard bh;
        xprt->inet = nullptr;
        xprt->sock_file = nullptr;
        sk->user_data = nullptr;
        sk->on_data_ready = xprt->old_data_ready;
        sk->on_state_change = xprt->old_state_change;
        sk->on_write_space = xprt->old_write_space;
        sk->on_error_report = xprt->old_error_report;
    }
    xprt_mark_disconnected(xprt);
    sk->no_csum = 0;
    sock_release(s);
    if (xprt->stream) rpciod_down();
}

int xprt_attach_socket(rpc_xprt* xprt, socket* s) {
    sock* sk = s->sk;
    if (xprt->inet) return -EBUSY;
    bh_guard bh;
    sk->user_data = xprt;
    xprt->old_data_ready = sk->on_data_ready;
    xprt->old_state_change = sk->on_state_change;
    xprt->old_write_space = sk->on_write_space;
    xprt->old_error_report = sk->on_error_report;
    if (xprt->protocol == IPPROTO_UDP) {
        sk->on_data_ready = udp_data_ready;
        sk->on_error_report = udp_error_report;
        sk->no_csum = 2;
        __atomic_or_fetch(&xprt->sockstate, XPRT_CONNECTED, __ATOMIC_RELAXED);
    } else {
        sk->on_data_ready = tcp_data_ready;
        sk->on_state_change = tcp_state_change;
        __atomic_and_fetch(&xprt->sockstate, ~XPRT_CONNECTED, __ATOMIC_RELAXED);
    }
    sk->on_write_space = xprt_space_available;
    xprt->sock_file = s;
    xprt->inet = sk;
    return 0;
}

rpc_xprt* xprt_setup_transport(int proto, const rpc_inet_addr* addr, const rpc_timeout_set* to) {
    rpc_dprintk(RPCDBG_XPRT, "RPC:      setting up %s transport...\n", proto == IPPROTO_UDP ? "UDP" : "TCP");
    auto* xprt = static_cast<rpc_xprt*>(kmalloc(sizeof(rpc_xprt), gfp_kernel));
    if (!xprt) return nullptr;
    memset(xprt, 0, sizeof *xprt);
    xprt->addr = *addr;
    xprt->protocol = proto;
    xprt->stream = proto == IPPROTO_TCP;
    if (xprt->stream) {
        xprt->no_congestion_control = 1;
        xprt->cwnd = RPC_MAX_CWND;
    } else {
        xprt->cwnd = RPC_CWND_SCALE;
    }
    if (to) {
        xprt->timeout = *to;
        xprt->timeout.to_current = to->to_initial;
        xprt->timeout.to_reserve_wait = 2 * to->to_max;
    } else if (xprt->stream) {
        xprt_set_timeout(&xprt->timeout, 5, 60 * HZ);
    } else {
        xprt_set_timeout(&xprt->timeout, 5, 5 * HZ);
    }
    rpc_wait_queue* queues[] = {&xprt->sending, &xprt->resend, &xprt->pending, &xprt->backlog};
    const char* names[] = {"xprt_sending", "xprt_resend", "xprt_pending", "xprt_backlog"};
    for (int i = 0; i < 4; i++) {
        queues[i]->tasks = LIST_HEAD_INIT(queues[i]->tasks);
        queues[i]->name = names[i];
    }
    xprt->recv = LIST_HEAD_INIT(xprt->recv);
    init_waitqueue_head(&xprt->cong_wait);
    for (int i = 0; i < RPC_MAX_SLOTS - 1; i++) xprt->slots[i].next_free = &xprt->slots[i + 1];
    xprt->free_slots = &xprt->slots[0];
    rpc_dprintk(RPCDBG_XPRT, "RPC:      created transport %p\n", xprt);
    return xprt;
}

void xprt_init_request(rpc_task* task, rpc_xprt* xprt) {
    rpc_request_slot* req = task->slot;
    req->xid = cpu_to_be32(next_xid());
    rpc_dprintk(RPCDBG_XPRT, "RPC: %4d reserved req %p xid %08x\n", task->id, req, be32_to_cpu(req->xid));
    task->status = 0;
    req->timeout = xprt->timeout;
    req->task = task;
    req->transport = xprt;
    req->recv_link.next = req->recv_link.prev = nullptr;
}

void xprt_take_slot(rpc_task* task, rpc_xprt* xprt) {
    if (xprt->shutting_down) task->status = -EIO;
    if (task->status < 0 || task->slot) return;
    rpc_request_slot* req = xprt->free_slots;
    if (!req) {
        task->status = -EAGAIN;
        return;
    }
    xprt->free_slots = req->next_free;
    memset(req, 0, sizeof *req);
    task->slot = req;
    xprt_init_request(task, xprt);
}

void unlink_recv(rpc_request_slot* req) {
    if (req->recv_link.next) {
        list_del(&req->recv_link);
        req->recv_link.next = req->recv_link.prev = nullptr;
    }
}

// A datagram socket hears of a refusal by its server's port (ICMP port unreachable) only
// while it is connected to that port, so it follows the server address, a port learned anew
// included. A failed connect leaves the send to report the error.
void follow_server(rpc_xprt* xprt, socket* s) {
    sock* sk = s->sk;
    if (sk->state == TCP_ESTABLISHED && sk->peer_addr == xprt->addr.addr && sk->peer_port == xprt->addr.port) return;
    s->ops->connect(s, reinterpret_cast<sockaddr*>(&xprt->addr), sizeof xprt->addr, 0);
}

int xprt_sendmsg(rpc_xprt* xprt, rpc_request_slot* req) {
    socket* s = xprt->sock_file;
    if (!s) return -ENOTCONN;
    if (!xprt->stream) follow_server(xprt, s);
    xdr_segment seg[XDR_MAX_SEGMENTS];
    int n = xdr_map_segments(seg, &req->send_buf, req->bytes_sent);
    iovec iov[XDR_MAX_SEGMENTS];
    // What the segments hold, which is all that is asked for: a buffer with more pages than
    // the map takes is sent short and finished by the next attempt.
    int asked = 0;
    for (int i = 0; i < n; i++) {
        iov[i] = {seg[i].base, seg[i].length};
        asked += int(seg[i].length);
    }
    int left = int(req->send_buf.len - req->bytes_sent);
    if (asked > left) asked = left;
    msghdr m = {&xprt->addr, sizeof xprt->addr, iov, u32(n), nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL};
    unsigned long limit = current->thread.address_limit;
    current->thread.address_limit = 0;
    s->sflags &= ~SOCK_ASYNC_NOSPACE;
    int result = sock_sendmsg(s, &m, asked);
    current->thread.address_limit = limit;
    xdr_unmap_segments(&req->send_buf, req->bytes_sent);
    rpc_dprintk(RPCDBG_XPRT, "RPC:      xprt_sendmsg(%d) = %d\n", asked, result);
    if (result >= 0) return result;
    switch (result) {
    case -ECONNREFUSED:
    case -EAGAIN:
        return result;
    case -ENOTCONN:
    case -EPIPE:
        return xprt->stream ? -ENOTCONN : result;
    default:
        printk("<5>RPC: sendmsg returned error %d\n", -result);
        return result;
    }
}

void xprt_timer(rpc_task* task) {
    rpc_request_slot* req = task->slot;
    if (!req) return;
    rpc_xprt* xprt = req->transport;
    rpc_clnt* clnt = task->client;
    if (req->received) {
        task->timeout = 0;
        rpc_wake_up_task(task);
        return;
    }
    if (!xprt->no_congestion_control) {
        int shift = clnt->rtt.ntimeouts < 8 ? clnt->rtt.ntimeouts : 8;
        // The backed-off wait for one transmission never runs past the longest timeout.
        unsigned long waited = jiffies - req->transmit_time;
        bool within = !req->timeout.to_max || waited + task->timeout <= req->timeout.to_max;
        if (++req->backoff < (1u << shift) && within) {
            rpc_add_timer(task, xprt_timer);
            return;
        }
        __atomic_add_fetch(&clnt->rtt.ntimeouts, 1, __ATOMIC_RELAXED);
        bh_guard bh;
        xprt_update_cwnd(xprt, -ETIMEDOUT);
    }
    req->resend++;
    rpc_dprintk(RPCDBG_XPRT, "RPC: %4d xprt_timer (%s request)\n", task->id, "pending");
    task->status = -ETIMEDOUT;
    task->timeout = 0;
    rpc_wake_up_task(task);
}

void xprt_send_request(rpc_task* task) {
    rpc_request_slot* req = task->slot;
    rpc_xprt* xprt = req->transport;
    int status;
    for (int attempts = 0;; attempts++) {
        req->transmit_time = jiffies;
        status = xprt_sendmsg(xprt, req);
        if (status < 0) break;
        if (!xprt->stream) {
            if (u32(status) >= req->send_buf.len) goto complete;
            status = -EAGAIN;
            break;
        }
        req->bytes_sent += u32(status);
        if (req->bytes_sent >= req->send_buf.len) {
            req->bytes_sent = 0;
            goto complete;
        }
        rpc_dprintk(RPCDBG_XPRT, "RPC: %4d xmit incomplete (%u left of %u)\n", task->id,
                    req->send_buf.len - req->bytes_sent, req->send_buf.len);
        status = -EAGAIN;
        if (attempts >= 50) break;
    }
    if (req->received) {
        xprt_release_write(xprt, task);
        return;
    }
    task->status = status;
    switch (status) {
    case -EAGAIN:
        if (xprt->sock_file && (xprt->sock_file->sflags & SOCK_ASYNC_NOSPACE)) {
            bh_guard bh;
            if (xprt->sock_file->sflags & SOCK_NOSPACE) {
                task->timeout = req->timeout.to_current;
                rpc_sleep_on(&xprt->pending, task, nullptr, nullptr);
                return;
            }
        }
        rpc_delay(task, 6);
        return;
    case -ECONNREFUSED:
    case -ENOTCONN:
        if (!xprt->stream) return;
        [[fallthrough]];
    default:
        if (xprt->stream) {
            xprt_mark_disconnected(xprt);
            req->bytes_sent = 0;
        }
        xprt_release_write(xprt, task);
        return;
    }
complete:
    rpc_dprintk(RPCDBG_XPRT, "RPC: %4d xmit complete\n", task->id);
    if (!xprt->no_congestion_control) {
        unsigned timer = task->client->procs[task->message.procedure].timer;
        task->timeout = rpc_rtt_timeout(&task->client->rtt, timer);
        req->backoff = 0;
        if (req->timeout.to_max && task->timeout > req->timeout.to_max) task->timeout = req->timeout.to_max;
    } else {
        task->timeout = req->timeout.to_current;
    }
    bh_guard bh;
    if (!req->received) rpc_sleep_on(&xprt->pending, task, nullptr, xprt_timer);
    xprt_drop_write(xprt, task);
}

void xprt_reconn_timeout(rpc_task* task) {
    rpc_dprintk(RPCDBG_XPRT, "RPC: %4d xprt_reconn_timeout %d\n", task->id, task->status);
    rpc_xprt* xprt = task->client->transport;
    // A connection that came up is a success, not the -ENOTCONN set while it was made: the
    // call is sent at once, and a lost connection alone costs it a try.
    if (xprt_connected(xprt)) task->status = 0;
    xprt_release_write(xprt, task);
}

// New slots and sends are refused from here on; every waiter is woken to see it.
void xprt_shut_down(rpc_xprt* xprt) {
    xprt->shutting_down = 1;
    rpc_wake_up_all(&xprt->sending);
    rpc_wake_up_all(&xprt->resend);
    rpc_wake_up_all(&xprt->pending);
    rpc_wake_up_all(&xprt->backlog);
    wake_up(&xprt->cong_wait);
}

}  // namespace

extern "C" {

void xprt_set_timeout(rpc_timeout_set* to, unsigned retries, unsigned long increment) {
    to->to_current = to->to_initial = to->to_step = increment;
    to->to_max = to->to_reserve_wait = increment * retries;
    to->to_tries_left = s16(retries);
    to->to_doubling = 0;
}

socket* xprt_create_socket(int proto, const rpc_timeout_set*) {
    rpc_dprintk(RPCDBG_XPRT, "RPC:      xprt_create_socket(%s %d)\n", proto == IPPROTO_UDP ? "udp" : "tcp", proto);
    socket* s = nullptr;
    int err = sock_create(AF_INET, proto == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM, proto, &s);
    if (err < 0) {
        printk("RPC: can't create socket (%d).\n", -err);
        return nullptr;
    }
    if (capable(CAP_NET_BIND_SERVICE)) {
        rpc_inet_addr me = {AF_INET, 0, 0, {}};
        for (u16 port = 800; port > 0; port--) {
            me.port = htons(port);
            err = s->ops->bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
            if (err != -EADDRINUSE) break;
        }
        if (err < 0) {
            printk("RPC: Can't bind to reserved port (%d).\n", -err);
            sock_release(s);
            return nullptr;
        }
    }
    return s;
}

rpc_xprt* xprt_create_proto(int proto, const rpc_inet_addr* addr, const rpc_timeout_set* to) {
    rpc_dprintk(RPCDBG_XPRT, "RPC:      xprt_create_proto called\n");
    socket* s = xprt_create_socket(proto, to);
    if (!s) return nullptr;
    rpc_xprt* xprt = xprt_setup_transport(proto, addr, to);
    if (!xprt) {
        sock_release(s);
        return nullptr;
    }
    xprt_attach_socket(xprt, s);
    if (xprt->stream) rpciod_up();
    return xprt;
}

void xprt_release_write(rpc_xprt* xprt, rpc_task* task) {
    bh_guard bh;
    xprt_drop_write(xprt, task);
}

int xprt_destroy(rpc_xprt* xprt) {
    rpc_dprintk(RPCDBG_XPRT, "RPC:      destroying transport %p\n", xprt);
    xprt_shut_down(xprt);
    xprt_close_socket(xprt);
    kfree(xprt);
    return 0;
}

void xprt_mark_disconnected(rpc_xprt* xprt) {
    rpc_dprintk(RPCDBG_XPRT, "RPC:      disconnected transport %p\n", xprt);
    __atomic_and_fetch(&xprt->sockstate, ~XPRT_CONNECTED, __ATOMIC_RELAXED);
    rpc_wake_up_status(&xprt->pending, -ENOTCONN);
}

void xprt_apply_bufsize(rpc_xprt* xprt) {
    sock* sk = xprt->inet;
    if (xprt->stream || !sk) return;
    if (xprt->rcvsize) {
        sk->user_set |= SOCK_RCVBUF_LOCK;
        sk->rcv_limit = int(xprt->rcvsize * 32);
    }
    if (xprt->sndsize) {
        sk->user_set |= SOCK_SNDBUF_LOCK;
        sk->snd_limit = int(xprt->sndsize * 32);
        if (sk->on_write_space) sk->on_write_space(sk);
    }
}

void xprt_update_cwnd(rpc_xprt* xprt, int result) {
    long cwnd = xprt->cwnd;
    if (result >= 0 && xprt->congestion >= cwnd) {
        cwnd += (RPC_CWND_SCALE * RPC_CWND_SCALE + (cwnd >> 1)) / cwnd;
        if (cwnd > RPC_MAX_CWND) cwnd = RPC_MAX_CWND;
        xprt->cwnd = cwnd;
        xprt_grant_write_next(xprt);
    } else if (result == -ETIMEDOUT) {
        cwnd >>= 1;
        if (cwnd < RPC_CWND_SCALE) cwnd = RPC_CWND_SCALE;
    }
    rpc_dprintk(RPCDBG_XPRT, "RPC:      cong %ld, cwnd was %ld, now %ld\n", xprt->congestion, xprt->cwnd, cwnd);
    xprt->cwnd = cwnd;
}

void xprt_release_cong(rpc_xprt* xprt, rpc_request_slot* req) {
    if (!req->congestion) return;
    req->congestion = 0;
    xprt->congestion -= RPC_CWND_SCALE;
    xprt_grant_write_next(xprt);
}

int xprt_adjust_timeout(rpc_timeout_set* to) {
    auto grow = [to](unsigned long v) {
        v = to->to_doubling ? v << 1 : v + to->to_step;
        if (to->to_max && v > to->to_max) v = to->to_max;
        return v;
    };
    if (to->to_tries_left > 0) {
        to->to_current = grow(to->to_current);
    } else {
        to->to_initial = grow(to->to_initial);
        to->to_current = to->to_initial;
    }
    if (!to->to_current) {
        printk("<4>xprt_adjust_timeout: to_current = 0!\n");
        to->to_current = 5 * HZ;
    }
    return to->to_tries_left-- > 0;
}

int xprt_reserve(rpc_task* task) {
    rpc_xprt* xprt = task->client->transport;
    if (task->slot) return 0;
    {
        bh_guard bh;
        xprt_take_slot(task, xprt);
    }
    if (task->slot) {
        task->timeout = 0;
    } else if (xprt->shutting_down) {
        task->status = -EIO;
    } else if (!task->timeout) {
        task->status = -ENOBUFS;
    } else {
        rpc_dprintk(RPCDBG_XPRT, "RPC:      xprt_reserve waiting on backlog\n");
        task->status = -EAGAIN;
        rpc_sleep_on(&xprt->backlog, task, nullptr, nullptr);
    }
    rpc_dprintk(RPCDBG_XPRT, "RPC: %4d xprt_reserve returns %d\n", task->id, task->status);
    return task->status;
}

void xprt_release_slot(rpc_task* task) {
    rpc_request_slot* req = task->slot;
    if (!req) return;
    rpc_xprt* xprt = req->transport;
    bh_guard bh;
    // A record cut short (the task killed between two pieces of it) cannot be continued by
    // the next sender: the server would read that one's bytes as the rest of this one.
    if (xprt->stream && req->bytes_sent) xprt_mark_disconnected(xprt);
    xprt_drop_write(xprt, task);
    xprt_release_cong(xprt, req);
    unlink_recv(req);
    task->slot = nullptr;
    memset(req, 0, sizeof *req);
    rpc_dprintk(RPCDBG_XPRT, "RPC: %4d release request %p\n", task->id, req);
    req->next_free = xprt->free_slots;
    xprt->free_slots = req;
    xprt_wake_backlog(xprt);
}

void xprt_transmit(rpc_task* task) {
    rpc_request_slot* req = task->slot;
    rpc_xprt* xprt = task->client->transport;
    rpc_dprintk(RPCDBG_XPRT, "RPC: %4d xprt_transmit(%x)\n", task->id,
                be32_to_cpu(*static_cast<u32*>(req->send_buf.head.base)));
    if (xprt->shutting_down) task->status = -EIO;
    if (xprt->stream && !xprt_connected(xprt)) task->status = -ENOTCONN;
    if (task->status < 0) {
        // The lock may have been handed to this task while it slept; a task that does not
        // send must pass it on, or the reconnecting child behind it waits for it for ever.
        xprt_release_write(xprt, task);
        return;
    }
    if (task->queue) rpc_task_dequeue(task);
    if (xprt->stream) {
        u32* marker = static_cast<u32*>(req->send_buf.head.base);
        *marker = cpu_to_be32(0x80000000u | (req->send_buf.len - 4));
    }
    {
        bh_guard bh;
        if (!xprt_acquire_write(xprt, task)) return;
        if (!req->recv_link.next) {
            list_add_tail(&req->recv_link, &xprt->recv);
            req->received = 0;
        }
    }
    xprt_send_request(task);
}

void xprt_reconnect(rpc_task* task) {
    rpc_xprt* xprt = task->client->transport;
    rpc_dprintk(RPCDBG_XPRT, "RPC: %4d xprt_reconnect %p connected %d\n", task->id, xprt, xprt_connected(xprt));
    if (xprt->shutting_down || !xprt->stream) return;
    if (!xprt->addr.port) {
        task->status = -EIO;
        return;
    }
    {
        bh_guard bh;
        if (xprt->snd_task && xprt->snd_task != task) {
            rpc_dprintk(RPCDBG_XPRT, "RPC: %4d TCP write queue full\n", task->id);
            task->timeout = 0;
            task->status = -EAGAIN;
            rpc_sleep_on(&xprt->sending, task, nullptr, nullptr);
            return;
        }
        xprt->snd_task = task;
    }
    // The reconnecting child's call: gone when it ended while the child waited for the lock,
    // and then there is nobody to connect for.
    rpc_task* call = (task->flags & rpc_task::child) ? static_cast<rpc_task*>(task->call_data) : nullptr;
    if (xprt_connected(xprt) || ((task->flags & rpc_task::child) && !call)) {
        xprt_release_write(xprt, task);
        return;
    }
    if (xprt->sock_file && xprt->sock_file->sstate != SS_UNCONNECTED) xprt_close_socket(xprt);
    task->status = -ENOTCONN;
    if (!xprt->inet) {
        socket* s = xprt_create_socket(xprt->protocol, &xprt->timeout);
        if (!s) goto failed;
        xprt_attach_socket(xprt, s);
        rpciod_up();
    }
    {
        rpc_dprintk(RPCDBG_XPRT, "RPC: %4d connecting new socket\n", task->id);
        socket* s = xprt->sock_file;
        sock* sk = xprt->inet;
        int status = s->ops->connect(s, reinterpret_cast<sockaddr*>(&xprt->addr), sizeof xprt->addr, 0x800);
        if (status >= 0) {
            task->status = 0;
            xprt_release_write(xprt, task);
            return;
        }
        if (status == -EINPROGRESS || status == -EALREADY) {
            sock_lock_user(sk);
            rpc_dprintk(RPCDBG_XPRT, "RPC: %4d connect status %d connected %d\n", task->id, 0, xprt_connected(xprt));
            if (sk->state != TCP_ESTABLISHED) {
                task->timeout = (sk->state == TCP_SYN_SENT || sk->state == TCP_SYN_RECV) ? xprt->timeout.to_max : 5 * HZ;
                // The attempt is one try of the call it is made for: a server host that never
                // answers would otherwise hold that call for the longest timeout, whatever
                // its own time-out, before the try is counted.
                if (call && call->slot && call->slot->timeout.to_current < task->timeout)
                    task->timeout = call->slot->timeout.to_current;
                {
                    bh_guard bh;
                    rpc_sleep_on(&xprt->pending, task, xprt_reconn_timeout, nullptr);
                }
                sock_unlock_user(sk);
                return;
            }
            sock_unlock_user(sk);
            task->status = 0;
            xprt_release_write(xprt, task);
            return;
        }
        if (status == -EISCONN || status == -EPIPE) {
            task->status = 0;
        } else {
            printk("RPC: TCP connect error %d!\n", -status);
        }
        xprt_close_socket(xprt);
    }
failed:
    if (task->status < 0) {
        rpc_delay(task, 5 * HZ);
        task->status = -ENOTCONN;
    }
    xprt_release_write(xprt, task);
}

// Timer classes 1..5; class 0 is the client's base timeout.
void rpc_rtt_init(rpc_rtt_state* rtt, unsigned long timeo) {
    long init = (long(timeo) - 20) * 8;
    if (init < 0) init = 0;
    rtt->timeo = timeo;
    for (int i = 0; i < 5; i++) {
        rtt->srtt[i] = init;
        rtt->sdrtt[i] = 20;
    }
    rtt->ntimeouts = 0;
}

void rpc_rtt_update(rpc_rtt_state* rtt, unsigned timer, long m) {
    if (timer == 0 || timer > 5) return;
    int i = int(timer) - 1;
    if (m == 0) m = 1;
    m -= rtt->srtt[i] >> 3;
    rtt->srtt[i] += m;
    if (m < 0) m = -m;
    m -= rtt->sdrtt[i] >> 2;
    rtt->sdrtt[i] += m;
    if (rtt->sdrtt[i] < 2) rtt->sdrtt[i] = 2;
}

unsigned long rpc_rtt_timeout(const rpc_rtt_state* rtt, unsigned timer) {
    if (timer == 0 || timer > 5) return rtt->timeo;
    int i = int(timer) - 1;
    unsigned long res = (unsigned long)((rtt->srtt[i] >> 3) + rtt->sdrtt[i]);
    return res > 60 * HZ ? 60 * HZ : res;
}

rpc_request_slot* xprt_lookup_rqst(rpc_xprt* xprt, u32 xid) {
    for (list_link* l = xprt->recv.next; l != &xprt->recv; l = l->next) {
        rpc_request_slot* req = container_of(l, rpc_request_slot, recv_link);
        if (req->xid == xid) return req;
    }
    return nullptr;
}

}
