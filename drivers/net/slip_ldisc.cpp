// Line discipline 1: attaches a terminal to a SLIP channel, hands it the line's bytes and
// answers the discipline's ioctls; its boot set-up registers it.
#include <tavek/slip.h>
#include <tavek/slhc.h>
#include <tavek/tty.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/capability.h>
#include <tavek/rtnetlink.h>
#include <tavek/interrupt.h>
#include "drivers/char/ioctl_arg.h"

extern "C" {
// Ties a terminal to a channel from a table that fills from the front. Open takes the rtnl lock,
// brings down idle devices, picks or builds a channel, then links terminal and channel through
// disc_data and tty. Receive, wake-up and ioctl start from disc_data and refuse to go on when
// channel_ok rejects it. Close cuts the links but leaves the device registered, so a later open
// can take the channel over. SLF_INUSE records whether a channel already has its buffers and
// registered device.
constinit slip_channel** slip_ctrls = nullptr;
constinit int slip_max_channels = 256;
}

namespace {

bool channel_ok(const slip_channel* sl) { return sl && sl->magic == SLIP_MAGIC; }

// Brings down the devices of channels that lost their terminals, so their numbers can be
// handed out again.
void slip_close_idle() {
    for (int i = 0; i < slip_max_channels; ++i) {
        slip_channel* sl = slip_ctrls[i];
        if (!sl) break;
        // A leased channel stays up without a terminal, waiting for its line to come back.
        if (sl->tty || sl->leased) continue;
        if (sl->dev->flags & IFF_UP) dev_close(sl->dev);
    }
}

// Also wipes SLF_INUSE, so the next open allocates buffers and registers the device again. The
// timers are prepared here but not started.
void clear_channel(slip_channel* sl, netdevice* dev, int index) {
    memset(sl, 0, sizeof *sl);
    memset(dev, 0, sizeof *dev);
    sl->magic = SLIP_MAGIC;
    sl->dev = dev;
    sl->mode = SL_MODE_ADAPTIVE;
    snprintf(dev->name, IFNAMSIZ, "sl%d", index);
    // The channel number lives in io_base: open returns it and a rebuild reads it back.
    dev->io_base = u32(index);
    dev->priv = sl;
    dev->init = slip_dev_init;
    init_timer(&sl->keepalive_timer);
    sl->keepalive_timer.data = reinterpret_cast<unsigned long>(sl);
    sl->keepalive_timer.function = slip_keepalive_timer;
    init_timer(&sl->outfill_timer);
    sl->outfill_timer.data = reinterpret_cast<unsigned long>(sl);
    sl->outfill_timer.function = slip_outfill_timer;
}

// Ranks the channels without a terminal: 3 for same process and line, 2 for same process, 1 for
// same line, 0 for the rest; the first of equals wins. A lease on this line overrides the ranking,
// and if that channel still has a terminal the open fails.
slip_channel* slip_alloc_channel(u16 line) {
    slip_channel* best = nullptr;
    int score = -1;
    int i = 0;
    for (; i < slip_max_channels; ++i) {
        slip_channel* sl = slip_ctrls[i];
        if (!sl) break;
        if (sl->leased) {
            if (sl->line != line) continue;
            if (sl->tty) return nullptr;
            // Drops every flag but SLF_INUSE, which open needs to know that the device is already
            // registered.
            sl->flags &= 1ul << SLF_INUSE;
            return sl;
        }
        if (sl->tty) continue;
        if (current->pid == sl->pid) {
            if (sl->line == line && score < 3) best = sl, score = 3;
            else if (score < 2) best = sl, score = 2;
        } else if (sl->line == line && score < 1) {
            best = sl, score = 1;
        } else if (score < 0) {
            best = sl, score = 0;
        }
    }
    // The same process gets its channel back with its device, buffers, mode and timer settings
    // intact.
    if (best && score >= 2) {
        best->flags &= 1ul << SLF_INUSE;
        return best;
    }
    if (best) {
        // Rebuilt from scratch: another process's channel keeps nothing of its old use.
        if ((best->flags >> SLF_INUSE) & 1) {
            unregister_netdevice(best->dev);
            slip_free_bufs(best);
        }
        // The rebuilt channel keeps its slot and number: slot 2 comes back as sl2.
        const int index = int(best->dev->io_base);
        clear_channel(best, best->dev, index);
        return best;
    }
    // Here i is the first empty slot. With slots 0 to 2 all taken by terminals, i is 3 and the new
    // device is sl3.
    if (i >= slip_max_channels) return nullptr;
    auto* block = static_cast<slip_block*>(kmalloc(sizeof(slip_block), gfp_kernel));
    if (!block) return nullptr;
    clear_channel(&block->ctrl, &block->dev, i);
    slip_ctrls[i] = &block->ctrl;
    return &block->ctrl;
}

// Returns the channel number, 0 or more, or a negative error. The rtnl lock is held from the
// search until the links are set, so two opens cannot pick the same channel.
int slip_ldisc_open(tty* t) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    rtnl_lock();
    slip_close_idle();
    auto* sl = static_cast<slip_channel*>(t->disc_data);
    int err = -EEXIST;
    if (channel_ok(sl)) goto done;
    err = -ENFILE;
    if (!(sl = slip_alloc_channel(t->device))) goto done;

