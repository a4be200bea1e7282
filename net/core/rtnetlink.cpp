// Routing netlink: the kernel socket of protocol 0, the parsing, rights and dispatch of
// requests, the attribute routines, and the link messages of dumps and notifications.
#include <tavek/rtnetlink.h>
#include <tavek/netlink.h>
#include <tavek/netdevice.h>
#include <tavek/pkt_sched.h>
#include <tavek/sock.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// Bit number in the sender's capability word, tested by dispatch for requests other than gets.
constexpr int network_administration = 12;
constexpr int kinds = 8;
// Per kind of four types: the smallest message (header included) and the highest attribute.
constexpr u32 min_length[kinds] = {32, 24, 28, 28, 28, 36, 36, 36};
// Indexed by kind, like min_length. The largest value, 12, is also the size of the attribute array
// in dispatch, so a higher one needs a higher most_attributes.
constexpr int highest_attribute[kinds] = {11, 6, 12, 3, 12, 5, 5, 5};
constexpr int most_attributes = 12;
constexpr unsigned notification_size = 3936;

// Fallback for requests that a family's own table has no function for; rtnetlink_init fills it.
constinit rtnetlink_link core_table[32] = {};

// One message: 0 to go on, a negative error to stop and acknowledge, or `stop_here` to keep
// the rest of the buffer for the next run.
constexpr int stop_here = 1;

int dispatch(sk_buff* skb, netlink_header* h, u32 step) {
    // A result of 0 passes over the message without an error, though process still acknowledges it
    // if the sender asked for that.
    if (!(h->msg_flags & NETLINK_F_REQUEST) || h->msg_type < NETLINK_MIN_TYPE) return 0;
    if (h->msg_type > 47) return -EINVAL;
    if (h->msg_len < NETLINK_HDRLEN + 1) return 0;
    u8 family = *static_cast<u8*>(netlink_payload(h));
    if (family >= 32) return -EAFNOSUPPORT;
    int index = h->msg_type - NETLINK_MIN_TYPE;
    rtnetlink_link* table = rtnetlink_links[family] ? rtnetlink_links[family] : core_table;
    // Types run in groups of four with the get third: 18, 22, 26 and 30 all leave 2 under the
    // mask. Gets need no special right, the others do.
    bool get = (h->msg_type & 3) == 2;
    if (!get && !(netlink_cb(skb)->sender_caps & (1u << network_administration))) return -EPERM;
    if (get && (h->msg_flags & (NETLINK_F_ROOT | NETLINK_F_MATCH))) {
        netlink_dump_fn dump = table[index].dumpit ? table[index].dumpit : core_table[index].dumpit;
        if (!dump) return -EINVAL;
        int error = netlink_dump_start(rtnl, skb, h, dump, rtnetlink_dump_done);
        if (error) return error;
        // process returns at once on stop_here without cutting the message off, so it is cut here;
        // otherwise the next run would meet the same request again.
        skb_shrink_front(skb, step);
        return stop_here;
    }
    int kind = index / 4;
    rtattr* attributes[most_attributes] = {};
    if (h->msg_len < min_length[kind]) return -EINVAL;
    u32 at = rta_align(min_length[kind]);
    // Both the header and the stated length are checked against what is left before an attribute
    // is used. One of length 5 at offset 32 moves the offset to 40. A malformed tail ends the loop
    // quietly, but a type above the kind's highest rejects the message. Type 0 is skipped, and of
    // repeated types the last wins. The pointers lead into skb and last no longer than it does.
    while (at + sizeof(rtattr) <= h->msg_len) {
        auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<u8*>(h) + at);
        if (rta->rta_len < sizeof(rtattr) || rta->rta_len > h->msg_len - at) break;
        if (rta->rta_type > highest_attribute[kind]) return -EINVAL;
        if (rta->rta_type) attributes[rta->rta_type - 1] = rta;
        at += rta_align(rta->rta_len);
    }
    auto doit = table[index].doit ? table[index].doit : core_table[index].doit;
    if (!doit) return -EINVAL;
    return doit(skb, h, attributes);
}

