// Socket buffers: a head record describing a separately allocated data area that clones may
// share, with up to six page fragments and a chain of further buffers behind the linear part;
// and the queues that carry them.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/kernel.h>
#include <tavek/time.h>
#include <tavek/dst.h>
#include <tavek/mm.h>
#include <asm/system.h>

// Manages packet buffers whose head record points into a data area ordered head, data, tail, end,
// with the shared trailer starting at end. Headers are added by moving data down and payload by
// moving tail up, while length also counts bytes held outside the linear part. Two counts govern
// lifetime: users for holders of one head, data_refs for heads sharing one data area. Queues are
// rings linked through the buffers themselves, so a buffer sits on at most one at a time; the
// plain queue calls mask interrupts around the __ forms.
struct sock;
struct netdevice;
struct page;
struct sk_buff;
struct sk_buff_queue;

// What a buffer carries of connection tracking: a record whose first word points to the
// tracked object, whose use count comes first and its destroy function second.
struct nf_conntrack {
    s32 use;
    void (*destroy)(nf_conntrack*);
};
struct nf_conntrack_ref {
    nf_conntrack* master;
};
// A null reference is ignored, but a non-null one must have a master. Whoever brings the count to
// zero runs destroy.
inline void conntrack_put(nf_conntrack_ref* ref) {
    if (ref && __atomic_sub_fetch(&ref->master->use, 1, __ATOMIC_SEQ_CST) == 0)
        ref->master->destroy(ref->master);
}
// The count is raised without a test for zero, so the caller must already hold a reference that
// keeps the object alive.
inline void conntrack_get(nf_conntrack_ref* ref) {
    if (ref) __atomic_add_fetch(&ref->master->use, 1, __ATOMIC_SEQ_CST);
}

struct sk_buff {
    // next and prev must stay the first two words, because a queue head is viewed as a buffer
    // through them.
    sk_buff* next;
    sk_buff* prev;
    sk_buff_queue* on_queue;
    sock* owner;
    timeval stamp_time;
    netdevice* device;
    u8* transport_hdr;
    u8* network_hdr;
    u8* link_hdr;
    dst_cache_entry* dst;
    char control[48];
    u32 length;
    // Part of length, not an addition to it: length 1500 with paged_length 1000 leaves 500 bytes
    // between data and tail.
    u32 paged_length;
    u32 csum;
    u8 spare;
    u8 cloned;
    u8 pkt_class;
    u8 csum_state;
    u32 priority;
    s32 users;
    u16 protocol;
    u16 security;
    u32 truesize_charge;
    u8* head;
    u8* data;
    u8* tail;
    u8* end;
    void (*destructor)(sk_buff*);
    u32 fw_mark;
    u32 fw_cache;
    nf_conntrack_ref* conntrack;
};
static_assert(sizeof(sk_buff) == 156);

// Packet classes (pkt_class).
enum : u8 {
    PACKET_HOST = 0,
    PACKET_BROADCAST = 1,
    PACKET_MULTICAST = 2,
    PACKET_OTHERHOST = 3,
    PACKET_OUTGOING = 4,
};

// Checksum states (csum_state).
enum : u8 {
    CHECKSUM_NONE = 0,
    CHECKSUM_HW = 1,
    CHECKSUM_UNNECESSARY = 2,
};

constexpr unsigned MAX_SKB_FRAGS = 6;

struct skb_frag {
    page* page_ref;
    u16 page_offset;
    u16 size;
};

// Behind `end`: what every head sharing the data area sees.
struct skb_shared_trailer {
    s32 data_refs;
    u32 frag_count;
    sk_buff* frag_chain;
    skb_frag frags[MAX_SKB_FRAGS];
};
// Three 4-byte words and six 8-byte fragments: 12 + 48 = 60.
static_assert(sizeof(skb_shared_trailer) == 60);

// The queue is circular through its head, which stands in for a buffer: its first two words
// are a buffer's next and prev. The queue code reaches them only through that buffer view
// (skb_queue_end), never through the queue's own type.
struct [[gnu::may_alias]] sk_buff_queue {
    sk_buff* first;
    sk_buff* last;
    // This word lies where a buffer keeps on_queue, so the buffer view of a queue must be used for
    // next and prev alone.
    u32 count;
    u32 lock;
};
static_assert(sizeof(sk_buff_queue) == 16);

