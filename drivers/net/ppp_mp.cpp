// Multilink: a unit's outbound frames split into numbered fragments over its links, and the
// fragments that arrive over them put back in order and rebuilt into whole frames.
#include "drivers/net/ppp_internal.h"
#include <tavek/ppp_mp.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

namespace {

constexpr u8 MP_B = 0x80;
constexpr u8 MP_E = 0x40;

inline bool seq_before(u32 a, u32 b) { return s32(a - b) < 0; }
inline bool seq_after(u32 a, u32 b) { return s32(a - b) > 0; }

inline u32 frag_seq(const sk_buff* skb) { return skb->priority; }
inline u8 frag_bits(const sk_buff* skb) { return u8(skb->control[0]); }

sk_buff* queue_next(sk_buff_queue* q, sk_buff* p) {
    return p->next == skb_queue_end(q) ? nullptr : p->next;
}

void put_header(u8* q, u32 seq, u8 bits, bool short_seq) {
    q[0] = 0;
    q[1] = u8(PPP_MP);
    if (short_seq) {
        q[2] = u8(bits | ((seq >> 8) & 0x0f));
        q[3] = u8(seq);
    } else {
        q[2] = bits;
        q[3] = u8(seq >> 16);
        q[4] = u8(seq >> 8);
        q[5] = u8(seq);
    }
}

// A peer that opens frames and never ends them would make the queue grow without end: past
// this many fragments the oldest incomplete frame is given up.
void mp_bound_queue(ppp_unit* ppp) {
    while (skb_queue_len(&ppp->mrq) > PPP_MP_MAX_FRAGS) {
        sk_buff* first = skb_queue_first(&ppp->mrq);
        sk_buff* p = queue_next(&ppp->mrq, first);
        while (p && !(frag_bits(p) & MP_B)) p = queue_next(&ppp->mrq, p);
        while (!skb_queue_empty(&ppp->mrq) && skb_queue_first(&ppp->mrq) != p)
            kfree_skb(skb_queue_take(&ppp->mrq));
        ppp->stats.rx_dropped++;
        ppp_unit_recv_error(ppp);
        if (ppp->debug & 1) printk("<7>PPP: reassembly queue full, incomplete frame dropped\n");
    }
}

}  // namespace

