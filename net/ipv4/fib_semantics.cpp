// Route information shared by routes that agree on everything but their prefix, and the
// checks that decide whether a route may be made and whether a hit on it is usable.
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/netdevice.h>
#include <tavek/netlink.h>
#include <tavek/rtnetlink.h>
#include <tavek/skbuff.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

extern "C" {

// Builds, shares and retires the records that hold what routes have in common: next hop, metrics,
// preferred source, priority and protocol. Creation validates a request, resolves its next hop to
// a device and then either returns an equal record from the global chain or links the new one. Two
// counts govern a record's life: table_refs for the routes that use it, and link_refs for lookup
// results plus one for the chain. When the last route lets go, the record leaves the chain and is
// marked dead, and its memory goes once link_refs reaches zero. The remaining code matches records
// against lookups and requests, marks them dead when a device or address goes, and writes them as
// netlink messages.
constinit const fib_type_prop fib_type_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},        // unspecified
    {0, RT_SCOPE_UNIVERSE},       // unicast
    {0, RT_SCOPE_HOST},           // local
    {0, RT_SCOPE_LINK},           // broadcast
    {0, RT_SCOPE_LINK},           // anycast
    {0, RT_SCOPE_UNIVERSE},       // multicast
    {-EINVAL, RT_SCOPE_UNIVERSE}, // blackhole
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},
    {-EACCES, RT_SCOPE_UNIVERSE},
    {-EAGAIN, RT_SCOPE_UNIVERSE},
    {-EINVAL, RT_SCOPE_NOWHERE},  // NAT
    {-EINVAL, RT_SCOPE_NOWHERE},  // external resolve
};

constinit fib_info* fib_info_chain = nullptr;
constinit u32 fib_info_count = 0;

}

