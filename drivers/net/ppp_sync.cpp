// PPP over a synchronous line (line discipline 14): the terminal driver moves whole HDLC
// frames, so this adds only the address and control bytes and takes them off again.
#include "drivers/net/ppp_tty_common.h"
#include <tavek/initcalls.h>
#include <tavek/timer.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Carries PPP frames between a channel and a synchronous terminal, one whole frame per call.
// Output passes through sync_chan_xmit, which prepares a frame and parks it in tpkt, and
// sync_push, which offers it to the driver. XMIT_FULL marks that slot as taken, XMIT_BUSY admits
// one pusher at a time, and XMIT_WAKEUP asks it for another try. Input is copied into rpkt by
// sync_input, stripped of its framing and given to ppp_input. Terminal callbacks hold a reference
// through refcnt, and close waits for the last one before freeing the record.
struct sync_ppp {
    tty* t;
    u32 flags;
    u32 rbits;
    s32 mru;
    u32 xlock;
    u32 rlock;
    unsigned long xmit_flags;
    u32 xaccm[8];
    u32 raccm;
    sk_buff* tpkt;
    unsigned long last_xmit;
    sk_buff* rpkt;
    s32 refcnt;
    semaphore dead_sem;
    ppp_channel chan;
    tasklet wakeup_task;
};

// Takes at most 8 bytes. Hex fills columns 0 to 23 and text starts at 24; a percent sign uses two
// places, so 8 of them end at column 40 and the terminator still fits in 44.
void dump_line(const u8* p, int n) {
    static const char hex[] = "0123456789ABCDEF";
    char line[44];
    memset(line, ' ', sizeof line);
    int c = 24;
    for (int i = 0; i < n; i++) {
        line[i * 3] = hex[p[i] >> 4];
        line[i * 3 + 1] = hex[p[i] & 15];
        u8 b = p[i];
        if (b == '%') {
            line[c++] = '%';
            line[c++] = '%';
        } else {
            line[c++] = (b >= 0x20 && b <= 0x7e) ? char(b) : '.';
        }
    }
    line[c] = 0;
    printk("<7>%s\n", line);
}

void sync_dump_buffer(const char* name, const u8* buf, int count) {
    if (name) printk("<7>ppp_synctty: %s, count = %d\n", name, count);
    // Exactly 8 remaining bytes are left to the last call: 20 bytes print as 8, 8 and 4, and 16 as
    // 8 and 8.
    while (count > 8) {
        dump_line(buf, 8);
        buf += 8;
        count -= 8;
    }
    if (count > 0) dump_line(buf, count);
}

// The frame as it goes to the terminal, or null when it had to be dropped.
sk_buff* sync_frame_prepare(sync_ppp* ap, sk_buff* skb) {
    const u8* d = skb->data;
    // LCP codes 1 to 7 negotiate the link, so they keep their full header whatever has been
    // agreed; the peer may not apply the compression options yet.
    bool islcp = skb->length >= 3 && d[0] == 0xc0 && d[1] == 0x21 && d[2] >= 1 && d[2] <= 7;
    // Protocol compression drops a zero high byte, so 00 21 goes out as 21. The receiver can tell
    // because the last protocol byte is odd.
    if (skb->length && d[0] == 0 && (ap->flags & PPPF_PFC) && !islcp) skb_shrink_front(skb, 1);
    if (!(ap->flags & PPPF_ACFC) || islcp) {
        if (skb_front_room(skb) < 2) {
            // With 18 bytes reserved in front, 16 are still free after the address and control
            // bytes are added.
            sk_buff* ns = alloc_skb(skb->length + 2 + 18, gfp_atomic);
            if (!ns) {
                kfree_skb(skb);
                return nullptr;
            }
            skb_reserve_room(ns, 18);
            memcpy(skb_grow_tail(ns, skb->length), skb->data, skb->length);
            kfree_skb(skb);
            skb = ns;
        }
        u8* p = skb_grow_front(skb, 2);
        p[0] = 0xff;
        p[1] = 0x03;
    }
    ap->last_xmit = jiffies;
    if (ap->flags & PPPF_LOG_TX) sync_dump_buffer("send buffer", skb->data, int(skb->length));
    return skb;
}

