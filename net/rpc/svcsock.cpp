// The RPC server's sockets: a svc_sock per UDP or TCP socket, callbacks that hand ready
// sockets to idle threads, waiting for a call, UDP datagrams decoded in place, TCP records
// read whole behind their marker, replies and their space, and temporary connections.
#include <tavek/svc.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/skbuff.h>
#include <tavek/netdevice.h>
#include <tavek/interrupt.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/timer.h>
#include <tavek/ip.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <asm/checksum.h>
#include <asm/thread.h>
#include <tavek/export.h>

namespace {

// Bytes of UDP header still in front of a received packet's data. svc_udp_receive steps over them
// and rejects a packet shorter than this.
constexpr u32 UDP_HEADER = 8;
constexpr unsigned FIONREAD = 0x4004667F;
// A temporary connection is closed once its silence exceeds this. With lastrecv at 1000, svc_recv
// leaves it alone at 1359 (359 seconds) and closes it at 1360.
constexpr long IDLE_SECONDS = 359;

// Holds off bottom halves on this CPU for a scope. The socket callbacks change the same lists, use
// counts and reservations as the server threads, so thread code that touches these takes the guard
// first.
struct bh_guard {
    bh_guard() { local_bh_disable(); }
    ~bh_guard() { local_bh_enable(); }
    bh_guard(const bh_guard&) = delete;
};

// The message buffers passed to the socket calls here are kernel memory, so the thread's address
// limit is set to 0 around such a call. The destructor puts back the saved value rather than a
// fixed one, so early returns and nested uses leave the limit as they found it.
struct kernel_space {
    unsigned long saved;
    kernel_space() : saved(current->thread.address_limit) { current->thread.address_limit = 0; }
    ~kernel_space() { current->thread.address_limit = saved; }
};

// Null once svc_delete_socket has cleared user_data, so a callback must test the result before
// using it.
svc_sock* svsk_of(sock* sk) { return static_cast<svc_sock*>(sk->user_data); }

// Last step of a socket's life. Call it only when the svc_sock is marked SVCSOCK_DEAD and inuse
// has dropped to zero, because a thread still counted there would go on using freed memory.
void free_svsk(svc_sock* svsk) {
    sock_release(svsk->sk_sock);
    kfree(svsk);
}

// Sets both limits to twice the sizes given and marks them as set by the user. Sleepers are woken
// at the end because a larger limit may give a waiting writer the room it needs.
void set_bufsize(socket* s, unsigned snd, unsigned rcv) {
    sock* sk = s->sk;
    sock_lock_user(sk);
    sk->snd_limit = int(snd * 2);
    sk->rcv_limit = int(rcv * 2);
    sk->user_set |= SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK;
    sock_unlock_user(sk);
    if (sk->sleep_queue) wake_up_interruptible(sk->sleep_queue);
}

// Bytes that may still be queued for sending. Memory already queued can exceed a limit that was
// lowered since, so a negative difference counts as zero; a dead socket has no room either.
long write_room(const svc_sock* svsk) {
    sock* sk = svsk->sk_sk;
    if (svc_sock_test(svsk, SVCSOCK_DEAD) || !sk) return 0;
    long room = long(sk->snd_limit) - long(sk->wmem_alloc);
    return room < 0 ? 0 : room;
}

// The reply's bytes.
size_t reply_bytes(const svc_request* rq) { return size_t(rq->resbuf.len) * 4; }

// Sends the reply's pieces to rq->peer without blocking and returns the byte count or a negative
// error. The local array holds five pieces, so resbuf.nriov must not exceed 5; both senders set it
// to 1.
int plain_send(svc_request* rq) {
    svc_sock* svsk = rq->rq_sock;
    iovec iov[5];
    size_t total = 0;
    for (unsigned i = 0; i < rq->resbuf.nriov; i++) {
        iov[i] = {rq->resbuf.iov[i].base, rq->resbuf.iov[i].length};
        total += rq->resbuf.iov[i].length;
    }
    msghdr m = {&rq->peer, sizeof rq->peer, iov, rq->resbuf.nriov, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL};
    int len;
    {
        kernel_space ks;
        len = sock_sendmsg(svsk->sk_sock, &m, int(total));
    }
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p sendto([%p %zu... ], %d, %d) = %d\n", svsk, iov[0].iov_base,
                iov[0].iov_len, int(rq->resbuf.nriov), int(total), len);
    return len;
}

// Reads up to the given number of bytes without blocking, then asks the socket for its peer. The
// peer address must be filled in here because svc_recv later judges the request by its port and
// plain_send uses it as the destination.
int plain_recv(svc_request* rq, iovec* iov, unsigned nr, int bytes) {
    svc_sock* svsk = rq->rq_sock;
    msghdr m = {nullptr, 0, iov, nr, nullptr, 0, MSG_DONTWAIT};
    int len;
    {
        kernel_space ks;
        len = sock_recvmsg(svsk->sk_sock, &m, bytes, MSG_DONTWAIT);
        int alen = sizeof rq->peer;
        svsk->sk_sock->ops->getname(svsk->sk_sock, reinterpret_cast<sockaddr*>(&rq->peer), &alen, 1);
        rq->peerlen = alen;
    }
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p recvfrom(%p, %zu) = %d\n", svsk, iov[0].iov_base, iov[0].iov_len,
                len);
    return len;
}

