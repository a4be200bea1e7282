// The routing-netlink requests on neighbour entries: add or change, delete, and dump.
#include <tavek/neighbour.h>
#include <tavek/netdevice.h>
#include <tavek/netlink.h>
#include <tavek/rtnetlink.h>
#include <tavek/interrupt.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

neigh_table* table_of_family(int family) {
    for (neigh_table* t = neigh_table_list; t; t = t->next)
        if (t->family == family) return t;
    return nullptr;
}

// The administrator names one state; several bits at once would break the state machine.
bool single_state(u16 state) { return state && state <= 0xff && !(state & (state - 1)); }

// What delete and add share: the device, the table and the key. The caller drops *dev.
int request_target(netlink_header* h, rtattr** attributes, netdevice** dev, neigh_table** table,
                   const void** key) {
    auto* ndm = static_cast<ndmsg*>(netlink_payload(h));
    *dev = nullptr;
    if (ndm->ifindex && !(*dev = dev_get_by_index(ndm->ifindex))) return -ENODEV;
    *table = table_of_family(ndm->family);
    if (!*table) return -EADDRNOTAVAIL;
    rtattr* destination = attributes[NDA_DST - 1];
    if (!destination || destination->rta_len != rta_length(u32((*table)->key_len))) return -EINVAL;
    *key = rta_data(destination);
    return 0;
}

int neigh_fill_msg(sk_buff* skb, neighbour* n, u32 port, u32 seq, int type) {
    const u32 start = skb->length;
    if (rtnetlink_tail_room(skb) < NETLINK_HDRLEN + sizeof(ndmsg)) return -1;
    auto* h = reinterpret_cast<netlink_header*>(skb_grow_tail(skb, NETLINK_HDRLEN));
    h->msg_len = NETLINK_HDRLEN + sizeof(ndmsg);
    h->msg_type = u16(type);
    h->msg_flags = 0;
    h->msg_seq = seq;
    h->msg_port = port;
    auto* ndm = reinterpret_cast<ndmsg*>(skb_grow_tail(skb, sizeof(ndmsg)));
    memset(ndm, 0, sizeof(*ndm));
    ndm->family = u8(n->ops ? n->ops->family : n->table->family);
    ndm->flags = n->flags;
    ndm->type = n->addr_type;
    ndm->ifindex = n->device->if_index;
    bool fits = rta_put(skb, NDA_DST, u32(n->table->key_len), n->key);
    local_bh_disable();
    ndm->state = n->nud_state;
    if (fits && (n->nud_state & NUD_VALID))
        fits = rta_put(skb, NDA_LLADDR, n->device->hw_addr_len, n->hw_addr);
    const u32 now = u32(jiffies);
    nda_cacheinfo info = {now - n->confirmed, now - n->used, now - n->updated,
                          u32(n->refcount - 1)};
    local_bh_enable();
    fits = fits && rta_put(skb, NDA_CACHEINFO, sizeof(info), &info);
    if (!fits) {
        skb_cut(skb, start);
        return -1;
    }
    h->msg_len = skb->length - start;
    return int(skb->length);
}

// The family asked for: the first byte of the request's payload. Only the first part sees
// the request in place, so it is kept (plus one, so that 0 means "not read yet").
int dump_family(netlink_dump_state* state) {
    if (!state->cursor_family) {
        int family = 0;
        sk_buff* request = state->request;
        auto* h = reinterpret_cast<netlink_header*>(request->data);
        if (request->length >= NETLINK_HDRLEN + 1 && h->msg_len >= NETLINK_HDRLEN + 1 &&
            h->msg_seq == state->request_header.msg_seq &&
            h->msg_type == state->request_header.msg_type)
            family = *static_cast<u8*>(netlink_payload(h));
        state->cursor_family = family + 1;
    }
    return state->cursor_family - 1;
}

