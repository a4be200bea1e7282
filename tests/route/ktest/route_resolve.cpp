// Route resolution on cache misses, against the forwarding table, ARP and group membership
// of the test devices and a double of ICMP: martians, local, broadcast, forwarded and
// unreachable input routes; the output path's choice of source and device; the next hop's
// path values; the ICMP token bucket; redirects both ways; fragmentation-needed reports; IP
// identification. Every case checks that the references taken came back.
#include "route_fixture.h"
#include "tests/inet/ktest/fib_fixture.h"
#include <tavek/route.h>
#include <tavek/inetpeer.h>
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/ipv4_doubles.h>
#include <tavek/ip.h>
#include <tavek/neighbour.h>
#include <tavek/arp.h>
#include <tavek/igmp.h>
#include <tavek/netfilter.h>
#include <tavek/etherdevice.h>
#include <tavek/netdevice.h>
#include <tavek/skbuff.h>
#include <tavek/ktest.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/random.h>
#include <tavek/netlink.h>
#include <tavek/rtnetlink.h>
#include <tavek/kernel.h>

namespace {

using fib_fixture::ip;

const u32 local_addr = ip(192, 0, 2, 1);
const u32 peer_addr = ip(192, 0, 2, 7);
const u32 gw_a = ip(192, 0, 2, 254);
const u32 gw_b = ip(192, 0, 2, 253);
// The last octet is zero, so cases name a host by or-ing in a number: far_net | 9 is 198.51.100.9.
// The dump test depends on this when it masks with 0xffffff00 and uses the low byte as an index.
const u32 far_net = ip(198, 51, 100, 0);
const u32 joined_group = ip(224, 1, 2, 3);

// The FIB's test device with 192.0.2.1/24, a member of joined_group, and a route to
// 198.51.100.0/24 through gw_a; ICMP is a double.
netdevice* eth;
in_device* eth_in;
// Borrowed, not held: ready() finds it by a lookup and gives that reference back at once. It is
// good only while the fixture's table keeps the route, and it is null when the lookup failed.
fib_info* via_gw;  // the route information of far_net

// count grows with each call of the double, while the other fields describe just the latest call.
// A case that expects silence therefore has to compare count, because the rest keeps its old
// values.
struct icmp_record { int count, type, code; u32 info; } icmp;

// The routes' neighbour entries hold the test devices; each case ends without them.
void flush_neighbours() {
    arp_flush_device(eth);
    arp_flush_device(fib_fixture::other_device());
}

// The suite runs before the IPv4 family's boot: ARP's table and the hook lists are set up
// here once, and the loopback device has IPv4 state for each case (taken off again after,
// for the suites that follow in the same boot).
in_device loopback_in;
// Tells arp_done() whether arp_ready() attached the state, so that IPv4 state which loopback
// already had is left in place.
bool gave_loopback;
void arp_ready() {
    if (!arp_tbl.cache) neigh_table_init(&arp_tbl);
    if (!nf_hooks[0][0].next) netfilter_boot_init();
    if (!loopback_dev.ip_ptr) {
        fib_fixture::give_ipv4_state(&loopback_dev, &loopback_in);
        gave_loopback = true;
    }
}
// The flush runs in either case, before the state is detached, because neighbour entries hold the
// device. The rest undoes arp_ready() and is skipped when loopback came with its own state.
void arp_done() {
    arp_flush_device(&loopback_dev);
    if (!gave_loopback) return;
    gave_loopback = false;
    loopback_dev.ip_ptr = nullptr;
    dev_put(&loopback_dev);
}

// The gateways that redirects name are known to ARP.
void known_gateways() {
    static const u32 gateways[] = {gw_a, gw_b, ip(10, 0, 0, 5)};
    static const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x42};
    for (u32 g : gateways) {
        neighbour* n = neigh_create(&arp_tbl, &g, eth);
        if (IS_ERR(n)) continue;
        neigh_update(n, mac, NUD_PERMANENT, 1, 1);
        neigh_release(n);
    }
}

void fake_icmp(sk_buff*, int type, int code, u32 info) { icmp = {icmp.count + 1, type, code, info}; }

// Serves two purposes: finish() restores the loopback fields and the settings for all devices from
// it, and compares the three reference counts with it.
struct saved { s32 lo_index; u32 lo_flags, lo_mtu; inet_devconf all; s32 dev_refs, in_refs; u32 fi_refs; } before;

// Sums over the whole chain, so a reference left on any route information shows, not just one on
// via_gw.
u32 fib_refs() {
    u32 n = 0;
    for (fib_info* fi = fib_info_chain; fi; fi = fi->next) n += fi->link_refs;
    return n;
}

// The order matters. The address and route go in first, then cached routes and neighbours left
// from earlier are flushed, and only then are the reference counts recorded. Everything that takes
// references after that point, such as the known gateways and the group membership, must be undone
// by finish() before it compares.
void ready() {
    route_suite_boot();
    arp_ready();
    eth = fib_fixture::device();
    eth_in = fib_fixture::in_dev();
    fib_fixture::reset();
    fib_fixture::add_address(local_addr, 24, ip(192, 0, 2, 255));
    fib_fixture::request(RTN_UNICAST, far_net, 24).via(gw_a).insert();
    // Any host inside the /24 finds the route; .1 is used here. All other key fields are zero,
    // meaning unspecified.
    route_key key = {far_net | 1, 0, 0, 0, 0, 0, {0, 0}};
    fib_result res;
    via_gw = nullptr;
    if (fib_route_lookup(&key, &res) == 0) {
        via_gw = res.fi;
        fib_res_put(&res);
    }
    rt_cache_flush_now();
    flush_neighbours();
    before = {loopback_dev.if_index, loopback_dev.flags, loopback_dev.mtu, inet_devconf_all,
              eth->refcount, s32(eth_in->refcount), fib_refs()};
    // An interface index of 0 in a route key means no interface was given, so loopback needs a
    // real one before routes can point at it. The index, flags and MTU set here are put back by
    // finish().
    if (!loopback_dev.if_index) loopback_dev.if_index = 1;
    loopback_dev.flags |= IFF_LOOPBACK | IFF_UP;
    if (!loopback_dev.mtu) loopback_dev.mtu = 16436;
    // Baseline for the expected path values: 1500 gives the MTU of 1500 and, less 40 bytes of
    // headers, the advertised segment size of 1460.
    eth->mtu = 1500;
    eth_in->cnf.forwarding = 0;
    eth_in->cnf.accept_redirects = 1;
    eth_in->cnf.send_redirects = 1;
    eth_in->cnf.secure_redirects = 0;
    eth_in->cnf.shared_media = 0;
    eth_in->cnf.rp_filter = 0;
    // Cleared whole, so that a setting left by an earlier suite cannot combine with the device's
    // own. Accepting redirects is then turned on, and the redirect cases override it row by row.
    inet_devconf_all = {};
    inet_devconf_all.accept_redirects = 1;
    icmp = {};
    ipv4_test_doubles = {fake_icmp};
    known_gateways();
    rtnl_lock();
    ip_mc_inc_group(eth_in, joined_group);
    rtnl_unlock();
}

