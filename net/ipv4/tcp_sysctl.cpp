// The TCP settings of net.ipv4 and the local port range, reached under /proc/sys/net/ipv4 and
// by number through the sysctl call. Times are kept in ticks and shown in seconds.
#include <tavek/tcp.h>
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp_timer.h>
#include <tavek/sysctl.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <asm/uaccess.h>

namespace {

enum : int { NET_IPV4 = 5 };
enum : int {
    NET_IPV4_DYNADDR = 9,
    NET_IPV4_TCP_TIMESTAMPS = 33,
    NET_IPV4_TCP_WINDOW_SCALING = 34,
    NET_IPV4_TCP_SACK = 35,
    NET_IPV4_TCP_RETRANS_COLLAPSE = 36,
    NET_IPV4_TCP_SYN_RETRIES = 40,
    NET_IPV4_TCP_KEEPALIVE_TIME = 45,
    NET_IPV4_TCP_KEEPALIVE_PROBES = 46,
    NET_IPV4_TCP_RETRIES1 = 47,
    NET_IPV4_TCP_RETRIES2 = 48,
    NET_IPV4_TCP_FIN_TIMEOUT = 49,
    NET_TCP_SYNCOOKIES = 51,
    NET_TCP_STDURG = 52,
    NET_TCP_RFC1337 = 53,
    NET_TCP_MAX_SYN_BACKLOG = 55,
    NET_IPV4_LOCAL_PORT_RANGE = 56,
    NET_TCP_TW_RECYCLE = 66,
    NET_IPV4_TCP_KEEPALIVE_INTVL = 68,
    NET_TCP_ORPHAN_RETRIES = 75,
    NET_TCP_ABORT_ON_OVERFLOW = 76,
    NET_TCP_SYNACK_RETRIES = 77,
    NET_TCP_MAX_ORPHANS = 78,
    NET_TCP_MAX_TW_BUCKETS = 79,
    NET_TCP_FACK = 80,
    NET_TCP_REORDERING = 81,
    NET_TCP_ECN = 82,
    NET_TCP_DSACK = 83,
    NET_TCP_MEM = 84,
    NET_TCP_WMEM = 85,
    NET_TCP_RMEM = 86,
    NET_TCP_APP_WIN = 87,
    NET_TCP_ADV_WIN_SCALE = 88,
};

constexpr int port_lowest = 1, port_highest = 65535;
// Counts a connection keeps in a byte: past it they wrap, a retry limit never being reached
// (and the SYN-ACK timer's pass counting down a limit near 2^31 never ending).
constexpr int byte_least = 0, byte_most = 255;
// A socket's default and largest buffers no smaller than the socket options allow: below that
// a connection cannot establish or carry data. The first value is a guarantee and may be 0.
constexpr int rmem_least[3] = {0, 256, 256};
constexpr int wmem_least[3] = {0, 2048, 2048};

// The port allocator walks low..high, so a pair it cannot walk is refused whole.
bool port_range_ok(const int range[2]) {
    return range[0] >= port_lowest && range[1] <= port_highest && range[0] < range[1];
}

using text_parser = int (*)(sysctl_entry*, int, file*, void*, size_t*);

// Parses a write into a scratch copy of the values, kept only when accepted is true of them,
// so that a refused write changes nothing.
int checked_text(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length,
                 bool (*accepted)(const sysctl_entry*, const int*), text_parser parse = proc_dointvec) {
    if (!write) return parse(entry, write, filp, buffer, length);
    int values[3];
    size_t size = size_t(entry->max_length);
    if (size > sizeof values) return -EINVAL;
    memcpy(values, entry->data, size);
    sysctl_entry scratch = *entry;
    scratch.data = values;
    long long position = sysctl_file_position(filp);
    int error = parse(&scratch, write, filp, buffer, length);
    if (error) return error;
    if (!accepted(entry, values)) {
        sysctl_file_position(filp) = position;
        return -EINVAL;
    }
    memcpy(entry->data, values, size);
    return 0;
}

bool within_bounds(const sysctl_entry* entry, const int* values) {
    auto* minimum = static_cast<const int*>(entry->extra1);
    auto* maximum = static_cast<const int*>(entry->extra2);
    for (size_t i = 0; i < size_t(entry->max_length) / sizeof(int); ++i)
        if ((minimum && values[i] < minimum[i]) || (maximum && values[i] > maximum[i])) return false;
    return true;
}

int bounded_text(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length) {
    return checked_text(entry, write, filp, buffer, length, within_bounds);
}

int port_range_text(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length) {
    return checked_text(entry, write, filp, buffer, length,
                        [](const sysctl_entry*, const int* range) { return port_range_ok(range); });
}

// A negative time read as the unsigned tick count the timers take would be decades: a keepalive
// timer would fire every tick without ever probing, and the FIN-WAIT-2 timer would hold an
// orphan its close had been told to reset.
bool not_negative(const sysctl_entry*, const int* values) {
    return values[0] >= 0;
}

int nonnegative_ticks_text(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length) {
    return checked_text(entry, write, filp, buffer, length, not_negative, proc_dointvec_jiffies);
}

// The binary writer parses into a scratch value too, so that the caller's word is read once.
int nonnegative_ticks_raw(sysctl_entry* entry, int* name, int nlen, void* oldval, size_t* oldlenp,
                          void* newval, size_t newlen, void** context) {
    int value = *static_cast<int*>(entry->data);
    sysctl_entry scratch = *entry;
    scratch.data = &value;
    int result = sysctl_jiffies(&scratch, name, nlen, oldval, oldlenp, newval, newlen, context);
    if (result < 0) return result;
    if (!not_negative(entry, &value)) return -EINVAL;
    *static_cast<int*>(entry->data) = value;
    return result;
}

int port_range_raw(sysctl_entry*, int*, int, void* oldval, size_t* oldlenp, void* newval,
                   size_t newlen, void**) {
    if (!newval || !newlen) return 0;
    if (newlen % sizeof(int) || newlen > sizeof sysctl_local_port_range) return -EINVAL;
    int range[2] = {sysctl_local_port_range[0], sysctl_local_port_range[1]};
    if (user_read_block(range, newval, newlen)) return -EFAULT;
    if (!port_range_ok(range)) return -EINVAL;
    if (oldval && oldlenp) {
        size_t room;
        if (user_read_value(room, oldlenp)) return -EFAULT;
        if (room) {
            if (room > sizeof sysctl_local_port_range) room = sizeof sysctl_local_port_range;
            if (user_write_block(oldval, sysctl_local_port_range, room)) return -EFAULT;
            if (user_write_value(room, oldlenp)) return -EFAULT;
        }
    }
    sysctl_local_port_range[0] = range[0];
    sysctl_local_port_range[1] = range[1];
    return 1;
}

constexpr sysctl_entry plain(int n, const char* name, int* data, int count = 1) {
    return {n, name, data, int(sizeof(int)) * count, 0644, nullptr, proc_dointvec, nullptr,
            nullptr, nullptr, nullptr};
}
// Bounds each value against extra1/extra2 through both writers.
constexpr sysctl_entry bounded(int n, const char* name, int* data, const int* lo, const int* hi,
                               int count = 1) {
    return {n, name, data, int(sizeof(int)) * count, 0644, nullptr, bounded_text, sysctl_intvec,
            nullptr, const_cast<int*>(lo), const_cast<int*>(hi)};
}
constexpr sysctl_entry byte_count(int n, const char* name, int* data) {
    return bounded(n, name, data, &byte_least, &byte_most);
}
constexpr sysctl_entry nonnegative_ticks(int n, const char* name, int* data) {
    return {n, name, data, sizeof(int), 0644, nullptr, nonnegative_ticks_text, nonnegative_ticks_raw,
            nullptr, nullptr, nullptr};
}

constinit sysctl_entry tcp_table[] = {
    plain(NET_IPV4_TCP_TIMESTAMPS, "tcp_timestamps", &sysctl_tcp_timestamps),
    plain(NET_IPV4_TCP_WINDOW_SCALING, "tcp_window_scaling", &sysctl_tcp_window_scaling),
    plain(NET_IPV4_TCP_SACK, "tcp_sack", &sysctl_tcp_sack),
    plain(NET_IPV4_TCP_RETRANS_COLLAPSE, "tcp_retrans_collapse", &sysctl_tcp_retrans_collapse),
    byte_count(NET_IPV4_TCP_SYN_RETRIES, "tcp_syn_retries", &sysctl_tcp_syn_retries),
    byte_count(NET_TCP_SYNACK_RETRIES, "tcp_synack_retries", &sysctl_tcp_synack_retries),
    byte_count(NET_IPV4_TCP_RETRIES1, "tcp_retries1", &sysctl_tcp_retries1),
    byte_count(NET_IPV4_TCP_RETRIES2, "tcp_retries2", &sysctl_tcp_retries2),
    byte_count(NET_TCP_ORPHAN_RETRIES, "tcp_orphan_retries", &sysctl_tcp_orphan_retries),
    nonnegative_ticks(NET_IPV4_TCP_KEEPALIVE_TIME, "tcp_keepalive_time", &sysctl_tcp_keepalive_time),
    byte_count(NET_IPV4_TCP_KEEPALIVE_PROBES, "tcp_keepalive_probes", &sysctl_tcp_keepalive_probes),
    nonnegative_ticks(NET_IPV4_TCP_KEEPALIVE_INTVL, "tcp_keepalive_intvl", &sysctl_tcp_keepalive_intvl),
    nonnegative_ticks(NET_IPV4_TCP_FIN_TIMEOUT, "tcp_fin_timeout", &sysctl_tcp_fin_timeout),
    plain(NET_TCP_SYNCOOKIES, "tcp_syncookies", &sysctl_tcp_syncookies),
    plain(NET_TCP_TW_RECYCLE, "tcp_tw_recycle", &sysctl_tcp_tw_recycle),
    plain(NET_TCP_STDURG, "tcp_stdurg", &sysctl_tcp_stdurg),
    plain(NET_TCP_RFC1337, "tcp_rfc1337", &sysctl_tcp_rfc1337),
    plain(NET_TCP_ABORT_ON_OVERFLOW, "tcp_abort_on_overflow", &sysctl_tcp_abort_on_overflow),
    plain(NET_TCP_MAX_SYN_BACKLOG, "tcp_max_syn_backlog", &sysctl_tcp_max_syn_backlog),
    plain(NET_TCP_MAX_ORPHANS, "tcp_max_orphans", &sysctl_tcp_max_orphans),
    plain(NET_TCP_MAX_TW_BUCKETS, "tcp_max_tw_buckets", &sysctl_tcp_max_tw_buckets),
    plain(NET_TCP_FACK, "tcp_fack", &sysctl_tcp_fack),
    byte_count(NET_TCP_REORDERING, "tcp_reordering", &sysctl_tcp_reordering),
    plain(NET_TCP_ECN, "tcp_ecn", &sysctl_tcp_ecn),
    plain(NET_TCP_DSACK, "tcp_dsack", &sysctl_tcp_dsack),
    plain(NET_TCP_MEM, "tcp_mem", sysctl_tcp_mem, 3),
    bounded(NET_TCP_WMEM, "tcp_wmem", sysctl_tcp_wmem, wmem_least, nullptr, 3),
    bounded(NET_TCP_RMEM, "tcp_rmem", sysctl_tcp_rmem, rmem_least, nullptr, 3),
    plain(NET_TCP_APP_WIN, "tcp_app_win", &sysctl_tcp_app_win),
    plain(NET_TCP_ADV_WIN_SCALE, "tcp_adv_win_scale", &sysctl_tcp_adv_win_scale),
    plain(NET_IPV4_DYNADDR, "ip_dynaddr", &sysctl_ip_dynaddr),
    {NET_IPV4_LOCAL_PORT_RANGE, "ip_local_port_range", sysctl_local_port_range,
     sizeof sysctl_local_port_range, 0644, nullptr, port_range_text, port_range_raw, nullptr,
     nullptr, nullptr},
    {},
};
constinit sysctl_entry tcp_net_table[] = {
    {NET_IPV4, "ipv4", nullptr, 0, 0555, tcp_table, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};
constinit sysctl_entry tcp_root_table[] = {
    {CTL_NET, "net", nullptr, 0, 0555, tcp_net_table, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};

constinit sysctl_table_header* registered = nullptr;

}  // namespace

extern "C" {

sysctl_entry* const ipv4_sysctl_table = tcp_table;

void tcp_sysctl_register() {
    if (!registered) registered = register_sysctl_table(tcp_root_table, 0);
}

}
