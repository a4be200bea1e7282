// UDP inside the kernel, where a program cannot reach: datagrams whose checksum is wrong
// (loopback marks its own as verified), the port rover with every chain in use, and the
// errors ICMP hands back about a sock's datagrams.
#include "tests/ip/ktest/ip_fixture.h"
#include "tests/sockets/ktest/sock_fixture.h"
#include <tavek/ktest.h>
#include <tavek/udp.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/ipv4_doubles.h>
#include <tavek/af_inet.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/errno.h>

using namespace ip_fixture;

namespace {

// A UDP sock with no socket above it.
sock* new_udp_sock() {
    sock_fixture::layer_ready();
    sock* sk = sk_alloc(2, gfp_kernel, 1);
    if (!sk) return nullptr;
    sock_init_data(nullptr, sk);
    sk->family = 2;
    sk->proto = IPPROTO_UDP;
    sk->sock_type = SOCK_DGRAM;
    sk->prot_ops = &udp_prot;
    inet_part(sk)->pmtu_mode = IP_PMTUDISC_WANT;
    return sk;
}

void drop_udp_sock(sock* sk) {
    if (!sk) return;
    udp_sock_unhash(sk);
    skb_queue_drain(&sk->rcv_queue);
    skb_queue_drain(&sk->err_queue);
    sk->dead = 1;
    sock_unref(sk);
}

int bind_udp(sock* sk, u16 port, u32 addr = DST) {
    sk->bound_addr = sk->saddr = addr;
    if (udp_bind_port(sk, port)) return 1;
    sk->src_port = htons(sk->num);
    return 0;
}

// One for a scope.
struct udp_sock {
    sock* sk = new_udp_sock();
    ~udp_sock() { drop_udp_sock(sk); }
    int bind(u16 port, u32 addr = DST) { return bind_udp(sk, port, addr); }
};

constexpr u16 PEER_PORT = 5353;

// A datagram from SRC:5353 to DST:port carrying `data`, as local delivery hands it over.
sk_buff* datagram(u16 port, const char* data, bool good_sum) {
    u8 bytes[128];
    unsigned len = unsigned(strlen(data));
    unsigned hl = build_header(bytes, nullptr, 0, 8 + len, 0, 0x1234, IPPROTO_UDP);
    auto* uh = reinterpret_cast<udp_header*>(bytes + hl);
    uh->source = htons(PEER_PORT);
    uh->dest = htons(port);
    uh->length = htons(u16(8 + len));
    uh->check = 0;
    memcpy(uh + 1, data, len);
    u16 sum = csum_tcpudp_magic(SRC, DST, 8 + len, IPPROTO_UDP, csum_partial(uh, int(8 + len), 0));
    uh->check = htons(u16(good_sum ? (sum ? sum : 0xffff) : sum ^ 0x0101));
    sk_buff* skb = received(bytes, hl + 8 + len);
    if (skb) {
        skb_shrink_front(skb, hl);
        skb->transport_hdr = skb->data;
    }
    return skb;
}

u32 udp_counter(u32 udp_mib::*c) { return snmp_sum(udp_counters, c); }

int icmp_sent, icmp_type, icmp_code;
void count_icmp(sk_buff*, int type, int code, u32) {
    ++icmp_sent;
    icmp_type = type;
    icmp_code = code;
}

// Reads one datagram into a kernel buffer.
struct reader {
    char data[64];
    iovec vec{data, sizeof data};
    sockaddr_in from{};
    msghdr m{};
    int read(sock* sk, int flags = 0) {
        vec = {data, sizeof data};
        m = {};
        m.msg_name = &from;
        m.msg_iov = &vec;
        m.msg_iovlen = 1;
        unsigned long limit = current->thread.address_limit;
        current->thread.address_limit = 0;
        int length = 0;
        int r = udp_recv_msg(sk, &m, sizeof data, 1, flags, &length);
        current->thread.address_limit = limit;
        return r;
    }
};

}  // namespace