extern "C" {
// net.core "hot_list_length": spare heads kept for reuse.
extern int sysctl_hot_list_len;

// Creates the head cache and the sysctl entry: the socket layer's boot set-up calls it, and
// in-kernel tests that run before that; later calls do nothing.
void skb_boot_init();

sk_buff* alloc_skb(unsigned int size, u32 gfp_mask);
void __kfree_skb(sk_buff* skb);
sk_buff* skb_clone(sk_buff* skb, u32 gfp_mask);
sk_buff* skb_copy(const sk_buff* skb, u32 gfp_mask);
sk_buff* pskb_copy(sk_buff* skb, u32 gfp_mask);
int skb_linearize(sk_buff* skb, u32 gfp_mask);
int pskb_expand_head(sk_buff* skb, int extra_head, int extra_tail, u32 gfp_mask);
sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom);
sk_buff* skb_copy_expand(const sk_buff* skb, int new_headroom, int new_tailroom, u32 gfp_mask);
int ___pskb_trim(sk_buff* skb, unsigned int length, int may_realloc);
u8* __pskb_pull_tail(sk_buff* skb, int delta);
int skb_copy_bits(const sk_buff* skb, int offset, void* to, int length);
u32 skb_checksum(const sk_buff* skb, int offset, int length, u32 sum);
u32 skb_copy_and_csum_bits(const sk_buff* skb, int offset, u8* to, int length, u32 sum);
void skb_copy_and_csum_dev(const sk_buff* skb, u8* to);
__noreturn void skb_over_panic(sk_buff* skb, int amount, void* caller);
__noreturn void skb_under_panic(sk_buff* skb, int amount, void* caller);
}

// The trailer begins exactly at end, so a write past end would hit data_refs first.
inline skb_shared_trailer* skb_trailer(const sk_buff* skb) {
    return reinterpret_cast<skb_shared_trailer*>(skb->end);
}

// --- buffers ---