// Bytes waiting to be read, or a negative error. svc_tcp_receive uses it to leave a record in the
// socket until the whole of it has arrived.
int readable(svc_sock* svsk) {
    int avail = 0;
    kernel_space ks;
    int err = svsk->sk_sock->ops->ioctl(svsk->sk_sock, FIONREAD, reinterpret_cast<unsigned long>(&avail));
    return err < 0 ? err : avail;
}

// Gives up ownership of the socket and offers it again at once. BUSY has to be cleared first,
// since svc_sock_enqueue ignores a busy socket. Events that arrived while it was busy left their
// flag bits set, and this second offer is what picks them up.
void requeue(svc_sock* svsk) {
    svc_sock_clear(svsk, SVCSOCK_BUSY);
    svc_sock_enqueue(svsk);
}

// ---- UDP ----

void svc_udp_data_ready(sock* sk, int count) {
    if (svc_sock* svsk = svsk_of(sk)) {
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p(inet %p), count=%d, busy=%d\n", svsk, sk, count,
                    int(svc_sock_test(svsk, SVCSOCK_BUSY)));
        svc_sock_set(svsk, SVCSOCK_DATA);
        svc_sock_enqueue(svsk);
    }
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue)) __wake_up(sk->sleep_queue, TASK_INTERRUPTIBLE, 1);
}

// Sets no event bit of its own. It retries a socket that svc_sock_enqueue had turned away for lack
// of reply space and whose DATA bit is still set.
void svc_write_space(sock* sk) {
    if (svc_sock* svsk = svsk_of(sk)) {
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p(inet %p), write_space busy=%d\n", svsk, sk,
                    int(svc_sock_test(svsk, SVCSOCK_BUSY)));
        svc_sock_enqueue(svsk);
    }
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue)) {
        printk("<4>RPC svc_write_space: some sleeping on %p\n", svsk_of(sk));
        wake_up_interruptible(sk->sleep_queue);
    }
}

// Takes one datagram and points the argument buffer into the packet itself, so rq->skb must live
// until svc_sock_release. Returns the payload length, 0 for a packet that was thrown away, or a
// negative error. Every path gives up the BUSY bit, by requeue, before returning.
int svc_udp_receive(svc_request* rq) {
    svc_sock* svsk = rq->rq_sock;
    svc_server* server = svsk->server;
    sock* sk = svsk->sk_sk;
    // Buffers grow with the thread count so that each thread can have a call in hand. With 8
    // threads and a bufsize of 8192 this asks for 11 * 8192 = 90112 bytes each way, which
    // set_bufsize doubles to 180224.
    if (svc_sock_test_and_clear(svsk, SVCSOCK_RESIZE))
        set_bufsize(svsk->sk_sock, (server->nrthreads + 3) * server->bufsize, (server->nrthreads + 3) * server->bufsize);
    // Cleared before the queue is read. A datagram arriving after this sets the bit again, whereas
    // clearing after an empty read could wipe out the notice of a packet nobody has seen.
    svc_sock_clear(svsk, SVCSOCK_DATA);
    sk_buff* skb;
    for (;;) {
        int err = 0;
        skb = skb_recv_datagram(sk, 0, 1, &err);
        if (skb) break;
        requeue(svsk);
        if (err == -EAGAIN) return err;
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: recvfrom returned error %d\n", -err);
        // Another thread may own the socket now: only retry while it is still ours.
        if (svc_sock_test_and_set(svsk, SVCSOCK_BUSY)) return -EAGAIN;
    }
    // More datagrams may be queued behind this one, so the socket is marked ready again. If there
    // are none, the next thread gets -EAGAIN and the bit stays clear.
    svc_sock_set(svsk, SVCSOCK_DATA);
    // The arguments are decoded through one plain pointer, so a packet with paged data must first
    // be made contiguous. If that fails the packet is dropped.
    if (skb->paged_length && skb_linearize(skb, gfp_kernel) != 0) {
        skb_free_datagram(sk, skb);
        requeue(svsk);
        return 0;
    }
    // Unless the sum is already known to be good, it is taken over the whole packet, header
    // included, starting from skb->csum. A correct packet folds to zero; any other result drops
    // it.
    if (skb->csum_state != CHECKSUM_UNNECESSARY &&
        checksum_fold(skb_checksum(skb, 0, int(skb->length), skb->csum))) {
        skb_free_datagram(sk, skb);
        requeue(svsk);
        return 0;
    }
    if (skb->length < UDP_HEADER) {
        skb_free_datagram(sk, skb);
        requeue(svsk);
        return 0;
    }
    // Lengths in argbuf count 32-bit words, while the iov counts bytes. A 50-byte packet has 42
    // bytes of payload, giving len 10 and an iov length of 42; the two odd bytes are not counted
    // as arguments.
    u32 len = skb->length - UDP_HEADER;
    rq->argbuf.base = rq->argbuf.pos = reinterpret_cast<u32*>(skb->data + UDP_HEADER);
    rq->argbuf.len = len / 4;
    rq->argbuf.capacity = len / 4;
    rq->argbuf.iov[0] = {rq->argbuf.base, len};
    rq->argbuf.nriov = 1;
    rq->protocol = IPPROTO_UDP;
    rq->peer.family = AF_INET;
    // The first two bytes of the UDP header are the source port, and the IPv4 source address sits
    // 12 bytes into its header. Both are copied in network order, as the peer address needs them.
    u16 sport;
    memcpy(&sport, skb->transport_hdr, 2);
    rq->peer.port = sport;
    u32 saddr;
    memcpy(&saddr, skb->network_hdr + 12, 4);
    rq->peer.addr = saddr;
    memset(rq->peer.zero, 0, sizeof rq->peer.zero);
    rq->peerlen = sizeof rq->peer;
    rq->skb = skb;
    if (server->stats) server->stats->netudpcnt++;
    sk->last_stamp[0] = u32(skb->stamp_time.tv_sec);
    sk->last_stamp[1] = u32(skb->stamp_time.tv_usec);
    // Another thread can take the next datagram while this one works.
    requeue(svsk);
    return int(len);
}

