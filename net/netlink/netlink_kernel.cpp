// The kernel side: kernel sockets and their input, the attach interface for modules,
// multi-part dumps and acknowledgements.
#include "netlink_internal.h"
#include <tavek/errno.h>
#include <tavek/interrupt.h>
#include <tavek/net.h>
#include <tavek/slab.h>
#include <tavek/string.h>

namespace {

constexpr int SOCK_RAW_TYPE = 3;
constexpr u32 GFP_ATOMIC_FLAGS = 0x20;

socket* netlink_attached[NETLINK_UNITS];

// The input function takes the queued messages off the kernel socket itself, in the
// sender's context.
void netlink_kernel_data_ready(sock* sk, int len) {
    netlink_sock_info* nl = nl_info(sk);
    if (nl->input) nl->input(sk, len);
    netlink_recv_wakeup(sk);
}

void netlink_put_done(sk_buff* skb, netlink_dump_state* cb, int result) {
    auto* h = reinterpret_cast<netlink_header*>(skb_grow_tail(skb, NETLINK_HDRLEN + sizeof(s32)));
    h->msg_len = NETLINK_HDRLEN + sizeof(s32);
    h->msg_type = NETLINK_MSG_DONE;
    h->msg_flags = NETLINK_F_MULTI;
    h->msg_seq = cb->request_header.msg_seq;
    h->msg_port = netlink_cb(cb->request)->sender_port;
    s32 value = result;
    memcpy(netlink_payload(h), &value, sizeof value);
}

void netlink_queue_part(sock* sk, sk_buff* skb, int len) {
    skb_queue_append(&sk->rcv_queue, skb);
    sk->on_data_ready(sk, len);
}

}  // namespace

extern "C" sock* netlink_kernel_create(int unit, void (*input)(sock* sk, int len)) {
    if (u32(unit) >= NETLINK_UNITS) return nullptr;
    socket* sock = sock_alloc();
    if (!sock) return nullptr;
    sock->type = SOCK_RAW_TYPE;
    if (netlink_sock_create(sock, unit) < 0) {
        sock_release(sock);
        return nullptr;
    }
    struct sock* sk = sock->sk;
    sk->on_data_ready = netlink_kernel_data_ready;
    if (input) nl_info(sk)->input = input;
    // A second kernel socket of a unit is handed back but stays out of the list.
    netlink_table_add(sk, 0);
    return sk;
}

extern "C" int netlink_attach(int unit, int (*handler)(int protocol, sk_buff* skb)) {
    sock* sk = netlink_kernel_create(unit, nullptr);
    if (!sk) return -ENOBUFS;
    nl_info(sk)->direct_handler = handler;
    local_bh_disable();
    netlink_attached[unit] = sk->socket;
    local_bh_enable();
    return 0;
}

extern "C" void netlink_detach(int unit) {
    if (u32(unit) >= NETLINK_UNITS) return;
    local_bh_disable();
    socket* sock = netlink_attached[unit];
    netlink_attached[unit] = nullptr;
    local_bh_enable();
    if (sock) sock_release(sock);
}

extern "C" int netlink_post(int unit, sk_buff* skb) {
    socket* sock = u32(unit) < NETLINK_UNITS ? netlink_attached[unit] : nullptr;
    if (!sock) return -EUNATCH;
    memset(skb->control, 0, sizeof skb->control);
    struct sock* sk = sock->sk;
    sock_ref(sk);
    netlink_broadcast(sk, skb, 0, 0xffffffff, GFP_ATOMIC_FLAGS);
    sock_unref(sk);
    return 0;
}

void netlink_dump_destroy(netlink_dump_state* cb) {
    if (cb->request) kfree_skb(cb->request);
    kfree(cb);
}

