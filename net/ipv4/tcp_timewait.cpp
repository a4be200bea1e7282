// TIME-WAIT: a closed connection leaves a small bucket in the tables that answers late
// segments, may let a new SYN in, and dies on one of two timer wheels: a calendar of 16-tick
// slots for short waits and a slow wheel of 750-tick slots for the rest.
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp.h>
#include <tavek/tcp_doubles.h>
#include <tavek/inet_sock.h>
#include <tavek/af_inet.h>
#include <tavek/netdevice.h>
#include <tavek/slab.h>
#include <tavek/timer.h>
#include <tavek/kernel.h>

extern "C" {
// The buckets on either wheel; /proc/net/sockstat shows it.
constinit int tcp_tw_live = 0;
constinit int sysctl_tcp_rfc1337 = 0;
}

namespace {

constexpr int SLOW_SLOTS = 8;
constexpr unsigned long SLOW_PERIOD = 750;
constexpr int CAL_SLOTS = 32;
constexpr int CAL_TICK_LOG = 4;
constexpr s32 PAWS_24DAYS = 2073600;
constexpr s32 PAWS_RST_SECONDS = 60;

void tcp_tw_reap(unsigned long);
void tcp_tw_calendar_tick(unsigned long);

struct tw_slow_wheel {
    tcp_tw_bucket* row[SLOW_SLOTS];
    kernel_timer timer;
    int slot;
};

struct tw_calendar {
    tcp_tw_bucket* row[CAL_SLOTS];
    kernel_timer timer;
    int hand;  // -1 while idle
    unsigned long tick;  // the hand's slot
};

constinit tw_slow_wheel tcp_tw_slow_wheel = {{}, {{nullptr, nullptr}, 0, 0, tcp_tw_reap}, 0};
constinit tw_calendar tcp_tw_calendar = {{}, {{nullptr, nullptr}, 0, 0, tcp_tw_calendar_tick}, -1, 0};

void death_link(tcp_tw_bucket** row, tcp_tw_bucket* tw) {
    tw->death_next = *row;
    if (tw->death_next) tw->death_next->death_pprev = &tw->death_next;
    *row = tw;
    tw->death_pprev = row;
}

void death_unlink(tcp_tw_bucket* tw) {
    if (tw->death_next) tw->death_next->death_pprev = tw->death_pprev;
    *tw->death_pprev = tw->death_next;
    tw->death_next = nullptr;
    tw->death_pprev = nullptr;
}

// Kills every bucket of a row; the count killed.
int kill_row(tcp_tw_bucket** row) {
    int killed = 0;
    while (tcp_tw_bucket* tw = *row) {
        death_unlink(tw);
        tcp_timewait_kill(tw);
        tcp_tw_put(tw);
        killed++;
    }
    return killed;
}

void tcp_tw_reap(unsigned long) {
    if (!tcp_tw_live) return;
    int killed = kill_row(&tcp_tw_slow_wheel.row[tcp_tw_slow_wheel.slot]);
    tcp_tw_slow_wheel.slot = (tcp_tw_slow_wheel.slot + 1) & (SLOW_SLOTS - 1);
    tcp_tw_live -= killed;
    if (tcp_tw_live) mod_timer(&tcp_tw_slow_wheel.timer, jiffies + SLOW_PERIOD);
    snmp_add(net_statistics, &net_mib::TW, u32(killed));
}

void tcp_tw_calendar_tick(unsigned long) {
    if (tcp_tw_calendar.hand < 0) return;
    unsigned long now = jiffies, j = tcp_tw_calendar.tick;
    int slot = tcp_tw_calendar.hand, killed = 0;
    bool advanced = false, armed = false;
    for (int n = 0; n < CAL_SLOTS && !armed; n++, slot = (slot + 1) & (CAL_SLOTS - 1)) {
        if (long(j - now) <= 0) {
            killed += kill_row(&tcp_tw_calendar.row[slot]);
        } else {
            if (!advanced) {
                advanced = true;
                tcp_tw_calendar.tick = j;
                tcp_tw_calendar.hand = slot;
            }
            if (tcp_tw_calendar.row[slot]) {
                mod_timer(&tcp_tw_calendar.timer, j);
                armed = true;
            }
        }
        j += 1ul << CAL_TICK_LOG;
    }
    if (!armed) tcp_tw_calendar.hand = -1;
    tcp_tw_live -= killed;
    if (!tcp_tw_live) del_timer(&tcp_tw_slow_wheel.timer);
    snmp_add(net_statistics, &net_mib::TWKilled, u32(killed));
}

void tw_hold(tcp_tw_bucket* tw) { __atomic_add_fetch(&tw->refs, 1, __ATOMIC_RELAXED); }

}  // namespace

