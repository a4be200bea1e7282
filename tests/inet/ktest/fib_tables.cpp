// The FIB: longest prefix and priority order, the insertion flags, zombies, refused
// requests, shared route information, the routes that follow addresses, device death,
// /proc rows and the old route ioctl.
#include "fib_fixture.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>

using namespace fib_fixture;

namespace {

// Drives the routing tables through the fixture and checks what they answer. Each case empties
// them with reset(), inserts or removes routes as request objects or through addresses and the
// ioctl, then reads the outcome by lookup(), from the text rows of get_info, or from counters such
// as fib_zombie_count. The tables, both devices and the counters outlive a case, so expected
// counts hold only because of that reset, and a changed setting has to be put back by hand. Calls
// that mark or flush routes directly are made between rtnl_lock and rtnl_unlock.
constexpr u16 create = NETLINK_F_REQUEST | NETLINK_F_CREATE;

u32 zone_nodes_listed(u32 prefix) {
    // Room for 64 rows of 128 bytes, the same limit that is passed to get_info; routes beyond the
    // 64th would not be counted.
    char rows[128 * 64];
    int n = fib_table_main->get_info(fib_table_main, rows, 0, 64);
    u32 hits = 0;
    char want[16];
    snprintf(want, sizeof want, "\t%08X\t", prefix);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j + 10 < 128; ++j)
            if (!memcmp(rows + i * 128 + j, want, 10)) {
                ++hits;
                // One hit settles the row, so a row is counted once even if the pattern occurs in
                // two columns.
                break;
            }
    return hits;
}

}  // namespace

KTEST(fib, longest_prefix_then_lowest_priority) {
    reset();
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(10, 0, 0, 0), 8).via(ip(203, 0, 113, 1)).insert(), 0);
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(10, 1, 0, 0), 16).via(ip(203, 0, 113, 2)).insert(), 0);
    // The larger metric goes in first, so a table that answered with its oldest route would give
    // gateway .5 and fail the check below.
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(20, 0, 0, 0), 8).via(ip(203, 0, 113, 5)).metric(5).insert(), 0);
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(20, 0, 0, 0), 8).via(ip(203, 0, 113, 6)).metric(1).insert(), 0);
    answer a = lookup(ip(10, 1, 2, 3));
    KT_EXPECT_EQ(a.err, 0);
    KT_EXPECT_EQ(a.prefixlen, 16);
    KT_EXPECT_EQ(a.gw, ip(203, 0, 113, 2));
    KT_EXPECT_EQ(lookup(ip(10, 2, 0, 1)).gw, ip(203, 0, 113, 1));
    KT_EXPECT_EQ(lookup(ip(20, 9, 9, 9)).gw, ip(203, 0, 113, 6));
    // Neither table covers 30.0.0.1. A single table reports no match as a positive value; the
    // combined lookup turns that into -ENETUNREACH.
    KT_EXPECT_EQ(lookup(ip(30, 0, 0, 1)).err, -ENETUNREACH);
}

