// The FIB's two tables and what the rest of IPv4 asks of them: lookups in table order,
// address classification, source validation, and the routes that follow addresses and
// devices as they come and go.
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/netdevice.h>
#include <tavek/notifier.h>
#include <tavek/arp.h>
#include <tavek/proc_fs.h>
#include <asm/page.h>
#include <tavek/rtnetlink.h>
#include <tavek/netlink.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

extern "C" {
// Connects the two routing tables to the rest of IPv4. Lookups try the local table and then the
// main one, and a successful result holds a reference that is dropped with fib_res_put. Address
// and device notifiers call fib_add_ifaddr and fib_del_ifaddr, which use kernel_request to put
// local, broadcast and prefix routes into the tables or take them out. Routes that died with a
// device or address are swept by fib_flush_tables. fib_boot_init creates both tables; until then
// the pointers are null and the functions here test for that.
constinit fib_route_table* fib_table_local = nullptr;
constinit fib_route_table* fib_table_main = nullptr;
}

namespace {

constexpr u32 host_mask = 0xffffffff;

bool zero_net(u32 a) { return (a & 0xff000000) == 0; }
bool class_e_or_limited(u32 a) { return (a & 0xf0000000) == 0xf0000000; }
bool multicast(u32 a) { return (a & 0xf0000000) == 0xe0000000; }

// Announces a route the kernel keeps for an address, as a request of its own.
void kernel_request(int msg_type, int route_type, u32 dst, int dst_len, const inet_ifaddr* ifa) {
    fib_route_table* tb = route_type == RTN_UNICAST ? fib_table_main : fib_table_local;
    if (!tb) return;
    netlink_header n{};
    n.msg_len = NETLINK_HDRLEN + sizeof(rtmsg);
    n.msg_type = u16(msg_type);
    // Append without replace or exclusive lets a route stand beside others of the same key and
    // priority, while an exact duplicate is refused with -EEXIST.
    n.msg_flags = NETLINK_F_REQUEST | NETLINK_F_CREATE | NETLINK_F_APPEND;
    rtmsg r{};
    r.dst_len = u8(dst_len);
    r.table = tb->id;
    r.protocol = RTPROT_KERNEL;
    r.scope = route_type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
    r.type = u8(route_type);
    u32 dest = dst, prefsrc = ifa->local;
    s32 oif = ifa->ifa_dev->dev->if_index;
    fib_route_attrs rta{};
    rta.dst = &dest;
    rta.prefsrc = &prefsrc;
    rta.oif = &oif;
    if (msg_type == RTM_NEWROUTE) tb->insert(tb, &r, &rta, &n, nullptr);
    else tb->remove(tb, &r, &rta, &n, nullptr);
}

// The tables are swept only if fib_sync_dead reports something, but the route cache and the
// device's ARP entries are flushed in either case. Callers pass force 0 for a device going down, 1
// when its last address is gone and 2 when it is unregistered.
void fib_device_disable(netdevice* dev, int force) {
    if (fib_sync_dead(0, dev, force)) fib_flush_tables();
    rt_cache_schedule_flush(0);
    arp_flush_device(dev);
}

int fib_addr_event(notifier_block*, unsigned long event, void* data) {
    auto* ifa = static_cast<inet_ifaddr*>(data);
    if (event == NETDEV_ADDR_UP) {
        fib_add_ifaddr(ifa);
        rt_cache_schedule_flush(-1);
    } else if (event == NETDEV_ADDR_DOWN) {
        fib_del_ifaddr(ifa);
        if (!ifa->ifa_dev->ifa_list) fib_device_disable(ifa->ifa_dev->dev, 1);
        else rt_cache_schedule_flush(-1);
    }
    return NOTIFY_DONE;
}

int fib_device_event(notifier_block*, unsigned long event, void* data) {
    auto* dev = static_cast<netdevice*>(data);
    // Handled before the in_device test, so the cleanup also runs for a device that has no
    // in_device.
    if (event == NETDEV_UNREGISTER) {
        fib_device_disable(dev, 2);
        return NOTIFY_DONE;
    }
    in_device* in_dev = __in_dev_get(dev);
    if (!in_dev) return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        // fib_add_ifaddr stops after the local route while a device is down, so the addresses are
        // added again here to get their broadcast and prefix routes.
        for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->next) fib_add_ifaddr(ifa);
        rt_cache_schedule_flush(-1);
        break;
    case NETDEV_DOWN:
        fib_device_disable(dev, 0);
        break;
    case NETDEV_CHANGE:
    case NETDEV_CHANGEMTU:
        rt_cache_schedule_flush(0);
        break;
    }
    return NOTIFY_DONE;
}

constinit notifier_block fib_addr_notifier = {fib_addr_event, nullptr, 0};
constinit notifier_block fib_device_notifier = {fib_device_event, nullptr, 0};

