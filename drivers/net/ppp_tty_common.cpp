// The ioctls that the asynchronous and synchronous PPP line disciplines answer alike.
#include "drivers/net/ppp_tty_common.h"
#include "drivers/char/ioctl_arg.h"
#include <tavek/errno.h>

// Answers the ioctls common to both line disciplines and gives fixed replies for terminal
// operations PPP does not use. ppp_tty_ioctl handles those made on the terminal, and
// ppp_tty_chan_ioctl those made on the channel, changing the caller's record through the pointers
// in ppp_tty_settings. Unknown commands give -ENOIOCTLCMD in the first and -ENOTTY in the second.
int ppp_tty_ioctl(tty* t, file* f, unsigned cmd, unsigned long arg, ppp_channel* chan,
                  void (*flush_output)(void* rec), void* rec) {
    switch (cmd) {
    case PPPIOCRDCHAN:
        return ioctl_put(ppp_channel_index(chan), arg);
    case PPPIOCRDUNIT:
        return ioctl_put(ppp_unit_number(chan), arg);
    case TTY_GET_ATTR:
    case TTY_GET_ATTR_SHORT:
        return n_tty_ioctl(t, f, cmd, arg);
    case TTY_FLUSH:
        // Argument 0 flushes input only, so the held output frame is left alone.
        if (arg == 1 || arg == 2) flush_output(rec);
        return n_tty_ioctl(t, f, cmd, arg);
    case TTY_INQ:
        return ioctl_put(0, arg);
    }
    return -ENOIOCTLCMD;
}

int ppp_tty_chan_ioctl(const ppp_tty_settings& s, unsigned cmd, unsigned long arg) {
    int val;
    switch (cmd) {
    case PPPIOCRDFLAGS:
        return ioctl_put(int(*s.flags | *s.rbits), arg);
    case PPPIOCWRFLAGS: {
        if (ioctl_get(val, arg)) return -EFAULT;
        *s.flags = u32(val) & ~PPPF_RX_BITS;
        // Receive handlers run under the same kind of guard, so the receive bits do not change in
        // the middle of a frame.
        ppp_bh_guard rlock;
        *s.rbits = u32(val) & PPPF_RX_BITS;
        return 0;
    }
    case PPPIOCRDACCM:
        return ioctl_put(s.xaccm[0], arg);
    case PPPIOCWRACCM:
        return ioctl_get(s.xaccm[0], arg);
    case PPPIOCRDRACCM:
        return ioctl_put(*s.raccm, arg);
    case PPPIOCWRRACCM:
        return ioctl_get(*s.raccm, arg);
    case PPPIOCRDXACCM: {
        u32 words[8];
        for (int i = 0; i < 8; i++) words[i] = s.xaccm[i];
        return ioctl_put(words, arg);
    }
    case PPPIOCWRXACCM: {
        // Read into a copy first, so a failed read leaves the old map intact.
        u32 words[8];
        if (ioctl_get(words, arg)) return -EFAULT;
        // Word 2 covers 0x40 to 0x5f, so 0x5e is bit 30.
        words[2] &= ~0x40000000u;  // 0x5e: never escaped
        words[3] |= 0x60000000u;   // 0x7d and 0x7e: always escaped
        for (int i = 0; i < 8; i++) s.xaccm[i] = words[i];
        return 0;
    }
    case PPPIOCRDMRU:
        return ioctl_put(*s.mru, arg);
    case PPPIOCWRMRU:
        // Values below the default are raised to it, which keeps receive buffers large enough for
        // default-sized frames.
        if (ioctl_get(val, arg)) return -EFAULT;
        *s.mru = val < PPP_MRU_DEFAULT ? PPP_MRU_DEFAULT : val;
        return 0;
    }
    return -ENOTTY;
}

void ppp_tty_unthrottle(tty* t) {
    if (tty_test_and_clear_flag(t, TTYF_THROTTLED) && t->driver.unthrottle)
        t->driver.unthrottle(t);
}

ssize_t ppp_tty_read(tty*, file*, u8*, size_t) { return -EAGAIN; }
ssize_t ppp_tty_write(tty*, file*, const u8*, size_t) { return -EAGAIN; }
unsigned ppp_tty_poll(tty*, file*, poll_wait_table*) { return 0; }
int ppp_tty_room(tty*) { return PPP_TTY_ROOM; }
