// Replies coming in: the socket callbacks, UDP datagrams matched by XID and checksummed while
// they are copied, and TCP records reassembled from the stream.
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/sock.h>
#include <tavek/net.h>
#include <tavek/dst.h>
#include <tavek/neighbour.h>
#include <tavek/tcp_calls.h>
#include <tavek/udp.h>
#include <tavek/ip.h>
#include <tavek/interrupt.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/checksum.h>

namespace {

// Takes replies off the transport's socket and hands them to the requests waiting for them. The
// data-ready callbacks find the rpc_xprt in the sock's user_data. A datagram is handled whole,
// while the stream goes through tcp_data_recv, whose progress lives in the xprt's tcp_* fields so
// that a record can arrive in pieces of any size. Both paths look the request up by XID, copy into
// its recv_buf and finish in xprt_reply_arrived. The state-change callback resets the stream
// fields for a new connection, and the remaining callbacks wake tasks that wait for room or must
// learn of a refusal.
constexpr u32 UDP_HEADER = 8;

void advance(xdr_skb_reader* r, size_t n) {
    r->offset += u32(n);
    r->count -= u32(n);
}

// Adds a partial sum taken at an odd offset of the datagram, whose bytes it saw swapped.
u32 add_sum(u32 sum, u32 part, bool odd) {
    // Swaps the bytes within each 16-bit half, so 0x11223344 becomes 0x22114433. The sum was taken
    // as if its first byte were an even one, and the swap puts every byte back in its own column.
    if (odd) part = ((part & 0x00ff00ffu) << 8) | ((part >> 8) & 0x00ff00ffu);
    u32 r = sum + part;
    // The sum is ones' complement, so a carry out of bit 31 comes back in at the bottom:
    // 0xffffffff + 2 wraps to 1, which is less than 2, and the result is 2.
    return r + (r < part);
}

struct tcp_reader {
    sk_buff* skb;
    unsigned offset;
    size_t count;
};

// Takes at most what is left of the piece and returns the number of bytes taken. A null target
// skips the bytes without storing them, which is how unwanted data is passed over.
size_t tcp_copy(tcp_reader* d, void* to, size_t len) {
    if (len > d->count) len = d->count;
    // A buffer that cannot give the bytes it was said to hold ends this piece, rather than
    // being asked again and again.
    if (to && skb_copy_bits(d->skb, int(d->offset), to, int(len)) < 0) {
        d->count = 0;
        return 0;
    }
    d->offset += unsigned(len);
    d->count -= len;
    return len;
}

// The socket takes datagrams from anyone; a reply counts only from the server's address and
// port, so that no other host can answer a call whose XID it has guessed or learned.
bool from_server(const rpc_xprt* xprt, sk_buff* skb) {
    udp_header uh;
    if (skb_copy_bits(skb, 0, &uh, sizeof uh) < 0) return false;
    return uh.source == xprt->addr.port && skb_ip_header(skb)->source == xprt->addr.addr;
}

// Ends a fragment once all its bytes are consumed, so that the next bytes are read as a fragment
// header. After the last fragment the record ends too, and the next record starts with its XID;
// otherwise tcp_copied and the data flag stay, and the next fragment continues the same reply. It
// must follow each step that moves tcp_offset through a fragment's body.
void tcp_check_recm(rpc_xprt* xprt) {
    if (xprt->tcp_offset == xprt->tcp_reclen) {
        xprt->tcp_flags |= XPRT_COPY_RECM;
        xprt->tcp_offset = 0;
        if (xprt->tcp_flags & XPRT_LAST_FRAG) {
            xprt->tcp_flags &= ~XPRT_COPY_DATA;
            xprt->tcp_flags |= XPRT_COPY_XID;
            xprt->tcp_copied = 0;
        }
    }
}

// A state machine over the tcp_flags: fragment header, XID, data for a known request, or bytes to
// skip. The header flag is tested first because it can be set together with the XID or data flag,
// which then says what comes after the header. Returns how many bytes of the piece were used.
int tcp_data_recv(tcp_read_descriptor* rd, sk_buff* skb, unsigned offset, size_t len) {
    auto* xprt = static_cast<rpc_xprt*>(rd->owner_data);
    tcp_reader d = {skb, offset, len};
    rpc_dprintk(RPCDBG_XPRT, "RPC:      tcp_data_recv\n");
    while (d.count && xprt_connected(xprt)) {
        if (xprt->tcp_flags & XPRT_COPY_RECM) {
            u8* header = reinterpret_cast<u8*>(&xprt->tcp_recm);
            // The header may be split between pieces, so its bytes gather in tcp_recm and
            // tcp_offset remembers how many are there. With 3 bytes in one piece, the next call
            // asks for 1.
            xprt->tcp_offset += u32(tcp_copy(&d, header + xprt->tcp_offset, 4 - xprt->tcp_offset));
            if (xprt->tcp_offset < 4) continue;
            // The top bit marks the last fragment and the other 31 give the length: 0x80000074 is
            // a last fragment of 116 bytes.
            u32 recm = be32_to_cpu(xprt->tcp_recm);
            xprt->tcp_reclen = recm & 0x7fffffffu;
            if (recm & 0x80000000u)
                xprt->tcp_flags |= XPRT_LAST_FRAG;
            else
                xprt->tcp_flags &= ~XPRT_LAST_FRAG;
            xprt->tcp_flags &= ~XPRT_COPY_RECM;
            // From here tcp_offset counts bytes of the fragment's body. The XID is part of that
            // body, so after it the offset stands at 4 and is not reset.
            xprt->tcp_offset = 0;
            // A longer one would have the rest of the stream read as its body until the peer
            // closed it; a new connection carries the calls again.
            if (xprt->tcp_reclen < 4 || xprt->tcp_reclen > RPC_MAX_TCP_FRAGMENT) {
                printk("<3>RPC: Invalid TCP record fragment length\n");
                xprt_mark_disconnected(xprt);
                break;
            }
            rpc_dprintk(RPCDBG_XPRT, "RPC:      reading TCP record fragment of length %d\n", xprt->tcp_reclen);
        } else if (xprt->tcp_flags & XPRT_COPY_XID) {
            size_t want = 4 - xprt->tcp_offset;
            rpc_dprintk(RPCDBG_XPRT, "RPC:      reading XID (%zu bytes)\n", want);
            u8* xid = reinterpret_cast<u8*>(&xprt->tcp_xid);
            xprt->tcp_offset += u32(tcp_copy(&d, xid + xprt->tcp_offset, want));
            if (xprt->tcp_offset < 4) continue;
            xprt->tcp_flags &= ~XPRT_COPY_XID;
            xprt->tcp_flags |= XPRT_COPY_DATA;
            // Counts the XID as the first 4 bytes of the reply, since recv_buf holds the reply
            // from its XID on.
            xprt->tcp_copied = 4;
            rpc_dprintk(RPCDBG_XPRT, "RPC:      reading reply for XID %08x\n", be32_to_cpu(xprt->tcp_xid));
            // A fragment may hold the XID and nothing else; with a length of 4 the next bytes are
            // already another fragment header.
            tcp_check_recm(xprt);
        } else if (xprt->tcp_flags & XPRT_COPY_DATA) {
            // Looked up anew for each piece, since no pointer to the request is kept between
            // pieces.
            rpc_request_slot* req = xprt_lookup_rqst(xprt, xprt->tcp_xid);
            if (!req) {
                // With the data flag gone the loop falls to the last branch, which skips the rest
                // of the record and keeps the stream in step.
                xprt->tcp_flags &= ~XPRT_COPY_DATA;
                rpc_dprintk(RPCDBG_XPRT, "RPC:      XID %08x request not found!\n", be32_to_cpu(xprt->tcp_xid));
                continue;
            }
            size_t n = d.count;
            // Stops at the end of the fragment, because the piece may go on with the next header
            // or even another reply.
            if (n > xprt->tcp_reclen - xprt->tcp_offset) n = xprt->tcp_reclen - xprt->tcp_offset;
            // The XID is already in place; the rest goes after it, and what the buffer cannot
            // hold is consumed unstored.
            if (xprt->tcp_copied == 4 && req->recv_buf.head.length >= 4)
                memcpy(req->recv_buf.head.base, &xprt->tcp_xid, 4);
            // This reader has its own offset, so filling the buffer does not move d; the skip
            // below then consumes all n bytes, stored or not.
            xdr_skb_reader r = {skb, d.offset, u32(n), 0};
            if (xprt->tcp_copied < req->recv_buf.len) {
                u32 room = req->recv_buf.len - xprt->tcp_copied;
                if (r.count > room) r.count = room;
                xdr_copy_from_skb(&req->recv_buf, xprt->tcp_copied, &r, xprt_copy_bits);
            }
            tcp_copy(&d, nullptr, n);
            // Never counts beyond the buffer: with 96 bytes copied, 10 more arriving and a
            // recv_buf of 100, stored is 100. The reply is then complete, and whatever the record
            // still holds is skipped.
            u32 stored = xprt->tcp_copied + u32(n) > req->recv_buf.len ? req->recv_buf.len : xprt->tcp_copied + u32(n);
            xprt->tcp_copied = stored;
            xprt->tcp_offset += u32(n);
            if (xprt->tcp_copied == req->recv_buf.len ||
                (xprt->tcp_offset == xprt->tcp_reclen && (xprt->tcp_flags & XPRT_LAST_FRAG)))
                xprt->tcp_flags &= ~XPRT_COPY_DATA;
            if (!(xprt->tcp_flags & XPRT_COPY_DATA)) {
                rpc_dprintk(RPCDBG_XPRT, "RPC: %4d received reply complete\n", req->task ? req->task->id : 0);
                // Must come before tcp_check_recm, which sets tcp_copied back to 0 at the end of a
                // record.
                xprt_reply_arrived(xprt, req, int(xprt->tcp_copied));
            }
            tcp_check_recm(xprt);
        } else {
            size_t n = d.count;
            if (n > xprt->tcp_reclen - xprt->tcp_offset) n = xprt->tcp_reclen - xprt->tcp_offset;
            tcp_copy(&d, nullptr, n);
            xprt->tcp_offset += u32(n);
            tcp_check_recm(xprt);
        }
    }
    rpc_dprintk(RPCDBG_XPRT, "RPC:      tcp_data_recv done\n");
    return int(len - d.count);
}

}  // namespace

