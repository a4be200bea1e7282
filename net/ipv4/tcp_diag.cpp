// TCP socket diagnostics over netlink protocol 4: one connection by its addresses and ports,
// or a dump of the connections in a set of states, optionally filtered by bytecode.
#include <tavek/tcp_diag.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp.h>
#include <tavek/netlink.h>
#include <tavek/net.h>
#include <tavek/inode.h>
#include <tavek/random.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/interrupt.h>

extern "C" {
// Answers queries about TCP connections through a kernel netlink socket. tcpdiag_input checks a
// message and passes it to tcpdiag_lookup_one, which replies at once, or to netlink_dump_start,
// which has tcpdiag_walk fill buffers one after another. Both paths write their records with
// tcpdiag_build_reply. The walk keeps its place in cb->cursor between calls, so after a full
// buffer it goes on with the record that did not fit.
constinit sock* tcpdiag_socket = nullptr;
}

namespace {

constexpr u16 TCPDIAG_GETSOCK = 18;
constexpr int NETLINK_TCPDIAG = 4;
constexpr u32 REQUEST_LEN = NETLINK_HDRLEN + sizeof(tcpdiag_request);
constexpr u32 LISTEN_MASKS = (1u << TCP_LISTEN) | (1u << TCP_SYN_RECV);

// Cookies name a record without telling where it lies in memory.
constinit u32 cookie_key[12] = {};
constinit bool cookie_key_ready = false;

// The key is drawn on first use. Its first 4 words start the hash; the other 8 are the input, with
// the low 32 bits of the address mixed into the first of them. tcpdiag_lookup_one recomputes the
// cookie to compare it, so the key must stay the same once drawn.
u32 record_cookie(const void* record) {
    if (!cookie_key_ready) {
        get_random_bytes(cookie_key, sizeof cookie_key);
        cookie_key_ready = true;
    }
    u32 in[8];
    memcpy(in, cookie_key + 4, sizeof in);
    in[0] ^= u32(reinterpret_cast<uintptr_t>(record));
    return half_md4_transform(cookie_key, in);
}

// A tick is 10 ms: 5 ticks give (5000 + 99) / 100 = 50.
u32 ms_from_ticks(unsigned long ticks) { return u32((ticks * 1000 + 99) / 100); }

struct rtattr_head {
    u16 len;
    u16 type;
};

// The length covers the 4-byte head, so a payload of 16 gives 20. The payload is zeroed so that no
// old memory contents reach the reader. The caller must have checked the room, as
// tcpdiag_build_reply does.
void* put_attr(sk_buff* skb, u16 type, unsigned payload) {
    auto* a = reinterpret_cast<rtattr_head*>(skb_grow_tail(skb, 4 + payload));
    a->len = u16(4 + payload);
    a->type = type;
    memset(a + 1, 0, payload);
    return a + 1;
}

void fill_info(tcpdiag_info_attr* info, sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    u32 now = u32(jiffies);
    info->state = sk->state;
    info->ca_state = tp->cong_state;
    info->retransmits = tp->retransmits;
    info->probes = tp->probes_unanswered;
    info->backoff = tp->backoff;
    info->options = u8((tp->timestamps_on ? 1 : 0) | (tcp_sack_on(tp) ? 2 : 0) | (tp->wscale_on ? 4 : 0));
    info->wscale = tp->wscale_on ? u8((tp->snd_wscale << 4) | (tp->rcv_wscale & 15)) : 0;
    info->rto = tp->rto * 10000;
    info->ato = tp->delack.ack_timeout * 10000;
    info->snd_mss = tp->cur_mss;
    info->rcv_mss = tp->delack.peer_mss_guess;
    info->unacked = tp->packets_out;
    info->sacked = tp->sacked_out;
    info->lost = tp->lost_out;
    info->retrans = tp->retrans_out;
    info->fackets = tp->forward_acked;
    info->last_data_sent = (now - tp->last_send_time) * 10;
    info->last_ack_sent = 0;
    info->last_data_recv = (now - tp->delack.last_data_time) * 10;
    info->last_ack_recv = (now - tp->ack_rcv_time) * 10;
    info->pmtu = tp->path_mtu_seen;
    info->rcv_ssthresh = tp->rcv_window_limit;
    // srtt is kept times eight and rtt_dev times four: an srtt of 160 gives 1600000 >> 3 = 200000
    // microseconds, or 20 ticks.
    info->rtt = (tp->srtt * 10000) >> 3;
    info->rttvar = (tp->rtt_dev * 10000) >> 2;
    info->snd_ssthresh = tp->ssthresh;
    info->snd_cwnd = tp->cwnd;
    info->advmss = tp->advertised_mss;
    info->reordering = tp->reordering;
}

void fill_sock(tcpdiag_reply* r, sock* sk) {
    tcp_conn* tp = tcp_sk(sk);
    unsigned long now = jiffies;
    r->state = sk->state;
    // Retransmission and window probes share one timer, told apart by pending; sk->timer is
    // reported only when neither is set. With none of them running, timer stays 0 from the
    // caller's memset.
    if (tp->pending == TCP_TIME_RETRANS) {
        r->timer = 1;
        r->retrans = tp->retransmits;
        r->expires = ms_from_ticks(tp->timer_expiry - now);
    } else if (tp->pending == TCP_TIME_PROBE0) {
        r->timer = 4;
        r->retrans = tp->probes_unanswered;
        r->expires = ms_from_ticks(tp->timer_expiry - now);
    } else if (timer_pending(&sk->timer)) {
        r->timer = 2;
        r->retrans = tp->probes_unanswered;
        r->expires = ms_from_ticks(sk->timer.expires - now);
    }
    r->rqueue = tp->rcv_nxt - tp->copied_seq;
    r->wqueue = tp->queued_end_seq - tp->snd_una;
    // A sock without a socket, such as an orphan, reports uid and inode as 0.
    if (sk->socket && sk->socket->inode) {
        r->uid = sk->socket->inode->i_uid;
        r->inode = sk->socket->inode->i_ino;
    }
}

// Whether a record passes the request's ports and the filter.
bool wanted(const tcpdiag_request* req, sock* sk, const u8* bc, int bc_len) {
    // A port of 0 in the request matches any port. TIME-WAIT buckets pass through here as well, so
    // only fields they share with a sock may be read directly.
    if (req->id.sport && req->id.sport != sk->num) return false;
    if (req->id.dport && req->id.dport != sk->peer_port) return false;
    return !bc || tcpdiag_filter_run(bc, bc_len, sk);
}

const tcpdiag_request* request_of(netlink_dump_state* cb) {
    return reinterpret_cast<const tcpdiag_request*>(cb->request->data + NETLINK_HDRLEN);
}

// Every way out of the listening walk must come through here: the last walker to leave wakes those
// who wait on tcp_listen_wait, and a missed call would keep the count above zero.
void listen_walk_end() {
    local_bh_disable();
    if (--tcp_hashinfo.tcp_listen_users == 0) __wake_up(&tcp_hashinfo.tcp_listen_wait, 3, 1);
    local_bh_enable();
}

}  // namespace