KTEST(udp, checksums_on_receive) {
    icmp_sent = 0;
    ipv4_test_doubles.icmp_send = count_icmp;
    u32 errors = udp_counter(&udp_mib::InErrors), noports = udp_counter(&udp_mib::NoPorts);

    // Nobody on the port: a bad sum is an error without an answer, a good one is answered.
    KT_EXPECT_EQ(udp_receive(datagram(7001, "bad", false)), 0);
    KT_EXPECT_EQ(udp_counter(&udp_mib::InErrors), errors + 1);
    KT_EXPECT_EQ(udp_counter(&udp_mib::NoPorts), noports);
    KT_EXPECT_EQ(icmp_sent, 0);
    udp_receive(datagram(7001, "good", true));
    KT_EXPECT_EQ(udp_counter(&udp_mib::NoPorts), noports + 1);
    KT_EXPECT_EQ(icmp_sent, 1);
    KT_EXPECT_EQ(icmp_type, 3);
    KT_EXPECT_EQ(icmp_code, 3);
    ipv4_test_doubles.icmp_send = nullptr;

    // A sock on the port queues it; the read finds the sum wrong and drops the datagram,
    // also when it only peeks.
    udp_sock s;
    SOCK_REQUIRE(s.sk != nullptr);
    KT_EXPECT_EQ(s.bind(7002), 0);
    reader r;
    const int read_flags[] = {0, 2};
    for (int flags : read_flags) {
        errors = udp_counter(&udp_mib::InErrors);
        udp_receive(datagram(7002, "broken", false));
        KT_EXPECT_EQ(skb_queue_len(&s.sk->rcv_queue), 1u);
        KT_EXPECT_EQ(r.read(s.sk, flags), -EAGAIN);
        KT_EXPECT_EQ(udp_counter(&udp_mib::InErrors), errors + 1);
        KT_EXPECT_EQ(skb_queue_len(&s.sk->rcv_queue), 0u);
    }
    KT_EXPECT_EQ(s.sk->rmem_alloc, 0);

    // A good one is summed as it is copied, and the sender is named.
    udp_receive(datagram(7002, "fine", true));
    KT_EXPECT_EQ(r.read(s.sk), 4);
    KT_EXPECT_EQ(memcmp(r.data, "fine", 4), 0);
    KT_EXPECT_EQ(r.from.sin_addr.s_addr, SRC);
    KT_EXPECT_EQ(r.from.sin_port, htons(PEER_PORT));
    // Checksum 0 means none: taken without a sum.
    sk_buff* none = datagram(7002, "zero", true);
    reinterpret_cast<udp_header*>(none->data)->check = 0;
    udp_receive(none);
    KT_EXPECT_EQ(r.read(s.sk), 4);
}

KTEST(udp, the_rover_with_every_chain_in_use) {
    int saved[2] = {sysctl_local_port_range[0], sysctl_local_port_range[1]};
    // 128 ports: one per chain.
    sysctl_local_port_range[0] = 2048;
    sysctl_local_port_range[1] = 2048 + UDP_HTABLE_SIZE - 1;
    sock* socks[UDP_HTABLE_SIZE];
    bool seen[UDP_HTABLE_SIZE] = {};
    bool distinct = true, in_range = true, made = true;
    for (sock*& sk : socks) {
        sk = new_udp_sock();
        made &= sk && bind_udp(sk, 0) == 0;
        int n = sk ? sk->num : 0;
        in_range &= n >= 2048 && n < 2048 + UDP_HTABLE_SIZE;
        if (in_range) {
            distinct &= !seen[n - 2048];
            seen[n - 2048] = true;
        }
    }
    KT_EXPECT(made);
    KT_EXPECT(in_range);
    KT_EXPECT(distinct);
    // Every candidate on the shortest chain is taken.
    udp_sock extra;
    KT_EXPECT_EQ(extra.bind(0), 1);
    // A given port that is taken by a sock on the same address is refused, unless both reuse.
    KT_EXPECT_EQ(extra.bind(2050), 1);
    socks[2]->reuse_addr = extra.sk->reuse_addr = 1;
    u16 port = socks[2]->num;
    KT_EXPECT_EQ(extra.bind(port), 0);
    udp_sock_unhash(extra.sk);
    extra.sk->reuse_addr = 0;
    // A port freed on its chain is the one the rover finds.
    u16 freed = socks[77]->num;
    udp_sock_unhash(socks[77]);
    KT_EXPECT_EQ(extra.bind(0), 0);
    KT_EXPECT_EQ(extra.sk->num, freed);
    sysctl_local_port_range[0] = saved[0];
    sysctl_local_port_range[1] = saved[1];
    for (sock* sk : socks) drop_udp_sock(sk);
}

