// What the asynchronous and synchronous PPP line disciplines share: the record reference
// that keeps a discipline's record alive across a close, and the terminal ioctls.
#pragma once
#include <tavek/ppp.h>
#include <tavek/tty.h>
#include <tavek/interrupt.h>
#include <tavek/errno.h>
#include <tavek/slab.h>
#include <tavek/string.h>

// Transmit flag bits.
enum : int { XMIT_WAKEUP = 0, XMIT_FULL = 1, XMIT_BUSY = 2 };

inline bool xmit_test_and_set(unsigned long* w, int bit) {
    return (__atomic_fetch_or(w, 1ul << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}
inline bool xmit_test_and_clear(unsigned long* w, int bit) {
    return (__atomic_fetch_and(w, ~(1ul << bit), __ATOMIC_SEQ_CST) >> bit) & 1;
}
inline bool xmit_test(const unsigned long* w, int bit) {
    return (__atomic_load_n(w, __ATOMIC_SEQ_CST) >> bit) & 1;
}

// The receive room both disciplines offer: a whole frame fits in one call.
constexpr int PPP_TTY_ROOM = 65535;

// Record kinds of the reference helpers: anything with refcnt and dead_sem.
template <typename R> R* ppp_tty_get(tty* t) {
    ppp_bh_guard locked;
    auto* r = static_cast<R*>(t->disc_data);
    if (r) __atomic_add_fetch(&r->refcnt, 1, __ATOMIC_SEQ_CST);
    return r;
}
template <typename R> void ppp_tty_put(R* r) {
    if (__atomic_sub_fetch(&r->refcnt, 1, __ATOMIC_SEQ_CST) == 0) up(&r->dead_sem);
}
// Takes the record off the terminal and waits until nobody else uses it; null when none.
template <typename R> R* ppp_tty_detach(tty* t) {
    R* r;
    {
        ppp_bh_guard locked;
        r = static_cast<R*>(t->disc_data);
        t->disc_data = nullptr;
    }
    if (r && __atomic_sub_fetch(&r->refcnt, 1, __ATOMIC_SEQ_CST) != 0) down(&r->dead_sem);
    return r;
}

// The terminal ioctls both disciplines answer; flush runs only for a flush of output.
int ppp_tty_ioctl(tty* t, file* f, unsigned cmd, unsigned long arg, ppp_channel* chan,
                  void (*flush_output)(void* rec), void* rec);
// The channel ioctls both disciplines answer on their flag, ACCM and MRU fields.
struct ppp_tty_settings {
    u32* flags;
    u32* rbits;
    u32* xaccm;  // 8 words
    u32* raccm;
    s32* mru;
};
int ppp_tty_chan_ioctl(const ppp_tty_settings& s, unsigned cmd, unsigned long arg);
// After receive-buffer: a throttled terminal may send again.
void ppp_tty_unthrottle(tty* t);

// The operations both disciplines give the terminal layer alike: frames go through /dev/ppp.
ssize_t ppp_tty_read(tty* t, file* f, u8* buf, size_t count);
ssize_t ppp_tty_write(tty* t, file* f, const u8* buf, size_t count);
unsigned ppp_tty_poll(tty* t, file* f, poll_wait_table* wait);
int ppp_tty_room(tty* t);

template <typename R, void (*Flush)(void*)>
int ppp_tty_ldisc_ioctl(tty* t, file* f, unsigned cmd, unsigned long arg) {
    R* r = ppp_tty_get<R>(t);
    if (!r) return -ENXIO;
    int err = ppp_tty_ioctl(t, f, cmd, arg, &r->chan, Flush, r);
    ppp_tty_put(r);
    return err;
}

template <typename R, void (*Input)(R*, const u8*, const char*, int)>
void ppp_tty_ldisc_receive(tty* t, const u8* buf, const char* flags, int count) {
    R* r = ppp_tty_get<R>(t);
    if (!r) return;
    {
        ppp_bh_guard rlock;
        Input(r, buf, flags, count);
    }
    ppp_tty_put(r);
    ppp_tty_unthrottle(t);
}

// A record's wakeup_task runs this: the push of a wake-up that came in hard interrupt
// context, where finishing a frame (which frees it) must not run.
template <typename R, int (*Push)(R*)> void ppp_tty_push_task(unsigned long data) {
    R* r = reinterpret_cast<R*>(data);
    if (Push(r)) ppp_output_wakeup(&r->chan);
}

template <typename R, int (*Push)(R*)> void ppp_tty_ldisc_wakeup(tty* t) {
    tty_clear_flag(t, TTYF_WRITE_WAKEUP);
    R* r = ppp_tty_get<R>(t);
    if (!r) return;
    if (in_irq())
        tasklet_schedule(&r->wakeup_task);
    else if (Push(r))
        ppp_output_wakeup(&r->chan);
    ppp_tty_put(r);
}

// The operations each PPP discipline gives the terminal layer, in the shape both share:
// flush, chars-in-buffer and set-termios stay null.
struct ppp_tty_ops {
    int (*open)(tty*);
    void (*close)(tty*);
    ssize_t (*read)(tty*, file*, u8*, size_t);
    ssize_t (*write)(tty*, file*, const u8*, size_t);
    int (*ioctl)(tty*, file*, unsigned, unsigned long);
    unsigned (*poll)(tty*, file*, poll_wait_table*);
    void (*receive)(tty*, const u8*, const char*, int);
    int (*room)(tty*);
    void (*wakeup)(tty*);
};

constexpr tty_ldisc ppp_tty_ldisc(const char* name, int num, const ppp_tty_ops& ops) {
    return tty_ldisc{TTY_LDISC_MAGIC, name,     num,     0,         ops.open,
                     ops.close,       nullptr,  nullptr, ops.read,  ops.write,
                     ops.ioctl,       nullptr,  ops.poll, ops.receive, ops.room,
                     ops.wakeup};
}

// A new record on the terminal with the state both disciplines start from, its channel
// registered; Setup sets what only one of them has.
template <typename R, int (*Push)(R*), void (*Setup)(R*)>
int ppp_tty_open(tty* t, const ppp_channel_ops* ops, int hdrlen) {
    auto* r = static_cast<R*>(kmalloc(sizeof(R), gfp_kernel));
    if (!r) return -ENOMEM;
    memset(r, 0, sizeof *r);
    r->t = t;
    r->mru = PPP_MRU_DEFAULT;
    r->xaccm[0] = 0xffffffffu;
    r->xaccm[3] = 0x60000000u;
    r->raccm = 0xffffffffu;
    r->refcnt = 1;
    sema_init(&r->dead_sem, 0);
    r->chan.priv = r;
    r->chan.ops = ops;
    r->chan.mtu = PPP_MRU_DEFAULT;
    r->chan.hdrlen = hdrlen;
    Setup(r);
    tasklet_init(&r->wakeup_task, ppp_tty_push_task<R, Push>, reinterpret_cast<unsigned long>(r));
    int err = ppp_register_channel(&r->chan);
    if (err) {
        kfree(r);
        return err;
    }
    t->disc_data = r;
    return 0;
}

template <typename R> void ppp_tty_close(tty* t) {
    R* r = ppp_tty_detach<R>(t);
    if (!r) return;
    tasklet_kill(&r->wakeup_task);
    ppp_unregister_channel(&r->chan);
    if (r->rpkt) kfree_skb(r->rpkt);
    if (r->tpkt) kfree_skb(r->tpkt);
    kfree(r);
}
