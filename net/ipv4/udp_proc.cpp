// /proc/net/udp: one 128-byte row per IPv4 sock in the hash, chain by chain.
#include <tavek/udp.h>
#include <tavek/net.h>
#include <tavek/byteorder.h>
#include <tavek/fs.h>
#include <tavek/inode.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>

namespace {

constexpr int row = 128;

void format_row(char* out, sock* sk, int chain) {
    const socket* s = sk->socket;
    char text[row + 32];
    snprintf(text, sizeof text, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p",
             chain, sk->bound_addr, unsigned(be16_to_cpu(sk->src_port)), sk->peer_addr,
             unsigned(be16_to_cpu(sk->peer_port)), unsigned(sk->state),
             unsigned(sk->wmem_alloc), unsigned(sk->rmem_alloc), 0u, 0ul, 0u,
             s && s->inode ? int(s->inode->i_uid) : 0, 0,
             s && s->inode ? (unsigned long)s->inode->i_ino : 0ul, sk->refs,
             static_cast<void*>(sk));
    snprintf(out, row + 1, "%-127s\n", text);
}

}  // namespace

extern "C" {

int udp_proc_info(char* buffer, char** start, long offset, int length) {
    int len = 0;
    long pos = row;
    if (offset < row) {
        snprintf(buffer, row + 1, "%-127s\n",
                 "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
                 "   uid  timeout inode");
        len = row;
    }
    local_bh_disable();
    for (int i = 0; i < UDP_HTABLE_SIZE; ++i) {
        for (sock* sk = udp_hash[i]; sk; sk = sk->hash_next) {
            if (sk->family != 2) continue;
            pos += row;
            if (pos <= offset) continue;
            // The page holds the rows; a request that is not row-aligned needs one more.
            if (len + row > int(PAGE_SIZE)) {
                pos -= row;
                goto done;
            }
            format_row(buffer + len, sk, i);
            len += row;
            if (pos >= offset + length) goto done;
        }
    }
done:
    local_bh_enable();
    *start = buffer + len - (pos - offset);
    len = int(pos - offset);
    if (len > length) len = length;
    if (len < 0) len = 0;
    return len;
}

}
