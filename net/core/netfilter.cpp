// The packet-filter hook lists, the walk with its verdicts, queueing to a handler and
// re-injection, and the registry of socket-option ranges claimed by filter extensions.
#include <tavek/netfilter.h>
#include <tavek/netdevice.h>
#include <tavek/skbuff.h>
#include <tavek/interrupt.h>
#include <tavek/sched.h>
#include <tavek/slab.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/semaphore.h>

namespace {

// The single queue handler a protocol family may have, with the pointer passed back to it on each
// call. A null handler means there is none, and nf_queue_packet then drops the packet.
struct queue_slot {
    nf_queue_handler handler;
    void* data;
};

constinit queue_slot queue_handlers[NPROTO_NF] = {};
// sockopt_sem guards this list and the use and cleanup_task fields of its entries.
constinit list_link sockopt_list = LIST_HEAD_INIT(sockopt_list);
constinit semaphore sockopt_sem = SEMAPHORE_INIT(sockopt_sem, 1);

nf_hook_entry* hook_of(list_link* l) { return container_of(l, nf_hook_entry, list); }
nf_sockopt_entry* sockopt_of(list_link* l) { return container_of(l, nf_sockopt_entry, list); }

// Walks from the entry after *position; *position is left on the entry that gave the verdict.
unsigned nf_run_hooks(list_link* head, sk_buff** pskb, unsigned hook, netdevice* in,
                   netdevice* out, list_link** position, nf_continuation okfn) {
    // Starting behind *position lets one walk serve a fresh packet, where *position is the list
    // head, and a re-injected one, which goes on after the hook that queued it.
    list_link* p = (*position)->next;
    while (p != head) {
        *position = p;
        unsigned verdict = hook_of(p)->hook(hook, pskb, in, out, okfn);
        if (verdict == NF_DROP || verdict == NF_STOLEN || verdict == NF_QUEUE) return verdict;
        // p stays put, so the same hook sees the packet again. A verdict not tested here counts as
        // acceptance.
        if (verdict == NF_REPEAT) continue;
        p = p->next;
    }
    return NF_ACCEPT;
}

// Takes over skb in every case: it is freed here if there is no handler, no memory or a negative
// answer. Otherwise the packet and its record stay with the handler until nf_reinject.
void nf_queue_packet(sk_buff* skb, list_link* position, int family, unsigned hook, netdevice* in,
                  netdevice* out, nf_continuation okfn) {
    const queue_slot& slot = queue_handlers[family];
    if (!slot.handler) {
        kfree_skb(skb);
        return;
    }
    auto* info = static_cast<nf_queue_record*>(kmalloc(sizeof(nf_queue_record), gfp_atomic));
    if (!info) {
        if (net_ratelimit()) printk("<3>OOM queueing packet %p\n", skb);
        kfree_skb(skb);
        return;
    }
    *info = {hook_of(position), family, hook, in, out, okfn};
    // The record holds plain device pointers while the packet waits, so references are taken
    // before the handler sees it; nf_reinject gives them back.
    if (in) dev_hold(in);
    if (out) dev_hold(out);
    if (slot.handler(skb, info, slot.data) < 0) {
        if (in) dev_put(in);
        if (out) dev_put(out);
        kfree(info);
        kfree_skb(skb);
    }
}

// Ranges include the minimum but not the maximum: 64 to 68 and 68 to 70 are apart, since 68 > 68
// fails, while 64 to 68 and 67 to 70 overlap.
bool ranges_overlap(int min_a, int max_a, int min_b, int max_b) {
    return max_a > min_b && max_b > min_a;
}

// The get flag picks both the range searched and the function called. Registration keeps the
// ranges of a family apart, so the search can stop at the first match.
int nf_sockopt_call(sock* sk, int family, int optval, void* user, int* length, bool get) {
    if (down_interruptible(&sockopt_sem)) return -EINTR;
    semaphore_guard held(&sockopt_sem, adopt_held);
    nf_sockopt_entry* found = nullptr;
    for (list_link* l = sockopt_list.next; l != &sockopt_list; l = l->next) {
        nf_sockopt_entry* e = sockopt_of(l);
        if (e->family != family) continue;
        if (get ? optval >= e->get_optmin && optval < e->get_optmax
                : optval >= e->set_optmin && optval < e->set_optmax) {
            found = e;
            break;
        }
    }
    if (!found) return -ENOPROTOOPT;
    found->use++;
    int result;
    {
        // The entry's use count keeps it registered while the call runs unlocked.
        semaphore_guard::released calling(held);
        result = get ? found->get(sk, optval, user, length)
                     : found->set(sk, optval, user, unsigned(*length));
    }
    // The semaphore is held again here, so the count and cleanup_task are read together; a woken
    // nf_unregister_sockopt checks the count itself.
    found->use--;
    if (found->cleanup_task) wake_up_process(found->cleanup_task);
    return result;
}

bool valid_place(int family, int hook) {
    return family >= 0 && family < NPROTO_NF && hook >= 0 && hook < NF_MAX_HOOKS;
}

}  // namespace