// Empties the cache and checks that every reference taken is back.
void finish(ktest_context* kt) {
    rtnl_lock();
    ip_mc_dec_group(eth_in, joined_group);
    rtnl_unlock();
    // Routes go before neighbours, because cached routes refer to neighbour entries and these in
    // turn hold the devices. Only after both flushes can the counts match the snapshot. A case
    // that forgot a dst_release() shows up as a non-zero entry count.
    rt_cache_flush_now();
    flush_neighbours();
    arp_done();
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
    KT_EXPECT_EQ(fib_refs(), before.fi_refs);
    KT_EXPECT_EQ(eth->refcount, before.dev_refs);
    KT_EXPECT_EQ(s32(eth_in->refcount), before.in_refs);
    ipv4_test_doubles = {};
    inet_devconf_all = before.all;
    loopback_dev.if_index = before.lo_index;
    loopback_dev.flags = before.lo_flags;
    loopback_dev.mtu = before.lo_mtu;
    // Comes last: the snapshot was taken with the address and the route in place, so the reference
    // counts have to be compared before the fixture removes them.
    fib_fixture::reset();
}

// Works because the generic entry sits at the start of the route entry; both pointers hold the
// same address.
rt_cache_entry* route_of(const sk_buff& skb) { return reinterpret_cast<rt_cache_entry*>(skb.dst); }

// An IP packet as it arrives on the test device.
struct arrival {
    sk_buff skb;
    // The packet starts zeroed, so skb.dst is null until a route is found, and the cases can tell
    // that a refused packet got none. 0x0800 marks it as IPv4.
    arrival() : skb{} {
        skb.protocol = 0x0800;
        skb.device = eth;
    }
};

}  // namespace

KTEST(route_resolve, input_cases) {
    ready();
    struct {
        u32 dst, src;
        int forwarding;
        int err;
        u32 type, flags, spec_dst;
        bool counted_martian;
    } cases[] = {
        {local_addr, ip(127, 0, 0, 1), 0, -EINVAL, 0, 0, 0, true},
        {0xffffffff, ip(127, 0, 0, 1), 0, -EINVAL, 0, 0, 0, true},
        {local_addr, ip(224, 0, 0, 9), 0, -EINVAL, 0, 0, 0, true},
        {local_addr, ip(240, 0, 0, 1), 0, -EINVAL, 0, 0, 0, true},
        {local_addr, ip(0, 1, 2, 3), 0, -EINVAL, 0, 0, 0, true},
        {ip(0, 1, 2, 3), peer_addr, 0, -EINVAL, 0, 0, 0, true},
        {ip(127, 0, 0, 2), peer_addr, 0, -EINVAL, 0, 0, 0, true},
        {ip(240, 0, 0, 1), peer_addr, 0, -EINVAL, 0, 0, 0, true},
        {0, 0, 0, 0, RTN_BROADCAST, RCF_BROADCAST | RCF_LOCAL, local_addr, false},
        {0xffffffff, peer_addr, 0, 0, RTN_BROADCAST, RCF_BROADCAST | RCF_LOCAL | RCF_DIRECTSRC,
         local_addr, false},
        {local_addr, peer_addr, 0, 0, RTN_LOCAL, RCF_LOCAL | RCF_DIRECTSRC, local_addr, false},
        {local_addr, ip(203, 0, 113, 9), 0, 0, RTN_LOCAL, RCF_LOCAL, local_addr, false},
        {ip(203, 0, 113, 5), peer_addr, 0, -EINVAL, 0, 0, 0, false},
        {ip(203, 0, 113, 5), peer_addr, 1, 0, RTN_UNREACHABLE, 0, local_addr, false},
        {far_net | 9, peer_addr, 0, -EINVAL, 0, 0, 0, false},
        {far_net | 9, peer_addr, 1, 0, RTN_UNICAST, RCF_DIRECTSRC | RCF_DOREDIRECT, local_addr,
         false},
        {far_net | 9, ip(203, 0, 113, 9), 1, 0, RTN_UNICAST, 0, local_addr, false},
    };
    int row = 0;
    for (auto& c : cases) {
        ++row;
        eth_in->cnf.forwarding = c.forwarding;
        // Source and destination martians have separate counters. Their sum before the call lets
        // one flag per row cover both, and an ordinary refusal such as a missing route must leave
        // the sum unchanged.
        u32 martians = rt_cache_stats.in_martian_src + rt_cache_stats.in_martian_dst;
        arrival a;
        int err = ip_route_input(&a.skb, c.dst, c.src, 0, eth);
        if (err != c.err) printk("<3>route_resolve: input row %d gave %d\n", row, err);
        KT_EXPECT_EQ(err, c.err);
        KT_EXPECT_EQ(rt_cache_stats.in_martian_src + rt_cache_stats.in_martian_dst,
                     martians + (c.counted_martian ? 1 : 0));
        // A refusal must leave no trace: no route on the packet and no entry in the cache.
        if (err) {
            KT_EXPECT(a.skb.dst == nullptr);
            KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
            continue;
        }
        rt_cache_entry* rt = route_of(a.skb);
        KT_EXPECT_EQ(rt->route_type, c.type);
        KT_EXPECT_EQ(rt->route_flags, c.flags);
        KT_EXPECT_EQ(rt->spec_dst, c.spec_dst);
        KT_EXPECT_EQ(rt->key.in_ifindex, eth->if_index);
        KT_EXPECT_EQ(rt->key.out_ifindex, 0);
        if (c.type == RTN_UNICAST) {
            KT_EXPECT(rt->dst.device == eth);
            KT_EXPECT(rt->dst.input == ip_forward);
            KT_EXPECT_EQ(rt->gateway, gw_a);
            KT_EXPECT_EQ(dst_metric(&rt->dst, RTAX_MTU), 1500);
        } else {
            // Packets on these entries end on this host, so the device is loopback and output is
            // ip_rt_bug, which nothing should reach. Only the input handler differs: delivery, or
            // rt_error_input for unreachable ones. dst.error holds the positive error number.
            KT_EXPECT(rt->dst.device == &loopback_dev);
            KT_EXPECT(rt->dst.output == ip_rt_bug);
            KT_EXPECT(rt->dst.input == (c.type == RTN_UNREACHABLE ? rt_error_input : ip_deliver_local));
            KT_EXPECT_EQ(rt->dst.error, c.type == RTN_UNREACHABLE ? ENETUNREACH : 0);
        }
        // The packet's reference goes first, so that the flush can free the entry. Otherwise the
        // next row would find a count above zero, or an old entry in place of a fresh lookup.
        dst_release(a.skb.dst);
        rt_cache_flush_now();
    }
    // Not IP (an ARP proxy question) is refused for broadcasts and for forwarding back out.
    eth_in->cnf.forwarding = 1;
    arrival arp;
    // 0x0806 is ARP. The second address pair is the one that gave a forwarded route with
    // RCF_DOREDIRECT in the table above; only the protocol makes it fail here.
    arp.skb.protocol = 0x0806;
    KT_EXPECT_EQ(ip_route_input(&arp.skb, 0xffffffff, peer_addr, 0, eth), -EINVAL);
    KT_EXPECT_EQ(ip_route_input(&arp.skb, far_net | 9, peer_addr, 0, eth), -EINVAL);
    // No IPv4 state on the device: refused.
    eth->ip_ptr = nullptr;
    KT_EXPECT_EQ(ip_route_input(&arp.skb, local_addr, peer_addr, 0, eth), -EINVAL);
    // The pointer was swapped without touching any reference count, so putting it back restores
    // the device fully. This has to happen before finish() takes the device's setup down.
    eth->ip_ptr = eth_in;
    finish(kt);
}

