// /dev/ppp: a daemon's file attaches to a unit or a link, reads and writes whole PPP frames
// on it and drives both by ioctl.
#include "drivers/net/ppp_internal.h"
#include "drivers/char/ioctl_arg.h"
#include <tavek/initcalls.h>
#include <tavek/ppp_ccp.h>
#include <tavek/slhc.h>
#include <tavek/chrdev.h>
#include <tavek/file_table.h>
#include <tavek/capability.h>
#include <tavek/poll.h>
#include <tavek/sched.h>
#include <tavek/timer.h>
#include <tavek/slab.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {


ppp_handle* handle_of(file* f) { return static_cast<ppp_handle*>(f->f_private); }
ppp_unit* unit_of(ppp_handle* h) { return reinterpret_cast<ppp_unit*>(h); }
ppp_link* link_of(ppp_handle* h) { return reinterpret_cast<ppp_link*>(h); }

void drop_handle(ppp_handle* h) {
    if (!ppp_handle_put(h)) return;
    if (h->kind == PPP_HANDLE_UNIT)
        ppp_unit_destroy(unit_of(h));
    else
        ppp_link_destroy(link_of(h));
}

// What release does: shut an owned unit down, then let go of the handle.
void detach_file(file* f) {
    ppp_handle* h = handle_of(f);
    if (!h) return;
    f->f_private = nullptr;
    if (h->kind == PPP_HANDLE_UNIT && unit_of(h)->owner == f) ppp_unit_shutdown(unit_of(h));
    drop_handle(h);
}

int set_filter(ppp_unit* ppp, ppp_filter* which, unsigned long arg) {
    filter_program prog;
    if (ioctl_get(prog, arg)) return -EFAULT;
    sock_filter_insn* code = nullptr;
    if (prog.count) {
        unsigned bytes = unsigned(prog.count) * sizeof(sock_filter_insn);
        code = static_cast<sock_filter_insn*>(kmalloc(bytes, gfp_kernel));
        if (!code) return -ENOMEM;
        if (user_read_block(code, prog.insns, bytes)) {
            kfree(code);
            return -EFAULT;
        }
        int err = sk_chk_filter(code, prog.count);
        if (err) {
            kfree(code);
            return err;
        }
    }
    sock_filter_insn* old;
    {
        ppp_bh_guard locked;
        old = which->insns;
        which->insns = code;
        which->count = code ? prog.count : 0;
    }
    kfree(old);
    (void)ppp;
    return 0;
}

int set_vj_slots(ppp_unit* ppp, int val) {
    int rslots = val >> 16;
    if (!rslots) rslots = 15;
    int tslots = val & 0xffff;
    if (!(val >> 16)) tslots = val;
    slhc_state* vj = slhc_init(rslots + 1, tslots + 1);
    if (!vj) {
        printk("<3>PPP: no memory (VJ compressor)\n");
        return -ENOMEM;
    }
    slhc_state* old;
    {
        ppp_bh_guard locked;
        old = ppp->vj;
        ppp->vj = vj;
    }
    slhc_free(old);
    return 0;
}

