// /proc/net/netlink: one line per netlink sock, protocols in order, each list in order.
#include "netlink_internal.h"
#include <tavek/kernel.h>

int netlink_proc_read(char* page, char** start, long offset, int count, int* eof, void*) {
    int len = sprintf(page, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n");
    long begin = 0;
    for (int protocol = 0; protocol < NETLINK_UNITS; ++protocol)
        for (sock* sk = netlink_sock_lists[protocol]; sk; sk = sk->hash_next) {
            netlink_sock_info* nl = nl_info(sk);
            // Any user may read this file: the sock and dump columns keep their width but
            // show no kernel address.
            len += sprintf(page + len, "%p %-3d %-6d %08x %-8d %-8d %p %d\n", nullptr, protocol,
                           int(nl->port_id), nl->listen_groups,
                           __atomic_load_n(&sk->rmem_alloc, __ATOMIC_RELAXED),
                           __atomic_load_n(&sk->wmem_alloc, __ATOMIC_RELAXED), nullptr,
                           __atomic_load_n(&sk->refs, __ATOMIC_RELAXED));
            long pos = begin + len;
            if (pos < offset) {
                len = 0;
                begin = pos;
            }
            if (pos > offset + count) goto done;
        }
    *eof = 1;
done:
    *start = page + (offset - begin);
    len -= int(offset - begin);
    if (len > count) len = count;
    if (len < 0) len = 0;
    return len;
}