namespace {

// An ICMP error about a datagram DST:port -> SRC:PEER_PORT that the sock sent.
sk_buff* icmp_about(u16 port, u8 type, u8 code) {
    u8 bytes[128];
    unsigned hl = build_header(bytes, nullptr, 0, 8 + 28, 0, 0x77, IPPROTO_ICMP);
    u8* icmp = bytes + hl;
    memset(icmp, 0, 8);
    icmp[0] = type;
    icmp[1] = code;
    // The quoted header: ours, from DST to SRC.
    build_header(icmp + 8, nullptr, 0, 8, 0, 0x99, IPPROTO_UDP);
    auto* quoted = reinterpret_cast<ip_header*>(icmp + 8);
    quoted->source = DST;
    quoted->dest = SRC;
    auto* uh = reinterpret_cast<udp_header*>(icmp + 28);
    uh->source = htons(port);
    uh->dest = htons(PEER_PORT);
    uh->length = htons(8);
    uh->check = 0;
    sk_buff* skb = received(bytes, hl + 8 + 28);
    if (skb) {
        skb_shrink_front(skb, hl);
        skb->transport_hdr = skb->data;
        skb_shrink_front(skb, 8);
    }
    return skb;
}

}  // namespace

KTEST(udp, icmp_errors_by_type) {
    udp_sock s;
    SOCK_REQUIRE(s.sk != nullptr);
    KT_EXPECT_EQ(s.bind(7100), 0);
    s.sk->peer_addr = SRC;
    s.sk->peer_port = htons(PEER_PORT);
    struct row {
        u8 type, code;
        int state;
        int error;
    } rows[] = {
        {3, 3, TCP_ESTABLISHED, ECONNREFUSED},  // port unreachable: fatal
        {3, 3, TCP_CLOSE, 0},                   // fatal, but not connected
        {3, 1, TCP_ESTABLISHED, 0},             // host unreachable: not fatal
        {3, 4, TCP_ESTABLISHED, EMSGSIZE},      // fragmentation needed while discovering
        {3, 20, TCP_ESTABLISHED, 0},            // past the table: not fatal
        {4, 0, TCP_ESTABLISHED, 0},             // source quench: nothing
        {12, 0, TCP_ESTABLISHED, EPROTO},       // parameter problem: fatal
        {11, 0, TCP_ESTABLISHED, 0},            // time exceeded: not fatal
    };
    for (const row& r : rows) {
        s.sk->state = u8(r.state);
        s.sk->error = 0;
        sk_buff* skb = icmp_about(7100, r.type, r.code);
        SOCK_REQUIRE(skb != nullptr);
        udp_icmp_error(skb, 0);
        kfree_skb(skb);
        KT_EXPECT_EQ(s.sk->error, r.error);
    }
    // Without discovery a fragmentation report is not passed on.
    inet_part(s.sk)->pmtu_mode = IP_PMTUDISC_DONT;
    s.sk->error = 0;
    sk_buff* skb = icmp_about(7100, 3, 4);
    udp_icmp_error(skb, 0);
    kfree_skb(skb);
    KT_EXPECT_EQ(s.sk->error, 0);
    // With the receive-error bit even a soft error is reported and queued.
    inet_part(s.sk)->report_errors = 1;
    s.sk->state = TCP_CLOSE;
    skb = icmp_about(7100, 3, 1);
    udp_icmp_error(skb, 0);
    kfree_skb(skb);
    KT_EXPECT_EQ(s.sk->error, EHOSTUNREACH);
    KT_EXPECT_EQ(skb_queue_len(&s.sk->err_queue), 1u);
    // A quote for a port nobody holds is counted, and one too short to name a port ignored.
    u32 icmp_errors = snmp_sum(icmp_counters, &icmp_mib::InErrors);
    skb = icmp_about(7101, 3, 3);
    udp_icmp_error(skb, 0);
    kfree_skb(skb);
    KT_EXPECT_EQ(snmp_sum(icmp_counters, &icmp_mib::InErrors), icmp_errors + 1);
    skb = icmp_about(7100, 3, 3);
    skb_cut(skb, 24);
    s.sk->error = 0;
    udp_icmp_error(skb, 0);
    kfree_skb(skb);
    KT_EXPECT_EQ(s.sk->error, 0);
}

