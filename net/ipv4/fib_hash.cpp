// A FIB table: one zone per prefix length, each a small hash of sorted chains, searched
// from the longest prefix down. Deleting the last route of a key leaves a zombie so that a
// lookup running beside the change never sees a half-linked chain.
#include <tavek/fib.h>
#include <tavek/inetdevice.h>
#include <tavek/neighbour.h>
#include <tavek/arp.h>
#include <tavek/netlink.h>
#include <tavek/rtnetlink.h>
#include <tavek/skbuff.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/interrupt.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

// Stores routes in zones, one per prefix length, linked longest prefix first, so a lookup's first
// match is the most specific. In a zone a hash picks a chain sorted by key and then by ascending
// priority, and the walks rely on that order to stop early. Lookups leave an accessed mark on
// nodes they pass, which tells later changes whether the route cache may depend on them. A key's
// last route stays as a zombie after deletion until an insert of that key or a flush takes it out.
// The tables share the node cache, the zombie count and the last default index.
struct fib_hash_node {
    fib_hash_node* next;
    fib_info* fi;
    u32 key;
    u8 tos;
    u8 type;
    u8 scope;
    u8 state;
};

struct fib_zone {
    fib_zone* next;
    fib_hash_node** buckets;
    u32 count;
    u32 divisor;
    u32 hashmask;
    int order;
    u32 mask;
};

enum : u8 { FN_S_ZOMBIE = 1, FN_S_ACCESSED = 2 };

extern "C" {
// Counts zombies over both tables together, which is why passing the limit flushes both.
constinit u32 fib_zombie_count = 0;
// Position, among the eligible default routes, of the gateway chosen last; -1 when there was no
// real choice.
constinit int fib_last_default = -1;
}

