// The "sl%d" device of a SLIP channel: its buffers, its methods and the two line timers.
#include <tavek/slip.h>
#include <tavek/slhc.h>
#include <tavek/tty.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/interrupt.h>
#include <tavek/sched.h>
#include <tavek/capability.h>

namespace {

slip_channel* channel_of(netdevice* dev) { return static_cast<slip_channel*>(dev->priv); }

// Escaping can double every byte, hence twice the MTU, with a floor of 1152: an MTU of 296 gives
// 1152 and 1500 gives 3000. The allocations add 4 bytes, which leaves room for the two delimiters.
int buffer_size_for(int mtu) { return mtu * 2 < 1152 ? 1152 : mtu * 2; }

template <typename T> T* swap_in(T*& place, T* value) {
    // The old pointer is returned, so ownership of the old buffer passes to the caller, who has to
    // free it.
    return __atomic_exchange_n(&place, value, __ATOMIC_SEQ_CST);
}

// Bottom halves held off for the scope: the receive and transmit paths never see buffers
// half exchanged.
struct bh_hold {
    bh_hold() { local_bh_disable(); }
    ~bh_hold() { local_bh_enable(); }
};

netdev_stats slip_stats;

int slip_dev_open(netdevice* dev) {
    slip_channel* sl = channel_of(dev);
    if (!sl->tty) return -ENODEV;
    // Everything but the in-use bit is cleared, so no escape, error or timer state from an earlier
    // session carries over.
    sl->flags &= 1ul << SLF_INUSE;
    netif_start_queue(dev);
    return 0;
}

int slip_dev_close(netdevice* dev) {
    slip_channel* sl = channel_of(dev);
    bh_hold hold;
    // With the wakeup flag cleared and both counts at zero, a half-received frame and an unsent
    // remainder are both forgotten.
    if (sl->tty) tty_clear_flag(sl->tty, TTYF_WRITE_WAKEUP);
    netif_stop_queue(dev);
    sl->rcount = 0;
    sl->xleft = 0;
    return 0;
}

int slip_transmit(sk_buff* skb, netdevice* dev) {
    slip_channel* sl = channel_of(dev);
    if (!netif_running(dev)) {
        printk("%s: xmit call when iface is down\n", dev->name);
    } else if (sl->tty) {
        // The queue is stopped before the frame is handed over because slip_send_frame wakes it
        // again when it drops an oversized frame; stopping it afterwards would undo that wake.
        netif_stop_queue(dev);
        sl->tx_bytes += skb->length;
        slip_send_frame(sl, skb->data, int(skb->length));
    }
    // The buffer is freed on every path, which is possible because the encoder copies the data
    // into xbuff.
    kfree_skb(skb);
    return 0;
}

void slip_tx_timeout(netdevice* dev) {
    slip_channel* sl = channel_of(dev);
    if (!netif_queue_stopped(dev) || !netif_running(dev) || !sl->tty) return;
    // The watchdog only acts once 2000 ticks have passed since the last write to the terminal.
    if (time_before(jiffies, dev->last_tx_time + 2000)) return;
    // Bytes still waiting in the driver or in xbuff point to a slow line; with none waiting, the
    // driver failed to report that it was done.
    const bool line_busy = sl->tty->driver.chars_in_buffer(sl->tty) || sl->xleft;
    printk("%s: transmit timed out, %s?\n", dev->name, line_busy ? "bad line quality" : "driver error");
    // The rest of the stuck frame is abandoned, since the next frame is encoded from the start of
    // the same buffer.
    sl->xleft = 0;
    tty_clear_flag(sl->tty, TTYF_WRITE_WAKEUP);
    netif_wake_queue(dev);
}

netdev_stats* slip_get_stats(netdevice* dev) {
    slip_channel* sl = channel_of(dev);
    netdev_stats* s = &slip_stats;
    memset(s, 0, sizeof *s);
    s->rx_packets = sl->rx_packets;
    s->tx_packets = sl->tx_packets;
    s->rx_bytes = sl->rx_bytes;
    s->tx_bytes = sl->tx_bytes;
    s->rx_dropped = sl->rx_dropped;
    s->tx_dropped = sl->tx_dropped;
    s->tx_errors = sl->tx_errors;
    s->rx_errors = sl->rx_errors;
    s->rx_over_errors = sl->rx_over_errors;
    if (slhc_state* comp = sl->slcomp) {
        // The compression counters have no fields of their own, so they are reported in the
        // fifo-error and collision fields.
        s->rx_fifo_errors = comp->sls_i_compressed;
        s->rx_dropped += comp->sls_i_tossed;
        s->tx_fifo_errors = comp->sls_o_compressed;
        s->collisions = comp->sls_o_misses;
    }
    return s;
}

int slip_resize_bufs(slip_channel* sl, int mtu) {
    const int size = buffer_size_for(mtu);
    u8* xbuff = static_cast<u8*>(kmalloc(unsigned(size + 4), gfp_atomic));
    u8* rbuff = static_cast<u8*>(kmalloc(unsigned(size + 4), gfp_atomic));
    u8* cbuff = static_cast<u8*>(kmalloc(unsigned(size + 4), gfp_atomic));
    int err = 0;
    // Some of the three may have been allocated; the common exit frees whatever there is, as kfree
    // accepts null.
    if (!xbuff || !rbuff || !cbuff) {
        if (mtu >= sl->mtu) {
            printk("%s: unable to grow slip buffers, MTU change cancelled.\n", sl->dev->name);
            err = -ENOBUFS;
        }
    } else {
        bh_hold hold;
        // The terminal is checked with bottom halves held off. If it is gone, the locals still
        // hold the new buffers and the exit frees those.
        if (!sl->tty) {
            err = -ENODEV;
        } else {
            xbuff = swap_in(sl->xbuff, xbuff);
            rbuff = swap_in(sl->rbuff, rbuff);
            cbuff = swap_in(sl->cbuff, cbuff);
            // xbuff and rbuff now hold the old buffers.
            if (sl->xleft) {
                if (sl->xleft <= size) {
                    // xhead still points into the old transmit buffer, which is freed only at the
                    // exit. The unsent bytes move to the start of the new one, and xhead then
                    // follows.
                    memcpy(sl->xbuff, sl->xhead, unsigned(sl->xleft));
                } else {
                    // A remainder that no longer fits is dropped whole and counted.
                    sl->xleft = 0;
                    ++sl->tx_dropped;
                }
            }
            sl->xhead = sl->xbuff;
            if (sl->rcount) {
                if (sl->rcount <= size) {
                    memcpy(sl->rbuff, rbuff, unsigned(sl->rcount));
                } else {
                    sl->rcount = 0;
                    ++sl->rx_over_errors;
                    // Part of the frame is lost, so the error flag makes store_byte ignore the
                    // rest and end_of_frame discard it at the next delimiter.
                    __atomic_fetch_or(&sl->flags, 1ul << SLF_ERROR, __ATOMIC_SEQ_CST);
                }
            }
            sl->mtu = mtu;
            sl->dev->mtu = u32(mtu);
            sl->buffsize = size;
        }
    }
    kfree(xbuff);
    kfree(rbuff);
    kfree(cbuff);
    return err;
}

int slip_change_mtu(netdevice* dev, int mtu) {
    slip_channel* sl = channel_of(dev);
    if (mtu < 68 || mtu > 65534) return -EINVAL;
    // An unchanged MTU skips the reallocation altogether.
    if (mtu == sl->mtu) return 0;
    return slip_resize_bufs(sl, mtu);
}

int slip_dev_ioctl(netdevice* dev, interface_request* rq, int cmd) {
    slip_channel* sl = channel_of(dev);
    if (!sl || sl->magic != SLIP_MAGIC || !sl->tty) return -ENODEV;
    const int value = rq->value;
    // Any socket reaches these; a short keepalive set by anyone would hang the line up.
    if ((unsigned(cmd) == SIOCSKEEPALIVE || unsigned(cmd) == SIOCSOUTFILL) && !capable(CAP_NET_ADMIN))
        return -EPERM;
    switch (unsigned(cmd)) {
    case SIOCSKEEPALIVE: return slip_set_keepalive(sl, value);
    case SIOCGKEEPALIVE: rq->value = sl->keepalive; return 0;
    case SIOCSOUTFILL: return slip_set_outfill(sl, value);
    case SIOCGOUTFILL: rq->value = sl->outfill; return 0;
    case SIOCSLEASE:
        // The lease may be changed only from a process on this same terminal or by the one whose
        // pid the channel holds.
        if (current->tty != sl->tty && current->pid != sl->pid) return -EPERM;
        sl->leased = value ? 1 : 0;
        return 0;
    case SIOCGLEASE: rq->value = sl->leased; return 0;
    }
    return 0;
}

// Sets a line timer's interval: non-zero re-arms it with its flag set, zero stops it.
int set_interval(slip_channel* sl, int seconds, u8* interval, kernel_timer* timer, int flag) {
    // The interval is kept in one byte, so 255 seconds is the longest.
    if (seconds < 0 || seconds > 255) return -EINVAL;
    if (!sl->tty) return -ENODEV;
    *interval = u8(seconds);
    if (seconds) {
        mod_timer(timer, jiffies + unsigned(seconds) * HZ);
        // Starting with the flag set means the first interval already counts: if no traffic clears
        // it in time, the timer acts on its first expiry.
        __atomic_fetch_or(&sl->flags, 1ul << flag, __ATOMIC_SEQ_CST);
    } else {
        del_timer(timer);
    }
    return 0;
}

}  // namespace