namespace {

// The frames a send puts out, in the order they leave; between the first and the rest the
// sock's options are set anew, as another thread of the owner may do while the sender sleeps.
struct options_swap {
    static constexpr int MAX = 8;
    sk_buff* got[MAX];
    int count;
    sock* sk;
} swap;

int set_ip_options(sock* sk, const u8* bytes, int length) {
    unsigned long limit = current->thread.address_limit;
    current->thread.address_limit = 0;
    int r = ip_set_option(sk, 0, IP_OPTIONS, reinterpret_cast<char*>(const_cast<u8*>(bytes)), length);
    current->thread.address_limit = limit;
    return r;
}

const u8 timestamp_option[8] = {IPOPT_TIMESTAMP, 8, 5, 0};

int swap_options_output(sk_buff* skb) {
    if (swap.count < options_swap::MAX)
        swap.got[swap.count++] = skb;
    else
        kfree_skb(skb);
    if (swap.count == 1) {
        // Twice: the second record is likely to take the memory the first change freed.
        set_ip_options(swap.sk, timestamp_option, 8);
        set_ip_options(swap.sk, timestamp_option, 8);
    }
    return 0;
}

}  // namespace

KTEST(udp, a_send_keeps_the_options_it_started_with) {
    udp_sock s;
    SOCK_REQUIRE(s.sk != nullptr);
    KT_EXPECT_EQ(s.bind(7200), 0);
    const u8 record_route[7] = {IPOPT_RR, 7, 4};
    KT_EXPECT_EQ(set_ip_options(s.sk, record_route, 7), 0);
    rt_cache_entry rt = local_route();
    rt.dst.output = swap_options_output;
    rt.dst.metrics[RTAX_MTU - 1] = 576;
    // Connected, with the route cached: the send takes it as it stands.
    s.sk->state = TCP_ESTABLISHED;
    s.sk->peer_addr = DST;
    s.sk->peer_port = htons(PEER_PORT);
    s.sk->dst_cached = dst_hold(&rt.dst);
    swap = {};
    swap.sk = s.sk;
    static u8 data[1200];
    iovec vec{data, sizeof data};
    msghdr m{};
    m.msg_iov = &vec;
    m.msg_iovlen = 1;
    unsigned long limit = current->thread.address_limit;
    current->thread.address_limit = 0;
    int sent = udp_sendmsg(s.sk, &m, int(sizeof data));
    current->thread.address_limit = limit;
    KT_EXPECT_EQ(sent, int(sizeof data));
    KT_EXPECT_EQ(swap.count, 3);
    // The head of the datagram leaves last, with the record-route option it was sent with.
    bool head_seen = false;
    for (int i = 0; i < swap.count; ++i) {
        const u8* h = swap.got[i]->network_hdr;
        KT_EXPECT_EQ(h[0], 0x47);
        if ((ntohs(skb_ip_header(swap.got[i])->frag_word) & IP_OFFSET) == 0) {
            head_seen = true;
            KT_EXPECT_EQ(h[20], IPOPT_RR);
            KT_EXPECT_EQ(h[21], 7);
        }
        kfree_skb(swap.got[i]);
    }
    KT_EXPECT(head_seen);
    dst_release(s.sk->dst_cached);
    s.sk->dst_cached = nullptr;
    kfree(inet_part(s.sk)->sock_ip_options);
    inet_part(s.sk)->sock_ip_options = nullptr;
}
