// The TCP harness against the host's own stack: the rig's sock opens a connection over the
// Ariadne II and the emulator's TAP to a listener in the host's namespace
// (tests/tcp/tcp-engine-live.py plays the host). Segments leave through the real
// ip_queue_xmit, and a receive double in TCP's slot of the protocol table hands the host's
// segments to the rig's sock; the data goes through tcp_sendmsg and tcp_recvmsg. Time is
// paced to the host's, so both sides' timers mean the same.
//
// Boot words: "tcplive=CASE" picks what the guest does; "tcplive.steps=..." the engine's
// tunables per connection (a digit: 1 timestamps, 2 window scaling, 4 SACK, 8 ECN);
// "tcplive.size=N" the bytes each way. Every line the host reads starts with "tcp-live:".
#include "tests/tcpcalls/ktest/tcp_calls_fixture.h"
#include <tavek/etherdevice.h>
#include <tavek/initcalls.h>
#include <tavek/inetdevice.h>
#include <tavek/inet_sock.h>
#include <tavek/ip.h>
#include <tavek/kernel.h>
#include <tavek/route.h>
#include <tavek/rtnetlink.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/timer.h>
#include <tavek/zorro.h>
#include <tavek/errno.h>
#include <asm/time.h>
#include <asm/checksum.h>
#include <asm/setup.h>
#include <tavek/net.h>
#include <tavek/netlink.h>


KTEST_OWN_BOOT(tcp_live);

using namespace tcp_fixture;

