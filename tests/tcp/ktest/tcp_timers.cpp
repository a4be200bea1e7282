// The TCP timers as the family runs them: back-off and giving up, the orphan limits,
// keepalive probing and a listener's SYN-ACK retries. The harness's connection is used with
// the real timer services in place of its doubles.
#include "tcp_fixture.h"
#include <tavek/tcp_timer.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/errno.h>
#include <tavek/slab.h>
#include <tavek/string.h>

using namespace tcp_fixture;

namespace {

struct sysctls_saved {
    int retries1 = sysctl_tcp_retries1, retries2 = sysctl_tcp_retries2;
    int orphan_retries = sysctl_tcp_orphan_retries, max_orphans = sysctl_tcp_max_orphans;
    int orphans = tcp_orphan_total;
    ~sysctls_saved() {
        sysctl_tcp_retries1 = retries1;
        sysctl_tcp_retries2 = retries2;
        sysctl_tcp_orphan_retries = orphan_retries;
        sysctl_tcp_max_orphans = max_orphans;
        tcp_orphan_total = orphans;
    }
};

// The rig with the family's timers in place of its own.
bool open_real_timers(rig& r) {
    if (!open_sending(r)) return false;
    // The rig's own timers go first, with the references they hold.
    tcp_clear_xmit_timers(r.sk);
    tcp_doubles = nullptr;
    tcp_init_xmit_timers(r.sk);
    return true;
}

// A timer's handler as the wheel runs it: the armed timer's reference goes with it.
void run_write_timer(rig& r) {
    if (!del_timer(&r.tp->retransmit_timer)) sock_ref(r.sk);
    tcp_write_timer_fire(reinterpret_cast<unsigned long>(r.sk));
}
void run_keepalive_timer(rig& r) {
    if (!del_timer(&r.sk->timer)) sock_ref(r.sk);
    tcp_keepalive_fire(reinterpret_cast<unsigned long>(r.sk));
}

void make_due(tcp_conn* tp) { tp->timer_expiry = u32(jiffies); }

}  // namespace

KTEST(tcp_timers, retransmit_backoff_doubles_to_the_ceiling_then_gives_up) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_real_timers(r));
    sysctls_saved saved;
    sysctl_tcp_retries1 = 100;  // the rig's route stays with the sock
    sysctl_tcp_retries2 = 4;
    tcp_conn* tp = r.tp;
    TCP_REQUIRE(queue_data_segment(r, 100));
    tp->packets_out = 1;
    tp->rto = 3000;
    tp->pending = TCP_TIME_RETRANS;
    const u32 want[] = {6000, 12000, 12000, 12000};
    for (int i = 0; i < 4; i++) {
        make_due(tp);
        run_write_timer(r);
        KT_EXPECT_EQ(tp->rto, want[i]);
        KT_EXPECT_EQ(tp->retransmits, i + 1);
        KT_EXPECT_EQ(tp->backoff, i + 1);
        KT_EXPECT_EQ(tp->pending, TCP_TIME_RETRANS);
        KT_EXPECT(timer_pending(&tp->retransmit_timer));
        KT_EXPECT_EQ(tp->timer_expiry - u32(jiffies), want[i]);
    }
    // The fifth time-out meets tcp_retries2: the connection is given up.
    int reports = r.errors_reported;
    make_due(tp);
    run_write_timer(r);
    KT_EXPECT_EQ(r.sk->state, TCP_CLOSE);
    KT_EXPECT_EQ(r.sk->error, ETIMEDOUT);
    KT_EXPECT_EQ(r.errors_reported, reports + 1);
    KT_EXPECT(!timer_pending(&tp->retransmit_timer));
    tp->packets_out = 0;
    rig_close(kt, r);
}

KTEST(tcp_timers, a_timer_not_yet_due_or_on_an_owned_sock_is_rearmed) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_real_timers(r));
    tcp_conn* tp = r.tp;
    TCP_REQUIRE(queue_data_segment(r, 100));
    tp->packets_out = 1;
    tp->rto = 300;
    tp->pending = TCP_TIME_RETRANS;
    tp->timer_expiry = u32(jiffies + 77);
    run_write_timer(r);
    KT_EXPECT_EQ(tp->rto, 300u);
    KT_EXPECT_EQ(tp->retransmits, 0);
    KT_EXPECT_EQ(tp->retransmit_timer.expires, jiffies + 77);
    make_due(tp);
    r.sk->user_lock.users = 1;
    run_write_timer(r);
    r.sk->user_lock.users = 0;
    KT_EXPECT_EQ(tp->retransmits, 0);
    KT_EXPECT_EQ(tp->retransmit_timer.expires, jiffies + 5);
    tcp_clear_xmit_timers(r.sk);
    KT_EXPECT(!timer_pending(&tp->retransmit_timer));
    tp->packets_out = 0;
    rig_close(kt, r);
}

