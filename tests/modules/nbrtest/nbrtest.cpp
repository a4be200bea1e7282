// Test fixture: a neighbour table of a family no protocol uses (30, four-byte keys), with its
// sysctl directories for the defaults and for loopback, so that programs can drive the
// neighbour requests of routing netlink before any protocol has a table.
#include <tavek/module.h>
#include <tavek/neighbour.h>
#include <tavek/etherdevice.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>

namespace {

// Sets up one statically allocated neighbour table for a made-up family and tears it down again.
// init_module fills in the table's sizes, callbacks and timings before neigh_table_init, then
// registers sysctl directories for the table's defaults and for a separate loopback parameter set.
// The callbacks are reached through the table: hash picks a bucket, and construct gives an entry
// its ops and output function.
constexpr int family = 30;
constexpr int proto_number = 99;
constexpr int neigh_number = 17;

void solicit(neighbour*, sk_buff*) {}
// The unresolved packet belongs to this handler, so it must be freed here or it would leak.
void error_report(neighbour*, sk_buff* skb) { kfree_skb(skb); }

neigh_ops ops = {family,         nullptr,         solicit,        error_report,
                 neigh_resolve_output, neigh_connected_output, dev_queue_xmit, dev_queue_xmit};

// Mixes the key's last byte with the interface index: a key ending in 5 on interface 1 gives 5 ^ 1
// = 4, taken modulo the bucket count.
u32 hash(const void* key, const netdevice* dev) {
    return (static_cast<const u8*>(key)[3] ^ u32(dev->if_index)) % NEIGH_HASH_BUCKETS;
}

int construct(neighbour* n) {
    n->ops = &ops;
    // A device without ARP has nothing to resolve, so its entries start in the no-ARP state and
    // skip the resolving output.
    if (n->device->flags & IFF_NOARP) {
        n->nud_state = NUD_NOARP;
        n->output = ops.connected_output;
    } else {
        n->output = ops.output;
    }
    return 0;
}

neigh_table table;
neigh_parms* loopback_parms;

}  // namespace

extern "C" {

int init_module() {
    memset(&table, 0, sizeof(table));
    table.family = family;
    // The four extra bytes make room for the key behind the structure and must agree with key_len.
    table.entry_size = int(sizeof(neighbour) + 4);
    table.key_len = 4;
    table.hash = hash;
    table.constructor = construct;
    table.id = "nbrtest_cache";
    neigh_parms& p = table.parms;
    p.base_reachable_time = 30 * HZ;
    p.retrans_time = HZ;
    p.gc_stale_time = 60 * HZ;
    p.delay_probe_time = 5 * HZ;
    p.queue_len = 3;
    p.ucast_probes = 3;
    p.mcast_probes = 3;
    p.anycast_delay = HZ;
    // Multiplying first keeps the integer division from losing the fraction; 8 / 10 on its own
    // would be 0.
    p.proxy_delay = 8 * HZ / 10;
    p.proxy_qlen = 64;
    p.locktime = HZ;
    table.gc_interval = 30 * HZ;
    table.gc_thresh1 = 128;
    table.gc_thresh2 = 512;
    table.gc_thresh3 = 1024;
    neigh_table_init(&table);
    if (int error = neigh_sysctl_register(nullptr, &table.parms, proto_number, neigh_number, "nbrtest"))
        printk("<3>nbrtest: no default directory (%d)\n", error);
    loopback_parms = neigh_parms_alloc(&loopback_dev, &table);
    if (loopback_parms &&
        neigh_sysctl_register(&loopback_dev, loopback_parms, proto_number, neigh_number, "nbrtest"))
        printk("<3>nbrtest: no directory for lo\n");
    printk("<6>nbrtest: table registered\n");
    return 0;
}

void cleanup_module() {
    neigh_parms_release(&table, loopback_parms);
    neigh_table_clear(&table);
    // The cache goes last, because the table's entries are allocated from it.
    kmem_cache_destroy(table.cache);
    printk("<6>nbrtest: table removed\n");
}
}