    sl->tty = t;
    t->disc_data = sl;
    sl->line = t->device;
    sl->pid = current->pid;
    if (t->driver.flush_buffer) t->driver.flush_buffer(t);
    if (t->ldisc.flush_buffer) t->ldisc.flush_buffer(t);

    if (!((sl->flags >> SLF_INUSE) & 1)) {
        // Registration is tried only after the buffers succeed, and err keeps the first failure.
        // The channel itself stays in the table with SLF_INUSE clear, ready for another open.
        if ((err = slip_alloc_bufs(sl, SL_MTU)) || (err = register_netdevice(sl->dev))) {
            slip_free_bufs(sl);
            t->disc_data = nullptr;
            sl->tty = nullptr;
            goto done;
        }
        __atomic_fetch_or(&sl->flags, 1ul << SLF_INUSE, __ATOMIC_SEQ_CST);
    }
    // Nonzero only on a channel taken over with its settings, as a rebuilt one starts from zero.
    // The value is in seconds: 10 fires after 10 * HZ ticks.
    if (sl->keepalive) mod_timer(&sl->keepalive_timer, jiffies + unsigned(sl->keepalive) * HZ);
    if (sl->outfill) mod_timer(&sl->outfill_timer, jiffies + unsigned(sl->outfill) * HZ);
    err = int(sl->dev->io_base);
done:
    rtnl_unlock();
    return err;
}

void slip_ldisc_close(tty* t) {
    auto* sl = static_cast<slip_channel*>(t->disc_data);
    if (!channel_ok(sl) || sl->tty != t) return;
    t->disc_data = nullptr;
    sl->tty = nullptr;
    // A leased channel keeps its line because slip_alloc_channel finds it by that. The pid stays
    // in both cases, so the same process can be matched again.
    if (!sl->leased) sl->line = 0;
    del_timer(&sl->keepalive_timer);
    del_timer(&sl->outfill_timer);
}

int slip_ldisc_room(tty*) { return SLIP_RECEIVE_ROOM; }

void slip_ldisc_receive(tty* t, const u8* cp, const char* fp, int count) {
    auto* sl = static_cast<slip_channel*>(t->disc_data);
    if (!channel_ok(sl) || !netif_running(sl->dev)) return;
    while (count-- > 0) {
        if (fp && *fp++) {
            // The old flag value decides the count, so a run of bad bytes adds one error: with the
            // flag clear, marks 1, 1, 1 raise rx_errors once.
            if (!(__atomic_fetch_or(&sl->flags, 1ul << SLF_ERROR, __ATOMIC_SEQ_CST) & (1ul << SLF_ERROR)))
                ++sl->rx_errors;
            ++cp;
            continue;
        }
        if (sl->mode & SL_MODE_SLIP6)
            slip_decode6_byte(sl, *cp++);
        else
            slip_decode_byte(sl, *cp++);
    }
}