extern "C" bool tcp_find_timestamp(const tcp_header* th, u32* value) {
    const u8* p = reinterpret_cast<const u8*>(th + 1);
    int left = int(th->length()) - 20;
    while (left > 0) {
        u8 kind = *p;
        if (kind == TCPOPT_EOL) return false;
        if (kind == TCPOPT_NOP) {
            p++;
            left--;
            continue;
        }
        if (left < 2 || p[1] < 2 || p[1] > left) return false;
        if (kind == TCPOPT_TIMESTAMP && p[1] == 10) {
            *value = (u32(p[2]) << 24) | (u32(p[3]) << 16) | (u32(p[4]) << 8) | p[5];
            return true;
        }
        left -= p[1];
        p += p[1];
    }
    return false;
}

extern "C" bool tcp_paws_reject(u32 recent, s32 recent_time, u32 value, bool rst) {
    s32 now = tcp_seconds_now();
    return s32(value - recent) < 0 && now < recent_time + PAWS_24DAYS && !(rst && now >= recent_time + PAWS_RST_SECONDS);
}

extern "C" bool tcp_seq_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win) {
    if (seq == s_win) return true;
    if (after(end_seq, s_win) && before(seq, e_win)) return true;
    return seq == e_win && seq == end_seq;
}

namespace {

// Ends a bucket for good; the caller's reference goes too.
void tw_finish(tcp_tw_bucket* tw) {
    tcp_tw_deschedule(tw);
    tcp_timewait_kill(tw);
    tcp_tw_put(tw);
}

}  // namespace

