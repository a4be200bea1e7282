// The datagram builder on a sock: fragments leave last first with one identification, options
// only where they belong, and the size limits answer with local errors.
#include "ip_fixture.h"
#include "tests/sockets/ktest/sock_fixture.h"
#include <tavek/ktest.h>
#include <tavek/slab.h>
#include <tavek/errno.h>

using namespace ip_fixture;

namespace {

struct sent_list {
    static constexpr int MAX = 64;
    sk_buff* got[MAX];
    int count;
};
sent_list sent;
int keep_output(sk_buff* skb) {
    if (sent.count < sent_list::MAX)
        sent.got[sent.count++] = skb;
    else
        kfree_skb(skb);
    return 0;
}
void release_sent() {
    for (int i = 0; i < sent.count; ++i) kfree_skb(sent.got[i]);
    sent.count = 0;
}

// Made once: the suites' image must stay small enough for the machines it boots on.
u8* payload_bytes;
int fill_from(const void* source, u8* to, unsigned offset, unsigned length) {
    memcpy(to, static_cast<const u8*>(source) + offset, length);
    return 0;
}
int failing_fill(const void*, u8*, unsigned, unsigned) { return 1; }

struct builder_sock : sock_fixture::test_socket {
    rt_cache_entry rt;
    builder_sock() {
        ready();
        if (!payload_bytes) payload_bytes = static_cast<u8*>(kmalloc(65536, gfp_kernel));
        rt = local_route();
        rt.dst.output = keep_output;
        if (!sk) return;
        memset(sk->protinfo.bytes, 0, sizeof(inet_sock_part));
        inet_sock_part* inet = inet_part(sk);
        inet->unicast_ttl = 64;
        inet->pmtu_mode = IP_PMTUDISC_DONT;
        sk->proto = IPPROTO_UDP;
        sk->sock_type = SOCK_DGRAM;
        sk->snd_limit = 1 << 20;
        sent.count = 0;
    }
    ~builder_sock() {
        release_sent();
        if (sk) {
            skb_queue_drain(&sk->err_queue);
            memset(sk->protinfo.bytes, 0, sizeof(inet_sock_part));
        }
    }
    int build(unsigned length, ip_options_record* opt = nullptr, unsigned flags = 0) {
        send_params p{DST, 0, opt};
        return ip_datagram_build(sk, fill_from, payload_bytes, length, &p, &rt, flags);
    }
};

}  // namespace

KTEST(ip, fragments_leave_last_first_with_one_identification) {
    builder_sock b;
    SOCK_REQUIRE(b.sk);
    for (unsigned i = 0; i < 65536; ++i) payload_bytes[i] = u8(i * 31 + 7);
    struct { unsigned mtu, length; int frags; } cases[] = {
        {1500, 1480, 1}, {1500, 1481, 2}, {1500, 2960, 2}, {576, 4000, 8}, {68, 100, 3},
    };
    for (auto& c : cases) {
        b.rt.dst.metrics[RTAX_MTU - 1] = c.mtu;
        u32 creates = ip_counter(&ip_mib::FragCreates);
        KT_EXPECT_EQ(b.build(c.length), 0);
        KT_EXPECT_EQ(sent.count, c.frags);
        if (c.frags > 1) KT_EXPECT_EQ(ip_counter(&ip_mib::FragCreates), creates + u32(c.frags));
        unsigned covered = 0;
        for (int i = 0; i < sent.count; ++i) {
            ip_header* iph = skb_ip_header(sent.got[i]);
            unsigned offset = (ntohs(iph->frag_word) & IP_OFFSET) * 8u;
            unsigned len = ntohs(iph->total_length) - 20;
            KT_EXPECT_EQ(ip_fast_csum(iph, 5), 0);
            KT_EXPECT(ntohs(iph->total_length) <= c.mtu);
            KT_EXPECT(len > 0);
            // The first one sent is the end of the datagram.
            KT_EXPECT_EQ((ntohs(iph->frag_word) & IP_MF) != 0, i != 0);
            KT_EXPECT_EQ(iph->ident, skb_ip_header(sent.got[0])->ident);
            KT_EXPECT_EQ(memcmp(sent.got[i]->network_hdr + 20, payload_bytes + offset, len), 0);
            covered += len;
        }
        KT_EXPECT_EQ(covered, c.length);
        release_sent();
    }
}

