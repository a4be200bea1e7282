// What faces administrators and the proxy function: proxy entries and their delayed queue,
// per-device parameter sets, the sysctl directories, and the routing-netlink requests.
#include "neigh_fixture.h"
#include <tavek/netlink.h>
#include <tavek/rtnetlink.h>
#include <tavek/sysctl.h>

using namespace neigh_fixture;

namespace {

const u8 mac_a[6] = {0x02, 0xaa, 0, 0, 0, 1};
const u8 mac_b[6] = {0x02, 0xbb, 0, 0, 0, 2};

sk_buff* proxy_request(netdevice* dev) { return packet(dev, 28); }

}  // namespace

KTEST(neigh, proxy_entries_for_one_device_and_for_all) {
    static test_device t, u;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    KT_EXPECT_EQ(add(&u, "ng1", 10), 0);
    start();
    proxy_entry* any = pneigh_lookup(&table, key_of(1), nullptr, 1);
    KT_EXPECT(any != nullptr);
    KT_EXPECT(pneigh_lookup(&table, key_of(1), &t.dev, 0) == any);
    KT_EXPECT(pneigh_lookup(&table, key_of(1), &u.dev, 0) == any);
    KT_EXPECT(pneigh_lookup(&table, key_of(2), &u.dev, 0) == nullptr);
    // Removal names the device exactly.
    KT_EXPECT_EQ(pneigh_remove(&table, key_of(1), &t.dev), -ENOENT);
    KT_EXPECT(pneigh_lookup(&table, key_of(1), &t.dev, 0) == any);
    KT_EXPECT_EQ(pneigh_remove(&table, key_of(1), nullptr), 0);
    KT_EXPECT(pneigh_lookup(&table, key_of(1), &t.dev, 0) == nullptr);
    // A device's own entries go with the device.
    proxy_entry* mine = pneigh_lookup(&table, key_of(3), &t.dev, 1);
    KT_EXPECT(pneigh_lookup(&table, key_of(3), &u.dev, 0) == nullptr);
    KT_EXPECT(pneigh_lookup(&table, key_of(3), &t.dev, 0) == mine);
    proxy_entry* theirs = pneigh_lookup(&table, key_of(3), &u.dev, 1);
    KT_EXPECT(theirs != mine);
    neigh_ifdown(&table, &t.dev);
    KT_EXPECT(pneigh_lookup(&table, key_of(3), &t.dev, 0) == nullptr);
    KT_EXPECT(pneigh_lookup(&table, key_of(3), &u.dev, 0) == theirs);
    stop();
    KT_EXPECT(pneigh_lookup(&table, key_of(3), &u.dev, 0) == nullptr);
    remove(&t);
    remove(&u);
}

KTEST(neigh, proxy_queue_answers_when_due) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    KT_EXPECT_EQ(dev_open(&t.dev), 0);
    start();
    neigh_parms* p = &table.parms;
    p->proxy_delay = 0;
    p->proxy_qlen = 2;
    const s32 refs = t.dev.refcount;
    // The real timer is kept from running while the suite runs it by hand.
    local_bh_disable();
    for (int i = 0; i < 4; ++i) pneigh_enqueue(&table, p, proxy_request(&t.dev));
    // More than proxy_qlen already waiting: the fourth is dropped.
    KT_EXPECT_EQ(skb_queue_len(&table.proxy_queue), 3);
    KT_EXPECT_EQ(t.dev.refcount, refs + 3);
    KT_EXPECT(timer_pending(&table.proxy_timer));
    // One that is not due yet stays, and the timer is set for it.
    sk_buff* later = skb_queue_last(&table.proxy_queue);
    later->stamp_time.tv_usec = long(jiffies + 50);
    del_timer(&table.proxy_timer);
    neigh_proxy_timer(reinterpret_cast<unsigned long>(&table));
    KT_EXPECT_EQ(seen.redone, 2);
    KT_EXPECT_EQ(skb_queue_len(&table.proxy_queue), 1);
    KT_EXPECT(timer_pending(&table.proxy_timer));
    KT_EXPECT(long(table.proxy_timer.expires - jiffies) <= 50);
    KT_EXPECT_EQ(t.dev.refcount, refs + 1);
    del_timer(&table.proxy_timer);
    local_bh_enable();
    // A stopped device gets no answers: the request is freed.
    dev_close(&t.dev);
    local_bh_disable();
    later->stamp_time.tv_usec = long(jiffies);
    neigh_proxy_timer(reinterpret_cast<unsigned long>(&table));
    KT_EXPECT_EQ(seen.redone, 2);
    KT_EXPECT_EQ(skb_queue_len(&table.proxy_queue), 0);
    KT_EXPECT(!timer_pending(&table.proxy_timer));
    local_bh_enable();
    // The table going drops what still waits, with the device references.
    pneigh_enqueue(&table, p, proxy_request(&t.dev));
    stop();
    KT_EXPECT_EQ(skb_queue_len(&table.proxy_queue), 0);
    KT_EXPECT_EQ(t.dev.refcount, refs - 1);
    remove(&t);
}