// False when the buffer filled; the cursors then say where to go on.
bool dump_table(neigh_table* table, sk_buff* skb, netlink_dump_state* state) {
    const u32 port = netlink_cb(state->request)->sender_port;
    const u32 seq = state->request_header.msg_seq;
    const long first_bucket = state->cursor[1];
    for (long bucket = first_bucket; bucket < NEIGH_HASH_BUCKETS; ++bucket) {
        const long first = bucket == first_bucket ? state->cursor[2] : 0;
        long position = 0;
        local_bh_disable();
        for (neighbour* n = table->hash_buckets[bucket]; n; n = n->next, ++position) {
            if (position < first) continue;
            if (neigh_fill_msg(skb, n, port, seq, RTM_NEWNEIGH) <= 0) {
                local_bh_enable();
                state->cursor[1] = bucket;
                state->cursor[2] = position;
                return false;
            }
        }
        local_bh_enable();
    }
    state->cursor[1] = NEIGH_HASH_BUCKETS;
    state->cursor[2] = 0;
    return true;
}

}  // namespace

extern "C" {

int neigh_delete(sk_buff*, netlink_header* h, rtattr** attributes) {
    netdevice* dev;
    neigh_table* table;
    const void* key;
    int error = request_target(h, attributes, &dev, &table, &key);
    auto* ndm = static_cast<ndmsg*>(netlink_payload(h));
    if (!error) {
        if (ndm->flags & NTF_PROXY) {
            error = pneigh_remove(table, key, dev);
        } else if (!dev) {
            error = -EINVAL;
        } else if (neighbour* n = neigh_lookup(table, key, dev)) {
            error = neigh_update(n, nullptr, NUD_FAILED, 1, 0);
            neigh_release(n);
        } else {
            error = -EINVAL;
        }
    }
    if (dev) dev_put(dev);
    return error;
}

int neigh_add(sk_buff*, netlink_header* h, rtattr** attributes) {
    netdevice* dev;
    neigh_table* table;
    const void* key;
    int error = request_target(h, attributes, &dev, &table, &key);
    auto* ndm = static_cast<ndmsg*>(netlink_payload(h));
    rtattr* lladdr = attributes[NDA_LLADDR - 1];
    neighbour* n = nullptr;
    int override = 0;
    if (error) goto out;
    if (ndm->flags & NTF_PROXY) {
        error = pneigh_lookup(table, key, dev, 1) ? 0 : -ENOBUFS;
        goto out;
    }
    error = -EINVAL;
    if (!dev) goto out;
    if (lladdr && lladdr->rta_len != rta_length(dev->hw_addr_len)) goto out;
    if (!single_state(ndm->state)) goto out;
    error = 0;
    n = neigh_lookup(table, key, dev);
    if (n) {
        if (h->msg_flags & NETLINK_F_EXCL) error = -EEXIST;
        override = (h->msg_flags & NETLINK_F_REPLACE) != 0;
    } else if (!(h->msg_flags & NETLINK_F_CREATE)) {
        error = -ENOENT;
    } else {
        n = neigh_create(table, key, dev);
        if (IS_ERR(n)) {
            error = int(PTR_ERR(n));
            n = nullptr;
        }
        override = 1;
    }
    if (!error)
        error = neigh_update(n, lladdr ? static_cast<u8*>(rta_data(lladdr)) : nullptr,
                             u8(ndm->state), override, 0);
    if (n) neigh_release(n);
out:
    if (dev) dev_put(dev);
    return error;
}

int neigh_dump_info(sk_buff* skb, netlink_dump_state* state) {
    const int family = dump_family(state);
    const long start = state->cursor[0];
    long number = 0;
    for (neigh_table* table = neigh_table_list; table; table = table->next, ++number) {
        if (number < start || (family && table->family != family)) continue;
        if (number > start) memset(&state->cursor[1], 0, 3 * sizeof(long));
        if (!dump_table(table, skb, state)) break;
    }
    state->cursor[0] = number;
    return int(skb->length);
}

}  // extern "C"