extern "C" {

int ppp_mp_fragment(ppp_unit* ppp, sk_buff* skb) {
    const bool short_tx = ppp->flags & PPPF_MP_SHORT_TX;
    const int hdrlen = short_tx ? 4 : 6;

    int nfree = 0;
    for (list_link* l = ppp->links.next; l != &ppp->links; l = l->next) {
        ppp_link* pch = list_entry(l, ppp_link, clist);
        pch->avail = skb_queue_empty(&pch->h.xq);
        if (pch->avail) {
            nfree++;
            continue;
        }
        if (!pch->had_frag) {
            for (list_link* m = l->next; m != &ppp->links; m = m->next)
                list_entry(m, ppp_link, clist)->avail = 0;
            break;
        }
    }
    if (nfree == 0) return 0;

    const u8* p = skb->data;
    int len = int(skb->length);
    if (len > 0 && p[0] == 0) p++, len--;

    int fragsize = len;
    if (nfree > 1) {
        int n = (len + 63) / 64;
        if (n > nfree) n = nfree;
        fragsize = (len + n - 1) / n;
    }

    int i = 0;
    list_link* list = &ppp->links;
    while (i < ppp->nxchan) {
        list = list->next;
        if (list == &ppp->links) {
            i = 0;
            break;
        }
        i++;
    }

    u8 bits = MP_B;
    while (len > 0) {
        list = list->next;
        if (list == &ppp->links) {
            i = 0;
            continue;
        }
        i++;
        ppp_link* pch = list_entry(list, ppp_link, clist);
        if (!pch->avail) continue;

        ppp_bh_guard down_lock;
        if (!pch->chan || pch->chan->mtu < hdrlen) {
            pch->avail = 0;
            if (--nfree == 0) break;
            continue;
        }
        ppp_channel* chan = pch->chan;
        int size = fragsize < len ? fragsize : len;
        for (int r = size; r > 0;) {
            int d = chan->mtu + 2 - hdrlen;
            if (d > r) d = r;
            if (d >= len) bits |= MP_E;
            unsigned room = chan->hdrlen > 0 ? unsigned(chan->hdrlen) : 0u;
            sk_buff* frag = alloc_skb(room + unsigned(d + hdrlen), gfp_atomic);
            if (!frag) {
                if (ppp->debug & 1) printk("<3>PPP: no memory (fragment)\n");
                ppp->stats.tx_errors++;
                ppp->nxseq++;
                return 1;
            }
            skb_reserve_room(frag, room);
            u8* q = skb_grow_tail(frag, unsigned(d + hdrlen));
            put_header(q, ppp->nxseq, bits, short_tx);
            memcpy(q + hdrlen, p, unsigned(d));
            if (!chan->ops->start_xmit(chan, frag)) skb_queue_append(&pch->h.xq, frag);
            pch->had_frag = 1;
            p += d;
            len -= d;
            r -= d;
            ppp->nxseq++;
            bits = 0;
        }
    }
    ppp->nxchan = i;
    return 1;
}

void ppp_mp_queue(ppp_unit* ppp, sk_buff* skb) {
    u32 seq = frag_seq(skb);
    sk_buff* end = skb_queue_end(&ppp->mrq);
    sk_buff* p = end->next;
    while (p != end && !seq_before(seq, frag_seq(p))) p = p->next;
    __skb_insert(skb, p->prev, p, &ppp->mrq);
}

sk_buff* ppp_mp_assemble(ppp_unit* ppp) {
    if (ppp->mrru == 0) return nullptr;
    sk_buff_queue* q = &ppp->mrq;
    u32 seq = ppp->nextseq;
    sk_buff* head = skb_queue_first(q);
    sk_buff* tail = nullptr;
    sk_buff* result = nullptr;
    bool lost = false;
    int length = 0;

    sk_buff* p = skb_queue_first(q);
    while (p) {
        sk_buff* next = queue_next(q, p);
        if (seq_before(frag_seq(p), seq)) {
            printk("<3>ppp_mp_reconstruct bad seq %u < %u\n", frag_seq(p), seq);
            head = next;
            p = next;
            continue;
        }
        if (frag_seq(p) != seq) {
            if (seq_after(seq, ppp->minseq)) break;
            lost = true;
            seq = seq_before(ppp->minseq, frag_seq(p)) ? ppp->minseq + 1 : frag_seq(p);
            continue;
        }
        if (frag_bits(p) & MP_B) {
            head = p;
            lost = false;
            length = 0;
        }
        length += int(p->length);
        if (!lost && (frag_bits(p) & MP_E) && head && (frag_bits(head) & MP_B)) {
            if (length > ppp->mrru + 2) {
                ppp->stats.rx_length_errors++;
                printk("<7>PPP: reconstructed packet is too long (%d)\n", length);
                ppp->nextseq = seq + 1;
            } else if (p == head) {
                tail = p;
                result = p;
                break;
            } else {
                result = alloc_skb(unsigned(length) + 16, gfp_atomic);
                if (result) {
                    skb_reserve_room(result, 16);
                    tail = p;
                    break;
                }
                ppp->stats.rx_missed_errors++;
                printk("<7>PPP: no memory for reconstructed packet");
                ppp->nextseq = seq + 1;
            }
        }
        if (frag_bits(p) & MP_E) head = next;
        seq++;
        p = next;
    }

    if (tail) {
        if (frag_seq(head) != ppp->nextseq) {
            if (ppp->debug & 1)
                printk("<7>  missed pkts %u..%u\n", ppp->nextseq, frag_seq(head) - 1);
            ppp->stats.rx_dropped++;
            ppp_unit_recv_error(ppp);
        }
        if (head != tail) {
            for (sk_buff* f = head;; f = queue_next(q, f)) {
                u8* to = skb_grow_tail(result, f->length);
                skb_copy_bits(f, 0, to, int(f->length));
                if (f == tail) break;
            }
        }
        ppp->nextseq = frag_seq(tail) + 1;
        head = queue_next(q, tail);
    }

    while (!skb_queue_empty(q) && skb_queue_first(q) != head) {
        sk_buff* f = skb_queue_take(q);
        if (f != result) kfree_skb(f);
    }
    return result;
}

void ppp_recv_mp(ppp_unit* ppp, sk_buff* skb, ppp_link* pch) {
    const bool short_rx = ppp->flags & PPPF_MP_SHORT_RX;
    const unsigned hdrlen = short_rx ? 4 : 6;
    if (skb->length < hdrlen + 1 || ppp->mrru == 0 || !skb_make_readable(skb, hdrlen + 1)) {
        kfree_skb(skb);
        ppp_unit_recv_error(ppp);
        return;
    }
    const u8* d = skb->data;
    u32 mask;
    u32 seq;
    if (short_rx) {
        seq = u32(d[2] & 0x0f) << 8 | d[3];
        mask = 0xfff;
    } else {
        seq = u32(d[3]) << 16 | u32(d[4]) << 8 | d[5];
        mask = 0xffffff;
    }
    skb->control[0] = char(d[2]);
    skb_shrink_front(skb, hdrlen);
    if ((frag_bits(skb) & MP_B) && (skb->data[0] & 1)) skb_grow_front(skb, 1)[0] = 0;

    const u32 minseq = ppp->minseq;
    seq |= minseq & ~mask;
    if (s32(minseq - seq) > s32(mask >> 1))
        seq += mask + 1;
    else if (s32(seq - minseq) > s32(mask >> 1))
        seq -= mask + 1;
    skb->priority = seq;
    pch->lastseq = seq;

    if (seq_before(seq, ppp->nextseq)) {
        kfree_skb(skb);
        ppp->stats.rx_dropped++;
        ppp_unit_recv_error(ppp);
        return;
    }

    // Every link delivers in order, so nothing before the earliest last number still comes.
    u32 low = seq;
    for (list_link* l = ppp->links.next; l != &ppp->links; l = l->next) {
        ppp_link* other = list_entry(l, ppp_link, clist);
        if (seq_before(other->lastseq, low)) low = other->lastseq;
    }
    if (seq_before(ppp->minseq, low)) ppp->minseq = low;

    ppp_mp_queue(ppp, skb);
    if (skb_queue_len(&ppp->mrq) >= 128) {
        u32 first = frag_seq(skb_queue_first(&ppp->mrq));
        if (seq_before(ppp->minseq, first)) ppp->minseq = first;
    }
    for (;;) {
        while (sk_buff* frame = ppp_mp_assemble(ppp)) {
            if (frame->length < 2) {
                ppp->stats.rx_length_errors++;
                kfree_skb(frame);
                ppp_unit_recv_error(ppp);
                continue;
            }
            ppp_recv_nonmp(ppp, frame);
        }
        if (skb_queue_len(&ppp->mrq) <= PPP_MP_MAX_FRAGS) break;
        mp_bound_queue(ppp);
    }
}

}  // extern "C"