namespace {
int setup_answer;
int device_setup(netdevice*, neigh_parms* p) {
    p->queue_len = 7;
    return setup_answer;
}

// The variables of a registered directory net/<proto>/neigh/<dir>/: their count, and the
// entry of `name`.
int count_variables(neigh_parms* p, const char* name, sysctl_entry** found) {
    sysctl_entry* net = reinterpret_cast<sysctl_table_header*>(
                            *reinterpret_cast<sysctl_table_header**>(p->sysctl_table))
                            ->table;
    sysctl_entry* vars = net->child->child->child->child;
    int n = 0;
    for (; vars[n].number; ++n)
        if (ktest_streq(vars[n].name, name)) *found = &vars[n];
    return n;
}
}  // namespace

KTEST(neigh, parameter_sets_and_their_directories) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    start();
    t.dev.neigh_setup = device_setup;
    setup_answer = -EINVAL;
    KT_EXPECT(neigh_parms_alloc(&t.dev, &table) == nullptr);
    KT_EXPECT(table.parms.next == nullptr);
    setup_answer = 0;
    neigh_parms* p = neigh_parms_alloc(&t.dev, &table);
    KT_EXPECT(p != nullptr);
    KT_EXPECT(table.parms.next == p);
    KT_EXPECT(p->table == &table);
    KT_EXPECT_EQ(p->queue_len, 7);
    KT_EXPECT_EQ(p->retrans_time, 1000);
    KT_EXPECT(p->reachable_time >= 1500 && p->reachable_time < 4500);

    KT_EXPECT_EQ(neigh_sysctl_register(&t.dev, p, 30, 17, "ktest"), 0);
    KT_EXPECT_EQ(neigh_sysctl_register(nullptr, &table.parms, 30, 17, "ktest"), 0);
    sysctl_entry* e = nullptr;
    KT_EXPECT_EQ(count_variables(p, "unres_qlen", &e), 12);
    KT_EXPECT(e && e->data == &p->queue_len);
    e = nullptr;
    KT_EXPECT_EQ(count_variables(&table.parms, "gc_thresh3", &e), 16);
    KT_EXPECT(e && e->data == &table.gc_thresh3);
    count_variables(&table.parms, "delay_first_probe_time", &e);
    KT_EXPECT(e && e->data == &table.parms.delay_probe_time && e->text_handler == proc_dointvec_jiffies);
    sysctl_entry* net = reinterpret_cast<sysctl_table_header*>(
                            *reinterpret_cast<sysctl_table_header**>(p->sysctl_table))
                            ->table;
    KT_EXPECT_EQ(net->number, CTL_NET);
    KT_EXPECT_STREQ(net->child->name, "ktest");
    KT_EXPECT_STREQ(net->child->child->name, "neigh");
    KT_EXPECT_STREQ(net->child->child->child->name, "ng0");
    KT_EXPECT_EQ(net->child->child->child->number, t.dev.if_index);

    neigh_parms_release(&table, p);
    KT_EXPECT(table.parms.next == nullptr);
    neigh_parms_release(&table, &table.parms);  // the default set stays
    t.dev.neigh_setup = nullptr;
    stop();
    KT_EXPECT(table.parms.sysctl_table == nullptr);
    remove(&t);
}