KTEST(ip, record_route_rides_in_the_first_fragment_only) {
    builder_sock b;
    SOCK_REQUIRE(b.sk);
    ip_options_record* opt = nullptr;
    u8 rr[7] = {IPOPT_RR, 7, 4};
    KT_EXPECT_EQ(ip_options_from_user(&opt, rr, 7, 0), 0);
    b.rt.dst.metrics[RTAX_MTU - 1] = 576;
    KT_EXPECT_EQ(b.build(1200, opt), 0);
    KT_EXPECT_EQ(sent.count, 3);
    for (int i = 0; i < sent.count; ++i) {
        const u8* h = sent.got[i]->network_hdr;
        KT_EXPECT_EQ(h[0], 0x47);
        bool first = (ntohs(skb_ip_header(sent.got[i])->frag_word) & IP_OFFSET) == 0;
        KT_EXPECT_EQ(h[20], first ? IPOPT_RR : IPOPT_NOOP);
        if (first) KT_EXPECT_EQ(h[22], 8);
    }
    kfree(opt);
}

KTEST(ip, builder_size_limits_answer_with_local_errors) {
    builder_sock b;
    SOCK_REQUIRE(b.sk);
    inet_part(b.sk)->report_errors = 1;
    b.rt.dst.metrics[RTAX_MTU - 1] = 1500;
    // One byte too long for any datagram; the longest one still goes.
    KT_EXPECT_EQ(b.build(65515), 0);
    KT_EXPECT_EQ(sent.count, 45);
    release_sent();
    KT_EXPECT_EQ(b.build(65516), -EMSGSIZE);
    release_sent();
    // A path wider than any datagram does not let one past 65535 bytes go out whole.
    inet_part(b.sk)->report_errors = 0;
    b.rt.dst.metrics[RTAX_MTU - 1] = 70000;
    KT_EXPECT_EQ(b.build(65516), -EMSGSIZE);
    KT_EXPECT_EQ(sent.count, 0);
    b.rt.dst.metrics[RTAX_MTU - 1] = 1500;
    inet_part(b.sk)->report_errors = 1;
    // Would need fragments while DF is always wanted.
    inet_part(b.sk)->pmtu_mode = IP_PMTUDISC_DO;
    KT_EXPECT_EQ(b.build(2000), -EMSGSIZE);
    KT_EXPECT_EQ(sent.count, 0);
    KT_EXPECT_EQ(skb_queue_len(&b.sk->err_queue), 2u);
    sk_buff* e = skb_queue_last(&b.sk->err_queue);
    KT_EXPECT_EQ(skb_err_cb(e)->ee.ee_info, 1500u);
    KT_EXPECT_EQ(skb_err_cb(e)->ee.ee_errno, u32(EMSGSIZE));
    KT_EXPECT_EQ(skb_ip_header(e)->dest, DST);
    // A probe sends nothing; a fill that faults sends nothing and counts a discard.
    inet_part(b.sk)->pmtu_mode = IP_PMTUDISC_DONT;
    KT_EXPECT_EQ(b.build(3000, nullptr, MSG_PROBE_FLAG), 0);
    KT_EXPECT_EQ(sent.count, 0);
    u32 discards = ip_counter(&ip_mib::OutDiscards);
    send_params p{DST, 0, nullptr};
    KT_EXPECT_EQ(ip_datagram_build(b.sk, failing_fill, nullptr, 100, &p, &b.rt, 0), -EFAULT);
    KT_EXPECT_EQ(ip_counter(&ip_mib::OutDiscards), discards + 1);
    // No room for eight bytes after the header and options.
    b.rt.dst.metrics[RTAX_MTU - 1] = 27;
    KT_EXPECT_EQ(b.build(100), -EMSGSIZE);
    KT_EXPECT_EQ(sent.count, 0);
}