extern "C" int netlink_dump_start(sock* ssk, sk_buff* skb, const netlink_header* h,
                                  netlink_dump_fn dump, netlink_done_fn done) {
    auto* cb = static_cast<netlink_dump_state*>(kmalloc(sizeof(netlink_dump_state), gfp_kernel));
    if (!cb) return -ENOBUFS;
    memset(cb, 0, sizeof *cb);
    cb->dump_fn = dump;
    cb->done_fn = done;
    cb->request_header = *h;
    cb->request = skb_hold(skb);

    sock* sk = netlink_lookup(ssk->proto, netlink_cb(skb)->sender_port);
    if (!sk) {
        netlink_dump_destroy(cb);
        return -ECONNREFUSED;
    }
    netlink_sock_info* nl = nl_info(sk);
    if (nl->cb) {
        netlink_dump_destroy(cb);
        sock_unref(sk);
        return -EBUSY;
    }
    // The look-up's reference is the dump's, until it ends or the socket goes.
    nl->cb = cb;
    netlink_dump_step(sk);
    return 0;
}

int netlink_dump_step(sock* sk) {
    netlink_sock_info* nl = nl_info(sk);
    // One part at a time: a reader that sleeps for a part must not let another one run the
    // same cursor.
    if (nl->cb_lock) return 0;
    nl->cb_lock = 1;
    sk_buff* skb = sock_rmalloc(sk, NETLINK_DUMP_PART_SIZE, 0, gfp_kernel);
    if (!skb) {
        nl->cb_lock = 0;
        return -ENOBUFS;
    }
    netlink_dump_state* cb = nl->cb;
    if (!cb) {
        nl->cb_lock = 0;
        kfree_skb(skb);
        return -EINVAL;
    }
    int len = cb->dump_fn(skb, cb);
    if (len > 0) {
        nl->cb_lock = 0;
        netlink_queue_part(sk, skb, len);
        return 0;
    }
    // A dump function that filled the part to its end leaves no room for DONE: that part
    // goes out as it is and DONE follows in a buffer of its own.
    if (skb_back_room(skb) < int(NETLINK_HDRLEN + sizeof(s32))) {
        netlink_queue_part(sk, skb, int(skb->length));
        skb = sock_rmalloc(sk, NETLINK_HDRLEN + sizeof(s32), 1, gfp_kernel);
    }
    if (skb) {
        netlink_put_done(skb, cb, len);
        netlink_queue_part(sk, skb, int(skb->length));
    }
    nl->cb = nullptr;
    nl->cb_lock = 0;
    if (cb->done_fn) cb->done_fn(cb);
    netlink_dump_destroy(cb);
    sock_unref(sk);
    return 0;
}

extern "C" void netlink_ack(sk_buff* in_skb, netlink_header* h, int error) {
    sock* ssk = in_skb->owner;
    if (!ssk) return;
    u32 copy = sizeof(netlink_header);
    if (error) {
        // Never more than the request buffer holds from the header on.
        copy = h->msg_len;
        auto* at = reinterpret_cast<u8*>(h);
        if (at >= in_skb->data && at < in_skb->tail && copy > u32(in_skb->tail - at))
            copy = u32(in_skb->tail - at);
    }
    u32 size = error ? sizeof(s32) + NETLINK_HDRLEN + netlink_align(copy) : 36;
    sk_buff* skb = alloc_skb(size, gfp_kernel);
    if (!skb) return;
    u32 msg_len = NETLINK_HDRLEN + sizeof(s32) + copy;
    auto* rep = reinterpret_cast<netlink_header*>(skb_grow_tail(skb, msg_len));
    rep->msg_len = msg_len;
    rep->msg_type = NETLINK_MSG_ERROR;
    rep->msg_flags = 0;
    rep->msg_seq = h->msg_seq;
    rep->msg_port = netlink_cb(in_skb)->sender_port;
    s32 value = error;
    memcpy(netlink_payload(rep), &value, sizeof value);
    memcpy(static_cast<u8*>(netlink_payload(rep)) + sizeof value, h, copy);
    netlink_unicast(ssk, skb, netlink_cb(in_skb)->sender_port, 1);
}