KTEST(tcp_timers, orphan_limits) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_real_timers(r));
    sysctls_saved saved;
    sock* sk = r.sk;
    struct {
        int orphan_retries;
        s32 soft_error;
        int alive;
        int want;
    } const cases[] = {
        {0, 0, 1, 8}, {0, 0, 0, 0}, {3, 0, 1, 3}, {3, EHOSTUNREACH, 0, 0}, {3, EHOSTUNREACH, 1, 3},
    };
    for (const auto& c : cases) {
        sysctl_tcp_orphan_retries = c.orphan_retries;
        sk->soft_error = c.soft_error;
        KT_EXPECT_EQ(tcp_orphan_retry_limit(sk, c.alive), c.want);
    }

    // 4096 orphans against a limit of 8192, data sent just now: only a soft error tips it.
    tcp_orphan_total = 4096;
    sysctl_tcp_max_orphans = 8192;
    r.tp->last_send_time = u32(jiffies);
    sk->soft_error = 0;
    KT_EXPECT_EQ(tcp_orphan_pressure_check(sk, 1), 0);
    KT_EXPECT_EQ(sk->state, TCP_ESTABLISHED);
    u32 aborts = net_count(&net_mib::TCPAbortOnMemory);
    forget_sent(r);
    sk->soft_error = EHOSTUNREACH;
    KT_EXPECT_EQ(tcp_orphan_pressure_check(sk, 1), 1);
    KT_EXPECT_EQ(sk->state, TCP_CLOSE);
    KT_EXPECT_EQ(net_count(&net_mib::TCPAbortOnMemory), aborts + 1);
    const sent_segment* rst = last_sent(r);
    KT_EXPECT(rst && (rst->flags & TCPF_RST));
    sk->soft_error = 0;
    rig_close(kt, r);
}

KTEST(tcp_timers, keepalive_probes_then_resets) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_real_timers(r));
    sock* sk = r.sk;
    tcp_conn* tp = r.tp;
    sk->keepalive = 1;
    tp->keepalive_time = 1000;
    tp->keepalive_interval = 200;
    tp->keepalive_probes = 2;

    // Heard from 400 ticks ago: the wait is for the rest of the keepalive time.
    tp->ack_rcv_time = u32(jiffies - 400);
    forget_sent(r);
    run_keepalive_timer(r);
    KT_EXPECT_EQ(r.sent_count, 0);
    KT_EXPECT_EQ(sk->timer.expires, jiffies + 600);

    tp->ack_rcv_time = u32(jiffies - 1000);
    for (int probe = 1; probe <= 2; probe++) {
        forget_sent(r);
        run_keepalive_timer(r);
        KT_EXPECT_EQ(r.sent_count, 1);
        KT_EXPECT_EQ(tp->probes_unanswered, probe);
        KT_EXPECT_EQ(sk->timer.expires, jiffies + 200);
    }
    // The probes went unanswered: a reset, and the connection times out.
    forget_sent(r);
    run_keepalive_timer(r);
    const sent_segment* rst = last_sent(r);
    KT_EXPECT(rst && (rst->flags & TCPF_RST));
    KT_EXPECT_EQ(sk->state, TCP_CLOSE);
    KT_EXPECT_EQ(sk->error, ETIMEDOUT);
    KT_EXPECT(!timer_pending(&sk->timer));

    // Switching keepalive on a closed sock arms nothing.
    sk->keepalive = 0;
    tcp_switch_keepalive(sk, 1);
    KT_EXPECT(!timer_pending(&sk->timer));
    rig_close(kt, r);
}

namespace {

int synack_sent;
int synack_result;
int synack_retry(sock*, tcp_open_request*, dst_cache_entry*) {
    synack_sent++;
    return synack_result;
}
const tcp_open_request_ops counting_ops = {2, int(sizeof(tcp_open_request)), synack_retry, nullptr, nullptr, nullptr};

tcp_open_request* queue_request(listen_state* lopt, int slot, u8 retrans) {
    auto* req = static_cast<tcp_open_request*>(kmem_cache_alloc(tcp_openreq_cachep, gfp_kernel));
    if (!req) return nullptr;
    memset(req, 0, sizeof *req);
    req->ops = &counting_ops;
    req->retrans = retrans;
    req->expires = jiffies;
    req->next = lopt->request_hash[slot];
    lopt->request_hash[slot] = req;
    lopt->qlen++;
    if (!retrans) lopt->young_count++;
    return req;
}

}  // namespace

KTEST(tcp_timers, synack_scan_shortens_retries_when_half_full) {
    rig& r = shared_rig();
    TCP_REQUIRE(open_real_timers(r));
    if (!tcp_openreq_cachep) tcp_init();
    sock* sk = r.sk;
    tcp_conn* tp = r.tp;
    auto* lopt = static_cast<listen_state*>(kmalloc(sizeof(listen_state), gfp_kernel));
    TCP_REQUIRE(lopt);
    memset(lopt, 0, sizeof *lopt);
    lopt->queue_log = 4;
    tp->listen_table = lopt;
    tp->syn_retries = 0;
    synack_sent = 0;
    synack_result = 0;
    // 13 requests, 3 young: y = 6, 12, 24 lowers the threshold from 5 to 3.
    for (int i = 0; i < 10; i++) TCP_REQUIRE(queue_request(lopt, i, 3));
    for (int i = 0; i < 3; i++) TCP_REQUIRE(queue_request(lopt, 20 + i, 0));
    tcp_synack_scan(sk);
    KT_EXPECT_EQ(synack_sent, 3);
    KT_EXPECT_EQ(lopt->qlen, 3);
    KT_EXPECT_EQ(lopt->young_count, 0);
    for (int i = 0; i < 3; i++) {
        tcp_open_request* req = lopt->request_hash[20 + i];
        KT_EXPECT(req && req->retrans == 1 && req->expires == jiffies + 600);
    }
    KT_EXPECT_EQ(lopt->timer_cursor, 68);
    KT_EXPECT_EQ(sk->timer.expires, jiffies + 20);

    // A failed SYN-ACK drops its request; with none left the timer stays idle.
    for (int i = 0; i < 3; i++) lopt->request_hash[20 + i]->expires = jiffies;
    lopt->timer_cursor = 0;
    synack_result = -1;
    tcp_delete_keepalive_timer(sk);
    tcp_synack_scan(sk);
    KT_EXPECT_EQ(lopt->qlen, 0);
    KT_EXPECT(!timer_pending(&sk->timer));
    tp->listen_table = nullptr;
    kfree(lopt);
    rig_close(kt, r);
}