namespace {

void chain_unlink(fib_info* fi) {
    if (fi->next) fi->next->prev = fi->prev;
    if (fi->prev) fi->prev->next = fi->next;
    else if (fib_info_chain == fi) fib_info_chain = fi->next;
    // Cleared links also make a second unlink harmless to the neighbours, as a record without prev
    // changes the head only if it is the head.
    fi->next = fi->prev = nullptr;
}

void mark_dead(fib_info* fi) {
    fi->dead = 1;
    fi->flags |= RTNH_F_DEAD;
}

// Drops a record that never reached the chain.
void discard(fib_info* fi) {
    // fib_info_free refuses a record that is not marked dead, so the mark has to come first.
    // Freeing also drops any device reference the failed or duplicate record had taken.
    mark_dead(fi);
    fi->link_refs = 0;
    fib_info_free(fi);
}

// RTNH_F_DEAD is masked out of both flag comparisons because it is run-time state, not part of
// what was configured. The device pointer is not compared; the interface index stands for it.
bool same_info(const fib_info* a, const fib_info* b) {
    if (a->nexthops != b->nexthops || a->protocol != b->protocol || a->prefsrc != b->prefsrc ||
        a->priority != b->priority || memcmp(a->metrics, b->metrics, sizeof a->metrics) != 0 ||
        ((a->flags ^ b->flags) & ~RTNH_F_DEAD) != 0)
        return false;
    return a->nh.oif == b->nh.oif && a->nh.gw == b->nh.gw && a->nh.scope == b->nh.scope &&
           ((a->nh.flags ^ b->nh.flags) & ~RTNH_F_DEAD) == 0;
}

fib_info* find_equal(const fib_info* fi) {
    for (fib_info* f = fib_info_chain; f; f = f->next)
        if (same_info(f, fi)) return f;
    return nullptr;
}

// Metric attributes nested in the metrics attribute: 4-byte values by metric number.
int parse_metrics(fib_info* fi, rtattr* mx) {
    // Signed on purpose: the aligned step can exceed what is left when the last attribute has no
    // padding, and a negative rest then ends the loop. An unsigned count would wrap and read on.
    int left = int(mx->rta_len) - int(sizeof(rtattr));
    auto* a = static_cast<rtattr*>(rta_data(mx));
    while (left >= int(sizeof(rtattr)) && a->rta_len >= sizeof(rtattr) && int(a->rta_len) <= left) {
        int n = a->rta_type;
        if (n > FIB_METRICS) return -EINVAL;
        // Number 0 is skipped, since metric n is stored at index n - 1.
        if (n) {
            if (a->rta_len < rta_length(4)) return -EINVAL;
            memcpy(&fi->metrics[n - 1], rta_data(a), 4);
        }
        int step = int(rta_align(a->rta_len));
        left -= step;
        a = reinterpret_cast<rtattr*>(reinterpret_cast<u8*>(a) + step);
    }
    return 0;
}

bool device_usable(netdevice* dev) { return dev->flags & IFF_UP; }

int nexthop_check(const rtmsg* r, fib_nexthop* nh) {
    if (nh->gw) {
        if (nh->flags & RTNH_F_ONLINK) {
            // On-link means the gateway is taken to be directly reachable without a route lookup,
            // so the route itself must have a scope wider than link, that is a smaller number.
            if (r->scope >= RT_SCOPE_LINK) return -EINVAL;
            if (inet_addr_type(nh->gw) != RTN_UNICAST) return -EINVAL;
            netdevice* dev = __dev_get_by_index(nh->oif);
            if (!dev) return -ENODEV;
            if (!device_usable(dev)) return -ENETDOWN;
            nh->dev = dev;
            dev_hold(dev);
            nh->scope = RT_SCOPE_LINK;
            return 0;
        }
        route_key key{};
        key.dest = nh->gw;
        key.out_ifindex = nh->oif;
        // The gateway must be reached through a route narrower than the one being added. A
        // universe route (0) looks it up at link scope, 253, and a link route at 254, which keeps
        // a gateway from resolving through another gateway route.
        key.scope = r->scope >= 252 && r->scope <= 254 ? u8(r->scope + 1) : RT_SCOPE_LINK;
        fib_result res{};
        int err = fib_route_lookup(&key, &res);
        if (err) return err;
        err = -EINVAL;
        if (res.type == RTN_UNICAST || res.type == RTN_LOCAL) {
            nh->scope = res.scope;
            nh->oif = res.fi->nh.oif;
            nh->dev = res.fi->nh.dev;
            if (nh->dev) {
                // Taken before fib_res_put, because the result's record may be what keeps the
                // device alive. If the device is down the reference stays in nh, and the caller's
                // discard releases it.
                dev_hold(nh->dev);
                err = device_usable(nh->dev) ? 0 : -ENETDOWN;
            }
        }
        fib_res_put(&res);
        return err;
    }
    if (nh->flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) return -EINVAL;
    netdevice* dev = __dev_get_by_index(nh->oif);
    if (!dev || !__in_dev_get(dev)) return -ENODEV;
    if (!device_usable(dev)) return -ENETDOWN;
    nh->dev = dev;
    dev_hold(dev);
    nh->scope = RT_SCOPE_HOST;
    return 0;
}

}  // namespace

