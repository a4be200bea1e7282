// The raw sock table: socks by protocol, the fan-out of received packets and ICMP errors to
// them, their receive queue, and /proc/net/raw.
#include <tavek/raw_ip.h>
#include <tavek/icmp.h>
#include <tavek/ip.h>
#include <tavek/af_inet.h>
#include <tavek/netdevice.h>
#include <tavek/inode.h>
#include <tavek/interrupt.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/errno.h>

namespace {

// Keeps raw socks in a table hashed by protocol number and passes received datagrams and ICMP
// errors to them. The table owns a reference on each hashed sock, and its chains are changed with
// bottom halves disabled. raw_fan_out walks one chain with raw_sock_lookup, gives clones to the
// matching socks before the last, and returns the last with a reference so that the caller can
// deliver the original buffer. Delivery goes through raw_receive, which restores the IP header, to
// raw_queue_packet, which queues or frees the buffer. raw_proc_info prints the same table as
// fixed-width rows.
raw_sock_part* raw_part(sock* sk) { return reinterpret_cast<raw_sock_part*>(sk->transport_area.bytes); }
// The raw state lies over the sock's transport area, so growing it beyond that area must stop the
// build.
static_assert(sizeof(raw_sock_part) <= SOCK_TRANSPORT_SIZE);

// Whether the sock's filter keeps this ICMP message away.
bool icmp_filtered(sock* sk, const sk_buff* skb) {
    // Bit n of the filter blocks type n: a filter of 0x100 blocks type 8. Types from 32 up have no
    // bit and pass, as does a message whose type cannot be read.
    u8 type;
    if (skb_copy_bits(skb, 0, &type, 1)) return false;
    return type < 32 && ((raw_part(sk)->icmp_filter >> type) & 1);
}

// Width of a row in bytes, newline included. raw_proc_info turns file offsets into rows by it, so
// the header and the rows must keep this width.
constexpr int row = 128;

// Kernel addresses are not shown to readers of the file: the column stays, its value is zero.
void* const hidden = nullptr;

void format_row(char* out, int slot, sock* sk) {
    u32 uid = 0;
    unsigned long ino = 0;
    if (sk->socket && sk->socket->inode) {
        uid = sk->socket->inode->i_uid;
        ino = sk->socket->inode->i_ino;
    }
    char text[row];
    snprintf(text, sizeof text, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p",
             slot, sk->bound_addr, unsigned(sk->num), sk->peer_addr, 0u, unsigned(sk->state),
             unsigned(sk->wmem_alloc), unsigned(sk->rmem_alloc), 0u, 0ul, 0u, int(uid), 0, ino,
             sk->refs, hidden);
    // Pads or cuts the text to 127 characters and ends it with the newline as byte 128.
    snprintf(out, row + 1, "%-127s\n", text);
}

}  // namespace

