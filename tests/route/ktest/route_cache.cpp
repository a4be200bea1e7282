// The IPv4 route cache: table sizing, the keyed hash, lookup hits, insertion, the may-go
// rule and the freeing rule.
#include <tavek/route.h>
#include <tavek/ktest.h>
#include <tavek/netdevice.h>
#include <tavek/skbuff.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

netdevice fake_dev;

void ready() {
    if (!rt_hash_table) rt_cache_boot_init();
    // The suites run the expiry pass themselves.
    del_timer(&rt_expire_timer);
    rt_cache_flush_now();
    fake_dev.if_index = 7;
}

// A local input route as the slow path would make it, held once by its maker.
rt_cache_entry* local_input(u32 dest, u32 source, u8 tos, u8 scope = RT_SCOPE_HOST) {
    auto* rt = reinterpret_cast<rt_cache_entry*>(dst_alloc(&ipv4_dst_ops));
    if (!rt) return nullptr;
    rt->dst.refcount = 1;
    rt->route_type = RTN_LOCAL;
    rt->route_flags = RCF_LOCAL;
    rt->dest_addr = rt->key.dest = dest;
    rt->src_addr = rt->key.source = source;
    rt->key.in_ifindex = rt->route_ifindex = fake_dev.if_index;
    rt->key.tos = tos & RT_INPUT_TOS_MASK;
    rt->key.scope = scope;
    return rt;
}

u32 bucket_of(const rt_cache_entry* rt) {
    s32 idx = rt->key.in_ifindex ? rt->key.in_ifindex : rt->key.out_ifindex;
    return rt_hash_code(rt->key.dest, rt->key.source, idx, rt->key.tos);
}

int chain_length(u32 bucket) {
    int n = 0;
    for (dst_cache_entry* d = reinterpret_cast<dst_cache_entry*>(rt_hash_table[bucket].chain); d;
         d = d->next)
        ++n;
    return n;
}

}  // namespace

KTEST(route, table_size_follows_memory) {
    struct { u32 megabytes, order, buckets; } cases[] = {
        {8, 0, 512}, {16, 0, 512}, {64, 0, 512}, {128, 1, 1024}, {256, 2, 2048}, {512, 3, 4096}, {1024, 4, 8192},
    };
    for (auto& c : cases) {
        u32 order, buckets;
        rt_cache_table_size(c.megabytes * 256, &order, &buckets);
        KT_EXPECT_EQ(order, c.order);
        KT_EXPECT_EQ(buckets, c.buckets);
    }
    ready();
    u32 order, buckets;
    rt_cache_table_size(num_physpages, &order, &buckets);
    KT_EXPECT_EQ(rt_hash_mask + 1, buckets);
    KT_EXPECT_EQ(1u << rt_hash_log, buckets);
    KT_EXPECT_EQ(rt_tunables.max_size, int(16 * buckets));
    KT_EXPECT_EQ(ipv4_dst_ops.gc_thresh, buckets);
    KT_EXPECT(rt_hash_secret & 1);
}

KTEST(route, unkeyed_hash_matches_the_formula) {
    ready();
    u32 secret = rt_hash_secret, mask = rt_hash_mask;
    rt_hash_secret = 0;
    rt_hash_mask = 0x1ff;
    // Worked out by hand from the nibble swap and the two folds.
    struct { u32 d, s; s32 idx; u8 tos; u32 want; } cases[] = {
        {0x7f000001, 0, 0, 0, 0x1e7},
        {0xc0000201, 0xc0000202, 2, 0x10, 0xac},
        {0xffffffff, 0x0a000001, 1, 0x1c, 0x137},
        {0xe0000001, 0, 3, 0x1d, 0x63},
        {0xc6336401, 0xc0000263, 5, 0x04, 0x10c},
    };
    for (auto& c : cases) KT_EXPECT_EQ(rt_hash_code(c.d, c.s, c.idx, c.tos), c.want);
    rt_hash_secret = secret;
    rt_hash_mask = mask;
}