inline void kfree_skb(sk_buff* skb) {
    if (skb->users == 1 || __atomic_sub_fetch(&skb->users, 1, __ATOMIC_SEQ_CST) == 0)
        __kfree_skb(skb);
}
inline sk_buff* skb_hold(sk_buff* skb) {
    __atomic_add_fetch(&skb->users, 1, __ATOMIC_SEQ_CST);
    return skb;
}
inline bool skb_is_shared(const sk_buff* skb) { return skb->users != 1; }
// cloned is tested first, so the trailer is read just for cloned buffers. The flag alone does not
// prove sharing: once the other heads are gone data_refs is 1 again and the answer is false.
inline bool skb_data_shared(const sk_buff* skb) {
    return skb->cloned && __atomic_load_n(&skb_trailer(skb)->data_refs, __ATOMIC_SEQ_CST) != 1;
}
// Uses up the caller's reference when the head is shared, even if skb_clone returns null, so the
// caller must go on with the returned pointer and drop the old one.
inline sk_buff* skb_unshare_head(sk_buff* skb, u32 gfp_mask) {
    if (!skb_is_shared(skb)) return skb;
    sk_buff* clone = skb_clone(skb, gfp_mask);
    kfree_skb(skb);
    return clone;
}
// Same ownership rule as skb_unshare_head, but the test is on the data area, so the result is
// meant for writing to the bytes.
inline sk_buff* skb_private_copy(sk_buff* skb, u32 gfp_mask) {
    if (!skb_data_shared(skb)) return skb;
    sk_buff* copy = skb_copy(skb, gfp_mask);
    kfree_skb(skb);
    return copy;
}
inline unsigned int skb_linear_len(const sk_buff* skb) { return skb->length - skb->paged_length; }
inline int skb_front_room(const sk_buff* skb) { return int(skb->data - skb->head); }
inline int skb_back_room(const sk_buff* skb) { return int(skb->end - skb->tail); }
// Turns back room into front room without changing length, so it belongs before any data is put
// in. With n = 16, data and tail both move up 16 and a later skb_grow_front can take those bytes
// back. The end is not checked.
inline void skb_reserve_room(sk_buff* skb, unsigned int n) {
    skb->data += n;
    skb->tail += n;
}
inline u8* skb_grow_tail(sk_buff* skb, unsigned int n) {
    // With paged bytes present, new linear bytes would land in the middle of the packet instead of
    // at its end.
    if (skb->paged_length) __out_of_line_bug(__LINE__);
    u8* old = skb->tail;
    skb->tail += n;
    skb->length += n;
    if (skb->tail > skb->end) skb_over_panic(skb, int(n), __builtin_return_address(0));
    // The old tail is where the caller writes the n new bytes; they are not initialised here.
    return old;
}
// Needs n bytes of front room. The check comes after the pointers move, which is fine because
// skb_under_panic does not return.
inline u8* skb_grow_front(sk_buff* skb, unsigned int n) {
    skb->data -= n;
    skb->length += n;
    if (skb->data < skb->head) skb_under_panic(skb, int(n), __builtin_return_address(0));
    return skb->data;
}
inline u8* skb_shrink_front(sk_buff* skb, unsigned int n) {
    if (n > skb->length) return nullptr;
    skb->length -= n;
    // Only linear bytes can be stepped over. With length 1500 and paged_length 1000, n = 600
    // leaves 900, below 1000, and stops here; skb_make_readable(skb, 600) beforehand avoids that.
    if (skb->length < skb->paged_length) __out_of_line_bug(__LINE__);
    return skb->data += n;
}
// Ensures the first n bytes are linear. With 500 linear bytes of 1500, n = 540 pulls in 40 more,
// while n = 1600 fails without touching the buffer. Pointers into the data should be fetched again
// afterwards, as the pull may move it.
inline bool skb_make_readable(sk_buff* skb, unsigned int n) {
    if (n <= skb_linear_len(skb)) return true;
    if (n > skb->length) return false;
    return __pskb_pull_tail(skb, int(n - skb_linear_len(skb))) != nullptr;
}
inline void skb_cut(sk_buff* skb, unsigned int n) {
    if (skb->length <= n) return;
    if (!skb->paged_length) {
        skb->length = n;
        skb->tail = skb->data + n;
    } else {
        // The result is dropped and may_realloc is 0; a caller that must know whether the trim
        // worked uses skb_cut_alloc.
        ___pskb_trim(skb, n, 0);
    }
}
inline int skb_cut_alloc(sk_buff* skb, unsigned int n) {
    if (skb->length <= n) return 0;
    if (!skb->paged_length) {
        skb->length = n;
        skb->tail = skb->data + n;
        return 0;
    }
    return ___pskb_trim(skb, n, 1);
}
// The destructor runs while owner is still set, so it can read it. Clearing both fields afterwards
// keeps it from running twice.
inline void skb_disown(sk_buff* skb) {
    if (skb->destructor) skb->destructor(skb);
    skb->destructor = nullptr;
    skb->owner = nullptr;
}

// --- queues (the __ forms assume interrupts are already masked) ---

inline sk_buff* skb_queue_end(sk_buff_queue* q) { return reinterpret_cast<sk_buff*>(q); }
inline const sk_buff* skb_queue_end(const sk_buff_queue* q) {
    return reinterpret_cast<const sk_buff*>(q);
}

// An empty queue points to itself in both directions. A merely zeroed queue is not empty by the
// tests below, so this must run before any other queue call.
inline void skb_queue_init(sk_buff_queue* q) {
    sk_buff* end = skb_queue_end(q);
    end->next = end->prev = end;
    q->count = 0;
    q->lock = 0;
}
inline bool skb_queue_empty(const sk_buff_queue* q) {
    const sk_buff* end = skb_queue_end(q);
    return end->next == end;
}
inline sk_buff* skb_queue_first(const sk_buff_queue* q) {
    const sk_buff* end = skb_queue_end(q);
    return end->next == end ? nullptr : end->next;
}
inline sk_buff* skb_queue_last(const sk_buff_queue* q) {
    const sk_buff* end = skb_queue_end(q);
    return end->prev == end ? nullptr : end->prev;
}
inline u32 skb_queue_len(const sk_buff_queue* q) { return q->count; }

