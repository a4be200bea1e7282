// PPP units: creation with a number from the unit map, connection of links, shutdown when
// the owning file lets go, and destruction when the last reference goes.
#include "drivers/net/ppp_internal.h"
#include <tavek/ppp_ccp.h>
#include <tavek/slhc.h>
#include <tavek/rtnetlink.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

extern "C" {

semaphore ppp_units_sem = SEMAPHORE_INIT(ppp_units_sem, 1);
void* all_ppp_units;
s32 ppp_units_alive;

ppp_bh_guard::ppp_bh_guard() { local_bh_disable(); }
ppp_bh_guard::~ppp_bh_guard() { local_bh_enable(); }

ppp_unit* ppp_unit_find(int unit) {
    return static_cast<ppp_unit*>(unit_map_get(*ppp_unit_root(), unsigned(unit)));
}

ppp_unit* ppp_unit_create(int unit, int* retp) {
    auto* ppp = static_cast<ppp_unit*>(kmalloc(sizeof(ppp_unit), gfp_kernel));
    auto* dev = static_cast<netdevice*>(kmalloc(sizeof(netdevice), gfp_kernel));
    if (!ppp || !dev) {
        kfree(ppp);
        kfree(dev);
        *retp = -ENOMEM;
        return nullptr;
    }
    memset(ppp, 0, sizeof *ppp);
    memset(dev, 0, sizeof *dev);

    semaphore_guard held(&ppp_units_sem);
    if (unit < 0) {
        unit = int(unit_map_first_free(*ppp_unit_root()));
    } else if (ppp_unit_find(unit)) {
        kfree(ppp);
        kfree(dev);
        *retp = -EEXIST;
        return nullptr;
    }
    ppp->mru = PPP_MRU_DEFAULT;
    ppp_handle_init(&ppp->h, PPP_HANDLE_UNIT);
    ppp->h.index = unit;
    ppp->h.hdrlen = 2;
    list_init(&ppp->links);
    ppp->minseq = 0xffffffffu;
    skb_queue_init(&ppp->mrq);

    // Claim the number first: a map that cannot grow must fail before the device exists.
    if (unit_map_set(ppp_unit_root(), unsigned(unit), ppp) < 0) {
        kfree(ppp);
        kfree(dev);
        *retp = -ENOMEM;
        return nullptr;
    }
    ppp->dev = dev;
    dev->init = ppp_net_setup;
    snprintf(dev->name, sizeof dev->name, "ppp%d", unit);
    dev->priv = ppp;
    dev->features |= NETIF_F_DYNALLOC;

    rtnl_lock();
    int ret = register_netdevice(dev);
    rtnl_unlock();
    if (ret) {
        printk("<3>PPP: couldn't register device %s (%d)\n", dev->name, ret);
        unit_map_set(ppp_unit_root(), unsigned(unit), nullptr);
        kfree(ppp);
        kfree(dev);
        *retp = ret;
        return nullptr;
    }
    __atomic_add_fetch(&ppp_units_alive, 1, __ATOMIC_SEQ_CST);
    *retp = 0;
    return ppp;
}

void ppp_unit_shutdown(ppp_unit* ppp) {
    semaphore_guard held(&ppp_units_sem);
    netdevice* dev;
    {
        ppp_bh_guard locked;
        dev = ppp->dev;
        ppp->dev = nullptr;
    }
    if (dev) {
        rtnl_lock();
        dev_close(dev);
        unregister_netdevice(dev);
        rtnl_unlock();
    }
    unit_map_set(ppp_unit_root(), unsigned(ppp->h.index), nullptr);
    ppp->owner = nullptr;
    ppp->h.dead = 1;
    wake_up_interruptible(&ppp->h.rwait);
}

void ppp_unit_destroy(ppp_unit* ppp) {
    __atomic_sub_fetch(&ppp_units_alive, 1, __ATOMIC_SEQ_CST);
    if (!ppp->h.dead || ppp->n_links) {
        printk("<3>ppp: destroying ppp struct %p but dead=%d n_channels=%d !\n", ppp,
               int(ppp->h.dead), int(ppp->n_links));
        return;
    }
    ppp_ccp_down(ppp);
    slhc_free(ppp->vj);
    ppp->vj = nullptr;
    skb_queue_drain(&ppp->h.xq);
    skb_queue_drain(&ppp->h.rq);
    skb_queue_drain(&ppp->mrq);
    if (ppp->xmit_pending) kfree_skb(ppp->xmit_pending);
    kfree(ppp->pass_filter.insns);
    kfree(ppp->active_filter.insns);
    kfree(ppp);
}

int ppp_link_connect(ppp_link* pch, int unit) {
    semaphore_guard held(&ppp_units_sem);
    ppp_unit* ppp = unit >= 0 ? ppp_unit_find(unit) : nullptr;
    int ret = -ENXIO;
    if (ppp) {
        ppp_bh_guard locked;
        ret = -EINVAL;
        // A dead link is never connected: nothing would disconnect it before it is freed.
        if (!pch->unit && !pch->h.dead) {
            if (pch->h.hdrlen > ppp->h.hdrlen) ppp->h.hdrlen = pch->h.hdrlen;
            u32 need = pch->h.hdrlen + 2;
            if (ppp->dev && need > ppp->dev->header_len) ppp->dev->header_len = u16(need);
            list_add_tail(&pch->clist, &ppp->links);
            ppp->n_links++;
            pch->unit = ppp;
            ppp_handle_get(&ppp->h);
            ret = 0;
        }
    }
    return ret;
}

int ppp_link_disconnect(ppp_link* pch) {
    ppp_unit* ppp;
    {
        ppp_bh_guard locked;
        ppp = pch->unit;
        pch->unit = nullptr;
        if (!ppp) return -EINVAL;
        list_del(&pch->clist);
        ppp->n_links--;
    }
    if (ppp_handle_put(&ppp->h)) ppp_unit_destroy(ppp);
    return 0;
}

}  // extern "C"