KTEST(fib, insertion_flags) {
    reset();
    u32 d = ip(10, 0, 0, 0), g1 = ip(203, 0, 113, 1), g2 = ip(203, 0, 113, 2);
    KT_EXPECT_EQ(request(RTN_UNICAST, d, 8).via(g1).insert(), 0);
    // An identical route is refused even without NETLINK_F_EXCL.
    KT_EXPECT_EQ(request(RTN_UNICAST, d, 8).via(g1).insert(), -EEXIST);
    // With NETLINK_F_EXCL the existing prefix is enough to refuse, although the gateway differs.
    KT_EXPECT_EQ(request(RTN_UNICAST, d, 8, create | NETLINK_F_EXCL).via(g2).insert(), -EEXIST);
    // Without NETLINK_F_CREATE nothing new may be added, and the route through g1 does not stand
    // in for one through g2.
    KT_EXPECT_EQ(request(RTN_UNICAST, d, 8, NETLINK_F_REQUEST).via(g2).insert(), -ENOENT);
    // Append goes behind the first; replace takes the first's place.
    KT_EXPECT_EQ(request(RTN_UNICAST, d, 8, create | NETLINK_F_APPEND).via(g2).insert(), 0);
    KT_EXPECT_EQ(lookup(ip(10, 0, 0, 9)).gw, g1);
    KT_EXPECT_EQ(zone_nodes_listed(d), 2u);
    u32 g3 = ip(203, 0, 113, 3);
    KT_EXPECT_EQ(request(RTN_UNICAST, d, 8, create | NETLINK_F_REPLACE).via(g3).insert(), 0);
    KT_EXPECT_EQ(lookup(ip(10, 0, 0, 9)).gw, g3);
    // The count stays at two: g3 took the place of g1, and the appended g2 is still behind it.
    KT_EXPECT_EQ(zone_nodes_listed(d), 2u);
    // Without append a same-priority route goes in front.
    u32 g4 = ip(203, 0, 113, 4);
    KT_EXPECT_EQ(request(RTN_UNICAST, d, 8).via(g4).insert(), 0);
    KT_EXPECT_EQ(lookup(ip(10, 0, 0, 9)).gw, g4);
}

KTEST(fib, deleting_the_last_route_leaves_a_reusable_zombie) {
    reset();
    u32 d = ip(10, 5, 0, 0), g = ip(203, 0, 113, 1);
    KT_EXPECT_EQ(request(RTN_UNICAST, d, 16).via(g).insert(), 0);
    // Besides checking the route, this lookup marks the node as accessed, which the flush check
    // after the removal depends on.
    KT_EXPECT_EQ(lookup(ip(10, 5, 1, 1)).err, 0);
    cache_flushes = 0;
    // The timer may still be running from earlier work, so its state is noted before the removal.
    // The check below accepts a timer armed now, one armed already, or one that has fired and
    // raised cache_flushes.
    int pending = timer_pending(&rt_flush_timer);
    KT_EXPECT_EQ(request(RTN_UNICAST, d, 16).via(g).remove(), 0);
    KT_EXPECT_EQ(lookup(ip(10, 5, 1, 1)).err, -ENETUNREACH);
    KT_EXPECT_EQ(fib_zombie_count, 1u);
    // The accessed node's removal asks for a route-cache flush.
    KT_EXPECT(timer_pending(&rt_flush_timer) || pending || cache_flushes);
    char row[128 * 4];
    KT_EXPECT_EQ(fib_table_main->get_info(fib_table_main, row, 0, 4), 1);
    // A row is 127 characters of padded text and a newline, with no terminating NUL, hence the
    // memcmp on a fixed length below.
    KT_EXPECT_EQ(row[127], '\n');
    KT_EXPECT(!memcmp(row, "fibt0\t0A050000\tCB007101\t0002\t", 29));  // gateway, not up
    // A zombie is still listed but no longer counts as a route, so a second removal finds nothing.
    KT_EXPECT_EQ(request(RTN_UNICAST, d, 16).via(g).remove(), -ESRCH);
    KT_EXPECT_EQ(request(RTN_UNICAST, d, 16).via(g).insert(), 0);
    // Still one row: the insertion revived the zombie instead of adding a node beside it, and the
    // flags column goes from 0002 back to 0003.
    KT_EXPECT_EQ(fib_table_main->get_info(fib_table_main, row, 0, 4), 1);
    KT_EXPECT(!memcmp(row, "fibt0\t0A050000\tCB007101\t0003\t", 29));
    KT_EXPECT_EQ(lookup(ip(10, 5, 1, 1)).err, 0);
}