extern "C" {

int slip_alloc_bufs(slip_channel* sl, int mtu) {
    const int size = buffer_size_for(mtu);
    // These allocations may sleep, so they are all made before bottom halves are held off.
    u8* rbuff = static_cast<u8*>(kmalloc(unsigned(size + 4), gfp_kernel));
    u8* xbuff = static_cast<u8*>(kmalloc(unsigned(size + 4), gfp_kernel));
    u8* cbuff = static_cast<u8*>(kmalloc(unsigned(size + 4), gfp_kernel));
    slhc_state* comp = slhc_init(16, 16);
    int err = -ENOBUFS;
    if (rbuff && xbuff && cbuff && comp) {
        bh_hold hold;
        if (!sl->tty) {
            err = -ENODEV;
        } else {
            sl->mtu = mtu;
            sl->buffsize = size;
            sl->rcount = 0;
            sl->xleft = 0;
            // After the exchange the locals hold the previous buffers; on failure they still hold
            // the new ones. The frees at the end therefore suit both outcomes.
            rbuff = swap_in(sl->rbuff, rbuff);
            xbuff = swap_in(sl->xbuff, xbuff);
            cbuff = swap_in(sl->cbuff, cbuff);
            comp = swap_in(sl->slcomp, comp);
            sl->xdata = 0;
            sl->xbits = 0;
            err = 0;
        }
    }
    kfree(rbuff);
    kfree(xbuff);
    kfree(cbuff);
    slhc_free(comp);
    return err;
}

void slip_free_bufs(slip_channel* sl) {
    // Each pointer is set to null before its buffer is freed, so calling this twice frees nothing
    // twice.
    kfree(swap_in(sl->rbuff, static_cast<u8*>(nullptr)));
    kfree(swap_in(sl->xbuff, static_cast<u8*>(nullptr)));
    kfree(swap_in(sl->cbuff, static_cast<u8*>(nullptr)));
    slhc_free(swap_in(sl->slcomp, static_cast<slhc_state*>(nullptr)));
}

int slip_dev_init(netdevice* dev) {
    slip_channel* sl = channel_of(dev);
    dev->mtu = u32(sl->mtu);
    dev->header_len = 0;
    dev->hw_addr_len = 0;
    // The hardware type carries the line mode, so slip_frame_done updates it as well when it turns
    // compression on.
    dev->hw_type = u16(ARPHRD_SLIP + sl->mode);
    dev->tx_qlen = 10;
    dev->owner = nullptr;
    dev->flags = IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST;
    dev->open = slip_dev_open;
    dev->stop = slip_dev_close;
    dev->transmit = slip_transmit;
    dev->tx_timeout = slip_tx_timeout;
    dev->watchdog_ticks = 2000;
    dev->get_stats = slip_get_stats;
    dev->change_mtu = slip_change_mtu;
    dev->ioctl = slip_dev_ioctl;
    return 0;
}

int slip_set_keepalive(slip_channel* sl, int seconds) {
    return set_interval(sl, seconds, &sl->keepalive, &sl->keepalive_timer, SLF_KEEPTEST);
}

int slip_set_outfill(slip_channel* sl, int seconds) {
    return set_interval(sl, seconds, &sl->outfill, &sl->outfill_timer, SLF_OUTWAIT);
}

void slip_outfill_timer(unsigned long data) {
    auto* sl = reinterpret_cast<slip_channel*>(data);
    // Returning here without re-arming ends the timer.
    if (!sl->tty || !sl->outfill) return;
    if ((sl->flags >> SLF_OUTWAIT) & 1) {
        // Nothing went out for a whole interval: a lone delimiter keeps the line awake.
        if (!netif_queue_stopped(sl->dev)) {
            u8 end = sl->mode & SL_MODE_SLIP6 ? SLIP6_END : SLIP_END;
            sl->tty->driver.write(sl->tty, 0, &end, 1);
        }
    } else {
        // slip_send_frame clears this flag. After a frame, the first expiry only sets it and the
        // second sends the delimiter; it then stays set, so an idle line gets one each interval.
        __atomic_fetch_or(&sl->flags, 1ul << SLF_OUTWAIT, __ATOMIC_SEQ_CST);
    }
    mod_timer(&sl->outfill_timer, jiffies + unsigned(sl->outfill) * HZ);
}

void slip_keepalive_timer(unsigned long data) {
    auto* sl = reinterpret_cast<slip_channel*>(data);
    if (!sl->tty || !sl->keepalive) return;
    // Still set means that no delimiter has arrived since the last expiry, as end_of_frame clears
    // the flag on each one.
    if ((sl->flags >> SLF_KEEPTEST) & 1) {
        // The outfill timer is stopped first, so that it does not go on writing to a line being
        // hung up.
        if (sl->outfill) del_timer(&sl->outfill_timer);
        printk("%s: no packets received during keepalive timeout, hangup.\n", sl->dev->name);
        tty_hangup(sl->tty);
        return;
    }
    __atomic_fetch_or(&sl->flags, 1ul << SLF_KEEPTEST, __ATOMIC_SEQ_CST);
    mod_timer(&sl->keepalive_timer, jiffies + unsigned(sl->keepalive) * HZ);
}

}  // extern "C"
