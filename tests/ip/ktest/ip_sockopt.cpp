// Level-0 socket options, the router-alert chain, send-side control messages and the error
// queue, on a generic sock given an IPv4 part.
#include "ip_fixture.h"
#include "tests/sockets/ktest/sock_fixture.h"
#include <tavek/ktest.h>
#include <tavek/capability.h>
#include <tavek/scm.h>
#include <tavek/slab.h>
#include <tavek/errno.h>

using namespace ip_fixture;

namespace {

struct inet_socket : sock_fixture::test_socket {
    inet_socket(u16 type = SOCK_DGRAM, u16 protocol = IPPROTO_UDP) {
        if (!sk) return;
        memset(sk->protinfo.bytes, 0, sizeof(inet_sock_part));
        inet_sock_part* inet = inet_part(sk);
        inet->unicast_ttl = 64;
        inet->mcast_ttl = 1;
        inet->mcast_loop = 1;
        inet->pmtu_mode = IP_PMTUDISC_WANT;
        sk->sock_type = type;
        sk->num = protocol;
    }
    ~inet_socket() {
        if (sk) {
            skb_queue_drain(&sk->err_queue);
            kfree(inet_part(sk)->sock_ip_options);
            // The generic destructor takes the area's first word for a block of its own.
            memset(sk->protinfo.bytes, 0, sizeof(inet_sock_part));
        }
    }
    int set(int option, int value, int length = 4) {
        return ip_set_option(sk, 0, option, reinterpret_cast<char*>(&value), length);
    }
    int get(int option, int* value, int* length) {
        return ip_get_option(sk, 0, option, reinterpret_cast<char*>(value), length);
    }
};

}  // namespace

KTEST(ip, ttl_option_ranges_and_short_reads) {
    inet_socket s;
    SOCK_REQUIRE(s.sk);
    KT_EXPECT_EQ(s.set(IP_TTL, 0), -EINVAL);
    KT_EXPECT_EQ(s.set(IP_TTL, 256), -EINVAL);
    KT_EXPECT_EQ(s.set(IP_TTL, 9), 0);
    KT_EXPECT_EQ(inet_part(s.sk)->unicast_ttl, 9);
    KT_EXPECT_EQ(s.set(IP_TTL, -1), 0);
    KT_EXPECT_EQ(inet_part(s.sk)->unicast_ttl, 64);
    KT_EXPECT_EQ(ip_set_option(s.sk, 1, IP_TTL, nullptr, 0), -ENOPROTOOPT);
    int value = -1, length = 1;
    KT_EXPECT_EQ(s.get(IP_TTL, &value, &length), 0);
    KT_EXPECT_EQ(length, 1);
    KT_EXPECT_EQ(reinterpret_cast<u8*>(&value)[0], 64);
    length = 4;
    KT_EXPECT_EQ(s.get(IP_TTL, &value, &length), 0);
    KT_EXPECT_EQ(value, 64);
    KT_EXPECT_EQ(ip_get_option(s.sk, 6, IP_TTL, nullptr, &length), -EOPNOTSUPP);
    length = -1;
    KT_EXPECT_EQ(s.get(IP_TTL, &value, &length), -EINVAL);
    length = 4;
    KT_EXPECT_EQ(s.get(IP_MTU, &value, &length), -ENOTCONN);
    KT_EXPECT_EQ(s.set(IP_MTU_DISCOVER, 3), -EINVAL);
    KT_EXPECT_EQ(s.set(IP_MULTICAST_TTL, -1), 0);
    KT_EXPECT_EQ(inet_part(s.sk)->mcast_ttl, 1);
    KT_EXPECT_EQ(s.set(IP_MULTICAST_TTL, 256), -EINVAL);
    KT_EXPECT_EQ(s.set(IP_HDRINCL, 1), -ENOPROTOOPT);
}

