// PPP over Ethernet: the session hash, the frames that arrive on 0x8864 and 0x8863, relaying
// between sessions, sending a channel's frames, the device events and /proc/net/pppoe.
#include "drivers/net/pppoe_internal.h"
#include "net/core/net_proc_text.h"
#include <tavek/byteorder.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

namespace {

constexpr int PPPOE_HASH_SIZE = 16;

constinit pppox_sock_info* pppoe_sessions[PPPOE_HASH_SIZE] = {};

int pppoe_hash(u16 sid, const u8* remote) {
    u8 h = 0;
    for (int i = 0; i < 6; i++) h ^= u8(remote[i] ^ (remote[i] >> 4));
    u32 s = sid;
    for (int i = 0; i < 8; i++, s >>= 4) h ^= u8(s);
    return h & (PPPOE_HASH_SIZE - 1);
}

bool same_session(const pppox_sock_info* po, u16 sid, const u8* remote) {
    return po->pppoe_pa.sid == sid && memcmp(po->pppoe_pa.remote, remote, 6) == 0;
}

pppox_sock_info* pppoe_find(u16 sid, const u8* remote) {
    for (pppox_sock_info* po = pppoe_sessions[pppoe_hash(sid, remote)]; po; po = po->next)
        if (same_session(po, sid, remote)) return po;
    return nullptr;
}

const u8* eth_source(const sk_buff* skb) { return skb->link_hdr + 6; }

// The hash lock is let go while each sock is locked; the cleared device guarantees progress.
void pppoe_device_flush(netdevice* dev) {
    local_bh_disable();
    for (int b = 0; b < PPPOE_HASH_SIZE; b++) {
        pppox_sock_info* po = pppoe_sessions[b];
        while (po) {
            if (po->dev != dev) {
                po = po->next;
                continue;
            }
            sock* sk = po->sk;
            sock_ref(sk);
            po->dev = nullptr;
            local_bh_enable();
            sock_lock_user(sk);
            if (sk->state & (PX_CONNECTED | PX_BOUND)) {
                pppox_unbind_sock(sk);
                sk->state = PX_STALE;
                sk->on_state_change(sk);
            }
            // The entry's reference goes with its device, whatever the state (a session a PADT
            // made stale still holds one), or the device could never be unregistered.
            dev_put(dev);
            sock_unlock_user(sk);
            sock_unref(sk);
            local_bh_disable();
            po = pppoe_sessions[b];
        }
    }
    local_bh_enable();
}

}  // namespace

