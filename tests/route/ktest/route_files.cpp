// The route cache's files: rt_cache read in steps of every size, rt_cache_stat's line, and
// the net.ipv4.route and peer tunables with their defaults, refusals and "flush".
#include <tavek/route.h>
#include <tavek/inetpeer.h>
#include <tavek/ktest.h>
#include <tavek/sysctl.h>
#include <tavek/file_table.h>
#include <tavek/netdevice.h>
#include <tavek/proc_fs.h>
#include <tavek/timer.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Entries made by add_local keep a pointer to this device, so it has static storage and outlives
// every case that caches a route.
netdevice eth = {};

// Each case starts here with an empty cache. Stopping both timers keeps the expiry pass and a
// flush queued by an earlier case from removing entries in the middle of a check. Tunables and
// counters are not reset, so a case that changes them has to put them back.
void ready() {
    if (!rt_hash_table) rt_cache_boot_init();
    del_timer(&rt_expire_timer);
    del_timer(&rt_flush_timer);
    rt_cache_flush_now();
    strcpy(eth.name, "eth0");
    eth.if_index = 4;
}

// Caches an input route and returns a borrowed pointer: the maker's reference is dropped before
// returning, so the entry lives only until the next flush.
rt_cache_entry* add_local(u32 dest, u32 source) {
    auto* rt = reinterpret_cast<rt_cache_entry*>(dst_alloc(&ipv4_dst_ops));
    rt->dst.refcount = 1;
    rt->dst.device = &eth;
    rt->route_type = RTN_LOCAL;
    rt->route_flags = RCF_LOCAL;
    rt->dest_addr = rt->gateway = rt->key.dest = dest;
    rt->src_addr = rt->key.source = source;
    rt->key.in_ifindex = rt->route_ifindex = eth.if_index;
    rt->spec_dst = dest;
    rt_cache_entry* got;
    rt_cache_insert(rt_hash_code(dest, source, eth.if_index, 0), rt, &got);
    // Released through got rather than rt, because insertion hands back the older entry, and
    // destroys the new one, when an equal key is already cached.
    dst_release(&got->dst);
    return got;
}

// Reads the file the way /proc's generic read does, `step` bytes a call.
int read_all(char* out, int room, int step) {
    static char page[4096];
    long offset = 0;
    int total = 0;
    for (;;) {
        int count = step < PROC_READ_CHUNK ? step : PROC_READ_CHUNK;
        char* start = nullptr;
        int n = rt_cache_proc_read(page, &start, offset, count);
        if (n <= 0) break;
        // Gives up before the copy would run past out; -1 can never match an expected length.
        if (total + n > room) return -1;
        memcpy(out + total, start, size_t(n));
        total += n;
        offset += n;
        // A short read ends the file, while a file that divides evenly needs one more call that
        // returns nothing. With 5248 bytes, a count of 129 gives 40 full reads and a last one of
        // 88, but a count of 128 gives 41 full reads and then 0.
        if (n < count) break;
    }
    return total;
}

// Linear search that relies on the table ending in an entry whose number is 0; an unknown name
// gives nullptr.
sysctl_entry* entry(sysctl_entry* table, const char* name) {
    for (sysctl_entry* e = table; e->number; ++e)
        if (!strcmp(e->name, name)) return e;
    return nullptr;
}

// One text transfer through an entry's handler; the text read comes back in `text`.
int transfer(sysctl_entry* e, int write, char* text, size_t room) {
    // A fresh file for each transfer means no position is carried over from the one before.
    file f = {};
    // For a write the length is that of the string and room is ignored. For a read, room must be
    // one less than the buffer, because the terminator goes at text[len] after the handler has set
    // len to the bytes produced. A failed read leaves the text unterminated.
    size_t len = write ? strlen(text) : room;
    int err = e->text_handler(e, write, &f, text, &len);
    if (!write && !err) text[len] = 0;
    return err;
}

}  // namespace