KTEST(ip, high_precedence_needs_network_administration) {
    inet_socket s;
    SOCK_REQUIRE(s.sk);
    u64 caps = current->caps_effective;
    current->caps_effective &= ~(decltype(caps)(1) << CAP_NET_ADMIN);
    KT_EXPECT_EQ(s.set(IP_TOS, 0xa0), -EPERM);
    KT_EXPECT_EQ(s.set(IP_TOS, 0x10), 0);
    KT_EXPECT_EQ(s.sk->priority, tos_to_priority[8]);
    current->caps_effective = caps | (decltype(caps)(1) << CAP_NET_ADMIN);
    KT_EXPECT_EQ(s.set(IP_TOS, 0xb8), 0);
    KT_EXPECT_EQ(inet_part(s.sk)->tos_value, 0xb8);
    current->caps_effective = caps;
}

KTEST(ip, router_alert_registration_rules) {
    inet_socket raw(SOCK_RAW, 253), udp;
    SOCK_REQUIRE(raw.sk && udp.sk);
    KT_EXPECT_EQ(udp.set(IP_ROUTER_ALERT, 1), -EINVAL);
    KT_EXPECT_EQ(raw.set(IP_ROUTER_ALERT, 0), -ENOBUFS);
    int refs = raw.sk->refs;
    KT_EXPECT_EQ(raw.set(IP_ROUTER_ALERT, 1), 0);
    KT_EXPECT_EQ(raw.sk->refs, refs + 1);
    KT_EXPECT_EQ(raw.set(IP_ROUTER_ALERT, 1), -EADDRINUSE);
    KT_EXPECT(alert_listeners && alert_listeners->sk == raw.sk);
    KT_EXPECT_EQ(raw.set(IP_ROUTER_ALERT, 0), 0);
    KT_EXPECT_EQ(raw.sk->refs, refs);
    KT_EXPECT(alert_listeners == nullptr);
}

KTEST(ip, socket_options_round_trip_through_undo) {
    inet_socket s;
    SOCK_REQUIRE(s.sk);
    u8 route[11] = {IPOPT_LSRR, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2};
    KT_EXPECT_EQ(ip_set_option(s.sk, 0, IP_OPTIONS, reinterpret_cast<char*>(route), 41), -EINVAL);
    KT_EXPECT_EQ(ip_set_option(s.sk, 0, IP_OPTIONS, reinterpret_cast<char*>(route), 11), 0);
    KT_EXPECT_EQ(inet_part(s.sk)->sock_ip_options->first_hop, htonl(0x0a000001));
    u8 back[40] = {};
    int length = sizeof(back);
    KT_EXPECT_EQ(ip_get_option(s.sk, 0, IP_OPTIONS, reinterpret_cast<char*>(back), &length), 0);
    KT_EXPECT_EQ(length, 12);
    KT_EXPECT_EQ(memcmp(back, route, 11), 0);
    // Setting nothing removes them.
    KT_EXPECT_EQ(ip_set_option(s.sk, 0, IP_OPTIONS, reinterpret_cast<char*>(route), 0), 0);
    length = sizeof(back);
    KT_EXPECT_EQ(ip_get_option(s.sk, 0, IP_OPTIONS, reinterpret_cast<char*>(back), &length), 0);
    KT_EXPECT_EQ(length, 0);
}