// prev and next must be neighbours on q, and skb must be on no queue. The ring needs no null
// tests: on an empty queue both neighbours are the end.
inline void __skb_insert(sk_buff* skb, sk_buff* prev, sk_buff* next, sk_buff_queue* q) {
    skb->next = next;
    skb->prev = prev;
    next->prev = skb;
    prev->next = skb;
    skb->on_queue = q;
    q->count++;
}
inline void __skb_queue_append(sk_buff_queue* q, sk_buff* skb) {
    sk_buff* end = skb_queue_end(q);
    __skb_insert(skb, end->prev, end, q);
}
inline void __skb_queue_prepend(sk_buff_queue* q, sk_buff* skb) {
    sk_buff* end = skb_queue_end(q);
    __skb_insert(skb, end, end->next, q);
}
// q must be the queue that holds skb, or the wrong count drops. The neighbours are joined before
// the buffer's own links are cleared.
inline void __skb_unlink(sk_buff* skb, sk_buff_queue* q) {
    q->count--;
    skb->next->prev = skb->prev;
    skb->prev->next = skb->next;
    skb->next = skb->prev = nullptr;
    skb->on_queue = nullptr;
}
inline sk_buff* __skb_queue_take(sk_buff_queue* q) {
    sk_buff* skb = skb_queue_first(q);
    if (skb) __skb_unlink(skb, q);
    return skb;
}
inline sk_buff* __skb_queue_take_last(sk_buff_queue* q) {
    sk_buff* skb = skb_queue_last(q);
    if (skb) __skb_unlink(skb, q);
    return skb;
}
inline void __skb_queue_remove(sk_buff* skb) {
    // Unlinking clears on_queue, so removing a buffer twice does nothing the second time.
    if (skb->on_queue) __skb_unlink(skb, skb->on_queue);
}
// Inserts before `at`, which is on a queue.
inline void __skb_insert_before(sk_buff* skb, sk_buff* at) {
    __skb_insert(skb, at->prev, at, at->on_queue);
}
inline void __skb_insert_after(sk_buff* skb, sk_buff* at) {
    __skb_insert(skb, at, at->next, at->on_queue);
}

inline void skb_queue_append(sk_buff_queue* q, sk_buff* skb) {
    // The guard lasts to the end of the function, covering the whole link update. Exclusion rests
    // on it; the queue's lock word is not taken.
    irq_save_guard masked;
    __skb_queue_append(q, skb);
}
inline void skb_queue_prepend(sk_buff_queue* q, sk_buff* skb) {
    irq_save_guard masked;
    __skb_queue_prepend(q, skb);
}
inline sk_buff* skb_queue_take(sk_buff_queue* q) {
    irq_save_guard masked;
    return __skb_queue_take(q);
}
inline sk_buff* skb_queue_take_last(sk_buff_queue* q) {
    irq_save_guard masked;
    return __skb_queue_take_last(q);
}
inline void skb_queue_remove(sk_buff* skb) {
    irq_save_guard masked;
    // on_queue is tested under the guard, so an interrupt cannot unlink the buffer between the
    // test and the unlink.
    __skb_queue_remove(skb);
}
inline void skb_insert_before(sk_buff* skb, sk_buff* at) {
    irq_save_guard masked;
    __skb_insert_before(skb, at);
}
inline void skb_insert_after(sk_buff* skb, sk_buff* at) {
    irq_save_guard masked;
    __skb_insert_after(skb, at);
}
// Interrupts are masked for each take, not for the freeing, so a long queue does not hold them off
// throughout. Buffers appended meanwhile are drained too, and one held elsewhere just loses a
// reference.
inline void skb_queue_drain(sk_buff_queue* q) {
    while (sk_buff* skb = skb_queue_take(q)) kfree_skb(skb);
}
inline void __skb_queue_drain(sk_buff_queue* q) {
    while (sk_buff* skb = __skb_queue_take(q)) kfree_skb(skb);
}

// Walks a queue; the body must not unlink the buffer it is given.
template <typename F> inline void skb_queue_walk(sk_buff_queue* q, F&& f) {
    sk_buff* end = skb_queue_end(q);
    // next is read after f returns, and an unlinked buffer has a null next, which is not end and
    // would be passed to f. Nothing is masked here; the caller must keep the queue still.
    for (sk_buff* skb = end->next; skb != end; skb = skb->next) f(skb);
}