KTEST(route_files, rt_cache_reads_whole_rows_at_any_step) {
    ready();
    constexpr int rows = 40;
    for (int i = 0; i < rows; ++i) add_local(0xc0000200 + u32(i), 0xc0000280 + u32(i));
    // One header and 40 rows of 128 bytes make 5248, plus a byte for the terminator.
    static char want[(rows + 1) * 128 + 1], got[(rows + 1) * 128 + 1];
    // This read in large steps is the reference that the reads at other step sizes must equal byte
    // for byte.
    int whole = read_all(want, sizeof want, 3072);
    KT_EXPECT_EQ(whole, (rows + 1) * 128);
    bool shaped = true;
    for (int r = 0; r <= rows; ++r) {
        if (want[r * 128 + 127] != '\n') shaped = false;
        // Only row 0 may be the header; a second one would mean a later read had started the file
        // again.
        if (r && !memcmp(want + r * 128, "Iface", 5)) shaped = false;
    }
    KT_EXPECT(shaped);
    KT_EXPECT(!memcmp(want, "Iface\tDestination\tGateway \tFlags", 31));
    // One row, checked field by field against the entry that made it.
    want[whole] = 0;
    // The copy is cut off after one row so that the searches below cannot match text in the next.
    // Which entry comes first depends on its hash bucket, so only values shared by all 40 are
    // checked.
    char row[129];
    memcpy(row, want + 128, 128);
    row[128] = 0;
    char* tab = strchr(row, '\t');
    KT_EXPECT(tab && tab - row == 4 && !memcmp(row, "eth0", 4));
    KT_EXPECT(strstr(row, "\t80000000\t") != nullptr);
    // Steps inside a row, exactly one row, just past a row, and many rows at once.
    static const int steps[] = {1, 127, 128, 129, 4096};
    for (int step : steps) {
        // Cleared so that bytes left by the previous step size cannot make a short read compare
        // equal.
        memset(got, 0, sizeof got);
        int n = read_all(got, sizeof got, step);
        KT_EXPECT_EQ(n, whole);
        KT_EXPECT(!memcmp(got, want, size_t(whole)));
    }
    rt_cache_flush_now();
    // An empty cache still yields the header row.
    KT_EXPECT_EQ(read_all(got, sizeof got, 128), 128);
}

KTEST(route_files, rt_cache_stat_is_one_line) {
    ready();
    rt_cache_stat_counters saved = rt_cache_stats;
    // Walks the counters as an array, which needs in_hit to be followed directly by the other
    // thirteen u32 fields. The values run from 0x11 to 0xee, all different, so a swapped or
    // missing column shows up in the text.
    u32* c = &rt_cache_stats.in_hit;
    for (int i = 0; i < 14; ++i) c[i] = u32(0x11 * (i + 1));
    static char page[4096];
    char* start = nullptr;
    int n = rt_cache_stat_proc_read(page, &start, 0, 3072);
    page[n] = 0;
    KT_EXPECT_STREQ(start,
                    "00000000  00000011 00000022 00000033 00000044 00000055 00000066 00000077  "
                    "00000088 00000099 000000aa 000000bb 000000cc 000000dd 000000ee \n");
    // The first column and its two spaces fill offsets 0 to 9, so offset 13 is the fourth digit of
    // 00000011 and five bytes from there are 00011.
    n = rt_cache_stat_proc_read(page, &start, 13, 5);
    KT_EXPECT_EQ(n, 5);
    KT_EXPECT(!memcmp(start, "00011", 5));
    KT_EXPECT_EQ(rt_cache_stat_proc_read(page, &start, 4000, 10), 0);
    rt_cache_stats = saved;
}

