// SLIP framing: the escape code and the 6-bit code in both directions, and the hand-over of
// finished frames to IP and of encoded frames to the terminal.
#include <tavek/slip.h>
#include <tavek/slhc.h>
#include <tavek/tty.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/skbuff.h>

namespace {

bool test_flag(slip_channel* sl, int bit) { return (sl->flags >> bit) & 1; }
void set_flag(slip_channel* sl, int bit) { __atomic_fetch_or(&sl->flags, 1ul << bit, __ATOMIC_SEQ_CST); }
// Reading and clearing are one atomic step, so a flag set by another context in between is not
// lost.
bool test_and_clear(slip_channel* sl, int bit) {
    return (__atomic_fetch_and(&sl->flags, ~(1ul << bit), __ATOMIC_SEQ_CST) >> bit) & 1;
}
void clear_flag(slip_channel* sl, int bit) { test_and_clear(sl, bit); }

void store_byte(slip_channel* sl, u8 c) {
    // After an overflow the rest of the frame is ignored, up to the delimiter that clears the
    // flag.
    if (test_flag(sl, SLF_ERROR)) return;
    if (sl->rcount < sl->buffsize) {
        sl->rbuff[sl->rcount++] = c;
        return;
    }
    ++sl->rx_over_errors;
    set_flag(sl, SLF_ERROR);
}

void end_of_frame(slip_channel* sl) {
    // Any delimiter counts as a sign of life, even one with no data, so the far end's filler
    // delimiters keep the line from being hung up.
    clear_flag(sl, SLF_KEEPTEST);
    // The error flag is tested first so that it is cleared whatever the length. Two bytes or fewer
    // are no frame, which also covers the empty gap between the closing delimiter of one frame and
    // the opening one of the next.
    if (!test_and_clear(sl, SLF_ERROR) && sl->rcount > 2) slip_frame_done(sl);
    clear_flag(sl, SLF_ESCAPE);
    sl->rcount = 0;
}

}  // namespace

