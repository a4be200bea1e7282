// The generic serial layer's transmit ring and the tty operations that only touch it, the
// settings change and the serial settings record.
#include "generic_serial_internal.h"
#include <tavek/serial.h>
#include <tavek/tty.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/capability.h>
#include <asm/uaccess.h>
#include <asm/system.h>

extern "C" {
// Keeps a transmit ring for each port and hands the hardware work to the board driver through the
// port's rd operations. Writers add bytes at xmit_head and raise xmit_cnt under masked interrupts,
// then turn on the board's transmit interrupt; GS_TX_INTEN records that it is on, so stop, start
// and write agree about it. A settings change works out the rate, waits for pending output and
// then calls the board. The settings record goes to and from user space, and storing one applies
// the current terminal settings again.
constinit const int gs_rate_table[21] = {
    0,    50,    75,    110,   134,   150,    200,    300,    600,    1200,  1800,
    2400, 4800,  9600,  19200, 38400, 57600, 115200, 230400, 460800, 921600,
};
constinit u8* gs_write_bounce = nullptr;
constinit semaphore gs_bounce_sem = SEMAPHORE_INIT(gs_bounce_sem, 1);
}

namespace {

gs_port* port_of(tty* t) { return t ? static_cast<gs_port*>(t->driver_data) : nullptr; }

// Room in the ring up to its end, at most what the count allows.
int ring_piece(const gs_port* p, int want) {
    // The count may reach GS_XMIT_SIZE - 1 and no more. With a ring of 4096, the head at 4090 and
    // 100 bytes queued, 6 bytes fit before the end and 3995 by the count, so the piece is at most
    // 6.
    int c = GS_XMIT_SIZE - p->xmit_head;
    if (GS_XMIT_SIZE - 1 - p->xmit_cnt < c) c = GS_XMIT_SIZE - 1 - p->xmit_cnt;
    return want < c ? want : c;
}

void ring_put(gs_port* p, const u8* from, int c) {
    memcpy(p->xmit_buf + p->xmit_head, from, size_t(c));
    // The mask wraps the head, which needs a ring size that is a power of two. Callers hold
    // interrupts off and pass a length from ring_piece, so the copy stays inside the buffer.
    p->xmit_head = (p->xmit_head + c) & (GS_XMIT_SIZE - 1);
    p->xmit_cnt += c;
}

}

extern "C" void gs_write_wakeup(tty* t) {
    if (tty_flag(t, TTYF_WRITE_WAKEUP) && t->ldisc.write_wakeup) t->ldisc.write_wakeup(t);
    wake_up_interruptible(&t->write_wait);
}

extern "C" void gs_put_char(tty* t, u8 ch) {
    gs_port* p = port_of(t);
    if (!p || !(p->flags & ASYNC_INITIALIZED) || !p->xmit_buf) return;
    irq_save_guard guard;
    if (p->xmit_cnt >= GS_XMIT_SIZE - 1) return;
    p->xmit_buf[p->xmit_head] = ch;
    p->xmit_head = (p->xmit_head + 1) & (GS_XMIT_SIZE - 1);
    p->xmit_cnt++;
}

// Returns the bytes queued, or -EIO or -EFAULT only when none were. User data is first copied to
// the shared bounce page with interrupts on, since that copy may sleep; the semaphore keeps
// writers on other ports off the page meanwhile.
extern "C" int gs_write(tty* t, int from_user, const u8* buf, int count) {
    gs_port* p = port_of(t);
    if (!p || !p->xmit_buf || !gs_write_bounce) return -EIO;
    int total = 0;
    if (from_user) {
        down(&gs_bounce_sem);
        while (count > 0) {
            int c = ring_piece(p, count);
            if (c <= 0) break;
            int got = c - int(user_read_block(gs_write_bounce, buf, unsigned(c)));
            if (got <= 0) {
                if (!total) total = -EFAULT;
                break;
            }
            {
                irq_save_guard guard;
                // A hang-up while the copy slept frees the ring.
                if (!p->xmit_buf) {
                    if (!total) total = -EIO;
                    break;
                }
                // The ring may have filled while the copy slept, so the piece is measured again.
                // If less fits than was copied, got falls below c and the loop ends with a short
                // count.
                int room = ring_piece(p, got);
                ring_put(p, gs_write_bounce, room);
                got = room;
            }
            buf += got;
            count -= got;
            total += got;
            if (got < c) break;
        }
        up(&gs_bounce_sem);
    } else {
        while (count > 0) {
            // The mask is taken afresh for each piece, so pending interrupts can run between two
            // pieces.
            irq_save_guard guard;
            int c = ring_piece(p, count);
            if (c <= 0) break;
            ring_put(p, buf, c);
            buf += c;
            count -= c;
            total += c;
        }
    }
    irq_save_guard guard;
    // After a hang-up the count is 0, so the board is not started on a ring that is gone.
    if (p->xmit_cnt && !t->stopped && !t->hw_stopped && !(p->flags & GS_TX_INTEN)) {
        p->flags |= GS_TX_INTEN;
        p->rd->enable_tx_ints(p);
    }
    return total;
}