KTEST(route_resolve, multicast_input_only_for_joined_groups) {
    ready();
    arrival a;
    KT_EXPECT_EQ(ip_route_input(&a.skb, ip(224, 5, 5, 5), peer_addr, 0, eth), -EINVAL);
    KT_EXPECT_EQ(ip_route_input(&a.skb, joined_group, 0, 0, eth), -EINVAL);  // 0 only on 224.0.0/24
    KT_EXPECT_EQ(ip_route_input(&a.skb, joined_group, ip(127, 0, 0, 1), 0, eth), -EINVAL);
    // Read after the refusals, so that the check below measures the successful call alone.
    u32 mc = rt_cache_stats.in_slow_mc;
    KT_EXPECT_EQ(ip_route_input(&a.skb, joined_group, peer_addr, 0, eth), 0);
    rt_cache_entry* rt = route_of(a.skb);
    KT_EXPECT_EQ(rt->route_type, RTN_MULTICAST);
    // The flags have to match exactly: RCF_DIRECTSRC is absent here, although the same neighbour
    // as source sets it on unicast and broadcast routes.
    KT_EXPECT_EQ(rt->route_flags, RCF_MULTICAST | RCF_LOCAL);
    KT_EXPECT(rt->dst.input == ip_deliver_local);
    KT_EXPECT_EQ(rt_cache_stats.in_slow_mc, mc + 1);
    dst_release(a.skb.dst);
    finish(kt);
}

KTEST(route_resolve, output_cases) {
    ready();
    struct {
        u32 dst, src;
        s32 oif;
        u8 tos;
        int err;
        netdevice* dev;
        u32 rt_dst, rt_src, gateway, flags, type;
    } cases[] = {
        // The fixture's device by its index, whatever index the suites before it left free.
        {0, 0, 0, 0, 0, &loopback_dev, ip(127, 0, 0, 1), ip(127, 0, 0, 1), ip(127, 0, 0, 1),
         RCF_LOCAL, RTN_LOCAL},
        {far_net | 9, 0, 0, 0, 0, eth, far_net | 9, local_addr, gw_a, 0, RTN_UNICAST},
        {far_net | 9, local_addr, 0, 0, 0, eth, far_net | 9, local_addr, gw_a, 0, RTN_UNICAST},
        {ip(203, 0, 113, 5), 0, 0, 0, -ENETUNREACH, nullptr, 0, 0, 0, 0, 0},
        {ip(203, 0, 113, 5), 0, eth->if_index, 0, 0, eth, ip(203, 0, 113, 5), local_addr,
         ip(203, 0, 113, 5), 0, RTN_UNICAST},
        {ip(203, 0, 113, 5), 0, 99, 0, -ENODEV, nullptr, 0, 0, 0, 0, 0},
        {ip(203, 0, 113, 5), ip(192, 0, 2, 99), 0, 0, -EINVAL, nullptr, 0, 0, 0, 0, 0},
        {ip(203, 0, 113, 5), ip(224, 0, 0, 1), 0, 0, -EINVAL, nullptr, 0, 0, 0, 0, 0},
        {local_addr, 0, 0, 0, 0, &loopback_dev, local_addr, local_addr, local_addr, RCF_LOCAL,
         RTN_LOCAL},
        {0xffffffff, local_addr, 0, 0, 0, eth, 0xffffffff, local_addr, 0xffffffff,
         RCF_BROADCAST | RCF_LOCAL, RTN_BROADCAST},
        {joined_group, 0, eth->if_index, 0, 0, eth, joined_group, local_addr, joined_group,
         RCF_MULTICAST | RCF_LOCAL, RTN_MULTICAST},
        {ip(224, 5, 5, 5), 0, eth->if_index, 0, 0, eth, ip(224, 5, 5, 5), local_addr, ip(224, 5, 5, 5),
         RCF_MULTICAST, RTN_MULTICAST},
        {ip(240, 0, 0, 1), 0, eth->if_index, 0, -EINVAL, nullptr, 0, 0, 0, 0, 0},
    };
    int row = 0;
    for (auto& c : cases) {
        ++row;
        // The trailing pair is zeroed along with the rest because the whole key is compared
        // bytewise below.
        route_key key = {c.dst, c.src, 0, c.oif, c.tos, 0, {0, 0}};
        rt_cache_entry* rt = nullptr;
        int err = ip_route_output_key(&rt, &key);
        if (err != c.err) printk("<3>route_resolve: output row %d gave %d\n", row, err);
        KT_EXPECT_EQ(err, c.err);
        if (err) {
            KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
            continue;
        }
        KT_EXPECT(rt->dst.device == c.dev);
        KT_EXPECT_EQ(rt->dest_addr, c.rt_dst);
        KT_EXPECT_EQ(rt->src_addr, c.rt_src);
        KT_EXPECT_EQ(rt->gateway, c.gateway);
        KT_EXPECT_EQ(rt->route_flags, c.flags);
        KT_EXPECT_EQ(rt->route_type, c.type);
        // The entry keeps the key as it was asked, not as it was resolved. In the first row the
        // key's addresses stay 0 while dest_addr and src_addr become 127.0.0.1. This is what lets
        // the same request hit the entry next time.
        KT_EXPECT(!memcmp(&rt->key, &key, sizeof key));
        bool multi = (c.flags & (RCF_BROADCAST | RCF_MULTICAST)) && (c.flags & RCF_LOCAL) &&
                     c.dev != &loopback_dev;
        KT_EXPECT(rt->dst.output == (multi ? ip_output_multi : ip_output_unicast));
        // A second lookup is a hit on the same entry.
        rt_cache_entry* again = nullptr;
        u32 hits = rt_cache_stats.out_hit;
        KT_EXPECT_EQ(ip_route_output_key(&again, &key), 0);
        KT_EXPECT(again == rt);
        KT_EXPECT_EQ(rt_cache_stats.out_hit, hits + 1);
        // Each lookup returned a reference of its own, so the one entry is released twice.
        dst_release(&rt->dst);
        dst_release(&again->dst);
        rt_cache_flush_now();
    }
    finish(kt);
}

