// The route cache's and the peer store's tunables under net.ipv4, with "flush" and the
// ranges that keep the timers' arithmetic sound.
#include <tavek/route.h>
#include <tavek/ip.h>
#include <tavek/inetpeer.h>
#include <tavek/sysctl.h>
#include <tavek/timer.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

enum : int { NET_IPV4 = 5, NET_IPV4_ROUTE = 18 };
enum : int {
    NET_IPV4_INET_PEER_THRESHOLD = 69,
    NET_IPV4_INET_PEER_MINTTL = 70,
    NET_IPV4_INET_PEER_MAXTTL = 71,
    NET_IPV4_INET_PEER_GC_MINTIME = 72,
    NET_IPV4_INET_PEER_GC_MAXTIME = 73,
};

constinit int flush_delay = 0;
constinit int zero = 0;
constinit int one = 1;
constinit int int_max = 0x7fffffff;
constinit int redirect_number_max = 31;
// Set from the table's size: the expiry budget gc_interval << log and the collector's goal
// gc_elasticity << log must both stay inside an int.
constinit int shift_max = 0x7fffffff;

bool out_of_range(const sysctl_entry* e, int v) {
    auto* lo = static_cast<const int*>(e->extra1);
    auto* hi = static_cast<const int*>(e->extra2);
    return (lo && v < *lo) || (hi && v > *hi);
}

// Parses into a scratch copy so that a value out of range is refused, not half-applied.
int bounded(sysctl_entry* e, int write, file* f, void* buf, size_t* len, bool seconds) {
    if (!write) return (seconds ? proc_dointvec_jiffies : proc_dointvec)(e, write, f, buf, len);
    int value = *static_cast<int*>(e->data);
    if (seconds) value /= HZ;
    sysctl_entry scratch = *e;
    scratch.data = &value;
    scratch.max_length = sizeof(int);
    long long pos = sysctl_file_position(f);
    int err = proc_dointvec(&scratch, write, f, buf, len);
    if (err) return err;
    if (seconds) {
        if (value > 0x7fffffff / HZ || value < -0x7fffffff / HZ) goto refuse;
        value *= HZ;
    }
    if (out_of_range(e, value)) goto refuse;
    *static_cast<int*>(e->data) = value;
    return 0;
refuse:
    sysctl_file_position(f) = pos;
    return -EINVAL;
}

int bounded_int(sysctl_entry* e, int w, file* f, void* b, size_t* l) { return bounded(e, w, f, b, l, false); }
int bounded_jiffies(sysctl_entry* e, int w, file* f, void* b, size_t* l) { return bounded(e, w, f, b, l, true); }

// The sysctl call's side of a bounded tick value: read as seconds, refused out of range.
int bounded_jiffies_strategy(sysctl_entry* e, int* name, int nlen, void* oldval, size_t* oldlenp,
                             void* newval, size_t newlen, void** ctx) {
    int value = *static_cast<int*>(e->data);
    sysctl_entry scratch = *e;
    scratch.data = &value;
    int err = sysctl_jiffies(&scratch, name, nlen, oldval, oldlenp, newval, newlen, ctx);
    if (err < 0) return err;
    if (newval && newlen) {
        int seconds;
        if (user_read_value(seconds, static_cast<const int*>(newval))) return -EFAULT;
        if (seconds > 0x7fffffff / HZ || seconds < -0x7fffffff / HZ || out_of_range(e, value))
            return -EINVAL;
        *static_cast<int*>(e->data) = value;
    }
    return 1;
}

int flush_handler(sysctl_entry* e, int write, file* f, void* buf, size_t* len) {
    if (!write) return -EINVAL;
    int err = proc_dointvec(e, write, f, buf, len);
    if (err) return err;
    rt_cache_schedule_flush(flush_delay);
    return 0;
}

int flush_strategy(sysctl_entry*, int*, int, void*, size_t*, void* newval, size_t newlen, void**) {
    if (newlen != sizeof(int)) return -EINVAL;
    int delay;
    if (user_read_value(delay, static_cast<const int*>(newval))) return -EFAULT;
    rt_cache_schedule_flush(delay);
    return 1;
}