extern "C" int gs_write_room(tty* t) {
    gs_port* p = port_of(t);
    if (!p) return 0;
    int room = GS_XMIT_SIZE - 1 - p->xmit_cnt;
    return room < 0 ? 0 : room;
}

extern "C" int gs_chars_in_buffer(tty* t) {
    gs_port* p = port_of(t);
    return p ? p->xmit_cnt : 0;
}

// Empties the ring without touching the transmit interrupt, then wakes writers, who now find the
// full room.
extern "C" void gs_flush_buffer(tty* t) {
    gs_port* p = port_of(t);
    if (!p) return;
    {
        irq_save_guard guard;
        p->xmit_cnt = p->xmit_head = p->xmit_tail = 0;
    }
    gs_write_wakeup(t);
}

extern "C" void gs_flush_chars(tty* t) {
    gs_port* p = port_of(t);
    if (!p || p->xmit_cnt <= 0 || t->stopped || t->hw_stopped || !p->xmit_buf) return;
    irq_save_guard guard;
    p->flags |= GS_TX_INTEN;
    p->rd->enable_tx_ints(p);
}

extern "C" void gs_stop(tty* t) {
    gs_port* p = port_of(t);
    if (!p) return;
    irq_save_guard guard;
    // Flag and board interrupt change together under the mask. If they parted, gs_start or
    // gs_write would take a stopped transmitter for a running one and leave the bytes queued.
    if (p->xmit_cnt && p->xmit_buf && (p->flags & GS_TX_INTEN)) {
        p->flags &= ~GS_TX_INTEN;
        p->rd->disable_tx_ints(p);
    }
}

extern "C" void gs_start(tty* t) {
    gs_port* p = port_of(t);
    if (!p) return;
    irq_save_guard guard;
    if (p->xmit_cnt && p->xmit_buf && !(p->flags & GS_TX_INTEN)) {
        p->flags |= GS_TX_INTEN;
        p->rd->enable_tx_ints(p);
    }
}

extern "C" void gs_do_softint(void* data) {
    auto* p = static_cast<gs_port*>(data);
    if (!p || !p->tty) return;
    // The bit is fetched and cleared in one atomic step, so a request made during the wake-up sets
    // it anew instead of being lost. Several requests before this runs give one wake-up.
    if (__atomic_fetch_and(&p->event, ~(1u << GS_EVENT_WRITE_WAKEUP), __ATOMIC_SEQ_CST) &
        (1u << GS_EVENT_WRITE_WAKEUP))
        gs_write_wakeup(p->tty);
}

extern "C" int gs_rate_of(const gs_port* p, u32 cflag) {
    // The speed code indexes the table: code 13 gives 9600. Codes from 21 to 30 use the tty core's
    // table, and anything higher gives 0.
    unsigned code = cflag & CBAUD;
    // Codes past the layer's own table follow the tty core's.
    int rate = code < 21 ? gs_rate_table[code] : code < 31 ? tty_baud_table[code] : 0;
    // The speed flags change the meaning of 38400 only. With ASYNC_SPD_CUST, a baud_base of 460800
    // and a divisor of 48 give 9600.
    if (code == B38400) {
        switch (p->flags & ASYNC_SPD_MASK) {
        case ASYNC_SPD_HI: rate = 57600; break;
        case ASYNC_SPD_VHI: rate = 115200; break;
        case ASYNC_SPD_SHI: rate = 230400; break;
        case ASYNC_SPD_WARP: rate = 460800; break;
        case ASYNC_SPD_CUST:
            // A divisor of 0 names no rate: the plain 38400 stays.
            if (p->custom_divisor > 0) rate = p->baud_base / p->custom_divisor;
            break;
        }
    }
    return rate < 0 ? 0 : rate;
}