// Processes the messages of one buffer; false when the rest waits for the next run.
bool process(sk_buff* skb) {
    while (skb->length >= NETLINK_HDRLEN) {
        auto* h = reinterpret_cast<netlink_header*>(skb->data);
        // With an impossible length the next message cannot be found, so the rest of the buffer is
        // given up. The lower bound also keeps step above zero, so the loop always advances.
        if (h->msg_len < NETLINK_HDRLEN || h->msg_len > skb->length) return true;
        u32 step = netlink_align(h->msg_len);
        // The last message may lack its padding: a length of 33 rounds up to 36, but if 33 bytes
        // are left, 33 are cut.
        if (step > skb->length) step = skb->length;
        int result = dispatch(skb, h, step);
        if (result == stop_here) return false;
        if (result < 0)
            netlink_ack(skb, h, result);
        else if (h->msg_flags & NETLINK_F_ACK)
            netlink_ack(skb, h, 0);
        skb_shrink_front(skb, step);
    }
    return true;
}

// The last argument becomes the message's change mask: all bits when a device comes or goes, the
// up and running flags for up and down, and none for events without a case of their own.
int rtnetlink_dev_event(notifier_block*, unsigned long event, void* data) {
    auto* dev = static_cast<netdevice*>(data);
    switch (event) {
    case NETDEV_UNREGISTER:
        rtnetlink_announce_link(RTM_DELLINK, dev, ~0u);
        break;
    case NETDEV_REGISTER:
        rtnetlink_announce_link(RTM_NEWLINK, dev, ~0u);
        break;
    case NETDEV_UP:
    case NETDEV_DOWN:
        rtnetlink_announce_link(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING);
        break;
    case NETDEV_CHANGE:
    case NETDEV_GOING_DOWN:
        break;
    default:
        rtnetlink_announce_link(RTM_NEWLINK, dev, 0);
        break;
    }
    return NOTIFY_DONE;
}

constinit notifier_block device_notifier = {rtnetlink_dev_event, nullptr, 0};

}  // namespace

