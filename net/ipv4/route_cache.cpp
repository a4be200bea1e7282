// The IPv4 route cache: the hash table of cached routes, lookup hits, insertion and the rule
// for dropping an entry.
#include <tavek/route.h>
#include <tavek/arp.h>
#include <tavek/inetdevice.h>
#include <tavek/igmp.h>
#include <tavek/netdevice.h>
#include <tavek/skbuff.h>
#include <tavek/interrupt.h>
#include <tavek/random.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/timer.h>

extern "C" {

// Caches resolved IPv4 routes in a hash table so that repeated packets skip the slow resolver.
// ip_route_input and ip_route_output_key search one chain and fall back to the slow path on a
// miss; rt_cache_insert publishes new entries. Entries leave through rt_cache_unlink,
// rt_cache_flush_now or rt_cache_gc, which take them off their chain before calling rt_cache_free.
// Chains are changed with bottom halves disabled, and a returned route carries a reference for its
// user. rt_cache_boot_init must size the table and set the secret before any lookup.
constinit rt_hash_bucket* rt_hash_table = nullptr;
// Bucket count minus one, which works as a mask because the count is a power of two.
constinit u32 rt_hash_mask = 0;
constinit u32 rt_hash_log = 0;
// Must not change while entries are cached: they would stay in their old buckets and lookups would
// miss them.
constinit u32 rt_hash_secret = 0;
constinit rt_cache_stat_counters rt_cache_stats = {};
// max_size is 0 until rt_cache_boot_init derives it from the table size. The gc intervals and
// timeout are compared with jiffies.
constinit rt_cache_tunables rt_tunables = {
    .min_delay = 200,
    .max_delay = 1000,
    .max_size = 0,
    .gc_min_interval = 500,
    .gc_timeout = 30000,
    .gc_interval = 6000,
    .redirect_load = 2,
    .redirect_number = 9,
    .redirect_silence = 2048,
    .error_cost = 100,
    .error_burst = 500,
    .gc_elasticity = 8,
    .mtu_expires = 60000,
    .min_pmtu = 552,
    .min_adv_mss = 256,
};

constinit dst_cache_ops ipv4_dst_ops = {
    .family = 2,
    .protocol = 0x0800,  // big-endian: already network order
    .gc_thresh = 0,
    .gc = rt_cache_gc,
    .check = rt_dst_check,
    .reroute = rt_dst_reroute,
    .destroy = rt_dst_destroy,
    .negative_advice = rt_negative_advice,
    .link_failure = rt_link_failure,
    .entry_size = sizeof(rt_cache_entry),
    .entries = 0,
    .cache = nullptr,
};

// The buckets that 2^order pages hold, rounded down to a power of two.
static u32 buckets_of_order(u32 order) {
    // The loop below clears the lowest set bit until one is left: 341 ends as 256.
    u32 n = (4096u << order) / sizeof(rt_hash_bucket);
    while (n & (n - 1)) n &= n - 1;
    return n;
}

void rt_cache_table_size(u32 pages, u32* order, u32* buckets) {
    // Aims at one table page per 16384 pages of memory, rounded up to a power of two: 65536 pages
    // give a goal of 4 and order 2. Smaller machines get order 0.
    u32 goal = pages >> 14;
    u32 k = 0;
    while ((1u << k) < goal) ++k;
    *order = k;
    *buckets = buckets_of_order(k);
}

// A bijective finaliser with full avalanche: every input bit moves about half the output.
static u32 avalanche(u32 x) {
    x ^= x >> 16;
    x *= 0x85ebca6b;
    x ^= x >> 13;
    x *= 0xc2b2ae35;
    return x ^ (x >> 16);
}

// Lookup and insertion must pass the same masked TOS, or an entry lands in a chain that is not
// searched for it.
u32 rt_hash_code(u32 dest, u32 source, s32 ifindex, u8 tos) {
    // Swaps the two nibbles of each byte: 0x0100000A becomes 0x100000A0.
    u32 h = ((dest & 0xF0F0F0F0) >> 4) | ((dest & 0x0F0F0F0F) << 4);
    h ^= (source ^ (u32(ifindex) << 5)) ^ tos;
    // The XOR above loses which destination went with which source: a sender who picks both
    // (through a forwarding host) fills one chain whatever happens to h later. A keyed word
    // of the pair itself undoes that; with no secret it is 0 and the formula stands.
    h ^= avalanche(dest ^ avalanche(source ^ rt_hash_secret)) * rt_hash_secret;
    // The secret enters through a multiply so that its carries, not a fixed XOR the folds
    // would cancel, decide which words share a bucket.
    h += (h ^ rt_hash_secret) * rt_hash_secret;
    h ^= ((h ^ rt_hash_secret) * rt_hash_secret) >> 15;
    // Folds the high bits down, since the mask keeps only the low ones.
    h ^= h >> 16;
    return (h ^ (h >> 8)) & rt_hash_mask;
}

void rt_cache_boot_init() {
    ipv4_dst_ops.cache = kmem_cache_create("ip_dst_cache", sizeof(rt_cache_entry), 0,
                                           slab_hwcache_align, nullptr, nullptr);
    if (!ipv4_dst_ops.cache) panic("IP: failed to allocate ip_dst_cache\n");

    u32 order, buckets;
    rt_cache_table_size(num_physpages, &order, &buckets);
    for (;;) {
        // Recomputed for each order tried, so the count matches the block that was finally
        // obtained.
        buckets = buckets_of_order(order);
        rt_hash_table = reinterpret_cast<rt_hash_bucket*>(__get_free_pages(gfp_atomic, order));
        if (rt_hash_table || order == 0) break;
        --order;
    }
    if (!rt_hash_table) panic("Failed to allocate IP route cache hash table\n");
    printk("<6>IP: routing cache hash table of %u buckets, %ldKbytes\n", buckets,
           long(buckets / 128));

    rt_hash_log = 0;
    while ((1u << rt_hash_log) < buckets) ++rt_hash_log;
    rt_hash_mask = buckets - 1;
    for (u32 i = 0; i < buckets; ++i) rt_hash_table[i] = {nullptr, 0};
    // Drawn before the timers start and before anything can be cached.
    get_random_bytes(&rt_hash_secret, sizeof(rt_hash_secret));
    // An even secret would leave the low bit of the mix unkeyed.
    rt_hash_secret |= 1;

    // Allows 16 entries per bucket on average, while collection aims to settle near one: 2048
    // buckets give a limit of 32768 and a threshold of 2048.
    rt_tunables.max_size = int(buckets * 16);
    ipv4_dst_ops.gc_thresh = buckets;
    unsigned long interval = (unsigned long)rt_tunables.gc_interval;
    // The first run falls between one and two intervals from now, from 6000 to 11999 ticks with
    // the default.
    rt_cache_timers_init(net_random() % interval + interval);
    rt_cache_proc_init();
    rt_sysctl_register();
}

// Walks the chain without disabling bottom halves, unlike ip_route_output_key, so the caller must
// run where they cannot interrupt it. On success skb->dst owns the reference.
int ip_route_input(sk_buff* skb, u32 dest, u32 source, u8 tos, netdevice* dev) {
    tos &= RT_INPUT_TOS_MASK;
    s32 iif = dev->if_index;
    u32 bucket = rt_hash_code(dest, source, iif, tos);
    for (rt_cache_entry* rt = rt_hash_table[bucket].chain; rt;
         rt = reinterpret_cast<rt_cache_entry*>(rt->dst.next)) {
        if (rt->key.dest == dest && rt->key.source == source && rt->key.in_ifindex == iif &&
            rt->key.out_ifindex == 0 && rt->key.tos == tos) {
            rt->dst.last_use = u32(jiffies);
            dst_hold(&rt->dst);
            ++rt->dst.use_count;
            ++rt_cache_stats.in_hit;
            skb->dst = &rt->dst;
            return 0;
        }
    }
    // Only groups the device joined are resolved; the address is in network order.
    if ((dest & 0xf0000000) == 0xe0000000) {
        // A device without IPv4 state, or one that has not joined the group, gets -EINVAL and
        // nothing is cached.
        in_device* in_dev = __in_dev_get(dev);
        if (in_dev && ip_mc_check_group(in_dev, dest))
            return rt_input_multicast(skb, dest, source, tos, dev, 1);
        return -EINVAL;
    }
    return ip_route_input_slow(skb, dest, source, tos, dev);
}

int ip_route_output_key(rt_cache_entry** result, const route_key* key) {
    // Hashed by the bits the entries keep, so that a caller's stray TOS bits still hit.
    u32 bucket = rt_hash_code(key->dest, key->source, key->out_ifindex,
                              key->tos & RT_OUTPUT_TOS_MASK);
    local_bh_disable();
    for (rt_cache_entry* rt = rt_hash_table[bucket].chain; rt;
         rt = reinterpret_cast<rt_cache_entry*>(rt->dst.next)) {
        if (rt->key.dest == key->dest && rt->key.source == key->source &&
            rt->key.in_ifindex == 0 && rt->key.out_ifindex == key->out_ifindex &&
            ((rt->key.tos ^ key->tos) & RT_OUTPUT_TOS_MASK) == 0) {
            rt->dst.last_use = u32(jiffies);
            // The reference is taken before bottom halves are enabled again; otherwise collection
            // could free the entry first.
            dst_hold(&rt->dst);
            ++rt->dst.use_count;
            ++rt_cache_stats.out_hit;
            local_bh_enable();
            *result = rt;
            return 0;
        }
    }
    local_bh_enable();
    return rt_output_slow(result, key);
}

// The entry must already be off its chain. With no users it is destroyed at once; otherwise
// __dst_free defers that until the references are gone.
void rt_cache_free(rt_cache_entry* rt) {
    // Already handed over for freeing, so a second call must not do it again.
    if (rt->dst.obsolete > 1) return;
    if (rt->dst.refcount == 0)
        dst_destroy(&rt->dst);
    else
        __dst_free(&rt->dst);
}

// Drops the caller's reference on a new entry that will not be published.
static void drop_new(rt_cache_entry* rt) {
    dst_release(&rt->dst);
    rt_cache_free(rt);
}

// Takes over the caller's reference on rt. On success *result carries a reference to rt, or to an
// equal entry already cached, in which case rt is dropped. On failure rt is dropped and *result is
// not written.
int rt_cache_insert(u32 bucket, rt_cache_entry* rt, rt_cache_entry** result) {
    // Collection is retried once, and not at all in interrupt context.
    int attempts = in_interrupt() ? 0 : 1;
    for (;;) {
        local_bh_disable();
        rt_cache_entry** link = &rt_hash_table[bucket].chain;
        for (rt_cache_entry* old = *link; old;
             link = reinterpret_cast<rt_cache_entry**>(&old->dst.next), old = *link) {
            // Compares raw bytes, so keys must be zeroed before they are filled or padding would
            // make equal keys differ.
            if (memcmp(&old->key, &rt->key, sizeof(route_key)) != 0) continue;
            *link = reinterpret_cast<rt_cache_entry*>(old->dst.next);
            // Read after the unlink above: if old was first, the chain head has already moved to
            // its successor and old does not end up pointing at itself.
            old->dst.next = &rt_hash_table[bucket].chain->dst;
            rt_hash_table[bucket].chain = old;
            ++old->dst.use_count;
            dst_hold(&old->dst);
            old->dst.last_use = u32(jiffies);
            local_bh_enable();
            drop_new(rt);
            *result = old;
            return 0;
        }
        // Only output routes and unicast input routes need a neighbour to send to.
        if (rt->route_type == RTN_UNICAST || rt->key.in_ifindex == 0) {
            int err = arp_bind_route_neigh(rt);
            if (err) {
                local_bh_enable();
                if (err != -ENOBUFS) {
                    drop_new(rt);
                    return err;
                }
                if (attempts-- > 0) {
                    int elasticity = rt_tunables.gc_elasticity;
                    int min_interval = rt_tunables.gc_min_interval;
                    // Makes this collection as eager as it can be: the target falls to one entry
                    // per bucket and the interval check cannot skip the run. Freed routes can give
                    // back the neighbours they hold.
                    rt_tunables.gc_elasticity = 1;
                    rt_tunables.gc_min_interval = 0;
                    rt_cache_gc();
                    rt_tunables.gc_elasticity = elasticity;
                    rt_tunables.gc_min_interval = min_interval;
                    // The chain is searched again because bottom halves were enabled meanwhile and
                    // an equal entry may have been added.
                    continue;
                }
                if (net_ratelimit()) printk("<4>Neighbour table overflow.\n");
                drop_new(rt);
                return -ENOBUFS;
            }
        }
        rt->dst.next = &rt_hash_table[bucket].chain->dst;
        rt_hash_table[bucket].chain = rt;
        local_bh_enable();
        *result = rt;
        return 0;
    }
}

void rt_cache_unlink(u32 bucket, rt_cache_entry* rt) {
    // Gives up the caller's reference first, so rt_cache_free can destroy the entry at once if
    // nobody else uses it. From here rt is dereferenced only if it is still found on the chain.
    dst_release(&rt->dst);
    local_bh_disable();
    for (rt_cache_entry** link = &rt_hash_table[bucket].chain; *link;
         link = reinterpret_cast<rt_cache_entry**>(&(*link)->dst.next)) {
        if (*link == rt) {
            *link = reinterpret_cast<rt_cache_entry*>(rt->dst.next);
            rt_cache_free(rt);
            break;
        }
    }
    local_bh_enable();
}

// An unused entry is protected up to age tmo1, and a valuable one up to tmo2 as well. With 7500
// and 30000, a plain entry of age 10000 may go while a redirected one stays.
bool rt_cache_may_go(const rt_cache_entry* rt, const rt_cache_entry* next, unsigned long tmo1,
                     unsigned long tmo2) {
    if (rt->dst.refcount) return false;
    unsigned long now = jiffies;
    // The signed difference keeps the comparison right when jiffies wraps.
    if (rt->dst.expires && long(now - rt->dst.expires) >= 0) return true;
    unsigned long age = now - rt->dst.last_use;
    // Broadcast and multicast input entries lose the tmo1 protection unless they are last in the
    // chain.
    bool fast = (rt->route_flags & (RCF_BROADCAST | RCF_MULTICAST)) && rt->key.in_ifindex &&
                next;
    bool valuable = (rt->route_flags & (RCF_REDIRECTED | RCF_NOTIFY)) || rt->dst.expires;
    if ((age <= tmo1 && !fast) || (age <= tmo2 && valuable)) return false;
    return true;
}

void rt_cache_flush_now() {
    rt_flush_deadline = 0;
    if (!rt_hash_table) return;
    for (int i = int(rt_hash_mask); i >= 0; --i) {
        local_bh_disable();
        rt_cache_entry* rt = rt_hash_table[i].chain;
        // The whole chain is detached in one step, so the entries can be freed with bottom halves
        // enabled.
        rt_hash_table[i].chain = nullptr;
        local_bh_enable();
        while (rt) {
            // Read before the free, which may destroy rt.
            auto* next = reinterpret_cast<rt_cache_entry*>(rt->dst.next);
            rt_cache_free(rt);
            rt = next;
        }
    }
}


// Kept between runs of rt_cache_gc: where the last sweep stopped, the expiry reached and the entry
// count it aims for.
constinit rt_gc_state rt_gc = {0, 0, 0, 30000};

// Removes from one chain every entry that may go, counting them off `goal`.
static void gc_chain(u32 bucket, unsigned long expire, int& goal) {
    unsigned long tmo = expire;
    rt_cache_entry** link = &rt_hash_table[bucket].chain;
    while (rt_cache_entry* rt = *link) {
        auto* next = reinterpret_cast<rt_cache_entry*>(rt->dst.next);
        if (!rt_cache_may_go(rt, next, tmo, expire)) {
            // Each entry kept halves the age allowed to those behind it: 30000, then 15000, then
            // 7500. Long chains are trimmed hardest at the tail, where older insertions lie.
            tmo >>= 1;
            link = reinterpret_cast<rt_cache_entry**>(&rt->dst.next);
            continue;
        }
        *link = next;
        rt_cache_free(rt);
        --goal;
    }
}

// Returns 1 only if the cache is still at its limit after the sweeps, otherwise 0. That includes
// runs skipped because the last one was too recent.
int rt_cache_gc() {
    unsigned long now = jiffies;
    ++rt_cache_stats.gc_total;
    int entries = ipv4_dst_ops.entries;
    if (now - rt_gc.last_run < (unsigned long)rt_tunables.gc_min_interval &&
        entries < rt_tunables.max_size) {
        ++rt_cache_stats.gc_ignored;
        return 0;
    }
    u32 buckets = rt_hash_mask + 1;
    // The excess over gc_elasticity entries per bucket. With 512 buckets and elasticity 8 the line
    // is 4096, so 6000 entries give 1904.
    int goal = entries - (rt_tunables.gc_elasticity << rt_hash_log);
    if (goal <= 0) {
        if (rt_gc.equilibrium < ipv4_dst_ops.gc_thresh) rt_gc.equilibrium = ipv4_dst_ops.gc_thresh;
        goal = entries - int(rt_gc.equilibrium);
        if (goal > 0) {
            // Below that line the target rises by half the excess: 1000 entries against 512 move
            // it to 756 and leave 244 to free.
            rt_gc.equilibrium += u32(goal / 2) < buckets ? u32(goal / 2) : buckets;
            goal = entries - int(rt_gc.equilibrium);
        }
    } else {
        u32 half = u32(goal / 2);
        // Above the line, at least half the excess or one entry per bucket is freed, whichever is
        // more: 1904 gives 952, and the target becomes 5048.
        goal = int(half > buckets ? half : buckets);
        rt_gc.equilibrium = u32(entries - goal);
    }
    if (now - rt_gc.last_run >= (unsigned long)rt_tunables.gc_min_interval) rt_gc.last_run = now;
    if (goal <= 0) {
        // The goal is zero or negative here, so this lowers the target to the present entry count:
        // 512 with 300 entries becomes 300.
        rt_gc.equilibrium += u32(goal);
        goto work_done;
    }
    do {
        u32 k = rt_gc.rover;
        for (u32 i = 0; i <= rt_hash_mask && goal > 0; ++i) {
            // Starts after the bucket where the last run stopped, so repeated short runs cover the
            // whole table.
            k = (k + 1) & rt_hash_mask;
            local_bh_disable();
            gc_chain(k, rt_gc.expire, goal);
            local_bh_enable();
        }
        rt_gc.rover = k;
        if (goal <= 0) goto work_done;
        ++rt_cache_stats.gc_goal_miss;
        if (rt_gc.expire == 0) break;
        // A full sweep missed the goal, so the next one, in this run or a later one, accepts
        // entries half as old.
        rt_gc.expire >>= 1;
        // Below the hard limit a missed goal is tolerated. Further sweeps happen only at the
        // limit, outside interrupts and within the same tick.
        if (ipv4_dst_ops.entries < rt_tunables.max_size) return 0;
    } while (!in_interrupt() && jiffies == now);

    if (ipv4_dst_ops.entries < rt_tunables.max_size) return 0;
    if (net_ratelimit()) printk("<4>dst cache overflow\n");
    ++rt_cache_stats.gc_dst_overflow;
    return 1;

work_done:
    // Success relaxes the expiry step by step, from 15000 to 15500 by default, up to gc_timeout. A
    // cache under its threshold goes straight back to gc_timeout.
    rt_gc.expire += (unsigned long)rt_tunables.gc_min_interval;
    if (rt_gc.expire > (unsigned long)rt_tunables.gc_timeout ||
        ipv4_dst_ops.entries < int(ipv4_dst_ops.gc_thresh))
        rt_gc.expire = (unsigned long)rt_tunables.gc_timeout;
    return 0;
}

}