namespace {

struct request {
    netlink_header h;
    ndmsg m;
    rtattr dst;
    u8 key[4];
    rtattr ll;
    u8 mac[6];
    u8 pad[2];
};

request make_request(int type, u16 flags, netdevice* dev, u8 last, u16 state, const u8* mac) {
    request r = {};
    r.h.msg_len = sizeof(r);
    r.h.msg_type = u16(type);
    r.h.msg_flags = u16(NETLINK_F_REQUEST | flags);
    r.m.family = test_family;
    r.m.ifindex = dev ? dev->if_index : 0;
    r.m.state = state;
    r.dst = {u16(rta_length(4)), NDA_DST};
    memcpy(r.key, key_of(last), 4);
    r.ll = {u16(rta_length(6)), NDA_LLADDR};
    if (mac) memcpy(r.mac, mac, 6);
    return r;
}

int send(request& r, bool with_dst = true, bool with_ll = true) {
    rtattr* attributes[NDA_MAX] = {};
    if (with_dst) attributes[NDA_DST - 1] = &r.dst;
    if (with_ll) attributes[NDA_LLADDR - 1] = &r.ll;
    return r.h.msg_type == RTM_NEWNEIGH ? neigh_add(nullptr, &r.h, attributes)
                                        : neigh_delete(nullptr, &r.h, attributes);
}

}  // namespace

KTEST(neigh, netlink_add_and_delete) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    start();
    constexpr u16 create = NETLINK_F_CREATE, excl = NETLINK_F_EXCL, replace = NETLINK_F_REPLACE;
    struct row {
        int type;
        u16 flags;
        bool device;
        u8 key;
        u16 state;
        const u8* mac;
        int result;
    } rows[] = {
        {RTM_NEWNEIGH, 0, true, 1, NUD_PERMANENT, mac_a, -ENOENT},
        {RTM_NEWNEIGH, create, true, 1, NUD_PERMANENT, mac_a, 0},
        {RTM_NEWNEIGH, create | excl, true, 1, NUD_PERMANENT, mac_a, -EEXIST},
        // An existing valid entry, another address, no replace: refused, unchanged.
        {RTM_NEWNEIGH, create, true, 1, NUD_REACHABLE, mac_b, -EPERM},
        {RTM_NEWNEIGH, replace, true, 1, NUD_REACHABLE, mac_b, 0},
        // Only one state at a time.
        {RTM_NEWNEIGH, create, true, 2, NUD_REACHABLE | NUD_STALE, mac_a, -EINVAL},
        {RTM_NEWNEIGH, create, true, 2, 0x100, mac_a, -EINVAL},
        {RTM_NEWNEIGH, create, true, 2, 0, mac_a, -EINVAL},
        {RTM_NEWNEIGH, create, false, 2, NUD_REACHABLE, mac_a, -EINVAL},
        {RTM_DELNEIGH, 0, false, 1, 0, nullptr, -EINVAL},
        {RTM_DELNEIGH, 0, true, 9, 0, nullptr, -EINVAL},
        {RTM_DELNEIGH, 0, true, 1, 0, nullptr, 0},
    };
    for (const row& r : rows) {
        request q = make_request(r.type, r.flags, r.device ? &t.dev : nullptr, r.key, r.state, r.mac);
        KT_EXPECT_EQ(send(q), r.result);
    }
    neighbour* n = neigh_lookup(&table, key_of(1), &t.dev);
    KT_EXPECT(n != nullptr);
    KT_EXPECT_EQ(n->nud_state, NUD_FAILED);
    KT_EXPECT(!memcmp(n->hw_addr, mac_b, 6));
    neigh_release(n);
    KT_EXPECT(neigh_lookup(&table, key_of(2), &t.dev) == nullptr);

    // Malformed requests.
    request q = make_request(RTM_DELNEIGH, 0, &t.dev, 1, 0, nullptr);
    KT_EXPECT_EQ(send(q, false), -EINVAL);
    q.dst.rta_len = u16(rta_length(3));
    KT_EXPECT_EQ(send(q), -EINVAL);
    q = make_request(RTM_NEWNEIGH, create, &t.dev, 3, NUD_REACHABLE, mac_a);
    q.ll.rta_len = u16(rta_length(5));
    KT_EXPECT_EQ(send(q), -EINVAL);
    q = make_request(RTM_DELNEIGH, 0, &t.dev, 1, 0, nullptr);
    q.m.family = 29;
    KT_EXPECT_EQ(send(q), -EADDRNOTAVAIL);
    q.m.family = test_family;
    q.m.ifindex = 9999;
    KT_EXPECT_EQ(send(q), -ENODEV);
    const s32 refs = t.dev.refcount;
    // Proxy entries, with and without a device.
    q = make_request(RTM_NEWNEIGH, create, nullptr, 4, 0, nullptr);
    q.m.flags = NTF_PROXY;
    KT_EXPECT_EQ(send(q, true, false), 0);
    KT_EXPECT(pneigh_lookup(&table, key_of(4), &t.dev, 0) != nullptr);
    q.h.msg_type = RTM_DELNEIGH;
    KT_EXPECT_EQ(send(q), 0);
    KT_EXPECT_EQ(send(q), -ENOENT);
    KT_EXPECT_EQ(t.dev.refcount, refs);
    stop();
    remove(&t);
}