extern "C" {

// The plain copier for xdr_copy_from_skb. The reader moves on only when the copy succeeds, and 0
// tells of a failure.
size_t xprt_copy_bits(xdr_skb_reader* r, void* to, size_t len) {
    if (len > r->count) len = r->count;
    if (skb_copy_bits(r->skb, int(r->offset), to, int(len)) < 0) return 0;
    advance(r, len);
    return len;
}

size_t xprt_copy_and_sum_bits(xdr_skb_reader* r, void* to, size_t len) {
    if (len > r->count) len = r->count;
    // The parity has to be read before advance moves the offset.
    bool odd = r->offset & 1;
    u32 part = skb_copy_and_csum_bits(r->skb, int(r->offset), static_cast<u8*>(to), int(len), 0);
    r->csum = add_sum(r->csum, part, odd);
    advance(r, len);
    return len;
}

// Needs a datagram of at least 8 bytes, or the unsigned subtraction wraps; udp_data_ready has
// checked this. Returns 0 when the data is good and -1 when the checksum fails, by which time the
// bytes are already in the buffer.
int xprt_copy_datagram(xdr_buf* buf, sk_buff* skb) {
    xdr_skb_reader r = {skb, UDP_HEADER, skb->length - UDP_HEADER, 0};
    if (skb->csum_state == CHECKSUM_UNNECESSARY) {
        xdr_copy_from_skb(buf, 0, &r, xprt_copy_bits);
        return 0;
    }
    // The reader starts behind the UDP header, yet the checksum covers it, so the header is added
    // to the sum the buffer came with.
    r.csum = csum_partial(skb->data, UDP_HEADER, skb->csum);
    xdr_copy_from_skb(buf, 0, &r, xprt_copy_and_sum_bits);
    // A datagram longer than the buffer leaves bytes uncopied. They must still be summed, or a
    // good but long reply would fail.
    if (r.count) r.csum = add_sum(r.csum, skb_checksum(skb, int(r.offset), int(r.count), 0), r.offset & 1);
    return checksum_fold(r.csum) ? -1 : 0;
}

// Completes a request for either transport: feeds the congestion window and the round-trip
// estimate, records the length, takes the request off the receive list and wakes its task. The
// length is set before the wake-up so that the task finds it.
void xprt_reply_arrived(rpc_xprt* xprt, rpc_request_slot* req, int copied) {
    rpc_task* task = req->task;
    if (!xprt->no_congestion_control && task) {
        rpc_clnt* clnt = task->client;
        xprt_update_cwnd(xprt, copied);
        xprt_release_cong(xprt, req);
        unsigned timer = clnt->procs[task->message.procedure].timer;
        // A resent call gives no sample, since the reply could belong to either transmission.
        // Timer 0 means the procedure is not timed.
        if (!req->resend && timer) rpc_rtt_update(&clnt->rtt, timer, long(jiffies - req->transmit_time));
        __atomic_store_n(&clnt->rtt.ntimeouts, 0, __ATOMIC_RELAXED);
    }
    rpc_dprintk(RPCDBG_XPRT, "RPC: %4d has input (%d bytes)\n", task ? task->id : 0, copied);
    req->received = copied;
    // A null next marks a request that is on no list, so it is not unlinked twice.
    if (req->recv_link.next) {
        list_del(&req->recv_link);
        req->recv_link.next = req->recv_link.prev = nullptr;
    }
    if (task) rpc_wake_up_task(task);
}

void udp_data_ready(sock* sk, int) {
    rpc_dprintk(RPCDBG_XPRT, "RPC:      udp_data_ready...\n");
    auto* xprt = static_cast<rpc_xprt*>(sk->user_data);
    if (!xprt) {
        printk("RPC:      udp_data_ready request not found!\n");
    } else {
        rpc_dprintk(RPCDBG_XPRT, "RPC:      udp_data_ready client %p\n", xprt);
        int err = 0;
        if (sk_buff* skb = skb_recv_datagram(sk, 0, 1, &err)) {
            // The loop runs once; it lets every early exit break to the line that frees the
            // datagram.
            do {
                if (xprt->shutting_down) break;
                int repsize = int(skb->length) - int(UDP_HEADER);
                // A reply needs at least its 4-byte XID after the UDP header.
                if (repsize < 4) {
                    printk("RPC: impossible RPC reply size %d!\n", repsize);
                    break;
                }
                if (!from_server(xprt, skb)) break;
                u32 xid;
                if (skb_copy_bits(skb, UDP_HEADER, &xid, 4) < 0) break;
                rpc_request_slot* req = xprt_lookup_rqst(xprt, xid);
                if (!req) break;
                rpc_dprintk(RPCDBG_XPRT, "RPC: %4d received reply\n", req->task ? req->task->id : 0);
                int copied = int(req->recv_buf.len);
                if (copied > repsize) copied = repsize;
                // The copy gets its own descriptor, so the request's recv_buf stays as it was.
                xdr_buf window = req->recv_buf;
                if (xprt_copy_datagram(&window, skb)) break;
                // An answer shows that the next hop is reachable, so its neighbour entry is marked
                // confirmed.
                if (skb->dst && skb->dst->neighbour) skb->dst->neighbour->confirmed = u32(jiffies);
                xprt_reply_arrived(xprt, req, copied);
            } while (0);
            skb_free_datagram(sk, skb);
        }
    }
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue)) wake_up_interruptible(sk->sleep_queue);
}

