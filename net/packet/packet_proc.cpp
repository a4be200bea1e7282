// /proc/net/packet: one line per packet sock.
#include "packet_internal.h"
#include "../core/net_proc_text.h"
#include <tavek/inode.h>
#include <tavek/kernel.h>

extern "C" int pkt_proc_read(char* page, char** start, long offset, int count, int* eof, void*) {
    bool header = true;
    sock* sk = packet_socks;
    return net_proc_lines(page, start, offset, count, eof, [&](char* out) -> int {
        if (header) {
            header = false;
            return sprintf(out, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
        }
        if (!sk) return -1;
        packet_sock_part* po = pkt_part(sk);
        socket* s = sk->socket;
        // Any user may read this file: the sock column keeps its width but shows no address.
        int n = sprintf(out, "%p %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", nullptr,
                        __atomic_load_n(&sk->refs, __ATOMIC_RELAXED), int(sk->sock_type),
                        unsigned(sk->num), po->ifindex, int(po->running),
                        unsigned(__atomic_load_n(&sk->rmem_alloc, __ATOMIC_RELAXED)),
                        s && s->inode ? unsigned(s->inode->i_uid) : 0u,
                        s && s->inode ? (unsigned long)s->inode->i_ino : 0ul);
        sk = sk->hash_next;
        return n;
    });
}