namespace {

constinit kmem_cache* fib_node_cache = nullptr;

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 24 gives
// 0xffffff00.
constexpr u32 prefix_mask(int len) { return len ? ~0u << (32 - len) : 0; }

u32 zone_bucket(const fib_zone* fz, u32 key) {
    u32 h = fz->order ? key >> (32 - fz->order) : 0;
    h ^= h >> 20;
    h ^= h >> 10;
    h ^= h >> 5;
    return h & fz->hashmask;
}

fib_hash_node** chain_of(fib_zone* fz, u32 key) { return &fz->buckets[zone_bucket(fz, key)]; }

u32 node_priority(const fib_hash_node* f) { return f->fi->priority; }

fib_zone* fib_zone_create(fib_route_table* tb, int len) {
    auto* fz = static_cast<fib_zone*>(kmalloc(sizeof(fib_zone), gfp_kernel));
    if (!fz) return nullptr;
    memset(fz, 0, sizeof *fz);
    // Zone 0 has a single possible key, so one bucket is enough; fib_hash_pick_default relies on
    // finding all default routes in bucket 0.
    fz->divisor = len ? 16 : 1;
    fz->hashmask = fz->divisor - 1;
    fz->buckets = static_cast<fib_hash_node**>(kmalloc(fz->divisor * sizeof(fib_hash_node*), gfp_kernel));
    if (!fz->buckets) {
        kfree(fz);
        return nullptr;
    }
    memset(fz->buckets, 0, fz->divisor * sizeof(fib_hash_node*));
    fz->order = len;
    fz->mask = prefix_mask(len);
    // Finds the nearest longer zone already present and links the new one behind it; without one,
    // the new zone becomes the head. With zones 32 and 24 in place, 28 lands between them and 16
    // after 24.
    int i = len + 1;
    while (i <= 32 && !tb->zones[i]) ++i;
    // The zone is complete by now. Bottom halves are held off only for the linking, so a lookup on
    // this CPU cannot run in the middle of it.
    local_bh_disable();
    if (i > 32) {
        fz->next = tb->zone_list;
        tb->zone_list = fz;
    } else {
        fz->next = tb->zones[i]->next;
        tb->zones[i]->next = fz;
    }
    tb->zones[len] = fz;
    local_bh_enable();
    return fz;
}

void fib_hash_node_free(fib_hash_node* f) {
    fib_info_release(f->fi);
    kmem_cache_free(fib_node_cache, f);
}

// Tells the netlink route group about a change. It works on a best-effort basis: without a socket
// or memory the table change stands unannounced. The node is read here, so it must not have been
// freed yet.
void fib_route_announce(int type, fib_hash_node* f, int len, u8 table, netlink_header* n,
              const netlink_skb_info* req) {
    if (!rtnl) return;
    sk_buff* skb = alloc_skb(284, gfp_kernel);
    if (!skb) return;
    u32 port = req ? req->sender_port : 0;
    u32 seq = n ? n->msg_seq : 0;
    if (fib_route_fill(skb, port, seq, type, table, f->type, f->scope, &f->key, len, f->tos, f->fi) < 0) {
        kfree_skb(skb);
        return;
    }
    rtnetlink_send_msg(skb, port, RTMGRP_IPV4_ROUTE, n && (n->msg_flags & NETLINK_F_ECHO));
}

bool destination_ok(const fib_zone* fz, const fib_route_attrs* rta, u32* key) {
    u32 dst = rta->dst ? *rta->dst : 0;
    if (dst & ~fz->mask) return false;
    *key = dst;
    return true;
}

// Returns 0 with res filled in, 1 when nothing matches, or the negative error of a matching route,
// which ends the search without trying shorter prefixes.
int fib_hash_lookup(fib_route_table* tb, const route_key* key, fib_result* res) {
    for (fib_zone* fz = tb->zone_list; fz; fz = fz->next) {
        u32 k = key->dest & fz->mask;
        for (fib_hash_node* f = *chain_of(fz, k); f; f = f->next) {
            if (f->key < k) continue;
            if (f->key > k) break;
            // Zombies are marked too. A lookup that passes one may go on to cache a shorter
            // prefix's route, so the insert that replaces this zombie must know to flush the
            // cache.
            f->state |= FN_S_ACCESSED;
            if (f->state & FN_S_ZOMBIE) continue;
            // Scope numbers grow as the scope narrows, so this skips routes wider than the caller
            // asked for.
            if (f->scope < key->scope) continue;
            int err = fib_result_match(f->type, f->fi, key, res);
            if (err == 0) {
                res->type = f->type;
                res->scope = f->scope;
                res->prefixlen = u8(fz->order);
                res->nh_sel = 0;
                return 0;
            }
            if (err < 0) return err;
        }
    }
    return 1;
}

int fib_hash_insert(fib_route_table* tb, rtmsg* r, fib_route_attrs* rta, netlink_header* n,
                const netlink_skb_info* req) {
    int len = r->dst_len;
    if (len > 32) return -EINVAL;
    fib_zone* fz = tb->zones[len];
    if (!fz && !(fz = fib_zone_create(tb, len))) return -ENOBUFS;
    u32 key;
    if (!destination_ok(fz, rta, &key)) return -EINVAL;
    int err;
    // From here on this function owns a reference to fi. It passes to the new node on success and
    // is released at out on every failure.
    fib_info* fi = fib_info_create(r, rta, n, &err);
    if (!fi) return err;
    u16 flags = n ? n->msg_flags : 0;

    fib_hash_node** fp = chain_of(fz, key);
    fib_hash_node* f;
    while ((f = *fp) && f->key < key) fp = &f->next;
    fib_hash_node** del_fp = nullptr;

    // A zombie is the only node of its key, since deletion makes one only when no other route
    // shares it. The new node is linked behind it and the zombie is unlinked afterwards.
    if (f && (f->state & FN_S_ZOMBIE) && f->key == key) {
        del_fp = fp;
        fp = &f->next;
        f = *fp;
    } else {
        while ((f = *fp) && f->key == key && node_priority(f) < fi->priority) fp = &f->next;
        if (f && f->key == key && node_priority(f) == fi->priority) {
            err = -EEXIST;
            if (flags & NETLINK_F_EXCL) goto out;
            // Replacing takes the first route of equal priority, whatever its type or next hop,
            // and skips the create test below.
            if (flags & NETLINK_F_REPLACE) {
                del_fp = fp;
                fp = &f->next;
                f = *fp;
                goto replace;
            }
            fib_hash_node** ins_fp = fp;
            // Looks through the routes of equal priority for an exact duplicate. With append, the
            // insertion point moves behind the last of them; otherwise the new route goes in
            // front.
            for (fib_hash_node* g = f; g && g->key == key && node_priority(g) == fi->priority; g = g->next) {
                if (g->type == r->type && g->scope == r->scope && g->fi == fi) goto out;
                if (flags & NETLINK_F_APPEND) ins_fp = &g->next;
            }
            fp = ins_fp;
            f = *fp;
        }
    }
    err = -ENOENT;
    if (!(flags & NETLINK_F_CREATE)) goto out;

replace: {
    err = -ENOBUFS;
    auto* nf = static_cast<fib_hash_node*>(kmem_cache_alloc(fib_node_cache, gfp_kernel));
    if (!nf) goto out;
    memset(nf, 0, sizeof *nf);
    nf->key = key;
    nf->type = r->type;
    nf->scope = r->scope;
    nf->fi = fi;
    // Set before the node is linked, so a lookup reaching it can go on to the rest of the chain.
    nf->next = f;
    local_bh_disable();
    *fp = nf;
    local_bh_enable();
    ++fz->count;

    // The old node leaves only after the new one is in, so the key never goes without an entry in
    // between.
    if (del_fp) {
        fib_hash_node* old = *del_fp;
        local_bh_disable();
        *del_fp = old->next;
        local_bh_enable();
        // A zombie's removal was already announced when it was deleted, so only the count is
        // corrected.
        if (!(old->state & FN_S_ZOMBIE)) fib_route_announce(RTM_DELROUTE, old, len, tb->id, n, req);
        else --fib_zombie_count;
        // If no lookup has touched the old node, no cached route can depend on it and the flush is
        // saved. A purely new route always flushes, since cached routes may come from a shorter
        // prefix it now overrides.
        if (old->state & FN_S_ACCESSED) rt_cache_schedule_flush(-1);
        fib_hash_node_free(old);
        --fz->count;
    } else {
        rt_cache_schedule_flush(-1);
    }
    fib_route_announce(RTM_NEWROUTE, nf, len, tb->id, n, req);
    return 0;
}

out:
    fib_info_release(fi);
    return err;
}

int fib_hash_delete(fib_route_table* tb, rtmsg* r, fib_route_attrs* rta, netlink_header* n,
                const netlink_skb_info* req) {
    int len = r->dst_len;
    if (len > 32) return -EINVAL;
    fib_zone* fz = tb->zones[len];
    if (!fz) return -ESRCH;
    u32 key;
    if (!destination_ok(fz, rta, &key)) return -EINVAL;
    fib_hash_node** fp = chain_of(fz, key);
    fib_hash_node* f;
    while ((f = *fp) && f->key < key) fp = &f->next;
    if (!f || f->key != key) return -ESRCH;

    fib_hash_node** del_fp = nullptr;
    int matched = 0;
    // Picks the first route that fits the request but keeps walking, since matched must count all
    // routes of the key to choose between unlinking and a zombie. Type 0, protocol 0 and scope
    // nowhere in the request match anything.
    for (; (f = *fp) && f->key == key; fp = &f->next) {
        if (f->state & FN_S_ZOMBIE) return -ESRCH;
        ++matched;
        if (del_fp) continue;
        if (r->type && f->type != r->type) continue;
        if (r->scope != RT_SCOPE_NOWHERE && f->scope != r->scope) continue;
        if (r->protocol && f->fi->protocol != r->protocol) continue;
        if (fib_nexthop_match(r, n, rta, f->fi)) continue;
        del_fp = fp;
    }
    if (!del_fp) return -ESRCH;
    f = *del_fp;
    fib_route_announce(RTM_DELROUTE, f, len, tb->id, n, req);
    if (matched > 1) {
        local_bh_disable();
        *del_fp = f->next;
        local_bh_enable();
        if (f->state & FN_S_ACCESSED) rt_cache_schedule_flush(-1);
        fib_hash_node_free(f);
        --fz->count;
    } else {
        f->state |= FN_S_ZOMBIE;
        if (f->state & FN_S_ACCESSED) {
            // Cleared so that the mark from now on records only lookups made after the deletion.
            f->state &= u8(~FN_S_ACCESSED);
            rt_cache_schedule_flush(-1);
        }
        // The 129th zombie triggers the sweep. It may free f, which must not be used after this.
        if (++fib_zombie_count > 128) fib_flush_tables();
    }
    return 0;
}

// Removes zombies and routes whose fib_info is flagged dead, and returns how many nodes went. The
// shared zombie count is zeroed for each table, so it is right only when both are flushed
// together, as fib_flush_tables does.
int fib_hash_flush(fib_route_table* tb) {
    int found = 0;
    fib_zombie_count = 0;
    for (fib_zone* fz = tb->zone_list; fz; fz = fz->next) {
        for (int i = int(fz->divisor) - 1; i >= 0; --i) {
            fib_hash_node** fp = &fz->buckets[i];
            while (fib_hash_node* f = *fp) {
                if ((f->state & FN_S_ZOMBIE) || (f->fi->flags & RTNH_F_DEAD)) {
                    local_bh_disable();
                    *fp = f->next;
                    local_bh_enable();
                    fib_hash_node_free(f);
                    --fz->count;
                    ++found;
                } else {
                    fp = &f->next;
                }
            }
        }
    }
    return found;
}

// Whether the gateway of a default route looks usable; a dead one may still be kept as the
// last resort.
bool fib_gateway_liveness(fib_info* fi, int order, fib_info** last_resort, int* last_idx) {
    neighbour* nb = neigh_lookup(&arp_tbl, &fi->nh.gw, fi->nh.dev);
    u8 state = NUD_NONE;
    if (nb) {
        state = nb->nud_state;
        neigh_release(nb);
    }
    if (state == NUD_REACHABLE) return true;
    // A gateway that is valid but not confirmed reachable is accepted unless it was the last
    // choice. With two such gateways and number 0 chosen last, 0 is only noted as last resort and
    // 1 is taken.
    if ((state & NUD_VALID) && order != fib_last_default) return true;
    if ((state & NUD_VALID) || (*last_idx < 0 && order > fib_last_default)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return false;
}

// The result owns one reference to its fib_info, so the old one is dropped and a new one is
// counted for the caller's later fib_res_put.
void take_default(fib_result* res, fib_info* fi) {
    if (res->fi) fib_res_put(res);
    res->fi = fi;
    __atomic_add_fetch(&fi->link_refs, 1, __ATOMIC_SEQ_CST);
}

// Chooses among default routes of equal standing. res must already hold the route that the lookup
// found. Each candidate is tested only when the next eligible one turns up, and the last after the
// loop, so a lone default route is kept without asking ARP.
void fib_hash_pick_default(fib_route_table* tb, const route_key*, fib_result* res) {
    fib_zone* fz = tb->zones[0];
    if (!fz) return;
    int last_idx = -1, order = -1;
    fib_info* last_resort = nullptr;
    fib_info* candidate = nullptr;
    for (fib_hash_node* f = fz->buckets[0]; f; f = f->next) {
        fib_info* next_fi = f->fi;
        if ((f->state & FN_S_ZOMBIE) || f->scope != res->scope || f->type != RTN_UNICAST) continue;
        if (next_fi->priority > res->fi->priority) break;
        if (!next_fi->nh.gw || next_fi->nh.scope != RT_SCOPE_LINK) continue;
        f->state |= FN_S_ACCESSED;
        if (!candidate) {
            // The choice is made only if the lookup's result is the first eligible route;
            // otherwise the result stays and the last index is reset.
            if (next_fi != res->fi) break;
        } else if (fib_gateway_liveness(candidate, order, &last_resort, &last_idx)) {
            take_default(res, candidate);
            fib_last_default = order;
            return;
        }
        candidate = next_fi;
        ++order;
    }
    if (order <= 0 || !candidate) {
        fib_last_default = -1;
        return;
    }
    if (fib_gateway_liveness(candidate, order, &last_resort, &last_idx)) {
        take_default(res, candidate);
        fib_last_default = order;
        return;
    }
    if (last_idx >= 0) take_default(res, last_resort);
    fib_last_default = last_idx;
}

int fib_hash_proc_rows(fib_route_table* tb, char* buffer, int first, int count) {
    int pos = 0, written = 0;
    for (fib_zone* fz = tb->zone_list; fz && written < count; fz = fz->next) {
        if (!fz->count) continue;
        // Skips a whole zone by its count, which includes zombies just as the rows do. With first
        // 3 and zones of 2 and 4 nodes, the first zone is passed over, one node of the second is
        // skipped and its second node is written.
        if (pos + int(fz->count) < first) {
            pos += int(fz->count);
            continue;
        }
        for (u32 i = 0; i < fz->divisor && written < count; ++i)
            for (fib_hash_node* f = fz->buckets[i]; f && written < count; f = f->next) {
                if (++pos <= first) continue;
                fib_route_proc_row(f->type, f->state & FN_S_ZOMBIE, f->fi, f->key, fz->mask,
                                   buffer + written * 128);
                ++written;
            }
    }
    return written;
}

// Can be continued over several calls: cursor 1 holds the zone, 2 the bucket and 3 the place in
// the chain. These are positions rather than pointers, so nothing dangles if a node is freed
// between calls. Zombies are left out but still counted in the place.
int fib_hash_dump(fib_route_table* tb, sk_buff* skb, netlink_dump_state* cb) {
    long zone_index = 0;
    u32 port = netlink_cb(cb->request)->sender_port;
    u32 seq = cb->request_header.msg_seq;
    for (fib_zone* fz = tb->zone_list; fz; fz = fz->next, ++zone_index) {
        if (zone_index < cb->cursor[1]) continue;
        if (zone_index > cb->cursor[1]) cb->cursor[2] = cb->cursor[3] = 0;
        for (long b = 0; b < long(fz->divisor); ++b) {
            if (b < cb->cursor[2]) continue;
            if (b > cb->cursor[2]) cb->cursor[3] = 0;
            long idx = 0;
            for (fib_hash_node* f = fz->buckets[b]; f; f = f->next, ++idx) {
                if (idx < cb->cursor[3] || (f->state & FN_S_ZOMBIE)) continue;
                if (fib_route_fill(skb, port, seq, RTM_NEWROUTE, tb->id, f->type, f->scope, &f->key,
                                   fz->order, f->tos, f->fi) < 0) {
                    // The message is full. The node that did not fit is remembered, and the next
                    // call begins with it.
                    cb->cursor[1] = zone_index;
                    cb->cursor[2] = b;
                    cb->cursor[3] = idx;
                    return -1;
                }
            }
            cb->cursor[2] = b;
            cb->cursor[3] = 0;
        }
        cb->cursor[1] = zone_index;
        cb->cursor[2] = cb->cursor[3] = 0;
    }
    // Points past the last zone, so a further call adds nothing.
    cb->cursor[1] = zone_index;
    return int(skb->length);
}

}  // namespace

extern "C" fib_route_table* fib_hash_table_create(int id) {
    // The first table creates the node cache, and later ones reuse it.
    if (!fib_node_cache) {
        fib_node_cache = kmem_cache_create("ip_fib_hash", sizeof(fib_hash_node), 0, slab_hwcache_align,
                                           nullptr, nullptr);
        if (!fib_node_cache) return nullptr;
    }
    auto* tb = static_cast<fib_route_table*>(kmalloc(sizeof(fib_route_table), gfp_kernel));
    if (!tb) return nullptr;
    // Zeroing leaves the zone list empty; zones appear when the first route of their length is
    // inserted.
    memset(tb, 0, sizeof *tb);
    tb->id = u8(id);
    tb->lookup = fib_hash_lookup;
    tb->insert = fib_hash_insert;
    tb->remove = fib_hash_delete;
    tb->dump = fib_hash_dump;
    tb->flush = fib_hash_flush;
    tb->get_info = fib_hash_proc_rows;
    tb->select_default = fib_hash_pick_default;
    return tb;
}
