// Links: the generic layer's record of a registered channel, found by index from /dev/ppp.
#include "drivers/net/ppp_internal.h"
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/export.h>
#include <tavek/errno.h>

extern "C" {

list_link pending_links = LIST_HEAD_INIT(pending_links);
list_link all_channels = LIST_HEAD_INIT(all_channels);
static s32 ppp_last_link_index;
s32 ppp_links_alive;

int ppp_register_channel(ppp_channel* chan) {
    auto* pch = static_cast<ppp_link*>(kmalloc(sizeof(ppp_link), gfp_kernel));
    if (!pch) return -ENOMEM;
    memset(pch, 0, sizeof *pch);
    pch->chan = chan;
    chan->ppp = pch;
    ppp_handle_init(&pch->h, PPP_HANDLE_LINK);
    pch->lastseq = 0xffffffffu;
    pch->h.hdrlen = u32(chan->hdrlen);
    init_rwsem(&pch->chan_sem);
    ppp_bh_guard locked;
    pch->h.index = ++ppp_last_link_index;
    list_add(&pch->list, &pending_links);
    __atomic_add_fetch(&ppp_links_alive, 1, __ATOMIC_SEQ_CST);
    return 0;
}

int ppp_channel_index(ppp_channel* chan) {
    ppp_link* pch = chan->ppp;
    return pch ? pch->h.index : -1;
}

int ppp_unit_number(ppp_channel* chan) {
    ppp_link* pch = chan->ppp;
    if (!pch) return -1;
    ppp_bh_guard locked;
    return pch->unit ? pch->unit->h.index : -1;
}

void ppp_unregister_channel(ppp_channel* chan) {
    ppp_link* pch = chan->ppp;
    if (!pch) return;
    chan->ppp = nullptr;
    down_write(&pch->chan_sem);
    {
        ppp_bh_guard locked;
        pch->chan = nullptr;
    }
    up_write(&pch->chan_sem);
    ppp_link_disconnect(pch);
    {
        ppp_bh_guard locked;
        list_del(&pch->list);
    }
    pch->h.dead = 1;
    wake_up_interruptible(&pch->h.rwait);
    if (ppp_handle_put(&pch->h)) ppp_link_destroy(pch);
}

ppp_link* ppp_link_find(int index) {
    list_for_each(pos, &pending_links) {
        ppp_link* pch = list_entry(pos, ppp_link, list);
        if (pch->h.index == index) {
            list_move(&pch->list, &all_channels);
            return pch;
        }
    }
    list_for_each(pos, &all_channels) {
        ppp_link* pch = list_entry(pos, ppp_link, list);
        if (pch->h.index == index) return pch;
    }
    return nullptr;
}

void ppp_link_destroy(ppp_link* pch) {
    __atomic_sub_fetch(&ppp_links_alive, 1, __ATOMIC_SEQ_CST);
    if (!pch->h.dead) {
        printk("<3>ppp: destroying undead channel %p !\n", pch);
        return;
    }
    skb_queue_drain(&pch->h.xq);
    skb_queue_drain(&pch->h.rq);
    kfree(pch);
}

}  // extern "C"

EXPORT_SYMBOL(ppp_register_channel);
EXPORT_SYMBOL(ppp_unregister_channel);
EXPORT_SYMBOL(ppp_channel_index);
EXPORT_SYMBOL(ppp_unit_number);
EXPORT_SYMBOL(all_channels);