extern "C" {

void tcp_tw_arm(tcp_tw_bucket* tw, int timeo) {
    unsigned long now = jiffies;
    int slot = (timeo + (1 << CAL_TICK_LOG) - 1) >> CAL_TICK_LOG;
    if (tw->death_pprev) {
        death_unlink(tw);
        tcp_tw_live--;
    } else {
        tw_hold(tw);
    }
    tcp_tw_bucket** row;
    if (slot >= CAL_SLOTS) {
        tw->death_time = u32(now + u32(timeo));
        int s = timeo >= int(TCP_TIMEWAIT_LEN) ? SLOW_SLOTS - 1 : (timeo + int(SLOW_PERIOD) - 1) / int(SLOW_PERIOD);
        if (s > SLOW_SLOTS - 1) s = SLOW_SLOTS - 1;
        row = &tcp_tw_slow_wheel.row[(tcp_tw_slow_wheel.slot + s) & (SLOW_SLOTS - 1)];
    } else {
        unsigned long span = static_cast<unsigned long>(slot) << CAL_TICK_LOG;
        tw->death_time = u32(now + span);
        if (tcp_tw_calendar.hand < 0) {
            tcp_tw_calendar.hand = 0;
            tcp_tw_calendar.tick = now;
            mod_timer(&tcp_tw_calendar.timer, now + span);
        } else if (long(tcp_tw_calendar.timer.expires - now) > long(span)) {
            mod_timer(&tcp_tw_calendar.timer, now + span);
        }
        row = &tcp_tw_calendar.row[(tcp_tw_calendar.hand + slot) & (CAL_SLOTS - 1)];
    }
    death_link(row, tw);
    if (tcp_tw_live++ == 0) mod_timer(&tcp_tw_slow_wheel.timer, now + SLOW_PERIOD);
}

void tcp_tw_deschedule(tcp_tw_bucket* tw) {
    if (!tw->death_pprev) return;
    death_unlink(tw);
    tcp_tw_put(tw);
    if (--tcp_tw_live == 0) del_timer(&tcp_tw_slow_wheel.timer);
}

void tcp_timewait_kill(tcp_tw_bucket* tw) {
    local_bh_disable();
    if (tw->pprev) {
        if (tw->hash_next) tw->hash_next->pprev = tw->pprev;
        *tw->pprev = tw->hash_next;
        tw->hash_next = nullptr;
        tw->pprev = nullptr;
        tcp_tw_put(tw);
    }
    if (tcp_bind_bucket* tb = tw->bind_bucket) {
        if (tw->port_next) tw->port_next->port_pprev = tw->port_pprev;
        *tw->port_pprev = tw->port_next;
        tw->port_next = nullptr;
        tw->port_pprev = nullptr;
        tw->bind_bucket = nullptr;
        if (!tb->owners) {
            if (tb->next) tb->next->pprev = tb->pprev;
            *tb->pprev = tb->next;
            kmem_cache_free(tcp_bucket_cachep, tb);
        }
    }
    local_bh_enable();
}

void tcp_tw_hash_swap(sock* sk, tcp_tw_bucket* tw) {
    local_bh_disable();
    auto* tb = reinterpret_cast<tcp_bind_bucket*>(sk->prev);
    if (!tb) printk("KERNEL: assertion (sk->prev!=NULL) failed at tcp_minisocks(%d)\n", 313);
    tw->bind_bucket = tb;
    if (tb) {
        sock* me = tcp_tw_as_sock(tw);
        me->port_next = tb->owners;
        if (tb->owners) tb->owners->port_pprev = &me->port_next;
        tb->owners = me;
        me->port_pprev = &tb->owners;
    }
    if (sk->pprev) {
        if (sk->hash_next) sk->hash_next->pprev = sk->pprev;
        *sk->pprev = sk->hash_next;
        sk->hash_next = nullptr;
        sk->pprev = nullptr;
        if (sk->prot_ops) sk->prot_ops->inuse--;
    }
    tcp_est_chain* head = &tcp_hashinfo.tcp_est_hash[tw->hash_slot + tcp_hashinfo.ehash_size];
    sock* me = tcp_tw_as_sock(tw);
    me->hash_next = head->chain;
    if (me->hash_next) me->hash_next->pprev = &me->hash_next;
    head->chain = me;
    me->pprev = &head->chain;
    tw_hold(tw);
    local_bh_enable();
}

void tcp_enter_time_wait(sock* sk, int substate, int timeo) {
    TCP_DOUBLE(enter_time_wait, sk, substate, timeo);
    tcp_conn* tp = tcp_sk(sk);
    bool recycle_ok = false;
    if (sysctl_tcp_tw_recycle && tp->ts_recent_time && tp->af_ops->remember_stamp)
        recycle_ok = tp->af_ops->remember_stamp(sk);

    tcp_tw_bucket* tw = nullptr;
    if (tcp_tw_live < sysctl_tcp_max_tw_buckets)
        tw = static_cast<tcp_tw_bucket*>(kmem_cache_alloc(tcp_timewait_cachep, gfp_atomic));
    if (tw) {
        tw->peer_addr = sk->peer_addr;
        tw->bound_addr = sk->bound_addr;
        tw->bound_ifindex = sk->bound_ifindex;
        tw->num = sk->num;
        tw->src_port = sk->src_port;
        tw->peer_port = sk->peer_port;
        tw->family = sk->family;
        tw->reuse_addr = sk->reuse_addr;
        tw->rcv_wscale = tp->rcv_wscale;
        tw->hash_slot = sk->hash_slot;
        tw->rcv_nxt = tp->rcv_nxt;
        tw->snd_nxt = tp->snd_nxt;
        tw->rcv_wnd = tcp_window_left(tp);
        tw->ts_recent = tp->ts_recent;
        tw->ts_recent_time = tp->ts_recent_time;
        tw->state = TCP_TIME_WAIT;
        tw->substate = u8(substate);
        tw->refs = 1;
        tw->hash_next = nullptr;
        tw->pprev = nullptr;
        tw->port_next = nullptr;
        tw->port_pprev = nullptr;
        tw->bind_bucket = nullptr;
        tw->death_next = nullptr;
        tw->death_pprev = nullptr;
        tcp_tw_hash_swap(sk, tw);

        u32 rto35 = (tp->rto << 2) - (tp->rto >> 1);
        if (u32(timeo) < rto35) timeo = int(rto35);
        if (recycle_ok) {
            tw->timeout = rto35;
        } else {
            tw->timeout = TCP_TIMEWAIT_LEN;
            if (substate == TCP_TIME_WAIT) timeo = int(TCP_TIMEWAIT_LEN);
        }
        tcp_tw_arm(tw, timeo);
        tcp_tw_put(tw);
    } else if (net_ratelimit()) {
        printk(KERN_INFO "TCP: time wait bucket table overflow\n");
    }
    tcp_store_route_metrics(sk);
    tcp_connection_over(sk);
}

int tcp_timewait_state_process(tcp_tw_bucket* tw, sk_buff* skb, tcp_header* th, unsigned length) {
    const tcp_cb* tcb = TCP_SKB_CB(skb);
    u8 flags = th->flags;
    bool rst = flags & TCPF_RST;
    bool seen = false, paws = false;
    u32 tsval = 0;
    if (th->length() > 20 && tw->ts_recent_time) {
        seen = tcp_find_timestamp(th, &tsval);
        if (seen) paws = tcp_paws_reject(tw->ts_recent, tw->ts_recent_time, tsval, rst);
    }
    (void)length;

    if (tw->substate == TCP_FIN_WAIT2) {
        if (paws || !tcp_seq_in_window(tcb->seq, tcb->end_seq, tw->rcv_nxt, tw->rcv_nxt + tw->rcv_wnd)) return TCP_TW_ACK;
        if (rst) {
            tw_finish(tw);
            return TCP_TW_SUCCESS;
        }
        if ((flags & TCPF_SYN) && !before(tcb->seq, tw->rcv_nxt)) {
            tw_finish(tw);
            return TCP_TW_RST;
        }
        if (!after(tcb->end_seq, tw->rcv_nxt) || tcb->end_seq == tcb->seq) {
            tcp_tw_put(tw);
            return TCP_TW_SUCCESS;
        }
        if (!(flags & TCPF_FIN) || tcb->end_seq != tw->rcv_nxt + 1) {
            tw_finish(tw);
            return TCP_TW_RST;
        }
        // The final FIN.
        tw->substate = TCP_TIME_WAIT;
        tw->rcv_nxt = tcb->end_seq;
        if (seen) {
            tw->ts_recent = tsval;
            tw->ts_recent_time = tcp_seconds_now();
        }
        if (tw->family == 2 && sysctl_tcp_tw_recycle && tw->ts_recent_time && tcp_tw_save_stamp(tw))
            tcp_tw_arm(tw, int(tw->timeout));
        else
            tcp_tw_arm(tw, int(TCP_TIMEWAIT_LEN));
        return TCP_TW_ACK;
    }

    if (!paws && tcb->seq == tw->rcv_nxt && (tcb->seq == tcb->end_seq || rst)) {
        if (rst && !sysctl_tcp_rfc1337) {
            tw_finish(tw);
            return TCP_TW_SUCCESS;
        }
        tcp_tw_arm(tw, int(TCP_TIMEWAIT_LEN));
        if (seen) {
            tw->ts_recent = tsval;
            tw->ts_recent_time = tcp_seconds_now();
        }
        tcp_tw_put(tw);
        return TCP_TW_SUCCESS;
    }
    if ((flags & (TCPF_SYN | TCPF_RST | TCPF_ACK)) == TCPF_SYN && !paws &&
        (after(tcb->seq, tw->rcv_nxt) || (seen && s32(tsval - tw->ts_recent) > 0))) {
        u32 isn = tw->snd_nxt + 65535 + 2;
        TCP_SKB_CB(skb)->when = isn ? isn : 1;
        return TCP_TW_SYN;
    }
    if (paws) NET_INC_STATS(PAWSEstab);
    if (!rst) {
        if (paws || (flags & TCPF_ACK)) tcp_tw_arm(tw, int(TCP_TIMEWAIT_LEN));
        return TCP_TW_ACK;
    }
    tcp_tw_put(tw);
    return TCP_TW_SUCCESS;
}

}  // extern "C"