// An ICMP error caused by an earlier datagram can be reported by the next send on the socket, so a
// refused send is tried once more before the error is believed.
int svc_udp_send(svc_request* rq) {
    rq->resbuf.iov[0] = {rq->resbuf.base, reply_bytes(rq)};
    rq->resbuf.nriov = 1;
    int err = plain_send(rq);
    if (err == -ECONNREFUSED) err = plain_send(rq);
    return err;
}

// Starts with room for three buffers each way and sets RESIZE, so the first receive adjusts the
// limits to the number of threads.
void udp_init(svc_sock* svsk) {
    sock* sk = svsk->sk_sk;
    svc_server* server = svsk->server;
    sk->on_data_ready = svc_udp_data_ready;
    sk->on_write_space = svc_write_space;
    // The datagram's sum is checked here, over the packet in place.
    sk->no_csum = 2;
    svsk->recvfrom = svc_udp_receive;
    svsk->sendto = svc_udp_send;
    set_bufsize(svsk->sk_sock, 3 * server->bufsize, 3 * server->bufsize);
    svc_sock_set(svsk, SVCSOCK_RESIZE);
}

// ---- TCP ----

void svc_tcp_listen_ready(sock* sk, int) {
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p TCP (listen) state change %d\n", sk, int(sk->state));
    // The stack tells the listening sock itself when a connection is ready to accept.
    if (sk->state == TCP_ESTABLISHED || sk->state == TCP_LISTEN) {
        if (svc_sock* svsk = svsk_of(sk)) {
            svc_sock_set(svsk, SVCSOCK_CONN);
            svc_sock_enqueue(svsk);
        } else {
            printk("svc: socket %p: no user data\n", sk);
        }
    }
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue)) wake_up_interruptible_all(sk->sleep_queue);
}

// The sock was already connected when this callback was installed, so any later change of state is
// taken as the end of the connection. It only sets CLOSE; the thread that next serves the socket
// does the deleting.
void svc_tcp_state_change(sock* sk) {
    svc_sock* svsk = svsk_of(sk);
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p TCP (connected) state change %d (svsk %p)\n", sk, int(sk->state),
                svsk);
    if (!svsk) {
        printk("svc: socket %p: no user data\n", sk);
    } else {
        svc_sock_set(svsk, SVCSOCK_CLOSE);
        svc_sock_enqueue(svsk);
    }
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue)) wake_up_interruptible_all(sk->sleep_queue);
}

void svc_tcp_data_ready(sock* sk, int) {
    svc_sock* svsk = svsk_of(sk);
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p TCP data ready (svsk %p)\n", sk, svsk);
    if (svsk) {
        svc_sock_set(svsk, SVCSOCK_DATA);
        svc_sock_enqueue(svsk);
    }
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue)) __wake_up(sk->sleep_queue, TASK_INTERRUPTIBLE, 1);
}