extern "C" {

// Appends one whole message, or returns -1 with skb untouched when the room is short, which lets a
// dump retry the record in its next buffer. On success the result is the length of the whole skb,
// not of this message.
int tcpdiag_build_reply(sk_buff* skb, sock* sk, int ext, u32 port, u32 seq) {
    // State TIME_WAIT marks a bucket, which is read through tcp_as_tw and gets no attributes.
    bool full = sk->state != TCP_TIME_WAIT;
    unsigned need = NETLINK_HDRLEN + sizeof(tcpdiag_reply);
    if (full && (ext & 1)) need += 4 + sizeof(tcpdiag_mem_attr);
    if (full && (ext & 2)) need += 4 + sizeof(tcpdiag_info_attr);
    if (skb->end - skb->tail < long(need)) return -1;

    u8* start = skb->tail;
    auto* h = reinterpret_cast<netlink_header*>(skb_grow_tail(skb, NETLINK_HDRLEN));
    h->msg_type = TCPDIAG_GETSOCK;
    h->msg_flags = 0;
    h->msg_seq = seq;
    h->msg_port = port;
    auto* r = reinterpret_cast<tcpdiag_reply*>(skb_grow_tail(skb, sizeof(tcpdiag_reply)));
    memset(r, 0, sizeof *r);
    r->family = u8(full ? sk->family : tcp_as_tw(sk)->family);
    r->id.sport = sk->num;
    r->id.dport = sk->peer_port;
    r->id.src[0] = sk->bound_addr;
    r->id.dst[0] = sk->peer_addr;
    r->id.ifindex = u32(sk->bound_ifindex);
    r->id.cookie[0] = record_cookie(sk);
    r->id.cookie[1] = 0;
    if (full) {
        fill_sock(r, sk);
        if (ext & 1) {
            auto* m = static_cast<tcpdiag_mem_attr*>(put_attr(skb, 1, sizeof(tcpdiag_mem_attr)));
            m->rmem = u32(sk->rmem_alloc);
            m->wmem = u32(sk->wmem_queued);
            m->fmem = u32(sk->forward_alloc);
            m->tmem = u32(sk->wmem_alloc);
        }
        if (ext & 2) fill_info(static_cast<tcpdiag_info_attr*>(put_attr(skb, 2, sizeof(tcpdiag_info_attr))), sk);
    } else {
        tcp_tw_bucket* tw = tcp_as_tw(sk);
        // The signed difference stays right when jiffies wraps. A death time already past reports
        // 0, and 250 ticks left report 2500 ms.
        s32 left = s32(tw->death_time - u32(jiffies));
        r->state = tw->substate;
        r->timer = 3;
        r->expires = u32(left > 0 ? left : 0) * 10;
    }
    h->msg_len = u32(skb->tail - start);
    return int(skb->length);
}

int tcpdiag_lookup_one(sk_buff* in_skb, netlink_header* h) {
    auto* req = static_cast<tcpdiag_request*>(netlink_payload(h));
    if (req->family != 2) return -EINVAL;
    // The request's dst is the remote end and src the local one. The reference gained here is
    // dropped by tcp_lookup_put on the error paths below as well.
    sock* sk = tcp_sock_lookup(req->id.dst[0], req->id.dport, req->id.src[0], req->id.sport, s32(req->id.ifindex));
    if (!sk) return -ENOENT;
    int err = 0;
    // Two words of all ones skip the check. Otherwise the second must be 0, as tcpdiag_build_reply
    // writes it, and the first must match; if not, another record now has these addresses and the
    // answer is -ESTALE.
    if ((req->id.cookie[0] != ~0u || req->id.cookie[1] != ~0u) &&
        (req->id.cookie[1] != 0 || req->id.cookie[0] != record_cookie(sk))) {
        err = -ESTALE;
    } else if (sk_buff* rep = alloc_skb(260, gfp_kernel)) {
        tcpdiag_build_reply(rep, sk, req->ext, netlink_cb(in_skb)->sender_port, h->msg_seq);
        int sent = netlink_unicast(tcpdiag_socket, rep, netlink_cb(in_skb)->sender_port, 0x40);
        err = sent > 0 ? 0 : sent;
    } else {
        err = -ENOMEM;
    }
    tcp_lookup_put(sk);
    return err;
}

int tcpdiag_walk(sk_buff* skb, netlink_dump_state* cb) {
    const tcpdiag_request* req = request_of(cb);
    const netlink_header* rh = &cb->request_header;
    const u8* bc = nullptr;
    int bc_len = 0;
    // The same threshold as in tcpdiag_input, which checked the attribute before the dump began.
    // It is not checked again here, so the two conditions must stay alike.
    if (rh->msg_len > REQUEST_LEN + 4) {
        auto* a = reinterpret_cast<const rtattr_head*>(cb->request->data + REQUEST_LEN);
        bc = reinterpret_cast<const u8*>(a + 1);
        bc_len = a->len - 4;
    }
    u32 states = req->states;
    u32 port = netlink_cb(cb->request)->sender_port;
    u32 seq = rh->msg_seq;
    long& phase = cb->cursor[0];
    long& s_slot = cb->cursor[1];
    long& s_num = cb->cursor[2];

    if (phase == 0) {
        if (states & LISTEN_MASKS) {
            local_bh_disable();
            tcp_hashinfo.tcp_listen_users++;
            local_bh_enable();
            for (int i = int(s_slot); i < TCP_LHTABLE_SIZE; i++) {
                int num = 0;
                for (sock* sk = tcp_hashinfo.tcp_listen_hash[i]; sk; sk = sk->hash_next, num++) {
                    // num counts entries that are filtered out too. If entry 3 of slot 5 did not
                    // fit, the next call starts at slot 5 and passes over entries 0 to 2. A chain
                    // that changes between calls can make the dump miss or repeat an entry.
                    if (i == s_slot && num < s_num) continue;
                    if (!(states & (1u << TCP_LISTEN)) || req->id.dport) continue;
                    if (req->id.sport && req->id.sport != sk->num) continue;
                    if (bc && !tcpdiag_filter_run(bc, bc_len, sk)) continue;
                    if (tcpdiag_build_reply(skb, sk, req->ext, port, seq) < 0) {
                        listen_walk_end();
                        s_slot = i;
                        s_num = num;
                        return int(skb->length);
                    }
                }
                s_num = 0;
            }
            listen_walk_end();
        }
        // The same cursor fields now count through the established table, so they start again from
        // 0.
        phase = 1;
        s_slot = 0;
        s_num = 0;
    }
    if (!(states & ~LISTEN_MASKS)) return int(skb->length);

    for (int i = int(s_slot); i < tcp_hashinfo.ehash_size; i++) {
        int num = 0;
        bool full = false;
        local_bh_disable();
        for (sock* sk = tcp_hashinfo.tcp_est_hash[i].chain; sk && !full; sk = sk->hash_next, num++) {
            if (num < s_num || !(states & (1u << sk->state)) || !wanted(req, sk, bc, bc_len)) continue;
            full = tcpdiag_build_reply(skb, sk, req->ext, port, seq) < 0;
        }
        // Buckets sit in the second half of the table. num runs on from the first chain, so a
        // single number places a record in either one. A bucket in substate FIN_WAIT2 is listed
        // only if the request names both that state and TIME_WAIT.
        if (!full && (states & (1u << TCP_TIME_WAIT))) {
            for (sock* s = tcp_hashinfo.tcp_est_hash[i + tcp_hashinfo.ehash_size].chain; s && !full;
                 s = s->hash_next, num++) {
                if (num < s_num || !(states & (1u << tcp_as_tw(s)->substate)) || !wanted(req, s, bc, bc_len))
                    continue;
                full = tcpdiag_build_reply(skb, s, req->ext, port, seq) < 0;
            }
        }
        local_bh_enable();
        if (full) {
            s_slot = i;
            // The loop adds one after the record that failed, before it sees full and stops, so
            // num - 1 is the record to retry.
            s_num = num - 1;
            return int(skb->length);
        }
        s_num = 0;
    }
    s_slot = tcp_hashinfo.ehash_size;
    return int(skb->length);
}

// Nothing is left to release: tcpdiag_walk drops its listen count before each return.
int tcpdiag_walk_done(netlink_dump_state*) { return 0; }

// Handles one message per skb. Failures are answered with netlink_ack, success by the reply or
// dump itself; a message with a bad length or without the request flag is dropped unanswered.
void tcpdiag_input(sock* sk, int) {
    while (sk_buff* skb = skb_queue_take(&sk->rcv_queue)) {
        if (skb->length >= NETLINK_HDRLEN) {
            auto* h = reinterpret_cast<netlink_header*>(skb->data);
            if (h->msg_len >= NETLINK_HDRLEN && h->msg_len <= skb->length && (h->msg_flags & NETLINK_F_REQUEST)) {
                int err;
                if (h->msg_type != TCPDIAG_GETSOCK || h->msg_len < REQUEST_LEN) {
                    err = -EINVAL;
                } else if (!(h->msg_flags & (NETLINK_F_ROOT | NETLINK_F_MATCH))) {
                    err = tcpdiag_lookup_one(skb, h);
                } else {
                    err = 0;
                    if (h->msg_len > REQUEST_LEN + 4) {
                        auto* a = reinterpret_cast<const rtattr_head*>(skb->data + REQUEST_LEN);
                        // The attribute must hold at least 4 bytes of bytecode and end within the
                        // message. The bytecode is checked here once, because tcpdiag_walk then
                        // runs it on record after record without a check.
                        if (a->type != 1 || a->len < 8 || a->len > h->msg_len - REQUEST_LEN ||
                            tcpdiag_filter_check(reinterpret_cast<const u8*>(a + 1), a->len - 4))
                            err = -EINVAL;
                    }
                    if (!err) err = netlink_dump_start(tcpdiag_socket, skb, h, tcpdiag_walk, tcpdiag_walk_done);
                }
                if (err) netlink_ack(skb, h, err);
            }
        }
        kfree_skb(skb);
    }
}

void tcpdiag_init() {
    tcpdiag_socket = netlink_kernel_create(NETLINK_TCPDIAG, tcpdiag_input);
    // Stopping here lets the other functions use tcpdiag_socket without testing it for null.
    if (!tcpdiag_socket) panic("tcpdiag_init: Cannot create netlink socket.");
}

}  // extern "C"