KTEST(route_resolve, nexthop_bounds_the_path_values) {
    ready();
    // With no metrics set, the segment size is the device MTU less 40: 1500 gives 1460, and 200
    // gives 160, which is raised to 256. A device MTU of 65600 gives 65560, which is cut to 65495,
    // while the path MTU is cut to 65520. The locked row lowers the MTU to 576 but keeps 1460, so
    // the segment size follows the device and not the path.
    struct { u32 lock, mtu_metric, advmss, dev_mtu, want_mtu, want_advmss; } cases[] = {
        {0, 0, 0, 1500, 1500, 1460},
        {1u << RTAX_MTU, 0, 0, 1500, 576, 1460},   // locked: a gatewayed route takes 576
        {0, 70000, 0, 1500, 65520, 1460},
        {0, 30, 0, 1500, 68, 1460},                 // never below the least IPv4 MTU
        {0, 0, 70000, 1500, 1500, 65495},
        {0, 0, 0, 65600, 65520, 65495},
        {0, 0, 0, 200, 200, 256},                   // min_adv_mss
    };
    for (auto& c : cases) {
        // Metric numbers start at 1, so each is stored one slot lower. The lock slot is a bit
        // mask, with the bit numbered by the metric it freezes.
        via_gw->metrics[RTAX_LOCK - 1] = c.lock;
        via_gw->metrics[RTAX_MTU - 1] = c.mtu_metric;
        via_gw->metrics[RTAX_ADVMSS - 1] = c.advmss;
        eth->mtu = c.dev_mtu;
        route_key key = {far_net | 9, 0, 0, 0, 0, 0, {0, 0}};
        rt_cache_entry* rt = nullptr;
        KT_EXPECT_EQ(ip_route_output_key(&rt, &key), 0);
        if (!rt) continue;
        KT_EXPECT_EQ(dst_metric(&rt->dst, RTAX_MTU), c.want_mtu);
        KT_EXPECT_EQ(dst_metric(&rt->dst, RTAX_ADVMSS), c.want_advmss);
        dst_release(&rt->dst);
        // Needed for every row: the key never changes, so a cached entry would be returned with
        // the values of the row before.
        rt_cache_flush_now();
    }
    // finish() restores neither the device's MTU nor the metrics, so both are put back here.
    eth->mtu = 1500;
    via_gw->metrics[RTAX_LOCK - 1] = via_gw->metrics[RTAX_MTU - 1] = via_gw->metrics[RTAX_ADVMSS - 1] = 0;
    finish(kt);
}

KTEST(route_resolve, unreachable_answers_follow_the_token_bucket) {
    ready();
    eth_in->cnf.forwarding = 1;
    arrival a;
    KT_EXPECT_EQ(ip_route_input(&a.skb, ip(203, 0, 113, 5), peer_addr, 0, eth), 0);
    dst_cache_entry* d = a.skb.dst;
    // The bucket is filled by hand to the full burst. Of the eight packets below, five are
    // answered and the others are dropped without a report.
    d->rate_last = u32(jiffies);
    d->rate_tokens = u32(rt_tunables.error_burst);
    for (int i = 0; i < 8; ++i) {
        sk_buff* skb = alloc_skb(64, gfp_atomic);
        // Each packet brings a reference of its own, which goes when the input handler consumes
        // the packet. The reference in d stays with the case until its final release.
        skb->dst = dst_hold(d);
        d->rate_last = u32(jiffies);  // no time passes between these
        d->input(skb);
    }
    KT_EXPECT_EQ(icmp.count, 5);
    KT_EXPECT_EQ(icmp.type, 3);
    KT_EXPECT_EQ(icmp.code, 0);
    // Pretends that exactly the time one answer costs has passed, so the emptied bucket affords a
    // sixth answer.
    d->rate_last = u32(jiffies) - u32(rt_tunables.error_cost);
    sk_buff* skb = alloc_skb(64, gfp_atomic);
    skb->dst = dst_hold(d);
    d->input(skb);
    KT_EXPECT_EQ(icmp.count, 6);
    // Host unreachable and filtered errors pick their codes; others only drop.
    struct { s32 error; int code; bool sent; } codes[] = {
        {EHOSTUNREACH, 1, true}, {EACCES, 13, true}, {EINVAL, 0, false}};
    for (auto& c : codes) {
        d->error = c.error;
        // Refilled for each error, so a missing answer can only come from the error itself. The
        // error is changed on the live entry, which avoids building a route for each kind.
        d->rate_tokens = u32(rt_tunables.error_burst);
        int before = icmp.count;
        skb = alloc_skb(64, gfp_atomic);
        skb->dst = dst_hold(d);
        d->input(skb);
        KT_EXPECT_EQ(icmp.count, before + (c.sent ? 1 : 0));
        if (c.sent) KT_EXPECT_EQ(icmp.code, c.code);
    }
    dst_release(d);
    finish(kt);
}

