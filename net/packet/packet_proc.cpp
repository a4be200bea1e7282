// /proc/net/packet: one line per packet sock.
#include "packet_internal.h"
#include <tavek/inode.h>
#include <tavek/kernel.h>

extern "C" int pkt_proc_read(char* page, char** start, long offset, int count, int* eof, void*) {
    int len = sprintf(page, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
    long begin = 0;
    for (sock* sk = packet_socks; sk; sk = sk->hash_next) {
        packet_sock_part* po = pkt_part(sk);
        socket* s = sk->socket;
        // Any user may read this file: the sock column keeps its width but shows no address.
        len += sprintf(page + len, "%p %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", nullptr,
                       __atomic_load_n(&sk->refs, __ATOMIC_RELAXED), int(sk->sock_type),
                       unsigned(sk->num), po->ifindex, int(po->running),
                       unsigned(__atomic_load_n(&sk->rmem_alloc, __ATOMIC_RELAXED)),
                       s && s->inode ? unsigned(s->inode->i_uid) : 0u,
                       s && s->inode ? (unsigned long)s->inode->i_ino : 0ul);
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
