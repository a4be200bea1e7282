// The connection record's shared pieces: the tunables, the option parser, the timer
// bookkeeping, the close-down to CLOSE, and the congestion state's small operations.
#include <tavek/tcp.h>
#include <tavek/kernel.h>
#include <tavek/netdevice.h>
#include <tavek/time.h>

extern "C" {
constinit int sysctl_tcp_timestamps = 1;
constinit int sysctl_tcp_window_scaling = 1;
constinit int sysctl_tcp_sack = 1;
constinit int sysctl_tcp_fack = 1;
constinit int sysctl_tcp_dsack = 1;
// Used by loss recovery as the least number of SACKed segments for its early start, and as the
// value a higher per-connection reordering returns to after a time-out.
constinit int sysctl_tcp_reordering = 3;
constinit int sysctl_tcp_ecn = 0;
constinit int sysctl_tcp_retrans_collapse = 1;
constinit int sysctl_tcp_adv_win_scale = 2;
constinit int sysctl_tcp_app_win = 31;
constinit int sysctl_tcp_stdurg = 0;
constinit int sysctl_tcp_fin_timeout = 6000;
constinit int sysctl_tcp_keepalive_time = 720000;
// In this array and the next, entry 2 is the ceiling when socket buffers are fitted.
constinit int sysctl_tcp_rmem[3] = {4096, 87380, 174760};
constinit int sysctl_tcp_wmem[3] = {4096, 16384, 131072};
// While entry 0 is zero, tcp_clamp_receive_window finds no allocation below it and does not raise
// the buffer limit.
constinit int sysctl_tcp_mem[3] = {0, 0, 0};
constinit int sysctl_tcp_max_syn_backlog = 256;
}

s32 tcp_seconds_now() { return s32(xtime.tv_sec); }

// Read byte by byte because options can start at any alignment and are in network order: 0x05,
// 0xb4 gives 1460.
static u16 get_u16(const u8* p) { return u16((p[0] << 8) | p[1]); }
static u32 get_u32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

void tcp_parse_options(sk_buff* skb, tcp_conn* tp, int established) {
    auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
    const u8* ptr = reinterpret_cast<const u8*>(th + 1);
    int length = int(th->length()) - int(sizeof(tcp_header));
    bool syn = th->flags & TCPF_SYN;

    // Cleared first, so a segment without the option does not inherit the previous segment's
    // timestamp.
    tp->seg_has_timestamp = 0;
    while (length > 0) {
        u8 kind = *ptr++;
        if (kind == TCPOPT_EOL) return;
        if (kind == TCPOPT_NOP) {
            length--;
            continue;
        }
        // A kind byte with no room for its size byte ends the parse before anything past the
        // header is read.
        if (length < 2) return;
        u8 size = *ptr;
        // A size below 2 would not cover its own two bytes, and one above length would run past
        // the options. Options parsed before this point keep their effect.
        if (size < 2 || size > length) return;
        const u8* val = ptr + 1;
        switch (kind) {
        case TCPOPT_MSS:
            if (size == 4 && syn && !established) {
                u16 mss = get_u16(val);
                if (mss) {
                    // The smaller of the user's limit and the peer's value wins: 536 against 1460
                    // gives 536. A zero from the peer is ignored.
                    if (tp->user_mss_limit && tp->user_mss_limit < mss) mss = tp->user_mss_limit;
                    tp->mss_ceiling = mss;
                }
            }
            break;
        case TCPOPT_WINDOW:
            if (size == 3 && syn && !established && sysctl_tcp_window_scaling) {
                tp->wscale_on = 1;
                tp->snd_wscale = *val;
                if (tp->snd_wscale > TCP_MAX_WSCALE) {
                    if (net_ratelimit())
                        printk("tcp_parse_options: Illegal window scaling value %d >14 received.",
                               tp->snd_wscale);
                    tp->snd_wscale = TCP_MAX_WSCALE;
                }
            }
            break;
        case TCPOPT_SACK_PERM:
            if (size == 2 && syn && !established && sysctl_tcp_sack) {
                tp->sack_flags = TCP_SACK_ON;
                tp->sack_count = 0;
                tp->dsack_pending = 0;
                tp->sacks_to_send = 0;
            }
            break;
        case TCPOPT_SACK:
            // Two bytes plus whole 8-byte blocks: 10, 18, 26 or 34. What is kept is the offset of
            // the kind byte from the start of the TCP header, 20 if the option comes first; a
            // header is at most 60 bytes, so it fits in a u8.
            if (size >= 10 && (size - 2) % 8 == 0 && tcp_sack_on(tp))
                TCP_SKB_CB(skb)->sacked = u8((ptr - 1) - reinterpret_cast<const u8*>(th));
            break;
        case TCPOPT_TIMESTAMP:
            // Before establishment the tunable decides; afterwards only what the connection agreed
            // on counts.
            if (size == 10 && ((established && tp->timestamps_on) ||
                               (!established && sysctl_tcp_timestamps))) {
                tp->seg_has_timestamp = 1;
                tp->seg_tsval = get_u32(val);
                tp->seg_tsecr = get_u32(val + 4);
            }
            break;
        }
        // The kind byte has already been stepped over, so ptr moves by size - 1 while length drops
        // by the full size.
        ptr += size - 1;
        length -= size;
    }
}

