// The per-sock error queue: ICMP reports and local errors, kept until the owner reads them
// with the error-queue flag.
#include <tavek/ip.h>
#include <tavek/sock.h>
#include <tavek/scm.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/system.h>

namespace {

// An IPv4 socket address as the reader is given it.
struct inet_address {
    u16 family;
    u16 port;
    u32 addr;
    // Pads the address to 16 bytes, the size the assertion below fixes because readers receive
    // this layout as it stands.
    u8 zero[8];
};
static_assert(sizeof(inet_address) == 16);

// What a reader of the error queue is handed as control message (0, 11).
struct sock_extended_err {
    extended_error ee;
    inet_address offender;
};
static_assert(sizeof(sock_extended_err) == 32);

// Takes over the buffer, which is either queued or freed, so callers must not touch it afterwards.
void queue_error(sock* sk, sk_buff* skb) {
    // Reaching the limit is already too much: 65000 bytes held plus 536 against a limit of 65536
    // drops the report.
    if (sk->rmem_alloc + int(skb->truesize_charge) >= sk->rcv_limit) {
        kfree_skb(skb);
        return;
    }
    skb_charge_recv(skb, sk);
    skb_queue_append(&sk->err_queue, skb);
    if (!sk->dead) sk->on_data_ready(sk, int(skb->length));
}

}  // namespace

extern "C" {

void ip_queue_icmp_error(sock* sk, sk_buff* skb, int error, u16 port, u32 info, u8* payload) {
    if (!inet_part(sk)->report_errors) return;
    // The offender's address is read back from the quoted header: it must be there.
    if (skb->transport_hdr + 8 + sizeof(ip_header) > skb->tail) return;
    // The caller keeps its own buffer; the clone has separate header pointers and control data,
    // which are changed below.
    skb = skb_clone(skb, gfp_atomic);
    if (!skb) return;
    err_cb* serr = skb_err_cb(skb);
    serr->ee = {u32(error), EE_ORIGIN_ICMP, skb->transport_hdr[0], skb->transport_hdr[1], 0, info, 0};
    // Points at the destination in the quoted header, past 8 ICMP bytes and 16 of that header.
    // After a 20-byte outer header this gives 20 + 8 + 16 = 44.
    serr->addr_offset = u16(skb->transport_hdr + 8 + 16 - skb->network_hdr);
    serr->port = port;
    skb->transport_hdr = payload;
    // Drops everything before the payload, so a reader gets only that as data, while the headers
    // stay reachable through network_hdr.
    if (payload < skb->data || !skb_shrink_front(skb, unsigned(payload - skb->data))) {
        kfree_skb(skb);
        return;
    }
    queue_error(sk, skb);
}

void ip_queue_local_error(sock* sk, int error, u32 daddr, u16 port, u32 info) {
    if (!inet_part(sk)->report_errors) return;
    sk_buff* skb = alloc_skb(sizeof(ip_header), gfp_atomic);
    if (!skb) return;
    skb->network_hdr = skb_grow_tail(skb, sizeof(ip_header));
    memset(skb->network_hdr, 0, sizeof(ip_header));
    // A made-up header carries just the destination, so ip_read_error_queue finds the address the
    // same way for both origins.
    skb_ip_header(skb)->dest = daddr;
    err_cb* serr = skb_err_cb(skb);
    serr->ee = {u32(error), EE_ORIGIN_LOCAL, 0, 0, 0, info, 0};
    serr->addr_offset = u16(__builtin_offsetof(ip_header, dest));
    serr->port = port;
    skb->transport_hdr = skb->tail;
    // The header leaves the data but not the buffer: the length falls to 0, and a read returns 0
    // bytes plus the error.
    skb_shrink_front(skb, sizeof(ip_header));
    queue_error(sk, skb);
}

int ip_read_error_queue(sock* sk, msghdr* msg, int length) {
    sk_buff* skb = skb_queue_take(&sk->err_queue);
    if (!skb) return -EAGAIN;
    int copied = int(skb->length);
    // The report is already off the queue, so what does not fit is lost: 100 bytes read into 60
    // return 60 with the flag set.
    if (copied > length) {
        msg->msg_flags |= MSG_TRUNC;
        copied = length;
    }
    int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    if (sk->want_stamp)
        put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP, sizeof(skb->stamp_time), &skb->stamp_time);
    else
        memcpy(sk->last_stamp, &skb->stamp_time, sizeof(sk->last_stamp));

    err_cb* serr = skb_err_cb(skb);
    if (msg->msg_name) {
        auto* sin = static_cast<inet_address*>(msg->msg_name);
        memset(sin, 0, sizeof(*sin));
        sin->family = 2;
        // This is where the failed packet was going; the host that reported the failure goes into
        // offender below.
        memcpy(&sin->addr, skb->network_hdr + serr->addr_offset, 4);
        sin->port = serr->port;
        msg->msg_namelen = sizeof(*sin);
    }
    sock_extended_err errhdr;
    memset(&errhdr, 0, sizeof(errhdr));
    errhdr.ee = serr->ee;
    // A local error has no offender and only a made-up header, so its address stays zero and no
    // packet details are added.
    if (serr->ee.ee_origin == EE_ORIGIN_ICMP) {
        errhdr.offender.family = 2;
        errhdr.offender.addr = skb_ip_header(skb)->source;
        if (inet_part(sk)->cmsg_wanted) ip_cmsg_recv(msg, skb);
    }
    put_cmsg(msg, 0, IP_CMSG_TYPE_RECVERR, sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE_FLAG;
    {
        // With interrupts masked, the next report is looked at and its errno stored as one step;
        // an empty queue clears the sock's error.
        irq_save_guard masked;
        sk_buff* next = skb_queue_first(&sk->err_queue);
        sk->error = next ? s32(skb_err_cb(next)->ee.ee_errno) : 0;
        if (next) sk->on_error_report(sk);
    }
    // Freed only here, because serr points into this buffer.
    kfree_skb(skb);
    return copied;
}

}