extern "C" {

constinit sock* raw_sock_table[RAW_HTABLE_SIZE] = {};

void raw_sock_hash(sock* sk) {
    // The mask picks the slot, which relies on RAW_HTABLE_SIZE being a power of two.
    sock** head = &raw_sock_table[sk->num & (RAW_HTABLE_SIZE - 1)];
    local_bh_disable();
    sk->hash_next = *head;
    if (*head) (*head)->pprev = &sk->hash_next;
    *head = sk;
    // pprev points at whatever pointer leads to this sock, the slot itself for the first one, so
    // unhashing needs neither a walk nor the slot number.
    sk->pprev = head;
    sk->prot_ops->inuse++;
    sock_ref(sk);
    local_bh_enable();
}

void raw_sock_unhash(sock* sk) {
    local_bh_disable();
    // A null pprev means the sock is not in the table, which makes a second unhash do nothing.
    if (sk->pprev) {
        if (sk->hash_next) sk->hash_next->pprev = sk->pprev;
        *sk->pprev = sk->hash_next;
        sk->hash_next = nullptr;
        sk->pprev = nullptr;
        sk->prot_ops->inuse--;
        local_bh_enable();
        // The table's reference is dropped last, once sk is no longer touched here.
        sock_unref(sk);
        return;
    }
    local_bh_enable();
}

// Searches from the given sock onward, so a caller continues by passing hash_next of the last
// match. A zero peer, bound address or bound device matches anything. No reference is taken on the
// result.
sock* raw_sock_lookup(sock* sk, u16 protocol, u32 remote, u32 local, s32 ifindex) {
    for (; sk; sk = sk->hash_next)
        if (sk->num == protocol && (!sk->peer_addr || sk->peer_addr == remote) &&
            (!sk->bound_addr || sk->bound_addr == local) &&
            (!sk->bound_ifindex || sk->bound_ifindex == ifindex))
            return sk;
    return nullptr;
}

sock* raw_fan_out(sk_buff* skb, ip_header* iph, int slot) {
    u8 protocol = iph->protocol;
    u32 remote = iph->source, local = iph->dest;
    s32 ifindex = skb->device ? skb->device->if_index : 0;
    sock* result = nullptr;
    sock* sk = raw_sock_lookup(raw_sock_table[slot], protocol, remote, local, ifindex);
    while (sk) {
        // The next match is found before delivery, because only the last one may take the original
        // buffer. With matches A, B and C, A and B get clones and C is returned.
        sock* next = raw_sock_lookup(sk->hash_next, protocol, remote, local, ifindex);
        if (!(protocol == IPPROTO_ICMP && icmp_filtered(sk, skb))) {
            if (!next) {
                // If the last match filters the message, this is not reached and the result stays
                // null, even though earlier socks may have had their clones.
                result = sk;
                break;
            }
            // A failed clone costs this one sock its copy; the walk goes on.
            if (sk_buff* clone = skb_clone(skb, gfp_atomic)) raw_receive(sk, clone);
        }
        sk = next;
    }
    if (result) sock_ref(result);
    return result;
}

int raw_receive(sock* sk, sk_buff* skb) {
    // The reader gets the whole datagram, its IP header first.
    skb_grow_front(skb, unsigned(skb->data - skb->network_hdr));
    raw_queue_packet(sk, skb);
    return 0;
}

// Takes over the buffer in both outcomes: the receive queue owns it on success, and it is freed on
// failure. Returns 1 for a dropped packet.
int raw_queue_packet(sock* sk, sk_buff* skb) {
    if (sock_queue_rcv(sk, skb) < 0) {
        IP_INC_STATS(InDiscards);
        kfree_skb(skb);
        return 1;
    }
    IP_INC_STATS(InDelivers);
    return 0;
}

void raw_report_icmp(sock* sk, sk_buff* skb, u32 info) {
    inet_sock_part* inet = inet_part(sk);
    // Without error reporting, only a connected sock is told of ICMP errors.
    if (!inet->report_errors && sk->state != TCP_ESTABLISHED) return;
    auto* icmph = reinterpret_cast<const icmp_header*>(skb->transport_hdr);
    // The default for types not listed below: a soft error, seen only by a sock that asked for
    // reports.
    int err = EHOSTUNREACH;
    bool hard = false;
    switch (icmph->type) {
    case ICMP_SOURCE_QUENCH:
        return;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        hard = true;
        break;
    case ICMP_DEST_UNREACH:
        if (icmph->code == ICMP_FRAG_NEEDED) {
            err = EMSGSIZE;
            // A datagram too big for the path is a hard error unless the sock has turned path MTU
            // discovery off.
            hard = inet->pmtu_mode != IP_PMTUDISC_DONT;
        } else if (icmph->code <= NR_ICMP_UNREACH) {
            err = icmp_unreach_errors[icmph->code].errno_value;
            hard = icmp_unreach_errors[icmph->code].fatal;
        }
        break;
    default:
        break;
    }
    if (inet->report_errors) {
        u8* payload = skb->data;
        // skb->data is at the quoted IP header. A sock that does not build its own headers gets
        // the payload after it, 20 bytes on for a header length of 5 words.
        if (!inet->header_included) payload += reinterpret_cast<ip_header*>(skb->data)->ihl() * 4;
        ip_queue_icmp_error(sk, skb, err, 0, info, payload);
    }
    if (hard || inet->report_errors) {
        sk->error = err;
        sk->on_error_report(sk);
    }
}

int raw_proc_info(char* buffer, char** start, long offset, int length) {
    int len = 0;
    long pos = row;
    if (offset < row) {
        snprintf(buffer, row + 1, "%-127s\n",
                 "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
        len = row;
    }
    local_bh_disable();
    for (int slot = 0; slot < RAW_HTABLE_SIZE; ++slot) {
        for (sock* sk = raw_sock_table[slot]; sk; sk = sk->hash_next) {
            if (sk->family != AF_INET) continue;
            // pos is the file offset just past the current row and len the bytes held in buffer.
            // Rows that end at or before offset are counted but not kept.
            pos += row;
            if (pos <= offset) {
                len = 0;
                continue;
            }
            // The page holds the rows; a request that is not row-aligned needs one more.
            if (len + row > int(PAGE_SIZE)) {
                // This row was counted but not written, so it is taken back before start is
                // computed.
                pos -= row;
                goto done;
            }
            format_row(buffer + len, slot, sk);
            len += row;
            if (pos >= offset + length) goto done;
        }
    }
done:
    local_bh_enable();
    *start = buffer + len - (pos - offset);
    // For offset 200 and length 100, the first two socks' rows leave pos at 384 and len at 256:
    // start is 72 bytes into the buffer and 184 bytes are cut to 100. An offset past the end gives
    // a negative length, which becomes 0.
    len = int(pos - offset);
    if (len > length) len = length;
    if (len < 0) len = 0;
    return len;
}

}
