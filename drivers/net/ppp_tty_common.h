// What the asynchronous and synchronous PPP line disciplines share: the record reference
// that keeps a discipline's record alive across a close, and the terminal ioctls.
#pragma once
#include <tavek/ppp.h>
#include <tavek/tty.h>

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