KTEST(route, secret_spreads_a_crafted_collision_set) {
    ready();
    // Sources (a << 16) | a, a a multiple of 4, cancel in the folds: without the secret all
    // 1024 share one bucket.
    static u16 count[4096];
    u32 secret = rt_hash_secret;
    rt_hash_secret = 0;
    u32 first = rt_hash_code(0xc0000201, 0, 2, 0);
    bool all_same = true;
    for (u32 a = 0; a < 4096; a += 4)
        all_same &= rt_hash_code(0xc0000201, (a << 16) | a, 2, 0) == first;
    KT_EXPECT(all_same);
    rt_hash_secret = secret;
    memset(count, 0, sizeof(count));
    int longest = 0;
    for (u32 a = 0; a < 4096; a += 4) {
        int n = ++count[rt_hash_code(0xc0000201, (a << 16) | a, 2, 0)];
        if (n > longest) longest = n;
    }
    KT_EXPECT(longest <= 16);
}

// Through a forwarding host the sender picks destinations as well as sources: pairs whose
// nibble-swapped destination XOR source is one word meet before any mixing of that word.
KTEST(route, secret_spreads_pairs_that_cancel_before_the_mix) {
    ready();
    static u16 count[4096];
    memset(count, 0, sizeof(count));
    int longest = 0;
    for (u32 i = 0; i < 1024; ++i) {
        u32 d = 0xc6336400 + i * 0x101;
        u32 swapped = ((d & 0xF0F0F0F0) >> 4) | ((d & 0x0F0F0F0F) << 4);
        int n = ++count[rt_hash_code(d, 0x5a5a5a5a ^ swapped, 2, 0) & 4095];
        if (n > longest) longest = n;
    }
    KT_EXPECT(longest <= 16);
}

KTEST(route, input_hit_ignores_tos_outside_the_mask) {
    ready();
    rt_cache_entry* rt = local_input(0xc0000201, 0xc0000202, 0x10);
    rt_cache_entry* got = nullptr;
    KT_EXPECT_EQ(rt_cache_insert(bucket_of(rt), rt, &got), 0);
    KT_EXPECT(got == rt);
    dst_release(&rt->dst);
    u32 hits = rt_cache_stats.in_hit;
    sk_buff skb = {};
    KT_EXPECT_EQ(ip_route_input(&skb, 0xc0000201, 0xc0000202, 0x10 | 0xe3, &fake_dev), 0);
    KT_EXPECT(skb.dst == &rt->dst);
    KT_EXPECT_EQ(rt_cache_stats.in_hit, hits + 1);
    KT_EXPECT_EQ(rt->dst.refcount, 1);
    KT_EXPECT_EQ(rt->dst.use_count, 1);
    dst_release(skb.dst);
    // Another TOS inside the mask, another source or another device is a miss, and the slow
    // path refuses a device without IPv4 state.
    skb.dst = nullptr;
    KT_EXPECT_EQ(ip_route_input(&skb, 0xc0000201, 0xc0000202, 0x08, &fake_dev), -EINVAL);
    KT_EXPECT_EQ(ip_route_input(&skb, 0xc0000201, 0xc0000203, 0x10, &fake_dev), -EINVAL);
    netdevice other = {};
    other.if_index = 8;
    KT_EXPECT_EQ(ip_route_input(&skb, 0xc0000201, 0xc0000202, 0x10, &other), -EINVAL);
    KT_EXPECT(skb.dst == nullptr);
    KT_EXPECT_EQ(rt_cache_stats.in_hit, hits + 1);
    rt_cache_flush_now();
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
}

KTEST(route, equal_key_moves_the_old_entry_to_the_head) {
    ready();
    rt_cache_entry* first = local_input(0x0a000001, 0x0a000002, 0);
    rt_cache_entry* got = nullptr;
    u32 b = bucket_of(first);
    KT_EXPECT_EQ(rt_cache_insert(b, first, &got), 0);
    dst_release(&first->dst);
    // Another key in the same chain goes in front of it.
    rt_cache_entry* other = local_input(0x0a000001, 0x0a000002, 0, RT_SCOPE_LINK);
    KT_EXPECT_EQ(bucket_of(other), b);
    KT_EXPECT_EQ(rt_cache_insert(b, other, &got), 0);
    KT_EXPECT(got == other);  // a different scope is a different entry
    dst_release(&other->dst);
    KT_EXPECT(rt_hash_table[b].chain == other);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 2);

    rt_cache_entry* again = local_input(0x0a000001, 0x0a000002, 0);
    KT_EXPECT_EQ(rt_cache_insert(b, again, &got), 0);
    KT_EXPECT(got == first);
    KT_EXPECT(rt_hash_table[b].chain == first);
    KT_EXPECT(first->dst.next == &other->dst);
    KT_EXPECT_EQ(first->dst.refcount, 1);
    KT_EXPECT_EQ(first->dst.use_count, 1);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 2);  // the new one was destroyed at once
    KT_EXPECT_EQ(chain_length(b), 2);
    dst_release(&first->dst);
    rt_cache_flush_now();
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
}