void tcp_data_ready(sock* sk, int) {
    rpc_dprintk(RPCDBG_XPRT, "RPC:      tcp_data_ready...\n");
    auto* xprt = static_cast<rpc_xprt*>(sk->user_data);
    if (!xprt) {
        printk("RPC:      tcp_data_ready socket info not found!\n");
        return;
    }
    if (xprt->shutting_down) return;
    tcp_read_descriptor rd = {65536, xprt, 0};
    tcp_read_sock(sk, &rd, tcp_data_recv);
}

void tcp_state_change(sock* sk) {
    auto* xprt = static_cast<rpc_xprt*>(sk->user_data);
    if (xprt) {
        rpc_dprintk(RPCDBG_XPRT, "RPC:      tcp_state_change client %p...\n", xprt);
        rpc_dprintk(RPCDBG_XPRT, "RPC:      state %x conn %d dead %d zapped %d\n", sk->state,
                    xprt_connected(xprt), sk->dead, 0);
        switch (sk->state) {
        case TCP_ESTABLISHED:
            // The old value tells whether the connection was already marked up. Only the first
            // report resets the record state, since a later one would lose the place in the
            // stream.
            if (!(__atomic_fetch_or(&xprt->sockstate, XPRT_CONNECTED, __ATOMIC_RELAXED) & XPRT_CONNECTED)) {
                xprt->tcp_copied = 0;
                xprt->tcp_flags = XPRT_COPY_RECM | XPRT_COPY_XID;
                xprt->tcp_offset = 0;
                xprt->tcp_reclen = 0;
                local_bh_disable();
                // The sender is woken only if it sleeps on the pending queue.
                if (xprt->snd_task && xprt->snd_task->queue == &xprt->pending) rpc_wake_up_task(xprt->snd_task);
                local_bh_enable();
            }
            break;
        case TCP_SYN_SENT:
        case TCP_SYN_RECV:
            break;
        default:
            xprt_mark_disconnected(xprt);
        }
    }
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue)) wake_up_interruptible_all(sk->sleep_queue);
}