KTEST(fib, the_129th_zombie_flushes_both_tables) {
    reset();
    for (u32 i = 0; i < 129; ++i) {
        u32 d = ip(60, i, 0, 0);
        request(RTN_UNICAST, d, 16).via(ip(203, 0, 113, 1)).insert();
        request(RTN_UNICAST, d, 16).via(ip(203, 0, 113, 1)).remove();
        // After pass 127 the count is 128 and nothing has been flushed. The last pass makes the
        // 129th zombie, which triggers the flush, so its count is checked after the loop as 0.
        if (i < 128) KT_EXPECT_EQ(fib_zombie_count, i + 1);
    }
    KT_EXPECT_EQ(fib_zombie_count, 0u);
    char row[128];
    KT_EXPECT_EQ(fib_table_main->get_info(fib_table_main, row, 0, 1), 0);
}

KTEST(fib, refused_requests) {
    reset();
    KT_EXPECT_EQ(add_address(ip(192, 0, 2, 1), 24, ip(192, 0, 2, 255)), 0);
    u32 g = ip(203, 0, 113, 1);
    struct {
        const char* what;
        request req;
        int want;
    } cases[] = {
        {"bits outside the mask", request(RTN_UNICAST, ip(10, 1, 0, 0), 8).via(g), -EINVAL},
        {"prefix length 33", request(RTN_UNICAST, ip(10, 1, 0, 0), 33).via(g), -EINVAL},
        {"unreachable with a gateway", request(RTN_UNREACHABLE, ip(10, 0, 0, 0), 8).via(g), -EINVAL},
        {"unicast of host scope with a gateway",
         request(RTN_UNICAST, ip(10, 0, 0, 0), 8).via(g).scope(RT_SCOPE_HOST), -EINVAL},
        {"local of link scope", request(RTN_LOCAL, ip(10, 0, 0, 0), 8).dev().scope(RT_SCOPE_LINK), -EINVAL},
        {"metric number 10", request(RTN_UNICAST, ip(10, 0, 0, 0), 8).via(g).with_metric(10, 1), -EINVAL},
        {"preferred source not local", request(RTN_UNICAST, ip(10, 0, 0, 0), 8).via(g).source(ip(10, 9, 9, 9)),
         -EINVAL},
        {"route type above the table", request(12, ip(10, 0, 0, 0), 8), -EINVAL},
        {"gateway through no route", request(RTN_UNICAST, ip(10, 0, 0, 0), 8).via(ip(198, 51, 100, 1), false),
         -ENETUNREACH},
    };
    for (auto& c : cases) {
        int got = c.req.insert();
        if (got != c.want) ktest_fail(kt, __FILE__, __LINE__, c.what, got, c.want);
    }
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(10, 0, 0, 0), 8).via(g).remove(), -ESRCH);
    // A preferred source that is local, and a gateway found through the device's subnet.
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(10, 0, 0, 0), 8).via(ip(192, 0, 2, 7), false).source(ip(192, 0, 2, 1))
                     .insert(), 0);
    answer a = lookup(ip(10, 3, 3, 3));
    KT_EXPECT_EQ(a.err, 0);
    // The gateway was resolved through the connected subnet, so the next hop has link scope.
    KT_EXPECT_EQ(a.fi ? a.fi->nh.scope : 0, RT_SCOPE_LINK);
}

KTEST(fib, reject_routes_stop_the_table_lookup) {
    reset();
    struct {
        int type, err;
    } cases[] = {{RTN_BLACKHOLE, -EINVAL}, {RTN_UNREACHABLE, -EHOSTUNREACH}, {RTN_PROHIBIT, -EACCES},
                 {RTN_THROW, -EAGAIN}};
    u32 i = 0;
    for (auto& c : cases) {
        u32 d = ip(40 + i++, 0, 0, 0);
        KT_EXPECT_EQ(request(c.type, d, 8).insert(), 0);
        route_key key{};
        key.dest = d | 0x10203;
        fib_result res{};
        KT_EXPECT_EQ(fib_table_main->lookup(fib_table_main, &key, &res), c.err);
        // A reject route hands back no route information, so there is no reference to drop here.
        KT_EXPECT(!res.fi);
        // The combined lookup hides the particular reject error: all four types come out as
        // -ENETUNREACH, which is why the table is asked directly above.
        KT_EXPECT_EQ(lookup(key.dest).err, -ENETUNREACH);
    }
}