// Returns 1 when a frame left the slot, sent or failed, which tells wake-up callers to ask the
// channel for more output.
int sync_push(sync_ppp* ap) {
    tty* t = ap->t;
    int done = 0;
    bool stuffed = false;
    xmit_test_and_set(&ap->xmit_flags, XMIT_WAKEUP);
    // The terminal's write can wake us up again before it returns (PPP on both ends of a
    // pty): that push leaves the held frame to this one, which sees the wake-up bit.
    if (xmit_test_and_set(&ap->xmit_flags, XMIT_BUSY)) return 0;
    for (;;) {
        ppp_bh_guard xlock;
        if (xmit_test_and_clear(&ap->xmit_flags, XMIT_WAKEUP)) stuffed = false;
        if (!stuffed && ap->tpkt) {
            // Set before the write, so a driver that cannot take the frame now already knows to
            // call back when it has room.
            tty_set_flag(t, TTYF_WRITE_WAKEUP);
            int sent = t->driver.write(t, 0, ap->tpkt->data, int(ap->tpkt->length));
            // A negative result is an error: the frame is given up as if sent, so a failing driver
            // cannot block the slot for good.
            if (sent < 0 || sent >= int(ap->tpkt->length)) {
                kfree_skb(ap->tpkt);
                ap->tpkt = nullptr;
                xmit_test_and_clear(&ap->xmit_flags, XMIT_FULL);
                done = 1;
                if (sent < 0) {
                    // This early return must release the busy bit itself, or every later push
                    // would give up at once.
                    xmit_test_and_clear(&ap->xmit_flags, XMIT_BUSY);
                    return done;
                }
            } else {
                // A frame goes whole or not at all: it is offered again on the next wake-up.
                stuffed = true;
            }
            continue;
        }
        xmit_test_and_clear(&ap->xmit_flags, XMIT_BUSY);
        // Looks again after releasing the busy bit: a push that arrived just before found it set
        // and left only its wake-up bit, which would otherwise go unserved. If someone else has
        // taken the bit by then, the work is theirs.
        if (!(xmit_test(&ap->xmit_flags, XMIT_WAKEUP) || (!stuffed && ap->tpkt))) break;
        if (xmit_test_and_set(&ap->xmit_flags, XMIT_BUSY)) break;
    }
    return done;
}

void sync_flush_output(void* rec) {
    auto* ap = static_cast<sync_ppp*>(rec);
    bool freed = false;
    {
        ppp_bh_guard xlock;
        if (ap->tpkt) {
            kfree_skb(ap->tpkt);
            ap->tpkt = nullptr;
            xmit_test_and_clear(&ap->xmit_flags, XMIT_FULL);
            freed = true;
        }
    }
    // Runs after the guard has ended and the slot is free, so the channel can accept the next
    // frame at once.
    if (freed) ppp_output_wakeup(&ap->chan);
}

// A return of 0 means the slot is occupied and the caller keeps the frame. After 1 the frame is no
// longer the caller's, even if it was dropped for lack of memory.
int sync_chan_xmit(ppp_channel* chan, sk_buff* skb) {
    auto* ap = static_cast<sync_ppp*>(chan->priv);
    // Tries to empty the slot first, so that a frame left from before does not refuse this one
    // needlessly.
    sync_push(ap);
    if (xmit_test_and_set(&ap->xmit_flags, XMIT_FULL)) return 0;
    skb = sync_frame_prepare(ap, skb);
    if (skb)
        ap->tpkt = skb;
    else
        xmit_test_and_clear(&ap->xmit_flags, XMIT_FULL);
    sync_push(ap);
    return 1;
}

int sync_chan_ioctl(ppp_channel* chan, unsigned cmd, unsigned long arg) {
    auto* ap = static_cast<sync_ppp*>(chan->priv);
    return ppp_tty_chan_ioctl({&ap->flags, &ap->rbits, ap->xaccm, &ap->raccm, &ap->mru}, cmd,
                              arg);
}

constexpr ppp_channel_ops sync_ops = {sync_chan_xmit, sync_chan_ioctl};

