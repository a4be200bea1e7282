// /proc/net/rt_cache, one 128-byte row per cached route, and /proc/net/rt_cache_stat.
#include <tavek/route.h>
#include <tavek/neighbour.h>
#include <tavek/netdevice.h>
#include <tavek/interrupt.h>
#include <tavek/proc_fs.h>
#include <tavek/proc_rows.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>

namespace {

constexpr int row = proc_row_table::row;

void format_row(char* out, const rt_cache_entry* rt) {
    const dst_cache_entry& d = rt->dst;
    u32 advmss = dst_metric(&d, RTAX_ADVMSS);
    char text[row];
    snprintf(text, sizeof text,
             "%s\t%08lX\t%08lX\t%8X\t%d\t%u\t%d\t%08lX\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X",
             d.device ? d.device->name : "*", (unsigned long)rt->dest_addr,
             (unsigned long)rt->gateway, rt->route_flags, d.refcount, u32(d.use_count), 0,
             (unsigned long)rt->src_addr, advmss ? int(advmss + 40) : 0,
             dst_metric(&d, RTAX_WINDOW),
             (dst_metric(&d, RTAX_RTT) >> 3) + dst_metric(&d, RTAX_RTTVAR), rt->key.tos,
             d.hh ? d.hh->refcount : -1, d.hh ? (d.hh->output == dev_queue_xmit) : 0,
             rt->spec_dst);
    proc_row_table::put(out, text);
}

}  // namespace

extern "C" {

int rt_cache_proc_read(char* buffer, char** start, long offset, int length) {
    proc_row_table t(buffer, offset, length,
                     "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU"
                     "\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
    for (int i = int(rt_hash_mask); rt_hash_table && i >= 0 && !t.done(); --i) {
        local_bh_disable();
        for (rt_cache_entry* rt = rt_hash_table[i].chain; rt && !t.done();
             rt = reinterpret_cast<rt_cache_entry*>(rt->dst.next))
            if (char* at = t.next_row()) format_row(at, rt);
        local_bh_enable();
    }
    return t.finish(start);
}

int rt_cache_stat_proc_read(char* buffer, char** start, long offset, int length) {
    const rt_cache_stat_counters& s = rt_cache_stats;
    int len = snprintf(buffer, PAGE_SIZE,
                       "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x "
                       "%08x \n",
                       u32(ipv4_dst_ops.entries), s.in_hit, s.in_slow_tot, s.in_slow_mc,
                       s.in_no_route, s.in_brd, s.in_martian_dst, s.in_martian_src, s.out_hit,
                       s.out_slow_tot, s.out_slow_mc, s.gc_total, s.gc_ignored, s.gc_goal_miss,
                       s.gc_dst_overflow);
    if (offset >= len) {
        *start = buffer;
        return 0;
    }
    *start = buffer + offset;
    len -= int(offset);
    return len > length ? length : len;
}

void rt_cache_proc_init() {
    proc_net_create("rt_cache", 0, rt_cache_proc_read);
    proc_net_create("rt_cache_stat", 0, rt_cache_stat_proc_read);
}

}