KTEST(fib, routes_through_one_gateway_share_their_information) {
    reset();
    u32 g = ip(203, 0, 113, 9);
    u32 before = fib_info_count;
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(10, 0, 0, 0), 8).via(g).insert(), 0);
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(11, 0, 0, 0), 8).via(g).insert(), 0);
    fib_info* fi = lookup(ip(10, 0, 0, 1)).fi;
    KT_EXPECT(fi && fi == lookup(ip(11, 0, 0, 1)).fi);
    KT_EXPECT_EQ(fi ? fi->table_refs : 0, 2u);
    // Two routes that differ only in their prefix add one record, not two.
    KT_EXPECT_EQ(fib_info_count, before + 1);
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(11, 0, 0, 0), 8).via(g).remove(), 0);
    KT_EXPECT_EQ(fi ? fi->table_refs : 0, 2u);  // the zombie still holds it
    rtnl_lock();
    fib_flush_tables();
    rtnl_unlock();
    KT_EXPECT_EQ(fi ? fi->table_refs : 0, 1u);
    KT_EXPECT(fi && !fi->dead);
    KT_EXPECT_EQ(lookup(ip(10, 0, 0, 1)).fi, fi);
}

KTEST(fib, address_routes_appear_and_vanish) {
    reset();
    KT_EXPECT_EQ(add_address(ip(192, 168, 1, 1), 24, ip(192, 168, 1, 255)), 0);
    // The expected types serve twice: as written while the address exists, and after its deletion
    // with the 192.168.1.x entries turned to unicast. The 0.x, limited broadcast and multicast
    // entries keep their type without any address.
    struct {
        u32 addr;
        int type;
    } local_table[] = {{ip(192, 168, 1, 1), RTN_LOCAL}, {ip(192, 168, 1, 255), RTN_BROADCAST},
                       {ip(192, 168, 1, 0), RTN_BROADCAST}, {ip(192, 168, 1, 7), RTN_UNICAST},
                       {ip(0, 1, 2, 3), RTN_BROADCAST}, {ip(255, 255, 255, 255), RTN_BROADCAST},
                       {ip(224, 0, 0, 5), RTN_MULTICAST}, {ip(8, 8, 4, 4), RTN_UNICAST}};
    for (auto& c : local_table) KT_EXPECT_EQ(inet_addr_type(c.addr), c.type);
    answer net = lookup(ip(192, 168, 1, 7));
    KT_EXPECT_EQ(net.type, RTN_UNICAST);
    KT_EXPECT_EQ(net.prefixlen, 24);
    // The subnet route carries the address it came from as its preferred source.
    KT_EXPECT_EQ(net.fi ? net.fi->prefsrc : 0, ip(192, 168, 1, 1));
    netdevice* dev = ip_dev_find(ip(192, 168, 1, 1));
    KT_EXPECT(dev == device());
    // ip_dev_find returns the device with a reference held, which the caller has to give back.
    if (dev) dev_put(dev);
    KT_EXPECT(!ip_dev_find(ip(192, 168, 1, 7)));

    // A second address in the subnet is secondary and keeps the shared broadcast.
    KT_EXPECT_EQ(add_address(ip(192, 168, 1, 2), 24, ip(192, 168, 1, 255)), 0);
    inet_ifaddr* second = in_dev()->ifa_list ? in_dev()->ifa_list->next : nullptr;
    KT_EXPECT(second && (second->flags & IFA_F_SECONDARY));
    // The address and prefix length alone make a duplicate; leaving out the broadcast does not
    // make it a new address.
    KT_EXPECT_EQ(add_address(ip(192, 168, 1, 2), 24), -EEXIST);
    KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 2)), RTN_LOCAL);
    u32 spec = 0, tag = 0;
    // The sender is on the device's own subnet: directly reachable.
    KT_EXPECT_EQ(fib_check_source(ip(192, 168, 1, 9), ip(192, 168, 1, 1), 0, 0, device(), &spec, &tag), 1);
    KT_EXPECT_EQ(spec, ip(192, 168, 1, 1));

    // Deleting the primary takes its secondary and every route with it.
    rtnl_lock();
    // The second argument is the link that points to the entry to delete, so the list head stands
    // for the first address, here the primary.
    inet_ifaddr_delete(in_dev(), &in_dev()->ifa_list, 0);
    rtnl_unlock();
    KT_EXPECT(!in_dev()->ifa_list);
    for (auto& c : local_table) KT_EXPECT_EQ(inet_addr_type(c.addr), (c.addr >> 24) == 192 ? RTN_UNICAST : c.type);
    KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 2)), RTN_UNICAST);
    reset();
    KT_EXPECT_EQ(lookup(ip(192, 168, 1, 7)).err, -ENETUNREACH);

    // A /32 whose address is its prefix gets neither network nor network broadcast routes.
    KT_EXPECT_EQ(add_address(ip(192, 0, 2, 9), 32), 0);
    KT_EXPECT_EQ(lookup(ip(192, 0, 2, 9)).type, RTN_LOCAL);
    char rows[128 * 4];
    // The address lives in the local table alone, so the main table has no row to print.
    KT_EXPECT_EQ(fib_table_main->get_info(fib_table_main, rows, 0, 4), 0);
    reset();

    // Two addresses sharing a broadcast: deleting one keeps the broadcast route.
    KT_EXPECT_EQ(add_address(ip(10, 1, 0, 1), 16, ip(10, 255, 255, 255)), 0);
    KT_EXPECT_EQ(add_address(ip(10, 2, 0, 1), 16, ip(10, 255, 255, 255)), 0);
    rtnl_lock();
    inet_ifaddr_delete(in_dev(), &in_dev()->ifa_list, 0);
    rtnl_unlock();
    KT_EXPECT_EQ(inet_addr_type(ip(10, 255, 255, 255)), RTN_BROADCAST);
    KT_EXPECT_EQ(inet_addr_type(ip(10, 1, 0, 1)), RTN_UNICAST);
    KT_EXPECT_EQ(inet_addr_type(ip(10, 2, 0, 1)), RTN_LOCAL);
    reset();
}