void slip_ldisc_wakeup(tty* t) {
    auto* sl = static_cast<slip_channel*>(t->disc_data);
    if (!channel_ok(sl) || !netif_running(sl->dev)) return;
    // The frame is counted on the wake-up after its last byte was accepted; until then the queue
    // is not woken here.
    if (sl->xleft <= 0) {
        ++sl->tx_packets;
        tty_clear_flag(t, TTYF_WRITE_WAKEUP);
        netif_wake_queue(sl->dev);
        return;
    }
    int actual = t->driver.write(t, 0, sl->xhead, sl->xleft);
    // A failed write counts as zero bytes, so xhead and xleft stay put. If 60 of 100 bytes are
    // taken, the next wake-up offers the remaining 40.
    if (actual < 0) actual = 0;
    sl->xleft -= actual;
    sl->xhead += actual;
}

int slip_ldisc_ioctl(tty* t, file* f, unsigned cmd, unsigned long arg) {
    auto* sl = static_cast<slip_channel*>(t->disc_data);
    if (!channel_ok(sl)) return -EINVAL;
    int value;
    switch (cmd) {
    case SIOCGIFNAME: {
        const unsigned n = unsigned(strlen(sl->dev->name)) + 1;
        return user_write_block(reinterpret_cast<void*>(arg), sl->dev->name, n) ? -EFAULT : 0;
    }
    case SIOCGIFENCAP: return ioctl_put(int(sl->mode), arg);
    case SIOCSIFENCAP:
        if (ioctl_get(value, arg)) return -EFAULT;
        // Explicit compression wins over adaptive when both bits are set.
        if ((value & SL_MODE_CSLIP) && (value & SL_MODE_ADAPTIVE)) value &= ~SL_MODE_ADAPTIVE;
        sl->mode = u8(value);
        sl->dev->hw_type = u16(ARPHRD_SLIP + sl->mode);
        return 0;
    case SIOCSIFHWADDR_SLIP: return -EINVAL;
    case SIOCSKEEPALIVE:
        if (ioctl_get(value, arg)) return -EFAULT;
        return slip_set_keepalive(sl, value);
    case SIOCGKEEPALIVE: return ioctl_put(int(sl->keepalive), arg);
    case SIOCSOUTFILL:
        if (ioctl_get(value, arg)) return -EFAULT;
        return slip_set_outfill(sl, value);
    case SIOCGOUTFILL: return ioctl_put(int(sl->outfill), arg);
    case TTY_GET_ATTR:
    case TTY_GET_ATTR_SHORT: return n_tty_ioctl(t, f, cmd, arg);
    }
    // Tells the caller the command is unknown here, as distinct from the -EINVAL of a refused one.
    return -ENOIOCTLCMD;
}

tty_ldisc slip_ldisc = {
    .magic = TTY_LDISC_MAGIC,
    .name = "slip",
    .num = N_SLIP,
    .open = slip_ldisc_open,
    .close = slip_ldisc_close,
    .ioctl = slip_ldisc_ioctl,
    .receive_buf = slip_ldisc_receive,
    .receive_room = slip_ldisc_room,
    .write_wakeup = slip_ldisc_wakeup,
};

}  // namespace

extern "C" int slip_boot_init() {
    if (slip_max_channels < 4) slip_max_channels = 4;
    printk("<6>SLIP: version %s (dynamic channels, max=%d) (6 bit encapsulation enabled).\n",
           "0.8.4-NET3.019-NEWTTY", slip_max_channels);
    printk("<6>CSLIP: header compression after RFC 1144.\n");
    printk("<6>SLIP linefill/keepalive option.\n");
    const unsigned size = sizeof(slip_channel*) * unsigned(slip_max_channels);
    slip_ctrls = static_cast<slip_channel**>(kmalloc(size, gfp_kernel));
    if (!slip_ctrls) {
        printk("SLIP: Can't allocate slip_ctrls[] array!  Uaargh! (-> No SLIP available)\n");
        return -ENOMEM;
    }
    // Must precede the registration: an open can follow at once, and its scans stop at the first
    // null slot.
    memset(slip_ctrls, 0, size);
    int status = tty_register_ldisc(N_SLIP, &slip_ldisc);
    if (status) printk("SLIP: can't register line discipline (err = %d)\n", status);
    return status;
}