// Accepts one connection and makes a temporary svc_sock for it. The caller owns the listening
// socket's BUSY bit throughout and requeues it afterwards. Until svc_setup_socket succeeds,
// newsock belongs to this function and each failure releases it.
void svc_tcp_accept(svc_sock* svsk) {
    svc_server* server = svsk->server;
    socket* s = svsk->sk_sock;
    const char* name = server->name;
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: tcp_accept %p sock %p\n", svsk, s);
    socket* newsock = sock_alloc();
    if (!newsock) {
        printk("<4>%s: no more sockets!\n", name);
        return;
    }
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: tcp_accept %p allocated\n", newsock);
    newsock->type = s->type;
    newsock->ops = s->ops;
    // Cleared before accept so that a connection arriving meanwhile sets it again. After a success
    // it is set once more, as others may be waiting; the round that gets -EAGAIN leaves it clear.
    svc_sock_clear(svsk, SVCSOCK_CONN);
    int err = s->ops->accept(s, newsock, 0x800);
    if (err < 0) {
        if (err != -EAGAIN && net_ratelimit()) printk("<4>%s: accept failed (err %d)!\n", name, -err);
        sock_release(newsock);
        return;
    }
    svc_sock_set(svsk, SVCSOCK_CONN);
    svc_sock_enqueue(svsk);

    svc_peer peer = {};
    int alen = sizeof peer;
    err = newsock->ops->getname(newsock, reinterpret_cast<sockaddr*>(&peer), &alen, 1);
    if (err < 0) {
        if (net_ratelimit()) printk("<4>%s: peername failed (err %d)!\n", name, -err);
        sock_release(newsock);
        return;
    }
    u32 a = ntohl(peer.addr);
    u16 port = ntohs(peer.port);
    if (port >= 1024)
        rpc_dprintk(RPCDBG_SVCSOCK, "<4>%s: connect from unprivileged port: %u.%u.%u.%u:%d\n", name, a >> 24,
                    (a >> 16) & 255, (a >> 8) & 255, a & 255, int(port));
    rpc_dprintk(RPCDBG_SVCSOCK, "%s: connect from %u.%u.%u.%u:%04x\n", name, a >> 24, (a >> 16) & 255,
                (a >> 8) & 255, a & 255, unsigned(port));

    svc_sock* newsvsk = svc_setup_socket(server, newsock, &err, 0);
    if (!newsvsk) {
        sock_release(newsock);
        return;
    }
    newsock->sk->snd_timeout = 3000;
    // Data may have come in before the new callbacks were in place, and no further callback would
    // announce it. Marking the socket ready makes a thread look once.
    svc_sock_set(newsvsk, SVCSOCK_DATA);
    svc_sock_enqueue(newsvsk);

    // Too many connections: one of them goes, so that a flood cannot take the service.
    if (server->temporary_count > int(10 * (server->nrthreads + 3))) {
        // With 5 threads the limit is 10 * (5 + 3) = 80, so a count of 81 closes one connection.
        svc_sock* victim = nullptr;
        {
            bh_guard bh;
            if (!list_empty(&server->temporary_sockets)) {
                // A random bit picks an end of the list. New connections are added at the front,
                // and those that have delivered a request are moved to the back.
                list_link* l = (net_random() & 1) ? server->temporary_sockets.prev : server->temporary_sockets.next;
                victim = list_entry(l, svc_sock, list_link_);
                svc_sock_set(victim, SVCSOCK_CLOSE);
                // The extra use count keeps the victim's memory valid once bottom halves are back
                // on, when another thread could delete it. Dropping the count below therefore
                // needs the same last-user check as svc_sock_release.
                victim->inuse++;
            }
        }
        if (victim) {
            svc_sock_enqueue(victim);
            bool gone;
            {
                bh_guard bh;
                gone = --victim->inuse == 0 && svc_sock_test(victim, SVCSOCK_DEAD);
            }
            if (gone) {
                rpc_dprintk(RPCDBG_SVCSOCK, "svc: releasing dead socket\n");
                free_svsk(victim);
            }
        }
    }
    if (server->stats) server->stats->nettcpconn++;
}

// Reports a failed read and frees the socket for other threads. The bytes of the marker read so
// far stay in the svc_sock, so a later call resumes from there.
int recv_error(svc_sock* svsk, int err) {
    if (err == -EAGAIN)
        rpc_dprintk(RPCDBG_SVCSOCK, "RPC: TCP recvfrom got EAGAIN\n");
    else
        printk("<5>%s: recvfrom returned errno %d\n", svsk->server->name, -err);
    requeue(svsk);
    return err;
}

// Handles one event per call, in the order close, new connection, data. Progress on a record is
// kept in tcplen and reclen_bytes, so any thread can carry on where another stopped. Returns the
// record's length, 0 when there is no request to serve, or a negative error.
int svc_tcp_receive(svc_request* rq) {
    svc_sock* svsk = rq->rq_sock;
    svc_server* server = svsk->server;
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: tcp_recv %p data %d conn %d close %d\n", svsk,
                int(svc_sock_test(svsk, SVCSOCK_DATA)), int(svc_sock_test(svsk, SVCSOCK_CONN)),
                int(svc_sock_test(svsk, SVCSOCK_CLOSE)));
    if (svc_sock_test(svsk, SVCSOCK_CLOSE)) {
        // The calling thread still counts in inuse, so this only marks the socket dead and unhooks
        // it. svc_recv sees the 0 and its svc_sock_release does the freeing.
        svc_delete_socket(svsk);
        return 0;
    }
    if (svc_sock_test(svsk, SVCSOCK_CONN)) {
        svc_tcp_accept(svsk);
        requeue(svsk);
        return 0;
    }
    // Replies can pile up for every thread, but the receive side is not scaled. With 4 threads and
    // a bufsize of 8192 the request is 7 * 8192 = 57344 to send and 24576 to receive, before
    // doubling.
    if (svc_sock_test_and_clear(svsk, SVCSOCK_RESIZE))
        set_bufsize(svsk->sk_sock, (server->nrthreads + 3) * server->bufsize, 3 * server->bufsize);
    svc_sock_clear(svsk, SVCSOCK_DATA);

    // The four marker bytes may arrive in pieces. If tcplen is 1, three more are asked for and
    // stored after the first; should only two come, tcplen becomes 3 and the next call asks for
    // one.
    if (svsk->tcplen < 4) {
        unsigned want = 4 - svsk->tcplen;
        iovec iov = {svsk->reclen_bytes + svsk->tcplen, want};
        int len = plain_recv(rq, &iov, 1, int(want));
        if (len < 0) return recv_error(svsk, len);
        svsk->tcplen += unsigned(len);
        if (svsk->tcplen < 4) {
            requeue(svsk);
            return 0;
        }
    }
    {
        u32 marker;
        memcpy(&marker, svsk->reclen_bytes, 4);
        marker = be32_to_cpu(marker);
        // The top bit says that this fragment is the record's last. Records split into several
        // fragments are not supported, so a marker without it ends the connection.
        if (!(marker & 0x80000000u)) {
            printk("<5>RPC: bad TCP reclen 0x%08lx (non-terminal)\n", (unsigned long)marker);
            svc_delete_socket(svsk);
            return -EAGAIN;
        }
        // The low 31 bits are the length in bytes: a marker of 0x80000064 announces 100.
        u32 reclen = marker & 0x7fffffffu;
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: TCP record, %d bytes\n", int(reclen));
        // The record and the marker word it goes behind must fit the buffer.
        if (reclen > rq->argbuf.capacity * 4 - 4) {
            printk("<5>RPC: bad TCP reclen 0x%08lx (large)\n", (unsigned long)marker);
            svc_delete_socket(svsk);
            return -EAGAIN;
        }
        int avail = readable(svsk);
        if (avail < 0) {
            requeue(svsk);
            return avail;
        }
        // Nothing of the record is consumed yet, and tcplen stays at 4, so the next call skips the
        // marker read and checks again. DATA was cleared above, so the socket waits for the next
        // arrival instead of being served in a loop.
        if (u32(avail) < reclen) {
            rpc_dprintk(RPCDBG_SVCSOCK, "svc: incomplete TCP record (%d of %d)\n", avail, int(reclen));
            requeue(svsk);
            return -EAGAIN;
        }
        svc_sock_set(svsk, SVCSOCK_DATA);
        // The record goes in one word past the start of the buffer, leaving word 0 free. The reply
        // is laid out the same way, with resbuf.len starting at 1 to count the word svc_tcp_send
        // fills with its marker.
        iovec iov = {reinterpret_cast<u8*>(rq->argbuf.base) + 4, reclen};
        int len = plain_recv(rq, &iov, 1, int(reclen));
        if (len < 0) return recv_error(svsk, len);
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: TCP complete record (%d bytes)\n", len);
        rq->argbuf.pos = rq->argbuf.base + 1;
        rq->argbuf.len = unsigned(len) / 4;
        rq->resbuf.pos = rq->resbuf.base + 1;
        rq->resbuf.len = 1;
        rq->protocol = IPPROTO_TCP;
        rq->skb = nullptr;
        // Forget the marker before the socket is given up. Otherwise the next thread would take
        // the old length for the following record.
        svsk->tcplen = 0;
        requeue(svsk);
        if (server->stats) server->stats->nettcpcnt++;
        return len;
    }
}