// Wakes a sender once there is a useful amount of room, not at each freed buffer.
void xprt_space_available(sock* sk) {
    auto* xprt = static_cast<rpc_xprt*>(sk->user_data);
    socket* s = sk->socket;
    if (!xprt || !s || xprt->shutting_down) return;
    if (xprt->stream) {
        // Free space must be at least half of what is queued. With a limit of 60000, 40000 queued
        // leaves 20000 and passes; 42000 leaves 18000, below 21000, and returns.
        if (sk->snd_limit - sk->wmem_queued < (sk->wmem_queued >> 1)) return;
    } else if (sk->wmem_alloc >= (sk->snd_limit >> 1)) {
        return;
    }
    // Nobody is woken unless the flag says that a sender ran out of room. Clearing it makes this
    // one wake-up for each time it is set.
    if (!(s->sflags & SOCK_NOSPACE)) return;
    s->sflags &= ~SOCK_NOSPACE;
    local_bh_disable();
    if (xprt->snd_task && xprt->snd_task->queue == &xprt->pending) rpc_wake_up_task(xprt->snd_task);
    local_bh_enable();
    if (sk->sleep_queue && waitqueue_active(sk->sleep_queue)) wake_up_interruptible(sk->sleep_queue);
}

// The server's port refused a call: the calls waiting for a reply end their wait with the
// refusal, and a client that binds through the port mapper asks for the port again. The
// error is taken here so that no later send fails with it; other reports are left to the
// retransmission timer.
void udp_error_report(sock* sk) {
    auto* xprt = static_cast<rpc_xprt*>(sk->user_data);
    if (!xprt) return;
    int error = sock_take_error(sk);
    rpc_dprintk(RPCDBG_XPRT, "RPC:      udp_error_report client %p error %d\n", xprt, error);
    if (error != -ECONNREFUSED || xprt->shutting_down) return;
    rpc_wake_up_status(&xprt->pending, -ECONNREFUSED);
}

}