extern "C" {

// The leading delimiter makes the receiver close off any line noise before the frame. At worst
// every byte is escaped, so the output can reach 2 * len + 2 bytes; d must have room for that.
int slip_encode(const u8* s, u8* d, int len) {
    u8* p = d;
    *p++ = SLIP_END;
    while (len-- > 0) {
        switch (u8 c = *s++) {
        case SLIP_END: *p++ = SLIP_ESC, *p++ = SLIP_ESC_END; break;
        case SLIP_ESC: *p++ = SLIP_ESC, *p++ = SLIP_ESC_ESC; break;
        default: *p++ = c; break;
        }
    }
    *p++ = SLIP_END;
    return int(p - d);
}

int slip_encode6(const u8* s, u8* d, int len) {
    u8* p = d;
    *p++ = SLIP6_END;
    u32 v = 0;
    int bits = 0;
    for (int i = 0; i < len; ++i) {
        // Up to 4 bits wait in v between bytes; older bits are shifted out or masked off.
        v = (v << 8) | s[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            *p++ = u8(SLIP6_FIRST + ((v >> bits) & 0x3f));
        }
    }
    // Left-over bits are padded with zeros on the right. The single byte 0xC1 gives the values 48
    // and 16: its top six bits, then 01 followed by four zeros.
    if (bits) *p++ = u8(SLIP6_FIRST + ((v << (6 - bits)) & 0x3f));
    *p++ = SLIP6_END;
    return int(p - d);
}

void slip_decode_byte(slip_channel* sl, u8 s) {
    switch (s) {
    case SLIP_END: end_of_frame(sl); return;
    case SLIP_ESC: set_flag(sl, SLF_ESCAPE); return;
    case SLIP_ESC_ESC:
        // Without a preceding escape this byte is ordinary data and is stored unchanged.
        if (test_and_clear(sl, SLF_ESCAPE)) s = SLIP_ESC;
        break;
    case SLIP_ESC_END:
        if (test_and_clear(sl, SLF_ESCAPE)) s = SLIP_END;
        break;
    }
    store_byte(sl, s);
}

void slip_decode6_byte(slip_channel* sl, u8 s) {
    if (s == SLIP6_END) {
        end_of_frame(sl);
        // The padding bits of the last character never fill a byte; they must be cleared here or
        // they would shift the whole next frame.
        sl->xdata = 0;
        sl->xbits = 0;
        return;
    }
    // Bytes outside the code's range, such as line noise, are skipped without marking an error.
    if (s < SLIP6_FIRST || s > SLIP6_LAST) return;
    sl->xdata = (sl->xdata << 6) | u32(s - SLIP6_FIRST);
    sl->xbits += 6;
    if (sl->xbits >= 8) {
        sl->xbits -= 8;
        // The cast keeps the 8 oldest unread bits; bits already delivered sit above them and are
        // cut off.
        store_byte(sl, u8(sl->xdata >> sl->xbits));
    }
}

void slip_frame_done(slip_channel* sl) {
    int n = sl->rcount;
    if (sl->mode & (SL_MODE_CSLIP | SL_MODE_ADAPTIVE)) {
        const u8 c = sl->rbuff[0];
        if (c & SL_TYPE_COMPRESSED_TCP) {
            // A compressed frame is useless until a full one has filled the slot it refers to, so
            // in adaptive mode it is dropped until compression is on.
            if (!(sl->mode & SL_MODE_CSLIP)) {
                printk("%s: compressed packet ignored\n", sl->dev->name);
                return;
            }
            // Rebuilding can add both headers at their longest; keep room for all of it.
            if (n + SLHC_UNCOMPRESS_ROOM > sl->buffsize) {
                ++sl->rx_over_errors;
                return;
            }
            n = slhc_uncompress(sl->slcomp, sl->rbuff, n);
            if (n <= 0) return;
        } else if (c >= SL_TYPE_UNCOMPRESSED_TCP) {
            if (!(sl->mode & SL_MODE_CSLIP)) {
                // The first uncompressed-TCP frame shows that the peer compresses, so adaptive
                // mode turns into permanent compression.
                sl->mode = u8((sl->mode & ~SL_MODE_ADAPTIVE) | SL_MODE_CSLIP);
                sl->dev->hw_type = u16(ARPHRD_SLIP + sl->mode);
                printk("%s: header compression turned on\n", sl->dev->name);
            }
            // This strips the type bits the sender put over the IP version: 0x75 becomes 0x45
            // again, as the header checksum in slhc_remember requires.
            sl->rbuff[0] &= 0x4f;
            if (slhc_remember(sl->slcomp, sl->rbuff, n) <= 0) return;
        }
    }
    sl->rx_bytes += u32(n);
    sk_buff* skb = alloc_skb(unsigned(n) + 16, gfp_atomic);
    if (!skb) {
        printk("%s: memory squeeze, dropping packet.\n", sl->dev->name);
        ++sl->rx_dropped;
        return;
    }
    skb_reserve_room(skb, 16);
    // n is the length after any rebuilding, so the copy takes in the restored headers.
    memcpy(skb_grow_tail(skb, unsigned(n)), sl->rbuff, unsigned(n));
    skb->device = sl->dev;
    skb->link_hdr = skb->data;
    skb->protocol = 0x0800;
    netif_rx(skb);
    sl->dev->last_rx_time = jiffies;
    ++sl->rx_packets;
}

void slip_send_frame(slip_channel* sl, u8* icp, int len) {
    if (len > sl->mtu) {
        printk("%s: truncating oversized transmit packet!\n", sl->dev->name);
        // The oversized frame is dropped whole, and the queue that slip_transmit stopped is woken
        // here because no write follows.
        ++sl->tx_dropped;
        netif_wake_queue(sl->dev);
        return;
    }
    u8* p = icp;
    // p ends up at cbuff if the headers were rewritten, or stays at the caller's packet if not.
    if (sl->mode & SL_MODE_CSLIP) len = slhc_compress(sl->slcomp, p, len, sl->cbuff, &p, 1);
    const int count = sl->mode & SL_MODE_SLIP6 ? slip_encode6(p, sl->xbuff, len)
                                               : slip_encode(p, sl->xbuff, len);
    // The wakeup is requested before the write: a driver that finishes inside the call would
    // otherwise have nobody to notify, and the queue would stay stopped.
    tty_set_flag(sl->tty, TTYF_WRITE_WAKEUP);
    int actual = sl->tty->driver.write(sl->tty, 0, sl->xbuff, count);
    // A failed write counts as nothing sent, so the whole frame stays pending at xhead.
    if (actual < 0) actual = 0;
    sl->dev->last_tx_time = jiffies;
    sl->xleft = count - actual;
    sl->xhead = sl->xbuff + actual;
    clear_flag(sl, SLF_OUTWAIT);
}

}  // extern "C"