KTEST(fib, a_device_going_down_spares_only_its_local_routes) {
    reset();
    KT_EXPECT_EQ(add_address(ip(192, 168, 7, 1), 24), 0);
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(10, 0, 0, 0), 8).via(ip(203, 0, 113, 1)).insert(), 0);
    rtnl_lock();
    // Marks the device's routes dead but, with a last argument of 0, leaves those for its local
    // addresses; the flush then removes what was marked. The later call with 2 takes the local
    // ones as well.
    fib_sync_dead(0, device(), 0);
    fib_flush_tables();
    rtnl_unlock();
    KT_EXPECT_EQ(lookup(ip(192, 168, 7, 1)).type, RTN_LOCAL);
    KT_EXPECT_EQ(lookup(ip(10, 1, 1, 1)).err, -ENETUNREACH);
    KT_EXPECT_EQ(lookup(ip(192, 168, 7, 5)).err, -ENETUNREACH);
    rtnl_lock();
    fib_sync_dead(0, device(), 2);
    fib_flush_tables();
    rtnl_unlock();
    KT_EXPECT_EQ(lookup(ip(192, 168, 7, 1)).err, -ENETUNREACH);
    reset();
}

KTEST(fib, proc_rows_are_128_bytes_with_the_mss_column) {
    reset();
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(10, 0, 0, 0), 8).via(ip(203, 0, 113, 1)).metric(3).insert(), 0);
    // Both metrics go into the same nested attribute. The row shows the MSS with 40 bytes of
    // headers added, 1400 as 1440, and the round trip time divided by eight, 80 as 10.
    KT_EXPECT_EQ(request(RTN_UNICAST, ip(10, 9, 0, 0), 16).via(ip(203, 0, 113, 1)).with_metric(RTAX_ADVMSS, 1400)
                     .with_metric(RTAX_RTT, 80).insert(), 0);
    char rows[128 * 4];
    // The rows come longest prefix first, so the /16 precedes the /8 that was inserted before it.
    KT_EXPECT_EQ(fib_table_main->get_info(fib_table_main, rows, 0, 4), 2);
    char want[128];
    snprintf(want, sizeof want, "%-127s",
             "fibt0\t0A090000\tCB007101\t0003\t0\t0\t0\tFFFF0000\t1440\t0\t10");
    // Overwrites the newline with a NUL so that the row compares as a string with the 127 padded
    // characters in want.
    rows[127] = 0;
    KT_EXPECT_STREQ(rows, want);
    // With no MSS metric set, the column still has the 40 header bytes added to zero.
    snprintf(want, sizeof want, "%-127s", "fibt0\t0A000000\tCB007101\t0003\t0\t0\t3\tFF000000\t40\t0\t0");
    rows[255] = 0;
    KT_EXPECT_STREQ(rows + 128, want);
    // Skipping rows: the second call starts behind the first route.
    KT_EXPECT_EQ(fib_table_main->get_info(fib_table_main, rows, 1, 4), 1);
    rows[127] = 0;
    KT_EXPECT_STREQ(rows, want);
}

