// The receive ring of a packet socket: blocks of pages cut into frames that the program maps,
// the receive function that fills them, and the poll that sees the last one filled.
#include "packet_internal.h"
#include <tavek/errno.h>
#include <tavek/filter.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/poll.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/vm_area.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <asm/cache.h>
#include <asm/page.h>
#include <asm/pgtable.h>

using namespace packet_internal;

namespace {

constexpr u32 align16(u32 x) { return (x + 15) & ~15u; }

void free_blocks(u8** blocks, u32 count, u32 order) {
    if (!blocks) return;
    for (u32 i = 0; i < count; ++i) {
        if (!blocks[i]) continue;
        for (u32 p = 0; p < (1u << order); ++p)
            page_clear(virt_to_page(blocks[i] + p * PAGE_SIZE), pg_reserved);
        free_pages(reinterpret_cast<unsigned long>(blocks[i]), order);
    }
    kfree(blocks);
}

// Checks a request and builds its blocks and frames; an empty request builds nothing.
int build_ring(const ring_request* req, u8*** blocks_out, u8*** frames_out, u32* order_out) {
    *blocks_out = *frames_out = nullptr;
    *order_out = 0;
    if (!req->block_count) return req->frame_count ? -EINVAL : 0;
    if (!req->block_size || req->block_size % PAGE_SIZE) return -EINVAL;
    if (req->frame_size < RING_HEADER_LEN || req->frame_size % 16) return -EINVAL;
    u32 per_block = req->block_size / req->frame_size;
    if (!per_block || u64(per_block) * req->block_count != req->frame_count) return -EINVAL;
    u32 order = 0;
    while ((u64(PAGE_SIZE) << order) < req->block_size) ++order;
    // More than the machine's memory cannot be had; the arrays' sizes must not wrap.
    if (order >= u32(max_order) ||
        u64(req->block_count) << (order + PAGE_SHIFT) > u64(num_physpages) * PAGE_SIZE ||
        u64(req->frame_count) * sizeof(u8*) > 0x7fffffff)
        return -ENOMEM;
    auto** blocks = static_cast<u8**>(kmalloc(req->block_count * sizeof(u8*), gfp_kernel));
    if (!blocks) return -ENOMEM;
    memset(blocks, 0, req->block_count * sizeof(u8*));
    for (u32 i = 0; i < req->block_count; ++i) {
        blocks[i] = reinterpret_cast<u8*>(__get_free_pages(gfp_kernel, order));
        if (!blocks[i]) {
            free_blocks(blocks, req->block_count, order);
            return -ENOMEM;
        }
        memset(blocks[i], 0, PAGE_SIZE << order);
        for (u32 p = 0; p < (1u << order); ++p)
            page_set(virt_to_page(blocks[i] + p * PAGE_SIZE), pg_reserved);
    }
    auto** frames = static_cast<u8**>(kmalloc(req->frame_count * sizeof(u8*), gfp_kernel));
    if (!frames) {
        free_blocks(blocks, req->block_count, order);
        return -ENOMEM;
    }
    u32 n = 0;
    for (u32 i = 0; i < req->block_count; ++i)
        for (u32 j = 0; j < per_block; ++j) frames[n++] = blocks[i] + j * req->frame_size;
    *blocks_out = blocks;
    *frames_out = frames;
    *order_out = order;
    return 0;
}

sock* area_sock(vm_area_struct* area) {
    if (!area->file) return nullptr;
    socket* s = socki_lookup(area->file->f_dentry->d_inode);
    return s ? s->sk : nullptr;
}

void pkt_vm_open(vm_area_struct* area) {
    if (sock* sk = area_sock(area)) __atomic_add_fetch(&pkt_part(sk)->mapped, 1, __ATOMIC_RELAXED);
}

void pkt_vm_close(vm_area_struct* area) {
    if (sock* sk = area_sock(area)) __atomic_sub_fetch(&pkt_part(sk)->mapped, 1, __ATOMIC_RELAXED);
}

constinit vm_operations pkt_vm_ops = {pkt_vm_open, pkt_vm_close, nullptr};

}  // namespace