void sync_input(sync_ppp* ap, const u8* buf, const char* flags, int count) {
    if (count == 0) return;
    // The call holds one frame, so a nonzero first flag condemns all of it and is passed on as the
    // error code.
    if (flags && flags[0]) {
        ppp_input_error(&ap->chan, flags[0]);
        return;
    }
    if (ap->flags & PPPF_LOG_RX) sync_dump_buffer("receive buffer", buf, count);
    sk_buff* skb = ap->rpkt;
    if (!skb) {
        skb = alloc_skb(unsigned(ap->mru) + 6 + 16, gfp_atomic);
        if (!skb) {
            printk("<3>PPPsync: no memory (input pkt)\n");
            ppp_input_error(&ap->chan, 0);
            return;
        }
        skb_reserve_room(skb, 16);
        // Puts the payload at the same offset for each header form: ff 03 00 21 takes four bytes,
        // 00 21 is moved by two and a lone 21 by three.
        if (buf[0] != 0xff) skb_reserve_room(skb, 2 + (buf[0] & 1));
        ap->rpkt = skb;
    }
    // An oversized frame is not copied, and the unused buffer stays in rpkt for the next one.
    if (count > skb_back_room(skb)) {
        ppp_input_error(&ap->chan, 1);
        return;
    }
    memcpy(skb_grow_tail(skb, unsigned(count)), buf, unsigned(count));
    // Ownership leaves the record here. Both ppp_input and the error path dispose of the frame,
    // and close would free it a second time if rpkt still pointed to it.
    ap->rpkt = nullptr;
    if (skb->data[0] == 0xff && skb->length >= 2 && skb->data[1] == 0x03) {
        if (skb->length <= 2) goto err;
        skb_shrink_front(skb, 2);
    }
    // An odd first byte is a compressed protocol number, so a zero goes in front: 21 becomes 00
    // 21, the two-byte form the receive side reads.
    if (skb->data[0] & 1) {
        skb_grow_front(skb, 1)[0] = 0;
    } else if (skb->length < 2) {
        goto err;
    }
    ppp_input(&ap->chan, skb);
    return;
err:
    kfree_skb(skb);
    ppp_input_error(&ap->chan, 0);
}

// ppp_tty_open needs a setup function, but this discipline adds nothing to the common starting
// state.
void sync_setup(sync_ppp*) {}

int sync_ldisc_open(tty* t) {
    // The 2 is the header length announced to the channel: the address and control bytes.
    return ppp_tty_open<sync_ppp, sync_push, sync_setup>(t, &sync_ops, 2);
}

void sync_ldisc_close(tty* t) { ppp_tty_close<sync_ppp>(t); }

ssize_t sync_ldisc_read(tty* t, file* f, u8* buf, size_t count) {
    return ppp_tty_read(t, f, buf, count);
}

ssize_t sync_ldisc_write(tty* t, file* f, const u8* buf, size_t count) {
    return ppp_tty_write(t, f, buf, count);
}

int sync_ldisc_ioctl(tty* t, file* f, unsigned cmd, unsigned long arg) {
    return ppp_tty_ldisc_ioctl<sync_ppp, sync_flush_output>(t, f, cmd, arg);
}

unsigned sync_ldisc_poll(tty* t, file* f, poll_wait_table* wait) {
    return ppp_tty_poll(t, f, wait);
}

void sync_ldisc_receive(tty* t, const u8* buf, const char* flags, int count) {
    ppp_tty_ldisc_receive<sync_ppp, sync_input>(t, buf, flags, count);
}

int sync_ldisc_room(tty* t) { return ppp_tty_room(t); }

void sync_ldisc_wakeup(tty* t) { ppp_tty_ldisc_wakeup<sync_ppp, sync_push>(t); }

constexpr tty_ldisc sync_ldisc = ppp_tty_ldisc(
    "pppsync", 14, {sync_ldisc_open, sync_ldisc_close, sync_ldisc_read, sync_ldisc_write,
               sync_ldisc_ioctl, sync_ldisc_poll, sync_ldisc_receive, sync_ldisc_room,
               sync_ldisc_wakeup});

}  // namespace

extern "C" {

int sync_ldisc_init() {
    int err = tty_register_ldisc(14, &sync_ldisc);
    if (err) printk("<3>PPP_sync: error %d registering line disc.\n", err);
    return err;
}

void sync_ldisc_exit() {
    // Registering a null discipline under the same number removes it.
    if (tty_register_ldisc(14, nullptr))
        printk("<3>failed to unregister Sync PPP line discipline\n");
}

}  // extern "C"