extern "C" {

int pppoe_insert(pppox_sock_info* po) {
    ppp_bh_guard hash_lock;
    if (pppoe_find(po->pppoe_pa.sid, po->pppoe_pa.remote)) return -EALREADY;
    int b = pppoe_hash(po->pppoe_pa.sid, po->pppoe_pa.remote);
    po->next = pppoe_sessions[b];
    pppoe_sessions[b] = po;
    return 0;
}

pppox_sock_info* pppoe_remove(u16 sid, const u8* remote) {
    ppp_bh_guard hash_lock;
    for (pppox_sock_info** pp = &pppoe_sessions[pppoe_hash(sid, remote)]; *pp; pp = &(*pp)->next) {
        pppox_sock_info* po = *pp;
        if (same_session(po, sid, remote)) {
            *pp = po->next;
            po->next = nullptr;
            return po;
        }
    }
    return nullptr;
}

sock* pppoe_get_sock(u16 sid, const u8* remote) {
    ppp_bh_guard hash_lock;
    pppox_sock_info* po = pppoe_find(sid, remote);
    if (!po) return nullptr;
    sock_ref(po->sk);
    return po->sk;
}

int pppoe_send_frame(sock* sk, sk_buff* skb) {
    pppox_sock_info* po = pppox_info(sk);
    netdevice* dev = po->dev;
    if (sk->dead || !(sk->state & PX_CONNECTED) || !dev) return 0;
    const unsigned len = skb->length;
    const unsigned hl = dev->header_len;
    sk_buff* out;
    // A relayed frame may share its bytes with a tap: the headers go in front of a copy.
    if (unsigned(skb_front_room(skb)) < 6 + hl || skb_data_shared(skb)) {
        out = alloc_skb(len + 6 + hl + 32, gfp_atomic);
        if (out) {
            skb_reserve_room(out, 16 + hl + 6);
            if (skb_copy_bits(skb, 0, skb_grow_tail(out, len), int(len)) < 0) {
                kfree_skb(out);
                out = nullptr;
            }
        }
    } else {
        out = skb_clone(skb, gfp_atomic);
    }
    if (!out) return 0;
    auto* ph = reinterpret_cast<pppoe_hdr*>(skb_grow_front(out, 6));
    ph->ver_type = 0x11;
    ph->code = 0;
    ph->sid = sk->num;
    ph->length = htons(u16(len));
    out->protocol = htons(ETH_P_PPP_SES);
    out->network_hdr = out->data;
    out->device = dev;
    if (dev->push_header) dev->push_header(out, dev, ETH_P_PPP_SES, po->pppoe_pa.remote, nullptr, len);
    if (dev_queue_xmit(out) < 0) return 0;
    kfree_skb(skb);
    return 1;
}

int pppoe_deliver(sock* sk, sk_buff* skb) {
    pppox_sock_info* po = pppox_info(sk);
    if (sk->state & PX_BOUND) {
        // The PPP receive path writes into frames; a tap may share this one's bytes.
        skb = skb_private_copy(skb, gfp_atomic);
        if (!skb) return 1;
        skb_shrink_front(skb, 6);
        ppp_input(&po->chan, skb);
        return 0;
    }
    if (sk->state & PX_RELAYING) {
        sock* target = pppoe_get_sock(po->relay.sa_addr.sid, po->relay.sa_addr.remote);
        if (!target) {
            kfree_skb(skb);
            return 1;
        }
        if (!(target->state & PX_CONNECTED)) {
            sock_unref(target);
            kfree_skb(skb);
            return 1;
        }
        skb_shrink_front(skb, 6);
        int taken = pppoe_send_frame(target, skb);
        sock_unref(target);
        if (!taken) {
            kfree_skb(skb);
            return 1;
        }
        return 0;
    }
    if (sock_queue_rcv(sk, skb) < 0) kfree_skb(skb);
    return 0;
}

int pppoe_session_rcv(sk_buff* skb, netdevice*, packet_handler*) {
    skb = skb_unshare_head(skb, gfp_atomic);
    if (!skb) return 1;
    if (!skb_make_readable(skb, 6)) goto drop;
    {
        const auto* ph = reinterpret_cast<const pppoe_hdr*>(skb->data);
        // Ethernet pads short frames: only the bytes the header counts are the session's.
        unsigned len = ntohs(ph->length);
        if (ph->ver_type != 0x11 || len + 6 > skb->length) goto drop;
        skb_cut(skb, len + 6);
        sock* sk = pppoe_get_sock(ph->sid, eth_source(skb));
        if (!sk) goto drop;
        int ret;
        local_bh_disable();
        if (sk->user_lock.users) {
            sock_backlog_add(sk, skb);
            ret = 0;
        } else {
            ret = pppoe_deliver(sk, skb);
        }
        local_bh_enable();
        sock_unref(sk);
        return ret;
    }
drop:
    kfree_skb(skb);
    return 1;
}

int pppoe_discovery_rcv(sk_buff* skb, netdevice*, packet_handler*) {
    if (skb_make_readable(skb, 6)) {
        const auto* ph = reinterpret_cast<const pppoe_hdr*>(skb->data);
        if (ph->code == PADT_CODE) {
            if (sock* sk = pppoe_get_sock(ph->sid, eth_source(skb))) {
                if (!sk->user_lock.users) sk->state = PX_STALE;
                sock_unref(sk);
            }
        }
    }
    kfree_skb(skb);
    return 0;
}

int pppoe_netdev_event(notifier_block*, unsigned long event, void* data) {
    if (event == NETDEV_DOWN || event == NETDEV_GOING_DOWN || event == NETDEV_CHANGEMTU)
        pppoe_device_flush(static_cast<netdevice*>(data));
    return 0;
}

int pppoe_proc_read(char* page, char** start, long offset, int count) {
    int eof = 0;
    int bucket = -1;
    pppox_sock_info* po = nullptr;
    ppp_bh_guard hash_lock;
    return net_proc_lines(page, start, offset, count, &eof, [&](char* out) -> int {
        if (bucket < 0) {
            bucket = 0;
            po = pppoe_sessions[0];
            return sprintf(out, "Id       Address              Device\n");
        }
        while (!po && ++bucket < PPPOE_HASH_SIZE) po = pppoe_sessions[bucket];
        if (!po) return -1;
        const u8* a = po->pppoe_pa.remote;
        int n = sprintf(out, "%08X %02X:%02X:%02X:%02X:%02X:%02X %8s\n",
                        unsigned(ntohs(po->pppoe_pa.sid)), a[0], a[1], a[2], a[3], a[4], a[5],
                        po->pppoe_pa.dev);
        po = po->next;
        return n;
    });
}

}  // extern "C"