KTEST(route_resolve, redirects_received) {
    ready();
    route_key key = {far_net | 9, 0, 0, 0, 0, 0, {0, 0}};
    struct { u32 old_gw, new_gw; int forwarding, accept_all, accept_dev, secure, shared; bool taken; } cases[] = {
        {gw_a, gw_b, 0, 1, 0, 0, 0, true},
        {gw_a, gw_a, 0, 1, 1, 0, 0, false},              // the same gateway
        {gw_a, ip(224, 0, 0, 5), 0, 1, 1, 0, 0, false},  // multicast
        {gw_a, ip(0, 0, 0, 5), 0, 1, 1, 0, 0, false},    // zero net
        {gw_a, ip(10, 0, 0, 5), 0, 1, 1, 0, 0, false},   // off the link
        {gw_a, gw_b, 0, 0, 0, 0, 0, false},              // not accepted anywhere
        {gw_a, gw_b, 0, 0, 1, 0, 0, true},               // the device alone suffices
        {gw_a, gw_b, 1, 1, 0, 0, 0, false},              // forwarding: both must accept
        {gw_a, gw_b, 1, 1, 1, 0, 0, true},
        {gw_a, gw_b, 0, 1, 1, 1, 0, false},              // secure: not a known gateway
        {gw_b, gw_a, 0, 1, 1, 1, 0, false},              // no route through gw_b to match
        {gw_a, ip(192, 0, 2, 255), 0, 1, 1, 0, 1, false},  // shared media: not unicast
        {gw_a, ip(10, 0, 0, 5), 0, 1, 1, 0, 1, true},      // shared media: any unicast
    };
    int row = 0;
    for (auto& c : cases) {
        ++row;
        eth_in->cnf.forwarding = c.forwarding;
        inet_devconf_all.accept_redirects = c.accept_all;
        eth_in->cnf.accept_redirects = c.accept_dev;
        eth_in->cnf.secure_redirects = c.secure;
        eth_in->cnf.shared_media = c.shared;
        rt_cache_entry* rt = nullptr;
        KT_EXPECT_EQ(ip_route_output_key(&rt, &key), 0);
        if (!rt) continue;
        // The cache still keeps the entry after this release. From here on rt is only compared as
        // a pointer and not read, since an accepted redirect may replace the entry.
        dst_release(&rt->dst);
        // The redirect names local_addr as source, while the cached key has source 0 and no
        // device. The first row can only succeed if entries with those fields left open are tried
        // too.
        rt_cache_redirect(c.old_gw, far_net | 9, c.new_gw, local_addr, 0, eth);
        rt_cache_entry* now = nullptr;
        KT_EXPECT_EQ(ip_route_output_key(&now, &key), 0);
        bool taken = now != rt;
        if (taken != c.taken) printk("<3>route_resolve: redirect row %d\n", row);
        KT_EXPECT_EQ(taken, c.taken);
        if (taken) {
            KT_EXPECT_EQ(now->gateway, c.new_gw);
            KT_EXPECT(now->route_flags & RCF_REDIRECTED);
            // The redirected route has to take the old one's place; with both in the cache the
            // count would be 2.
            KT_EXPECT_EQ(ipv4_dst_ops.entries, 1);
        } else {
            KT_EXPECT_EQ(now->gateway, gw_a);
        }
        dst_release(&now->dst);
        rt_cache_flush_now();
    }
    finish(kt);
}

KTEST(route_resolve, redirects_sent_back_off) {
    ready();
    eth_in->cnf.forwarding = 1;
    arrival a;
    KT_EXPECT_EQ(ip_route_input(&a.skb, far_net | 9, peer_addr, 0, eth), 0);
    dst_cache_entry* d = a.skb.dst;
    KT_EXPECT(reinterpret_cast<rt_cache_entry*>(d)->route_flags & RCF_DOREDIRECT);
    int sent = 0;
    // After k redirects the next one has to wait more than 2 << k ticks: 2 at first, 4 after one,
    // 512 after eight. An age equal to the gap sends nothing; one tick more sends one. rate_last
    // is set by hand, so no real time has to pass.
    for (u32 k = 0; k < 9; ++k) {
        // Just inside the gap: nothing; just past it: one redirect.
        d->rate_last = u32(jiffies) - (2u << k);
        rt_send_redirect(&a.skb);
        KT_EXPECT_EQ(icmp.count, sent);
        d->rate_last = u32(jiffies) - (2u << k) - 1;
        rt_send_redirect(&a.skb);
        KT_EXPECT_EQ(icmp.count, ++sent);
        KT_EXPECT_EQ(icmp.type, 5);
        KT_EXPECT_EQ(icmp.code, 1);
        KT_EXPECT_EQ(icmp.info, gw_a);
    }
    // rate_tokens counts redirects sent here, not credit. After nine the host is taken to ignore
    // them: 2000 ticks is well past the last gap of 512 but still sends nothing.
    KT_EXPECT_EQ(d->rate_tokens, 9);
    d->rate_last = u32(jiffies) - 2000;
    rt_send_redirect(&a.skb);  // given up until silence
    KT_EXPECT_EQ(icmp.count, sent);
    d->rate_last = u32(jiffies) - 2049;
    rt_send_redirect(&a.skb);
    KT_EXPECT_EQ(icmp.count, sent + 1);
    // An age of 2049 ticks was long enough to start the count afresh, and the redirect just sent
    // is the first of the new series.
    KT_EXPECT_EQ(d->rate_tokens, 1);
    eth_in->cnf.send_redirects = 0;
    d->rate_last = u32(jiffies) - 2049;
    rt_send_redirect(&a.skb);
    KT_EXPECT_EQ(icmp.count, sent + 1);
    dst_release(d);
    finish(kt);
}