extern "C" {

fib_info* fib_info_create(rtmsg* r, fib_route_attrs* rta, netlink_header*, int* error) {
    int err = -EINVAL;
    // Scope numbers grow as reach shrinks, so the table gives the widest scope a type allows. A
    // local route with link scope (253) fails against host scope (254).
    if (r->type > RTN_MAX || r->scope < fib_type_props[r->type].scope) {
        *error = err;
        return nullptr;
    }
    auto* fi = static_cast<fib_info*>(kmalloc(sizeof(fib_info), gfp_kernel));
    if (!fi) {
        *error = -ENOBUFS;
        return nullptr;
    }
    memset(fi, 0, sizeof *fi);
    // Counted before the first goto, as the failure path ends in fib_info_free, which counts down.
    ++fib_info_count;
    fi->protocol = r->protocol;
    fi->flags = r->flags;
    fi->nexthops = 1;
    if (rta->priority) fi->priority = *rta->priority;
    if (rta->metrics && (err = parse_metrics(fi, rta->metrics)) != 0) goto failure;
    if (rta->prefsrc) fi->prefsrc = *rta->prefsrc;
    err = -EINVAL;
    if (rta->multipath) goto failure;
    fi->nh.oif = rta->oif ? *rta->oif : 0;
    fi->nh.gw = rta->gateway ? *rta->gateway : 0;
    fi->nh.flags = r->flags;

    if (fib_type_props[r->type].error) {
        // Types that only report an error, such as blackhole, forward nothing and so may not name
        // a gateway or device.
        if (rta->gateway || rta->oif || rta->multipath) goto failure;
    } else {
        if (r->scope > RT_SCOPE_HOST) goto failure;
        if (r->scope == RT_SCOPE_HOST) {
            if (fi->nh.gw) goto failure;
            // Scope RT_SCOPE_NOWHERE marks the next hop of a host-scope route; fib_sync_dead
            // spares such next hops unless forced.
            fi->nh.scope = RT_SCOPE_NOWHERE;
            fi->nh.dev = __dev_get_by_index(fi->nh.oif);
            err = -ENODEV;
            if (!fi->nh.dev) goto failure;
            dev_hold(fi->nh.dev);
        } else if ((err = nexthop_check(r, &fi->nh)) != 0) {
            goto failure;
        }
        err = -EINVAL;
        // The preferred source must already be a local address, except when this very route is the
        // local route for it: at that point the lookup could not find the address yet.
        if (fi->prefsrc && !(r->type == RTN_LOCAL && rta->dst && *rta->dst == fi->prefsrc) &&
            inet_addr_type(fi->prefsrc) != RTN_LOCAL)
            goto failure;
    }

    // Looked up only now, since next-hop resolution may have filled in the scope and interface
    // index that same_info compares.
    if (fib_info* match = find_equal(fi)) {
        discard(fi);
        ++match->table_refs;
        return match;
    }
    fi->table_refs = 1;
    // This reference belongs to the chain and is dropped by fib_info_release; lookups add their
    // own in fib_result_match.
    fi->link_refs = 1;
    fi->next = fib_info_chain;
    if (fib_info_chain) fib_info_chain->prev = fi;
    fib_info_chain = fi;
    return fi;

failure:
    *error = err;
    discard(fi);
    return nullptr;
}

void fib_info_release(fib_info* fi) {
    // Null is accepted. Lookup results may still hold the record after the last route is gone, so
    // it is unlinked and marked dead here but freed only if no link reference remains.
    if (!fi || --fi->table_refs) return;
    chain_unlink(fi);
    mark_dead(fi);
    if (__atomic_sub_fetch(&fi->link_refs, 1, __ATOMIC_SEQ_CST) == 0) fib_info_free(fi);
}

void fib_info_free(fib_info* fi) {
    if (!fi->dead) {
        printk("Freeing alive fib_info %p\n", static_cast<void*>(fi));
        return;
    }
    if (fi->nh.dev) dev_put(fi->nh.dev);
    --fib_info_count;
    kfree(fi);
}

// Returns 0 for a usable hit with a link reference taken, 1 when the record is dead or leaves by
// another interface, and a negative errno for error types or an invalid type. A caller that gets 0
// owes a release.
int fib_result_match(int type, fib_info* fi, const route_key* key, fib_result* res) {
    if (type < 0 || type > RTN_MAX) {
        printk("<7>impossible 102\n");
        return -EINVAL;
    }
    if (int err = fib_type_props[type].error) return err;
    if (fi->flags & RTNH_F_DEAD) return 1;
    res->fi = fi;
    if (type >= int(RTN_UNICAST) && type <= int(RTN_MULTICAST)) {
        if (!(fi->nh.flags & RTNH_F_DEAD) && (!key->out_ifindex || key->out_ifindex == fi->nh.oif)) {
            __atomic_add_fetch(&fi->link_refs, 1, __ATOMIC_SEQ_CST);
            return 0;
        }
        res->fi = nullptr;
        return 1;
    }
    res->fi = nullptr;
    printk("<7>impossible 102\n");
    return -EINVAL;
}

// Returns 0 for a match. An attribute missing from the request matches anything, so a request with
// only a gateway ignores priority and interface.
int fib_nexthop_match(rtmsg*, netlink_header*, fib_route_attrs* rta, fib_info* fi) {
    if (rta->priority && *rta->priority != fi->priority) return 1;
    if (rta->oif && *rta->oif != fi->nh.oif) return 1;
    if (rta->gateway && *rta->gateway != fi->nh.gw) return 1;
    return 0;
}

u32 fib_result_prefsrc(const fib_result* res) {
    return inet_select_addr(res->fi->nh.dev, res->fi->nh.gw, res->scope);
}

int fib_default_gateway_check(u32 gw, netdevice* dev) {
    for (fib_info* fi = fib_info_chain; fi; fi = fi->next) {
        if (fi->flags & RTNH_F_DEAD) continue;
        const fib_nexthop& nh = fi->nh;
        if (nh.dev == dev && nh.gw == gw && nh.scope == RT_SCOPE_LINK && !(nh.flags & RTNH_F_DEAD))
            return 0;
    }
    return -1;
}

int fib_sync_dead(u32 local, netdevice* dev, int force) {
    int marked = 0;
    // The scope is a small non-negative number, so -1 equals none of them and force spares
    // nothing.
    int spared = force ? -1 : RT_SCOPE_NOWHERE;
    for (fib_info* fi = fib_info_chain; fi; fi = fi->next) {
        // A record whose preferred source vanished is dead whatever its device, and is counted
        // even if it was dead before.
        if (local && fi->prefsrc == local) {
            mark_dead(fi);
            ++marked;
            continue;
        }
        if (!dev) continue;
        fib_nexthop& nh = fi->nh;
        if (nh.flags & RTNH_F_DEAD) {
            // already dead: counts towards the record's death below
        } else if (nh.dev == dev && int(nh.scope) != spared) {
            nh.flags |= RTNH_F_DEAD;
        } else {
            continue;
        }
        if (!(fi->flags & RTNH_F_DEAD)) {
            mark_dead(fi);
            ++marked;
        }
    }
    return marked;
}

int fib_route_fill(sk_buff* skb, u32 port, u32 seq, int type, u8 table, u8 route_type, u8 scope,
                   const u32* dst, int dst_len, u8 tos, fib_info* fi) {
    // Remembered so that a message that does not fit can be cut off whole, leaving earlier
    // messages in the buffer intact.
    u32 start = skb->length;
    if (rtnetlink_tail_room(skb) < NETLINK_HDRLEN + sizeof(rtmsg)) return -1;
    auto* h = reinterpret_cast<netlink_header*>(skb_grow_tail(skb, NETLINK_HDRLEN));
    h->msg_type = u16(type);
    h->msg_flags = 0;
    h->msg_seq = seq;
    h->msg_port = port;
    auto* r = reinterpret_cast<rtmsg*>(skb_grow_tail(skb, sizeof(rtmsg)));
    r->family = 2;
    r->dst_len = u8(dst_len);
    r->src_len = 0;
    r->tos = tos;
    r->table = table;
    r->type = route_type;
    r->flags = fi->flags;
    r->scope = scope;
    r->protocol = u8(fi->protocol);
    bool fits = true;
    if (dst_len) fits = rta_put(skb, RTA_DST, 4, dst);
    if (fits && fi->priority) fits = rta_put(skb, RTA_PRIORITY, 4, &fi->priority);
    if (fits) fits = rtnetlink_put_metrics(skb, fi->metrics) >= 0;
    if (fits && fi->prefsrc) fits = rta_put(skb, RTA_PREFSRC, 4, &fi->prefsrc);
    if (fits && fi->nh.gw) fits = rta_put(skb, RTA_GATEWAY, 4, &fi->nh.gw);
    if (fits && fi->nh.oif) fits = rta_put(skb, RTA_OIF, 4, &fi->nh.oif);
    if (!fits) {
        skb_cut(skb, start);
        return -1;
    }
    // Known only after the optional attributes are in. The return value is the length of the whole
    // buffer, not of this message.
    h->msg_len = skb->length - start;
    return int(skb->length);
}

}