extern "C" {

list_link nf_hooks[NPROTO_NF][NF_MAX_HOOKS];

// Must run before the first registration or walk: an empty list has to point at itself for the
// loops to end, and a zeroed head holds null.
void netfilter_boot_init() {
    for (auto& family : nf_hooks)
        for (list_link& head : family) list_init(&head);
}

int nf_register_hook(nf_hook_entry* entry) {
    if (!valid_place(entry->family, entry->hooknum)) return -EINVAL;
    local_bh_disable();
    list_link* head = &nf_hooks[entry->family][entry->hooknum];
    // Priorities ascend, and equal ones keep their order of registration: a new 0 among -100, 0
    // and 100 goes between 0 and 100. If no entry is larger, l ends at the head and the new entry
    // becomes the last.
    list_link* l = head->next;
    while (l != head && hook_of(l)->priority <= entry->priority) l = l->next;
    list_insert_between(&entry->list, l->prev, l);
    local_bh_enable();
    return 0;
}

void nf_unregister_hook(nf_hook_entry* entry) {
    local_bh_disable();
    list_del(&entry->list);
    local_bh_enable();
}

// Uses up skb whatever happens. The caller gets okfn's result on acceptance, -EPERM on a drop, and
// 0 when the packet was queued or stolen. family and hook index nf_hooks directly, so they must be
// in range.
int nf_hook_slow(int family, unsigned hook, sk_buff* skb, netdevice* in, netdevice* out,
                 nf_continuation okfn) {
    skb_shared_trailer* trailer = skb_trailer(skb);
    if ((trailer->frag_count || trailer->frag_chain) && skb_linearize(skb, gfp_atomic)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    // An outgoing checksum still owed by the device is made before hooks run; for a packet with no
    // output device, the sum from the hardware is set aside.
    if (skb->csum_state == CHECKSUM_HW) {
        if (out)
            skb = skb_checksum_help(skb);
        else
            skb->csum_state = CHECKSUM_NONE;
    }
    local_bh_disable();
    list_link* head = &nf_hooks[family][hook];
    list_link* position = head;
    int result = 0;
    switch (nf_run_hooks(head, &skb, hook, in, out, &position, okfn)) {
    case NF_QUEUE:
        nf_queue_packet(skb, position, family, hook, in, out, okfn);
        break;
    case NF_ACCEPT:
        result = okfn(skb);
        break;
    case NF_DROP:
        kfree_skb(skb);
        result = -EPERM;
        break;
    default:  // stolen
        break;
    }
    local_bh_enable();
    return result;
}

int nf_register_queue_handler(int family, nf_queue_handler handler, void* data) {
    if (family < 0 || family >= NPROTO_NF) return -EINVAL;
    int result = 0;
    local_bh_disable();
    if (queue_handlers[family].handler)
        result = -EBUSY;
    else
        queue_handlers[family] = {handler, data};
    local_bh_enable();
    return result;
}

int nf_unregister_queue_handler(int family) {
    if (family < 0 || family >= NPROTO_NF) return -EINVAL;
    local_bh_disable();
    queue_handlers[family] = {nullptr, nullptr};
    local_bh_enable();
    return 0;
}

// Carries on with the handler's verdict and frees info, which the handler must not touch
// afterwards. With hooks A, B and C and a packet queued by B, NF_ACCEPT resumes at C and NF_REPEAT
// at B.
void nf_reinject(sk_buff* skb, nf_queue_record* info, unsigned verdict) {
    local_bh_disable();
    list_link* head = &nf_hooks[info->family][info->hook];
    list_link* position = &info->elem->list;
    // The hook that queued the packet may have gone meanwhile; only its address is compared.
    list_link* l = head->next;
    while (l != head && l != position) l = l->next;
    if (l == head) verdict = NF_DROP;
    if (verdict == NF_REPEAT) {
        // The walk begins one link further on, so stepping back makes it start with the queueing
        // hook itself; if that hook is the first, position becomes the head.
        position = position->prev;
        verdict = NF_ACCEPT;
    }
    if (verdict == NF_ACCEPT)
        verdict = nf_run_hooks(head, &skb, info->hook, info->indev, info->outdev, &position,
                            info->okfn);
    switch (verdict) {
    case NF_ACCEPT:
        info->okfn(skb);
        break;
    case NF_QUEUE:
        nf_queue_packet(skb, position, info->family, info->hook, info->indev, info->outdev,
                     info->okfn);
        break;
    case NF_STOLEN:
        break;
    default:  // drop, and answers no handler should give
        kfree_skb(skb);
        break;
    }
    // Released last, because okfn and the hooks still use the devices, and a packet queued again
    // has taken its own references by now.
    if (info->indev) dev_put(info->indev);
    if (info->outdev) dev_put(info->outdev);
    kfree(info);
    local_bh_enable();
}

int nf_register_sockopt(nf_sockopt_entry* entry) {
    if (down_interruptible(&sockopt_sem)) return -EINTR;
    semaphore_guard held(&sockopt_sem, adopt_held);
    for (list_link* l = sockopt_list.next; l != &sockopt_list; l = l->next) {
        nf_sockopt_entry* e = sockopt_of(l);
        if (e->family != entry->family) continue;
        if (ranges_overlap(e->set_optmin, e->set_optmax, entry->set_optmin, entry->set_optmax) ||
            ranges_overlap(e->get_optmin, e->get_optmax, entry->get_optmin, entry->get_optmax))
            return -EBUSY;
    }
    entry->use = 0;
    entry->cleanup_task = nullptr;
    list_add(&entry->list, &sockopt_list);
    return 0;
}

void nf_unregister_sockopt(nf_sockopt_entry* entry) {
    semaphore_guard held(&sockopt_sem);
    // The task state is set before the semaphore is let go, so a wake-up arriving before
    // schedule() makes the task runnable again and is not lost. The semaphore is taken back at the
    // end of each turn, before use is read again.
    while (entry->use) {
        entry->cleanup_task = current;
        set_current_state(TASK_UNINTERRUPTIBLE);
        semaphore_guard::released waiting(held);
        schedule();
    }
    list_del(&entry->list);
}

int nf_setsockopt(sock* sk, int family, int optval, void* user, int length) {
    return nf_sockopt_call(sk, family, optval, user, &length, false);
}

int nf_getsockopt(sock* sk, int family, int optval, void* user, int* length) {
    return nf_sockopt_call(sk, family, optval, user, length, true);
}

}  // extern "C"

EXPORT_SYMBOL(nf_hooks);
EXPORT_SYMBOL(nf_register_hook);
EXPORT_SYMBOL(nf_unregister_hook);
EXPORT_SYMBOL(nf_hook_slow);
EXPORT_SYMBOL(nf_register_queue_handler);
EXPORT_SYMBOL(nf_unregister_queue_handler);
EXPORT_SYMBOL(nf_reinject);
EXPORT_SYMBOL(nf_register_sockopt);
EXPORT_SYMBOL(nf_unregister_sockopt);
EXPORT_SYMBOL(nf_setsockopt);
EXPORT_SYMBOL(nf_getsockopt);