// A null old means the settings are applied even if nothing changed, as start-up and gs_setserial
// need. Otherwise equal settings return early and spare the wait for output.
extern "C" void gs_set_termios(tty* t, struct termios* old) {
    gs_port* p = port_of(t);
    if (!p || !t->termios) return;
    struct termios* now = t->termios;
    if (old && old->c_iflag == now->c_iflag && old->c_oflag == now->c_oflag &&
        old->c_cflag == now->c_cflag && old->c_lflag == now->c_lflag && old->c_line == now->c_line &&
        memcmp(old->c_cc, now->c_cc, 10) == 0)
        return;
    int rate = gs_rate_of(p, now->c_cflag);
    // Twice the rate in whole thousands, kept within the ring: 9600 gives 18, 115200 gives 230,
    // and rates below 1000 give 0.
    int wake = (rate / 1000) * 2;
    p->wakeup_chars = wake < 0 ? 0 : wake > GS_XMIT_SIZE - 1 ? GS_XMIT_SIZE - 1 : wake;
    p->baud = rate;
    // Output already queued must leave under the old line settings, so the board is changed only
    // after the drain. A signal during the wait ends the call before the board is touched.
    if (gs_wait_tx_flushed(p, 0x7fffffff) < 0) return;
    if (p->rd->set_real_termios(p) < 0) return;
    if ((!old || (old->c_cflag & CRTSCTS)) && !(now->c_cflag & CRTSCTS)) {
        t->hw_stopped = 0;
        gs_start(t);
    }
}

extern "C" int gs_getserial(gs_port* p, serial_settings* user) {
    serial_settings s;
    // Clearing the whole record, padding included, keeps stale stack bytes from reaching user
    // space. The -1 values stand unless the board's getserial fills them in.
    memset(&s, 0, sizeof s);
    s.type = 0;
    s.line = -1;
    s.port = u32(-1);
    s.irq = -1;
    s.xmit_fifo_size = -1;
    s.flags = int(p->flags);
    s.custom_divisor = p->custom_divisor;
    s.baud_base = p->baud_base;
    s.close_delay = u16(p->close_delay);
    s.closing_wait = p->closing_wait;
    s.hub6 = 0;
    if (p->rd->getserial) p->rd->getserial(p, &s);
    return user_write_block(user, &s, sizeof s) ? -EFAULT : 0;
}

extern "C" int gs_setserial(gs_port* p, serial_settings* user) {
    serial_settings s;
    if (user_read_block(&s, user, sizeof s)) return -EFAULT;
    bool admin = capable(CAP_SYS_ADMIN);
    // Without the capability, a request that alters the base rate, the close delay or a flag
    // outside the user mask fails as a whole, before anything is stored.
    if (!admin) {
        if (s.baud_base != p->baud_base || s.close_delay != u16(p->close_delay) ||
            ((u32(s.flags) ^ p->flags) & ~u32(ASYNC_USR_MASK) & ASYNC_FLAGS))
            return -EPERM;
    }
    // Bits outside ASYNC_USR_MASK keep the port's own value whoever asks, so the record can't
    // overwrite them.
    p->flags = (p->flags & ~u32(ASYNC_USR_MASK)) | (u32(s.flags) & ASYNC_USR_MASK);
    p->custom_divisor = s.custom_divisor;
    // As on the built-in port, any opener may set the user flags and the divisor; how long
    // a close waits (0: for ever) is the administrator's.
    if (admin) {
        p->baud_base = s.baud_base;
        p->close_delay = s.close_delay;
        p->closing_wait = s.closing_wait;
    }
    // The terminal settings themselves are unchanged, so a null old is passed to have the rate
    // worked out again from the new flags and divisor. With no terminal attached this does
    // nothing.
    gs_set_termios(p->tty, nullptr);
    return 0;
}
