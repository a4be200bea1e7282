// PPP over an asynchronous serial line (line discipline 3): HDLC-like framing with flags,
// escapes, an async-control-character map and FCS-16, both ways.
#include "drivers/net/ppp_tty_common.h"
#include <tavek/initcalls.h>
#include <tavek/timer.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

extern "C" {
// Ticks of silence after which a frame opens with its own flag byte again.
unsigned long async_flag_time = 100;
}

namespace {

constexpr u8 PPP_FLAG = 0x7e;
constexpr u8 PPP_ESC = 0x7d;
constexpr u8 PPP_TRANS = 0x20;
constexpr u32 SC_ESCAPE = 0x40000000;
constexpr u32 SC_TOSS = 0x20000000;
constexpr int OBUFSIZE = 256;

struct async_ppp {
    tty* t;
    u32 flags;
    u32 state;
    u32 rbits;
    s32 mru;
    u32 xlock;
    u32 rlock;
    unsigned long xmit_flags;
    u32 xaccm[8];
    u32 raccm;
    sk_buff* tpkt;
    u32 tpkt_pos;
    u16 tfcs;
    u8* optr;
    u8* olim;
    unsigned long last_xmit;
    sk_buff* rpkt;
    s32 lcp_fcs;
    s32 refcnt;
    semaphore dead_sem;
    ppp_channel chan;
    u8 obuf[OBUFSIZE];
    tasklet wakeup_task;
};

bool is_lcp_config(const u8* data, u32 len) {
    return len >= 3 && data[0] == 0xc0 && data[1] == 0x21 && data[2] >= 1 && data[2] <= 7;
}

// Follows our LCP negotiation so that the agreed MRU and ACCMs apply from the right frame.
void async_lcp_snoop(async_ppp* ap, const u8* data, u32 len, bool inbound) {
    if (len < 2 + 4) return;
    const u8* lcp = data + 2;
    u32 avail = len - 2;
    u8 code = lcp[0];
    if (code != 1 && code != 2) return;
    u32 lcplen = u32(lcp[2] << 8 | lcp[3]);
    if (lcplen > avail || lcplen < 4) return;
    s32 fcs = ppp_fcs16(PPP_INITFCS, lcp + 1, lcplen - 1);
    if (code == 1) {
        if (!inbound) ap->lcp_fcs = fcs;
        return;
    }
    if (inbound) {
        s32 sent = ap->lcp_fcs;
        ap->lcp_fcs = -1;
        if (sent != fcs) return;
    }
    const u8* p = lcp + 4;
    int left = int(lcplen) - 4;
    // An option shorter than its own header ends the list: it cannot be stepped over.
    while (left >= 2 && p[1] >= 2 && p[1] <= left) {
        if (p[0] == 1 && p[1] >= 4) {
            int v = p[2] << 8 | p[3];
            if (inbound)
                ap->mru = v;
            else
                ap->chan.mtu = v;
        } else if (p[0] == 2 && p[1] >= 6) {
            u32 v = u32(p[2]) << 24 | u32(p[3]) << 16 | u32(p[4]) << 8 | p[5];
            if (inbound)
                ap->raccm = v;
            else
                ap->xaccm[0] = v;
        }
        left -= p[1];
        p += p[1];
    }
}

inline u8* put_byte(async_ppp* ap, u8* buf, u8 c, bool islcp) {
    if ((islcp && c < 0x20) || (ap->xaccm[c >> 5] & (1u << (c & 31)))) {
        *buf++ = PPP_ESC;
        *buf++ = c ^ PPP_TRANS;
    } else {
        *buf++ = c;
    }
    return buf;
}

// Frames the next piece of the frame in transmission into the output buffer; 1 when the
// frame is finished (and freed).
int async_encode(async_ppp* ap) {
    u8* buf = ap->obuf;
    ap->optr = buf;
    ap->olim = buf;
    sk_buff* skb = ap->tpkt;
    const u8* data = skb->data;
    u32 count = skb->length;
    u32 i = ap->tpkt_pos;
    u16 fcs = ap->tfcs;
    bool islcp = is_lcp_config(data, count);
    if (i == 0) {
        if (islcp) async_lcp_snoop(ap, data, count, false);
        if (islcp || async_flag_time == 0 || jiffies - ap->last_xmit >= async_flag_time)
            *buf++ = PPP_FLAG;
        ap->last_xmit = jiffies;
        fcs = PPP_INITFCS;
        if (!(ap->flags & PPPF_ACFC) || islcp) {
            buf = put_byte(ap, buf, 0xff, islcp);
            fcs = ppp_fcs16(fcs, reinterpret_cast<const u8*>("\xff"), 1);
            buf = put_byte(ap, buf, 0x03, islcp);
            fcs = ppp_fcs16(fcs, reinterpret_cast<const u8*>("\x03"), 1);
        }
    }
    u8* buflim = ap->obuf + OBUFSIZE - 6;
    while (i < count && buf < buflim) {
        u8 c = data[i++];
        if (i == 1 && c == 0 && (ap->flags & PPPF_PFC) && !islcp) continue;
        fcs = u16((fcs >> 8) ^ ppp_crc16_table[(fcs ^ c) & 0xff]);
        buf = put_byte(ap, buf, c, islcp);
    }
    if (i < count) {
        ap->olim = buf;
        ap->tpkt_pos = i;
        ap->tfcs = fcs;
        return 0;
    }
    fcs = u16(~fcs);
    buf = put_byte(ap, buf, u8(fcs & 0xff), islcp);
    buf = put_byte(ap, buf, u8(fcs >> 8), islcp);
    *buf++ = PPP_FLAG;
    ap->olim = buf;
    kfree_skb(ap->tpkt);
    ap->tpkt = nullptr;
    return 1;
}

// Writes what is framed, frames more, and goes round again while the terminal takes it; 1
// when a frame was finished.
int async_push(async_ppp* ap) {
    tty* t = ap->t;
    xmit_test_and_set(&ap->xmit_flags, XMIT_WAKEUP);
    // A push further up this call chain (the terminal's write woke us) sees the wake-up bit.
    if (xmit_test_and_set(&ap->xmit_flags, XMIT_BUSY)) return 0;
    ppp_bh_guard xlock;
    int done = 0;
    bool stuffed = false;
    for (;;) {
        if (xmit_test_and_clear(&ap->xmit_flags, XMIT_WAKEUP)) stuffed = false;
        if (!stuffed && ap->optr < ap->olim) {
            int avail = int(ap->olim - ap->optr);
            tty_set_flag(t, TTYF_WRITE_WAKEUP);
            int sent = t->driver.write(t, 0, ap->optr, avail);
            if (sent < 0) {
                // A line error: the frame is lost, the next one may go.
                xmit_test_and_clear(&ap->xmit_flags, XMIT_BUSY);
                if (ap->tpkt) {
                    kfree_skb(ap->tpkt);
                    ap->tpkt = nullptr;
                    xmit_test_and_clear(&ap->xmit_flags, XMIT_FULL);
                    done = 1;
                }
                ap->optr = ap->olim;
                return done;
            }
            if (sent > avail) sent = avail;
            ap->optr += sent;
            if (sent < avail) stuffed = true;
            continue;
        }
        if (ap->optr >= ap->olim && ap->tpkt) {
            if (async_encode(ap)) {
                xmit_test_and_clear(&ap->xmit_flags, XMIT_FULL);
                done = 1;
            }
            continue;
        }
        xmit_test_and_clear(&ap->xmit_flags, XMIT_BUSY);
        if (!(xmit_test(&ap->xmit_flags, XMIT_WAKEUP) || (!stuffed && ap->tpkt))) break;
        if (xmit_test_and_set(&ap->xmit_flags, XMIT_BUSY)) break;
    }
    return done;
}

void async_flush_output(void* rec) {
    auto* ap = static_cast<async_ppp*>(rec);
    bool freed = false;
    {
        ppp_bh_guard xlock;
        ap->optr = ap->olim;
        if (ap->tpkt) {
            kfree_skb(ap->tpkt);
            ap->tpkt = nullptr;
            xmit_test_and_clear(&ap->xmit_flags, XMIT_FULL);
            freed = true;
        }
    }
    if (freed) ppp_output_wakeup(&ap->chan);
}

int async_chan_xmit(ppp_channel* chan, sk_buff* skb) {
    auto* ap = static_cast<async_ppp*>(chan->priv);
    async_push(ap);
    if (xmit_test_and_set(&ap->xmit_flags, XMIT_FULL)) return 0;
    ap->tpkt = skb;
    ap->tpkt_pos = 0;
    async_push(ap);
    return 1;
}

int async_chan_ioctl(ppp_channel* chan, unsigned cmd, unsigned long arg) {
    auto* ap = static_cast<async_ppp*>(chan->priv);
    return ppp_tty_chan_ioctl({&ap->flags, &ap->rbits, ap->xaccm, &ap->raccm, &ap->mru}, cmd,
                              arg);
}

constexpr ppp_channel_ops async_ops = {async_chan_xmit, async_chan_ioctl};

// The frame ended by a flag: checked, stripped of its FCS, address and control, and passed up.
void input_frame(async_ppp* ap) {
    sk_buff* skb = ap->rpkt;
    ap->rpkt = nullptr;
    if (ap->state & (SC_TOSS | SC_ESCAPE)) {
        ap->state &= ~(SC_TOSS | SC_ESCAPE);
        if (skb) kfree_skb(skb);
        return;
    }
    if (!skb) return;
    if (skb->length < 3 || ppp_fcs16(PPP_INITFCS, skb->data, skb->length) != PPP_GOODFCS)
        goto err;
    skb_cut(skb, skb->length - 2);
    if (skb->length >= 2 && skb->data[0] == 0xff && skb->data[1] == 0x03) {
        if (skb->length < 3) goto err;
        skb_shrink_front(skb, 2);
    }
    if (skb->data[0] & 1) {
        skb_grow_front(skb, 1)[0] = 0;
    } else {
        if (skb->length < 2) goto err;
        if (skb->data[0] == 0xc0 && skb->data[1] == 0x21)
            async_lcp_snoop(ap, skb->data, skb->length, true);
    }
    ppp_input(&ap->chan, skb);
    return;
err:
    kfree_skb(skb);
    ppp_input_error(&ap->chan, 0);
}

int parity(u8 c) { return __builtin_parity(c); }

void async_input(async_ppp* ap, const u8* buf, const char* flags, int count) {
    if (~ap->rbits & PPPF_RX_BITS) {
        for (int i = 0; i < count; i++) {
            if (flags && flags[i]) continue;
            u8 c = buf[i];
            ap->rbits |= (c & 0x80) ? PPPF_RX_B7_SET : PPPF_RX_B7_CLEAR;
            ap->rbits |= parity(c) ? PPPF_RX_ODD_PARITY : PPPF_RX_EVEN_PARITY;
        }
    }
    while (count > 0) {
        int n = 0;
        if ((ap->state & SC_ESCAPE) && buf[0] == PPP_ESC) {
            n = 1;
        } else {
            while (n < count) {
                u8 c = buf[n];
                if (c == PPP_ESC || c == PPP_FLAG || (c < 0x20 && (ap->raccm >> c) & 1)) break;
                n++;
            }
        }
        char f = 0;
        if (flags && !(ap->state & SC_TOSS)) {
            for (int j = 0; j < n && !f; j++) f = flags[j];
        }
        if (f) {
            ap->state |= SC_TOSS;
            ppp_input_error(&ap->chan, f);
        } else if (n > 0 && !(ap->state & SC_TOSS)) {
            sk_buff* skb = ap->rpkt;
            if (!skb) {
                skb = alloc_skb(unsigned(ap->mru) + 6 + 16, gfp_atomic);
                if (!skb) {
                    printk("<3>PPPasync: no memory (input pkt)\n");
                    ap->state |= SC_TOSS;
                    ppp_input_error(&ap->chan, 0);
                    return;
                }
                skb_reserve_room(skb, 16);
                if (buf[0] != 0xff) skb_reserve_room(skb, 2 + (buf[0] & 1));
                ap->rpkt = skb;
            }
            if (n > skb_back_room(skb)) {
                ap->state |= SC_TOSS;
                ppp_input_error(&ap->chan, 1);
            } else {
                u8* p = skb_grow_tail(skb, unsigned(n));
                memcpy(p, buf, unsigned(n));
                if (ap->state & SC_ESCAPE) {
                    p[0] ^= PPP_TRANS;
                    ap->state &= ~SC_ESCAPE;
                }
            }
        }
        if (n >= count) break;
        u8 c = buf[n];
        if (c == PPP_FLAG)
            input_frame(ap);
        else if (c == PPP_ESC)
            ap->state |= SC_ESCAPE;
        // Anything else is a control character of the receive map: dropped.
        n++;
        buf += n;
        if (flags) flags += n;
        count -= n;
    }
}

void async_setup(async_ppp* ap) {
    ap->optr = ap->olim = ap->obuf;
    ap->lcp_fcs = -1;
}

int async_ldisc_open(tty* t) {
    return ppp_tty_open<async_ppp, async_push, async_setup>(t, &async_ops, 0);
}

void async_ldisc_close(tty* t) { ppp_tty_close<async_ppp>(t); }

ssize_t async_ldisc_read(tty* t, file* f, u8* buf, size_t count) {
    return ppp_tty_read(t, f, buf, count);
}

ssize_t async_ldisc_write(tty* t, file* f, const u8* buf, size_t count) {
    return ppp_tty_write(t, f, buf, count);
}

int async_ldisc_ioctl(tty* t, file* f, unsigned cmd, unsigned long arg) {
    return ppp_tty_ldisc_ioctl<async_ppp, async_flush_output>(t, f, cmd, arg);
}

unsigned async_ldisc_poll(tty* t, file* f, poll_wait_table* wait) {
    return ppp_tty_poll(t, f, wait);
}

void async_ldisc_receive(tty* t, const u8* buf, const char* flags, int count) {
    ppp_tty_ldisc_receive<async_ppp, async_input>(t, buf, flags, count);
}

int async_ldisc_room(tty* t) { return ppp_tty_room(t); }

void async_ldisc_wakeup(tty* t) { ppp_tty_ldisc_wakeup<async_ppp, async_push>(t); }

constexpr tty_ldisc async_ldisc = ppp_tty_ldisc(
    "ppp", 3, {async_ldisc_open, async_ldisc_close, async_ldisc_read, async_ldisc_write,
               async_ldisc_ioctl, async_ldisc_poll, async_ldisc_receive, async_ldisc_room,
               async_ldisc_wakeup});

}  // namespace

extern "C" {

int async_ldisc_init() {
    int err = tty_register_ldisc(3, &async_ldisc);
    if (err) printk("<3>PPP_async: error %d registering line disc.\n", err);
    return err;
}

void async_ldisc_exit() {
    if (tty_register_ldisc(3, nullptr)) printk("<3>failed to unregister PPP line discipline\n");
}

}  // extern "C"