// The established paths' form: the one layout timestamps give is read in place.
bool tcp_parse_options_fast(sk_buff* skb, tcp_header* th, tcp_conn* tp) {
    if (th->doff() == 5) {
        tp->seg_has_timestamp = 0;
        return false;
    }
    // Eight words leave 12 option bytes: one word of padding, kind and size, then the two 4-byte
    // timestamp values.
    if (tp->timestamps_on && th->doff() == 8) {
        const u8* p = reinterpret_cast<const u8*>(th + 1);
        if (get_u32(p) == TCPOPT_TSTAMP_WORD) {
            tp->seg_has_timestamp = 1;
            tp->seg_tsval = get_u32(p + 4);
            tp->seg_tsecr = get_u32(p + 8);
            return true;
        }
    }
    // Passing 1 ignores the options valid only in a SYN. True here means that options were parsed,
    // not that a timestamp was found; seg_has_timestamp tells that.
    tcp_parse_options(skb, tp, 1);
    return true;
}

void reset_xmit_timer(sock* sk, int kind, unsigned long interval) {
    tcp_conn* tp = tcp_sk(sk);
    if (interval > TCP_RTO_MAX) {
        printk(KERN_DEBUG "reset_xmit_timer sk=%p %d when=0x%lx, caller=%p\n", sk, kind, interval,
               __builtin_return_address(0));
        interval = TCP_RTO_MAX;
    }
    switch (kind) {
    case TCP_TIME_RETRANS:
    case TCP_TIME_PROBE0:
        // Retransmission and window probing share one timer, and pending records which of them it
        // is running for.
        tp->pending = u8(kind);
        tp->timer_expiry = u32(jiffies + interval);
        // mod_timer returns 0 when the timer was not already queued. Only then is a socket
        // reference taken, so a queued timer holds exactly one however often it is moved.
        if (!mod_timer(&tp->retransmit_timer, tp->timer_expiry)) sock_ref(sk);
        break;
    case TCP_TIME_DACK:
        tp->delack.state_bits |= TCP_ACK_TIMER;
        tp->delack.due_time = u32(jiffies + interval);
        if (!mod_timer(&tp->delayed_ack_timer, tp->delack.due_time)) sock_ref(sk);
        break;
    default:
        printk(KERN_DEBUG "bug: unknown timer value\n");
    }
}

// Only the bookkeeping is cleared. The kernel timer stays queued along with its socket reference,
// so it may still fire and find nothing pending.
void clear_xmit_timer(sock* sk, int kind) {
    tcp_conn* tp = tcp_sk(sk);
    if (kind == TCP_TIME_RETRANS || kind == TCP_TIME_PROBE0) {
        tp->pending = 0;
    } else if (kind == TCP_TIME_DACK) {
        tp->delack.state_bits = 0;
        tp->delack.deferred = 0;
    }
}

void tcp_connection_over(sock* sk) {
    tcp_change_state(sk, TCP_CLOSE);
    tcp_clear_xmit_timers(sk);
    // State, timers and shutdown mask are all settled before the owner is told, so its callback
    // sees a closed socket. A dead socket has no owner to tell and is destroyed here.
    sk->shutdown_mask = SHUTDOWN_MASK;
    if (!sk->dead)
        sk->on_state_change(sk);
    else
        tcp_destroy_sock(sk);
}

u32 tcp_ssthresh_now(const tcp_conn* tp) {
    if (tp->cong_state == TCP_CA_CWR || tp->cong_state == TCP_CA_Recovery) return tp->ssthresh;
    // Three quarters of cwnd, in whole parts: a cwnd of 10 gives 5 + 2 = 7.
    u32 kept = tp->cwnd / 2 + tp->cwnd / 4;
    return tp->ssthresh > kept ? tp->ssthresh : kept;
}

void tcp_enter_cwr_state(tcp_conn* tp) {
    tp->saved_ssthresh = 0;
    // A connection already in CWR, Recovery or Loss is not reduced a second time for the same
    // window.
    if (tp->cong_state < TCP_CA_CWR) {
        tp->undo_start = 0;
        // Half of cwnd but at least 2: 10 gives 5, and 3 gives 2.
        tp->ssthresh = tp->cwnd / 2 > 2 ? tp->cwnd / 2 : 2;
        u32 limit = tcp_packets_in_flight(tp) + 1;
        if (tp->cwnd > limit) tp->cwnd = limit;
        tp->cwnd_cnt = 0;
        tp->recovery_point = tp->snd_nxt;
        tp->cwnd_stamp = u32(jiffies);
        if (tp->ecn_state & TCP_ECN_OK) tp->ecn_state |= TCP_ECN_QUEUE_CWR;
        tp->cong_state = TCP_CA_CWR;
    }
}

void tcp_reset_scoreboard_counts(tcp_conn* tp) {
    tp->out_sacked_or_lost = 0;
    tp->retrans_out = 0;
    tp->forward_acked = 0;
    tp->sacked_out = 0;
    tp->lost_out = 0;
    tp->undo_start = 0;
    tp->undo_pending_retrans = 0;
}

// Keeps sacked_out + lost_out within packets_out: with 10 sent and 4 lost, a sacked_out of 8 is
// cut to 6. lost_out must not exceed packets_out, as the subtraction is unsigned.
void tcp_recount_left(tcp_conn* tp) {
    // Without SACK as well: duplicates counted beside segments marked lost (for having timed
    // out, say) can never stand for more than what was sent.
    if (tp->sacked_out >= tp->packets_out - tp->lost_out)
        tp->sacked_out = tp->packets_out - tp->lost_out;
    tp->out_sacked_or_lost = tp->sacked_out + tp->lost_out;
}