KTEST(ip, send_control_messages_are_checked) {
    u8 area[64];
    struct { u32 len; int type; int want; } cases[] = {
        {11, 8, -EINVAL}, {65, 8, -EINVAL}, {23, 8, -EINVAL}, {25, 8, -EINVAL},
        {24, 8, 0},       {12, 9, -EINVAL}, {12 + 41, 7, 0},
    };
    for (auto& c : cases) {
        memset(area, IPOPT_NOOP, sizeof(area));
        cmsg_header h{c.len, 0, c.type};
        memcpy(area, &h, sizeof(h));
        if (c.type == 8) {
            in_pktinfo info{7, {htonl(0xc0000209)}, {0}};
            memcpy(area + 12, &info, sizeof(info));
        }
        msghdr m{};
        m.msg_control = area;
        m.msg_controllen = c.len < 12 ? 12 : c.len > sizeof(area) ? sizeof(area) : c.len;
        send_params p{};
        KT_EXPECT_EQ(ip_cmsg_parse(&m, &p), c.want);
        if (c.want == 0 && c.type == 8) {
            KT_EXPECT_EQ(p.ifindex, 7);
            KT_EXPECT_EQ(p.addr, htonl(0xc0000209));
        }
        if (c.type == 7) KT_EXPECT(p.opt && p.opt->optlen == 40);
        kfree(p.opt);
    }
    // Another level is skipped whole.
    cmsg_header other{16, 1, 1};
    memcpy(area, &other, sizeof(other));
    msghdr m{};
    m.msg_control = area;
    m.msg_controllen = 16;
    send_params p{};
    KT_EXPECT_EQ(ip_cmsg_parse(&m, &p), 0);

    // Options that parsed, then a bad message: the record is not left behind.
    memset(area, IPOPT_NOOP, sizeof(area));
    cmsg_header opts{16, 0, 7}, bad{12, 0, 9};
    memcpy(area, &opts, sizeof(opts));
    memcpy(area + 16, &bad, sizeof(bad));
    m.msg_controllen = 28;
    send_params q{};
    KT_EXPECT_EQ(ip_cmsg_parse(&m, &q), -EINVAL);
    KT_EXPECT(q.opt == nullptr);
    kfree(q.opt);
}

KTEST(ip, local_errors_are_queued_and_read_back) {
    inet_socket s;
    SOCK_REQUIRE(s.sk);
    ip_queue_local_error(s.sk, EMSGSIZE, DST, htons(9), 1000);
    KT_EXPECT(skb_queue_empty(&s.sk->err_queue));
    KT_EXPECT_EQ(s.set(IP_RECVERR, 1), 0);
    ip_queue_local_error(s.sk, EMSGSIZE, DST, htons(9), 1000);
    ip_queue_local_error(s.sk, EHOSTUNREACH, DST, htons(9), 0);
    KT_EXPECT_EQ(skb_queue_len(&s.sk->err_queue), 2u);
    KT_EXPECT(s.sk->rmem_alloc > 0);

    u8 control[64] = {};
    u8 name[16] = {};
    u8 data[8];
    iovec iov{data, sizeof(data)};
    msghdr m{};
    m.msg_name = name;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    KT_EXPECT_EQ(ip_read_error_queue(s.sk, &m, sizeof(data)), 0);
    KT_EXPECT(m.msg_flags & MSG_ERRQUEUE_FLAG);
    cmsg_header h;
    memcpy(&h, control, sizeof(h));
    KT_EXPECT_EQ(h.cmsg_len, 44u);
    KT_EXPECT_EQ(h.cmsg_level, 0);
    KT_EXPECT_EQ(h.cmsg_type, 11);
    extended_error ee;
    memcpy(&ee, control + 12, sizeof(ee));
    KT_EXPECT_EQ(ee.ee_errno, u32(EMSGSIZE));
    KT_EXPECT_EQ(ee.ee_origin, EE_ORIGIN_LOCAL);
    KT_EXPECT_EQ(ee.ee_info, 1000u);
    u32 addr;
    memcpy(&addr, name + 4, 4);
    KT_EXPECT_EQ(addr, DST);
    KT_EXPECT_EQ(name[2] << 8 | name[3], 9);
    // The next error is now the sock's.
    KT_EXPECT_EQ(s.sk->error, EHOSTUNREACH);
    KT_EXPECT_EQ(s.set(IP_RECVERR, 0), 0);
    KT_EXPECT(skb_queue_empty(&s.sk->err_queue));
    KT_EXPECT_EQ(ip_read_error_queue(s.sk, &m, sizeof(data)), -EAGAIN);
    // A full receive allowance takes no more errors.
    KT_EXPECT_EQ(s.set(IP_RECVERR, 1), 0);
    int limit = s.sk->rcv_limit;
    s.sk->rcv_limit = s.sk->rmem_alloc;
    ip_queue_local_error(s.sk, EMSGSIZE, DST, 0, 0);
    KT_EXPECT(skb_queue_empty(&s.sk->err_queue));
    s.sk->rcv_limit = limit;
}
