// UDP receive calls: one datagram per call, its checksum finished while it is copied out, the
// sender's address and the control messages the sock asked for.
#include <tavek/udp.h>
#include <tavek/ip.h>
#include <tavek/scm.h>
#include <tavek/net.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/checksum.h>
#include <asm/system.h>

namespace {

// Hands one queued datagram to the caller and finishes a checksum that the receive path left open.
// udp_recv_msg picks a plain copy, a sum followed by a copy, or a copy that sums as it goes; a
// failed sum goes through drop_bad_datagram and comes back as -EAGAIN. After a good copy come the
// timestamp, the sender's address and the control messages, and then the buffer is released.
enum : int { msg_peek = 2, msg_trunc = 0x20 };

bool sum_is_bad(const sk_buff* skb) {
    return checksum_fold(skb_checksum(skb, 0, int(skb->length), skb->csum)) != 0;
}

// A datagram whose sum failed is gone for every reader, peeking or not.
int drop_bad_datagram(sock* sk, sk_buff* skb, int flags) {
    UDP_INC_STATS(InErrors);
    // A peek leaves the buffer queued, so the queue's reference has to be dropped as well as the
    // reader's. Comparing with the head first covers the case where another reader has already
    // taken it.
    if (flags & msg_peek) {
        irq_save_guard masked;
        if (skb == skb_queue_first(&sk->rcv_queue)) {
            __skb_unlink(skb, &sk->rcv_queue);
            kfree_skb(skb);
        }
    }
    skb_free_datagram(sk, skb);
    return -EAGAIN;
}

}  // namespace

extern "C" {

int udp_recv_msg(sock* sk, msghdr* m, int length, int noblock, int flags, int* address_length) {
    if (address_length) *address_length = int(sizeof(sockaddr_in));
    if (unsigned(flags) & MSG_ERRQUEUE_FLAG) return ip_read_error_queue(sk, m, length);
    if (length < 0) return -EINVAL;
    int err = 0;
    sk_buff* skb = skb_recv_datagram(sk, unsigned(flags), noblock, &err);
    if (!skb) return err;
    // A filter may have cut the datagram into its header.
    int copied = int(skb->length) - int(sizeof(udp_header));
    if (copied < 0) copied = 0;
    if (copied > length) {
        copied = length;
        m->msg_flags |= msg_trunc;
    }
    if (skb->csum_state == CHECKSUM_UNNECESSARY) {
        err = skb_copy_datagram_iovec(skb, sizeof(udp_header), m->msg_iov, copied);
    } else if (m->msg_flags & msg_trunc || !copied) {
        // Summing during the copy works when the whole payload is copied. With 100 bytes queued
        // and room for 40, the sum must run over the full datagram beforehand, or the unread 60
        // would go unchecked.
        if (sum_is_bad(skb)) return drop_bad_datagram(sk, skb, flags);
        err = skb_copy_datagram_iovec(skb, sizeof(udp_header), m->msg_iov, copied);
    } else {
        err = skb_copy_and_csum_datagram_iovec(skb, sizeof(udp_header), m->msg_iov);
        if (err == -EINVAL) return drop_bad_datagram(sk, skb, flags);
    }
    if (err) goto out;
    if (sk->want_stamp) {
        put_cmsg(m, SOL_SOCKET, SO_TIMESTAMP, sizeof(skb->stamp_time), &skb->stamp_time);
    } else {
        sk->last_stamp[0] = u32(skb->stamp_time.tv_sec);
        sk->last_stamp[1] = u32(skb->stamp_time.tv_usec);
    }
    if (auto* from = static_cast<sockaddr_in*>(m->msg_name)) {
        from->sin_family = 2;
        from->sin_port = reinterpret_cast<const udp_header*>(skb->transport_hdr)->source;
        from->sin_addr.s_addr = skb_ip_header(skb)->source;
        memset(from->sin_zero, 0, sizeof from->sin_zero);
    }
    if (inet_part(sk)->cmsg_wanted) ip_cmsg_recv(m, skb);
    err = copied;
out:
    skb_free_datagram(sk, skb);
    return err;
}

}