namespace {

constexpr u32 HOST = 0xc0000201;   // 192.0.2.1, the host's TAP
constexpr u32 GUEST = 0xc0000202;  // 192.0.2.2, eth0
constexpr u16 FIRST_PORT = 6000;

// ---- boot words ----

const char* word(const char* name) {
    unsigned n = strlen(name);
    for (const char* p = command_line_copy; *p; ++p)
        if ((p == command_line_copy || p[-1] == ' ') && !strncmp(p, name, n) && p[n] == '=') return p + n + 1;
    return nullptr;
}
bool word_is(const char* name, const char* value) {
    const char* v = word(name);
    unsigned n = strlen(value);
    return v && !strncmp(v, value, n) && (v[n] == 0 || v[n] == ' ');
}
long word_number(const char* name, long otherwise) {
    const char* v = word(name);
    if (!v || *v < '0' || *v > '9') return otherwise;
    long n = 0;
    while (*v >= '0' && *v <= '9' && n < 100000000) n = n * 10 + (*v++ - '0');
    return n;
}

// Waits with interrupts on (the receive road runs from them) until `until` holds or the
// ticks pass; the processor dozes between looks, as an idle guest would.
template <typename F> bool wait_for(F until, unsigned long ticks) {
    unsigned long end = jiffies + ticks;
    for (;;) {
        __asm__ volatile("" ::: "memory");
        if (until()) return true;
        if (time_after(jiffies, end)) return false;
        power_save();
    }
}

// The bytes of a stream: no short period, so a lost, doubled or misplaced run shows.
u8 pattern(u32 at) { return u8(at + (at >> 8) * 7 + (at >> 16) * 13); }

// ---- what the live rig records of its own segments ----

struct live_log {
    int segments;
    int probes;
    unsigned long probe_ticks[16];
    int ece_sent;
    int cwr_sent;
    bool watch_restart;  // the next data segment's cwnd is the restart window
    int restart_cwnd;
};
live_log sent_log;

// The delay line on the output: with "tcplive.reorder=N", one data segment in N is held back
// until four more have left (or a tick has passed), so that the host sees it late; with
// "tcplive.duplicate=N" one in N leaves twice, a copy the engine never made.
constexpr int REORDER_BEHIND = 4;
struct delay_line {
    int every;
    int duplicate_every;
    int duplicates;
    int data_count;
    sk_buff* held;
    int passed;
    kernel_timer timer;
};
delay_line line;

void release_held_segment() {
    sk_buff* skb = line.held;
    line.held = nullptr;
    if (skb) ip_queue_xmit(skb);
}

void delay_line_timer(unsigned long) { release_held_segment(); }

// True when the segment was taken by the line.
bool delay_line_takes(sk_buff* skb, bool data) {
    if (!line.every || !data) return false;
    if (line.held) {
        if (++line.passed >= REORDER_BEHIND) {
            del_timer(&line.timer);
            ip_queue_xmit(skb);
            release_held_segment();
            return true;
        }
        return false;
    }
    if (++line.data_count % line.every != line.every / 2) return false;
    line.held = skb;
    line.passed = 0;
    mod_timer(&line.timer, jiffies + 5);
    return true;
}

int live_queue_xmit(sk_buff* skb) {
    auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
    tcp_conn* tp = the_rig ? the_rig->tp : nullptr;
    sent_log.segments++;
    if (th->flags & TCPF_ECE) sent_log.ece_sent++;
    if (th->flags & TCPF_CWR) sent_log.cwr_sent++;
    if (tp && sent_log.watch_restart && skb->length > th->length()) {
        sent_log.watch_restart = false;
        sent_log.restart_cwnd = int(tp->cwnd);
    }
    // A zero-window probe: no data, one below the first unacknowledged byte.
    if (tp && skb->length == th->length() && th->seq == tp->snd_una - 1 && !(th->flags & (TCPF_SYN | TCPF_FIN))) {
        if (sent_log.probes < 16) sent_log.probe_ticks[sent_log.probes] = jiffies;
        sent_log.probes++;
        // The host waits for these before it reads again: under load its seconds are not ours.
        printk("tcp-live: probe sent %d\n", sent_log.probes);
    }
    bool data = skb->length > th->length();
    if (data && line.duplicate_every && ++line.duplicates % line.duplicate_every == line.duplicate_every / 2) {
        // The copy borrows the original's sock for its header, without a charge of its own.
        if (sk_buff* copy = skb_clone(skb, gfp_atomic)) {
            copy->owner = skb->owner;
            ip_queue_xmit(copy);
        }
    }
    if (delay_line_takes(skb, data)) return 0;
    return ip_queue_xmit(skb);
}

int live_conn_request(sock*, sk_buff*) { return 0; }

const tcp_af_ops live_af_ops = {
    live_queue_xmit, tcp_v4_send_check, tcp_v4_rebuild_header, live_conn_request, nullptr, nullptr, 20,
    nullptr,         nullptr,           nullptr,               16,
};

// ---- the receive double in TCP's slot ----

bool whole_sum_ok(sk_buff* skb) {
    return skb->csum_state == CHECKSUM_UNNECESSARY ||
           checksum_fold(skb_checksum(skb, 0, int(skb->length), skb->csum)) == 0;
}

int bad_segments, foreign_segments;

int live_do_rcv(sock* sk, sk_buff* skb) {
    auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
    if (sk->state != TCP_ESTABLISHED && !whole_sum_ok(skb)) {
        bad_segments++;
        kfree_skb(skb);
        return 0;
    }
    int result = sk->state == TCP_ESTABLISHED ? tcp_rcv_established(sk, skb, th, skb->length)
                                               : tcp_rcv_state_process(sk, skb, th, skb->length);
    if (result == 1) {
        if (the_rig) the_rig->resets_asked++;
        kfree_skb(skb);
    }
    return 0;
}

int live_receive(sk_buff* skb) {
    rig* r = the_rig;
    if (skb->pkt_class != PACKET_HOST || !r || !skb_make_readable(skb, sizeof(tcp_header))) goto drop;
    {
        skb->transport_hdr = skb->data;
        auto* th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
        if (th->doff() < 5 || !skb_make_readable(skb, th->length())) goto bad;
        skb->transport_hdr = skb->data;
        th = reinterpret_cast<tcp_header*>(skb->transport_hdr);
        if (skb->csum_state != CHECKSUM_UNNECESSARY && tcp_csum_setup(skb) < 0) goto bad;
        const ip_header* iph = skb_ip_header(skb);
        sock* sk = r->sk;
        if (iph->source != sk->peer_addr || th->source != sk->peer_port || th->dest != sk->src_port ||
            sk->state == TCP_CLOSE) {
            foreign_segments++;
            goto drop;
        }
        tcp_cb* tcb = TCP_SKB_CB(skb);
        tcb->seq = th->seq;
        tcb->end_seq = th->seq + ((th->flags & TCPF_SYN) ? 1 : 0) + ((th->flags & TCPF_FIN) ? 1 : 0) +
                       skb->length - th->length();
        tcb->ack_seq = th->ack_seq;
        tcb->when = 0;
        tcb->flags = iph->tos;
        tcb->sacked = 0;
        skb->device = nullptr;
        if (!sk->user_lock.users)
            live_do_rcv(sk, skb);
        else
            sock_backlog_add(sk, skb);
        return 0;
    }
bad:
    bad_segments++;
drop:
    kfree_skb(skb);
    return 0;
}

inet_protocol live_protocol = {live_receive, nullptr, nullptr, 6, 0, nullptr, "TCP-live"};

// ---- the machine: the stack, the board, the address ----

netdevice* eth0;

bool bring_up(ktest_context* kt) {
    if (!zorro_res[0].parent) zorro_probe();
    socket_layer_init();
    netdev_boot_init();
    netlink_family_init();
    inet_family_init();
    KT_EXPECT_EQ(ariadne2_boot_probe(), 0);
    eth0 = __dev_get_by_name("eth0");
    if (!eth0) {
        KT_EXPECT(!"eth0 is there");
        return false;
    }
    rtnl_lock();
    int up = dev_apply_flags(eth0, eth0->flags | IFF_UP);
    rtnl_unlock();
    KT_EXPECT_EQ(up, 0);
    interface_request req = {};
    strcpy(req.name, "eth0");
    req.address.family = 2;
    u8* d = req.address.data + 2;
    d[0] = 192, d[1] = 0, d[2] = 2, d[3] = 2;
    int addressed = devinet_ioctl(0x8916, &req);  // the address, and with it the /24's route
    KT_EXPECT_EQ(addressed, 0);
    if (up || addressed) return false;
    // TCP's slot goes to the double for the rest of the run.
    inet_del_protocol(&tcp_protocol);
    inet_add_protocol(&live_protocol);
    return true;
}

// ---- one connection ----

rig* live;
rt_cache_entry* live_route;

void set_tunables(int bits) {
    sysctl_tcp_timestamps = bits & 1 ? 1 : 0;
    sysctl_tcp_window_scaling = bits & 2 ? 1 : 0;
    sysctl_tcp_sack = bits & 4 ? 1 : 0;
    sysctl_tcp_ecn = bits & 8 ? 1 : 0;
}

// The rig's sock, addressed as the guest, routed for real and sending through IPv4.
bool live_rig_open(rig& r, u16 port) {
    if (!rig_open(r)) return false;
    r.quiet = true;
    sock* sk = r.sk;
    sk->saddr = sk->bound_addr = GUEST;
    sk->peer_addr = HOST;
    sk->src_port = sk->num = u16(40000 + (jiffies % 20000));
    sk->peer_port = port;
    inet_sock_part* inet = inet_part(sk);
    inet->unicast_ttl = 64;
    inet->pmtu_mode = IP_PMTUDISC_WANT;
    route_key key = {};
    key.dest = HOST;
    key.source = GUEST;
    if (ip_route_output_key(&live_route, &key)) return false;
    sk->dst_cached = &live_route->dst;
    sk->route_features = s32(live_route->dst.device->features);
    r.tp->af_ops = &live_af_ops;
    sk->on_backlog_rcv = live_do_rcv;
    r.tp->queued_end_seq = r.tp->snd_nxt = r.tp->snd_una = OUR_ISN + u32(jiffies) * 64000;
    live = &r;
    return true;
}

void live_rig_close(ktest_context* kt, rig& r) {
    sock* sk = r.sk;
    local_bh_disable();
    if (sk->state != TCP_CLOSE) {
        sk->state = TCP_CLOSE;
        tcp_clear_xmit_timers(sk);
    }
    // Whatever waits behind a user lock is taken before the rig lets go.
    while (sk_buff* skb = sk->backlog_head) {
        sk->backlog_head = skb->next;
        kfree_skb(skb);
    }
    sk->backlog_tail = nullptr;
    if (sk->dst_cached) dst_release(sk->dst_cached);
    sk->dst_cached = &r.route;
    del_timer(&line.timer);
    if (line.held) kfree_skb(line.held);
    line.held = nullptr;
    local_bh_enable();
    rig_close(kt, r);
    live = nullptr;
}

// An active open to the host's port; a refusal (the listener not up yet) is tried again.
bool live_connect(ktest_context* kt, rig& r, u16 port, int tunables) {
    for (int attempt = 0; attempt < 100; attempt++) {
        set_tunables(tunables);
        if (!live_rig_open(r, port)) {
            KT_EXPECT(!"the live rig opens");
            return false;
        }
        sock* sk = r.sk;
        sock_lock_user(sk);
        sk->state = TCP_SYN_SENT;
        int err = tcp_connect(sk);
        sock_unlock_user(sk);
        if (err) {
            KT_EXPECT_EQ(err, 0);
            live_rig_close(kt, r);
            return false;
        }
        if (wait_for([&] { return sk->state != TCP_SYN_SENT; }, 10 * HZ) && sk->state == TCP_ESTABLISHED)
            return true;
        live_rig_close(kt, r);
        wait_for([] { return false; }, HZ / 5);
    }
    KT_EXPECT(!"the host's listener answers");
    return false;
}

void print_record(const char* what, rig& r) {
    tcp_conn* tp = r.tp;
    printk("tcp-live: %s state %d mss %u peer_mss %u ts %d sack %d wscale %d snd_wscale %u rcv_wscale %u ecn %u "
           "rto %u srtt %u cwnd %u ssthresh %u reordering %u\n",
           what, r.sk->state, tp->cur_mss, tp->advertised_mss, tp->timestamps_on, tp->sack_flags, tp->wscale_on,
           tp->snd_wscale, tp->rcv_wscale, tp->ecn_state, tp->rto, tp->srtt >> 3, tp->cwnd, tp->ssthresh,
           tp->reordering);
}

// Sends `size` bytes of the pattern from `from` through tcp_sendmsg; false when the
// connection failed first.
bool send_stream(rig& r, u32 from, u32 size) {
    static u8 chunk[8192];
    sock* sk = r.sk;
    u32 at = from, end = from + size;
    while (at < end) {
        u32 n = end - at < sizeof chunk ? end - at : u32(sizeof chunk);
        for (u32 i = 0; i < n; i++) chunk[i] = pattern(at + i);
        int sent = send_bytes(r, chunk, n);
        if (sent > 0) {
            at += u32(sent);
            continue;
        }
        if (sent != -EAGAIN) {
            printk("tcp-live: send failed %d at %u\n", sent, at - from);
            return false;
        }
        if (!wait_for([&] { return sk->error || sk->wmem_queued < sk->snd_limit / 2; }, 120 * HZ)) {
            printk("tcp-live: send stalled at %u\n", at - from);
            return false;
        }
    }
    return true;
}

// Reads through tcp_recvmsg until the host's FIN; every byte checked against the pattern.
// The byte count, or -1 on a wrong byte or an error.
long receive_stream(rig& r, u32 from, unsigned long ticks) {
    static u8 chunk[8192];
    sock* sk = r.sk;
    u32 at = from;
    unsigned long end = jiffies + ticks;
    for (;;) {
        int got = recv_bytes(r, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            for (int i = 0; i < got; i++)
                if (chunk[i] != pattern(at + u32(i))) {
                    printk("tcp-live: wrong byte at %u\n", at + u32(i) - from);
                    return -1;
                }
            at += u32(got);
            continue;
        }
        if (got == 0) return long(at - from);
        if (got != -EAGAIN) {
            printk("tcp-live: receive failed %d at %u\n", got, at - from);
            return -1;
        }
        if (time_after(jiffies, end)) {
            printk("tcp-live: receive stalled at %u\n", at - from);
            return -1;
        }
        wait_for([&] { return skb_queue_len(&sk->rcv_queue) || (sk->shutdown_mask & RCV_SHUTDOWN) || sk->error; },
                 HZ);
    }
}

void print_counters(const char* what) {
    printk("tcp-live: %s counters SackRecovery %u RenoRecovery %u FastRetrans %u Timeouts %u Loss %u "
           "DSACKOldSent %u DSACKOfoSent %u DSACKRecv %u DSACKUndo %u LossUndo %u FullUndo %u PartialUndo %u "
           "SACKReorder %u TSReorder %u RenoReorder %u SlowStartRetrans %u ForwardRetrans %u RetransSegs %u "
           "OutSegs %u InSegs %u\n",
           what, net_count(&net_mib::TCPSackRecovery), net_count(&net_mib::TCPRenoRecovery),
           net_count(&net_mib::TCPFastRetrans), net_count(&net_mib::TCPTimeouts), net_count(&net_mib::TCPLoss),
           net_count(&net_mib::TCPDSACKOldSent), net_count(&net_mib::TCPDSACKOfoSent),
           net_count(&net_mib::TCPDSACKRecv), net_count(&net_mib::TCPDSACKUndo), net_count(&net_mib::TCPLossUndo),
           net_count(&net_mib::TCPFullUndo), net_count(&net_mib::TCPPartialUndo),
           net_count(&net_mib::TCPSACKReorder), net_count(&net_mib::TCPTSReorder),
           net_count(&net_mib::TCPRenoReorder), net_count(&net_mib::TCPSlowStartRetrans),
           net_count(&net_mib::TCPForwardRetrans), tcp_count(&tcp_mib::RetransSegs), tcp_count(&tcp_mib::OutSegs),
           tcp_count(&tcp_mib::InSegs));
}

// The state right after our FIN, read while we still own the sock: once it is released the
// host's ACK may already have been processed.
int shutdown_send(rig& r) {
    sock_lock_user(r.sk);
    r.sk->shutdown_mask |= SEND_SHUTDOWN;
    tcp_shutdown(r.sk, SEND_SHUTDOWN);
    int state = r.sk->state;
    sock_unlock_user(r.sk);
    return state;
}

// ---- the cases ----

// One connection per digit of tcplive.steps, to port 6000 + its index: the record after the
// handshake, then the host's FIN (CLOSE_WAIT), ours (LAST_ACK) and the close.
void options_case(ktest_context* kt) {
    const char* steps = word("tcplive.steps");
    TCP_REQUIRE(steps);
    for (int i = 0; steps[i] >= '0' && steps[i] <= '9'; i++) {
        rig& r = shared_rig();
        if (!live_connect(kt, r, u16(FIRST_PORT + i), steps[i] - '0')) return;
        char what[16];
        snprintf(what, sizeof what, "step %d", i);
        print_record(what, r);
        KT_EXPECT(wait_for([&] { return r.sk->state == TCP_CLOSE_WAIT; }, 20 * HZ));
        u8 none[4];
        KT_EXPECT_EQ(recv_bytes(r, none, sizeof none, MSG_DONTWAIT), 0);  // the end, read once
        KT_EXPECT_EQ(shutdown_send(r), TCP_LAST_ACK);
        KT_EXPECT(wait_for([&] { return r.sk->state == TCP_CLOSE; }, 20 * HZ));
        KT_EXPECT_EQ(r.time_wait_state, 0);
        printk("tcp-live: step %d closed state %d\n", i, r.sk->state);
        live_rig_close(kt, r);
    }
}

// tcplive.size bytes to the host and our FIN first (FIN-WAIT), then the host's bytes and its
// FIN: TIME-WAIT goes to the double.
void bulk_case(ktest_context* kt) {
    u32 size = u32(word_number("tcplive.size", 1 << 20));
    rig& r = shared_rig();
    if (!live_connect(kt, r, FIRST_PORT, int(word_number("tcplive.tunables", 15)))) return;
    print_record("established", r);
    print_counters("before");
    unsigned long began = jiffies;
    KT_EXPECT(send_stream(r, 0, size));
    shutdown_send(r);
    KT_EXPECT(r.sk->state == TCP_FIN_WAIT1 || r.sk->state == TCP_FIN_WAIT2);
    printk("tcp-live: sent %u bytes in %lu ticks\n", size, jiffies - began);
    print_record("sent", r);
    began = jiffies;
    long got = receive_stream(r, 0, 300 * HZ);
    KT_EXPECT_EQ(got, long(size));
    printk("tcp-live: received %ld bytes in %lu ticks\n", got, jiffies - began);
    KT_EXPECT(wait_for([&] { return r.time_wait_state != 0; }, 20 * HZ));
    KT_EXPECT_EQ(r.time_wait_state, TCP_TIME_WAIT);
    KT_EXPECT_EQ(r.sk->state, TCP_CLOSE);
    printk("tcp-live: time-wait %d timeout %d\n", r.time_wait_state, r.time_wait_timeout);
    print_record("closed", r);
    print_counters("after");
    printk("tcp-live: sent ece %d cwr %d resets %d bad %d\n", sent_log.ece_sent, sent_log.cwr_sent,
           r.resets_asked, bad_segments);
    KT_EXPECT_EQ(r.resets_asked, 0);
    live_rig_close(kt, r);
}

// The host stops reading: the engine fills the window, then probes it with snd_una - 1 at
// rto, 2 rto, 4 rto ..., and resumes once the host reads again.
void zero_window_case(ktest_context* kt) {
    u32 size = u32(word_number("tcplive.size", 300000));
    rig& r = shared_rig();
    if (!live_connect(kt, r, FIRST_PORT, 7)) return;
    print_record("established", r);
    KT_EXPECT(send_stream(r, 0, size));
    shutdown_send(r);
    // FIN-WAIT-2 lasts only until the host's own FIN, which may follow its ACK at once.
    KT_EXPECT(wait_for([&] { return r.sk->state == TCP_FIN_WAIT2 || r.time_wait_state != 0; }, 120 * HZ));
    printk("tcp-live: probes %d rto %u\n", sent_log.probes, r.tp->rto);
    for (int i = 0; i < sent_log.probes && i < 16; i++)
        printk("tcp-live: probe %d at %lu\n", i, sent_log.probe_ticks[i] - sent_log.probe_ticks[0]);
    KT_EXPECT(sent_log.probes >= 3);
    KT_EXPECT(wait_for([&] { return r.time_wait_state != 0; }, 20 * HZ));
    live_rig_close(kt, r);
}

// The host's out-of-band byte: the urgent state and byte, then the stream around it, read
// up to the mark and on past it.
void urgent_case(ktest_context* kt) {
    rig& r = shared_rig();
    if (!live_connect(kt, r, FIRST_PORT, 7)) return;
    tcp_conn* tp = r.tp;
    KT_EXPECT(wait_for([&] { return (tp->urgent_state & TCP_URG_VALID) != 0; }, 20 * HZ));
    KT_EXPECT(wait_for([&] { return r.sk->state == TCP_CLOSE_WAIT; }, 20 * HZ));
    printk("tcp-live: urgent state %x at %u\n", tp->urgent_state, tp->urgent_seq - tp->copied_seq);
    u8 oob = 0;
    int o = recv_bytes(r, &oob, 1, MSG_OOB | MSG_DONTWAIT);
    printk("tcp-live: urgent read %d byte %02x\n", o, oob);
    char text[64] = {};
    int at = 0, reads = 0;
    for (int n; at < 63 && (n = recv_bytes(r, text + at, 63 - at, MSG_DONTWAIT)) > 0; at += n) reads++;
    printk("tcp-live: stream read \"%s\" in %d reads\n", text, reads);
    shutdown_send(r);
    KT_EXPECT(wait_for([&] { return r.sk->state == TCP_CLOSE; }, 20 * HZ));
    live_rig_close(kt, r);
}

// A transfer that opens cwnd, an idle gap of several rto, then a second transfer: its
// first burst restarts from the initial window.
void idle_case(ktest_context* kt) {
    rig& r = shared_rig();
    if (!live_connect(kt, r, FIRST_PORT, 7)) return;
    tcp_conn* tp = r.tp;
    KT_EXPECT(send_stream(r, 0, 200000));
    KT_EXPECT(wait_for([&] { return tp->snd_una == tp->snd_nxt; }, 60 * HZ));
    print_record("before idle", r);
    u32 idle = 3 * tp->rto + HZ / 2;
    wait_for([] { return false; }, idle);
    printk("tcp-live: idle %u ticks\n", idle);
    sent_log.watch_restart = true;
    KT_EXPECT(send_stream(r, 200000, 100000));
    printk("tcp-live: restart cwnd %d\n", sent_log.restart_cwnd);
    shutdown_send(r);
    KT_EXPECT(wait_for([&] { return r.time_wait_state != 0; }, 60 * HZ));
    live_rig_close(kt, r);
}

}  // namespace

KTEST(tcp_live, host) {
    if (!bring_up(kt)) return;
    sent_log = {};
    line = {};
    init_timer(&line.timer);
    line.timer.function = delay_line_timer;
    line.every = int(word_number("tcplive.reorder", 0));
    line.duplicate_every = int(word_number("tcplive.duplicate", 0));
    printk("tcp-live: ready\n");
    if (word_is("tcplive", "options"))
        options_case(kt);
    else if (word_is("tcplive", "bulk"))
        bulk_case(kt);
    else if (word_is("tcplive", "zero-window"))
        zero_window_case(kt);
    else if (word_is("tcplive", "urgent"))
        urgent_case(kt);
    else if (word_is("tcplive", "idle"))
        idle_case(kt);
    else
        KT_EXPECT(!"a tcplive= case named");
    printk("tcp-live: done foreign %d bad %d\n", foreign_segments, bad_segments);
}