constexpr sysctl_entry plain(int n, const char* name, void* data) {
    return {n, name, data, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr,
            nullptr};
}
constexpr sysctl_entry ticks(int n, const char* name, int* data) {
    return {n, name, data, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, sysctl_jiffies,
            nullptr, nullptr, nullptr};
}
constexpr sysctl_entry ranged(int n, const char* name, int* data, int* lo, int* hi) {
    return {n, name, data, sizeof(int), 0644, nullptr, bounded_int, sysctl_intvec, nullptr, lo,
            hi};
}
constexpr sysctl_entry ranged_ticks(int n, const char* name, int* data, int* lo, int* hi) {
    return {n, name, data, sizeof(int), 0644, nullptr, bounded_jiffies, bounded_jiffies_strategy,
            nullptr, lo, hi};
}

constinit sysctl_entry route_table[] = {
    {1, "flush", &flush_delay, sizeof(int), 0644, nullptr, flush_handler, flush_strategy,
     nullptr, nullptr, nullptr},
    ticks(2, "min_delay", &rt_tunables.min_delay),
    ticks(3, "max_delay", &rt_tunables.max_delay),
    plain(4, "gc_thresh", &ipv4_dst_ops.gc_thresh),
    plain(5, "max_size", &rt_tunables.max_size),
    ticks(6, "gc_min_interval", &rt_tunables.gc_min_interval),
    ranged_ticks(7, "gc_timeout", &rt_tunables.gc_timeout, &one, &int_max),
    ranged_ticks(8, "gc_interval", &rt_tunables.gc_interval, &one, &shift_max),
    ranged(9, "redirect_load", &rt_tunables.redirect_load, &zero, &int_max),
    ranged(10, "redirect_number", &rt_tunables.redirect_number, &zero, &redirect_number_max),
    plain(11, "redirect_silence", &rt_tunables.redirect_silence),
    plain(12, "error_cost", &rt_tunables.error_cost),
    plain(13, "error_burst", &rt_tunables.error_burst),
    ranged(14, "gc_elasticity", &rt_tunables.gc_elasticity, &zero, &shift_max),
    ticks(15, "mtu_expires", &rt_tunables.mtu_expires),
    plain(16, "min_pmtu", &rt_tunables.min_pmtu),
    plain(17, "min_adv_mss", &rt_tunables.min_adv_mss),
    {},
};

// Each bound of a pair is the other member's current value, so min never passes max.
constinit sysctl_entry ipv4_table[] = {
    {NET_IPV4_ROUTE, "route", nullptr, 0, 0555, route_table, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    plain(41, "ipfrag_high_thresh", &sysctl_ipfrag_high_thresh),
    plain(42, "ipfrag_low_thresh", &sysctl_ipfrag_low_thresh),
    ticks(43, "ipfrag_time", &sysctl_ipfrag_time),
    ranged(NET_IPV4_INET_PEER_THRESHOLD, "inet_peer_threshold", &inet_peer_conf.threshold, &one,
           &int_max),
    ranged_ticks(NET_IPV4_INET_PEER_MINTTL, "inet_peer_minttl", &inet_peer_conf.minttl, &zero,
                 &inet_peer_conf.maxttl),
    ranged_ticks(NET_IPV4_INET_PEER_MAXTTL, "inet_peer_maxttl", &inet_peer_conf.maxttl,
                 &inet_peer_conf.minttl, &int_max),
    ranged_ticks(NET_IPV4_INET_PEER_GC_MINTIME, "inet_peer_gc_mintime",
                 &inet_peer_conf.gc_mintime, &zero, &inet_peer_conf.gc_maxtime),
    ranged_ticks(NET_IPV4_INET_PEER_GC_MAXTIME, "inet_peer_gc_maxtime",
                 &inet_peer_conf.gc_maxtime, &inet_peer_conf.gc_mintime, &int_max),
    {},
};

constinit sysctl_entry net_table[] = {
    {NET_IPV4, "ipv4", nullptr, 0, 0555, ipv4_table, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};

constinit sysctl_entry root_table[] = {
    {CTL_NET, "net", nullptr, 0, 0555, net_table, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};

constinit sysctl_table_header* registered = nullptr;

}  // namespace

extern "C" {

sysctl_entry* const rt_sysctl_route_table = route_table;
sysctl_entry* const rt_sysctl_ipv4_table = ipv4_table;

void rt_sysctl_register() {
    shift_max = 0x7fffffff >> (rt_hash_log + 1);
    if (!registered) registered = register_sysctl_table(root_table, 0);
}

}