KTEST(route_files, tunables_show_their_defaults) {
    ready();
    char buckets[12], size[12];
    // These two defaults follow the size of the hash table: 512 buckets would give 512 and 8192.
    snprintf(buckets, sizeof buckets, "%u\n", rt_hash_mask + 1);
    snprintf(size, sizeof size, "%u\n", 16 * (rt_hash_mask + 1));
    struct { const char* name; const char* text; } cases[] = {
        {"min_delay", "2\n"}, {"max_delay", "10\n"}, {"gc_thresh", buckets},
        {"max_size", size}, {"gc_min_interval", "5\n"}, {"gc_timeout", "300\n"},
        {"gc_interval", "60\n"}, {"redirect_load", "2\n"}, {"redirect_number", "9\n"},
        {"redirect_silence", "2048\n"}, {"error_cost", "100\n"}, {"error_burst", "500\n"},
        {"gc_elasticity", "8\n"}, {"mtu_expires", "600\n"}, {"min_pmtu", "552\n"},
        {"min_adv_mss", "256\n"},
    };
    int n = 0;
    for (sysctl_entry* e = rt_sysctl_route_table; e->number; ++e) {
        // Numbers must run from 1 without gaps. The 17 entries are the 16 listed above and flush,
        // which can be written but refuses to be read.
        KT_EXPECT_EQ(e->number, ++n);
        KT_EXPECT_EQ(e->mode, 0644);
    }
    KT_EXPECT_EQ(n, 17);
    for (auto& c : cases) {
        char text[32];
        sysctl_entry* e = entry(rt_sysctl_route_table, c.name);
        KT_EXPECT(e != nullptr);
        if (!e) continue;
        KT_EXPECT_EQ(transfer(e, 0, text, sizeof text - 1), 0);
        KT_EXPECT_STREQ(text, c.text);
    }
    char text[32];
    KT_EXPECT_EQ(transfer(entry(rt_sysctl_route_table, "flush"), 0, text, sizeof text - 1),
                 -EINVAL);
}

// Values that would stall or spin the timers, or shift past a word, are refused whole.
KTEST(route_files, tunables_refuse_values_that_break_the_timers) {
    ready();
    // Accepted values really change the live settings, so both structures are saved here and
    // restored after the loop; the defaults case depends on that.
    rt_cache_tunables saved = rt_tunables;
    inet_peer_tunables peer_saved = inet_peer_conf;
    // Rows run in order and build on each other. Times are written in seconds and stored in ticks,
    // 100 a second, so 7 becomes 700. 42949673 is refused because its product, 4294967300, would
    // wrap to 4 in 32 bits. The peer limits are checked in pairs: a minttl of 601 fails against a
    // maxttl of 600, yet 600 is accepted because the two may be equal. A refused row expects the
    // value that was there before.
    struct { sysctl_entry* table; const char* name; const char* text; int err; int* value; int want; } cases[] = {
        {rt_sysctl_route_table, "gc_timeout", "0", -EINVAL, &rt_tunables.gc_timeout, 30000},
        {rt_sysctl_route_table, "gc_timeout", "-1", -EINVAL, &rt_tunables.gc_timeout, 30000},
        {rt_sysctl_route_table, "gc_timeout", "2147483647", -EINVAL, &rt_tunables.gc_timeout, 30000},
        {rt_sysctl_route_table, "gc_timeout", "42949673", -EINVAL, &rt_tunables.gc_timeout, 30000},
        {rt_sysctl_route_table, "gc_timeout", "7", 0, &rt_tunables.gc_timeout, 700},
        {rt_sysctl_route_table, "gc_interval", "0", -EINVAL, &rt_tunables.gc_interval, 6000},
        {rt_sysctl_route_table, "gc_interval", "-1", -EINVAL, &rt_tunables.gc_interval, 6000},
        {rt_sysctl_route_table, "gc_interval", "2147483647", -EINVAL, &rt_tunables.gc_interval, 6000},
        {rt_sysctl_route_table, "gc_interval", "30", 0, &rt_tunables.gc_interval, 3000},
        {rt_sysctl_route_table, "gc_elasticity", "-1", -EINVAL, &rt_tunables.gc_elasticity, 8},
        {rt_sysctl_route_table, "gc_elasticity", "2147483647", -EINVAL, &rt_tunables.gc_elasticity, 8},
        {rt_sysctl_route_table, "gc_elasticity", "0", 0, &rt_tunables.gc_elasticity, 0},
        {rt_sysctl_route_table, "redirect_number", "32", -EINVAL, &rt_tunables.redirect_number, 9},
        {rt_sysctl_route_table, "redirect_number", "-1", -EINVAL, &rt_tunables.redirect_number, 9},
        {rt_sysctl_route_table, "redirect_number", "31", 0, &rt_tunables.redirect_number, 31},
        {rt_sysctl_route_table, "redirect_number", "0", 0, &rt_tunables.redirect_number, 0},
        {rt_sysctl_ipv4_table, "inet_peer_threshold", "0", -EINVAL, &inet_peer_conf.threshold, peer_saved.threshold},
        {rt_sysctl_ipv4_table, "inet_peer_threshold", "-1", -EINVAL, &inet_peer_conf.threshold, peer_saved.threshold},
        {rt_sysctl_ipv4_table, "inet_peer_threshold", "2147483647", 0, &inet_peer_conf.threshold, 0x7fffffff},
        {rt_sysctl_ipv4_table, "inet_peer_minttl", "601", -EINVAL, &inet_peer_conf.minttl, 12000},
        {rt_sysctl_ipv4_table, "inet_peer_maxttl", "119", -EINVAL, &inet_peer_conf.maxttl, 60000},
        {rt_sysctl_ipv4_table, "inet_peer_minttl", "600", 0, &inet_peer_conf.minttl, 60000},
        {rt_sysctl_ipv4_table, "inet_peer_gc_mintime", "121", -EINVAL, &inet_peer_conf.gc_mintime, 1000},
        {rt_sysctl_ipv4_table, "inet_peer_gc_maxtime", "9", -EINVAL, &inet_peer_conf.gc_maxtime, 12000},
        {rt_sysctl_ipv4_table, "inet_peer_gc_maxtime", "0", -EINVAL, &inet_peer_conf.gc_maxtime, 12000},
        {rt_sysctl_ipv4_table, "inet_peer_gc_mintime", "120", 0, &inet_peer_conf.gc_mintime, 12000},
    };
    for (auto& c : cases) {
        char text[24];
        strcpy(text, c.text);
        sysctl_entry* e = entry(c.table, c.name);
        KT_EXPECT(e != nullptr);
        if (!e) continue;
        int err = transfer(e, 1, text, 0);
        // Names the tunable and the text written, which the expectations below do not carry.
        if (err != c.err || *c.value != c.want)
            printk("<3>route_files: %s=%s gave %d, value %d\n", c.name, c.text, err, *c.value);
        KT_EXPECT_EQ(err, c.err);
        KT_EXPECT_EQ(*c.value, c.want);
    }
    rt_tunables = saved;
    inet_peer_conf = peer_saved;
}