int unit_ioctl(ppp_unit* ppp, unsigned cmd, unsigned long arg) {
    int val;
    switch (cmd) {
    case PPPIOCWRMRU:
        if (ioctl_get(val, arg)) return -EFAULT;
        ppp->mru = val;
        return 0;
    case PPPIOCWRFLAGS: {
        if (ioctl_get(val, arg)) return -EFAULT;
        u32 was;
        {
            ppp_bh_guard locked;
            was = ppp->flags;
            ppp->flags = u32(val) & PPPF_UNIT_MASK;
        }
        if ((was & PPPF_CCP_OPEN) && !(u32(val) & PPPF_CCP_OPEN)) ppp_ccp_down(ppp);
        return 0;
    }
    case PPPIOCRDFLAGS:
        return ioctl_put(int(ppp->flags | ppp->xstate | ppp->rstate), arg);
    case PPPIOCWRCOMP:
        return ppp_set_compressor(ppp, arg);
    case PPPIOCRDUNIT:
        return ioctl_put(ppp->h.index, arg);
    case PPPIOCWRDEBUG:
        if (ioctl_get(val, arg)) return -EFAULT;
        ppp->debug = u32(val);
        return 0;
    case PPPIOCRDDEBUG:
        return ioctl_put(int(ppp->debug), arg);
    case PPPIOCRDIDLE: {
        ppp_idle_times idle = {u32((jiffies - ppp->last_xmit) / 100),
                               u32((jiffies - ppp->last_recv) / 100)};
        return ioctl_put(idle, arg);
    }
    case PPPIOCVJSLOTS:
        if (ioctl_get(val, arg)) return -EFAULT;
        return set_vj_slots(ppp, val);
    case PPPIOCWRPASSFILT:
        return set_filter(ppp, &ppp->pass_filter, arg);
    case PPPIOCWRACTFILT:
        return set_filter(ppp, &ppp->active_filter, arg);
    case PPPIOCRDNPMODE:
    case PPPIOCWRNPMODE: {
        npmode_request req;
        if (ioctl_get(req, arg)) return -EFAULT;
        int i = req.protocol >= 0 && req.protocol <= 0xffff ? ppp_proto_to_np(u16(req.protocol))
                                                            : -1;
        if (i < 0) return -EINVAL;
        if (cmd == PPPIOCRDNPMODE) {
            req.mode = s32(ppp->npmode[i]);
            return ioctl_put(req, arg);
        }
        ppp->npmode[i] = u32(req.mode);
        if (ppp->dev) netif_wake_queue(ppp->dev);
        return 0;
    }
    case PPPIOCWRMRRU: {
        if (ioctl_get(val, arg)) return -EFAULT;
        ppp_bh_guard locked;
        ppp->mrru = val;
        return 0;
    }
    }
    return -ENOTTY;
}

int link_ioctl(ppp_link* pch, unsigned cmd, unsigned long arg) {
    int val;
    switch (cmd) {
    case PPPIOCLINKUNIT:
        if (ioctl_get(val, arg)) return -EFAULT;
        return ppp_link_connect(pch, val);
    case PPPIOCUNLINK:
        return ppp_link_disconnect(pch);
    }
    int err = -ENOTTY;
    down_read(&pch->chan_sem);
    ppp_channel* chan = pch->chan;
    if (chan && chan->ops->ioctl) err = chan->ops->ioctl(chan, cmd, arg);
    up_read(&pch->chan_sem);
    return err;
}

int unattached_ioctl(file* f, unsigned cmd, unsigned long arg) {
    int unit;
    switch (cmd) {
    case PPPIOCMKUNIT: {
        if (ioctl_get(unit, arg)) return -EFAULT;
        int err;
        ppp_unit* ppp = ppp_unit_create(unit, &err);
        if (!ppp) return err;
        // Creating sleeps: another ioctl on the same file may have attached it meanwhile,
        // and taking the file over would leak what it holds.
        if (f->f_private) {
            ppp_unit_shutdown(ppp);
            drop_handle(&ppp->h);
            return -EINVAL;
        }
        ppp->owner = f;
        f->f_private = &ppp->h;
        return ioctl_put(ppp->h.index, arg);
    }
    case PPPIOCJOINUNIT: {
        if (ioctl_get(unit, arg)) return -EFAULT;
        semaphore_guard held(&ppp_units_sem);
        if (f->f_private) return -EINVAL;  // attached while we waited for the semaphore
        ppp_unit* ppp = unit >= 0 ? ppp_unit_find(unit) : nullptr;
        if (ppp) {
            ppp_handle_get(&ppp->h);
            f->f_private = &ppp->h;
        }
        return ppp ? 0 : -ENXIO;
    }
    case PPPIOCJOINCHAN: {
        if (ioctl_get(unit, arg)) return -EFAULT;
        ppp_bh_guard locked;
        // Reading the index can fault and sleep: the file may have been attached meanwhile.
        if (f->f_private) return -EINVAL;
        ppp_link* pch = ppp_link_find(unit);
        if (!pch) return -ENXIO;
        ppp_handle_get(&pch->h);
        f->f_private = &pch->h;
        return 0;
    }
    }
    return -ENOTTY;
}

}  // namespace