KTEST(route_resolve, frag_needed_lowers_the_path_mtu) {
    ready();
    route_key key = {far_net | 9, 0, 0, 0, 0, 0, {0, 0}};
    ip_header iph = {};
    // IPv4 with a header of five words, 20 bytes. That is the header taken off the quoted 1500
    // when a report names no MTU.
    iph.version_ihl = 0x45;
    iph.total_length = 1500;
    iph.source = local_addr;
    iph.dest = far_net | 9;
    // report is the MTU named by the router, where 0 means it gave none. want_answer is the return
    // value and want_pmtu what the route then holds. The lock of 4 in the last row is the bit 1 <<
    // RTAX_MTU.
    struct { u16 report; u16 want_answer; u32 want_pmtu; u32 lock; } cases[] = {
        {1000, 1000, 1000, 0},
        {0, 576, 576, 0},           // 1500 less its header: the plateau below 1480
        {1600, 1492, 1492, 0},      // not below the quoted length: the plateau below it
        {300, 552, 552, 4},         // below min_pmtu: raised and locked
    };
    for (auto& c : cases) {
        rt_cache_entry* rt = nullptr;
        KT_EXPECT_EQ(ip_route_output_key(&rt, &key), 0);
        if (!rt) continue;
        KT_EXPECT_EQ(rt_frag_needed(&iph, c.report), c.want_answer);
        KT_EXPECT_EQ(dst_metric(&rt->dst, RTAX_MTU), c.want_pmtu);
        KT_EXPECT_EQ(dst_metric(&rt->dst, RTAX_LOCK), c.lock);
        // A lowered path MTU is not kept for good: the entry gets an expiry time, so a later
        // lookup can start again from the route's own value.
        KT_EXPECT(rt->dst.expires != 0);
        if (c.lock) {
            // Locked: later reports change nothing.
            rt_frag_needed(&iph, 1000);
            KT_EXPECT_EQ(dst_metric(&rt->dst, RTAX_MTU), 552u);
        }
        dst_release(&rt->dst);
        rt_cache_flush_now();
    }
    // No matching route: the report passes through unchanged.
    iph.dest = ip(203, 0, 113, 5);
    KT_EXPECT_EQ(rt_frag_needed(&iph, 1234), 1234);
    finish(kt);
}

KTEST(route_resolve, identification_comes_from_the_peer) {
    ready();
    route_key k1 = {far_net | 9, 0, 0, 0, 0, 0, {0, 0}};
    route_key k2 = {far_net | 10, 0, 0, 0, 0, 0, {0, 0}};
    rt_cache_entry *r1 = nullptr, *r2 = nullptr;
    KT_EXPECT_EQ(ip_route_output_key(&r1, &k1), 0);
    KT_EXPECT_EQ(ip_route_output_key(&r2, &k2), 0);
    ip_header h = {};
    h.dest = far_net | 9;
    // The peer's sequence starts at a hash of the destination and rises by one per packet. The
    // second destination has a peer of its own, so the two packets already sent to the first do
    // not move its start.
    __ip_select_ident(&h, r1);
    u16 first = h.ident;
    KT_EXPECT_EQ(first, u16(ip_id_hash(far_net | 9)));
    __ip_select_ident(&h, r1);
    KT_EXPECT_EQ(h.ident, u16(first + 1));
    h.dest = far_net | 10;
    __ip_select_ident(&h, r2);
    KT_EXPECT_EQ(h.ident, u16(ip_id_hash(far_net | 10)));
    // The sequence outlives the route: a flush and a new route continue it.
    inet_peer* p = r1->peer;
    // p was read beforehand because the flush may free both entries. The peer itself outlives them
    // and goes onto the idle list, which the non-null idle_pprev shows.
    dst_release(&r1->dst);
    dst_release(&r2->dst);
    rt_cache_flush_now();
    KT_EXPECT(p->idle_pprev != nullptr);
    KT_EXPECT_EQ(ip_route_output_key(&r1, &k1), 0);
    h.dest = far_net | 9;
    __ip_select_ident(&h, r1);
    KT_EXPECT_EQ(h.ident, u16(first + 2));
    dst_release(&r1->dst);
    finish(kt);
    // Both peers are idle once finish() has dropped the last route. They are removed one at a time
    // until none is left to take, so later cases do not continue their sequences.
    while (inet_peer_cleanup_once(0) == 0) {
    }
}

KTEST(route_resolve, source_for_options) {
    ready();
    route_key key = {far_net | 9, 0, 0, 0, 0, 0, {0, 0}};
    rt_cache_entry* rt = nullptr;
    KT_EXPECT_EQ(ip_route_output_key(&rt, &key), 0);
    u32 src = 0;
    rt_get_source(reinterpret_cast<u8*>(&src), rt);
    KT_EXPECT_EQ(src, local_addr);
    dst_release(&rt->dst);
    eth_in->cnf.forwarding = 1;
    arrival a;
    KT_EXPECT_EQ(ip_route_input(&a.skb, far_net | 9, ip(203, 0, 113, 9), 0, eth), 0);
    src = 0;
    rt_get_source(reinterpret_cast<u8*>(&src), route_of(a.skb));
    KT_EXPECT_EQ(src, local_addr);  // the FIB result's preferred source
    // Checked while the route is still held: finding the preferred source needed a FIB lookup, and
    // its reference must already be back.
    KT_EXPECT_EQ(fib_refs(), before.fi_refs);
    dst_release(a.skb.dst);
    finish(kt);
}

namespace {

// values and lengths are indexed by attribute type, so 13 slots cover types up to 12. types keeps
// the order of arrival instead. An attribute that is absent, or has less than four bytes of
// payload, leaves 0 in values.
struct parsed_msg {
    netlink_header h;
    rtmsg r;
    int types[12];
    int count;
    u32 values[13];  // first word of each attribute by type
    u16 lengths[13];
};

// Splits one route message into its header, body and attribute types in order.
bool parse_msg(const u8* at, u32 room, parsed_msg* out) {
    memset(out, 0, sizeof *out);
    // 28 is the 16-byte netlink header plus the 12-byte route body; attributes start right after.
    if (room < 28) return false;
    memcpy(&out->h, at, 16);
    memcpy(&out->r, at + 16, 12);
    if (out->h.msg_len > room) return false;
    for (u32 pos = 28; pos + 4 <= out->h.msg_len && out->count < 12;) {
        rtattr a;
        memcpy(&a, at + pos, 4);
        // A length below 4 could not even cover the attribute's own header, and 0 would keep the
        // loop in place. A type above 12 would index past the arrays.
        if (a.rta_len < 4 || a.rta_type > 12) return false;
        out->types[out->count++] = a.rta_type;
        out->lengths[a.rta_type] = a.rta_len;
        if (a.rta_len >= 8) memcpy(&out->values[a.rta_type], at + pos + 4, 4);
        pos += rta_align(a.rta_len);
    }
    return true;
}

}  // namespace