// Fills in word 0, reserved at receive time, now that the reply's size is known. A reply of 10
// words is 40 bytes, and its marker reads 0x80000024: last fragment, 36 bytes after the marker.
int svc_tcp_send(svc_request* rq) {
    size_t bytes = reply_bytes(rq);
    rq->resbuf.base[0] = cpu_to_be32(0x80000000u | u32(bytes - 4));
    rq->resbuf.iov[0] = {rq->resbuf.base, bytes};
    rq->resbuf.nriov = 1;
    int sent = plain_send(rq);
    // After a partial send the client could no longer tell where the next record begins, so the
    // connection cannot be kept. The -EAGAIN returned here becomes 0 in svc_send_reply.
    if (sent != int(bytes)) {
        printk("<5>rpc-srv/tcp: %s: sent only %d bytes of %d - shutting down socket\n", rq->rq_sock->server->name,
               sent, int(bytes));
        svc_delete_socket(rq->rq_sock);
        sent = -EAGAIN;
    }
    return sent;
}

void tcp_init(svc_sock* svsk) {
    sock* sk = svsk->sk_sk;
    svc_server* server = svsk->server;
    svsk->recvfrom = svc_tcp_receive;
    svsk->sendto = svc_tcp_send;
    // A listener carries no calls, so it needs only the callback for new connections and keeps its
    // own buffer limits.
    if (sk->state == TCP_LISTEN) {
        rpc_dprintk(RPCDBG_SVCSOCK, "setting up TCP socket for listening\n");
        sk->on_data_ready = svc_tcp_listen_ready;
        return;
    }
    rpc_dprintk(RPCDBG_SVCSOCK, "setting up TCP socket for reading\n");
    sk->on_state_change = svc_tcp_state_change;
    sk->on_data_ready = svc_tcp_data_ready;
    sk->on_write_space = svc_write_space;
    svsk->tcplen = 0;
    memset(svsk->reclen_bytes, 0, 4);
    set_bufsize(svsk->sk_sock, 3 * server->bufsize, 3 * server->bufsize);
    svc_sock_set(svsk, SVCSOCK_RESIZE);
}

// Copies the description of a buffer, pointers included, and not the words it points to.
void copy_buf(svc_msgbuf* to, const svc_msgbuf* from) { *to = *from; }

}  // namespace

