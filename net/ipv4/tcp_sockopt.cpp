// The level-6 options: Nagle and cork, the segment size, keepalive, SYN retries, the
// FIN-WAIT-2 time, deferred accept, the window clamp, quick ACKs and the connection record.
#include <tavek/tcp.h>
#include <tavek/tcp_calls.h>
#include <tavek/tcp_timer.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <asm/uaccess.h>

namespace {

// Reads and writes the TCP options of one connection, and fills the record returned for TCP_INFO.
// A set copies the user's int in, takes the user lock and lets set_option check and store it; some
// options also flush unsent data, restart the keepalive timer or send an ACK. Times are stored in
// ticks and exchanged in seconds. For several fields a stored zero means that the system-wide
// setting applies, and get_option reports that setting in its place.
constexpr int TICKS_PER_SECOND = HZ;
constexpr int US_PER_TICK = 1000000 / HZ;

u32 ticks_to_us(u64 ticks) {
    u64 us = ticks * US_PER_TICK;
    // The product is computed in 64 bits and saturates instead of wrapping; with HZ at 100 this
    // starts at 429497 ticks.
    return us > 0xffffffffu ? 0xffffffffu : u32(us);
}
// The unsigned difference stays right when the tick count wraps. Saturation in ticks_to_us caps
// the result at 4294967 ms, about 71 minutes.
u32 ms_since(u32 now, u32 then) { return ticks_to_us(u32(now - then)) / 1000; }

// The smallest n with value <= 3 x 2^n, plus one; computed wide so no bound wraps.
u8 defer_exponent(int value) {
    // Zero is kept for "off", which is why the exponent is stored plus one. A value of 10 passes 3
    // and 6 and stops at 12, so n is 2, 3 is stored, and defer_seconds reads back 12.
    if (value <= 0) return 0;
    u8 n = 0;
    while (n < 32 && u64(value) > (u64(3) << n)) n++;
    return u8(n + 1);
}
// Read back as 3 x 2^(n - 1), saturated at the largest int for the exponents that pass it.
int defer_seconds(u8 stored) {
    if (!stored) return 0;
    u64 value = u64(3) << (stored - 1);
    return value > 0x7fffffffu ? 0x7fffffff : int(value);
}

void push_pending(sock* sk, tcp_conn* tp) {
    // Flushes under the mode now stored, so callers set nagle_mode first.
    if (tp->first_unsent) tcp_flush_unsent(sk, tp, tcp_effective_mss(sk), tp->nagle_mode);
}

void rearm_keepalive(sock* sk, tcp_conn* tp) {
    if (!sk->keepalive || sk->state == TCP_CLOSE || sk->state == TCP_LISTEN) return;
    // The time already idle counts: with a keepalive_time of 7200 ticks and 2000 since the last
    // ACK, the timer gets 5200. If the idle time has reached the limit, it gets 0.
    u32 idle = u32(jiffies) - tp->ack_rcv_time;
    tcp_reset_keepalive_timer(sk, tp->keepalive_time > idle ? tp->keepalive_time - idle : 0);
}

// 0 or an error; the sock is untouched on an error.
int set_option(sock* sk, tcp_conn* tp, int name, int value) {
    switch (name) {
    case TCP_NODELAY:
        // The mode is 0 for Nagle, 1 for no delay and 2 for corked. The last two exclude each
        // other, so a corked sock refuses this option even with a value of 0, and TCP_CORK does
        // the same under no delay.
        if (tp->nagle_mode == 2) return -EINVAL;
        tp->nagle_mode = value ? 1 : 0;
        if (value) push_pending(sk, tp);
        return 0;
    case TCP_MAXSEG:
        if (value < 8 || value > 32767) return -EINVAL;
        tp->user_mss_limit = u16(value);
        return 0;
    case TCP_CORK:
        if (tp->nagle_mode == 1) return -EINVAL;
        if (value) {
            tp->nagle_mode = 2;
        } else {
            // The cork must be off before the push, or the flush would still run in corked mode.
            tp->nagle_mode = 0;
            push_pending(sk, tp);
        }
        return 0;
    case TCP_KEEPIDLE:
        if (value < 1 || value > 32767) return -EINVAL;
        tp->keepalive_time = u32(value) * TICKS_PER_SECOND;
        // A timer already running was set from the old time, so it is started again from the new
        // one.
        rearm_keepalive(sk, tp);
        return 0;
    case TCP_KEEPINTVL:
        if (value < 1 || value > 32767) return -EINVAL;
        tp->keepalive_interval = u32(value) * TICKS_PER_SECOND;
        return 0;
    case TCP_KEEPCNT:
        // Zero is refused because a stored 0 makes get_option fall back to the system-wide count.
        if (value < 1 || value > 127) return -EINVAL;
        tp->keepalive_probes = u8(value);
        return 0;
    case TCP_SYNCNT:
        if (value < 1 || value > 127) return -EINVAL;
        tp->syn_retries = u8(value);
        return 0;
    case TCP_LINGER2:
        // A negative value is stored as -1. One above the system limit is stored as 0, which
        // stands for that limit: with a limit of 60 seconds, 90 reads back as 60. Comparing in
        // seconds first keeps the multiplication within the limit.
        if (value < 0)
            tp->fin_wait2_time = -1;
        else if (value > sysctl_tcp_fin_timeout / TICKS_PER_SECOND)
            tp->fin_wait2_time = 0;
        else
            tp->fin_wait2_time = value * TICKS_PER_SECOND;
        return 0;
    case TCP_DEFER_ACCEPT:
        tp->accept_defer_time = defer_exponent(value);
        return 0;
    case TCP_WINDOW_CLAMP:
        if (!value) {
            // The clamp can be removed only while the sock is closed. Nonzero values below 128 are
            // raised to 128.
            if (sk->state != TCP_CLOSE) return -EINVAL;
            tp->window_ceiling = 0;
        } else {
            tp->window_ceiling = value < 128 ? 128 : u32(value);
        }
        return 0;
    case TCP_QUICKACK:
        if (!value) {
            tp->delack.interactive = 1;
            return 0;
        }
        tp->delack.interactive = 0;
        if ((sk->state == TCP_ESTABLISHED || sk->state == TCP_CLOSE_WAIT) && tcp_ack_scheduled(tp)) {
            // An ACK is waiting, so it is marked as pushed and tcp_read_done is called to act on
            // it now. An odd value stays in quick mode; an even one such as 2 returns to delayed
            // ACKs afterwards.
            tp->delack.state_bits |= TCP_ACK_PUSHED;
            tcp_read_done(sk, 1);
            if (!(value & 1)) tp->delack.interactive = 1;
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

bool get_option(const sock* sk, const tcp_conn* tp, int name, int* value) {
    switch (name) {
    case TCP_NODELAY: *value = tp->nagle_mode == 1; return true;
    case TCP_MAXSEG:
        *value = tp->cur_mss;
        // Before a connection has an mss, the limit set by the user is shown instead.
        if (!*value && (sk->state == TCP_CLOSE || sk->state == TCP_LISTEN)) *value = tp->user_mss_limit;
        return true;
    case TCP_CORK: *value = tp->nagle_mode == 2; return true;
    case TCP_KEEPIDLE:
        *value = int((tp->keepalive_time ? tp->keepalive_time : u32(sysctl_tcp_keepalive_time)) / TICKS_PER_SECOND);
        return true;
    case TCP_KEEPINTVL:
        *value = int((tp->keepalive_interval ? tp->keepalive_interval : u32(sysctl_tcp_keepalive_intvl)) /
                     TICKS_PER_SECOND);
        return true;
    case TCP_KEEPCNT: *value = tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes; return true;
    case TCP_SYNCNT: *value = tp->syn_retries ? tp->syn_retries : sysctl_tcp_syn_retries; return true;
    case TCP_LINGER2:
        // -1 is returned undivided, since dividing it by the tick rate would give 0.
        if (tp->fin_wait2_time < 0)
            *value = tp->fin_wait2_time;
        else
            *value = (tp->fin_wait2_time ? tp->fin_wait2_time : sysctl_tcp_fin_timeout) / TICKS_PER_SECOND;
        return true;
    case TCP_DEFER_ACCEPT: *value = defer_seconds(tp->accept_defer_time); return true;
    case TCP_WINDOW_CLAMP: *value = int(tp->window_ceiling); return true;
    case TCP_QUICKACK: *value = !tp->delack.interactive; return true;
    default: return false;
    }
}

}  // namespace

extern "C" {

void tcp_fill_conn_info(sock* sk, tcp_conn_info* r, u32 now) {
    const tcp_conn* tp = tcp_sk(sk);
    // The record is copied to user space, so bytes that no field sets must be zero; the option
    // bits below are also or-ed into a zero start.
    memset(r, 0, sizeof *r);
    r->tcpi_state = sk->state;
    r->tcpi_ca_state = tp->cong_state;
    r->tcpi_retransmits = tp->retransmits;
    r->tcpi_probes = tp->probes_unanswered;
    r->tcpi_backoff = tp->backoff;
    if (tp->timestamps_on) r->tcpi_options |= TCPI_OPT_TIMESTAMPS;
    if (tp->sack_flags & TCP_SACK_ON) r->tcpi_options |= TCPI_OPT_SACK;
    if (tp->wscale_on) {
        r->tcpi_options |= TCPI_OPT_WSCALE;
        // The send scale takes the high four bits and the receive scale the low four: 7 and 2 give
        // 0x72.
        r->tcpi_wscales = u8((tp->snd_wscale << 4) | (tp->rcv_wscale & 0x0f));
    }
    if (tp->ecn_state & TCP_ECN_OK) r->tcpi_options |= TCPI_OPT_ECN;
    r->tcpi_rto_us = ticks_to_us(tp->rto);
    r->tcpi_ato_us = ticks_to_us(tp->delack.ack_timeout);
    r->tcpi_snd_mss = tp->cur_mss;
    r->tcpi_rcv_mss = tp->delack.peer_mss_guess;
    r->tcpi_unacked = tp->packets_out;
    r->tcpi_sacked = tp->sacked_out;
    r->tcpi_lost = tp->lost_out;
    r->tcpi_retrans = tp->retrans_out;
    r->tcpi_fackets = tp->forward_acked;
    r->tcpi_last_data_sent_ms = ms_since(now, tp->last_send_time);
    r->tcpi_last_data_recv_ms = ms_since(now, tp->delack.last_data_time);
    r->tcpi_last_ack_recv_ms = ms_since(now, tp->ack_rcv_time);
    r->tcpi_pmtu = tp->path_mtu_seen;
    r->tcpi_rcv_ssthresh = tp->rcv_window_limit;
    // srtt is held in eighths of a tick and rtt_dev in quarters. Multiplying first keeps the
    // fraction: at HZ 100 an srtt of 44 is 5.5 ticks and gives 55000.
    r->tcpi_rtt_us = u32(u64(tp->srtt) * US_PER_TICK / 8);
    r->tcpi_rttvar_us = u32(u64(tp->rtt_dev) * US_PER_TICK / 4);
    r->tcpi_snd_ssthresh = tp->ssthresh;
    r->tcpi_snd_cwnd = tp->cwnd;
    r->tcpi_advmss = tp->advertised_mss;
    r->tcpi_reordering = tp->reordering;
}

int tcp_setsockopt(sock* sk, int level, int name, char* value, int length) {
    tcp_conn* tp = tcp_sk(sk);
    if (level != SOL_TCP) {
        // Other levels go to the address family's handler with the user pointers untouched.
        if (!tp->af_ops->setsockopt) return -ENOPROTOOPT;
        return tp->af_ops->setsockopt(sk, level, name, value, length);
    }
    if (length < int(sizeof(int))) return -EINVAL;
    int v;
    // The value is read before the lock is taken, so a fault on the user's page does not happen
    // with the sock locked. A longer buffer is accepted, but one int is read.
    if (user_read_value(v, reinterpret_cast<const int*>(value))) return -EFAULT;
    sock_lock_user(sk);
    int err = set_option(sk, tp, name, v);
    sock_unlock_user(sk);
    return err;
}

int tcp_getsockopt(sock* sk, int level, int name, char* value, int* length) {
    tcp_conn* tp = tcp_sk(sk);
    if (level != SOL_TCP) {
        if (!tp->af_ops->getsockopt) return -ENOPROTOOPT;
        return tp->af_ops->getsockopt(sk, level, name, value, length);
    }
    int len;
    if (user_read_value(len, length)) return -EFAULT;
    if (name == TCP_INFO) {
        // The length is read once: another thread may change it, and a negative one is refused.
        if (len < 0) return -EINVAL;
        tcp_conn_info record;
        tcp_fill_conn_info(sk, &record, u32(jiffies));
        // A short buffer gets the front of the record, and a long one is told the record's real
        // size.
        if (len > int(sizeof record)) len = int(sizeof record);
        if (user_write_value(len, length)) return -EFAULT;
        if (user_write_block(value, &record, unsigned(len))) return -EFAULT;
        return 0;
    }
    int v;
    if (!get_option(sk, tp, name, &v)) return -ENOPROTOOPT;
    unsigned n = unsigned(len) < sizeof v ? unsigned(len) : unsigned(sizeof v);
    if (user_write_value(int(n), length)) return -EFAULT;
    if (user_write_block(value, &v, n)) return -EFAULT;
    return 0;
}

}