extern "C" {

int ppp_dev_open(inode*, file* f) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    f->f_private = nullptr;
    return 0;
}

int ppp_dev_release(inode*, file* f) {
    detach_file(f);
    return 0;
}

ssize_t ppp_dev_read(file* f, char* buf, size_t count, loff_t*) {
    ppp_handle* h = handle_of(f);
    if (!h) return -ENXIO;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&h->rwait, &wait);
    ssize_t ret = 0;
    sk_buff* skb = nullptr;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        skb = skb_queue_take(&h->rq);
        if (skb || h->dead) break;
        if (f->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (current->signal_pending) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&h->rwait, &wait);
    if (!skb) return ret;
    if (skb->length > count)
        ret = -EOVERFLOW;
    else if (user_write_block(buf, skb->data, skb->length))
        ret = -EFAULT;
    else
        ret = ssize_t(skb->length);
    kfree_skb(skb);
    return ret;
}

ssize_t ppp_dev_write(file* f, const char* buf, size_t count, loff_t*) {
    ppp_handle* h = handle_of(f);
    if (!h) return -ENXIO;
    if (count > 0x10000) return -EINVAL;  // no PPP frame is that long
    sk_buff* skb = alloc_skb(unsigned(count) + h->hdrlen, gfp_kernel);
    if (!skb) return -ENOMEM;
    skb_reserve_room(skb, h->hdrlen);
    if (user_read_block(skb_grow_tail(skb, unsigned(count)), buf, count)) {
        kfree_skb(skb);
        return -EFAULT;
    }
    skb_queue_append(&h->xq, skb);
    if (h->kind == PPP_HANDLE_UNIT)
        ppp_unit_xmit(unit_of(h));
    else
        ppp_link_push(link_of(h));
    return ssize_t(count);
}

unsigned ppp_dev_poll(file* f, poll_wait_table* wait) {
    ppp_handle* h = handle_of(f);
    if (!h) return 0;
    poll_wait(f, &h->rwait, wait);
    unsigned mask = POLLOUT | POLLWRNORM;
    if (!skb_queue_empty(&h->rq)) mask |= POLLIN | POLLRDNORM;
    if (h->dead) mask |= POLLHUP;
    return mask;
}

int ppp_dev_ioctl(inode*, file* f, unsigned cmd, unsigned long arg) {
    ppp_handle* h = handle_of(f);
    if (!h) return unattached_ioctl(f, cmd, arg);
    if (cmd == PPPIOCDETACH) {
        // A file still shared elsewhere keeps its attachment, and an owned unit stays up:
        // shutting the unit down first would leave the file on a dead unit.
        int refs = __atomic_load_n(&f->f_count, __ATOMIC_SEQ_CST);
        if (refs > 2) {
            printk("<7>PPPIOCDETACH file->f_count=%d\n", refs);
            return -EINVAL;
        }
        detach_file(f);
        return 0;
    }
    if (h->kind == PPP_HANDLE_LINK) return link_ioctl(link_of(h), cmd, arg);
    if (h->kind == PPP_HANDLE_UNIT) return unit_ioctl(unit_of(h), cmd, arg);
    printk("<3>PPP: not interface or channel??\n");
    return -EINVAL;
}

const file_operations ppp_device_fops = {
    .read = ppp_dev_read,
    .write = ppp_dev_write,
    .poll = ppp_dev_poll,
    .ioctl = ppp_dev_ioctl,
    .open = ppp_dev_open,
    .release = ppp_dev_release,
};

int ppp_generic_init() {
    printk("<6>PPP generic driver version 2.4.2\n");
    int err = register_chrdev(PPP_MAJOR, "ppp", &ppp_device_fops);
    if (err) printk("<3>failed to register PPP device (%d)\n", err);
    return 0;
}

void ppp_generic_exit() {
    if (ppp_units_alive || ppp_links_alive) printk("<3>PPP: removing module but units remain!\n");
    unit_map_destroy(ppp_unit_root());
    if (unregister_chrdev(PPP_MAJOR, "ppp")) printk("<3>PPP: failed to unregister PPP device\n");
}

}  // extern "C"