extern "C" {

// Hands a socket with a pending event to an idle thread, or queues it if none is idle. Callers may
// call it freely: without an event, or when the socket is busy, dead or short of reply space, it
// does nothing and the event bits stay set for a later attempt.
void svc_sock_enqueue(svc_sock* svsk) {
    if (!(svc_sock_test(svsk, SVCSOCK_CONN) || svc_sock_test(svsk, SVCSOCK_CLOSE) ||
          svc_sock_test(svsk, SVCSOCK_DATA)))
        return;
    svc_server* server = svsk->server;
    bh_guard bh;
    if (!list_empty(&server->idle_threads) && !list_empty(&server->ready_sockets))
        printk("<3>svc_sock_enqueue: threads and sockets both waiting??\n");
    if (svc_sock_test(svsk, SVCSOCK_BUSY) || svc_sock_test(svsk, SVCSOCK_DEAD)) {
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p busy, not enqueued\n", svsk);
        return;
    }
    // Room is wanted for the replies already promised plus one more, doubled. With 8192 reserved
    // and a bufsize of 8192 the socket needs 32768 free bytes. Closing and accepting send no
    // reply, so they go ahead regardless.
    unsigned long needed = 2ul * (unsigned long)(svsk->reserved + int(server->bufsize));
    unsigned long room = (unsigned long)write_room(svsk);
    if (needed > room && !svc_sock_test(svsk, SVCSOCK_CLOSE) && !svc_sock_test(svsk, SVCSOCK_CONN)) {
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p  no space, %d*2 > %ld, not enqueued\n", svsk,
                    svsk->reserved + int(server->bufsize), long(room));
        return;
    }
    // From here until requeue, one thread at a time owns the socket's receive side. A queued
    // socket is busy too, which keeps it from being put on the ready list twice.
    svc_sock_set(svsk, SVCSOCK_BUSY);
    if (!list_empty(&server->idle_threads)) {
        // The thread is taken off the idle list here, not when it wakes, so a second event cannot
        // choose it again. Its use count and reservation are charged on its behalf before it runs.
        svc_request* rq = list_entry(server->idle_threads.next, svc_request, idle_link);
        list_del_null(&rq->idle_link);
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p served by daemon %p\n", svsk, rq);
        if (rq->rq_sock) printk("<3>svc_sock_enqueue: server %p, rq_sock=%p!\n", rq, rq->rq_sock);
        rq->rq_sock = svsk;
        svsk->inuse++;
        rq->reserved = int(server->bufsize);
        svsk->reserved += rq->reserved;
        wake_up(&rq->wait);
    } else {
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p put into queue\n", svsk);
        list_add_tail(&svsk->ready_link, &server->ready_sockets);
        svc_sock_set(svsk, SVCSOCK_QUEUED);
    }
}

// Call this when the thread count changes. It only sets a bit; the thread that next receives on a
// socket works out and applies the new limits.
void svc_sock_mark_resize(svc_server* server) {
    bh_guard bh;
    for (list_link* l = server->permanent_sockets.next; l != &server->permanent_sockets; l = l->next)
        svc_sock_set(list_entry(l, svc_sock, list_link_), SVCSOCK_RESIZE);
    for (list_link* l = server->temporary_sockets.next; l != &server->temporary_sockets; l = l->next)
        svc_sock_set(list_entry(l, svc_sock, list_link_), SVCSOCK_RESIZE);
}

// Lowers a request's claim on the socket's send space to what the reply has used plus the given
// bytes; it never raises it. With 8192 reserved, 6 words written and space 100, the claim becomes
// 124 and 8068 bytes go back. That may let a waiting socket through, hence the enqueue.
void svc_reserve(svc_request* rq, int space) {
    space += int(rq->resbuf.len * 4);
    if (space >= rq->reserved) return;
    svc_sock* svsk = rq->rq_sock;
    if (svsk) {
        bh_guard bh;
        svsk->reserved -= rq->reserved - space;
    }
    rq->reserved = space;
    if (svsk) svc_sock_enqueue(svsk);
}

// Ends a request's hold on its socket: packet, reserved space and use count, in that order. The
// last user of a dead socket frees it, so the caller must not touch the svc_sock afterwards.
void svc_sock_release(svc_request* rq) {
    svc_sock* svsk = rq->rq_sock;
    if (rq->skb) {
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: service %p, releasing skb %p\n", rq, rq->skb);
        skb_free_datagram(svsk ? svsk->sk_sk : nullptr, rq->skb);
        rq->skb = nullptr;
    }
    if (int(rq->resbuf.len * 4) > rq->reserved)
        printk("<3>RPC request reserved %d but used %d\n", rq->reserved, int(rq->resbuf.len * 4));
    // Must come before svc_reserve, which adds the reply's current length to the space asked for.
    // With the old length still there, part of the reservation would never be returned.
    rq->resbuf.len = 0;
    rq->resbuf.pos = rq->resbuf.base;
    svc_reserve(rq, 0);
    rq->rq_sock = nullptr;
    if (!svsk) return;
    bool gone;
    {
        bh_guard bh;
        gone = --svsk->inuse == 0 && svc_sock_test(svsk, SVCSOCK_DEAD);
    }
    if (gone) {
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: releasing dead socket\n");
        free_svsk(svsk);
    }
}