// Every row is exactly 128 bytes, so a file offset maps straight to a row number. Offset 300 with
// length 256 gives row 2 and count 2; *start skips 44 bytes into the first row and 212 bytes are
// returned, so the next read begins at 512, the start of row 4. Only the main table is listed.
int fib_proc_route(char* buffer, char** start, long offset, int length) {
    long row = offset / 128;
    int count = (length + 127) / 128;
    if (count > int(PAGE_SIZE / 128)) count = int(PAGE_SIZE / 128);
    char* pos = buffer;
    if (row == 0 && count > 0) {
        snprintf(pos, 128, "%-127s",
                 "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
        // snprintf puts its terminating zero in the last byte; the newline replaces it to keep the
        // row at 128 bytes.
        pos[127] = '\n';
        pos += 128;
        --count;
    }
    // Row 0 of the file is the header, so file row n is table row n - 1.
    if (fib_table_main && count > 0)
        pos += 128 * fib_table_main->get_info(fib_table_main, pos, row > 0 ? int(row - 1) : 0, count);
    *start = buffer + offset % 128;
    long produced = long(pos - *start);
    // With no rows written, pos can lie before *start, which means end of file.
    if (produced < 0) produced = 0;
    return int(produced > length ? length : produced);
}

}  // namespace

extern "C" {

// Any nonzero answer from the local table, an error included, moves on to the main one, and every
// failure reaches the caller as -ENETUNREACH.
int fib_route_lookup(const route_key* key, fib_result* res) {
    if (fib_table_local && fib_table_local->lookup(fib_table_local, key, res) == 0) return 0;
    if (fib_table_main && fib_table_main->lookup(fib_table_main, key, res) == 0) return 0;
    return -ENETUNREACH;
}

void fib_choose_default(const route_key* key, fib_result* res) {
    if (fib_table_main) fib_table_main->select_default(fib_table_main, key, res);
}

int inet_addr_type(u32 addr) {
    if (zero_net(addr) || class_e_or_limited(addr)) return RTN_BROADCAST;
    if (multicast(addr)) return RTN_MULTICAST;
    if (!fib_table_local) return RTN_BROADCAST;
    route_key key{};
    key.dest = addr;
    fib_result res{};
    // An address the local table does not know counts as unicast, meaning somebody else's.
    int type = RTN_UNICAST;
    if (fib_table_local->lookup(fib_table_local, &key, &res) == 0) {
        type = res.type;
        fib_res_put(&res);
    }
    return type;
}

netdevice* ip_dev_find(u32 addr) {
    if (!fib_table_local) return nullptr;
    route_key key{};
    key.dest = addr;
    fib_result res{};
    if (fib_table_local->lookup(fib_table_local, &key, &res)) return nullptr;
    netdevice* dev = nullptr;
    // The hold is taken while the result still keeps the route, and the caller must drop it. A
    // match on a broadcast route yields null.
    if (res.type == RTN_LOCAL && (dev = res.fi->nh.dev)) dev_hold(dev);
    fib_res_put(&res);
    return dev;
}

// Looks up the route back to the sender, with source and destination swapped. Returns -EINVAL to
// reject the packet, 1 when the next hop's scope is host or narrower, and 0 otherwise; spec_dst
// receives the address to use as our own.
int fib_check_source(u32 src, u32 dst, u8 tos, int oif, netdevice* dev, u32* spec_dst, u32* itag) {
    route_key key{};
    key.dest = src;
    key.source = dst;
    key.tos = tos;
    key.in_ifindex = oif;
    in_device* in_dev = __in_dev_get(dev);
    if (!in_dev) return -EINVAL;
    bool no_addr = !in_dev->ifa_list;
    bool rpf = IN_DEV_BOTH_CONF(in_dev, rp_filter);
    fib_result res{};
    if (fib_route_lookup(&key, &res)) goto last_resort;
    if (res.type != RTN_UNICAST) {
        fib_res_put(&res);
        return -EINVAL;
    }
    *spec_dst = res.fi->prefsrc ? res.fi->prefsrc : fib_result_prefsrc(&res);
    *itag = 0;
    if (res.fi->nh.dev == dev) {
        int ret = res.fi->nh.scope >= RT_SCOPE_HOST;
        fib_res_put(&res);
        return ret;
    }
    fib_res_put(&res);
    // An arrival device without addresses cannot be judged by its routes, so it is treated like a
    // source with no route at all.
    if (no_addr) goto last_resort;
    if (rpf) return -EINVAL;
    // The route back leaves through another device and rpf is off. A second lookup, bound to the
    // arrival device, may find a better spec_dst; if it fails, the first one stands.
    key.out_ifindex = dev->if_index;
    if (fib_route_lookup(&key, &res) == 0) {
        int ret = 0;
        if (res.type == RTN_UNICAST) {
            *spec_dst = res.fi->prefsrc ? res.fi->prefsrc : fib_result_prefsrc(&res);
            ret = res.fi->nh.scope >= RT_SCOPE_HOST;
        }
        fib_res_put(&res);
        return ret;
    }
    return 0;

last_resort:
    if (rpf) return -EINVAL;
    *spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
    *itag = 0;
    return 0;
}

int fib_flush_tables() {
    int flushed = 0;
    if (fib_table_main) flushed += fib_table_main->flush(fib_table_main);
    if (fib_table_local) flushed += fib_table_local->flush(fib_table_local);
    if (flushed) rt_cache_schedule_flush(-1);
    return flushed;
}

void fib_add_ifaddr(inet_ifaddr* ifa) {
    in_device* in_dev = ifa->ifa_dev;
    netdevice* dev = in_dev->dev;
    inet_ifaddr* prim = ifa;
    u32 mask = ifa->mask;
    u32 prefix = ifa->address & mask;
    if (ifa->flags & IFA_F_SECONDARY) {
        prim = inet_ifaddr_by_prefix(in_dev, prefix, mask);
        if (!prim) {
            printk("<7>fib_add_ifaddr: bug: prim == NULL\n");
            return;
        }
    }
    kernel_request(RTM_NEWROUTE, RTN_LOCAL, ifa->local, 32, prim);
    if (!(dev->flags & IFF_UP)) return;
    if (ifa->broadcast && ifa->broadcast != host_mask)
        kernel_request(RTM_NEWROUTE, RTN_BROADCAST, ifa->broadcast, 32, prim);
    // A /32 whose prefix is the address itself is already covered by the local route.
    if (!zero_net(prefix) && !(ifa->flags & IFA_F_SECONDARY) &&
        (prefix != ifa->local || ifa->prefixlen < 32)) {
        kernel_request(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix,
                       ifa->prefixlen, prim);
        // A /31 or /32 has no spare addresses for network and broadcast.
        if (ifa->prefixlen < 31) {
            kernel_request(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
            kernel_request(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
        }
    }
}

void fib_del_ifaddr(inet_ifaddr* ifa) {
    in_device* in_dev = ifa->ifa_dev;
    netdevice* dev = in_dev->dev;
    inet_ifaddr* prim = ifa;
    u32 any = ifa->address & ifa->mask;
    u32 brd = ifa->address | ~ifa->mask;
    enum : unsigned { LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8 };
    unsigned ok = 0;
    if (!(ifa->flags & IFA_F_SECONDARY)) {
        kernel_request(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any,
                       ifa->prefixlen, prim);
    } else {
        prim = inet_ifaddr_by_prefix(in_dev, any, ifa->mask);
        if (!prim) {
            printk("<7>fib_del_ifaddr: bug: prim == NULL\n");
            return;
        }
    }
    // Notes which values other addresses on this device still name, so that the /32 routes they
    // share are not withdrawn below.
    for (inet_ifaddr* i = in_dev->ifa_list; i; i = i->next) {
        if (i == ifa) continue;
        if (ifa->local == i->local) ok |= LOCAL_OK;
        if (ifa->broadcast == i->broadcast) ok |= BRD_OK;
        if (brd == i->broadcast) ok |= BRD1_OK;
        if (any == i->broadcast) ok |= BRD0_OK;
    }
    if (!(ok & BRD_OK)) kernel_request(RTM_DELROUTE, RTN_BROADCAST, ifa->broadcast, 32, prim);
    if (!(ok & BRD1_OK)) kernel_request(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
    if (!(ok & BRD0_OK)) kernel_request(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
    if (!(ok & LOCAL_OK)) {
        kernel_request(RTM_DELROUTE, RTN_LOCAL, ifa->local, 32, prim);
        // Asked only after the delete, since another device may still hold the same address. If
        // none does, fib_sync_dead gets the address, and the tables are swept when it reports
        // anything.
        if (inet_addr_type(ifa->local) != RTN_LOCAL && fib_sync_dead(ifa->local, nullptr, 0))
            fib_flush_tables();
    }
}

void fib_route_proc_row(int type, int dead, fib_info* fi, u32 prefix, u32 mask, char* row) {
    unsigned flags = (type == RTN_UNREACHABLE || type == RTN_PROHIBIT) ? RTF_REJECT : 0;
    if (fi && fi->nh.gw) flags |= RTF_GATEWAY;
    if (mask == host_mask) flags |= RTF_HOST;
    if (!dead) flags |= RTF_UP;
    char text[128];
    if (fi)
        snprintf(text, sizeof text, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                 fi->nh.dev ? fi->nh.dev->name : "*", prefix, fi->nh.gw, flags, 0, 0u,
                 int(fi->priority), mask, int(fi->metrics[RTAX_ADVMSS - 1] + 40),
                 fi->metrics[RTAX_WINDOW - 1], fi->metrics[RTAX_RTT - 1] >> 3);
    else
        snprintf(text, sizeof text, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0u,
                 flags, 0, 0u, 0, mask, 0, 0u, 0u);
    snprintf(row, 128, "%-127s", text);
    row[127] = '\n';
}

void fib_boot_init() {
    proc_net_create("route", 0, fib_proc_route);
    fib_table_local = fib_hash_table_create(RT_TABLE_LOCAL);
    fib_table_main = fib_hash_table_create(RT_TABLE_MAIN);
    if (!fib_table_local || !fib_table_main) panic("IP: FIB: failed to allocate the tables\n");
    // Registered last, so that the handlers find both tables in place; kernel_request would
    // silently drop a route without one.
    register_netdevice_notifier(&fib_device_notifier);
    register_inetaddr_notifier(&fib_addr_notifier);
}

}