extern "C" {

// Null until rtnetlink_init has made the socket; rtnetlink_announce_link tests for that.
constinit sock* rtnl = nullptr;
constinit rtnetlink_link* rtnetlink_links[32] = {};

// Type t lands in table[t - 1], so table needs room for max pointers, and absent types stay null.
// Unlike in dispatch, a type above max is passed over. The result is always 0.
int rtattr_parse(rtattr** table, int max, rtattr* rta, int length) {
    memset(table, 0, sizeof(rtattr*) * size_t(max));
    while (length >= int(sizeof(rtattr)) && rta->rta_len >= sizeof(rtattr) &&
           rta->rta_len <= length) {
        if (rta->rta_type >= 1 && rta->rta_type <= max) table[rta->rta_type - 1] = rta;
        int step = int(rta_align(rta->rta_len));
        // The final attribute may lack padding: with 5 bytes left and rta_len 5, step is 8 and
        // length drops to -3. Being signed, it ends the loop before rta is read again.
        length -= step;
        rta = reinterpret_cast<rtattr*>(reinterpret_cast<u8*>(rta) + step);
    }
    return 0;
}

// Attributes are appended to the linear area, so a buffer with paged data counts as full.
u32 rtnetlink_tail_room(const sk_buff* skb) {
    return skb->paged_length ? 0 : u32(skb_back_room(skb));
}

// Tests the rounded size, since that is what __rta_fill takes; on false the buffer is unchanged.
bool rta_put(sk_buff* skb, int type, u32 length, const void* data) {
    if (rtnetlink_tail_room(skb) < rta_align(rta_length(length))) return false;
    __rta_fill(skb, type, int(length), data);
    return true;
}

// Checks no room itself, so the caller must have done so. A payload of 5 bytes gets rta_len 9 but
// occupies 12, the last three being zeros.
void __rta_fill(sk_buff* skb, int type, int payload_length, const void* data) {
    u32 size = rta_align(rta_length(u32(payload_length)));
    auto* rta = reinterpret_cast<rtattr*>(skb_grow_tail(skb, size));
    rta->rta_type = u16(type);
    rta->rta_len = u16(rta_length(u32(payload_length)));
    memcpy(rta_data(rta), data, size_t(payload_length));
    // The rounding bytes go to the reader too; they must not carry old kernel memory.
    memset(static_cast<u8*>(rta_data(rta)) + payload_length, 0, size - rta_length(u32(payload_length)));
}

// Nests metric i as attribute i + 1 and leaves out zeros: two non-zero metrics give 4 + 2 * 8 = 20
// bytes. If all are zero the outer header is taken back and the result is still 0; if room runs
// out, the buffer is restored and the result is -1.
int rtnetlink_put_metrics(sk_buff* skb, const u32* metrics) {
    u8* start = skb->tail;
    u32 length = skb->length;
    if (rtnetlink_tail_room(skb) < 4) return -1;
    auto* nest = reinterpret_cast<rtattr*>(skb_grow_tail(skb, 4));
    nest->rta_type = 8;
    for (int i = 0; i < 9; ++i) {
        if (!metrics[i]) continue;
        if (!rta_put(skb, i + 1, 4, &metrics[i])) {
            skb_cut(skb, length);
            return -1;
        }
    }
    nest->rta_len = u16(skb->tail - start);
    if (nest->rta_len == 4) skb_cut(skb, length);
    return 0;
}

int rtnetlink_send_msg(sk_buff* skb, u32 port, u32 group, int echo) {
    netlink_cb(skb)->dest_groups = group;
    // The extra reference keeps the buffer alive past the broadcast for the unicast that follows.
    if (echo) skb_hold(skb);
    netlink_broadcast(rtnl, skb, port, group, gfp_kernel);
    if (echo) return netlink_unicast(rtnl, skb, port, 1);
    return 0;
}

// Appends one whole link message, or cuts the buffer back to its old length and returns -1. On
// success the result is the length of the whole buffer, earlier messages included. A non-zero port
// marks the message as part of a multi-part answer.
int rtnetlink_fill_link(sk_buff* skb, netdevice* dev, int type, u32 port, u32 seq, unsigned change) {
    u32 start_length = skb->length;
    if (rtnetlink_tail_room(skb) < NETLINK_HDRLEN + sizeof(ifinfomsg)) return -1;
    auto* h = reinterpret_cast<netlink_header*>(skb_grow_tail(skb, NETLINK_HDRLEN));
    h->msg_type = u16(type);
    h->msg_flags = port ? NETLINK_F_MULTI : 0;
    h->msg_seq = seq;
    h->msg_port = port;
    auto* info = reinterpret_cast<ifinfomsg*>(skb_grow_tail(skb, sizeof(ifinfomsg)));
    info->family = 0;
    info->pad = 0;
    info->hw_type = dev->hw_type;
    info->index = dev->if_index;
    // The running flag is worked out afresh from the device's state and carrier, not copied from
    // dev->flags.
    info->flags = dev->flags & ~unsigned(IFF_RUNNING);
    if (netif_running(dev) && netif_carrier_ok(dev)) info->flags |= IFF_RUNNING;
    info->change = change;
    bool fits = rta_put(skb, IFLA_IFNAME, u32(strlen(dev->name) + 1), dev->name);
    if (fits && dev->hw_addr_len)
        fits = rta_put(skb, IFLA_ADDRESS, dev->hw_addr_len, dev->hw_addr) &&
               rta_put(skb, IFLA_BROADCAST, dev->hw_addr_len, dev->broadcast_addr);
    u32 mtu = dev->mtu;
    fits = fits && rta_put(skb, IFLA_MTU, 4, &mtu);
    if (fits && dev->if_link != dev->if_index) {
        s32 link = dev->if_link;
        fits = rta_put(skb, IFLA_LINK, 4, &link);
    }
    if (fits && dev->qdisc_parked && dev->qdisc_parked != &noop_qdisc) {
        const char* id = dev->qdisc_parked->ops->id;
        fits = rta_put(skb, IFLA_QDISC, u32(strlen(id) + 1), id);
    }
    if (fits && dev->master) {
        s32 master = dev->master->if_index;
        fits = rta_put(skb, IFLA_MASTER, 4, &master);
    }
    if (fits && dev->get_stats)
        if (netdev_stats* stats = dev->get_stats(dev)) fits = rta_put(skb, IFLA_STATS, sizeof(*stats), stats);
    if (!fits) {
        skb_cut(skb, start_length);
        return -1;
    }
    // The length can be set only now, when the optional attributes are in place.
    h->msg_len = skb->length - start_length;
    return int(skb->length);
}

// Gives up silently without a socket, memory or room, so listeners may miss a change.
void rtnetlink_announce_link(int type, netdevice* dev, unsigned change) {
    if (!rtnl) return;
    sk_buff* skb = alloc_skb(notification_size, gfp_kernel);
    if (!skb) return;
    if (rtnetlink_fill_link(skb, dev, type, 0, 0, change) < 0) {
        kfree_skb(skb);
        return;
    }
    netlink_cb(skb)->dest_groups = RTMGRP_LINK;
    netlink_broadcast(rtnl, skb, 0, RTMGRP_LINK, gfp_kernel);
}

// cursor[0] is the list position to resume from. If the device at position 7 does not fit, the
// next run skips 0 to 6 and tries 7 again. Once all are sent, a run adds nothing.
int rtnetlink_dump_ifinfo(sk_buff* skb, netlink_dump_state* state) {
    long position = 0;
    netdevice* dev = dev_base;
    for (; dev; dev = dev->next, ++position) {
        if (position < state->cursor[0]) continue;
        if (rtnetlink_fill_link(skb, dev, RTM_NEWLINK, netlink_cb(state->request)->sender_port,
                                state->request_header.msg_seq, 0) <= 0)
            break;
    }
    state->cursor[0] = position;
    return int(skb->length);
}

int rtnetlink_dump_all_families(sk_buff* skb, netlink_dump_state* state) {
    int type = state->request_header.msg_type - NETLINK_MIN_TYPE;
    int start = state->cursor_family ? state->cursor_family : 1;
    int family = start;
    for (family = 1; family < 32; ++family) {
        // Slot 17 holds core_table, whose entry for this type can be this very function, so
        // visiting it would recurse; slot 0 is avoided by starting at 1.
        if (family < start || family == 17) continue;
        rtnetlink_link* table = rtnetlink_links[family];
        if (!table || !table[type].dumpit) continue;
        // The cursors belong to the family where the last run stopped; a later family must start
        // from zero.
        if (family > start) memset(state->cursor, 0, sizeof state->cursor);
        // A non-zero result ends the run, and the same family is asked again next time until it
        // returns 0.
        if (table[type].dumpit(skb, state)) break;
    }
    state->cursor_family = family;
    return int(skb->length);
}

// The dumps here keep their place in the state itself, so there is nothing to release.
int rtnetlink_dump_done(netlink_dump_state*) { return 0; }

void rtnetlink_receive(sock* sk, int) {
    do {
        if (!down_trylock(&rtnl_sem)) return;
        while (sk_buff* skb = skb_queue_take(&sk->rcv_queue)) {
            if (!process(skb)) {
                // A dump has started and its request is already cut off. Messages behind it go
                // back to the front of the queue to keep their order; an empty buffer is freed.
                if (skb->length)
                    skb_queue_prepend(&sk->rcv_queue, skb);
                else
                    kfree_skb(skb);
                break;
            }
            kfree_skb(skb);
        }
        up(&rtnl_sem);
    } while (rtnl && !skb_queue_empty(&sk->rcv_queue));
}

void rtnetlink_init() {
    printk("Initializing RT netlink socket\n");
    rtnl = netlink_kernel_create(0, rtnetlink_receive);
    if (!rtnl) panic("rtnetlink_init: cannot initialize rtnetlink\n");
    netlink_set_nonroot(0, NETLINK_OPEN_LISTEN);
    register_netdevice_notifier(&device_notifier);
    core_table[int(RTM_GETLINK) - NETLINK_MIN_TYPE].dumpit = rtnetlink_dump_ifinfo;
    // These two gather the answers of the families' own tables, while links and neighbours are
    // served by one function for all.
    core_table[22 - NETLINK_MIN_TYPE].dumpit = rtnetlink_dump_all_families;
    core_table[26 - NETLINK_MIN_TYPE].dumpit = rtnetlink_dump_all_families;
    core_table[28 - NETLINK_MIN_TYPE].doit = neigh_add;
    core_table[29 - NETLINK_MIN_TYPE].doit = neigh_delete;
    core_table[30 - NETLINK_MIN_TYPE].dumpit = neigh_dump_info;
    rtnetlink_links[0] = core_table;
    rtnetlink_links[17] = core_table;
}

}  // extern "C"

EXPORT_SYMBOL(rtnl);
EXPORT_SYMBOL(rtnetlink_links);
EXPORT_SYMBOL(rtattr_parse);
EXPORT_SYMBOL(__rta_fill);
EXPORT_SYMBOL(rta_put);