KTEST(neigh, netlink_dump_resumes_where_it_stopped) {
    static test_device t;
    KT_EXPECT_EQ(add(&t, "ng0", 10), 0);
    start();
    // Seven entries, several in one bucket (the hash folds the last byte).
    const u8 keys[] = {1, 33, 65, 2, 3, 97, 4};
    for (u8 k : keys) {
        request q = make_request(RTM_NEWNEIGH, NETLINK_F_CREATE, &t.dev, k, NUD_PERMANENT, mac_a);
        KT_EXPECT_EQ(send(q), 0);
    }
    neighbour* n = neigh_lookup(&table, key_of(4), &t.dev);
    neigh_update(n, nullptr, NUD_FAILED, 1, 0);
    neigh_release(n);

    request q = make_request(RTM_GETNEIGH, NETLINK_F_ROOT, nullptr, 0, 0, nullptr);
    q.h.msg_len = NETLINK_HDRLEN + sizeof(ndmsg);
    q.h.msg_seq = 55;
    sk_buff* req = alloc_skb(64, gfp_kernel);
    memcpy(skb_grow_tail(req, q.h.msg_len), &q, q.h.msg_len);
    netlink_cb(req)->sender_port = 321;
    netlink_dump_state state = {};
    state.request = req;
    state.request_header = q.h;
    int seen_keys[256] = {};
    int parts = 0, failed_without_address = 0;
    for (;;) {
        sk_buff* reply = alloc_skb(160, gfp_kernel);
        int length = neigh_dump_info(reply, &state);
        KT_EXPECT_EQ(length, int(reply->length));
        if (!length) {
            kfree_skb(reply);
            break;
        }
        ++parts;
        for (u32 at = 0; at + NETLINK_HDRLEN <= reply->length;) {
            auto* h = reinterpret_cast<netlink_header*>(reply->data + at);
            KT_EXPECT_EQ(h->msg_type, RTM_NEWNEIGH);
            KT_EXPECT_EQ(h->msg_seq, 55);
            KT_EXPECT_EQ(h->msg_port, 321);
            auto* m = static_cast<ndmsg*>(netlink_payload(h));
            KT_EXPECT_EQ(m->family, test_family);
            KT_EXPECT_EQ(m->ifindex, t.dev.if_index);
            auto* dst = reinterpret_cast<rtattr*>(m + 1);
            KT_EXPECT_EQ(dst->rta_type, NDA_DST);
            u8 key = static_cast<u8*>(rta_data(dst))[3];
            seen_keys[key]++;
            auto* next = reinterpret_cast<rtattr*>(reinterpret_cast<u8*>(dst) + rta_align(dst->rta_len));
            if (m->state == NUD_FAILED) {
                // No link address for an entry that has none valid.
                failed_without_address += next->rta_type == NDA_CACHEINFO;
            } else {
                KT_EXPECT_EQ(next->rta_type, NDA_LLADDR);
                KT_EXPECT(!memcmp(rta_data(next), mac_a, 6));
            }
            KT_EXPECT(h->msg_len >= 28 && at + h->msg_len <= reply->length);
            if (h->msg_len < 28) break;
            at += netlink_align(h->msg_len);
        }
        kfree_skb(reply);
        if (parts > 20) break;
    }
    KT_EXPECT(parts >= 3);
    for (u8 k : keys) KT_EXPECT_EQ(seen_keys[k], 1);
    KT_EXPECT_EQ(failed_without_address, 1);
    kfree_skb(req);
    stop();
    remove(&t);
}
