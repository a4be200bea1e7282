// Route messages over routing netlink: one route resolved on request, and the whole cache
// dumped across as many reads as it takes.
#include <tavek/route.h>
#include <tavek/fib.h>
#include <tavek/inetpeer.h>
#include <tavek/netlink.h>
#include <tavek/rtnetlink.h>
#include <tavek/netdevice.h>
#include <tavek/skbuff.h>
#include <tavek/interrupt.h>
#include <tavek/time.h>
#include <tavek/timer.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

constexpr u32 RTM_F_NOTIFY = 0x100;

rt_cache_entry* next_of(rt_cache_entry* rt) { return reinterpret_cast<rt_cache_entry*>(rt->dst.next); }

bool put_u32(sk_buff* skb, int type, u32 value) { return rta_put(skb, type, 4, &value); }

// The four-byte value of an attribute the parser let through with any payload length.
int read_u32(rtattr* const* attrs, int type, u32* out) {
    *out = 0;
    // The array has no slot for type 0, so each attribute sits one place below its type.
    rtattr* a = attrs[type - 1];
    if (!a) return 0;
    if (a->rta_len < rta_length(4)) return -EINVAL;
    memcpy(out, rta_data(a), 4);
    return 0;
}

}  // namespace

extern "C" {

// Appends one message describing skb->dst. Returns the buffer's whole length, or -1 if the message
// does not fit, in which case the buffer is cut back to where it began. A dump therefore keeps the
// complete messages already in it.
int rt_fill_route_msg(sk_buff* skb, u32 port, u32 seq, int type, int dump) {
    auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
    u32 start = skb->length;
    if (rtnetlink_tail_room(skb) < NETLINK_HDRLEN + sizeof(rtmsg)) return -1;
    auto* h = static_cast<netlink_header*>(static_cast<void*>(skb_grow_tail(skb, NETLINK_HDRLEN)));
    h->msg_type = u16(type);
    h->msg_flags = dump && port ? NETLINK_F_MULTI : 0;
    h->msg_seq = seq;
    h->msg_port = port;
    auto* r = static_cast<rtmsg*>(static_cast<void*>(skb_grow_tail(skb, sizeof(rtmsg))));
    r->family = 2;
    r->dst_len = 32;
    r->src_len = rt->key.source ? 32 : 0;
    r->tos = rt->key.tos;
    r->table = RT_TABLE_MAIN;
    r->protocol = 0;
    r->scope = 0;
    r->type = u8(rt->route_type);
    // Only the upper half of the route flags is passed on; the notify flag has a different bit in
    // the message and is translated below.
    r->flags = (rt->route_flags & 0xffff0000) | RTM_F_CLONED;
    if (rt->route_flags & RCF_NOTIFY) r->flags |= RTM_F_NOTIFY;

    const dst_cache_entry& d = rt->dst;
    bool fits = put_u32(skb, RTA_DST, rt->dest_addr);
    if (fits && rt->key.source) fits = put_u32(skb, RTA_SRC, rt->key.source);
    if (fits && d.device) fits = put_u32(skb, RTA_OIF, u32(d.device->if_index));
    // A nonzero in_ifindex marks an input route, since rt_output_slow stores zero there. Input
    // routes report the local address to answer from; output routes report their source only when
    // it differs from the one asked for.
    if (fits && rt->key.in_ifindex)
        fits = put_u32(skb, RTA_PREFSRC, rt->spec_dst);
    else if (fits && rt->src_addr != rt->key.source)
        fits = put_u32(skb, RTA_PREFSRC, rt->src_addr);
    if (fits && rt->gateway != rt->dest_addr) fits = put_u32(skb, RTA_GATEWAY, rt->gateway);
    if (fits) fits = rtnetlink_put_metrics(skb, d.metrics) == 0;
    if (fits) {
        u32 now = u32(jiffies);
        // The second and third values are in ticks: time since last use, and time until expiry,
        // with zero standing for no expiry.
        u32 info[8] = {u32(d.refcount), now - d.last_use, d.expires ? d.expires - now : 0,
                       u32(d.error), u32(d.use_count), 0, 0, 0};
        if (const inet_peer* p = rt->peer) {
            info[5] = p->ip_id_next;
            if (p->tcp_stamp_time) {
                info[6] = p->tcp_stamp;
                // Age of the peer's timestamp in seconds, unlike the tick counts above.
                info[7] = u32(xtime.tv_sec) - p->tcp_stamp_time;
            }
        }
        fits = rta_put(skb, RTA_CACHEINFO, sizeof(info), info);
    }
    if (fits && rt->key.in_ifindex) fits = put_u32(skb, RTA_IIF, u32(rt->key.in_ifindex));
    if (!fits) {
        skb_cut(skb, start);
        return -1;
    }
    // The length is known only now that all attributes are in place.
    h->msg_len = skb->length - start;
    return int(skb->length);
}

// Answers a request for one route. With an input interface it resolves as if the packet had
// arrived there; without one it resolves as for a packet this host sends.
int rt_netlink_getroute(sk_buff* in_skb, netlink_header* nlh, rtattr** attrs) {
    auto* r = static_cast<rtmsg*>(netlink_payload(nlh));
    u32 dst, src, iif, oif;
    // The parser passes attributes of any length; these four are read as words.
    if (read_u32(attrs, RTA_DST, &dst) || read_u32(attrs, RTA_SRC, &src) ||
        read_u32(attrs, RTA_IIF, &iif) || read_u32(attrs, RTA_OIF, &oif))
        return -EINVAL;
    sk_buff* skb = alloc_skb(NETLINK_DUMP_PART_SIZE, gfp_kernel);
    if (!skb) return -ENOBUFS;
    skb_reserve_room(skb, 52);
    skb->link_hdr = skb->data;

    int err;
    if (iif) {
        netdevice* dev = __dev_get_by_index(int(iif));
        if (!dev) {
            kfree_skb(skb);
            return -ENODEV;
        }
        // ip_route_input_slow turns away broadcasts, and packets leaving by the device they came
        // in on, unless they are marked as IP.
        skb->protocol = 0x0800;
        skb->device = dev;
        // Bottom halves are kept off during the input lookup.
        local_bh_disable();
        err = ip_route_input(skb, dst, src, r->tos, dev);
        local_bh_enable();
        // An unreachable destination resolves successfully to a route carrying an error, so that
        // error has to be picked out here to reach the requester.
        if (!err && skb->dst->error) err = -skb->dst->error;
    } else {
        route_key key = {dst, src, 0, s32(oif), r->tos, 0, {0, 0}};
        rt_cache_entry* rt = nullptr;
        err = ip_route_output_key(&rt, &key);
        if (!err) skb->dst = &rt->dst;
    }
    if (err) {
        kfree_skb(skb);
        return err;
    }
    auto* rt = reinterpret_cast<rt_cache_entry*>(skb->dst);
    // This marks the cached route itself, not just the reply, so later messages about it carry the
    // flag too.
    if (r->flags & RTM_F_NOTIFY) rt->route_flags |= RCF_NOTIFY;
    u32 port = netlink_cb(in_skb)->sender_port;
    netlink_cb(skb)->dest_port = port;
    if (rt_fill_route_msg(skb, port, nlh->msg_seq, RTM_NEWROUTE, 0) <= 0) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    err = netlink_unicast(rtnl, skb, port, 1);
    // A positive result is a success, and the caller expects 0 for that.
    return err > 0 ? 0 : err;
}

// Continues a walk of the cache from cursor[0], the bucket, and cursor[1], the position in its
// chain. If the buffer fills at the fourth entry of bucket 7, the cursor becomes 7 and 3, and the
// next call skips three entries there.
int rt_netlink_dump(sk_buff* skb, netlink_dump_state* cb) {
    u32 port = netlink_cb(cb->request)->sender_port;
    long s_h = cb->cursor[0], s_idx = cb->cursor[1];
    long h = s_h < 0 ? 0 : s_h, idx = 0;
    // The saved position applies only to the first bucket visited; it is reset for the others.
    for (; h <= long(rt_hash_mask); ++h, s_idx = 0) {
        local_bh_disable();
        idx = 0;
        for (rt_cache_entry* rt = rt_hash_table[h].chain; rt; rt = next_of(rt), ++idx) {
            if (idx < s_idx) continue;
            // The message builder takes its route from skb->dst, so each entry is lent to the
            // buffer under its own reference and removed again before the next.
            skb->dst = dst_hold(&rt->dst);
            int n = rt_fill_route_msg(skb, port, cb->request_header.msg_seq, RTM_NEWROUTE, 1);
            dst_release(skb->dst);
            skb->dst = nullptr;
            // This entry was cut from the buffer, and since idx still points at it, the next call
            // sends it.
            if (n <= 0) {
                local_bh_enable();
                goto done;
            }
        }
        local_bh_enable();
    }
    // After a full walk h is one past the last bucket, so a further call adds nothing.
    idx = 0;
done:
    cb->cursor[0] = h;
    cb->cursor[1] = idx;
    return int(skb->length);
}

}