KTEST(route_resolve, route_messages_carry_their_attributes_in_order) {
    ready();
    // An output route through a gateway.
    route_key key = {far_net | 9, 0, 0, 0, 0x10, 0, {0, 0}};
    rt_cache_entry* rt = nullptr;
    KT_EXPECT_EQ(ip_route_output_key(&rt, &key), 0);
    rt->route_flags |= RCF_NOTIFY;
    sk_buff* skb = alloc_skb(NETLINK_DUMP_PART_SIZE, gfp_atomic);
    // Lent without a reference of its own, which is why the pointer is cleared before the buffer
    // is freed.
    skb->dst = &rt->dst;
    int n = rt_fill_route_msg(skb, 77, 5, RTM_NEWROUTE, 0);
    KT_EXPECT_EQ(n, int(skb->length));
    parsed_msg m;
    KT_EXPECT(parse_msg(skb->data, skb->length, &m));
    KT_EXPECT_EQ(m.h.msg_len, skb->length);
    KT_EXPECT_EQ(m.h.msg_type, RTM_NEWROUTE);
    KT_EXPECT_EQ(m.h.msg_flags, 0);
    KT_EXPECT_EQ(m.h.msg_seq, 5);
    KT_EXPECT_EQ(m.r.family, 2);
    KT_EXPECT_EQ(m.r.dst_len, 32);
    KT_EXPECT_EQ(m.r.src_len, 0);
    KT_EXPECT_EQ(m.r.tos, 0x10);
    KT_EXPECT_EQ(m.r.table, 254);
    KT_EXPECT_EQ(m.r.type, RTN_UNICAST);
    KT_EXPECT_EQ(m.r.flags, RCF_NOTIFY | 0x200u | 0x100u);  // the high half of the flags too
    int want_out[] = {RTA_DST, RTA_OIF, RTA_PREFSRC, RTA_GATEWAY, RTA_METRICS, RTA_CACHEINFO};
    KT_EXPECT_EQ(m.count, 6);
    for (int i = 0; i < 6; ++i) KT_EXPECT_EQ(m.types[i], want_out[i]);
    KT_EXPECT_EQ(m.values[RTA_DST], far_net | 9);
    KT_EXPECT_EQ(m.values[RTA_GATEWAY], gw_a);
    KT_EXPECT_EQ(m.values[RTA_PREFSRC], local_addr);
    // 4 bytes of attribute header and 32 of payload, whose first word is the entry's reference
    // count.
    KT_EXPECT_EQ(m.lengths[RTA_CACHEINFO], 36);
    KT_EXPECT_EQ(m.values[RTA_CACHEINFO], u32(rt->dst.refcount));
    // Too little room: nothing is left behind.
    skb_cut(skb, 0);
    // Leaves 40 bytes of room. The header and body take 28 and the destination 8, so the message
    // runs out of space partway, and the part already written has to be cut off again.
    skb->tail = skb->end - 40;
    skb->data = skb->tail;
    KT_EXPECT_EQ(rt_fill_route_msg(skb, 77, 5, RTM_NEWROUTE, 0), -1);
    KT_EXPECT_EQ(skb->length, 0u);
    skb->dst = nullptr;
    kfree_skb(skb);
    dst_release(&rt->dst);

    // An input route from a source, answered in a dump.
    eth_in->cnf.forwarding = 1;
    arrival a;
    KT_EXPECT_EQ(ip_route_input(&a.skb, far_net | 9, peer_addr, 0, eth), 0);
    skb = alloc_skb(NETLINK_DUMP_PART_SIZE, gfp_atomic);
    skb->dst = a.skb.dst;
    rt_fill_route_msg(skb, 77, 6, RTM_NEWROUTE, 1);
    KT_EXPECT(parse_msg(skb->data, skb->length, &m));
    KT_EXPECT_EQ(m.h.msg_flags, NETLINK_F_MULTI);
    KT_EXPECT_EQ(m.r.src_len, 32);
    // An input route adds its source after the destination and the arriving device at the very
    // end. The closing 1 in the call above marks the message as part of a dump.
    int want_in[] = {RTA_DST, RTA_SRC, RTA_OIF, RTA_PREFSRC, RTA_GATEWAY, RTA_METRICS,
                     RTA_CACHEINFO, RTA_IIF};
    KT_EXPECT_EQ(m.count, 8);
    for (int i = 0; i < 8; ++i) KT_EXPECT_EQ(m.types[i], want_in[i]);
    KT_EXPECT_EQ(m.values[RTA_IIF], u32(eth->if_index));
    KT_EXPECT_EQ(m.values[RTA_PREFSRC], local_addr);  // spec_dst for input routes
    skb->dst = nullptr;
    kfree_skb(skb);
    dst_release(a.skb.dst);
    finish(kt);
}

