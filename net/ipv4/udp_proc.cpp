// /proc/net/udp: one 128-byte row per IPv4 sock in the hash, chain by chain.
#include <tavek/udp.h>
#include <tavek/net.h>
#include <tavek/byteorder.h>
#include <tavek/fs.h>
#include <tavek/inode.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>
#include <tavek/proc_rows.h>

namespace {

// Kernel addresses are not shown to readers of the file: the column stays, its value is zero.
void* const hidden = nullptr;

void format_row(char* out, sock* sk, int chain) {
    const socket* s = sk->socket;
    char text[proc_row_table::row + 32];
    snprintf(text, sizeof text, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p",
             chain, sk->bound_addr, unsigned(be16_to_cpu(sk->src_port)), sk->peer_addr,
             unsigned(be16_to_cpu(sk->peer_port)), unsigned(sk->state),
             unsigned(sk->wmem_alloc), unsigned(sk->rmem_alloc), 0u, 0ul, 0u,
             s && s->inode ? int(s->inode->i_uid) : 0, 0,
             s && s->inode ? (unsigned long)s->inode->i_ino : 0ul, sk->refs,
             hidden);
    proc_row_table::put(out, text);
}

}  // namespace

extern "C" {

int udp_proc_info(char* buffer, char** start, long offset, int length) {
    proc_row_table t(buffer, offset, length,
                     "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
                     "   uid  timeout inode");
    local_bh_disable();
    for (int i = 0; i < UDP_HTABLE_SIZE && !t.done(); ++i) {
        for (sock* sk = udp_hash[i]; sk && !t.done(); sk = sk->hash_next) {
            if (sk->family != 2) continue;
            if (char* at = t.next_row()) format_row(at, sk, i);
        }
    }
    local_bh_enable();
    return t.finish(start);
}

}