// Waits for a socket, reads one call from it and takes off the transaction id. A positive result
// leaves the request holding its socket until svc_send_reply or svc_drop; on a negative one
// nothing is held. -EAGAIN simply means call again.
int svc_recv(svc_server* server, svc_request* rq, long timeout) {
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: server %p waiting for data (to = %ld)\n", rq, timeout);
    if (rq->rq_sock) printk("<3>svc_recv: service %p, socket not NULL!\n", rq);
    if (waitqueue_active(&rq->wait)) printk("<3>svc_recv: service %p, wait queue active!\n", rq);
    // Both views begin on the same default buffer. A UDP call then moves argbuf into the packet,
    // but a TCP call is read into this storage, so writing a reply word overwrites the argument
    // word at the same offset.
    copy_buf(&rq->argbuf, &rq->defbuf);
    copy_buf(&rq->resbuf, &rq->defbuf);
    if (current->signal_pending) return -EINTR;

    svc_sock* svsk = nullptr;
    local_bh_disable();
    if (!list_empty(&server->temporary_sockets)) {
        svc_sock* first = list_entry(server->temporary_sockets.next, svc_sock, list_link_);
        // Claiming BUSY here keeps other threads off the idle connection. If it is already busy or
        // queued, the claim fails and the connection is left alone.
        if (xtime.tv_sec - first->lastrecv > IDLE_SECONDS && !svc_sock_test_and_set(first, SVCSOCK_BUSY)) {
            svc_sock_set(first, SVCSOCK_CLOSE);
            first->inuse++;
            svsk = first;
        }
    }
    if (!svsk && !list_empty(&server->ready_sockets)) {
        svsk = list_entry(server->ready_sockets.next, svc_sock, ready_link);
        list_del_null(&svsk->ready_link);
        svc_sock_clear(svsk, SVCSOCK_QUEUED);
        rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p dequeued, inuse=%d\n", svsk, svsk->inuse);
        svsk->inuse++;
        rq->reserved = int(server->bufsize);
        svsk->reserved += rq->reserved;
    }
    if (svsk) {
        rq->rq_sock = svsk;
    } else {
        // Added at the front, where svc_sock_enqueue and svc_wake_up also take from, so the thread
        // that went idle last is the first to be used.
        list_add(&rq->idle_link, &server->idle_threads);
        wait_queue_entry wait;
        init_waitqueue_entry(&wait, current);
        add_wait_queue(&rq->wait, &wait);
        // The state is set and the wait entry added while bottom halves are still off. A wake-up
        // that comes as soon as they are enabled makes the task runnable again, so it is not lost
        // before the sleep.
        set_current_state(TASK_INTERRUPTIBLE);
        local_bh_enable();
        schedule_timeout(timeout);
        local_bh_disable();
        set_current_state(TASK_RUNNING);
        remove_wait_queue(&rq->wait, &wait);
        svsk = rq->rq_sock;
        if (!svsk) {
            // After a timeout or signal the request is still on the idle list and must leave it.
            // svc_wake_up has already unlinked it, and the null link shows that.
            if (rq->idle_link.next) list_del_null(&rq->idle_link);
            local_bh_enable();
            rpc_dprintk(RPCDBG_SVCSOCK, "svc: server %p, no data yet\n", rq);
            return current->signal_pending ? -EINTR : -EAGAIN;
        }
    }
    local_bh_enable();

    rpc_dprintk(RPCDBG_SVCSOCK, "svc: server %p, socket %p, inuse=%d\n", rq, svsk, svsk->inuse);
    int len = svsk->recvfrom(rq);
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: got len=%d\n", len);
    if (len == 0 || len == -EAGAIN) {
        svc_sock_release(rq);
        return -EAGAIN;
    }
    if (len < 0) {
        svc_sock_release(rq);
        return len;
    }
    // Only a received request counts as activity. Moving the connection to the back of the list
    // lets quiet ones drift to the front, where the idle check looks; a dead one is no longer on
    // the list and must not be put back.
    svsk->lastrecv = xtime.tv_sec;
    if (svc_sock_test(svsk, SVCSOCK_TEMP)) {
        bh_guard bh;
        if (!svc_sock_test(svsk, SVCSOCK_DEAD)) list_move_tail(&svsk->list_link_, &server->temporary_sockets);
    }
    // A plain assignment, so flags from the previous request, such as RQ_VERIFIER_SENT, are gone.
    // Port 1023 counts as secure and 1024 does not.
    rq->flags = unsigned(ntohs(rq->peer.port)) < 1024 ? RQ_SECURE : 0;
    if (rq->argbuf.len < 1) {
        // Not even a transaction id: nothing to answer.
        svc_drop(rq);
        return -EAGAIN;
    }
    rq->xid = *rq->argbuf.pos;
    rq->argbuf.pos++;
    rq->argbuf.len--;
    *rq->resbuf.pos++ = rq->xid;
    rq->resbuf.len++;
    rq->resbuf.nriov = 1;
    if (server->stats) server->stats->netcnt++;
    return len;
}

void svc_drop(svc_request* rq) {
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: socket %p dropped request\n", rq->rq_sock);
    svc_sock_release(rq);
}

// Sends the reply and gives up the socket whatever the outcome. Errors meaning that the client has
// gone or cannot take the reply are returned as 0, because the server has nothing more to do for
// them.
int svc_send_reply(svc_request* rq) {
    svc_sock* svsk = rq->rq_sock;
    if (!svsk) {
        printk("<4>NULL socket pointer in %s:%d\n", "svcsock", 1127);
        return -EFAULT;
    }
    int len = svsk->sendto(rq);
    // The packet the arguments were read in place from goes only after the reply is out.
    svc_sock_release(rq);
    if (len == -ECONNREFUSED || len == -ENOTCONN || len == -EAGAIN) return 0;
    return len;
}

// Makes one idle thread return from svc_recv without a socket, so that it sees -EAGAIN, or -EINTR
// if a signal is pending. With no idle thread it does nothing and leaves no mark.
void svc_wake_up(svc_server* server) {
    bh_guard bh;
    if (list_empty(&server->idle_threads)) return;
    svc_request* rq = list_entry(server->idle_threads.next, svc_request, idle_link);
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: daemon %p woken up.\n", rq);
    list_del_null(&rq->idle_link);
    wake_up(&rq->wait);
}