KTEST(route, output_route_without_a_neighbour_is_dropped) {
    ready();
    auto* rt = reinterpret_cast<rt_cache_entry*>(dst_alloc(&ipv4_dst_ops));
    rt->dst.refcount = 1;
    rt->route_type = RTN_UNICAST;
    rt->key.dest = 0xc0000263;
    rt->key.out_ifindex = 7;
    rt_cache_entry* got = nullptr;
    u32 b = bucket_of(rt);
    KT_EXPECT(rt_cache_insert(b, rt, &got) < 0);
    KT_EXPECT(got == nullptr);
    KT_EXPECT(rt_hash_table[b].chain == nullptr);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
    route_key key = {};
    key.dest = 0xc0000263;
    KT_EXPECT_EQ(ip_route_output_key(&got, &key), -ENETUNREACH);
}

KTEST(route, may_go_rule) {
    ready();
    rt_cache_entry a = {}, next = {};
    unsigned long now = jiffies;
    struct {
        s32 refcount;
        u32 flags;
        s32 in_ifindex;
        bool has_next;
        unsigned long age;
        long expires_in;  // 0: none
        unsigned long tmo1, tmo2;
        bool goes;
    } cases[] = {
        {1, 0, 0, false, 100000, -1, 0, 0, false},           // held: stays, even expired
        {0, 0, 0, false, 0, -1, 1000, 1000, true},           // expired
        {0, 0, 0, false, 50, 0, 100, 100, false},            // young
        {0, 0, 0, false, 150, 0, 100, 200, true},            // older than tmo1, not valuable
        {0, RCF_REDIRECTED, 0, false, 150, 0, 100, 200, false},  // valuable within tmo2
        {0, RCF_NOTIFY, 0, false, 250, 0, 100, 200, true},   // valuable but past tmo2
        {0, RCF_BROADCAST, 7, true, 50, 0, 100, 100, true},  // fast to clean
        {0, RCF_BROADCAST, 7, false, 50, 0, 100, 100, false},  // last in its chain
        {0, RCF_MULTICAST, 0, true, 50, 0, 100, 100, false},   // an output route
        {0, 0, 0, false, 150, 500, 100, 200, false},         // future expiry is valuable
    };
    for (auto& c : cases) {
        a.dst.refcount = c.refcount;
        a.route_flags = c.flags;
        a.key.in_ifindex = c.in_ifindex;
        a.dst.last_use = u32(now - c.age);
        a.dst.expires = c.expires_in ? u32(now + c.expires_in) : 0;
        KT_EXPECT_EQ(rt_cache_may_go(&a, c.has_next ? &next : nullptr, c.tmo1, c.tmo2), c.goes);
    }
}

KTEST(route, freeing_rule) {
    ready();
    rt_cache_entry* idle = local_input(0x0a000005, 0, 0);
    dst_release(&idle->dst);
    rt_cache_free(idle);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);

    rt_cache_entry* held = local_input(0x0a000006, 0, 0);
    rt_cache_free(held);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 1);
    KT_EXPECT(dst_garbage_list == &held->dst);
    KT_EXPECT_EQ(held->dst.obsolete, DST_OBSOLETE_PARKED);
    rt_cache_free(held);  // already parked: nothing more
    KT_EXPECT(dst_garbage_list == &held->dst);
    dst_release(&held->dst);
    for (int i = 0; i < 10 && ipv4_dst_ops.entries; ++i) dst_gc_run(0);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
}