extern "C" {

int pkt_set_ring(sock* sk, const ring_request* req, int closing) {
    packet_sock_part* po = pkt_part(sk);
    u8** blocks;
    u8** frames;
    u32 order;
    int err = build_ring(req, &blocks, &frames, &order);
    if (err) return err;
    u32 block_count = req->block_count;

    sock_lock_user(sk);
    bool was_running = po->running;
    if (was_running) hook_stop(sk, po);
    err = -EBUSY;
    if (closing || !po->mapped) {
        err = 0;
        local_bh_disable();
        u8** t = po->block_vec;
        po->block_vec = blocks;
        blocks = t;
        t = po->frame_vec;
        po->frame_vec = frames;
        frames = t;
        po->frame_max = req->frame_count - 1;
        po->head = 0;
        po->frame_size = req->frame_size;
        u32 x = po->block_order;
        po->block_order = order;
        order = x;
        x = po->block_count;
        po->block_count = block_count;
        block_count = x;
        po->block_pages = req->block_size / PAGE_SIZE;
        po->hook.receive = po->frame_vec ? pkt_ring_rcv : pkt_rcv;
        skb_queue_drain(&sk->rcv_queue);
        local_bh_enable();
        if (po->mapped) printk("<7>packet_mmap: vma is busy: %d\n", po->mapped);
    }
    if (was_running) hook_start(sk, po);
    sock_unlock_user(sk);
    kfree(frames);
    free_blocks(blocks, block_count, order);
    return err;
}

int packet_mmap(file*, socket* s, vm_area_struct* area) {
    if (area->page_offset) return -EINVAL;
    sock* sk = s->sk;
    packet_sock_part* po = pkt_part(sk);
    u64 size = area->end - area->start;
    sock_lock_user(sk);
    int err = -EINVAL;
    unsigned long at = area->start;
    u32 block_bytes = po->block_pages * PAGE_SIZE;
    if (!po->block_vec || size != u64(po->block_count) * block_bytes) goto out;
    err = -EAGAIN;
    for (u32 i = 0; i < po->block_count; ++i, at += block_bytes)
        if (remap_page_range(at, __pa(po->block_vec[i]), block_bytes, u32(area->prot))) goto out;
    // Counted once the area is whole: a failed map is never closed, so it must not count.
    __atomic_add_fetch(&po->mapped, 1, __ATOMIC_RELAXED);
    area->ops = &pkt_vm_ops;
    err = 0;
out:
    sock_unlock_user(sk);
    return err;
}

unsigned int pkt_poll(file* f, socket* s, poll_wait_table* table) {
    unsigned mask = datagram_poll(f, s, table);
    packet_sock_part* po = pkt_part(s->sk);
    local_bh_disable();
    if (po->frame_vec) {
        u32 last = po->head ? po->head - 1 : po->frame_max;
        if (__atomic_load_n(&reinterpret_cast<ring_frame_header*>(po->frame_vec[last])->status,
                            __ATOMIC_ACQUIRE))
            mask |= POLLIN | POLLRDNORM;
    }
    local_bh_enable();
    return mask;
}

int pkt_ring_rcv(sk_buff* skb, netdevice* dev, packet_handler* pt) {
    if (skb->pkt_class == 5) {
        kfree_skb(skb);
        return 0;
    }
    auto* sk = static_cast<sock*>(pt->priv);
    packet_sock_part* po = pkt_part(sk);
    u32 status = RING_USER | RING_LOSING;
    rcv_view view = rcv_adjust(skb, sk, dev);
    bool datagram = sk->sock_type == SOCK_DGRAM;
    if (datagram && skb->pkt_class == PACKET_OUTGOING && skb->csum_state == CHECKSUM_HW)
        status |= RING_CSUMNOTREADY;
    u32 snaplen = skb->length;
    u32 mac, net;
    sk_buff* copy = nullptr;
    u8* frame;
    u8* written_end;
    auto* hdr = static_cast<ring_frame_header*>(nullptr);
    if (sock_filter_prog* filter = sk->filter) {
        u32 keep = sk_run_filter(skb, filter->insns, filter->len);
        if (!keep) goto drop;
        if (keep < snaplen) snaplen = keep;
    }
    if (datagram) {
        mac = net = align16(RING_HEADER_LEN) + 16;
    } else {
        u32 maclen = skb->network_hdr >= skb->data && skb->network_hdr <= skb->tail
                         ? u32(skb->network_hdr - skb->data)
                         : 0;
        net = align16(RING_HEADER_LEN + (maclen < 16 ? 16 : maclen));
        mac = net - maclen;
    }
    if (mac + snaplen > po->frame_size) {
        if (po->copy_thresh && unsigned(__atomic_load_n(&sk->rmem_alloc, __ATOMIC_RELAXED)) +
                                       skb->truesize_charge <
                                   unsigned(sk->rcv_limit)) {
            if (skb_is_shared(skb)) {
                copy = skb_clone(skb, gfp_atomic);
            } else {
                // The queued copy is this very buffer: its start must stay where it is.
                copy = skb_hold(skb);
                view = {skb->data, skb->length};
            }
            if (copy) {
                rcv_address(copy, dev, reinterpret_cast<packet_address*>(copy->control));
                skb_charge_recv(copy, sk);
            }
        }
        snaplen = mac < po->frame_size ? po->frame_size - mac : 0;
    }
    if (snaplen > skb_linear_len(skb)) snaplen = skb_linear_len(skb);

    frame = po->frame_vec[po->head];
    hdr = reinterpret_cast<ring_frame_header*>(frame);
    if (__atomic_load_n(&hdr->status, __ATOMIC_ACQUIRE)) {
        po->stats.drops++;
        sk->on_data_ready(sk, 0);
        if (copy) kfree_skb(copy);
        goto drop;
    }
    po->head = po->head == po->frame_max ? 0 : po->head + 1;
    po->stats.packets++;
    if (copy) {
        status |= RING_COPY;
        copy->device = nullptr;
        skb_queue_append(&sk->rcv_queue, copy);
    }
    if (!po->stats.drops) status &= ~u32(RING_LOSING);

    memcpy(frame + mac, skb->data, snaplen);
    hdr->len = skb->length;
    hdr->snaplen = snaplen;
    hdr->mac = u16(mac);
    hdr->net = u16(net);
    hdr->sec = u32(skb->stamp_time.tv_sec);
    hdr->usec = u32(skb->stamp_time.tv_usec);
    rcv_address(skb, dev, reinterpret_cast<packet_address*>(frame + RING_ADDRESS_OFFSET));
    __atomic_store_n(&hdr->status, status, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // A frame whose data starts past its end got only its header written.
    written_end = frame + (snaplen ? mac + snaplen : RING_HEADER_LEN);
    for (uintptr_t p = uintptr_t(frame) & PAGE_MASK; p < uintptr_t(written_end); p += PAGE_SIZE)
        flush_dcache_page(virt_to_page(p));
    sk->on_data_ready(sk, 0);
drop:
    rcv_restore(skb, view);
    kfree_skb(skb);
    return 0;
}

}  // extern "C"
