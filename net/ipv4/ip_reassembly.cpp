// IPv4 reassembly: one queue per datagram in 64 chains, fragments kept sorted by offset,
// bounded by two memory thresholds and a lifetime counted from the first fragment.
#include <tavek/ip.h>
#include <tavek/netdevice.h>
#include <tavek/icmp.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <tavek/interrupt.h>
#include <tavek/export.h>
#include <asm/checksum.h>

namespace {

enum : u8 { LAST_SEEN = 1, FIRST_SEEN = 2, COMPLETE = 4 };

struct frag_queue {
    frag_queue* next;
    u32 source;
    u32 dest;
    u16 ident;
    u8 protocol;
    u8 last_in;
    sk_buff* fragments;
    s32 length;
    s32 received;
    u32 lock;
    s32 refs;
    kernel_timer timer;
    frag_queue** pprev;
    s32 arrival_ifindex;
    timeval stamp_time;
};
static_assert(sizeof(frag_queue) == 72);

// Behind the IP control block of a queued fragment.
struct frag_cb {
    ip_cb ip;
    int offset;
};
static_assert(sizeof(frag_cb) <= sizeof(sk_buff::control));
frag_cb* FRAG_CB(sk_buff* skb) { return reinterpret_cast<frag_cb*>(skb->control); }

constexpr int IPQ_HASHSZ = 64;
constinit frag_queue* ipq_hash[IPQ_HASHSZ] = {};

unsigned ipq_hashfn(u16 ident, u32 source, u32 dest, u8 protocol) {
    u32 h = source ^ dest;
    h ^= (h >> 16) ^ ident;
    h ^= (h >> 8) ^ protocol;
    return h & (IPQ_HASHSZ - 1);
}

void frag_free(sk_buff* skb) {
    ip_frag_mem -= int(skb->truesize_charge);
    kfree_skb(skb);
}

void frag_queue_destroy(frag_queue* q) {
    if (!(q->last_in & COMPLETE))
        printk("KERNEL: assertion (qp->last_in&COMPLETE) failed at ip_fragment(%d)\n", __LINE__);
    if (del_timer(&q->timer))
        printk("KERNEL: assertion (del_timer(&qp->timer) == 0) failed at ip_fragment(%d)\n",
               __LINE__);
    for (sk_buff* fp = q->fragments; fp;) {
        sk_buff* next = fp->next;
        frag_free(fp);
        fp = next;
    }
    ip_frag_mem -= int(sizeof(frag_queue));
    kfree(q);
}

void frag_queue_put(frag_queue* q) {
    if (__atomic_sub_fetch(&q->refs, 1, __ATOMIC_SEQ_CST) == 0) frag_queue_destroy(q);
}

// Off the hash and the timer: the queue takes no more fragments.
void frag_queue_kill(frag_queue* q) {
    if (del_timer(&q->timer)) __atomic_sub_fetch(&q->refs, 1, __ATOMIC_SEQ_CST);
    if (q->last_in & COMPLETE) return;
    if (q->next) q->next->pprev = q->pprev;
    *q->pprev = q->next;
    --ip_frag_nqueues;
    __atomic_sub_fetch(&q->refs, 1, __ATOMIC_SEQ_CST);
    q->last_in |= COMPLETE;
}

void ip_expire_queue(unsigned long data) {
    auto* q = reinterpret_cast<frag_queue*>(data);
    if (!(q->last_in & COMPLETE)) {
        frag_queue_kill(q);
        IP_INC_STATS(ReasmTimeout);
        IP_INC_STATS(ReasmFails);
        // Only a sender whose first fragment came can be told which datagram it was.
        if ((q->last_in & FIRST_SEEN) && q->fragments) {
            sk_buff* head = q->fragments;
            if (netdevice* dev = dev_get_by_index(q->arrival_ifindex)) {
                head->device = dev;
                icmp_send(head, 11, 1, 0);
                head->device = nullptr;
                dev_put(dev);
            }
        }
    }
    frag_queue_put(q);
}

void frag_queue_insert_hash(frag_queue* q, unsigned bucket) {
    if (!mod_timer(&q->timer, jiffies + unsigned(sysctl_ipfrag_time)))
        __atomic_add_fetch(&q->refs, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&q->refs, 1, __ATOMIC_SEQ_CST);
    q->next = ipq_hash[bucket];
    if (q->next) q->next->pprev = &q->next;
    ipq_hash[bucket] = q;
    q->pprev = &ipq_hash[bucket];
    ++ip_frag_nqueues;
}

frag_queue* ip_frag_create(const ip_header* iph, unsigned bucket) {
    auto* q = static_cast<frag_queue*>(kmalloc(sizeof(frag_queue), gfp_atomic));
    if (!q) {
        if (net_ratelimit()) printk(KERN_ERR "ip_frag_create: no memory left !\n");
        return nullptr;
    }
    memset(q, 0, sizeof(*q));
    q->protocol = iph->protocol;
    q->ident = iph->ident;
    q->source = iph->source;
    q->dest = iph->dest;
    init_timer(&q->timer);
    q->timer.data = reinterpret_cast<unsigned long>(q);
    q->timer.function = ip_expire_queue;
    q->refs = 1;
    ip_frag_mem += int(sizeof(frag_queue));
    frag_queue_insert_hash(q, bucket);
    return q;
}

frag_queue* frag_queue_find(const ip_header* iph) {
    unsigned bucket = ipq_hashfn(iph->ident, iph->source, iph->dest, iph->protocol);
    for (frag_queue* q = ipq_hash[bucket]; q; q = q->next)
        if (q->ident == iph->ident && q->source == iph->source && q->dest == iph->dest &&
            q->protocol == iph->protocol) {
            __atomic_add_fetch(&q->refs, 1, __ATOMIC_SEQ_CST);
            return q;
        }
    return ip_frag_create(iph, bucket);
}

void ip_frag_evictor() {
    while (ip_frag_mem > sysctl_ipfrag_low_thresh) {
        bool progress = false;
        for (int i = 0; i < IPQ_HASHSZ; ++i) {
            frag_queue* q = ipq_hash[i];
            if (!q) continue;
            while (q->next) q = q->next;  // the oldest
            __atomic_add_fetch(&q->refs, 1, __ATOMIC_SEQ_CST);
            frag_queue_kill(q);
            frag_queue_put(q);
            IP_INC_STATS(ReasmFails);
            progress = true;
        }
        if (!progress) return;
    }
}

// Keeps a checksum the hardware gave only while the bytes it covers are untouched.
void csum_forget(sk_buff* skb) {
    if (skb->csum_state != CHECKSUM_UNNECESSARY) skb->csum_state = CHECKSUM_NONE;
}

bool pull_front(sk_buff* skb, unsigned n) {
    return skb_make_readable(skb, n) && skb_shrink_front(skb, n);
}

// A fragment refused before it was queued: nothing was charged for it.
void frag_free_unqueued(sk_buff* skb) { kfree_skb(skb); }

void frag_queue_add(frag_queue* q, sk_buff* skb) {
    if (q->last_in & COMPLETE) return frag_free_unqueued(skb);
    ip_header* iph = skb_ip_header(skb);
    int offset = (ntohs(iph->frag_word) & IP_OFFSET) << 3;
    int ihl = int(iph->ihl()) * 4;
    int end = offset + int(skb->length) - ihl;

    if (!(ntohs(iph->frag_word) & IP_MF)) {
        if (end < q->length || ((q->last_in & LAST_SEEN) && end != q->length))
            return frag_free_unqueued(skb);
        q->last_in |= LAST_SEEN;
        q->length = end;
    } else {
        if (end & 7) {
            end &= ~7;
            csum_forget(skb);
        }
        if (end > q->length) {
            if (q->last_in & LAST_SEEN) return frag_free_unqueued(skb);
            q->length = end;
        }
    }
    if (end == offset) return frag_free_unqueued(skb);
    if (!pull_front(skb, unsigned(ihl)) || skb_cut_alloc(skb, unsigned(end - offset)))
        return frag_free_unqueued(skb);

    sk_buff* prev = nullptr;
    sk_buff* next;
    for (next = q->fragments; next; next = next->next) {
        if (FRAG_CB(next)->offset >= offset) break;
        prev = next;
    }
    // What is queued already wins on the left.
    if (prev) {
        int i = FRAG_CB(prev)->offset + int(prev->length) - offset;
        if (i > 0) {
            offset += i;
            if (end <= offset || !pull_front(skb, unsigned(i))) return frag_free_unqueued(skb);
            csum_forget(skb);
        }
    }
    // The newcomer wins on the right.
    while (next && FRAG_CB(next)->offset < end) {
        int i = end - FRAG_CB(next)->offset;
        if (i < int(next->length)) {
            if (!pull_front(next, unsigned(i))) return frag_free_unqueued(skb);
            FRAG_CB(next)->offset += i;
            q->received -= i;
            csum_forget(next);
            break;
        }
        sk_buff* covered = next;
        next = next->next;
        if (prev)
            prev->next = next;
        else
            q->fragments = next;
        q->received -= int(covered->length);
        frag_free(covered);
    }

    FRAG_CB(skb)->offset = offset;
    skb->next = next;
    if (prev)
        prev->next = skb;
    else
        q->fragments = skb;
    if (skb->device) {
        q->arrival_ifindex = skb->device->if_index;
        skb->device = nullptr;
    }
    q->stamp_time = skb->stamp_time;
    q->received += int(skb->length);
    ip_frag_mem += int(skb->truesize_charge);
    if (offset == 0) q->last_in |= FIRST_SEEN;
}

sk_buff* glue_no_memory(frag_queue* q) {
    if (net_ratelimit()) printk(KERN_ERR "IP: queue_glue: no memory for gluing queue %p\n", q);
    IP_INC_STATS(ReasmFails);
    return nullptr;
}

sk_buff* frag_queue_glue(frag_queue* q, netdevice* dev) {
    frag_queue_kill(q);
    sk_buff* head = q->fragments;
    if (!head) {
        printk("KERNEL: assertion (head != NULL) failed at ip_fragment(%d)\n", __LINE__);
        return glue_no_memory(q);
    }
    if (FRAG_CB(head)->offset != 0)
        printk("KERNEL: assertion (FRAG_CB(head)->offset == 0) failed at ip_fragment(%d)\n",
               __LINE__);
    ip_header* iph = skb_ip_header(head);
    unsigned ihl = iph->ihl() * 4;
    unsigned len = ihl + unsigned(q->length);
    if (len > 65535) {
        if (net_ratelimit()) {
            const u8* s = reinterpret_cast<const u8*>(&iph->source);
            printk(KERN_INFO "Oversized IP packet from %d.%d.%d.%d.\n", s[0], s[1], s[2], s[3]);
        }
        IP_INC_STATS(ReasmFails);
        return nullptr;
    }
    if (skb_data_shared(head)) {
        // The header is written below: it must be this head's own.
        int header_offset = int(head->network_hdr - head->data);
        if (pskb_expand_head(head, 0, 0, gfp_atomic)) return glue_no_memory(q);
        head->network_hdr = head->data + header_offset;
        iph = skb_ip_header(head);
    }
    if (skb_trailer(head)->frag_chain) {
        // The head's own chain moves to a buffer of its own behind it.
        sk_buff* clone = alloc_skb(0, gfp_atomic);
        if (!clone) return glue_no_memory(q);
        clone->next = head->next;
        head->next = clone;
        skb_trailer(clone)->frag_chain = skb_trailer(head)->frag_chain;
        skb_trailer(head)->frag_chain = nullptr;
        u32 plen = 0;
        for (u32 i = 0; i < skb_trailer(head)->frag_count; ++i)
            plen += skb_trailer(head)->frags[i].size;
        clone->length = clone->paged_length = head->paged_length - plen;
        head->paged_length -= clone->length;
        head->length -= clone->length;
        clone->csum = 0;
        clone->csum_state = head->csum_state;
        ip_frag_mem += int(clone->truesize_charge);
    }
    skb_trailer(head)->frag_chain = head->next;
    skb_grow_front(head, unsigned(head->data - head->network_hdr));
    ip_frag_mem -= int(head->truesize_charge);
    for (sk_buff* fp = head->next; fp; fp = fp->next) {
        head->paged_length += fp->length;
        head->length += fp->length;
        if (head->csum_state != fp->csum_state)
            head->csum_state = CHECKSUM_NONE;
        else if (head->csum_state == CHECKSUM_HW)
            head->csum = csum_add(head->csum, fp->csum);
        head->truesize_charge += fp->truesize_charge;
        ip_frag_mem -= int(fp->truesize_charge);
    }
    head->next = nullptr;
    head->device = dev;
    head->stamp_time = q->stamp_time;
    iph->frag_word = 0;
    iph->total_length = htons(u16(len));
    IP_INC_STATS(ReasmOKs);
    q->fragments = nullptr;
    return head;
}

}  // namespace

extern "C" {

constinit int sysctl_ipfrag_high_thresh = 256 * 1024;
constinit int sysctl_ipfrag_low_thresh = 192 * 1024;
constinit int sysctl_ipfrag_time = 30 * HZ;
constinit int ip_frag_nqueues = 0;
constinit int ip_frag_mem = 0;

sk_buff* ip_defrag(sk_buff* skb) {
    IP_INC_STATS(ReasmReqds);
    if (ip_frag_mem > sysctl_ipfrag_high_thresh) ip_frag_evictor();
    netdevice* dev = skb->device;
    frag_queue* q = frag_queue_find(skb_ip_header(skb));
    if (!q) {
        IP_INC_STATS(ReasmFails);
        kfree_skb(skb);
        return nullptr;
    }
    sk_buff* ret = nullptr;
    frag_queue_add(q, skb);
    if (q->last_in == (FIRST_SEEN | LAST_SEEN) && q->received == q->length)
        ret = frag_queue_glue(q, dev);
    frag_queue_put(q);
    return ret;
}

}

EXPORT_SYMBOL(ip_defrag);
