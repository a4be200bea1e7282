// The netlink test service: requests are handled in the sender's context as they arrive.
#include "netlink_service.h"
#include <tavek/netlink.h>
#include <tavek/sock.h>
#include <tavek/skbuff.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/capability.h>

namespace {

constexpr int NET_ADMIN = CAP_NET_ADMIN;
constexpr int DONTWAIT = 1;

sock* service;
u32 dumps_started;
u32 dumps_done;

template <typename T> T payload_word(const netlink_header* h, unsigned index) {
    T value = 0;
    if (h->msg_len >= NETLINK_HDRLEN + (index + 1) * sizeof(T))
        memcpy(&value, static_cast<const u8*>(netlink_payload(const_cast<netlink_header*>(h))) +
                           index * sizeof(T), sizeof(T));
    return value;
}

// A message to the requester: header, then len bytes of data.
int reply(const sk_buff* request, const netlink_header* h, u16 type, const void* data, u32 len) {
    sk_buff* skb = alloc_skb(netlink_align(NETLINK_HDRLEN + len), gfp_kernel);
    if (!skb) return -ENOBUFS;
    u32 port = netlink_cb(request)->sender_port;
    auto* r = reinterpret_cast<netlink_header*>(skb_grow_tail(skb, NETLINK_HDRLEN + len));
    *r = {NETLINK_HDRLEN + len, type, 0, h->msg_seq, port};
    memcpy(netlink_payload(r), data, len);
    return netlink_unicast(service, skb, port, DONTWAIT);
}

// Each message carries its index, then filler up to the size the request asked for.
int dump_messages(sk_buff* skb, netlink_dump_state* state) {
    auto* request = reinterpret_cast<netlink_header*>(state->request->data);
    u32 count = payload_word<u32>(request, 0);
    u32 extra = payload_word<u32>(request, 1);
    if (extra > 1024) extra = 1024;
    u32 size = netlink_align(NETLINK_HDRLEN + sizeof(u32) + extra);
    u32 port = netlink_cb(state->request)->sender_port;
    while (u32(state->cursor[0]) < count && u32(skb_back_room(skb)) >= size) {
        auto* h = reinterpret_cast<netlink_header*>(skb_grow_tail(skb, size));
        *h = {size, NETLINK_TEST_ECHO, NETLINK_F_MULTI, state->request_header.msg_seq, port};
        memset(netlink_payload(h), 0x5a, size - NETLINK_HDRLEN);
        u32 index = u32(state->cursor[0]++);
        memcpy(netlink_payload(h), &index, sizeof index);
    }
    return int(skb->length);
}

int dump_finished(netlink_dump_state*) {
    ++dumps_done;
    return 0;
}

// The dump gets a head of its own on the request, so that its data stays at this message
// while the service moves on through the buffer.
int start_dump(sk_buff* skb, netlink_header* h) {
    sk_buff* request = skb_clone(skb, gfp_kernel);
    if (!request) return -ENOBUFS;
    int err = netlink_dump_start(service, request, h, dump_messages, dump_finished);
    kfree_skb(request);
    if (!err) ++dumps_started;
    return err;
}

int flood(sk_buff* request, netlink_header* h) {
    u32 count = payload_word<u32>(h, 0);
    for (u32 i = 0; i < count; ++i) reply(request, h, NETLINK_TEST_ECHO, &i, sizeof i);
    return 0;
}

int notify(netlink_header* h) {
    if (h->msg_len < NETLINK_HDRLEN + 4) return -EINVAL;
    u32 groups = payload_word<u32>(h, 0);
    u32 len = h->msg_len - NETLINK_HDRLEN - 4;
    sk_buff* skb = alloc_skb(netlink_align(NETLINK_HDRLEN + len), gfp_kernel);
    if (!skb) return -ENOBUFS;
    auto* r = reinterpret_cast<netlink_header*>(skb_grow_tail(skb, NETLINK_HDRLEN + len));
    *r = {NETLINK_HDRLEN + len, NETLINK_TEST_NOTIFY, 0, h->msg_seq, 0};
    memcpy(netlink_payload(r), static_cast<u8*>(netlink_payload(h)) + 4, len);
    netlink_cb(skb)->dest_groups = groups;
    netlink_broadcast(service, skb, 0, groups, gfp_kernel);
    return 0;
}

// 0 when done, else the error to answer with.
int handle(sk_buff* skb, netlink_header* h) {
    auto* info = netlink_cb(skb);
    switch (h->msg_type) {
    case NETLINK_TEST_ECHO:
        reply(skb, h, NETLINK_TEST_ECHO, netlink_payload(h), h->msg_len - NETLINK_HDRLEN);
        return 0;
    case NETLINK_TEST_FAIL:
        return -payload_word<s32>(h, 0);
    case NETLINK_TEST_DUMP:
        return start_dump(skb, h);
    case NETLINK_TEST_FLOOD:
        return flood(skb, h);
    case NETLINK_TEST_NOTIFY:
        return notify(h);
    case NETLINK_TEST_RIGHTS:
        if (!(info->sender_caps & (1u << NET_ADMIN))) return -EPERM;
        netlink_set_nonroot(NETLINK_TEST_UNIT, int(payload_word<u32>(h, 0)));
        return 0;
    case NETLINK_TEST_SET_ERR: {
        s32 code = payload_word<s32>(h, 1);
        if (code <= 0 || code >= 512) return -EINVAL;
        netlink_set_err(service, 0, payload_word<u32>(h, 0), code);
        return 0;
    }
    case NETLINK_TEST_STATS: {
        u32 stats[2] = {dumps_started, dumps_done};
        reply(skb, h, NETLINK_TEST_STATS, stats, sizeof stats);
        return 0;
    }
    case NETLINK_TEST_SELFCHECK: {
        if (!(info->sender_caps & (1u << NET_ADMIN))) return -EPERM;
        u32 failed = netlink_test_selfcheck();
        reply(skb, h, NETLINK_TEST_SELFCHECK, &failed, sizeof failed);
        return 0;
    }
    default:
        return -EOPNOTSUPP;
    }
}

void process(sk_buff* skb) {
    while (skb->length >= NETLINK_HDRLEN) {
        auto* h = reinterpret_cast<netlink_header*>(skb->data);
        if (h->msg_len < NETLINK_HDRLEN || h->msg_len > skb->length) return;
        u32 step = netlink_align(h->msg_len);
        if (step > skb->length) step = skb->length;
        if ((h->msg_flags & NETLINK_F_REQUEST) && h->msg_type >= NETLINK_MIN_TYPE) {
            int err = handle(skb, h);
            if (err || (h->msg_flags & NETLINK_F_ACK)) netlink_ack(skb, h, err);
        }
        skb_shrink_front(skb, step);
    }
}

void service_input(sock* sk, int) {
    while (sk_buff* skb = skb_queue_take(&sk->rcv_queue)) {
        process(skb);
        kfree_skb(skb);
    }
}

}  // namespace

extern "C" void netlink_test_service_start() {
    service = netlink_kernel_create(NETLINK_TEST_UNIT, service_input);
    if (!service) printk("<3>netlink test service: no kernel socket\n");
}