KTEST(route_files, flush_writes_schedule_and_strategy_wants_four_bytes) {
    ready();
    sysctl_entry* flush = entry(rt_sysctl_route_table, "flush");
    add_local(0xc0000201, 0xc0000202);
    char text[8] = "-1";
    // A negative delay stands for min_delay: the flush is only queued, so the entry is still
    // cached.
    KT_EXPECT_EQ(transfer(flush, 1, text, 0), 0);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 1);
    KT_EXPECT(timer_pending(&rt_flush_timer));
    KT_EXPECT_EQ(long(rt_flush_timer.expires - jiffies), rt_tunables.min_delay);
    strcpy(text, "0");
    // Zero flushes at once and also takes the queued timer off the list.
    KT_EXPECT_EQ(transfer(flush, 1, text, 0), 0);
    KT_EXPECT_EQ(ipv4_dst_ops.entries, 0);
    KT_EXPECT(!timer_pending(&rt_flush_timer));

    // Two ints, so that a length of 5 still lies inside the buffer. Lengths other than 4 must fail
    // without arming the timer.
    int value[2] = {300, 0};
    static const size_t lengths[] = {3, 5};
    for (size_t len : lengths)
        KT_EXPECT_EQ(flush->strategy(flush, nullptr, 0, nullptr, nullptr, value, len, nullptr),
                     -EINVAL);
    KT_EXPECT(!timer_pending(&rt_flush_timer));
    KT_EXPECT_EQ(flush->strategy(flush, nullptr, 0, nullptr, nullptr, value, 4, nullptr), 1);
    KT_EXPECT(timer_pending(&rt_flush_timer));
    // The binary value is used as ticks, unscaled.
    KT_EXPECT_EQ(long(rt_flush_timer.expires - jiffies), 300);
    del_timer(&rt_flush_timer);
    // The deadline is kept apart from the timer, so del_timer leaves it set; it is cleared here so
    // that no later flush request meets a stale one.
    rt_flush_deadline = 0;
}