KTEST(fib, old_route_ioctl_records) {
    reset();
    KT_EXPECT_EQ(add_address(ip(192, 0, 2, 1), 24), 0);
    auto sa = [](u8* s, u32 addr) {
        s[0] = 0;
        s[1] = 2;
        s[4] = u8(addr >> 24), s[5] = u8(addr >> 16), s[6] = u8(addr >> 8), s[7] = u8(addr);
    };
    auto record = [&](u32 dst, u32 mask, u32 gw, u16 flags, s16 metric) {
        rtentry rt{};
        sa(rt.rt_dst, dst);
        sa(rt.rt_genmask, mask);
        if (gw) sa(rt.rt_gateway, gw);
        rt.rt_flags = flags;
        rt.rt_metric = metric;
        return rt;
    };
    rtentry holes = record(ip(10, 0, 0, 0), ip(255, 0, 255, 0), ip(192, 0, 2, 7), RTF_UP | RTF_GATEWAY, 0);
    KT_EXPECT_EQ(ip_rt_ioctl(SIOCADDRT, &holes), -EINVAL);
    rtentry no_gw = record(ip(10, 0, 0, 0), ip(255, 0, 0, 0), 0, RTF_UP | RTF_GATEWAY, 0);
    KT_EXPECT_EQ(ip_rt_ioctl(SIOCADDRT, &no_gw), -EINVAL);
    KT_EXPECT_EQ(ip_rt_ioctl(SIOCRTMSG, &no_gw), -EINVAL);
    rtentry host = record(ip(10, 1, 0, 0), ip(255, 255, 0, 0), ip(192, 0, 2, 7), RTF_UP | RTF_GATEWAY | RTF_HOST, 1);
    KT_EXPECT_EQ(ip_rt_ioctl(SIOCADDRT, &host), 0);
    answer a = lookup(ip(10, 1, 0, 0));
    KT_EXPECT_EQ(a.prefixlen, 32);
    KT_EXPECT_EQ(a.gw, ip(192, 0, 2, 7));
    // The record's metric counts from one: 1 is stored as priority 0.
    KT_EXPECT_EQ(a.fi ? a.fi->priority : 99, 0u);
    KT_EXPECT_EQ(a.fi ? a.fi->protocol : 0, RTPROT_BOOT);
    KT_EXPECT_EQ(lookup(ip(10, 1, 0, 1)).err, -ENETUNREACH);
    rtentry reject = record(ip(10, 2, 0, 0), ip(255, 255, 0, 0), 0, RTF_UP | RTF_REJECT, 0);
    KT_EXPECT_EQ(ip_rt_ioctl(SIOCADDRT, &reject), 0);
    route_key key{};
    key.dest = ip(10, 2, 3, 4);
    fib_result res{};
    // Asked of the table itself, because lookup() would report -ENETUNREACH for a reject route.
    KT_EXPECT_EQ(fib_table_main->lookup(fib_table_main, &key, &res), -EHOSTUNREACH);
    KT_EXPECT_EQ(ip_rt_ioctl(SIOCDELRT, &host), 0);
    KT_EXPECT_EQ(ip_rt_ioctl(SIOCDELRT, &host), -ESRCH);
    // An MSS metric comes as an MTU; one shorter than the headers is refused.
    const u32 mtus[] = {0, 39, 40, 576};
    for (u32 mtu : mtus) {
        rtentry mss = record(ip(10, 3, 0, 0), ip(255, 255, 0, 0), ip(192, 0, 2, 7), RTF_UP | RTF_GATEWAY | RTF_MSS, 0);
        mss.rt_mtu = mtu;
        KT_EXPECT_EQ(ip_rt_ioctl(SIOCADDRT, &mss), mtu < 40 ? -EINVAL : 0);
        if (mtu < 40) continue;
        answer m = lookup(ip(10, 3, 0, 0));
        // The metrics array starts at metric number 1, hence the index less one. An MTU of 576 is
        // stored as an MSS of 536, and 40, the smallest accepted, as 0.
        KT_EXPECT_EQ(m.fi ? m.fi->metrics[RTAX_ADVMSS - 1] : 99u, mtu - 40);
        KT_EXPECT_EQ(ip_rt_ioctl(SIOCDELRT, &mss), 0);
    }
    reset();
}