// Wraps a socket in a svc_sock and takes over its callbacks. With do_register set it is registered
// with svc_register and kept as permanent, otherwise it becomes a temporary connection. On failure
// it returns null with *error set, and the socket still belongs to the caller.
svc_sock* svc_setup_socket(svc_server* server, socket* s, int* error, int do_register) {
    sock* sk = s->sk;
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: svc_setup_socket %p\n", s);
    auto* svsk = static_cast<svc_sock*>(kmalloc(sizeof(svc_sock), gfp_kernel));
    if (!svsk) {
        *error = -ENOMEM;
        return nullptr;
    }
    memset(svsk, 0, sizeof *svsk);
    {
        bh_guard bh;
        sk->user_data = svsk;
        svsk->sk_sock = s;
        svsk->sk_sk = sk;
        // The original callbacks must be saved before udp_init or tcp_init replaces them, as
        // deletion and a failed registration put them back.
        svsk->old_state_change = sk->on_state_change;
        svsk->old_data_ready = sk->on_data_ready;
        svsk->old_write_space = sk->on_write_space;
        svsk->server = server;
        svsk->lastrecv = xtime.tv_sec;
        if (s->type == SOCK_DGRAM)
            udp_init(svsk);
        else
            tcp_init(svsk);
    }
    if (!svsk->sk_sk) printk("<4>svsk->sk_sk == NULL after svc_prot_init!\n");
    *error = 0;
    if (do_register) {
        *error = svc_register(server, sk->proto, ntohs(sk->src_port));
        if (*error < 0) {
            bh_guard bh;
            sk->user_data = nullptr;
            sk->on_state_change = svsk->old_state_change;
            sk->on_data_ready = svsk->old_data_ready;
            sk->on_write_space = svsk->old_write_space;
            kfree(svsk);
            return nullptr;
        }
    }
    {
        bh_guard bh;
        if (do_register) {
            list_add(&svsk->list_link_, &server->permanent_sockets);
            svc_sock_clear(svsk, SVCSOCK_TEMP);
        } else {
            list_add(&svsk->list_link_, &server->temporary_sockets);
            svc_sock_set(svsk, SVCSOCK_TEMP);
            server->temporary_count++;
        }
    }
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: svc_setup_socket created %p (inet %p)\n", svsk, sk);
    return svsk;
}

// Takes the socket out of service: original callbacks back, off its lists, no more events. Setting
// DEAD first makes a second call harmless. Memory goes at once if no thread is using the socket,
// otherwise with the last svc_sock_release.
void svc_delete_socket(svc_sock* svsk) {
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: svc_delete_socket(%p)\n", svsk);
    svc_server* server = svsk->server;
    sock* sk = svsk->sk_sk;
    bool now;
    {
        bh_guard bh;
        if (svc_sock_test_and_set(svsk, SVCSOCK_DEAD)) return;
        sk->on_state_change = svsk->old_state_change;
        sk->on_data_ready = svsk->old_data_ready;
        sk->on_write_space = svsk->old_write_space;
        sk->user_data = nullptr;
        list_del_null(&svsk->list_link_);
        if (svc_sock_test(svsk, SVCSOCK_TEMP)) server->temporary_count--;
        // A queued socket holds no use count yet, so it could be freed just below while still on
        // the ready list if it were not unlinked here.
        if (svc_sock_test_and_clear(svsk, SVCSOCK_QUEUED)) list_del_null(&svsk->ready_link);
        now = svsk->inuse == 0;
    }
    if (now)
        free_svsk(svsk);
    else
        rpc_dprintk(RPCDBG_SVCSOCK, "<5>svc: server socket destroy delayed\n");
}

// Creates, binds, listens for TCP, and sets up a permanent server socket. Each step runs only if
// the earlier ones succeeded, and a failure releases the socket once at the end. A null address
// skips the bind. Returns 0 or a negative error.
int svc_create_socket(svc_server* server, int protocol, const svc_peer* address) {
    u32 a = address ? ntohl(address->addr) : 0;
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: svc_create_socket(%s, %d, %u.%u.%u.%u:%d)\n", server->name, protocol, a >> 24,
                (a >> 16) & 255, (a >> 8) & 255, a & 255, address ? int(ntohs(address->port)) : 0);
    if (protocol != IPPROTO_UDP && protocol != IPPROTO_TCP) {
        printk("<4>svc: only UDP and TCP sockets supported\n");
        return -EINVAL;
    }
    socket* s = nullptr;
    int error = sock_create(AF_INET, protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM, protocol, &s);
    if (error >= 0 && address) {
        s->sk->reuse_addr = 1;
        // bind takes a pointer to non-const, so it is given a copy of the caller's address.
        svc_peer bind_to = *address;
        error = s->ops->bind(s, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to);
    }
    if (error >= 0 && protocol == IPPROTO_TCP) error = s->ops->listen(s, 64);
    if (error >= 0 && svc_setup_socket(server, s, &error, 1)) return 0;
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: svc_create_socket error = %d\n", -error);
    if (s) sock_release(s);
    return error;
}

// Takes the port in host order and binds it on address 0, meaning any local address.
int svc_makesock(svc_server* server, int protocol, u16 port) {
    rpc_dprintk(RPCDBG_SVCSOCK, "svc: creating socket proto = %d\n", protocol);
    svc_peer address = {AF_INET, htons(port), 0, {}};
    return svc_create_socket(server, protocol, &address);
}

}

EXPORT_SYMBOL(svc_recv);
EXPORT_SYMBOL(svc_drop);
EXPORT_SYMBOL(svc_reserve);
EXPORT_SYMBOL(svc_wake_up);
EXPORT_SYMBOL(svc_makesock);