KTEST(route_resolve, dump_resumes_at_the_same_bucket_and_index) {
    ready();
    constexpr int routes = 300;
    // Routes 0 to 249 go to different hosts with tos 0; routes 250 to 299 repeat hosts 0 to 49
    // with tos 4. That makes 300 distinct keys, all still cached after their release.
    for (int i = 0; i < routes; ++i) {
        route_key key = {far_net | u32(i % 250), 0, 0, 0, u8(i < 250 ? 0 : 4), 0, {0, 0}};
        rt_cache_entry* rt = nullptr;
        KT_EXPECT_EQ(ip_route_output_key(&rt, &key), 0);
        if (rt) dst_release(&rt->dst);
    }
    KT_EXPECT_EQ(ipv4_dst_ops.entries, routes);
    static u8 seen[256][2];
    memset(seen, 0, sizeof seen);
    sk_buff request = {};
    netlink_dump_state cb = {};
    cb.request = &request;
    int parts = 0, total = 0;
    bool well_formed = true;
    // cb carries the position from one part to the next. A result of zero or less ends the dump.
    for (;;) {
        // Small parts, so that the dump has to stop and resume many times. (Moving the end
        // of a bigger buffer would leave its shared trailer behind.)
        sk_buff* skb = alloc_skb(600, gfp_atomic);
        int n = rt_netlink_dump(skb, &cb);
        if (n <= 0) {
            kfree_skb(skb);
            break;
        }
        ++parts;
        for (u32 pos = 0; pos < skb->length;) {
            parsed_msg m;
            if (!parse_msg(skb->data + pos, skb->length - pos, &m)) {
                well_formed = false;
                break;
            }
            ++total;
            u32 d = m.values[RTA_DST];
            if ((d & 0xffffff00) == far_net) ++seen[d & 0xff][m.r.tos ? 1 : 0];
            pos += netlink_align(m.h.msg_len);
        }
        kfree_skb(skb);
        // Stops a dump that keeps starting over and would never end.
        if (parts > 1000) break;
    }
    KT_EXPECT(well_formed);
    KT_EXPECT(parts > 10);
    KT_EXPECT_EQ(total, routes);
    // The total alone could hide one route skipped and another sent twice, so each must have been
    // seen exactly once: hosts 0 to 49 under both tos values, the others under tos 0 only.
    bool once = true;
    for (int i = 0; i < 250; ++i)
        if (seen[i][0] != 1 || seen[i][1] != (i < 50 ? 1 : 0)) once = false;
    KT_EXPECT(once);
    finish(kt);
}

KTEST(route_resolve, route_get_refuses_bad_requests) {
    ready();
    static u8 buf[128];
    // Builds a message with a single attribute at byte 28 and its payload at byte 32. A length
    // under 8 leaves the payload out, while msg_len still counts the padded size.
    auto request = [&](int type_a, u16 len_a, u32 value_a) -> netlink_header* {
        memset(buf, 0, sizeof buf);
        auto* h = reinterpret_cast<netlink_header*>(buf);
        h->msg_type = RTM_GETROUTE;
        h->msg_len = 28 + rta_align(len_a);
        reinterpret_cast<rtmsg*>(buf + 16)->family = 2;
        auto* a = reinterpret_cast<rtattr*>(buf + 28);
        a->rta_type = u16(type_a);
        a->rta_len = len_a;
        if (len_a >= 8) memcpy(buf + 32, &value_a, 4);
        return h;
    };
    rtattr* attrs[12];
    // The handler takes its attributes from a table with type n in slot n - 1, so the case can add
    // attributes that do not lie in buf.
    auto table = [&](netlink_header* h) {
        memset(attrs, 0, sizeof attrs);
        auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<u8*>(h) + 28);
        attrs[a->rta_type - 1] = a;
        return attrs;
    };
    sk_buff in = {};
    // An attribute needs 8 bytes, 4 of header and 4 of value; 4, 6 and 7 all fall short. Rows
    // without RTA_IIF ask for an output route, so they fail with the same errors as in
    // output_cases.
    struct { int type; u16 len; u32 value; int forwarding; int err; } cases[] = {
        {RTA_DST, 4, 0, 0, -EINVAL},     // no payload
        {RTA_DST, 6, 0, 0, -EINVAL},     // two bytes
        {RTA_IIF, 4, 0, 0, -EINVAL},
        {RTA_OIF, 7, 0, 0, -EINVAL},
        {RTA_IIF, 8, 99, 0, -ENODEV},    // no such interface
        {RTA_OIF, 8, 99, 0, -ENODEV},
        {RTA_DST, 8, ip(203, 0, 113, 5), 0, -ENETUNREACH},  // output: no route
        {RTA_SRC, 8, ip(192, 0, 2, 99), 0, -EINVAL},        // output: not our source
    };
    for (auto& c : cases) {
        eth_in->cnf.forwarding = c.forwarding;
        netlink_header* h = request(c.type, c.len, c.value);
        KT_EXPECT_EQ(rt_netlink_getroute(&in, h, table(h)), c.err);
    }
    // Input through eth to an unreachable place: the route's error is the answer.
    eth_in->cnf.forwarding = 1;
    netlink_header* h = request(RTA_IIF, 8, u32(eth->if_index));
    rtattr** t = table(h);
    static u8 dst_attr[8];
    auto* d = reinterpret_cast<rtattr*>(dst_attr);
    d->rta_type = RTA_DST;
    d->rta_len = 8;
    u32 unreachable = ip(203, 0, 113, 5);
    memcpy(dst_attr + 4, &unreachable, 4);
    t[RTA_DST - 1] = d;
    static u8 src_attr[8];
    auto* s = reinterpret_cast<rtattr*>(src_attr);
    s->rta_type = RTA_SRC;
    s->rta_len = 8;
    memcpy(src_attr + 4, &peer_addr, 4);
    t[RTA_SRC - 1] = s;
    // Every tos bit is set; the request still has to reach the unreachable route and return its
    // error, negated from the positive value kept in the entry.
    reinterpret_cast<rtmsg*>(buf + 16)->tos = 0xff;
    KT_EXPECT_EQ(rt_netlink_getroute(&in, h, t), -ENETUNREACH);
    finish(kt);
}

KTEST(route_resolve, link_failure_reports_and_expires_the_route) {
    ready();
    route_key key = {far_net | 9, 0, 0, 0, 0, 0, {0, 0}};
    rt_cache_entry* rt = nullptr;
    KT_EXPECT_EQ(ip_route_output_key(&rt, &key), 0);
    sk_buff skb = {};
    skb.dst = &rt->dst;
    rt->dst.ops->link_failure(&skb);
    KT_EXPECT_EQ(icmp.count, 1);
    KT_EXPECT_EQ(icmp.type, 3);
    KT_EXPECT_EQ(icmp.code, 1);
    // An expiry of 0 means that none is set, so when the tick counter itself reads 0 the entry
    // gets 1 instead.
    KT_EXPECT_EQ(rt->dst.expires, u32(jiffies) ? u32(jiffies) : 1u);
    // Due now: the may-go rule lets it go, even before it is idle.
    dst_release(&rt->dst);
    // Both ages are at their maximum, so age cannot be what lets the entry go; only its expiry
    // can. The entry is released but still in the cache, which keeps rt readable here.
    KT_EXPECT(rt_cache_may_go(rt, nullptr, 0xffffffff, 0xffffffff));
    finish(kt);
}