KTEST(fib, reverse_path_filter_refuses_a_source_behind_another_device) {
    reset();
    KT_EXPECT_EQ(add_address(ip(192, 168, 9, 1), 24), 0);
    request other(RTN_UNICAST, ip(10, 0, 0, 0), 8);
    other.via(ip(203, 0, 113, 1));
    other.oif = other_device()->if_index;
    KT_EXPECT_EQ(other.insert(), 0);
    u32 spec = 0, tag = 0;
    // Filtering off: accepted, answered from the arriving device's address.
    KT_EXPECT_EQ(fib_check_source(ip(10, 1, 1, 1), ip(192, 168, 9, 1), 0, 0, device(), &spec, &tag), 0);
    KT_EXPECT_EQ(spec, ip(192, 168, 9, 1));
    // On for the device alone: still accepted; on globally and for the device: refused.
    in_dev()->cnf.rp_filter = 1;
    KT_EXPECT_EQ(fib_check_source(ip(10, 1, 1, 1), ip(192, 168, 9, 1), 0, 0, device(), &spec, &tag), 0);
    inet_devconf_all.rp_filter = 1;
    KT_EXPECT_EQ(fib_check_source(ip(10, 1, 1, 1), ip(192, 168, 9, 1), 0, 0, device(), &spec, &tag), -EINVAL);
    // A source on the device's own subnet passes the filter.
    KT_EXPECT_EQ(fib_check_source(ip(192, 168, 9, 7), ip(192, 168, 9, 1), 0, 0, device(), &spec, &tag), 1);
    // No route back at all: refused under the filter.
    KT_EXPECT_EQ(fib_check_source(ip(172, 16, 0, 1), ip(192, 168, 9, 1), 0, 0, device(), &spec, &tag), -EINVAL);
    // Both settings outlive the case: one is global and the other belongs to a device that is set
    // up only once. Left on, they would change the source checks of other cases.
    inet_devconf_all.rp_filter = 0;
    in_dev()->cnf.rp_filter = 0;
    // With the filter off, even a source with no route back is accepted.
    KT_EXPECT_EQ(fib_check_source(ip(172, 16, 0, 1), ip(192, 168, 9, 1), 0, 0, device(), &spec, &tag), 0);
    // A device without IPv4 state refuses everything.
    netdevice bare{};
    KT_EXPECT_EQ(fib_check_source(ip(10, 1, 1, 1), ip(192, 168, 9, 1), 0, 0, &bare, &spec, &tag), -EINVAL);
    reset();
}
